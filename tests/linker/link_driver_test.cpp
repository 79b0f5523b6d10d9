// The link as the host sees it: the handle cycle, refused links and their
// messages, metrics, the node size limit, connections between definitions
// and what the translation of a unit records.
#include "linker/link_state.h"

#include "tests/linker/link_fixture.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker;

TEST(LinkDriverTest, ALinkConsumesThePushesAndTheNextOneHasNothing) {
    LinkerSession session;
    ASSERT_EQ(session.push(simpleAssembly({1}, {2})), 0u);
    const void* binary = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(korvalithLinkerHandleLink(session.handle, &binary, &size), 0u);
    ASSERT_NE(binary, nullptr);
    // The size handed to the host is that of the binary stored in the handle.
    EXPECT_EQ(size, session.handle->binary.size());
    // The link drops the pushed state and everything edited in it, so a new round has to begin
    // with a push.
    EXPECT_EQ(session.handle->linker, nullptr);

    // The second link also resets what the first one returned: both results are overwritten with
    // null and 0, and the binary held by the handle is emptied.
    EXPECT_EQ(korvalithLinkerHandleLink(session.handle, &binary, &size), KorvalithLinkerErrorCode_NothingPushed);
    EXPECT_EQ(binary, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(session.handle->binary.size(), 0u);
    const KorvalithCacheMapping_* mapping = nullptr;
    // The earlier successful link no longer counts once a later one was refused, so there is no
    // cache mapping to hand out.
    EXPECT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &mapping, nullptr, nullptr),
              KorvalithLinkerErrorCode_NoLinkYet);
}

// One node that a push accepts and the link refuses, with the exact text expected. The node is
// placed behind a source node and therefore has index 1.
struct RefusalCase {
    const char* name;
    NodeSpec node;
    std::string message;
    // Extra data for the node, which its words address from kBlobOffset on. It is empty for cases
    // that fail without it.
    Bytes blobs = {};
    uint32_t engineId = KorvalithEngineID_sse2;
};

TEST(LinkDriverTest, NodesThatCannotBeTranslatedFailTheLinkWithAMessage) {
    const std::string node1 = " node 1 of definition 0: ";
    // A graph whose node reads a later node.
    Bytes graphs;
    // The negation is added first and becomes node 0, yet its operand is node 1, the constant
    // added after it. Operands must have a lower index than their reader, so this graph cannot be
    // compiled.
    FunctionGraphWriter forward;
    forward.node(linker::dyncl::FunctionNodeType_Negate, linker::dyncl::FunctionValueType_Float1, {1});
    forward.constant(0.5f);
    // The returned offset goes into the node's word, which is how a node names its function graph;
    // the case with 0 there names none.
    const uint32_t malformed = appendFunctionGraph(graphs, forward);
    // Several cases are built to overrun or to loop. The pattern entry at kBlobOffset names
    // kBlobOffset as its own child, the gradient asks for 100 keys from 16 bytes, and the drawing
    // announces 1000 points in a blob of a single word. Node 7 does not exist at all, but gets the
    // same message as a node that reads itself.
    const std::vector<RefusalCase> cases = {
        {"malformed graph", {nodeWord(13, 1, 1, kSizeComputed), words({malformed})},
         "L12305" + node1 + "its size is computed by a function graph that cannot be compiled: node 0 reads node 1, "
                            "which does not come before it.",
         graphs},
        {"no graph", {nodeWord(13, 1, 1, kSizeComputed), words({0})}, "L12305" + node1 + "its size names no function graph."},
        {"pattern tree in a circle", {nodeWord(9, 1, 1), words({0, kBlobOffset})},
         "L12305" + node1 + "its pattern tree refers back to an entry that contains it.",
         words({3 | 1 << 8, kBlobOffset})},
        // Inline matrix, offset and background: more words than the data holds.
        {"truncated definition", {nodeWord(5, 1, 1), words({31 | 1 << 6 | 1 << 25 | 1u << 28, 0})},
         "L12305" + node1 + "its definition reaches outside the assembly data."},
        {"reads itself", {nodeWord(6, 1, 1), words({1})}, "L12305" + node1 + "it reads node 1, not defined before it."},
        {"reads a later node", {nodeWord(6, 1, 1), words({7})},
         "L12305" + node1 + "it reads node 7, not defined before it."},
        {"keys outside the data", {nodeWord(1, 1, 1), words({0, 100, kBlobOffset})},
         "L12305" + node1 + "its gradient keys reach outside the assembly data.", Bytes(16, 0)},
        {"drawing outside the data", {nodeWord(10, 1, 1), words({kBlobOffset})},
         "L12305" + node1 + "its drawing reaches outside the assembly data.", words({1000 << 3 | 1})},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own session, because a link uses up the pushes and messages would
        // pile up in a shared recorder.
        LinkerSession session(c.engineId);
        session.recordMessages();
        // The push must succeed: these nodes are examined when the link translates them and not
        // before.
        ASSERT_EQ(session.push(graphAssembly({source(true, 1), c.node}, {0}, {}, c.blobs)), 0u);
        const LinkOutcome linked = linkAndRead(session);
        EXPECT_EQ(linked.status, KorvalithLinkerErrorCode_LinkFailed);
        EXPECT_FALSE(linked.produced);
        // A refused link gives one message, and its number 2 sets it apart from the notice in the
        // size limit test, which carries 0 and lets the link succeed.
        ASSERT_EQ(session.recorder.messages.size(), 1u);
        EXPECT_EQ(session.recorder.messages[0].first, 2u);
        EXPECT_EQ(session.recorder.messages[0].second, c.message);
    }
}

// Every kind of computed value links for an ARM64 target as AArch64 code:
// the NativeCodeBlock holds a RET word (C3 is the x86-64 one) where an
// x86-64 target's holds none.
TEST(LinkDriverTest, ArmTargetsLinkComputedValuesAsAArch64Code) {
    // One graph that returns a constant is enough for the whole table, as each case uses it
    // through a different kind of node and a different field.
    Bytes graphs;
    FunctionGraphWriter constant;
    constant.constant(0.5f);
    const uint32_t valid = appendFunctionGraph(graphs, constant);
    const std::vector<std::pair<const char*, NodeSpec>> cases = {
        {"size function", {nodeWord(13, 1, 1, kSizeComputed), words({valid})}},
        {"computed colour", {nodeWord(13, 1, 1, hdrField(24, 2)), words({valid})}},
        {"computed filter level", {nodeWord(5, 1, 1), words({30, 0, valid})}},
        {"computed warp mode", {nodeWord(14, 1, 1), words({2, 0, 0, valid})}},
        {"pixel program", {nodeWord(41, 1, 1), words({0, valid})}},
        {"computed text alignment", {nodeWord(35, 1, 1), words({3 << 12, 0, 0, 0, valid})}},
    };
    // Looks for the AArch64 RET instruction, stored as C0 03 5F D6. Instructions are four bytes
    // long and aligned to four, so stepping by whole words from the start of the binary finds it
    // and skips matches that straddle two words.
    auto holdsAArch64Ret = [](const std::vector<uint8_t>& bytes) {
        constexpr uint8_t kRet[4] = {0xC0, 0x03, 0x5F, 0xD6};
        for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
            if (std::equal(kRet, kRet + 4, bytes.begin() + ptrdiff_t(at))) return true;
        return false;
    };
    for (const auto& [name, node] : cases) {
        SCOPED_TRACE(name);
        // The same assembly is linked for both targets. The x86-64 link shows that the pattern
        // does not come from the node data, so finding it in the other binary means AArch64 code.
        for (const uint32_t engineId : {uint32_t(KorvalithEngineID_neonm1), uint32_t(KorvalithEngineID_sse2)}) {
            LinkerSession session(engineId);
            session.recordMessages();
            ASSERT_EQ(session.push(graphAssembly({source(true, 1), node}, {0}, {}, graphs)), 0u);
            const LinkOutcome linked = linkAndRead(session, BinaryChecks::StructureOnly);
            ASSERT_EQ(linked.status, 0u);
            EXPECT_THAT(session.recorder.messages, ::testing::IsEmpty());
            EXPECT_EQ(holdsAArch64Ret(linked.binary.bytes), engineId == KorvalithEngineID_neonm1);
        }
    }
}

TEST(LinkDriverTest, MetricsCountTheTranslatedNodes) {
    // The point count sits above the low three bits of the first word, so 3 << 3 | 2 announces
    // three points, the number the metrics report below.
    const Bytes points = words({3 << 3 | 2, 0, 0, 0, 0});
    LinkerSession session;
    // Five nodes: three sources, a bitmap reading input 5 and a drawing reading the points. The
    // output is taken from node 4, the last one.
    ASSERT_EQ(session.push(graphAssembly({source(true, 0), source(true, 2), source(false, 0, 3),
                                          {nodeWord(32, 2, 2), words({5})}, {nodeWord(10, 2, 2), words({kBlobOffset})}},
                                         {4}, {{5, KorvalithIOType_Image, {0, 0, 0, 0}}}, points)),
              0u);
    ASSERT_EQ(linkAndRead(session).status, 0u);
    KorvalithLinkerMetrics metrics{};
    ASSERT_EQ(korvalithLinkerHandleGetMetrics(session.handle, &metrics), 0u);
    EXPECT_EQ(metrics.filterNodeCount, 5u);
    EXPECT_EQ(metrics.sizedUniformColorCount, 2u);
    EXPECT_EQ(metrics.bitmapNodeCount, 1u);
    EXPECT_EQ(metrics.vectorPointCount, 3u);
    // Joining the three counters with | gives 0 only when each of them is 0.
    EXPECT_EQ(metrics.pixelProgramNodeCount | metrics.bitmapPixelCount | metrics.largePreciseNodeCount, 0u);
    // A link with nothing pushed leaves them.
    EXPECT_EQ(session.link(), KorvalithLinkerErrorCode_NothingPushed);
    // The refused link empties the stored binary but not the metrics, which still describe the
    // last link that went through. Starting from zeroed metrics, a call that wrote nothing could
    // not pass for 5.
    KorvalithLinkerMetrics after{};
    korvalithLinkerHandleGetMetrics(session.handle, &after);
    EXPECT_EQ(after.filterNodeCount, 5u);
}

TEST(LinkDriverTest, NodeSizeLimit) {
    // Sizes are powers of two, so a limit of 5000 works like 4096, the largest power that fits.
    for (uint64_t limit : {4096u, 5000u}) {
        LinkerSession session;
        session.option(KorvalithLinkerContextOption_MaxNodeSize, limit);
        ASSERT_EQ(session.push(graphAssembly({source(true, 13, 10), source(false, 3, 14)}, {0, 1})), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        // The byte holds the two size exponents, one in each half. The limit 4096 is 2^12, so 13
        // and 10 become 12 and 10, or 0xCA, and 3 and 14 become 3 and 12, or 0x3C. An exponent
        // within the limit stays as it is.
        EXPECT_EQ(linked.binary.recordByte(0, 1), 0xCA) << limit;
        EXPECT_EQ(linked.binary.recordByte(1, 1), 0x3C) << limit;
    }
    // A compositing bitmap keeps its size and says so.
    LinkerSession session;
    session.recordMessages();
    session.option(KorvalithLinkerContextOption_MaxNodeSize, 4096);
    ASSERT_EQ(session.push(graphAssembly({{nodeWord(32, 13, 13, 3u << 24), words({0})}}, {0})), 0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    // Both exponents are still 13, a size of 8192 above the limit of 4096. The link goes through
    // all the same and leaves a message.
    EXPECT_EQ(linked.binary.recordByte(0, 1), 0xDD);
    ASSERT_EQ(session.recorder.messages.size(), 1u);
    EXPECT_EQ(session.recorder.messages[0], std::make_pair(0u, std::string("L12289 bitmap compositing node size "
                                                                           "exceed limit, cannot scale down.")));
}

// Whether the reading and the producing side are colour or grey decides which adapter is needed.
// The record holds the leading bytes expected of it, and the test compares just as many as are
// listed.
struct AdapterCase {
    const char* name;
    bool userColour;
    bool producerColour;
    Bytes record;
};

TEST(LinkDriverTest, ConnectionsInsertAnAdapterRecord) {
    // The second byte, 0x43, is the size 4 by 3 of the consumer's node: the adapter takes the size
    // of its reader and not the 5 of the producer. The word after the first part is the input,
    // node 0.
    const std::vector<AdapterCase> cases = {
        {"colour to colour: identity transform", true, true,
         concat({Bytes{5, 0x43, 0x08, 0x02, 31, 0, 0, 0}, words({0})})},
        {"grey to grey: identity transform", false, false,
         concat({Bytes{4, 0x43, 0x08, 0x02, 31, 0, 0, 0}, words({0})})},
        {"grey to colour: two-key gradient", true, false, concat({Bytes{1, 0x43, 0x04, 0x20}, words({0, 2})})},
        {"colour to grey: greyscale", false, true, concat({Bytes{6, 0x43, 0x04, 0}, words({0})})},
    };
    for (const AdapterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The consumer is pushed first; the link translates its producer first.
        GraphSpec consumer;
        // The consumer consists of one bitmap node reading input 50, of kind 33 for colour and 32
        // for grey.
        consumer.states = {StateSpec{0, 0xFFFFFFFF,
                                     {{nodeWord(c.userColour ? 33 : 32, 4, 3, hdrField(20, 1)), words({50})}}}};
        consumer.outputs = {{200, imageOutput(0x23), 0}};
        consumer.inputs = {{50, KorvalithIOType_Image, {0, 0, 0, 0}}};
        LinkerSession session;
        ASSERT_EQ(session.push(writeAssembly({9, 0, {consumer}})), 0u);
        ASSERT_EQ(session.push(graphAssembly({source(c.producerColour, 5)}, {0})), 0u);
        ASSERT_EQ(korvalithLinkerConnectOutputToInput(session.handle, 50, 1), 0u);
        const LinkOutcome linked = linkAndRead(session);
        ASSERT_EQ(linked.status, 0u);
        const LinkedBinary& binary = linked.binary;
        // The producer's source becomes node 0 even though it was pushed second. The consumer's
        // bitmap node turns into the adapter at index 1, so the connection adds no third node.
        ASSERT_EQ(binary.nodeCount(), 2u);
        // The producer's output is used up by the connection and does not appear in the binary;
        // the consumer's output 200 is the one left.
        ASSERT_EQ(binary.outputs.size(), 1u);
        EXPECT_EQ(binary.outputs[0].uid, 200u);
        EXPECT_EQ(binary.outputs[0].nodeIndex, 1u);
        EXPECT_EQ(binary.record(1, uint32_t(c.record.size())), c.record);
        EXPECT_EQ(binary.inputsOf(1), (std::vector<uint32_t>{0}));
        EXPECT_TRUE(binary.inputs.empty()) << "the connected input has no record";
        // Only the gradient refers to further data. Its key offset is the word right behind the 12
        // bytes compared above; it depends on the layout of the binary, so the test follows it to
        // the keys instead of expecting a fixed value.
        if (c.record[0] == 1) {
            const Bytes blackToWhite = {0, 0, 0, 0, 0, 255, 0, 0x80, 0xFF, 0xFF, 255, 255, 255, 255, 0, 0x80};
            EXPECT_EQ(binary.slice(binary.recordWord(1, 12), 16), blackToWhite);
        }
    }
}

TEST(LinkDriverTest, TranslatingAUnitRecordsItsIdentityInputsAndConstants) {
    GraphSpec graph;
    // One input for each path: an image whose defaults depend on the version, two scalars to be
    // made constant, and input 4 with a type that the translation passes over.
    graph.inputs = {{1, KorvalithIOType_Image, {7, 7, 7, 7}},
                    {2, KorvalithIOType_Float2, {3, 4}},
                    {3, KorvalithIOType_Float, {5}},
                    {4, 11, {}}};
    graph.outputs = {{9, imageOutput(0x23), 0}};
    for (uint16_t version : {7, 8}) {
        SCOPED_TRACE(version);
        GraphSpec versioned = graph;
        // Image defaults are four words from version 8 on, none before.
        if (version < 8) versioned.inputs[0].defaults.clear();
        LinkerSession session;
        ASSERT_EQ(session.push(writeAssembly({version, 0xAB, {versioned}}), 0), 0u);
        // The value 7 given with this push is what identifies its unit below; the first push gives
        // 0.
        ASSERT_EQ(session.push(simpleAssembly({10}, {}), 7), 0u);
        const float constant[4] = {0.5f, 0.25f, 0, 0};
        // Input 2 gets a value of its own, and input 3 a null pointer, which stands for its
        // default.
        ASSERT_EQ(korvalithLinkerConstifyInput(session.handle, 2, constant), 0u);
        ASSERT_EQ(korvalithLinkerConstifyInput(session.handle, 3, nullptr), 0u);

        LinkerImpl& impl = session.state();
        // The units are translated directly, without a link, so that the records can be read
        // before they are written into a binary. The constants have to be set before this, since
        // the translation takes them from the linker.
        LinkState state(impl.target, impl.constantInputs);
        KorvalithLinkerMetrics metrics{};
        // Both units add to the same state and metrics, so node indices run on from one to the
        // next: output 9 is node 0 and output 10 is node 1.
        for (const auto& unit : impl.units) state.translateUnit(*unit, 0, metrics);
        // A unit pushed with the value 0 gets no record, which leaves the one for the second push.
        ASSERT_EQ(state.unitRecords.size(), 1u);
        EXPECT_EQ(state.unitRecords[0].userValue, 7u);
        EXPECT_EQ(state.unitRecords[0].nodeCount, 1u);
        ASSERT_EQ(state.inputs.size(), 3u) << "the unusable input is skipped";
        // Version 7 stores no defaults for an image, and they are read as zeros.
        const uint32_t image = version < 8 ? 0 : 7;
        EXPECT_EQ(state.inputs[1].defaults, (std::array<uint32_t, 4>{image, image, image, image}));
        EXPECT_EQ(state.inputs[2].flags, uint32_t(InputFlag_Removed));
        // Constants are kept as the raw bits of the floats: 0.5 is 0x3F000000 and 0.25 is
        // 0x3E800000.
        EXPECT_EQ(state.inputs[2].defaults[0], 0x3F000000u);
        EXPECT_EQ(state.inputs[2].defaults[1], 0x3E800000u);
        EXPECT_EQ(state.inputs[3].flags, uint32_t(InputFlag_Removed));
        EXPECT_EQ(state.inputs[3].defaults[0], 5u) << "a use-default constant keeps the assembly's value";
        EXPECT_EQ(state.outputs.at(9).nodeIndex, 0u);
        EXPECT_EQ(state.outputs.at(10).nodeIndex, 1u);
        EXPECT_EQ(metrics.filterNodeCount, 2u);
    }
}

} // namespace
} // namespace korvalith::testing
