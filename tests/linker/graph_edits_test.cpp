// Graph edits through the interface: output selection, created outputs,
// output formats, connections, fusions, constants and UID renumbering.
#include "linker/linker_state.h"

#include "tests/linker/linker_session.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

using korvalith::linker::ConstantInput;

// A definition with image outputs 1 and 2, a float4 output 3, float inputs
// 10 and 11, an image input 12 and a float2 input 13.
Bytes richAssembly() {
    GraphSpec graph;
    // Output 3 is the one that is not an image, which the format test needs for its refusal;
    // output 1 starts with mip count 2.
    graph.outputs = {{1, imageOutput(4, 2)}, {2, imageOutput(5)}, {3, typedOutput(3)}};
    // Each input lists its UID, its type and its default words. 10 and 11 share type 0 and can be
    // fused, while 12 and 13 have types of their own for the mismatch and non-scalar refusals.
    graph.inputs = {{10, 0, {0}}, {11, 0, {0}}, {12, 5, {0, 0, 0, 0}}, {13, 1, {0, 0}}};
    // Two states with the same outputs, so that an edit reaching just the first one would be
    // noticed.
    graph.states = {{0, 1, {{0x0101, {}}}}, {0, 2, {{0x0101, {}}}}};
    return writeAssembly({9, 0, {graph}});
}

// Each test begins with one pushed definition, found at units[0]. The push is asserted in SetUp,
// so when it fails the test body does not run against a session without that definition.
class GraphEditsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(session.push(richAssembly()), 0u); }
    korvalith::linker::LinkerImpl& state() { return session.state(); }
    KorvalithLinkerHandle_* handle() { return session.handle; }

    LinkerSession session;
};

// The meaning of the selection set depends on the mode. At first it lists the outputs left out, so
// Remove inserts a UID and Add erases it; after Clear it lists the outputs kept, and Add inserts
// instead.
TEST_F(GraphEditsTest, SelectionModesAndSet) {
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle(), KorvalithLinkerSelect_Add, 1),
              KorvalithLinkerErrorCode_NotFound)
        << "nothing to un-exclude in the all-outputs mode";
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle(), KorvalithLinkerSelect_Remove, 2), 0u);
    EXPECT_EQ(state().selection, (std::set<uint32_t>{2}));
    // 99 is no output of the assembly. The refusal must not put it in the set, which is why the
    // set is empty again once 2 has been added back.
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle(), KorvalithLinkerSelect_Remove, 99),
              KorvalithLinkerErrorCode_NotFound);
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle(), KorvalithLinkerSelect_Add, 2), 0u);
    EXPECT_TRUE(state().selection.empty());

    // The UID passed with Clear is ignored: 7 names no output, yet the call succeeds and switches
    // the mode.
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle(), KorvalithLinkerSelect_Clear, 7), 0u);
    EXPECT_EQ(state().selectionMode, korvalith::linker::SelectionMode_OnlyListed);
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle(), KorvalithLinkerSelect_Add, 1), 0u);
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle(), KorvalithLinkerSelect_Add, 3), 0u);
    // Adding an output that is already listed succeeds and changes nothing, unlike adding an
    // unknown one.
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle(), KorvalithLinkerSelect_Add, 3), 0u);
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle(), KorvalithLinkerSelect_Add, 99),
              KorvalithLinkerErrorCode_NotFound);
    EXPECT_EQ(state().selection, (std::set<uint32_t>{1, 3}));
    // Remove with UID 0 clears like kind 2.
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(handle(), KorvalithLinkerSelect_Remove, 0), 0u);
    EXPECT_TRUE(state().selection.empty());
}

// Without a push there are no outputs to look a UID up in, so Add and Remove are refused. Clear
// needs no UID: the handle remembers it in pendingSelectionClear and the push carries it out.
TEST(GraphEditsPendingTest, ClearBeforeAnyPushAppliesAtTheNextPush) {
    LinkerSession session;
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(session.handle, KorvalithLinkerSelect_Remove, 5),
              KorvalithLinkerErrorCode_NotFound);
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(session.handle, KorvalithLinkerSelect_Clear, 0), 0u);
    // The waiting clear does not make Add acceptable, since UID 1 is still unknown at this point.
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(session.handle, KorvalithLinkerSelect_Add, 1),
              KorvalithLinkerErrorCode_NotFound);
    ASSERT_EQ(session.push(richAssembly()), 0u);
    EXPECT_EQ(session.state().selectionMode, korvalith::linker::SelectionMode_OnlyListed);
    // The push has to take the request down once it is applied, or it would still be waiting at
    // the push after that.
    EXPECT_FALSE(session.handle->pendingSelectionClear);
}

TEST_F(GraphEditsTest, CreateOutputChecksAndNumbering) {
    // This descriptor is accepted further down with only level settings added, so each case below
    // is refused because of its own change. The negative format and mip count are allowed because
    // there is a base output to go by.
    KorvalithLinkerOutputDesc desc{};
    desc.format = -1;
    desc.mipCount = -1;
    desc.baseOutputUid = 2;
    uint32_t uid = 0;
    // The lambdas capture nothing and so convert to plain function pointers, which keeps the table
    // a simple array. A change may touch several fields where one alone would run into a different
    // check first.
    struct Case {
        const char* name;
        void (*change)(KorvalithLinkerOutputDesc&);
        KorvalithLinkerErrorCode expected;
    } cases[] = {
        {"mirror 4", [](KorvalithLinkerOutputDesc& d) { d.mirrorFlags = 4; }, 3},
        {"mirror -1", [](KorvalithLinkerOutputDesc& d) { d.mirrorFlags = -1; }, 3},
        {"sizes of different sign", [](KorvalithLinkerOutputDesc& d) { d.width = 512; d.height = -1; }, 3},
        {"no base, negative format", [](KorvalithLinkerOutputDesc& d) { d.baseOutputUid = 0; d.composite = 1; }, 25},
        {"no base, copy", [](KorvalithLinkerOutputDesc& d) { d.baseOutputUid = 0; d.format = 0; d.mipCount = 0; }, 25},
        {"unknown base", [](KorvalithLinkerOutputDesc& d) { d.baseOutputUid = 77; }, 12},
        {"composite without sources",
         [](KorvalithLinkerOutputDesc& d) { d.baseOutputUid = 0; d.composite = 1; d.format = 0; d.mipCount = 0; }, 12},
        {"composite with unknown source",
         [](KorvalithLinkerOutputDesc& d) { d.composite = 1; d.components[2].sourceOutputUid = 55; }, 12},
    };
    for (const Case& c : cases) {
        // Changing a fresh copy keeps one case's edit from leaking into the next and hiding the
        // check it is meant to reach.
        KorvalithLinkerOutputDesc changed = desc;
        c.change(changed);
        EXPECT_EQ(korvalithLinkerHandleCreateOutputEx(handle(), &uid, &changed), c.expected) << c.name;
    }
    // A refused call must store nothing and use up no UID; the first successful call below relies
    // on this to be given 4, right after the pushed 1, 2 and 3.
    EXPECT_TRUE(state().createdOutputs.empty());

    // For a plain copy the linker fills in the sources itself, channel i from channel i of the
    // base. A level given by the caller survives that, while the levels flag is reset to 0.
    desc.components[1].levelLow = 0.25f;
    desc.levelsFlag = 1;
    ASSERT_EQ(korvalithLinkerHandleCreateOutputEx(handle(), &uid, &desc), 0u);
    EXPECT_EQ(uid, 4u);
    const KorvalithLinkerOutputDesc& copy = state().createdOutputs.at(4);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(copy.components[i].sourceOutputUid, 2u);
        EXPECT_EQ(copy.components[i].sourceChannel, i);
    }
    EXPECT_EQ(copy.components[1].levelLow, 0.25f);
    EXPECT_EQ(copy.levelsFlag, 0u);

    // A composite of created and pushed outputs through the short form.
    KorvalithLinkerOutputComponent components[4] = {{4, 0, 0, 1}, {1, 1, 0, 1}, {0, 0, 0.5f, 0.5f}, {0, 0, 1, 1}};
    // The short form takes its components as raw bytes: four of 16 bytes each, 64 together, and
    // then one 4-byte levels word at offset 64. Component 0 reads the output created above and
    // component 1 reads pushed output 1, so both kinds can serve as a source.
    uint8_t packed[68];
    std::memcpy(packed, components, 64);
    const uint32_t levels = 1;
    std::memcpy(packed + 64, &levels, 4);
    ASSERT_EQ(korvalithLinkerHandleCreateOutput(handle(), &uid, 0x23, 0, 1, packed), 0u);
    EXPECT_EQ(uid, 5u);
    // The last packed word ends up in levelsFlag, and a composite keeps it where the copy above
    // lost it.
    EXPECT_EQ(state().createdOutputs.at(5).levelsFlag, 1u);
    // The short form has no size arguments, and the stored descriptor shows that as -1.
    EXPECT_EQ(state().createdOutputs.at(5).width, -1);
    // Created UIDs are entered among those in use, so that later numbering does not hand them out
    // again.
    EXPECT_EQ(state().outputUidsInUse.count(5), 1u);
}

TEST_F(GraphEditsTest, SetOutputFormatChangesImageOutputsOfEveryState) {
    // The format word holds the format above its low four bits and the mip count in them. A mip
    // count of -1 keeps the one already there, so format 0x10 with the old count 2 gives 0x102.
    EXPECT_EQ(korvalithLinkerHandleSetOutputFormat(handle(), 1, 0x10, -1), 0u);
    for (const auto& s : state().units[0]->definition.states) EXPECT_EQ(s.outputs[0].format, (0x10u << 4) | 2);
    // Only the low four bits of the mip count are stored, so 19 becomes 3 and the word is 0x113.
    // Without that limit the extra bit would spill into the format.
    EXPECT_EQ(korvalithLinkerHandleSetOutputFormat(handle(), 1, 0x11, 19), 0u);
    for (const auto& s : state().units[0]->definition.states) EXPECT_EQ(s.outputs[0].format, (0x11u << 4) | 3);
    // A typed output is reported just like a UID that does not exist, here 3 and 9.
    EXPECT_EQ(korvalithLinkerHandleSetOutputFormat(handle(), 3, 0x10, 0), KorvalithLinkerErrorCode_NotFound)
        << "not an image output";
    EXPECT_EQ(korvalithLinkerHandleSetOutputFormat(handle(), 9, 0x10, 0), KorvalithLinkerErrorCode_NotFound);
}

TEST(GraphEditsConnectTest, ConnectionsRefuseSameDefinitionCyclesAndReuse) {
    LinkerSession session;
    ASSERT_EQ(session.push(simpleAssembly({1}, {10})), 0u); // A
    ASSERT_EQ(session.push(simpleAssembly({2}, {20})), 0u); // B
    KorvalithLinkerHandle_* handle = session.handle;
    // Input 10 and output 1 both belong to A, so this is refused as a connection inside one
    // definition, before it could count as a cycle.
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(handle, 10, 1), KorvalithLinkerErrorCode_SameDefinition);
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(handle, 10, 9), KorvalithLinkerErrorCode_NotFound);
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(handle, 99, 2), KorvalithLinkerErrorCode_NotFound);
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(handle, 20, 1), 0u);
    // An input can be connected once; repeating the very same pair is refused as well.
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(handle, 20, 1), KorvalithLinkerErrorCode_InputConsumed);
    // B already reads A, so letting A read output 2 of B would close a loop and leave no order in
    // which producers come first.
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(handle, 10, 2), KorvalithLinkerErrorCode_ConnectionCycle);
    const auto& connections = session.state().connections;
    ASSERT_EQ(connections.size(), 1u);
    // Connections are filed under the unit that consumes them, here B at units[1], and each entry
    // points back to its producer. The five refused calls left no entry behind.
    const auto& list = connections.at(session.state().units[1].get());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].inputUid, 20u);
    EXPECT_EQ(list[0].outputUid, 1u);
    EXPECT_EQ(list[0].producer, session.state().units[0].get());
}

// Forty layers of two definitions, each reading both of the layer below:
// a walk that does not remember the definitions it visited takes 2^40 steps
// to refuse the cycle at the end.
TEST(GraphEditsConnectTest, CycleChecksVisitSharedProducersOnce) {
    constexpr uint32_t kLayers = 40;
    // Outputs run from 1000 to 1079 and inputs from 10000 to 10159, each UID used once. A repeated
    // one would be renumbered at its push, and the connections below would then address the wrong
    // definition.
    const auto output = [](uint32_t layer, uint32_t j) { return 1000 + 2 * layer + j; };
    const auto input = [](uint32_t layer, uint32_t j, uint32_t k) { return 10000 + 4 * layer + 2 * j + k; };
    LinkerSession session;
    for (uint32_t layer = 0; layer < kLayers; ++layer)
        for (uint32_t j = 0; j < 2; ++j)
            ASSERT_EQ(session.push(simpleAssembly({output(layer, j)}, {input(layer, j, 0), input(layer, j, 1)})), 0u);
    // Layer 0 has nothing below it and stays unconnected. Input k of each definition reads output
    // k of the layer below, which makes 39 * 4 = 156 connections.
    for (uint32_t layer = 1; layer < kLayers; ++layer)
        for (uint32_t j = 0; j < 2; ++j)
            for (uint32_t k = 0; k < 2; ++k)
                ASSERT_EQ(korvalithLinkerConnectOutputToInput(session.handle, input(layer, j, k), output(layer - 1, k)),
                          0u);
    // The bottom layer would read the top one, so the check has to follow the producers down
    // through the whole stack before it finds the cycle.
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(session.handle, input(0, 0, 0), output(kLayers - 1, 1)),
              KorvalithLinkerErrorCode_ConnectionCycle);
    // The order places producers before their consumers and lists each definition once although
    // two others read it: 80 entries for 40 layers of two.
    const auto order = session.state().linkOrder();
    ASSERT_EQ(order.size(), 2 * kLayers);
    EXPECT_EQ(order.front(), session.state().units[0].get());
    EXPECT_EQ(order.back(), session.state().units.back().get());
    // The refused connection must not have been stored, as the link still has to find an order.
    EXPECT_EQ(session.link(), 0u);
}

TEST(GraphEditsConnectTest, NothingPushedGivesNotFound) {
    LinkerSession session;
    EXPECT_EQ(korvalithLinkerConnectOutputToInput(session.handle, 1, 2), KorvalithLinkerErrorCode_NotFound);
    EXPECT_EQ(korvalithLinkerFuseInputs(session.handle, 1, 2), KorvalithLinkerErrorCode_NotFound);
    EXPECT_EQ(korvalithLinkerConstifyInput(session.handle, 1, nullptr), KorvalithLinkerErrorCode_NotFound);
    uint32_t uid = 0;
    KorvalithLinkerOutputDesc desc{};
    // A copy without any base is refused with a different code, so a base is named here to make
    // the missing output the reason.
    desc.baseOutputUid = 1;
    EXPECT_EQ(korvalithLinkerHandleCreateOutputEx(session.handle, &uid, &desc), KorvalithLinkerErrorCode_NotFound);
    EXPECT_EQ(korvalithLinkerHandleSetOutputFormat(session.handle, 1, 0, 0), KorvalithLinkerErrorCode_NotFound);
}

TEST_F(GraphEditsTest, FusionsChecksTypesAndConsumption) {
    // Input 10 is a float and 13 a float2; fused inputs must have the same type.
    EXPECT_EQ(korvalithLinkerFuseInputs(handle(), 10, 13), KorvalithLinkerErrorCode_InputTypeMismatch);
    EXPECT_EQ(korvalithLinkerFuseInputs(handle(), 10, 99), KorvalithLinkerErrorCode_NotFound);
    // The first argument is the input that stays and the second is absorbed by it. The map leads
    // from the absorbed UID to the remaining one, hence 10 to 11.
    EXPECT_EQ(korvalithLinkerFuseInputs(handle(), 11, 10), 0u);
    EXPECT_EQ(state().inputFusions, (std::map<uint32_t, uint32_t>{{10, 11}}));
    // An absorbed input is consumed: it can neither absorb another one nor become a constant.
    EXPECT_EQ(korvalithLinkerFuseInputs(handle(), 10, 11), KorvalithLinkerErrorCode_InputConsumed);
    EXPECT_EQ(korvalithLinkerConstifyInput(handle(), 10, nullptr), KorvalithLinkerErrorCode_InputConsumed);
}

TEST_F(GraphEditsTest, ConstantsFollowFusionsAndRefuseNonScalarInputs) {
    // An image input has no scalar value to fix, and the refusal must not leave an entry among the
    // constants.
    EXPECT_EQ(korvalithLinkerConstifyInput(handle(), 12, nullptr), KorvalithLinkerErrorCode_InputNotScalar);
    EXPECT_EQ(korvalithLinkerConstifyInput(handle(), 99, nullptr), KorvalithLinkerErrorCode_NotFound);
    EXPECT_TRUE(state().constantInputs.empty());

    ASSERT_EQ(korvalithLinkerFuseInputs(handle(), 11, 10), 0u);
    const float value[4] = {0.5f, 1, 2, 3};
    // Input 10 was fused into 11, so fixing 11 fixes 10 too. The fusion is dissolved and 10 gets
    // its own entry with the same value.
    ASSERT_EQ(korvalithLinkerConstifyInput(handle(), 11, value), 0u);
    EXPECT_TRUE(state().inputFusions.empty());
    ASSERT_EQ(state().constantInputs.count(10), 1u);
    const ConstantInput& removed = state().constantInputs.at(10);
    EXPECT_FALSE(removed.useDefault);
    // The 16 bytes of the value are kept although the input is a single float, so callers pass
    // four floats whatever the type.
    EXPECT_EQ(std::memcmp(removed.value.data(), value, 16), 0);
    // Inputs 11 and 13 differ in type as well; the result shows that consumption is checked before
    // the types.
    EXPECT_EQ(korvalithLinkerFuseInputs(handle(), 11, 13), KorvalithLinkerErrorCode_InputConsumed);
    EXPECT_EQ(korvalithLinkerConstifyInput(handle(), 11, nullptr), KorvalithLinkerErrorCode_InputConsumed);

    // A null value asks for the input's own default, which is recorded as a flag instead of a
    // copied value.
    ASSERT_EQ(korvalithLinkerConstifyInput(handle(), 13, nullptr), 0u);
    EXPECT_TRUE(state().constantInputs.at(13).useDefault);
}

TEST(UidCollisionTest, SecondPushRenumbersEveryOutputAndInputThroughTheCallback) {
    LinkerSession session;
    // Collisions are reported while a push runs, so the callback has to be in place before the
    // second one.
    session.recordCollisions();
    const Bytes assembly = simpleAssembly({1, 2}, {5, 6});
    ASSERT_EQ(session.push(assembly), 0u);
    ASSERT_EQ(session.push(assembly), 0u);
    const auto& collisions = session.recorder.collisions;
    // Outputs are reported before inputs, in the order they were declared. The two kinds are
    // numbered separately, each going on after its largest UID: 1 and 2 become 3 and 4, 5 and 6
    // become 7 and 8.
    ASSERT_EQ(collisions.size(), 4u);
    EXPECT_EQ(collisions[0].kind, KorvalithLinkerUIDCollisionType_Output);
    EXPECT_EQ(collisions[0].oldUid, 1u);
    EXPECT_EQ(collisions[0].newUid, 3u);
    EXPECT_EQ(collisions[1].newUid, 4u);
    EXPECT_EQ(collisions[2].kind, KorvalithLinkerUIDCollisionType_Input);
    EXPECT_EQ(collisions[2].oldUid, 5u);
    EXPECT_EQ(collisions[2].newUid, 7u);
    EXPECT_EQ(collisions[3].newUid, 8u);
    const auto& second = session.state().units[1]->definition;
    EXPECT_EQ(second.outputUids, (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(second.inputs[0].uid, 7u);
    // The unit keeps a map from the old input UIDs to the new ones, apart from the new UID in the
    // input itself.
    EXPECT_EQ(second.inputRenumbering, (std::map<uint32_t, uint32_t>{{5, 7}, {6, 8}}));
    // With a callback to tell, the linker queues no collision message.
    EXPECT_TRUE(session.state().target.messages.empty());
}

TEST(UidCollisionTest, WithoutCallbackCollisionsQueueMessages) {
    LinkerSession session;
    session.recordMessages();
    ASSERT_EQ(session.push(simpleAssembly({1}, {5})), 0u);
    ASSERT_EQ(session.push(simpleAssembly({1}, {5})), 0u);
    // The messages are read after the link. Its result is not checked because this test is about
    // the messages alone.
    session.link();
    ASSERT_EQ(session.recorder.messages.size(), 2u);
    EXPECT_EQ(session.recorder.messages[0], (std::pair<uint32_t, std::string>{0, "L12290 not handled output UID collision."}));
    EXPECT_EQ(session.recorder.messages[1], (std::pair<uint32_t, std::string>{1, "L12291 not handled input UID collision."}));
}

TEST(UidCollisionTest, ReservedInputsFuseSilentlyAsTheOptionSays) {
    // Bit k of the option stands for input 0x80000000 + k. The values 255, 2 and 0 therefore fuse
    // both inputs, the second one alone, or none.
    for (uint64_t option : {uint64_t(255), uint64_t(2), uint64_t(0)}) {
        LinkerSession session;
        session.recordCollisions();
        session.option(KorvalithLinkerContextOption_ReservedInputRenumber, option);
        const Bytes assembly = simpleAssembly({}, {0x80000000, 0x80000001});
        ASSERT_EQ(session.push(assembly), 0u);
        ASSERT_EQ(session.push(assembly), 0u);
        const auto& state = session.state();
        const bool first = option & 1, second = option & 2;
        // A fused input is not reported, so the callback runs once for each clear bit: 0, 1 and 2
        // times for the three options.
        EXPECT_EQ(session.recorder.collisions.size(), size_t(!first) + size_t(!second)) << option;
        // The renumbered inputs take the first UID after the reserved range.
        EXPECT_EQ(state.units[1]->definition.inputs[0].uid, 0x80000010u) << option;
        EXPECT_EQ(state.units[1]->definition.inputs[1].uid, 0x80000011u) << option;
        // The second push's inputs get new UIDs in either case; the option decides whether the new
        // UID is also fused back into the original one.
        EXPECT_EQ(state.inputFusions.count(0x80000010), size_t(first)) << option;
        EXPECT_EQ(state.inputFusions.count(0x80000011), size_t(second)) << option;
        EXPECT_EQ(state.consumedInputs.size(), size_t(first) + size_t(second)) << option;
        // at() throws for a missing key, so the target is looked up just where a fusion is
        // expected.
        if (second) {
            EXPECT_EQ(state.inputFusions.at(0x80000011), 0x80000001u);
        }
    }
}

TEST(UidCollisionTest, RenumberingSkipsTheReservedRange) {
    LinkerSession session;
    session.recordCollisions();
    // 0x7FFFFFFF is the last UID below the reserved range, so the one after the largest would be
    // 0x80000000. Numbering jumps over the 16 reserved UIDs and goes on at 0x80000010.
    ASSERT_EQ(session.push(simpleAssembly({}, {5, 0x7FFFFFFF})), 0u);
    ASSERT_EQ(session.push(simpleAssembly({}, {5})), 0u);
    ASSERT_EQ(session.recorder.collisions.size(), 1u);
    EXPECT_EQ(session.recorder.collisions[0].newUid, 0x80000010u);
}

TEST(UidCollisionTest, TheLargestUidWrapsToTheSmallestFreeOne) {
    LinkerSession session;
    session.recordCollisions();
    // Nothing follows 0xFFFFFFFF, so the search starts again from the bottom: 1 is taken and 2 is
    // the first free UID.
    ASSERT_EQ(session.push(simpleAssembly({1, 0xFFFFFFFF}, {})), 0u);
    ASSERT_EQ(session.push(simpleAssembly({1}, {})), 0u);
    ASSERT_EQ(session.recorder.collisions.size(), 1u);
    EXPECT_EQ(session.recorder.collisions[0].newUid, 2u);
}

// 65,535 outputs of one definition, all UID 0xFFFFFFFF, and one created: each collision
// takes the smallest free UID, 1, 2, 3 ..., and the search for it resumes
// where the previous one ended instead of walking every UID taken so far
// (which took minutes under the sanitizers).
TEST(UidCollisionTest, ManyCollisionsAfterTheLargestUidStayLinear) {
    constexpr uint32_t kOutputs = 0xFFFF;
    // The two words take 8 bytes, each output adds 8 zero bytes, and 8 more close the data.
    Bytes data = words({0x0C, 0}); // the node, the node list
    data.resize(8 + 8 * size_t(kOutputs) + 8, 0); // every output: word 0 on node 0
    // The definition starts with its output count, 0xFFFF in little-endian order; the UIDs that
    // follow are four 0xFF bytes each.
    Bytes definition = {0xFF, 0xFF, 0, 0};
    definition.resize(definition.size() + 4 * size_t(kOutputs), 0xFF);
    definition = concat({definition, words({1, 4, 8, 0})});
    RawAssembly raw;
    raw.chunks.push_back({{{1, 0, data}, {2, 0, definition}}});
    const Bytes assembly = writeRawAssembly(raw);

    LinkerSession session;
    ASSERT_EQ(session.push(assembly), 0u);
    const std::vector<uint32_t>& uids = session.state().units[0]->definition.outputUids;
    ASSERT_EQ(uids.size(), kOutputs);
    // The first output keeps its UID because nothing held it yet; the other 65,534 collide with it
    // and count up from 1.
    EXPECT_EQ(uids[0], 0xFFFFFFFFu);
    // ASSERT stops at the first wrong UID, where EXPECT could print tens of thousands of failures.
    for (uint32_t k = 1; k < kOutputs; ++k) ASSERT_EQ(uids[k], k);
    // After the push this holds the last UID handed out, 65,534, and not yet a free one. It is the
    // place where the next search resumes, which gives the created output 65,535.
    EXPECT_EQ(session.state().lowestFreeOutputUid, kOutputs - 1);
    uint32_t created = 0;
    KorvalithLinkerOutputDesc desc{};
    desc.baseOutputUid = 1;
    desc.format = -1;
    desc.mipCount = -1;
    desc.width = desc.height = -1;
    ASSERT_EQ(korvalithLinkerHandleCreateOutputEx(session.handle, &created, &desc), 0u);
    EXPECT_EQ(created, kOutputs);
    // 65,536 outputs do not fit the binary's 16-bit output count.
    session.recordMessages();
    EXPECT_EQ(session.link(), KorvalithLinkerErrorCode_LinkFailed);
    // back() on an empty vector is undefined, so the test must stop here if no message arrived.
    ASSERT_FALSE(session.recorder.messages.empty());
    EXPECT_NE(session.recorder.messages.back().second.find("more outputs than an engine binary can hold"),
              std::string::npos);
}

} // namespace
} // namespace korvalith::testing
