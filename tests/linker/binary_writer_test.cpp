// Blocks, writers and placement, and the registry of equal blocks.
#include "linker/layout/binary_writer.h"
#include "linker/layout/block_registry.h"
#include "linker/layout/piece_fill.h"
#include "linker/translate/gradient_piece.h"
#include "linker/link_error.h"
#include "linker/link_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker;
using Bytes = std::vector<uint8_t>;

BinaryBlock& writtenBlock(BlockPool& pool, BinaryBuffer& buffer, const Bytes& bytes, uint64_t alignment = 4) {
    BinaryBlock& block = pool.newBlock(alignment);
    BinaryWriter writer(block, buffer);
    writer.bytes(bytes);
    writer.finish();
    return block;
}

uint32_t wordAt(const AlignedBlock& binary, uint64_t at) {
    uint32_t value;
    std::memcpy(&value, binary.data() + at, 4);
    return value;
}

TEST(BinaryWriterTest, BuffersStartWith32KiBAndDouble) {
    BinaryBuffer buffer;
    EXPECT_EQ(buffer.capacity(), 0x8000u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 64, 0u);
    buffer.reserveTo(0x8001, false);
    EXPECT_EQ(buffer.capacity(), 0x10000u);
    buffer.reserveTo(0x30001, true);
    EXPECT_EQ(buffer.capacity(), 0x30001u);
    const AlignedBlock released = buffer.release(100);
    EXPECT_EQ(released.size(), 100u);
}

// Offsets in a binary are u32: a buffer refuses to grow beyond 4 GiB
// before it allocates anything.
TEST(BinaryWriterTest, NoBufferGrowsBeyondTheBinaryLimit) {
    BlockPool pool;
    BinaryBuffer buffer;
    BinaryWriter writer(pool.newBlock(4), buffer);
    writer.u32(1);
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact);
        EXPECT_THROW(buffer.reserveTo(kMaxBinaryBytes + 1, exact), LinkError);
    }
    EXPECT_THROW(writer.reserve(kMaxBinaryBytes), LinkError);
    EXPECT_EQ(buffer.capacity(), BinaryBuffer::kMinimumCapacity);
}

TEST(BinaryWriterTest, OnlyTheLastBlockOfABufferGrows) {
    BlockPool pool;
    BinaryBuffer buffer;
    BinaryBlock& first = pool.newBlock(4);
    BinaryWriter writer(first, buffer);
    writer.reserve(8);
    writer.u32(1);
    BinaryBlock& second = pool.newBlock(4);
    BinaryWriter behind(second, buffer);
    behind.u8(7);
    // Inside its reservation the first block may still be written.
    writer.u32(2);
    EXPECT_THROW(writer.u32(3), LinkError);
    writer.finish();
    behind.finish();
    EXPECT_EQ(second.start, 8u);
    EXPECT_EQ(first.length, 8u);
    // Blocks start on multiples of 4.
    BinaryBlock& third = writtenBlock(pool, buffer, {1});
    EXPECT_EQ(third.start, 12u);
    // A reopened block patches inside itself only.
    BinaryWriter patch(first);
    patch.putU32(4, 9);
    EXPECT_EQ(patch.readU32(4), 9u);
    EXPECT_THROW(patch.putU32(6, 0), LinkError);
}

// Root -> A -> C, root -> B -> C: placement is depth first in the order of
// the first references, each block once, at its alignment.
TEST(BinaryWriterTest, PlacementIsDepthFirstAndWritesEachBlockOnce) {
    BlockPool pool;
    BinaryBuffer scratch, output;
    BinaryBlock& c = writtenBlock(pool, scratch, {0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, 16);
    BinaryBlock& a = pool.newBlock(4);
    BinaryBlock& b = pool.newBlock(4);
    for (BinaryBlock* block : {&a, &b}) {
        BinaryWriter writer(*block, scratch);
        writer.u8(block == &a ? 0xAA : 0xBB);
        writer.zeros(3);
        writer.blockOffset(c);
        writer.fixup(FixupKind_NodeIndex, 5);
        writer.finish();
    }
    pool.newBlock(4); // never referenced, never written
    BinaryBlock& root = pool.newBlock(4);
    BinaryWriter writer(root, output);
    writer.u32(0x11111111);
    writer.blockOffset(a);
    writer.blockOffset(b);
    pool.layout(writer);
    writer.finish();
    const AlignedBlock binary = output.release(root.length);

    EXPECT_EQ(a.finalOffset, 12);
    EXPECT_EQ(c.finalOffset, 32) << "after A, padded to 16";
    EXPECT_EQ(b.finalOffset, 40);
    EXPECT_EQ(binary.size(), 52u);
    EXPECT_EQ(wordAt(binary, 4), 12u);
    EXPECT_EQ(wordAt(binary, 8), 40u);
    EXPECT_EQ(wordAt(binary, 16), 32u);
    EXPECT_EQ(wordAt(binary, 44), 32u);
    EXPECT_EQ(binary.data()[40], 0xBB);
    // Only the node-index fix-ups are left, moved to their places in the
    // root in placement order.
    ASSERT_EQ(root.fixups.size(), 2u);
    for (const BinaryFixup& fixup : root.fixups) EXPECT_EQ(fixup.kind, uint32_t(FixupKind_NodeIndex));
    EXPECT_EQ(root.fixups[0].position, 20u);
    EXPECT_EQ(root.fixups[1].position, 48u);
}

// Blocks are made in chunks that grow: a block keeps its place and its
// fields however many are made after it.
TEST(BinaryWriterTest, APoolsBlocksKeepTheirPlacesAcrossItsChunks) {
    BlockPool pool;
    std::vector<BinaryBlock*> blocks;
    for (uint32_t i = 0; i < 100000; ++i) {
        BinaryBlock& block = pool.newBlock(uint64_t(1) << (i % 7));
        block.index = int32_t(i);
        blocks.push_back(&block);
    }
    EXPECT_EQ(pool.size(), 100000u);
    for (uint32_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(blocks[i]->index, int32_t(i));
        ASSERT_EQ(blocks[i]->alignment, uint64_t(1) << (i % 7));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % alignof(BinaryBlock), 0u);
    }
    std::sort(blocks.begin(), blocks.end());
    for (size_t i = 1; i < blocks.size(); ++i)
        ASSERT_GE(reinterpret_cast<uintptr_t>(blocks[i]) - reinterpret_cast<uintptr_t>(blocks[i - 1]),
                  sizeof(BinaryBlock));
}

// Counts its destructions; writes four zero bytes when placed.
class CountedPiece final : public PieceFillBase {
public:
    explicit CountedPiece(int& destroyed) : destroyed_(destroyed) {}
    ~CountedPiece() override { ++destroyed_; }
    uint64_t size() const override { return 4; }
    uint32_t kind() const override { return PieceKind_BitmapConvert; }
    bool equals(const PieceFillBase& other) const override { return &other == this; }
    uint64_t hash() const override { return 1; }
    void write(BinaryWriter& writer) const override { writer.u32(0); }

private:
    int& destroyed_;
};

// A placed block that owns nothing is freed with its chunk; one that owns a
// piece or fix-ups beyond the room inside it is still destroyed, placed or
// not (the fix-ups' memory is the leak checker's to find).
TEST(BinaryWriterTest, BlocksThatOwnMemoryAreDestroyedWithTheirPool) {
    struct Case {
        bool placed;
        bool piece;
        uint32_t fixups;
    };
    for (const Case& c : {Case{true, true, 0}, Case{false, true, 0}, Case{true, false, 5}, Case{false, false, 5},
                          Case{true, false, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.placed << " " << c.piece << " " << c.fixups);
        int destroyed = 0;
        {
            BlockPool pool;
            BinaryBuffer scratch, output;
            BinaryBlock& target = writtenBlock(pool, scratch, {1, 2, 3, 4});
            BinaryBlock& owner = pool.newBlock(4);
            if (c.piece) {
                owner.setPiece(std::make_unique<CountedPiece>(destroyed));
            } else {
                BinaryWriter writer(owner, scratch);
                for (uint32_t i = 0; i < c.fixups; ++i) writer.blockOffset(target);
                writer.finish();
            }
            EXPECT_EQ(owner.fixups.isInline(), c.fixups <= 2);
            BinaryBlock& root = pool.newBlock(4);
            BinaryWriter writer(root, output);
            writer.u32(7);
            if (c.placed) writer.blockOffset(owner);
            pool.layout(writer);
            writer.finish();
            EXPECT_EQ(owner.finalOffset != -1, c.placed);
        }
        EXPECT_EQ(destroyed, c.piece ? 1 : 0);
    }
}

// With the link's node numbering, placement patches the node-index fix-ups
// too, through the numbering, and leaves none for later; a node outside a
// renumbering is refused.
TEST(BinaryWriterTest, PlacementWithANumberingPatchesNodeIndices) {
    const std::vector<uint32_t> numbers{0, 0, 1, 1, 2, 2};
    struct Case {
        NodeNumbering numbering;
        uint32_t expected;
    };
    for (const Case& c : {Case{NodeNumbering{}, 5u}, Case{NodeNumbering{numbers, true}, 2u}}) {
        SCOPED_TRACE(c.expected);
        BlockPool pool;
        BinaryBuffer scratch, output;
        BinaryBlock& record = pool.newBlock(4);
        BinaryWriter recordWriter(record, scratch);
        recordWriter.u32(0xAAAAAAAA);
        recordWriter.fixup(FixupKind_NodeIndex, 5);
        recordWriter.fixup(FixupKind_InputSlotBytes, 7);
        recordWriter.finish();
        BinaryBlock& root = pool.newBlock(4);
        BinaryWriter writer(root, output);
        writer.blockOffset(record);
        pool.layout(writer, &c.numbering);
        writer.finish();
        const AlignedBlock binary = output.release(root.length);
        EXPECT_EQ(wordAt(binary, 0), 4u);
        EXPECT_EQ(wordAt(binary, 8), c.expected);
        ASSERT_EQ(root.fixups.size(), 1u);
        EXPECT_EQ(root.fixups[0].kind, uint32_t(FixupKind_InputSlotBytes));
        EXPECT_EQ(root.fixups[0].position, 12u);
    }
    const NodeNumbering shorter{std::span<const uint32_t>(numbers).first(5), true};
    EXPECT_EQ(shorter.of(4), 2u);
    EXPECT_THROW(shorter.of(5), LinkError);
}

// A table of block offsets the root writes itself, planned before the
// root's own fix-ups, places every block where the same references made as
// fix-ups place it: root -> A -> C, root -> B -> C, then root -> D.
TEST(BinaryWriterTest, APlannedTablePlacesLikeTheSameFixups) {
    struct Graph {
        BlockPool pool;
        BinaryBuffer scratch, output;
        BinaryBlock* a;
        BinaryBlock* b;
        BinaryBlock* d;
        Graph() {
            BinaryBlock& c = writtenBlock(pool, scratch, {0xCC, 0xCC, 0xCC}, 16);
            a = &pool.newBlock(4);
            b = &pool.newBlock(8);
            for (BinaryBlock* block : {a, b}) {
                BinaryWriter writer(*block, scratch);
                writer.u8(block == a ? 0xAA : 0xBB);
                writer.zeros(3);
                writer.blockOffset(c);
                writer.fixup(FixupKind_NodeIndex, 1);
                writer.finish();
            }
            d = &writtenBlock(pool, scratch, {0xDD}, 4);
        }
    };
    const std::vector<uint32_t> numbers{7, 3};
    const NodeNumbering numbering{numbers, true};

    Graph withFixups;
    BinaryBlock& fixupRoot = withFixups.pool.newBlock(4);
    BinaryWriter fixupWriter(fixupRoot, withFixups.output);
    fixupWriter.u32(2);
    fixupWriter.blockOffset(*withFixups.a);
    fixupWriter.blockOffset(*withFixups.b);
    fixupWriter.blockOffset(*withFixups.d);
    withFixups.pool.layout(fixupWriter, &numbering);
    fixupWriter.finish();
    const AlignedBlock expected = withFixups.output.release(fixupRoot.length);

    Graph withTable;
    BinaryBlock& tableRoot = withTable.pool.newBlock(4);
    BinaryWriter tableWriter(tableRoot, withTable.output);
    tableWriter.u32(2);
    const uint64_t tableAt = tableWriter.position();
    tableWriter.claim(8);
    tableWriter.blockOffset(*withTable.d);
    BlockPlacement placement(withTable.pool, tableWriter);
    tableWriter.putU32(tableAt, placement.plan(*withTable.a));
    tableWriter.putU32(tableAt + 4, placement.plan(*withTable.b));
    EXPECT_EQ(placement.plan(*withTable.a), uint32_t(withTable.a->finalOffset)) << "planned once";
    placement.place(&numbering);
    tableWriter.finish();
    const AlignedBlock binary = withTable.output.release(tableRoot.length);

    ASSERT_EQ(binary.size(), expected.size());
    EXPECT_EQ(std::memcmp(binary.data(), expected.data(), binary.size()), 0);
    EXPECT_EQ(wordAt(binary, 4), 16u) << "A behind the root's 16 bytes";
    EXPECT_EQ(wordAt(binary, 8), 40u) << "B behind C, at its alignment";
    EXPECT_EQ(wordAt(binary, 12), 52u) << "D last";
    EXPECT_EQ(wordAt(binary, 24), 3u) << "A's node index through the numbering";
    EXPECT_TRUE(tableRoot.fixups.empty());
}

// The room for the placed blocks is what they take, reserved exactly: a
// block nothing references takes none, and blocks that would carry the
// binary past 4 GiB are refused before any room is reserved. The outside
// blocks claim lengths they do not have; only their lengths are looked at.
TEST(BinaryWriterTest, PlacementReservesExactlyTheRoomOfTheReferencedBlocks) {
    static const uint8_t outside[4] = {};
    const uint64_t threeGiB = uint64_t(3) << 30;
    BlockPool pool;
    BinaryBuffer scratch;
    BinaryBlock& unreferenced = pool.newBlock(4);
    unreferenced.setExternal(outside, threeGiB);
    BinaryBlock& placed = writtenBlock(pool, scratch, Bytes(0x9000, 0xAB), 64);
    BinaryBuffer output;
    BinaryBlock& root = pool.newBlock(4);
    BinaryWriter writer(root, output);
    writer.u32(1);
    writer.blockOffset(placed);
    pool.layout(writer);
    EXPECT_EQ(placed.finalOffset, 64);
    EXPECT_EQ(writer.position(), 64u + 0x9000u);
    EXPECT_EQ(output.capacity(), writer.position()) << "no doubling beyond the blocks";

    BlockPool hugePool;
    BinaryBlock& first = hugePool.newBlock(4);
    BinaryBlock& second = hugePool.newBlock(4);
    first.setExternal(outside, threeGiB);
    second.setExternal(outside, threeGiB);
    BinaryBuffer hugeOutput;
    BinaryWriter hugeWriter(hugePool.newBlock(4), hugeOutput);
    hugeWriter.blockOffset(first);
    hugeWriter.blockOffset(second);
    EXPECT_THROW(hugePool.layout(hugeWriter), LinkError);
    EXPECT_EQ(hugeOutput.capacity(), BinaryBuffer::kMinimumCapacity);
}

TEST(BinaryWriterTest, BlockEquality) {
    BlockPool pool;
    BinaryBuffer buffer;
    const uint8_t outside[8] = {1, 2, 3, 4, 1, 2, 3, 4};
    BinaryBlock& x = pool.newBlock(4);
    BinaryBlock& y = pool.newBlock(4);
    BinaryBlock& z = pool.newBlock(4);
    x.setExternal(outside, 4);
    y.setExternal(outside + 4, 4);
    z.setExternal(outside, 4);
    EXPECT_FALSE(x.equals(y)) << "equal bytes at different addresses";
    EXPECT_TRUE(x.equals(z));
    EXPECT_EQ(x.hash(), z.hash());

    BinaryBlock& p = writtenBlock(pool, buffer, {1, 2, 3, 4});
    BinaryBlock& q = writtenBlock(pool, buffer, {1, 2, 3, 4});
    EXPECT_TRUE(p.equals(q));
    EXPECT_FALSE(p.equals(x)) << "written bytes never equal outside bytes";
    q.addFixup(0, FixupKind_NodeIndex, 1);
    EXPECT_FALSE(p.equals(q));

    BinaryBlock& old1 = pool.newBlock(4);
    BinaryBlock& old2 = pool.newBlock(4);
    old1.setPiece(std::make_unique<DecodePreV8GradientData>(outside, false, 1, 2));
    old2.setPiece(std::make_unique<DecodePreV8GradientData>(outside, false, 1, 2));
    EXPECT_EQ(old1.length, 8u);
    EXPECT_FALSE(old1.equals(old2)) << "old gradients are never shared";
}

// Eight bytes a step as little-endian words, then the 1 to 7 bytes left
// as one word beside their count, for every length up to three words and
// a tail, read from a span that starts and ends inside a larger buffer.
TEST(BinaryWriterTest, HashWordsReadsTheTailAsItsBytes) {
    std::vector<uint8_t> buffer(40);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(0x11 * (i + 1) ^ 0xA5);
    for (size_t length = 0; length <= 31; ++length) {
        SCOPED_TRACE(length);
        const std::span<const uint8_t> bytes(buffer.data() + 3, length);
        uint64_t expected = 7;
        size_t at = 0;
        auto wordFrom = [&](size_t from, size_t count) {
            uint64_t word = 0;
            for (size_t k = 0; k < count; ++k) word |= uint64_t(bytes[from + k]) << (8 * k);
            return word;
        };
        for (; at + 8 <= length; at += 8) expected = combineHash(expected, wordFrom(at, 8));
        if (at < length) expected = combineHash(expected, wordFrom(at, length - at) ^ uint64_t(length - at) << 56);
        EXPECT_EQ(hashWords(7, bytes), expected);
    }
}

// Two records whose sub-blocks are equal but distinct blocks.
struct TwoRecords {
    BlockPool pool;
    BinaryBuffer buffer;
    std::vector<NodeEntry> nodes;

    explicit TwoRecords(uint32_t inputOfSecond) {
        for (uint32_t i = 0; i < 3; ++i) {
            BinaryBlock& sub = writtenBlock(pool, buffer, {9, 9, 9, 9});
            NodeEntry& entry = nodes.emplace_back();
            entry.record = &pool.newBlock(4);
            BinaryWriter writer(*entry.record, buffer);
            writer.u32(i == 0 ? 12 : 0x20);
            if (i > 0) {
                const uint32_t input = i == 1 ? 0 : inputOfSecond;
                writer.fixup(FixupKind_NodeIndex, input);
                entry.inputs.push_back(input);
            }
            writer.blockOffset(sub);
            writer.finish();
        }
    }
};

TEST(BlockRegistryTest, EqualRecordsMergeTheirNodes) {
    TwoRecords graph(0);
    BinaryBlock* second = graph.nodes[1].record;
    BlockRegistry registry(3);
    registry.deduplicateNodes(graph.nodes);
    EXPECT_EQ(registry.nodeMap(), (std::vector<uint32_t>{0, 1, 1}));
    EXPECT_EQ(graph.nodes[2].record, second);
    // Nodes 1 and 2 read equal sub-blocks: they now share the first one.
    EXPECT_EQ(second->fixups[1].targetBlock()->representative, second->fixups[1].targetBlock());
}

TEST(BlockRegistryTest, RecordsReadingDifferentNodesStayApart) {
    TwoRecords graph(1);
    BlockRegistry registry(3);
    registry.deduplicateNodes(graph.nodes);
    EXPECT_TRUE(registry.nodeMap().empty());
    EXPECT_NE(graph.nodes[1].record, graph.nodes[2].record);
}

// Appends one node per entry: ~0u a node of its own (word 12), any other
// value a node (word 0x20) that reads the node of that index.
void appendChain(BlockPool& pool, BinaryBuffer& buffer, std::vector<NodeEntry>& nodes,
                 std::initializer_list<uint32_t> inputs) {
    for (uint32_t input : inputs) {
        NodeEntry& entry = nodes.emplace_back();
        entry.record = &pool.newBlock(4);
        BinaryWriter writer(*entry.record, buffer);
        writer.u32(input == ~0u ? 12 : 0x20);
        if (input != ~0u) {
            writer.fixup(FixupKind_NodeIndex, input);
            entry.inputs.push_back(input);
        }
        writer.finish();
    }
}

// Node 1 merges into node 0, so node 2, which reads node 1, reads node 0
// once it is canonical and equals node 3. Each record is hashed before its
// turn; a hash taken before a fix-up was rewritten must not be used.
TEST(BlockRegistryTest, ARecordRewrittenThroughTheNodeMapMergesWithItsEqual) {
    BlockPool pool;
    BinaryBuffer buffer;
    std::vector<NodeEntry> nodes;
    appendChain(pool, buffer, nodes, {~0u, ~0u, 1u, 0u});
    BinaryBlock* third = nodes[2].record;
    BlockRegistry registry(2);
    registry.deduplicateNodes(nodes);
    EXPECT_EQ(registry.nodeMap(), (std::vector<uint32_t>{0, 0, 2, 2}));
    EXPECT_EQ(nodes[3].record, third);
    EXPECT_EQ(third->fixups[0].target, 0u);
    EXPECT_EQ(nodes[2].inputs, (InlineVector<uint32_t, 4>{0}));
}

// Registering the nodes one at a time, each hashed ahead only once the
// next is ready, as the translation does, gives what registering them all
// at once gives: the same node map, shared records, inputs and fix-ups.
TEST(BlockRegistryTest, NodesRegisteredOneByOneMatchNodesRegisteredAtOnce) {
    // The first node whose record the node shares.
    auto sharedWith = [](const std::vector<NodeEntry>& nodes, size_t i) {
        size_t first = 0;
        while (nodes[first].record != nodes[i].record) ++first;
        return first;
    };
    for (uint32_t option : {1u, 2u, 3u}) {
        for (uint32_t inputOfSecond : {0u, 1u}) {
            SCOPED_TRACE(::testing::Message() << "option " << option << ", input " << inputOfSecond);
            TwoRecords atOnce(inputOfSecond), oneByOne(inputOfSecond);
            BlockRegistry whole(option), stepwise(option);
            whole.deduplicateNodes(atOnce.nodes);
            stepwise.expectNodes(oneByOne.nodes.size());
            for (size_t i = 0; i < oneByOne.nodes.size(); ++i) {
                stepwise.registerNodes(oneByOne.nodes, i, i + 1);
                EXPECT_EQ(stepwise.registeredNodes(), i);
            }
            stepwise.deduplicateNodes(oneByOne.nodes);
            EXPECT_EQ(stepwise.registeredNodes(), oneByOne.nodes.size());
            EXPECT_EQ(stepwise.nodeMap(), whole.nodeMap());
            for (size_t i = 0; i < atOnce.nodes.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(sharedWith(oneByOne.nodes, i), sharedWith(atOnce.nodes, i));
                EXPECT_EQ(oneByOne.nodes[i].inputs, atOnce.nodes[i].inputs);
                const FixupList& expected = atOnce.nodes[i].record->fixups;
                const FixupList& fixups = oneByOne.nodes[i].record->fixups;
                ASSERT_EQ(fixups.size(), expected.size());
                for (size_t k = 0; k < fixups.size(); ++k) {
                    EXPECT_EQ(fixups[k].kind, expected[k].kind);
                    EXPECT_EQ(fixups[k].position, expected[k].position);
                    if (fixups[k].kind == FixupKind_NodeIndex) EXPECT_EQ(fixups[k].target, expected[k].target);
                    else EXPECT_EQ(fixups[k].targetBlock()->representative == fixups[k].targetBlock(),
                                   expected[k].targetBlock()->representative == expected[k].targetBlock());
                }
            }
        }
    }
}

// The translation registers each node some nodes after it was translated,
// its record hashed ahead meanwhile: however far behind the registration
// runs, the nodes end as when they are registered at once, also when a
// record hashed ahead is rewritten through the node map before its turn.
TEST(BlockRegistryTest, NodesRegisteredBehindTheTranslationMatchNodesRegisteredAtOnce) {
    struct Chain {
        BlockPool pool;
        BinaryBuffer buffer;
        std::vector<NodeEntry> nodes;
        // Node 1 merges into node 0, node 3 into node 2 once node 2 reads
        // node 0, node 5 into node 4 once it reads node 2.
        Chain() {
            appendChain(pool, buffer, nodes, {~0u, ~0u, 1u, 0u, 3u, 2u, 5u});
        }
    };
    for (uint32_t option : {1u, 2u, 3u}) {
        Chain atOnce;
        BlockRegistry whole(option);
        whole.deduplicateNodes(atOnce.nodes);
        if (option & 2) {
            EXPECT_EQ(whole.nodeMap(), (std::vector<uint32_t>{0, 0, 2, 2, 4, 4, 6}));
        }
        for (size_t lag : {size_t(1), size_t(2), BlockRegistry::kRegistrationLag, size_t(6)}) {
            SCOPED_TRACE(::testing::Message() << "option " << option << ", lag " << lag);
            Chain behind;
            BlockRegistry stepwise(option);
            stepwise.expectNodes(behind.nodes.size());
            for (size_t i = 0; i < behind.nodes.size(); ++i)
                if (i + 1 >= lag) stepwise.registerNodes(behind.nodes, i + 1 - lag, i + 1);
            stepwise.deduplicateNodes(behind.nodes);
            EXPECT_EQ(stepwise.nodeMap(), whole.nodeMap());
            for (size_t i = 0; i < behind.nodes.size(); ++i) {
                SCOPED_TRACE(i);
                const size_t shared = size_t(std::find_if(behind.nodes.begin(), behind.nodes.end(), [&](const NodeEntry& e) {
                                                 return e.record == behind.nodes[i].record;
                                             }) - behind.nodes.begin());
                const size_t expectedShared = size_t(std::find_if(atOnce.nodes.begin(), atOnce.nodes.end(), [&](const NodeEntry& e) {
                                                         return e.record == atOnce.nodes[i].record;
                                                     }) - atOnce.nodes.begin());
                EXPECT_EQ(shared, expectedShared);
                EXPECT_EQ(behind.nodes[i].inputs, atOnce.nodes[i].inputs);
                EXPECT_EQ(behind.nodes[i].record->fixups, atOnce.nodes[i].record->fixups);
            }
        }
    }
}

TEST(BlockRegistryTest, SwitchesOfTheDeduplicateOption) {
    // Without block deduplication the distinct sub-blocks keep the records apart.
    TwoRecords apart(0);
    BlockRegistry mergeOnly(2);
    mergeOnly.deduplicateNodes(apart.nodes);
    EXPECT_TRUE(mergeOnly.nodeMap().empty());

    // Without node merging equal records are shared and no node disappears.
    TwoRecords shared(0);
    BlockRegistry blocksOnly(1);
    blocksOnly.deduplicateNodes(shared.nodes);
    EXPECT_TRUE(blocksOnly.nodeMap().empty());
    EXPECT_EQ(shared.nodes[1].record, shared.nodes[2].record);
}

// A piece whose hash the test chooses: two are equal when their values
// are, whatever their hashes.
class HashedPiece final : public PieceFillBase {
public:
    HashedPiece(uint64_t hash, uint32_t value) : hash_(hash), value_(value) {}
    uint64_t size() const override { return 4; }
    uint32_t kind() const override { return PieceKind_BitmapConvert; }
    bool equals(const PieceFillBase& other) const override {
        return value_ == static_cast<const HashedPiece&>(other).value_;
    }
    uint64_t hash() const override { return hash_; }
    void write(BinaryWriter& writer) const override { writer.u32(value_); }

private:
    uint64_t hash_;
    uint32_t value_;
};

// 700 blocks of 257 values, each value first met among the first 257
// blocks and met again after the table has grown past 32, 64, 128 and 256
// registered blocks. Every block finds the first block of its value, also
// when all hashes collide: in one chain from the first slot (all ones), or
// from the last slot round the end of the table with a top byte of 0.
TEST(BlockRegistryTest, EqualBlocksMeetAcrossCollisionsAndGrowth) {
    struct Case {
        const char* name;
        uint64_t (*hashOf)(uint32_t value);
    };
    const Case cases[] = {
        {"spread", [](uint32_t value) -> uint64_t { return (value + 1) * 0x9E3779B97F4A7C15ull; }},
        {"all ones", [](uint32_t) -> uint64_t { return ~0ull; }},
        {"low half ones", [](uint32_t) -> uint64_t { return 0xFFFFFFFFull; }},
        {"one fingerprint", [](uint32_t value) -> uint64_t { return 0xAB00000000000000ull | value; }},
    };
    constexpr uint32_t kValues = 257, kBlocks = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockPool pool;
        BlockRegistry registry(1);
        std::map<uint32_t, BinaryBlock*> firstOfValue;
        size_t wrong = 0;
        for (uint32_t i = 0; i < kBlocks; ++i) {
            const uint32_t value = i * 37 % kValues;
            BinaryBlock& block = pool.newBlock(4);
            block.setPiece(std::make_unique<HashedPiece>(c.hashOf(value), value));
            const auto first = firstOfValue.try_emplace(value, &block).first->second;
            wrong += registry.canonical(block) != first;
        }
        EXPECT_EQ(firstOfValue.size(), kValues);
        EXPECT_EQ(wrong, 0u);
    }
}

} // namespace
} // namespace korvalith::testing
