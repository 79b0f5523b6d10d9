// The layout of linked binaries: header and directory words, value slots and
// InitialValues, output selection with pruning and renumbering, merged and
// shared records, result keeping, input records and the fix-up kinds.
#include "linker/dyncl/neon/neon_emitter.h"
#include "linker/link_error.h"
#include "linker/link_state.h"

#include "tests/linker/link_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace korvalith::testing {
namespace {

using namespace korvalith::binary;
using namespace korvalith::linker;

// A node that reads input `uid` (a vector drawing from a value slot).
NodeSpec inputReader(uint32_t uid, uint32_t log2Width) { return {nodeWord(10, log2Width, 0, 1u << 24), words({uid})}; }

// A grey gradient map of node `input`, without keys.
NodeSpec gradientOf(uint32_t input, uint32_t log2Width) { return {nodeWord(0, log2Width, 0), words({input, 0, 0})}; }

TEST(BinaryLayoutTest, HeaderAndTargetWordsPerEngine) {
    struct EngineCase {
        uint32_t engineId;
        uint64_t cpuTarget;
        uint16_t headerWord;
        uint32_t targetWord;
    };
    // The target word is the CPU target option with bit 16 set: 0x101 becomes 0x00010101. With
    // 0x1000 the word is 0, yet the link succeeds and the header word for the engine is the same
    // as with 0x101.
    const EngineCase cases[] = {
        {KorvalithEngineID_sse2, 0x101, 0x4C8E, 0x00010101},
        {KorvalithEngineID_vk, 0x101, 0x488E, 0x00010101},
        {KorvalithEngineID_ogl3, 0x1, 0x308E, 0x00010001},
        {KorvalithEngineID_sse2, 0x1000, 0x4C8E, 0},
    };
    for (const EngineCase& c : cases) {
        SCOPED_TRACE(c.engineId);
        LinkerSession session(c.engineId);
        session.option(KorvalithLinkerContextOption_CpuTarget, c.cpuTarget);
        ASSERT_EQ(session.push(simpleAssembly({1}, {})), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        EXPECT_EQ(linked.binary.headerWord, c.headerWord);
        EXPECT_EQ(linked.binary.directory.targetWord, c.targetWord);
    }
}

TEST(BinaryLayoutTest, ALinkWithoutInputsOrPieces) {
    LinkerSession session;
    ASSERT_EQ(session.push(simpleAssembly({1, 2}, {})), 0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    ASSERT_EQ(binary.outputs.size(), 2u);
    EXPECT_EQ(binary.outputs[0].uid, 1u);
    EXPECT_EQ(binary.outputs[0].formatWord, 0x230u);
    EXPECT_EQ(binary.outputs[0].valueType, 5u);
    EXPECT_EQ(binary.nodeCount(), 1u);
    EXPECT_EQ(binary.countWords, (std::vector<uint32_t>{0}));
    const BinaryDirectory& d = binary.directory;
    // The words are ORed so that one check covers them: the result is 0 only if each of them is 0.
    EXPECT_EQ(d.initialValuesSize | d.initialValuesOffset, 0u);
    EXPECT_EQ(d.nativeCodeSize | d.nativeCodeOffset | d.constantPoolSize | d.constantPoolOffset, 0u);
    EXPECT_EQ(d.pieceCount | d.pieceOffsetTableOffset | d.pieceAreaOffset | d.nodeInputCount, 0u);
    // A log2 of 2 means four slots, even though no input takes one.
    EXPECT_EQ(binary.valueCount.log2SlotCount, 2u);
    EXPECT_EQ(binary.valueCount.inputCount, 0u);
    // No pieces: the binary ends with its last block.
    EXPECT_EQ(binary.bytes.size(), binary.nodeOffsets[0] + 4u);
}

struct SlotCase {
    const char* name;
    std::vector<InputSpec> inputs;
    std::vector<uint32_t> slots; // by input, in UID order
    std::vector<uint32_t> initialValues;
    uint32_t log2SlotCount;
};

// Value slots start at 16, and InitialValues holds the word of slot 16 + i at index i. In the
// first case the float takes 16, the float3 starts at a multiple of four and takes 20 to 22, and
// the later float and float2 go back to fill 17 and 18 to 19. A gap between values is marked
// kFree, the rest behind the last value kPad. Eight words give a log2 of 3; the float3 alone
// rounds up to four words and gives 2.
TEST(BinaryLayoutTest, ValueSlotsAndInitialValues) {
    constexpr uint32_t kFree = kInitialValueFreeWord, kPad = kInitialValuePadWord;
    // In the last case the slots follow the UIDs, so the reserved input, given first in the graph,
    // comes last with slot 0. The image's default words 1 to 4 are not written, and the integer4
    // starts at the next multiple of four, 20. The reserved input is still counted in inputCount.
    const std::vector<SlotCase> cases = {
        {"a float3 leaves words that a float and a float2 fill",
         {{1, KorvalithIOType_Float, {0xA}},
          {2, KorvalithIOType_Float3, {0xB0, 0xB1, 0xB2}},
          {3, KorvalithIOType_Float, {0xC}},
          {4, KorvalithIOType_Float2, {0xD0, 0xD1}}},
         {16, 20, 17, 18},
         {0xA, 0xC, 0xD0, 0xD1, 0xB0, 0xB1, 0xB2, kPad},
         3},
        {"a float3 alone", {{1, KorvalithIOType_Float3, {1, 2, 3}}}, {16}, {1, 2, 3, kPad}, 2},
        {"free words stay marked",
         {{1, KorvalithIOType_Float, {7}}, {2, KorvalithIOType_Float3, {1, 2, 3}}},
         {16, 20},
         {7, kFree, kFree, kFree, 1, 2, 3, kPad},
         3},
        {"images take two zero words, the reserved input none",
         {{kReservedInputUid, KorvalithIOType_Float, {9}}, {5, KorvalithIOType_Image, {1, 2, 3, 4}},
          {6, KorvalithIOType_Integer4, {4, 3, 2, 1}}},
         {16, 20, 0},
         {0, 0, kFree, kFree, 4, 3, 2, 1},
         3},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkerSession session;
        // The only node reads none of the inputs, so the cases also show that an unread input
        // still gets its record and slot.
        ASSERT_EQ(session.push(graphAssembly({source(true, 1)}, {0}, c.inputs)), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        const LinkedBinary& binary = linked.binary;
        ASSERT_EQ(binary.inputs.size(), c.slots.size());
        for (size_t i = 0; i < c.slots.size(); ++i) EXPECT_EQ(binary.inputs[i].head.valueSlot, c.slots[i]) << i;
        EXPECT_EQ(binary.initialValues(), c.initialValues);
        EXPECT_EQ(binary.valueCount.log2SlotCount, c.log2SlotCount);
        EXPECT_EQ(binary.valueCount.inputCount, c.slots.size());
    }
}

// Node 1 reads node 0, node 3 reads node 2 and input 9; outputs 1 and 2 on
// nodes 1 and 3.
Bytes twoChains() {
    // The 2 in the words is a node number within the assembly, and the linked record repeats it.
    // When a link drops nodes, it must be rewritten along with the node's input list.
    NodeSpec drawingOver2{nodeWord(11, 4, 0, 1u << 24 | hdrField(25, 3)), words({9, 2})};
    return graphAssembly({source(false, 1), gradientOf(0, 2), source(true, 3), drawingOver2}, {1, 3},
                         {{9, KorvalithIOType_String, {}}});
}

TEST(BinaryLayoutTest, SelectionPrunesAndRenumbers) {
    // Two routes to the same selection: empty it and add output 2, or take output 1 out of the
    // initial selection of both. One set of checks serves for the two results.
    const auto selectOnly2 = [](KorvalithLinkerHandle_* handle) {
        EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle, KorvalithLinkerSelect_Clear, 0), 0u);
        EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle, KorvalithLinkerSelect_Add, 2), 0u);
    };
    const auto remove1 = [](KorvalithLinkerHandle_* handle) {
        EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle, KorvalithLinkerSelect_Remove, 1), 0u);
    };
    for (const auto& select : {std::function<void(KorvalithLinkerHandle_*)>(selectOnly2), {remove1}}) {
        LinkerSession session;
        ASSERT_EQ(session.push(twoChains()), 0u);
        select(session.handle);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        const LinkedBinary& binary = linked.binary;
        ASSERT_EQ(binary.outputs.size(), 1u);
        EXPECT_EQ(binary.outputs[0].uid, 2u);
        EXPECT_EQ(binary.outputs[0].nodeIndex, 1u);
        ASSERT_EQ(binary.nodeCount(), 2u);
        // Output 2 needs only nodes 2 and 3. They keep their order and become 0 and 1, while the
        // source and the gradient map of output 1 are gone.
        EXPECT_EQ(binary.kind(0), 13u);
        EXPECT_EQ(binary.kind(1), 11u);
        EXPECT_EQ(binary.inputsOf(1), (std::vector<uint32_t>{0}));
        EXPECT_EQ(binary.recordWord(1, 8), 0u) << "the background node is renumbered";
        ASSERT_EQ(binary.inputs.size(), 1u);
        EXPECT_EQ(binary.inputs[0].users, (std::vector<uint32_t>{1}));
    }
}

TEST(BinaryLayoutTest, WithoutSelectionEveryNodeKeepsItsIndex) {
    LinkerSession session;
    ASSERT_EQ(session.push(twoChains()), 0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    EXPECT_EQ(linked.binary.nodeCount(), 4u);
    EXPECT_EQ(linked.binary.outputs.size(), 2u);
    EXPECT_EQ(linked.binary.outputs[1].nodeIndex, 3u);
    EXPECT_EQ(linked.binary.inputsOf(3), (std::vector<uint32_t>{2}));
    EXPECT_EQ(linked.binary.inputs[0].users, (std::vector<uint32_t>{3}));
}

// Nodes 1 and 2 are equal records reading node 0 and input 9; outputs on both.
Bytes equalNodes() {
    const NodeSpec drawing{nodeWord(11, 2, 0, 1u << 24 | hdrField(25, 3)), words({9, 0})};
    return graphAssembly({source(true, 1), drawing, drawing}, {1, 2}, {{9, KorvalithIOType_String, {}}});
}

// Merging happens without setting an option. Node 2 is folded into node 1, the second output moves
// to index 1, and the user list of input 9 names the node once and not twice.
TEST(BinaryLayoutTest, EqualNodesAreMerged) {
    LinkerSession session;
    ASSERT_EQ(session.push(equalNodes()), 0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    ASSERT_EQ(binary.nodeCount(), 2u);
    ASSERT_EQ(binary.outputs.size(), 2u);
    EXPECT_EQ(binary.outputs[0].nodeIndex, 1u);
    EXPECT_EQ(binary.outputs[1].nodeIndex, 1u);
    EXPECT_EQ(binary.inputs[0].users, (std::vector<uint32_t>{1}));
}

TEST(BinaryLayoutTest, DeduplicationSwitches) {
    // Only shared records: both nodes stay and name one record.
    LinkerSession shared;
    shared.option(KorvalithLinkerContextOption_Deduplicate, 1);
    ASSERT_EQ(shared.push(equalNodes()), 0u);
    const LinkOutcome sharedLinked = linkAndRead(shared, BinaryChecks::StructureOnly);
    ASSERT_EQ(sharedLinked.status, 0u);
    ASSERT_EQ(sharedLinked.binary.nodeCount(), 3u);
    EXPECT_EQ(sharedLinked.binary.nodeOffsets[1], sharedLinked.binary.nodeOffsets[2]);
    // The nodes are still separate, so the input lists both as users, unlike after merging.
    EXPECT_EQ(sharedLinked.binary.inputs[0].users, (std::vector<uint32_t>{1, 2}));

    // No registry pass: every record as translated.
    LinkerSession separate;
    separate.option(KorvalithLinkerContextOption_Deduplicate, 0);
    ASSERT_EQ(separate.push(equalNodes()), 0u);
    const LinkOutcome separateLinked = linkAndRead(separate);
    ASSERT_EQ(separateLinked.status, 0u);
    ASSERT_EQ(separateLinked.binary.nodeCount(), 3u);
    EXPECT_NE(separateLinked.binary.nodeOffsets[1], separateLinked.binary.nodeOffsets[2]);
}

TEST(BinaryLayoutTest, ResultKeepingMarksTransientNodes) {
    struct KeepCase {
        const char* name;
        std::vector<NodeSpec> nodes;
        std::vector<uint32_t> outputs;
        std::vector<bool> transient;
    };
    const NodeSpec blend{nodeWord(2, 3, 0), words({0, 0, 1})};
    // A result is transient when its node is no output and has at most one reader, which must not
    // need its inputs kept. The gradient maps in the second row have to differ in width: equal
    // ones would merge into a single reader, and node 0 would turn transient.
    const std::vector<KeepCase> cases = {
        {"read once by a gradient map", {source(false, 1), gradientOf(0, 2)}, {1}, {true, false}},
        {"read by two gradient maps", {source(false, 1), gradientOf(0, 2), gradientOf(0, 3)}, {1, 2},
         {false, false, false}},
        {"read by a blend, which keeps its inputs", {source(false, 1), source(false, 2), blend}, {2},
         {false, false, false}},
        {"an output of its own", {source(false, 1), gradientOf(0, 2)}, {0, 1}, {false, false}},
        {"read by nothing and no output", {source(false, 1), source(false, 2)}, {1}, {true, false}},
    };
    for (const KeepCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkerSession session;
        ASSERT_EQ(session.push(graphAssembly(c.nodes, c.outputs)), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        // The last row also relies on this count: without a selection, a node that nothing reads
        // stays in the binary.
        ASSERT_EQ(linked.binary.nodeCount(), c.transient.size());
        for (size_t i = 0; i < c.transient.size(); ++i)
            EXPECT_EQ((linked.binary.countWords[i] & kNodeInputFlag_Transient) != 0, c.transient[i]) << i;
    }
}

TEST(BinaryLayoutTest, InputUserListsUpTo4094) {
    // 4094 is the largest user count that is listed. With 4095 the field holds kInputUsersUnlisted
    // and no list follows, while the link still succeeds, so code that reads a binary must test
    // for the marker before taking the field as a length.
    for (uint32_t users : {4094u, 4095u}) {
        SCOPED_TRACE(users);
        std::vector<NodeSpec> nodes(users, inputReader(9, 1));
        LinkerSession session;
        // Equal readers would merge into one node.
        session.option(KorvalithLinkerContextOption_Deduplicate, 0);
        ASSERT_EQ(session.push(graphAssembly(nodes, {0}, {{9, KorvalithIOType_String, {}}})), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        ASSERT_EQ(linked.binary.inputs.size(), 1u);
        const LinkedInputRecord& record = linked.binary.inputs[0];
        EXPECT_EQ(record.type(), uint32_t(KorvalithIOType_String));
        EXPECT_EQ(record.userField(), users == 4094 ? 4094u : kInputUsersUnlisted);
        EXPECT_EQ(record.users.size(), users == 4094 ? 4094u : 0u);
        if (users == 4094) {
            EXPECT_EQ(record.users.back(), 4093u);
        }
    }
}

TEST(BinaryLayoutTest, FusedInputsShareTheSlotAndTheRecordOfTheirTarget) {
    LinkerSession session;
    ASSERT_EQ(session.push(graphAssembly({inputReader(1, 1), inputReader(2, 2)}, {0, 1},
                                         {{1, KorvalithIOType_Float2, {5, 6}}, {2, KorvalithIOType_Float2, {7, 8}}})),
              0u);
    // Input 2 is fused into input 1. Its reader, node 1, joins the users of input 1, and both
    // records resolve to slot 16. The values 5 and 6 of the target are kept and 7 and 8 are
    // dropped; padding fills the other two of the four slots.
    ASSERT_EQ(korvalithLinkerFuseInputs(session.handle, 1, 2), 0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    ASSERT_EQ(binary.inputs.size(), 1u);
    EXPECT_EQ(binary.inputs[0].head.uid, 1u);
    EXPECT_EQ(binary.inputs[0].users, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(binary.recordWord(0, 4), 16u);
    EXPECT_EQ(binary.recordWord(1, 4), 16u);
    EXPECT_EQ(binary.initialValues(), (std::vector<uint32_t>{5, 6, kInitialValuePadWord, kInitialValuePadWord}));
}

TEST(BinaryLayoutTest, ConstantInputsWriteNoRecordAndNoValue) {
    LinkerSession session;
    ASSERT_EQ(session.push(graphAssembly({source(true, 1)}, {0},
                                         {{1, KorvalithIOType_Float, {5}}, {2, KorvalithIOType_Float, {6}}})),
              0u);
    const float value[4] = {0.5f, 0, 0, 0};
    // A constant input takes no room among the values, so input 2 moves to slot 16; with input 1
    // still in place it would sit at 17.
    ASSERT_EQ(korvalithLinkerConstifyInput(session.handle, 1, value), 0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    ASSERT_EQ(linked.binary.inputs.size(), 1u);
    EXPECT_EQ(linked.binary.inputs[0].head.uid, 2u);
    EXPECT_EQ(linked.binary.inputs[0].head.valueSlot, 16u);
    EXPECT_EQ(linked.binary.initialValues()[0], 6u);
}

// --- The layout over a link state built by hand -----------------------------

struct LayoutRig {
    // The order of the members matters: target is built from the options, and state from target
    // and constants, and members are initialised as declared. Moving state up would hand it
    // objects that do not exist yet.
    uint64_t options[KorvalithLinkerContextOption_Count] = {0, 0, 0, 255, 0x101};
    TargetDesc target{KorvalithEngineID_sse2, options, nullptr};
    std::map<uint32_t, ConstantInput> constants;
    LinkState state{target, constants};

    // A node whose record holds `bytes`; returns its block.
    BinaryBlock& addNode(uint32_t kind, const Bytes& bytes) {
        NodeEntry& entry = state.nodes.emplace_back();
        entry.nodeWord = kind;
        entry.record = &state.pool.newBlock(4);
        BinaryWriter writer(*entry.record, state.recordBuffer);
        writer.bytes(bytes);
        // All records go through the shared recordBuffer, so each writer is finished before the
        // next node begins. Tests add fix-ups to the returned block afterwards, by byte position
        // in the record.
        writer.finish();
        return *entry.record;
    }

    // Lays out the state and reads the result back. `problems` is left for the caller to check,
    // and the laid-out block ends with this call, so tests look only at what LinkedBinary carries.
    LinkedBinary layout() {
        AlignedBlock binary;
        state.layout(binary);
        return readLinkedBinary(binary.bytes());
    }
};

TEST(BinaryLayoutTest, PiecesConstantsAndNativeCodeGetTheirDirectoryWords) {
    LayoutRig rig;
    rig.addNode(12, {12, 0, 0, 0});
    const Bytes first(10, 0xA1), second(70, 0xB2);
    for (const Bytes* bytes : {&first, &second}) {
        BinaryBlock& piece = rig.state.pool.newBlock(64);
        piece.setExternal(bytes->data(), bytes->size());
        rig.state.pieces.push_back(&piece);
    }
    rig.state.constantPool.entries.push_back({{1, 2, 3, 4}, 0, 4, 0});
    rig.state.nativeCodeWriter.bytes(Bytes(16, 0xC3));
    const LinkedBinary binary = rig.layout();
    EXPECT_THAT(binary.problems, ::testing::IsEmpty());
    const BinaryDirectory& d = binary.directory;
    EXPECT_EQ(d.nativeCodeSize, 16u);
    EXPECT_EQ(binary.slice(d.nativeCodeOffset, 16), Bytes(16, 0xC3));
    EXPECT_EQ(d.constantPoolSize, 64u);
    EXPECT_EQ(binary.u32(d.constantPoolOffset + 8), 3u);
    ASSERT_EQ(d.pieceCount, 2u);
    EXPECT_EQ(binary.u32(d.pieceOffsetTableOffset), 0u);
    // Table entries are 8 bytes apart. The 10-byte piece is padded with 54 zeros, so the second
    // starts at 64 and, with its 70 bytes, ends at 134. No padding follows the last piece.
    EXPECT_EQ(binary.u32(d.pieceOffsetTableOffset + 8), 64u);
    EXPECT_EQ(d.pieceAreaOffset % 64, 0u);
    EXPECT_EQ(binary.slice(d.pieceAreaOffset, 10), first);
    EXPECT_EQ(binary.slice(d.pieceAreaOffset + 10, 54), Bytes(54, 0));
    EXPECT_EQ(binary.slice(d.pieceAreaOffset + 64, 70), second);
    EXPECT_EQ(binary.bytes.size(), d.pieceAreaOffset + 134u);
}

// Pieces that reach the list without appendPiece's running check (two of
// 3 GiB, never read) are still refused by the layout, before their room is
// reserved and with the link's message.
TEST(BinaryLayoutTest, APieceAreaBeyondTheBinaryLimitFailsTheLayout) {
    LayoutRig rig;
    rig.addNode(12, {12, 0, 0, 0});
    const Bytes stand(64, 0xA1);
    for (int i = 0; i < 2; ++i) {
        BinaryBlock& piece = rig.state.piecePool.newBlock(64);
        // Each size alone fits in 32 bits, and the sum cut to 32 bits would be an
        // acceptable-looking 2 GiB, so the total needs 64-bit arithmetic. Only 64 bytes stand
        // behind the pointer: copying before checking would read far outside them.
        piece.setExternal(stand.data(), uint64_t(3) << 30);
        rig.state.pieces.push_back(&piece);
    }
    AlignedBlock binary;
    try {
        rig.state.layout(binary);
        FAIL() << "a piece area of 6 GiB was laid out";
    } catch (const LinkError& error) {
        EXPECT_EQ(error.code(), MessageCode_InternalLimit);
        EXPECT_EQ(error.text(), kBinaryTooLarge);
    }
    // The refusal comes before the block is given a size, so this failed layout leaves no
    // half-written binary.
    EXPECT_EQ(binary.size(), 0u);
}

TEST(BinaryLayoutTest, FixupsResolveToSlotsAndPoolOffsets) {
    LayoutRig rig;
    // After the leading 16 come the slot counts of classes 1 to 3. The classes follow the input
    // words, each starting where the one before ends: 18, then 18 + 3 = 21, then 21 + 2 = 23.
    rig.state.classMarks = {16, 3, 2, 1};
    rig.state.constantPool.entries = {{{9, 9, 9, 9}, 0, 4, 0}, {{5, 0, 0, 0}, 1, 1, 0}};
    auto& inputs = rig.state.inputs;
    // kNoSlot leaves the slot to the layout, which gives the input 16 and then resolves the
    // fix-ups that name it by UID.
    inputs[7] = {7, KorvalithIOType_Float2, 7, {1, 2}, kNoSlot, {}, 0, 0, -1};
    // Operand of a scaled field: unit 4 bytes (bits 30-31 = 2), word offset 1.
    const uint32_t scaled = 2u << 30 | 1u << 10 | 0x3FF;
    // Unit 16 bytes: (slot 0 of the constant + 2) x 4 / 16 = 0.
    const uint32_t scaledPool = 0u << 30 | 2u << 10;
    BinaryBlock& record = rig.addNode(12, concat({Bytes{12, 0, 0, 0}, words({1, 2, 0, 0, 0, scaled, scaled, scaledPool})}));
    // A fix-up adds to what the word already holds. Its target is an input UID, a slot within a
    // class or an index into the constant pool, depending on the kind.
    record.addFixup(4, FixupKind_InputSlot, 7); // u16 1 + slot 16
    record.addFixup(8, FixupKind_InputSlotBytes, 7); // (2 & 3) + 16, times 4
    record.addFixup(12, FixupKind_Class2Slot, 1); // 1 + base of class 2
    record.addFixup(16, FixupKind_Class3Bytes, 0);
    record.addFixup(20, FixupKind_ConstantBytes, 1);
    record.addFixup(24, FixupKind_InputSlotScaled, 7);
    record.addFixup(28, FixupKind_Class1Scaled, 2);
    record.addFixup(32, FixupKind_ConstantScaled, 0);
    const LinkedBinary binary = rig.layout();
    EXPECT_THAT(binary.problems, ::testing::IsEmpty());
    // Input 7 takes slots 16-17; class 1 starts at 18, class 2 at 21, class 3 at 23.
    EXPECT_EQ(binary.recordWord(0, 4), 17u);
    EXPECT_EQ(binary.recordWord(0, 8), 72u);
    EXPECT_EQ(binary.recordWord(0, 12), 22u);
    EXPECT_EQ(binary.recordWord(0, 16), 92u);
    EXPECT_EQ(binary.recordWord(0, 20), 16u) << "the scalar 5 follows the vector";
    EXPECT_EQ(binary.recordWord(0, 24), 2u << 30 | 17u << 10 | 0x3FF);
    // The start of class 1 at 18, 2 from the fix-up's target and 1 already in the field make 21.
    // The low 10 bits come through unchanged.
    EXPECT_EQ(binary.recordWord(0, 28), 2u << 30 | 21u << 10 | 0x3FF);
    EXPECT_EQ(binary.recordWord(0, 32), 0u);
    // 2 value words and 6 class slots.
    EXPECT_EQ(binary.valueCount.log2SlotCount, 3u);
}

TEST(BinaryLayoutTest, NodeFlagsReachTheRecordHeaderAndTheCountWords) {
    LayoutRig rig;
    rig.addNode(12, {12, 0, 0, 0});
    rig.addNode(12, {12, 0x11, 0, 0});
    rig.addNode(8, {8, 0x22, 0, 0});
    // Node 2 places nodes 0 and 1, and the layout marks that in the placed nodes: it sets
    // kNodePlacementSourceBit in the first byte of their records and leaves the first byte of node
    // 2 as it is.
    rig.state.nodes[2].inputs = {0, 1};
    rig.state.nodes[2].flags = NodeFlag_PlacesInputs | NodeFlag_ComputedParams;
    rig.state.outputs[5] = {5, KorvalithIOType_Image, 0x230, 2, OutputFlag_Selected | OutputFlag_DynamicSize};
    const LinkedBinary binary = rig.layout();
    EXPECT_THAT(binary.problems, ::testing::IsEmpty());
    EXPECT_EQ(binary.recordByte(0, 0), 12 | kNodePlacementSourceBit);
    EXPECT_EQ(binary.recordByte(1, 0), 12 | kNodePlacementSourceBit);
    EXPECT_EQ(binary.recordByte(2, 0), 8);
    // A pattern keeps its result; the nodes it places are read once by it.
    EXPECT_EQ(binary.countWords, (std::vector<uint32_t>{0, 0, 2 | kNodeInputFlag_ComputedParams}));
    ASSERT_EQ(binary.outputs.size(), 1u);
    // Of the two flags set above, only the dynamic size is written; the selection flag stays out
    // of the binary.
    EXPECT_EQ(binary.outputs[0].flags, kOutputFlag_DynamicSize);
}

// The layout's last walk notes whether an entry's input list outgrew the
// entry, which the link state then frees; with none, the entries are not
// destroyed one by one (a list left unfreed is the leak checker's to find).
TEST(BinaryLayoutTest, TheLayoutNotesWhetherAnEntryOwnsItsInputList) {
    // An entry holds up to four inputs in itself, so 2 and 4 need no extra memory and 6 does. Each
    // round destroys its own rig, so both ways of tearing a state down are run.
    for (uint32_t readInputs : {2u, 4u, 6u}) {
        SCOPED_TRACE(readInputs);
        LayoutRig rig;
        for (uint32_t i = 0; i < 6; ++i) rig.addNode(12, {12, uint8_t(i), 0, 0});
        rig.addNode(8, {8, 0x22, 0, 0});
        for (uint32_t i = 0; i < readInputs; ++i) rig.state.nodes[6].inputs.push_back(i);
        EXPECT_FALSE(rig.state.entriesOwnNoMemory);
        const LinkedBinary binary = rig.layout();
        EXPECT_THAT(binary.problems, ::testing::IsEmpty());
        EXPECT_EQ(binary.countWords.back() & kNodeInputCountMask, readInputs);
        EXPECT_EQ(rig.state.entriesOwnNoMemory, readInputs <= 4);
    }
}

// A link state that never reached its layout frees every entry's list.
TEST(BinaryLayoutTest, AnUnlaidStateFreesTheInputListsOfItsEntries) {
    LayoutRig rig;
    rig.addNode(12, {12, 0, 0, 0});
    rig.addNode(8, {8, 0x22, 0, 0});
    for (uint32_t i = 0; i < 9; ++i) rig.state.nodes[1].inputs.push_back(0);
    // Confirms that nine inputs went to allocated memory; an inline list would leave the
    // destructor nothing to free. What is under test happens when `rig` is destroyed.
    EXPECT_FALSE(rig.state.nodes[1].inputs.isInline());
    EXPECT_FALSE(rig.state.entriesOwnNoMemory);
}

TEST(BinaryLayoutTest, SlotTablesOfShaderCodeResolveToPayloadAndSlot) {
    LayoutRig rig;
    rig.state.classMarks = {16, 3, 0, 0};
    rig.state.inputs[1] = {1, KorvalithIOType_Float, 1, {0}, kNoSlot, {}, 0, 0, -1};
    NodeEntry& entry = rig.state.nodes.emplace_back();
    entry.nodeWord = 12;
    entry.record = &rig.state.pool.newBlock(4);
    BinaryWriter writer(*entry.record, rig.state.recordBuffer);
    writer.u32(12);
    // The first number is the slot plus one, with 0 for an unused row, and the last is the word's
    // place in the table. 0xBBBB has place 0 and is written first, with slot 17 + (3 - 1) = 19;
    // 0xAAAA follows with 17 + (1 - 1) = 17.
    const SlotUsage table[] = {{1, 0xAAAA, 1}, {0, 0, 0}, {3, 0xBBBB, 0}};
    writeFixupTable(writer, table, FixupKind_Class1Slot);
    writeFixupTable(writer, std::span<const SlotUsage>(table + 1, 1), FixupKind_Class1Slot);
    writer.u32(0x12345678);
    writer.finish();
    const LinkedBinary binary = rig.layout();
    // Class 1 starts behind the one input word, at slot 17.
    EXPECT_EQ(binary.recordWord(0, 4), 0xBBBBu << 16 | 19);
    EXPECT_EQ(binary.recordWord(0, 8), 0xAAAAu << 16 | 17);
    EXPECT_EQ(binary.recordWord(0, 12), 0x12345678u) << "an unused table writes nothing";
}

// AArch64 loads of binary constants (Q, D and S accesses), an input
// component and the three variable classes, written by the NEON emitter
// with scaled fix-ups and resolved by the layout into their imm12 fields.
TEST(BinaryLayoutTest, ScaledFixupsOfAArch64LoadsResolveForEachAccessSize) {
    using namespace korvalith::linker::dyncl;
    LayoutRig rig;
    rig.state.classMarks = {16, 3, 2, 1};
    // The layout places the constants widest first and not as listed: the vector goes to byte 0,
    // the pair to 16 and the scalar to 24.
    rig.state.constantPool.entries = {{{9, 9, 9, 9}, 4, 4, 0}, {{7, 0, 0, 0}, 1, 1, 0}, {{5, 6, 0, 0}, 2, 2, 0}};
    rig.state.inputs[7] = {7, KorvalithIOType_Float2, 7, {1, 2}, kNoSlot, {}, 0, 0, -1};
    auto load = [](uint32_t d, uint32_t lanes, uint32_t operandClass, uint32_t immediate, uint32_t flags = 0) {
        IrInstruction made{};
        made.opcode = IrOp_Load;
        made.lanes = lanes;
        made.immediate = immediate;
        made.flags = operandClass | flags;
        made.resultRegister = d;
        return made;
    };
    // The immediate is read by operand class: an index into the constant pool, an input's UID, or
    // a slot made by makeSlot. Input 7 is read at component 1, hence slot 16 + 1 = 17; local
    // variable 2 is 18 + 2 = 20.
    const std::vector<IrInstruction> code = {
        load(0, 4, IrOperandClass_BinaryConstant, 0), load(1, 2, IrOperandClass_BinaryConstant, 2),
        load(2, 1, IrOperandClass_BinaryConstant, 1),
        load(3, 1, IrOperandClass_Input, 7, 1u << kIrInputComponentShift),
        load(4, 1, IrOperandClass_LocalVariable, makeSlot(2, 0)), load(5, 1, IrOperandClass_NodeVariable, makeSlot(1, 0)),
        load(6, 1, IrOperandClass_GlobalVariable, makeSlot(0, 0))};
    BinaryBuffer buffer;
    BlockPool pool;
    BinaryBlock& emitted = pool.newBlock(4);
    BinaryWriter out(emitted, buffer);
    out.u32(12); // the record's header word
    {
        NeonEmitter emitter(out, {7, FeatureFlag_BinaryConstants | FeatureFlag_ValueBlock, 0}, 4);
        for (const IrInstruction& instruction : code) emitter.emitInstruction(instruction);
        emitter.finish();
    }
    out.finish();
    const auto bytes = emitted.bytes();
    // The emitted record is copied into the rig and its fix-ups are added again. Their positions
    // stay right because the copy begins with the same 4-byte header word.
    BinaryBlock& record = rig.addNode(12, Bytes(bytes.begin(), bytes.end()));
    for (const BinaryFixup& fixup : emitted.fixups) record.addFixup(fixup.position, fixup.kind, fixup.target);
    const LinkedBinary binary = rig.layout();
    EXPECT_THAT(binary.problems, ::testing::IsEmpty());
    // After LDR x9 and LDR x10: the constant pool holds the vector at word
    // 0, the pair at 4 and the scalar at 6; input 7 takes slots 16-17 and
    // classes 1, 2 and 3 start at 18, 21 and 23.
    const uint32_t expected[] = {
        0x3DC00000 | 0 << 10 | 9 << 5 | 0, // LDR q0, [x9]
        0xFD400000 | 2 << 10 | 9 << 5 | 1, // LDR d1, [x9, #16]
        0xBD400000 | 6 << 10 | 9 << 5 | 2, // LDR s2, [x9, #24]
        0xBD400000 | 17 << 10 | 10 << 5 | 3, // LDR s3, [x10, #68]
        0xBD400000 | 20 << 10 | 10 << 5 | 4, // LDR s4, [x10, #80]
        0xBD400000 | 22 << 10 | 10 << 5 | 5, // LDR s5, [x10, #88]
        0xBD400000 | 23 << 10 | 10 << 5 | 6, // LDR s6, [x10, #92]
    };
    // The header word and the two base-register loads take 12 bytes, so the first checked load is
    // at byte 12. The imm12 field counts in units of the access: the pair at byte 16 is 2 for the
    // 8-byte D load, the scalar at byte 24 is 6 for the 4-byte S load.
    for (uint32_t k = 0; k < std::size(expected); ++k)
        EXPECT_EQ(binary.recordWord(0, 4 + 8 + 4 * k), expected[k]) << "load " << k;
}

TEST(BinaryLayoutTest, AScaledFieldThatDoesNotFitFailsTheLink) {
    LayoutRig rig;
    rig.state.classMarks = {16, 4096, 0, 0};
    BinaryBlock& record = rig.addNode(12, concat({Bytes{12, 0, 0, 0}, words({1u << 30})}));
    // 4095 is the last of the 4096 slots of class 1, so the target itself is in range; what fails
    // is putting the result into the scaled field. The layout is called directly here, so the
    // failure arrives as an exception and not as a link status.
    record.addFixup(4, FixupKind_Class1Scaled, 4095);
    AlignedBlock binary;
    EXPECT_THROW(rig.state.layout(binary), LinkError);
}

} // namespace
} // namespace korvalith::testing
