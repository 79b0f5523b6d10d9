// Assembly intake into the linker state: link units, their shared unpacked
// data, refused assemblies and the life of the linker object.
#include "linker/linker_state.h"

#include "tests/linker/linker_session.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

TEST(LinkerStateTest, TwoDefinitionsBecomeTwoUnitsSharingTheirData) {
    GraphSpec first;
    first.outputs = {{1, imageOutput(0)}};
    GraphSpec second;
    second.outputs = {{2, imageOutput(0)}};
    LinkerSession session;
    ASSERT_EQ(session.push(writeAssembly({6, 0xABCD, {first, second}}), 3), 0u);
    const auto& units = session.state().units;
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0]->definitionIndex, 0u);
    EXPECT_EQ(units[1]->definitionIndex, 1u);
    EXPECT_EQ(units[0]->data, units[1]->data);
    EXPECT_EQ(units[0]->assemblyWord, 0xABCDu);
    EXPECT_EQ(units[1]->userValue, 3u);
    EXPECT_EQ(units[1]->formatVersion, 6u);
    // A single data block at destination 0: the units read the pushed bytes.
    const uint8_t* pushed = session.kept.back()->data();
    EXPECT_GE(units[0]->data->data, pushed);
    EXPECT_LT(units[0]->data->data, pushed + session.kept.back()->size());
}

TEST(LinkerStateTest, AssemblyWithoutDefinitionIsRefusedButReportsItsVersion) {
    RawAssembly raw;
    raw.formatVersion = 4;
    raw.chunks.push_back({{{1, 0, Bytes(8, 0)}, {3, 0, Bytes(4, 0)}}});
    LinkerSession session;
    session.recordMessages();
    EXPECT_EQ(session.push(writeRawAssembly(raw)), KorvalithLinkerErrorCode_AssemblyRejected);
    uint32_t version = 0;
    korvalithLinkerHandleGetLastKVXASMVersion(session.handle, &version);
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(session.link(), KorvalithLinkerErrorCode_LinkFailed);
    ASSERT_EQ(session.recorder.messages.size(), 2u);
    EXPECT_EQ(session.recorder.messages[0].second, "L2001 Assembly file does not contain textures/filters definition.");
    EXPECT_EQ(session.recorder.messages[1].second, "L12304 nothing usable was pushed, no engine binary written.");
}

// Definitions of one output whose states all name the same list of 16
// nodes, every node at offset 0; the handles of these tests take 64 nodes
// before a link.
constexpr uint32_t kListNodes = 16;
constexpr uint64_t kNodeLimit = 4 * kListNodes;

Bytes sharedListAssembly(const std::vector<uint32_t>& definitionStates) {
    constexpr uint32_t kNodeList = 16;
    RawAssembly raw;
    raw.chunks.push_back({{{1, 0, concat({words({0x010D, 0x23, 0, 0}), Bytes(4 * kListNodes, 0)})}}});
    for (uint32_t states : definitionStates) {
        Bytes bytes = concat({Bytes{1, 0, 0, 0}, words({1})});
        for (uint32_t k = 0; k < states; ++k)
            bytes = concat({bytes, words({0, 0xFFFFFFFF, kListNodes, kNodeList, 4, 0})});
        raw.chunks[0].entries.push_back(RawEntry{2, states << 8, bytes});
    }
    return writeRawAssembly(raw);
}

// What the states of the assemblies pushed before a link hold is bounded
// all together, so a few MiB cannot make state tables of hundreds of
// millions of entries.
TEST(LinkerStateTest, TheNodesOfAllStatesOfAnAssemblyAreBoundedTogether) {
    struct Case {
        const char* name;
        std::vector<uint32_t> definitionStates;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"four states of one definition", {4}, true},
        {"five states of one definition", {5}, false},
        {"three states in each of two definitions", {3, 3}, false},
        {"255 states", {255}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkerSession session;
        session.handle->nodeLimit = kNodeLimit;
        if (c.accepted) {
            ASSERT_EQ(session.push(sharedListAssembly(c.definitionStates)), 0u);
            ASSERT_EQ(session.state().units.size(), 1u);
            EXPECT_EQ(session.state().units[0]->definition.states.size(), 4u);
            continue;
        }
        EXPECT_EQ(session.push(sharedListAssembly(c.definitionStates)), KorvalithLinkerErrorCode_AssemblyRejected);
        EXPECT_TRUE(session.state().units.empty());
        ASSERT_EQ(session.state().target.messages.size(), 1u);
        EXPECT_EQ(session.state().target.messages[0].code, 1001u);
    }
}

// The budget spans every push before a link (a refused push uses none of
// it) and starts again after the link.
TEST(LinkerStateTest, TheNodesOfAllPushesBeforeALinkAreBoundedTogether) {
    const Bytes assembly = sharedListAssembly({2});
    LinkerSession session;
    EXPECT_EQ(session.handle->nodeLimit, uint64_t(1) << 22) << "a handle takes 2^22 nodes unless told otherwise";
    session.handle->nodeLimit = kNodeLimit;
    ASSERT_EQ(session.push(assembly), 0u);
    ASSERT_EQ(session.push(assembly), 0u);
    EXPECT_EQ(session.push(assembly), KorvalithLinkerErrorCode_AssemblyRejected);
    EXPECT_EQ(session.state().units.size(), 2u);
    EXPECT_EQ(session.state().nodeBudget, 0u);
    session.link();
    ASSERT_EQ(session.push(assembly), 0u);
    EXPECT_EQ(session.state().nodeBudget, 2 * uint64_t(kListNodes));
}

// Unpacked data that must be copied counts against option 0 over all the
// pushes before a link.
TEST(LinkerStateTest, CopiedUnpackedDataIsBoundedByOptionZero) {
    RawAssembly raw;
    raw.chunks.push_back({{{1, 0, concat({words({0x010D, 0x23, 0, 0}), words({16})})},
                           {1, 1u << 8, Bytes(16, 0)},
                           {2, 1u << 8, concat({Bytes{1, 0, 0, 0}, words({1, 0, 0xFFFFFFFF, 1, 16, 4, 0})})}}});
    const Bytes assembly = writeRawAssembly(raw);
    LinkerSession session;
    session.option(KorvalithLinkerContextOption_MaxUnpackMiB, 1);
    ASSERT_EQ(session.push(assembly), 0u);
    EXPECT_EQ(session.push(assembly), KorvalithLinkerErrorCode_AssemblyRejected);
    EXPECT_EQ(session.state().units.size(), 1u);
    ASSERT_FALSE(session.state().target.messages.empty());
    EXPECT_EQ(session.state().target.messages.back().code, 12309u);
}

// The format lets a data block sit at any 512 KiB unit: an assembly whose
// one block lies at unit 1 (its definition's offsets pointing there) is
// taken and links.
TEST(LinkerStateTest, AnAssemblyWhoseOnlyDataBlockSitsAtALaterUnitLinks) {
    const uint32_t at = 1u << 19;
    RawAssembly raw;
    raw.chunks.push_back({{{1, 1u << 8, concat({words({0x010D, 0x23, 0, 0}), words({at})})},
                           {2, 1u << 8, concat({Bytes{1, 0, 0, 0}, words({1, 0, 0xFFFFFFFF, 1, at + 16, at + 4, 0})})}}});
    LinkerSession session;
    session.recordMessages();
    ASSERT_EQ(session.push(writeRawAssembly(raw)), 0u);
    ASSERT_EQ(session.state().units.size(), 1u);
    EXPECT_EQ(session.state().units[0]->data->size, at + 20);
    EXPECT_EQ(session.link(), KorvalithLinkerErrorCode_None);
    EXPECT_TRUE(session.recorder.messages.empty());
}

TEST(LinkerStateTest, DefinitionsInStoredChunksAloneAreAcceptedWithoutUnits) {
    RawAssembly raw;
    raw.chunks.push_back({{{2, 0, Bytes(4, 0)}}, 1});
    LinkerSession session;
    EXPECT_EQ(session.push(writeRawAssembly(raw)), 0u);
    EXPECT_TRUE(session.state().units.empty());
    EXPECT_TRUE(session.state().target.messages.empty());
}

TEST(LinkerStateTest, ARefusedAssemblyKeepsEarlierUnitsAndAddsNone) {
    GraphSpec good;
    good.outputs = {{1, imageOutput(0)}};
    GraphSpec bad = good;
    bad.outputs[0].node = 9; // no such node
    LinkerSession session;
    ASSERT_EQ(session.push(writeAssembly({9, 0, {good}})), 0u);
    EXPECT_EQ(session.push(writeAssembly({9, 0, {good, bad}})), KorvalithLinkerErrorCode_AssemblyRejected);
    EXPECT_EQ(session.state().units.size(), 1u);
    EXPECT_EQ(session.state().outputUidsInUse, (std::set<uint32_t>{1}));
}

TEST(LinkerStateTest, ALinkEndsTheLinkerObjectAndTheFileCache) {
    LinkerSession session;
    ASSERT_EQ(session.push(simpleAssembly({1}, {2})), 0u);
    ASSERT_NE(session.handle->linker, nullptr);
    EXPECT_EQ(session.link(), KorvalithLinkerErrorCode_None);
    EXPECT_EQ(session.handle->linker, nullptr);
    EXPECT_EQ(korvalithLinkerHandleSelectOutputs(session.handle, KorvalithLinkerSelect_Add, 1),
              KorvalithLinkerErrorCode_NotFound);
    // A new cycle starts from nothing: the same UIDs no longer collide.
    session.recordCollisions();
    ASSERT_EQ(session.push(simpleAssembly({1}, {2})), 0u);
    EXPECT_TRUE(session.recorder.collisions.empty());
}

TEST(LinkerStateTest, LinkOrderPutsProducersBeforeConsumers) {
    LinkerSession session;
    ASSERT_EQ(session.push(simpleAssembly({1}, {10})), 0u); // A
    ASSERT_EQ(session.push(simpleAssembly({2}, {20})), 0u); // B
    ASSERT_EQ(session.push(simpleAssembly({3}, {30})), 0u); // C
    // C feeds A, B feeds C.
    ASSERT_EQ(korvalithLinkerConnectOutputToInput(session.handle, 10, 3), 0u);
    ASSERT_EQ(korvalithLinkerConnectOutputToInput(session.handle, 30, 2), 0u);
    const auto& units = session.state().units;
    const auto order = session.state().linkOrder();
    EXPECT_EQ(order, (std::vector<const korvalith::linker::LinkUnit*>{units[1].get(), units[2].get(),
                                                                          units[0].get()}));
}

} // namespace
} // namespace korvalith::testing
