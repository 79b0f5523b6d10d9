// Filter nodes of kinds 0-13 (and the host-image bitmap) as records of the
// engine binary: header bits, fixed words, generic and value items, and the
// sub-blocks they reference.
#include "linker/link_state.h"

#include "tests/linker/link_fixture.h"

#include <gtest/gtest.h>

#include <set>

namespace korvalith::testing {
namespace {

Bytes head(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

// Nodes 0-2 are sources the tested node 3 may read: grey, colour, colour.
std::vector<NodeSpec> withSources(const NodeSpec& tested) {
    // The three sources differ from one another, so merging equal records leaves them apart and
    // the tested node keeps index 3. The tests below rely on that when they ask for record 3 and
    // name {3} as the output.
    return {source(false, 1), source(true, 2), source(true, 3), tested};
}

// One node with the link inputs it needs, and what its record must start with. Only as many bytes
// as `expected` holds are compared, so a case may stop before words it says nothing about.
struct RecordCase {
    const char* name;
    NodeSpec node;
    std::vector<InputSpec> inputs;
    Bytes expected; // the record's first bytes
    // Order counts here: the masked blend reads {1, 2, 0}, its two operands first and the mask
    // node last.
    std::vector<uint32_t> reads; // node input list entries of the node
};

TEST(FilterTranslationTest, RecordsOfEachKind) {
    // Bits 6-7 pick where the crop comes from. The 1 here means two inline rectangle words; the
    // tests further down use 2 for a drawing and 3 for an input.
    const uint32_t blendMasked = 13 | 3 << 4 | 1 << 6 | 1 << 8 | 1 << 9 | 3 << 11;
    const uint32_t blendPlain = 0 | 1 << 4 | 3 << 11;
    // Bits 9-16 and 17-24 carry 0x02 and 0xFE, which come out unchanged as record bytes 5 and 6.
    // The background mode starts at bit 28 and moves to the top three bits of byte 3, so mode 5 in
    // the grey word below gives 5 << 5 = 0xA0.
    const uint32_t transformColour = 31 | 1 << 5 | 1 << 6 | 0x02 << 9 | 0xFE << 17 | 4 << 25 | 3u << 28;
    const uint32_t transformGrey = 31 | 5u << 28;
    // Node words mostly reappear in the record as they are, but header fields move: for the grey
    // uniform colour, 2 at bit 20 and 1 at bit 24 become 2 << 3 | 1 = 0x11 in byte 2. A word
    // naming an input is replaced by its value slot, so ids 9 and 7 both turn into 16, the slot a
    // lone input gets.
    const std::vector<RecordCase> cases = {
        {"blend with mask, region, inline opacity and crop rectangle",
         {nodeWord(3, 6, 6, kWithRegion | hdrField(20, 1)),
          words({blendMasked, 1, 2, 0x00020001, 0x00040003, 0, f32Bits(0.5f), 0x10002000, 0x30004000})},
         {},
         concat({head({3, 0x66, 0x05, 0x71, 0xB0, 0, 0, 0}),
                 words({1, 2, 0x00020001, 0x00040003, 0, f32Bits(0.5f), 0x10002000, 0x30004000})}),
         {1, 2, 0}},
        {"blend keeps alpha mode 3 for blend mode 0",
         {nodeWord(2, 1, 1), words({blendPlain, 0, 1, f32Bits(0.25f)})},
         {},
         concat({head({2, 0x11, 0, 0x4C, 0, 0, 0, 0}), words({0, 1, f32Bits(0.25f)})}),
         {0, 1}},
        {"colour transform: inline matrix, exponent offset, colour bytes",
         {nodeWord(5, 3, 3, hdrField(24, 3) | hdrField(18, 2) | hdrField(20, 3)),
          words({transformColour, 1, f32Bits(2), 0, 0, f32Bits(0.5f), 0xFFFF0001, 0xFF8000FF})},
         {},
         concat({head({5, 0x33, 0x1E, 0x66, 0x9F, 0x02, 0xFE, 0x02}),
                 words({1, f32Bits(2), 0, 0, f32Bits(0.5f), 0xFFFF0001, 0xFF8000FF})}),
         {1}},
        {"grey transform with background mode 5 takes its constant along",
         {nodeWord(4, 3, 3), words({transformGrey, 0, f32Bits(0.75f)})},
         {},
         concat({head({4, 0x33, 0, 0xA0, 31, 0, 0, 0}), words({0, f32Bits(0.75f)})}),
         {0}},
        {"grayscale with inline weights and extra weight",
         {nodeWord(6, 2, 2, hdrField(28, 1) | hdrField(24, 1) | hdrField(26, 1)),
          words({1, f32Bits(0.2f), f32Bits(0.7f), f32Bits(0.1f), 0, f32Bits(2)})},
         {},
         concat({head({6, 0x22, 0x01, 0x50}), words({1, f32Bits(0.2f), f32Bits(0.7f), f32Bits(0.1f), 0, f32Bits(2)})}),
         {1}},
        {"channel shuffle copies its selectors",
         {nodeWord(7, 2, 2, hdrField(20, 1)), words({0x07050401, 1, 2})},
         {},
         concat({head({7, 0x22, 0x04, 0, 0x01, 0x04, 0x05, 0x07}), words({1, 2})}),
         {1, 2}},
        {"vector drawing from an input over a background node",
         {nodeWord(11, 4, 4, hdrField(24, 1) | hdrField(25, 3)), words({9, 2})},
         {{9, KorvalithIOType_String, {}}},
         concat({head({11, 0x44, 0, 0x70}), words({16, 2})}),
         {2}},
        {"colour uniform colour from bytes",
         {nodeWord(13, 0, 0, hdrField(24, 3)), words({0xFF0080FF})},
         {},
         concat({head({13, 0, 0x03, 0}), words({0xFF0080FF})}),
         {}},
        {"grey uniform colour inline",
         {nodeWord(12, 1, 1, hdrField(24, 1) | hdrField(20, 2)), words({f32Bits(0.25f)})},
         {},
         concat({head({12, 0x11, 0x11, 0}), words({f32Bits(0.25f)})}),
         {}},
        {"kind 36 becomes a grey uniform colour with the default colour",
         {nodeWord(36, 1, 2, kWithRegion | hdrField(24, 1)), words({0x00020001, 0x00040003})},
         {},
         concat({head({12, 0x12, 0x04, 0}), words({0x00020001, 0x00040003})}),
         {}},
        {"kind 255 becomes a colour uniform colour",
         {nodeWord(255, 2, 1, hdrField(20, 1)), {}},
         {},
         head({13, 0x21, 0x08, 0}),
         {}},
        {"grey host-image bitmap",
         {nodeWord(32, 5, 5), words({7})},
         {{7, KorvalithIOType_Image, {1, 2, 3, 4}}},
         concat({head({32, 0x55, 0x08, 0}), words({16, 1, 2, 3, 4})}),
         {}},
        {"colour host-image bitmap",
         {nodeWord(33, 5, 4, hdrField(20, 2)), words({7})},
         {{7, KorvalithIOType_Image, {0, 0, 0, 0}}},
         concat({head({33, 0x54, 0x0A, 0x80}), words({16, 0, 0, 0, 0})}),
         {}},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkerSession session;
        ASSERT_EQ(session.push(graphAssembly(withSources(c.node), {3}, c.inputs)), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        // Sources that the tested node doesn't read must still get records, or index 3 would name
        // another node or none.
        ASSERT_EQ(linked.binary.nodeCount(), 4u);
        EXPECT_EQ(linked.binary.record(3, uint32_t(c.expected.size())), c.expected);
        EXPECT_EQ(linked.binary.inputsOf(3), c.reads);
    }
}

TEST(FilterTranslationTest, GradientKeysOfCurrentAssembliesAreCopiedFromTheAssembly) {
    // Two colour keys with midpoints: u16 position, four bytes, i16 midpoint.
    const Bytes keys = {0x00, 0x00, 1, 2, 3, 4, 0x00, 0x80, 0xFF, 0xFF, 5, 6, 7, 8, 0x00, 0x80};
    // The key count shares its word with 0xABCD in the upper half. The record must hold plain 2,
    // so the upper half has to be masked off before the count is used.
    const NodeSpec gradient{nodeWord(1, 4, 5, kWithRegion | hdrField(18, 1) | hdrField(20, 2) | hdrField(24, 1) |
                                                  hdrField(27, 1)),
                            words({1, 2 | 0xABCD0000, kBlobOffset, 0x00020001, 0x00040003})};
    LinkerSession session;
    ASSERT_EQ(session.push(graphAssembly(withSources(gradient), {3}, {}, keys)), 0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    // The comparison ends at byte 12, where the key offset sits. That word can't be expected
    // literally, because it is rewritten from an assembly offset to one in the binary; the keys
    // are checked by following it.
    EXPECT_EQ(binary.record(3, 12), concat({head({1, 0x45, 0x09, 0xA8}), words({1, 2})}));
    EXPECT_EQ(binary.recordWord(3, 16), 0x00020001u);
    EXPECT_EQ(binary.slice(binary.recordWord(3, 12), keys.size()), keys);

    // Smooth grey float keys: the smoothness comes first.
    const Bytes floatKeys = words({f32Bits(0), f32Bits(0.1f), f32Bits(1), f32Bits(0.9f)});
    // The smoothness word 0.3 sits between the count and the key offset, which pushes the offset
    // from record byte 12 to byte 16.
    const NodeSpec smooth{nodeWord(0, 2, 2, hdrField(24, 2) | hdrField(26, 1)),
                          words({0, 2, f32Bits(0.3f), kBlobOffset})};
    LinkerSession second;
    ASSERT_EQ(second.push(graphAssembly(withSources(smooth), {3}, {}, floatKeys)), 0u);
    const LinkOutcome smoothLinked = linkAndRead(second);
    ASSERT_EQ(smoothLinked.status, 0u);
    EXPECT_EQ(smoothLinked.binary.record(3, 16), concat({head({0, 0x22, 0, 0x50}), words({0, 2, f32Bits(0.3f)})}));
    EXPECT_EQ(smoothLinked.binary.slice(smoothLinked.binary.recordWord(3, 16), 16), floatKeys);
}

TEST(FilterTranslationTest, GradientKeysOfOldAssembliesAreRewritten) {
    struct OldCase {
        const char* name;
        uint32_t variantBits; // node word bits 24-25
        Bytes oldKeys;
        // 0x20 is set where keys gain a trailing field and clear where they lose it; float keys
        // add 0x10, so the last case expects 0x30.
        uint8_t byte3;
        Bytes newKeys;
    };
    const std::vector<OldCase> cases = {
        // No trailing field: keys gain a zero midpoint, and the mode is 1.
        {"16-bit grey keys gain a trailing field", 0, {0x00, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0x20, 0x00}, 0x20,
         {0x00, 0x00, 0x10, 0x00, 0, 0, 0xFF, 0xFF, 0x20, 0x00, 0, 0}},
        // Three keys of 6 bytes lose their last field: 12 bytes.
        {"three 16-bit grey keys drop their trailing field", 1,
         {1, 0, 2, 0, 9, 9, 3, 0, 4, 0, 9, 9, 5, 0, 6, 0, 9, 9}, 0x00, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}},
        {"float grey keys gain a trailing field", 2, words({f32Bits(0), f32Bits(1)}), 0x30,
         words({f32Bits(0), f32Bits(1), 0})},
    };
    for (const OldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Bit 1 chooses 4-byte fields over 2-byte ones, and bit 0 adds a third field to the two
        // each key has. That gives 4, 6, 8 or 12 bytes.
        const uint32_t keyBytes = (c.variantBits & 2) ? (c.variantBits & 1 ? 12 : 8) : (c.variantBits & 1 ? 6 : 4);
        // The old keys must be a whole number of keys long: 18 bytes at 6 each make 3. A remainder
        // would be dropped silently.
        const uint32_t keyCount = uint32_t(c.oldKeys.size()) / keyBytes;
        const NodeSpec gradient{nodeWord(0, 3, 3, hdrField(24, c.variantBits)), words({0, keyCount, kBlobOffset})};
        LinkerSession session;
        // The extra argument 7 is what sets this call apart from those of the previous test, whose
        // keys are copied unchanged.
        ASSERT_EQ(session.push(graphAssembly(withSources(gradient), {3}, {}, c.oldKeys, 7)), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        EXPECT_EQ(linked.binary.recordByte(3, 3), c.byte3);
        // Rewriting changes the size of a key but never the count: three keys shrink from 18 to 12
        // bytes and are still three.
        EXPECT_EQ(linked.binary.recordWord(3, 8), keyCount);
        EXPECT_EQ(linked.binary.slice(linked.binary.recordWord(3, 12), c.newKeys.size()), c.newKeys);
    }
}

TEST(FilterTranslationTest, DrawingsBecomeDrawingRecords) {
    // Two points, then a byte command, then the end.
    const Bytes commands = concat({words({2 << 3 | 1}), Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0},
                                   words({0x030201 << 3 | 3, 0})});
    // Coordinates become floats by multiplying with a rounded 1/65535. The expectation repeats
    // that product instead of writing 1, so both sides round alike. The end command grows from one
    // word to two.
    const Bytes expected = concat({Bytes{1, 0, 0, 0}, words({2, f32Bits(0), f32Bits(float(65535) * float(1.0 / 65535.0)),
                                                               f32Bits(float(65535) * float(1.0 / 65535.0)), f32Bits(0)}),
                                   Bytes{3, 1, 2, 3}, words({0, 0})});
    const NodeSpec drawing{nodeWord(10, 4, 4), words({kBlobOffset})};
    const NodeSpec cropped{nodeWord(3, 4, 4), words({2 << 6, 1, 2, kBlobOffset})};
    for (const NodeSpec& node : {drawing, cropped}) {
        LinkerSession session;
        ASSERT_EQ(session.push(graphAssembly(withSources(node), {3}, {}, commands)), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        // A drawing node has its offset right after the 4-byte header. A blend has an 8-byte
        // header and two operand words first, so its crop offset is at 8 + 2 * 4 = 16.
        const uint32_t at = node.word == drawing.word ? 4 : 16;
        EXPECT_EQ(linked.binary.slice(linked.binary.recordWord(3, at), expected.size()), expected);
        KorvalithLinkerMetrics metrics{};
        korvalithLinkerHandleGetMetrics(session.handle, &metrics);
        EXPECT_EQ(metrics.vectorPointCount, 2u);
    }
}

// Eight drawings and a blend crop name one list of 50,000 points. While
// equal records are written once (deduplication bit 0), the list is
// converted once and every record refers to that one DrawingRecord; without
// it every node writes its own.
TEST(FilterTranslationTest, NodesNamingOneDrawingShareItsRecordWhileEqualRecordsAreMerged) {
    constexpr uint32_t kPoints = 50000;
    const Bytes commands = concat({words({kPoints << 3 | 1}), Bytes(4 * kPoints, 0x11), words({0})});
    // An 8-byte points header, two floats for each point and an 8-byte end: 400,016 bytes.
    const uint64_t convertedBytes = 8 + 8 * uint64_t(kPoints) + 8;
    std::vector<NodeSpec> nodes = {source(true, 2), source(true, 3)};
    // The varying size field keeps the eight node words distinct. Otherwise merging would fold the
    // nodes into one and shift the indices used below. They become nodes 2 to 9, and the blend is
    // node 10.
    for (uint32_t i = 0; i < 8; ++i) nodes.push_back({nodeWord(10, 1 + i, 1), words({kBlobOffset})});
    nodes.push_back({nodeWord(3, 4, 4), words({2 << 6, 0, 1, kBlobOffset})});
    const Bytes assembly = graphAssembly(nodes, {2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, commands);

    for (const uint64_t deduplicate : {1, 0}) {
        SCOPED_TRACE(deduplicate);
        const bool shared = deduplicate != 0;
        LinkerSession session;
        session.option(KorvalithLinkerContextOption_Deduplicate, deduplicate);
        ASSERT_EQ(session.push(assembly), 0u);
        {
            korvalith::linker::LinkerImpl& impl = session.state();
            korvalith::linker::LinkState state(impl.target, impl.constantInputs);
            KorvalithLinkerMetrics metrics{};
            // Translating the unit into a separate state exposes the block tables, which the
            // finished binary doesn't show. The metrics are local too, so the real link below
            // keeps its own counts.
            state.translateUnit(*impl.units[0], 0, metrics);
            EXPECT_EQ(state.drawingBlocks.size(), shared ? 1u : 0u);
            EXPECT_EQ(state.ownDrawingBlocks.size(), shared ? 0u : 9u);
            if (shared) {
                // Two conversions would need at least 800,032 bytes, so staying under that proves
                // the list was converted once, not converted nine times and merged afterwards.
                EXPECT_LT(state.recordBuffer.reserved(), 2 * convertedBytes);
            }
            EXPECT_EQ(metrics.vectorPointCount, 9 * kPoints) << "the points count for every node that names them";
        }

        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        // Collecting the offsets in a set counts distinct drawing records: one when all nine nodes
        // share it, nine when each has its own.
        std::set<uint32_t> records = {linked.binary.recordWord(10, 16)};
        for (uint32_t node = 2; node < 10; ++node) records.insert(linked.binary.recordWord(node, 4));
        EXPECT_EQ(records.size(), shared ? 1u : 9u);
        for (uint32_t at : records) EXPECT_EQ(linked.binary.slice(at, 8), concat({Bytes{1, 0, 0, 0}, words({kPoints})}));
        if (shared) {
            EXPECT_LT(linked.binary.bytes.size(), 2 * convertedBytes);
        }
    }
}

TEST(FilterTranslationTest, BlendCropFromAnInputSlot) {
    // With crop mode 3 the last word, 40, is an input id and not an assembly offset.
    const NodeSpec blend{nodeWord(3, 4, 4), words({3 << 6, 1, 2, 40})};
    LinkerSession session;
    // The blend doesn't read input 30, yet it takes a slot ahead of 40. This way the expected slot
    // differs from 16, which a lone input would get.
    ASSERT_EQ(session.push(graphAssembly(withSources(blend), {3}, {{30, KorvalithIOType_Float, {5}},
                                                                     {40, KorvalithIOType_String, {}}})),
              0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    // Float 30 takes slot 16, the string 40 the aligned pair at 18.
    EXPECT_EQ(linked.binary.recordWord(3, 16), 18u);
    ASSERT_NE(linked.binary.input(40), nullptr);
    EXPECT_EQ(linked.binary.input(40)->users, (std::vector<uint32_t>{3}));
}

} // namespace
} // namespace korvalith::testing
