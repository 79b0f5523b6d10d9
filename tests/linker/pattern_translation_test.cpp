// Pattern nodes (kinds 8 and 9) as records of the engine binary: the
// record's bits and table B, the tree's entries with their header bytes,
// parameter blocks and extents, shared children, clamped counts, the dense
// renumbering of image indices, placement functions, and the trees that
// stop a link.
#include "tests/linker/link_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace korvalith::testing {
namespace {

using namespace binary;

constexpr uint32_t kShapeIndex = 1 << 6, kImageIndex = 2 << 6;
constexpr uint32_t kFourChildren = 1 << 16, kOneChild = 2 << 16;
constexpr uint32_t kRelativeSeed = 1 << 3;
constexpr uint32_t kInlineScale = 1 << 25, kInlineRotation = 1 << 27, kComputedRotation = 2 << 27;

// Entries and parameter data in the assembly's blobs, each at the data
// offset it is written to.
struct Blobs {
    Bytes bytes;
    uint32_t put(std::initializer_list<uint32_t> values) {
        const uint32_t at = kBlobOffset + uint32_t(bytes.size());
        for (uint32_t value : values) appendU32(bytes, value);
        return at;
    }
    uint32_t put(const std::vector<uint32_t>& values) {
        const uint32_t at = kBlobOffset + uint32_t(bytes.size());
        for (uint32_t value : values) appendU32(bytes, value);
        return at;
    }
};

// A grey pattern node over the sources: w0 (background and value A inline),
// the root, the node table, then the background and value A.
NodeSpec patternNode(uint32_t root, const std::vector<uint32_t>& table = {}) {
    std::vector<uint32_t> definition = {1 | 1 << 2 | uint32_t(table.size()) << 10, root};
    definition.insert(definition.end(), table.begin(), table.end());
    definition.push_back(f32Bits(0.25f));
    definition.push_back(f32Bits(0.5f));
    Bytes bytes;
    for (uint32_t word : definition) appendU32(bytes, word);
    return {nodeWord(8, 5, 5), bytes};
}

struct LinkedPattern {
    LinkOutcome linked;
    size_t node = 0;

    uint64_t record() const { return linked.binary.nodeOffsets.at(node); }
    uint8_t byte(uint64_t offset) const { return linked.binary.bytes.at(offset); }
    uint32_t word(uint64_t offset) const { return linked.binary.u32(offset); }
    float f32(uint64_t offset) const { return std::bit_cast<float>(word(offset)); }
    uint32_t root() const { return word(record() + offsetof(PatternRecord, patternData)); }
};

LinkedPattern link(const std::vector<NodeSpec>& before, const NodeSpec& pattern, const Bytes& blobs,
                   uint32_t engine = KorvalithEngineID_sse2) {
    LinkerSession session(engine);
    std::vector<NodeSpec> nodes = before;
    nodes.push_back(pattern);
    EXPECT_EQ(session.push(graphAssembly(nodes, {uint32_t(nodes.size() - 1)}, {}, blobs)), 0u);
    LinkedPattern out{linkAndRead(session), 0};
    EXPECT_EQ(out.linked.status, 0u);
    for (size_t n = 0; n < out.linked.binary.nodeCount(); ++n)
        if (out.linked.binary.kind(n) == FilterKind_Pattern) out.node = n;
    return out;
}

TEST(PatternTranslationTest, WithoutATreeTheRecordHasNoRootAndNoTable) {
    const LinkedPattern p = link({}, patternNode(0), {});
    ASSERT_TRUE(p.linked.produced);
    ASSERT_EQ(p.linked.binary.kind(p.node), FilterKind_Pattern);
    EXPECT_EQ(p.root(), 0u);
    EXPECT_EQ(p.word(p.record() + 4), 0u); // byte 4, reserved byte, table B length
    // Byte 3: background (bits 4-5) inline; value A (bits 6-7) inline.
    EXPECT_EQ(p.byte(p.record() + 3), 0x50);
    EXPECT_EQ(p.f32(p.record() + 12), 0.25f);
    EXPECT_EQ(p.f32(p.record() + 16), 0.5f);
}

// A transformed placement whose four children are one entry, and the extent
// of its scaled square rotated by 0.75 turns (swapped) and 0.1 turns (the
// bounding box); an inline shape index of 17 or more is 0.
TEST(PatternTranslationTest, PlacementsWriteTheirParametersExtentAndSharedChildren) {
    struct ExtentCase {
        float rotation, extentX, extentY;
    };
    for (const ExtentCase c : {ExtentCase{0.75f, 1.0f, 2.0f}, ExtentCase{0.1f, 2.2058191f, 1.9845875f}}) {
        SCOPED_TRACE(c.rotation);
        Blobs blobs;
        const uint32_t leaf = blobs.put({kRelativeSeed | kShapeIndex | 20 << 8});
        const uint32_t data = blobs.put({f32Bits(2.0f), f32Bits(1.0f), f32Bits(c.rotation)});
        const uint32_t root = blobs.put({kRelativeSeed | kShapeIndex | 3 << 8 | kFourChildren | 1 << 18 | kInlineScale |
                                             kInlineRotation,
                                         data, leaf, leaf, leaf, leaf});
        const LinkedPattern p = link({}, patternNode(root), blobs.bytes);
        ASSERT_TRUE(p.linked.produced);
        const uint32_t entry = p.root();
        ASSERT_NE(entry, 0u);
        // Class 0, constants (bits 2-3 = 1), transformed (bit 4); shape
        // emission, four children, group bit 0; shape 3.
        EXPECT_EQ(p.byte(entry), 0x14);
        EXPECT_EQ(p.byte(entry + 2), PatternEmission_Shape | 1 << 4);
        EXPECT_EQ(p.byte(entry + 3), 3);
        const uint32_t block = p.word(entry + 4);
        EXPECT_NEAR(p.f32(block + 4 * PatternParameter_Extent), c.extentX, 1e-6);
        EXPECT_NEAR(p.f32(block + 4 * PatternParameter_Extent + 4), c.extentY, 1e-6);
        EXPECT_EQ(p.f32(block + 4 * PatternParameter_Scale), 2.0f);
        EXPECT_EQ(p.f32(block + 4 * PatternParameter_Rotation), c.rotation);
        EXPECT_EQ(p.f32(block + 4 * PatternParameter_Colour), 1.0f); // defaults
        EXPECT_EQ(p.word(block + 4 * PatternParameter_ImageIndex), 0u);
        const uint32_t child = p.word(entry + 8);
        ASSERT_NE(child, 0u);
        for (uint32_t k = 1; k < 4; ++k) EXPECT_EQ(p.word(entry + 8 + 4 * k), child);
        // The leaf: no parameter data (defaults), shape index 20 written as 0.
        EXPECT_EQ(p.byte(child), 0x00);
        EXPECT_EQ(p.byte(child + 3), 0);
        EXPECT_EQ(p.word(child + 4), 0u);
    }
}

// A pick of 300 children keeps 255; a repeat's inline count is its byte 3.
TEST(PatternTranslationTest, ListsKeepAtMost255ChildrenAndRepeatsTheirInlineCount) {
    Blobs blobs;
    const uint32_t leaf = blobs.put({kRelativeSeed | kShapeIndex | 1 << 8});
    std::vector<uint32_t> pick = {PatternRecordClass_Pick | kRelativeSeed | 1 << 6 | 300 << 8, f32Bits(2.0f)};
    pick.insert(pick.end(), 300, leaf);
    const uint32_t list = blobs.put(pick);
    const uint32_t root = blobs.put({PatternRecordClass_Repeat | 7 << 8, list});
    const LinkedPattern p = link({}, patternNode(root), blobs.bytes);
    ASSERT_TRUE(p.linked.produced);
    const uint32_t repeat = p.root();
    EXPECT_EQ(p.byte(repeat), 0x60);
    EXPECT_EQ(p.byte(repeat + 3), 7);
    EXPECT_EQ(p.word(repeat + offsetof(PatternRepeatRecord, leadingChild)), 0u);
    const uint32_t entry = p.word(repeat + offsetof(PatternRepeatRecord, repeatedChild));
    EXPECT_EQ(p.byte(entry), 0x40);
    EXPECT_EQ(p.byte(entry + 3), 255);
    const uint32_t child = p.word(entry + 8);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(p.word(entry + 8 + 4 * 254), child);
}

// Image indices become dense indices in the order the tree names them
// depth first; table B lists the nodes in that order and the node reads them.
TEST(PatternTranslationTest, ImageIndicesAreRenumberedIntoTableB) {
    Blobs blobs;
    const uint32_t second = blobs.put({kRelativeSeed | kImageIndex | 0 << 8});
    const uint32_t first = blobs.put({kRelativeSeed | kImageIndex | 2 << 8 | kOneChild, second});
    const uint32_t root = blobs.put({PatternRecordClass_Repeat | 1 << 6 | 2 << 8, second, first});
    const LinkedPattern p =
        link({source(false, 1), source(false, 2), source(false, 3)}, patternNode(root, {0, 1, 2}), blobs.bytes);
    ASSERT_TRUE(p.linked.produced);
    EXPECT_EQ(p.word(p.record() + 4) >> 16, 2u); // table B length
    const uint32_t leading = p.word(p.root() + offsetof(PatternRepeatRecord, leadingChild));
    const uint32_t repeated = p.word(p.root() + offsetof(PatternRepeatRecord, repeatedChild));
    EXPECT_EQ(p.byte(leading + 2) & 3, PatternEmission_Image);
    EXPECT_EQ(p.byte(leading + 3), 0); // node 2 first
    EXPECT_EQ(p.byte(repeated + 3), 1); // node 0 next
    EXPECT_EQ(p.word(leading + 8), repeated);
    EXPECT_EQ(p.word(p.record() + 12), 2u);
    EXPECT_EQ(p.word(p.record() + 16), 0u);
    EXPECT_THAT(p.linked.binary.inputsOf(p.node), ::testing::UnorderedElementsAre(0u, 2u));
}

// A computed rotation makes the placement's parameters a native function,
// one per placement.
TEST(PatternTranslationTest, ComputedParametersBecomePlacementFunctions) {
    Blobs blobs;
    FunctionGraphWriter turn;
    turn.constant(0.125f);
    const uint32_t graph = appendFunctionGraph(blobs.bytes, turn);
    const uint32_t data = blobs.put({graph});
    const uint32_t leaf = blobs.put({kRelativeSeed | kShapeIndex | 2 << 8 | kComputedRotation, data});
    const uint32_t root = blobs.put({kRelativeSeed | kShapeIndex | 2 << 8 | kComputedRotation | kOneChild, data, leaf});
    // x86-64 code, and AArch64 code for an ARM64 target.
    for (const uint32_t engine : {uint32_t(KorvalithEngineID_sse2), uint32_t(KorvalithEngineID_neonm1)}) {
        const LinkedPattern p = link({}, patternNode(root), blobs.bytes, engine);
        ASSERT_TRUE(p.linked.produced);
        const uint32_t child = p.word(p.root() + 8);
        for (uint32_t entry : {p.root(), child}) {
            // Class 0, function (bits 2-3 = 2), transformed.
            EXPECT_EQ(p.byte(entry), 0x18);
        }
        EXPECT_NE(p.word(p.root() + 4), p.word(child + 4));
    }
}

struct RefusedTree {
    const char* name;
    std::vector<uint32_t> table;
    std::string message;
    uint32_t engine = KorvalithEngineID_sse2;
};

TEST(PatternTranslationTest, TreesThatCannotBeLinkedStopTheLinkWithAMessage) {
    const std::string node = "node 1 of definition 0: ";
    const auto refuse = [&](const RefusedTree& c, Blobs& blobs, uint32_t root) {
        SCOPED_TRACE(c.name);
        LinkerSession session(c.engine);
        session.recordMessages();
        ASSERT_EQ(session.push(graphAssembly({source(false, 1), patternNode(root, c.table)}, {1}, {}, blobs.bytes)), 0u);
        EXPECT_EQ(linkAndRead(session).status, KorvalithLinkerErrorCode_LinkFailed);
        ASSERT_EQ(session.recorder.messages.size(), 1u);
        EXPECT_EQ(session.recorder.messages[0].second, c.message);
    };
    {
        Blobs blobs;
        const uint32_t root = blobs.put({kRelativeSeed | kImageIndex | 5 << 8});
        refuse({"image index past the table", {0}, "L12305 " + node + "its pattern names image 5 of a node table of 1."},
               blobs, root);
    }
    {
        Blobs blobs;
        refuse({"a node later than the pattern", {1}, "L12305 " + node + "its pattern names node 1, not defined before it."},
               blobs, 0);
    }
    {
        // Each repeat names the next; the last names the first.
        Blobs blobs;
        const uint32_t first = kBlobOffset;
        blobs.put({PatternRecordClass_Repeat | 1 << 8, first + 8});
        blobs.put({PatternRecordClass_Repeat | 1 << 8, first});
        refuse({"a circle of entries", {}, "L12305 " + node + "its pattern tree refers back to an entry that contains it."},
               blobs, first);
    }
    {
        // A node table of 2^21 entries: refused before it is sized.
        LinkerSession session;
        session.recordMessages();
        const NodeSpec huge{nodeWord(8, 5, 5), words({1u << 31, 0})};
        ASSERT_EQ(session.push(graphAssembly({source(false, 1), huge}, {1})), 0u);
        EXPECT_EQ(linkAndRead(session).status, KorvalithLinkerErrorCode_LinkFailed);
        ASSERT_EQ(session.recorder.messages.size(), 1u);
        EXPECT_EQ(session.recorder.messages[0].second, "L12305 " + node + "its definition reaches outside the assembly data.");
    }
    {
        // 65,536 table entries, all present: more than the record's 16-bit
        // count of table B holds.
        LinkerSession session;
        session.recordMessages();
        Bytes parameters = words({65536u << 10, 0});
        parameters.resize(parameters.size() + 4 * 65536, 0);
        const NodeSpec wide{nodeWord(8, 5, 5), parameters};
        ASSERT_EQ(session.push(graphAssembly({source(false, 1), wide}, {1})), 0u);
        EXPECT_EQ(linkAndRead(session).status, KorvalithLinkerErrorCode_LinkFailed);
        ASSERT_EQ(session.recorder.messages.size(), 1u);
        EXPECT_EQ(session.recorder.messages[0].second, "L12305 " + node + "its pattern table holds more than 65535 nodes.");
    }
    {
        // A chain of repeats, each naming the next.
        Blobs blobs;
        for (uint32_t i = 0; i < 1100; ++i)
            blobs.put({PatternRecordClass_Repeat | 1 << 8, kBlobOffset + 8 * (i + 1)});
        blobs.put({kRelativeSeed | kShapeIndex});
        refuse({"a tree too deep", {}, "L12305 " + node + "its pattern tree is more than 1024 entries deep."}, blobs,
               kBlobOffset);
    }
    {
        Blobs blobs;
        refuse({"an entry outside the data", {}, "L12305 " + node + "its pattern tree reaches outside the assembly data."},
               blobs, kBlobOffset + 4096);
    }
}

} // namespace
} // namespace korvalith::testing
