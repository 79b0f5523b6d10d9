// Filter nodes that work on other nodes' images (kinds 14-31 and 37-45) as
// records of the engine binary: header bits, fixed words, generic items,
// axis scales and value items, and the curve data they reference.
#include "tests/linker/link_fixture.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

Bytes head(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }
// Floats are compared by their bit patterns, so a value in a record has to match exactly, without
// a tolerance.
uint32_t f(float value) { return f32Bits(value); }

// Nodes 0-2 are sources the tested node 3 may read: grey, colour, colour.
std::vector<NodeSpec> withSources(const NodeSpec& tested) {
    // Nodes are named by their place in this list, so the tested node has to stay last: its index
    // 3 is what the tests look up, and a 1 in its words means the first colour source.
    return {source(false, 1), source(true, 2), source(true, 3), tested};
}

// One row of the table: a node as the assembly holds it, and what the link must make of it.
struct FilterCase {
    const char* name;
    NodeSpec node;
    // The length of this field sets how much of the record is compared. Bytes after it go
    // unchecked, so a case that ends with the header says nothing about the words behind it.
    Bytes expected; // the record's first bytes
    // Compared in order and in full; an empty list states that the node reads no other node.
    std::vector<uint32_t> reads; // node input list entries of the node
    // Version of the assembly the node is packed into. The cases that set it expect another layout
    // or another default: at 8 the grey warp's words begin with its inputs, while the colour warp
    // at 9 has a mode word before them.
    uint16_t version = 9;
};

// Links one small graph per case and compares the start of node 3's record and its input list. The
// source words and the record differ on purpose: a leading mode word is folded away, and values
// the node leaves out may be filled in.
TEST(FilterTranslationFiltersTest, RecordsOfEachKind) {
    const uint32_t region[2] = {0x00020001, 0x00040003};
    // Three cases show the filling in. The directional warp without an intensity has the words
    // mode, 1, 2, 0.5, 0.7 and gets 1, 2, 10, 0.5, 0.7. Colour levels with mode word 0 get four
    // zeros as input low and four ones as input high. With mode word 3 the packed low 0xFF008040
    // is unpacked from its lowest byte up: 0x40 gives 64/255, 0x80 gives 128/255, 0x00 gives 0 and
    // 0xFF gives 1.
    const std::vector<FilterCase> cases = {
        {"colour warp: warp mode word, axis scale, reserved bytes, inline intensity",
         {nodeWord(15, 3, 3, kWithRegion | hdrField(24, 3) | hdrField(20, 1) | hdrField(18, 2) | hdrField(26, 1) |
                                 hdrField(28, 1) | hdrField(29, 1)),
          words({1, 1, 2, region[0], region[1], f(1.5f), f(2), 0x11112222, 0x33334444, f(0.25f)})},
         concat({head({15, 0x33, 0x07, 0xD9, 0x01, 0, 0, 0}),
                 words({1, 2, region[0], region[1], f(1.5f), f(2), 0x11112222, 0x33334444, f(0.25f)})}),
         {1, 2}},
        {"grey warp of a version-8 assembly has no warp-mode word",
         {nodeWord(14, 2, 2), words({0, 1})},
         concat({head({14, 0x22, 0, 0, 0, 0, 0, 0}), words({0, 1})}),
         {0, 1},
         8},
        {"colour emboss: modes in byte 4, highlight bytes, inline shadow",
         {nodeWord(17, 4, 4, hdrField(24, 1)),
          words({1 | 1 << 1 | 3 << 5 | 1 << 7, 1, 2, 7, 8, f(5.5f), 0xFF112233, f(0.1f), f(0.2f), f(0.3f), f(0.4f)})},
         concat({head({17, 0x44, 0x01, 0x40, 0x4D, 0, 0, 0}),
                 words({1, 2, 7, 8, f(5.5f), 0xFF112233, f(0.1f), f(0.2f), f(0.3f), f(0.4f)})}),
         {1, 2}},
        {"grey slope blur: inline intensity, angle mode 3 stores nothing",
         {nodeWord(18, 2, 2, hdrField(24, 2) | hdrField(20, 3) | hdrField(19, 1)), words({1 | 3 << 2, 0, 1, f(0.3f)})},
         concat({head({18, 0x22, 0x10, 0xEE}), words({0, 1, f(0.3f)})}),
         {0, 1}},
        {"colour blur with axis scale and intensity",
         {nodeWord(21, 3, 3, hdrField(26, 1) | hdrField(28, 1) | hdrField(18, 3) | hdrField(20, 2)),
          words({2, f(1), f(2), f(4)})},
         concat({head({21, 0x33, 0x01, 0xCA}), words({2, f(1), f(2), f(4)})}),
         {2}},
        {"grey directional blur",
         {nodeWord(22, 1, 1, hdrField(19, 1) | hdrField(20, 1)), words({1 | 1 << 2, 0, f(3), f(0.25f)})},
         concat({head({22, 0x11, 0, 0x56}), words({0, f(3), f(0.25f)})}),
         {0}},
        {"directional warp without an intensity stores 10",
         {nodeWord(25, 2, 2, hdrField(24, 2)), words({1 << 3 | 1 << 5 | 1 << 7, 1, 2, f(0.5f), f(0.7f)})},
         concat({head({25, 0x22, 0x02, 0x01, 0x05, 0, 0, 0}), words({1, 2, f(10), f(0.5f), f(0.7f)})}),
         {1, 2}},
        {"directional warp with reserved bytes and an inline intensity",
         {nodeWord(24, 2, 2, kWithRegion), words({1 | 1 << 1, 0, 1, region[0], region[1], 5, 6, f(2)})},
         concat({head({24, 0x22, 0, 0xC0, 0, 0, 0, 0}), words({0, 1, region[0], region[1], 5, 6, f(2)})}),
         {0, 1}},
        {"grey sharpen with an alpha flag",
         {nodeWord(26, 1, 1, hdrField(28, 1) | hdrField(30, 1) | hdrField(18, 1)), words({0, f(2)})},
         concat({head({26, 0x11, 0, 0x0A, 1, 0, 0, 0}), words({0, f(2)})}),
         {0}},
        {"hsl with hue and lightness",
         {nodeWord(29, 2, 2, kWithRegion | hdrField(18, 1) | hdrField(24, 1) | hdrField(28, 1)),
          words({1, region[0], region[1], f(0.6f), f(0.4f)})},
         concat({head({29, 0x22, 0x01, 0xA2}), words({1, region[0], region[1], f(0.6f), f(0.4f)})}),
         {1}},
        {"colour levels with all modes 0 store input low and high",
         {nodeWord(31, 2, 2), words({0, 1})},
         concat({head({31, 0x22, 0, 0x01}), words({1, 0, 0, 0, 0, f(1), f(1), f(1), f(1)})}),
         {1}},
        {"grey levels without clamp",
         {nodeWord(30, 1, 1), words({1 | 1 << 2 | 1 << 4 | 1 << 8 | 1 << 10, 0, f(0.1f), f(0.9f), f(0.5f), f(0.8f)})},
         concat({head({30, 0x11, 0, 0x22}), words({0, f(0.1f), f(0.9f), f(0.5f), f(0.8f)})}),
         {0}},
        {"colour bytes of an input low are stored as floats",
         {nodeWord(31, 2, 2), words({3, 1, 0xFF008040})},
         concat({head({31, 0x22, 0, 0x01}),
                 words({1, f(64.0f / 255.0f), f(128.0f / 255.0f), f(0), f(1), f(1), f(1), f(1), f(1)})}),
         {1}},
        {"normal map with a set flip and an axis scale",
         {nodeWord(37, 3, 3, hdrField(26, 1) | hdrField(19, 1) | hdrField(24, 3)), words({1 | 1 << 2 | 1 << 4, 1,
                                                                                            f(1), f(1), f(2)})},
         concat({head({37, 0x33, 0x03, 0x96, 0x01, 0, 0, 0}), words({1, f(1), f(1), f(2)})}),
         {1}},
        {"normal map of a version-4 assembly writes height-to-alpha 1",
         {nodeWord(37, 3, 3), words({2 << 4, 1})},
         concat({head({37, 0x33, 0, 0x01, 0x01, 0, 0, 0}), words({1})}),
         {1},
         4},
        {"colour axis lookup",
         {nodeWord(39, 2, 2, hdrField(27, 1) | hdrField(24, 1) | hdrField(25, 1)), words({1, 2, f(0.5f)})},
         concat({head({39, 0x22, 0, 0x58}), words({1, 2, f(0.5f)})}),
         {1, 2}},
        {"grey distance with a second input",
         {nodeWord(42, 1, 1, hdrField(24, 1)), words({1 | 1 << 1 | 1 << 2 | 3 << 4, 0, 1, f(5)})},
         concat({head({42, 0x11, 0x01, 0x0D, 0x03, 0, 0, 0}), words({0, 1, f(5)})}),
         {0, 1}},
        {"colour distance with one input",
         {nodeWord(43, 2, 2, kWithRegion), words({0, 1, region[0], region[1]})},
         concat({head({43, 0x22, 0, 0x80, 0, 0, 0, 0}), words({1, region[0], region[1]})}),
         {1}},
        {"kind 28 becomes a grey uniform colour",
         {nodeWord(28, 1, 1, hdrField(20, 1)), {}},
         head({12, 0x11, 0x08, 0}),
         {}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case keeps the assemblies of earlier cases out of this link.
        LinkerSession session;
        // A fatal failure here or below ends the whole test, so the cases after it do not run; the
        // trace tells which case it was.
        ASSERT_EQ(session.push(graphAssembly(withSources(c.node), {3}, {}, {}, c.version)), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        // The sources stay in the binary even when the tested node does not read them, as in the
        // cases that read just node 1. Index 3 below depends on that.
        ASSERT_EQ(linked.binary.nodeCount(), 4u);
        EXPECT_EQ(linked.binary.record(3, uint32_t(c.expected.size())), c.expected);
        EXPECT_EQ(linked.binary.inputsOf(3), c.reads);
    }
}

// Two blurs are linked, one of node 0, which refers to the drawing data, and one of node 1, a
// plain source. Just the second may appear in the metric, so the expected count is 1 and not 2.
TEST(FilterTranslationFiltersTest, BlursOfVectorDrawingsAreNotCounted) {
    const Bytes drawing = words({0});
    const NodeSpec blurOf0{nodeWord(20, 2, 2), words({0})};
    const NodeSpec blurOf1{nodeWord(21, 2, 2), words({1})};
    LinkerSession session;
    // Both blurs are outputs, so the missing count cannot come from a blur that nothing asks for.
    ASSERT_EQ(session.push(graphAssembly({{nodeWord(10, 2, 2), words({kBlobOffset})}, source(true, 2), blurOf0, blurOf1},
                                         {2, 3}, {}, drawing)),
              0u);
    ASSERT_EQ(linkAndRead(session).status, 0u);
    KorvalithLinkerMetrics metrics{};
    ASSERT_EQ(korvalithLinkerHandleGetMetrics(session.handle, &metrics), 0u);
    EXPECT_EQ(metrics.blurNodeCount, 1u);
}

// The record must point at the curve data, and the data must arrive in the binary unchanged,
// counts included.
TEST(FilterTranslationFiltersTest, CurvesAreReferencedInTheAssembly) {
    // Five curves of 1, 0, 0, 0 and 1 points.
    const Bytes point1 = words({f(0), f(0.1f), f(0), f(0), f(0.2f), f(0.3f)});
    // A point is six floats, 24 bytes. The block is therefore 4 + 24 + 16 + 24 = 68 bytes: a count
    // before each curve, with the three empty curves taking one zero word each.
    const Bytes point2 = words({f(1), f(0.9f), f(0.8f), f(0.7f), f(1), f(1)});
    const Bytes curves = concat({words({1}), point1, words({0, 0, 0, 1}), point2});
    // The words are the input node, the number of points over all five curves (1 + 0 + 0 + 0 + 1 =
    // 2) and the offset of the curve data in the assembly.
    const NodeSpec curve{nodeWord(45, 2, 2, hdrField(24, 1) | hdrField(25, 1) | hdrField(18, 2)),
                         words({1, 2, kBlobOffset})};
    LinkerSession session;
    ASSERT_EQ(session.push(graphAssembly(withSources(curve), {3}, {}, curves)), 0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    EXPECT_EQ(linked.binary.record(3, 12), concat({head({45, 0x22, 0x02, 0x60}), words({1, 2})}));
    // The word behind the two inline words is an offset into the binary. Comparing the full 68
    // bytes there covers the empty curves and the last point too.
    EXPECT_EQ(linked.binary.slice(linked.binary.recordWord(3, 12), curves.size()), curves);
}

// The point count in the node and the counts in the data must agree, and the data must hold as
// many curves as the kind needs. The push accepts these assemblies; the disagreement comes out at
// the link.
TEST(FilterTranslationFiltersTest, CurvesWhoseCountsDisagreeStopTheLink) {
    // One count word and two points of 24 zero bytes. A single curve is enough for kind 44, but
    // kind 45 needs five, so its data ends after the first curve although the count of 2 fits.
    const Bytes oneCurve = concat({words({2}), Bytes(48, 0)});
    const std::vector<NodeSpec> nodes = {
        {nodeWord(44, 2, 2), words({0, 3, kBlobOffset})}, // three points said, two listed
        {nodeWord(44, 2, 2), words({0, 0, 0})},           // no curve data
        {nodeWord(45, 2, 2), words({1, 2, kBlobOffset})}, // four curves missing
    };
    for (const NodeSpec& node : nodes) {
        LinkerSession session;
        // Recording has to be on before the link, whose message is checked below.
        session.recordMessages();
        ASSERT_EQ(session.push(graphAssembly(withSources(node), {3}, {}, oneCurve)), 0u);
        EXPECT_EQ(session.link(), KorvalithLinkerErrorCode_LinkFailed);
        // Exactly one message is expected, so the broken node must not set off further reports.
        ASSERT_EQ(session.recorder.messages.size(), 1u);
        EXPECT_EQ(session.recorder.messages[0].second,
                  "L12305 node 3 of definition 0: its curves do not lie in the assembly data as its point count "
                  "says.");
    }
}

} // namespace
} // namespace korvalith::testing
