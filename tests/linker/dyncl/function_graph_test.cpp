// Decoding of stored function graphs: the payload forms, loop regions,
// and the refusal of graphs no compiler may be handed (records outside the
// data, short payloads, inputs that are not earlier nodes, chains deeper
// than the limit, parameters beyond the header words, loops that cannot
// end, too many loops).
#include "linker/dyncl/function_graph.h"
#include "linker/dyncl/function_graph_format.h"
#include "tests/support/function_graph_writer.h"

#include <gtest/gtest.h>

#include <bit>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

constexpr uint64_t kAt = 6; // 2 bytes past a 4-byte boundary

// Puts `at` filler bytes in front of the stored graph. The writer is told the same position
// because the padding of constants depends on where they land in the whole data, so a test must
// decode at the `at` it placed the graph with.
std::vector<uint8_t> placed(const FunctionGraphWriter& writer, uint64_t at = kAt) {
    std::vector<uint8_t> data(at, 0xEE);
    const std::vector<uint8_t> stored = writer.bytes(at);
    data.insert(data.end(), stored.begin(), stored.end());
    return data;
}

// An empty result means the graph was accepted; otherwise it holds the reason for the refusal. The
// reader covers the whole data, filler included, so `at` is an absolute offset.
std::optional<std::string> decode(FunctionGraph& graph, const std::vector<uint8_t>& data, uint64_t at = kAt) {
    return graph.decode(ByteReader(data.data(), data.size()), at);
}

FunctionGraph decoded(const FunctionGraphWriter& writer) {
    FunctionGraph graph;
    const auto data = placed(writer);
    const auto refused = decode(graph, data);
    // The reason is dereferenced only when the expectation fails, which is exactly when there is
    // one. EXPECT is used because ASSERT returns without a value and can't stand in a function
    // that returns a graph.
    EXPECT_FALSE(refused) << *refused;
    return graph;
}

TEST(FunctionGraphTest, AnEmptyGraphDecodesToNoNodes) {
    FunctionGraph graph;
    // A node left from earlier use: the zero counts below hold only if decoding drops what the
    // graph held before.
    graph.appendConstant(1.0f);
    const std::vector<uint8_t> data{0, 0};
    ASSERT_FALSE(decode(graph, data, 0));
    EXPECT_EQ(graph.nodeCount(), 0u);
    EXPECT_EQ(graph.totalInputs, 0u);
    EXPECT_TRUE(graph.loops.empty());
    // The 16-bit node count alone.
    EXPECT_EQ(graph.storedBytes, 2u);
}

TEST(FunctionGraphTest, PayloadFormsDecodeByNodeType) {
    FunctionGraphWriter writer;
    // Any nonzero stored boolean decodes to the bits of 1.0f, so 2 is used rather than 1; zero
    // stays 0.
    const uint32_t yes = writer.raw(FunctionNodeType_Constant, FunctionValueType_Boolean, {2});
    const uint32_t no = writer.raw(FunctionNodeType_Constant, FunctionValueType_Boolean, {0});
    // The graph starts 2 bytes past a boundary: the header of node 2 is at
    // byte 14 of the data, its payload at 16, so it needs no padding.
    const uint32_t vector = writer.constant(FunctionValueType_Float3, {1, 2, 3});
    const uint32_t uid = writer.input(0x12345678);
    const uint32_t parameter = writer.parameter(7, FunctionValueType_Float2);
    const uint32_t swizzle = writer.swizzle(vector, 0x1B, FunctionValueType_Float4);
    const uint32_t set = writer.setVariable(FunctionNodeType_SetNodeVariable, 9, swizzle, FunctionValueType_Float4);
    const uint32_t sample = writer.sample(FunctionNodeType_SampleColor, parameter, 3, 2, FunctionValueType_Float4);
    const uint32_t bare = writer.raw(FunctionNodeType_SampleGrayscale, FunctionValueType_Float1, {uint16_t(parameter), 5});
    // Node 9, with its second input unset: the stored kNone must come back as kNoNode.
    writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {set, kNone});
    const FunctionGraph graph = decoded(writer);
    ASSERT_EQ(graph.nodeCount(), 10u);
    EXPECT_EQ(graph.nodes[yes].payload[0], std::bit_cast<uint32_t>(1.0f));
    EXPECT_EQ(graph.nodes[no].payload[0], 0u);
    EXPECT_EQ(graph.nodes[vector].payload[0], 1u);
    EXPECT_EQ(graph.nodes[vector].payload[2], 3u);
    EXPECT_EQ(graph.nodes[uid].payload[0], 0x12345678u);
    EXPECT_EQ(graph.nodes[parameter].identifier(), 7u);
    EXPECT_EQ(graph.nodes[swizzle].payload[0], 0x1Bu);
    EXPECT_EQ(graph.input(swizzle, 0), vector);
    EXPECT_EQ(graph.nodes[set].identifier(), 9u);
    EXPECT_EQ(graph.nodes[sample].identifier(), 3u);
    EXPECT_EQ(graph.nodes[sample].payload[1], 2u);
    EXPECT_EQ(graph.nodes[bare].payload[1], 0u); // no flags word: 0
    EXPECT_EQ(graph.input(9, 1), kNoNode);
    EXPECT_EQ(graph.usesSampler, 1);
    // The swizzle, the set and the two samples have one input each and Add has two, the unset one
    // included: 4 + 2 = 6.
    EXPECT_EQ(graph.totalInputs, 6u);
}

TEST(FunctionGraphTest, ConstantWordsStartAtTheNextBoundaryOfTheData) {
    // Three floats take 6 words. At 4 the payload starts at byte 8 and needs no padding; at 6 it
    // starts at byte 10, so one padding word moves the floats to byte 12 and makes 7.
    for (uint64_t at : {4u, 6u}) {
        FunctionGraphWriter writer;
        writer.constant(FunctionValueType_Float3, {0x11, 0x22, 0x33});
        const auto data = placed(writer, at);
        // The header sits at at + 2; the payload at at + 4 is aligned when at is.
        const FunctionNodeHeader header{uint16_t(data[at + 2] | data[at + 3] << 8)};
        EXPECT_EQ(header.payloadWords(), at % 4 == 0 ? 6u : 7u) << at;
        FunctionGraph graph;
        ASSERT_FALSE(decode(graph, data, at));
        EXPECT_EQ(graph.nodes[0].payload[1], 0x22u);
        // Two bytes of node count, two of header, then the payload with its padding: 16 bytes at
        // position 4, 18 at position 6.
        EXPECT_EQ(graph.storedBytes, 4u + 2 * header.payloadWords());
    }
}

TEST(FunctionGraphTest, AppendConstantAddsAFloat1Constant) {
    FunctionGraph graph;
    graph.appendConstant(0.5f);
    ASSERT_EQ(graph.nodeCount(), 1u);
    EXPECT_EQ(graph.nodes[0].type, uint32_t(FunctionNodeType_Constant));
    EXPECT_EQ(graph.nodes[0].valueType, uint32_t(FunctionValueType_Float1));
    // The payload keeps the float's bit pattern, not a converted number: these are the bits of
    // 0.5f.
    EXPECT_EQ(graph.nodes[0].payload[0], 0x3F000000u);
    EXPECT_EQ(graph.nodes[0].inputCount, 0u);
}

// Nodes 1, 2, 4 and 7 are read by nothing. They leave gaps in the numbering, so a region start can
// only come out right by following inputs, not by taking a neighbouring index.
TEST(FunctionGraphTest, LoopsMarkTheirRegions) {
    FunctionGraphWriter writer;
    const uint32_t init = writer.constant(0.0f); // 0
    writer.constant(1.0f); // 1
    writer.constant(2.0f); // 2
    const uint32_t b = writer.constant(3.0f); // 3
    writer.constant(4.0f); // 4
    const uint32_t c = writer.constant(5.0f); // 5
    const uint32_t condition = writer.node(FunctionNodeType_Less, FunctionValueType_Boolean, {c, c}); // 6
    writer.constant(6.0f); // 7
    const uint32_t body = writer.node(FunctionNodeType_Negate, FunctionValueType_Float1, {b}); // 8
    // The condition reaches down to node 5 and the body, through node 8, to node 3, so the region
    // starts at 3. The init, node 0, is lower still but runs before the loop and must not pull the
    // start down.
    const uint32_t first = writer.loop(init, condition, body, 0, FunctionValueType_Float1); // 9
    const uint32_t counted = writer.loop(kNone, kNone, body, 3, FunctionValueType_Float1); // 10
    // Nested: the body is the counted loop, so the region start is found through node 10 and node
    // 8, again at node 3.
    const uint32_t later = writer.loop(init, condition, counted, 0, FunctionValueType_Float1); // 11
    const FunctionGraph graph = decoded(writer);
    // Exact comparisons: the condition and the start nodes are shared by several loops, yet each
    // carries just its one flag. Both the condition's lowest node and the body's lowest node are
    // marked as starts.
    EXPECT_EQ(graph.nodes[condition].flags, uint32_t(FunctionNodeFlag_LoopCondition));
    EXPECT_EQ(graph.nodes[c].flags, uint32_t(FunctionNodeFlag_LoopRegionStart));
    EXPECT_EQ(graph.nodes[b].flags, uint32_t(FunctionNodeFlag_LoopRegionStart));
    ASSERT_EQ(graph.loops.size(), 3u);
    // Highest Loop node first; a loop without condition starts at its body's lowest node.
    EXPECT_EQ(graph.loops[0].loopNode, later);
    EXPECT_EQ(graph.loops[0].regionStart, b);
    EXPECT_EQ(graph.loops[1].loopNode, counted);
    EXPECT_EQ(graph.loops[1].regionStart, b);
    EXPECT_EQ(graph.loops[2].loopNode, first);
    EXPECT_EQ(graph.loops[2].regionStart, b);
    EXPECT_EQ(graph.nodes[counted].payload[0], 3u);
    EXPECT_EQ(lowestReachableNode(graph, later), init); // the init too
    EXPECT_EQ(lowestReachableNode(graph, condition), c);
    EXPECT_EQ(lowestReachableNode(graph, kNoNode), kNoNode);
}

// One malformed graph, stored from position 0, and the exact text of its refusal.
struct RefusedCase {
    const char* name;
    std::vector<uint8_t> data;
    std::string reason;
};

// Writes each word low byte first and checks nothing, so that graphs the decoder must refuse can
// be spelled out. The first word is the node count.
std::vector<uint8_t> rawGraph(std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> data;
    for (uint16_t word : words) {
        data.push_back(uint8_t(word));
        data.push_back(uint8_t(word >> 8));
    }
    return data;
}

// Packs a node header word; `words` is the payload length the node claims, which the cases below
// set apart from what really follows.
uint16_t header(uint32_t type, uint32_t valueType, uint32_t words) {
    return FunctionNodeHeader::make(type, valueType, words).word;
}

TEST(FunctionGraphTest, MalformedGraphsAreRefusedWithAReason) {
    // Each graph is sound up to the one fault it tests, so that no other check refuses it first.
    // For example, "missing node" counts two nodes but ends after a complete first one, and "short
    // constant" gives 4 words where four floats need 8. At position 0 the first payload starts at
    // byte 4, so a constant there needs no padding.
    const std::vector<RefusedCase> cases = {
        {"no count", {0x01}, "its node count lies outside the assembly data"},
        {"missing node", rawGraph({2, header(0, 4, 2), 0, 0}), "node 1 lies outside the assembly data"},
        {"payload outside", rawGraph({1, header(18, 4, 3), 0}), "node 0 reaches outside the assembly data"},
        {"short constant", rawGraph({1, header(0, 7, 4), 0, 0, 0, 0}), "node 0 has a payload too short for its type"},
        {"short boolean", rawGraph({1, header(0, 1, 0)}), "node 0 has a payload too short for its type"},
        {"short input", rawGraph({1, header(2, 4, 1), 0}), "node 0 has a payload too short for its type"},
        {"short set", rawGraph({2, header(0, 4, 2), 0, 0, header(6, 4, 1), 0}),
         "node 1 has a payload too short for its type"},
        {"short loop", rawGraph({1, header(11, 4, 3), 0xFFFF, 0xFFFF, 0xFFFF}),
         "node 0 has a payload too short for its type"},
        {"short sample", rawGraph({1, header(52, 7, 1), 0xFFFF}), "node 0 has a payload too short for its type"},
        {"reads itself", rawGraph({1, header(23, 4, 1), 0}), "node 0 reads node 0, which does not come before it"},
        {"reads a later node", rawGraph({2, header(23, 4, 1), 1, header(0, 4, 2), 0, 0}),
         "node 0 reads node 1, which does not come before it"},
        {"parameter beyond the header", rawGraph({1, header(1, 5, 1), 15}),
         "node 0 reads parameter word 15, beyond the parameter words"},
        {"loop without an end", rawGraph({2, header(0, 4, 2), 0, 0, header(11, 4, 6), 0, 0xFFFF, 0, 0, 0, 0}),
         "the loop of node 1 has neither a condition nor a pass count and would never end"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        FunctionGraph graph;
        const auto refused = decode(graph, c.data, 0);
        // Must be fatal: the next line dereferences the reason.
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, c.reason);
    }
}

// Each parameter stays within words 0 to 15: one lane at 15 uses the last word alone, and four
// lanes at 12 use 12 to 15.
TEST(FunctionGraphTest, TheLastParameterWordAndParameterZeroAreAccepted) {
    FunctionGraphWriter writer;
    writer.parameter(15, FunctionValueType_Float1);
    writer.parameter(12, FunctionValueType_Float4);
    writer.parameter(0, FunctionValueType_Float4);
    EXPECT_EQ(decoded(writer).nodeCount(), 3u);
}

TEST(FunctionGraphTest, ChainsUpToTheDepthLimitAreAcceptedAndDeeperOnesRefused) {
    for (uint32_t depth : {kMaxGraphDepth, kMaxGraphDepth + 1}) {
        FunctionGraphWriter writer;
        uint32_t last = writer.constant(1.0f);
        // Starts at 1 because the constant is the chain's first node, so the chain has exactly
        // `depth` nodes.
        for (uint32_t i = 1; i < depth; ++i) last = writer.node(FunctionNodeType_Negate, FunctionValueType_Float1, {last});
        FunctionGraph graph;
        const auto refused = decode(graph, placed(writer));
        if (depth == kMaxGraphDepth) {
            EXPECT_FALSE(refused);
        } else {
            ASSERT_TRUE(refused);
            // With 1025 nodes in the chain, the last one, node 1024, is the first to pass the
            // limit.
            EXPECT_EQ(*refused, "node 1024 lies deeper than 1024 nodes");
        }
    }
}

TEST(FunctionGraphTest, MoreLoopsThanACompilerCanKeepOpenAreRefused) {
    for (uint32_t loops : {kMaxGraphLoops, kMaxGraphLoops + 1}) {
        FunctionGraphWriter writer;
        const uint32_t body = writer.constant(1.0f);
        // The loops share one body and don't read each other, so the graph stays shallow and the
        // depth limit can't be what refuses it. The pass count of 1 gives each loop an end.
        for (uint32_t i = 0; i < loops; ++i) writer.loop(kNone, kNone, body, 1, FunctionValueType_Float1);
        FunctionGraph graph;
        const auto refused = decode(graph, placed(writer));
        EXPECT_EQ(bool(refused), loops > kMaxGraphLoops) << loops;
    }
}

TEST(FunctionGraphTest, ValueTypeProperties) {
    struct Row {
        uint32_t valueType, components;
        bool integer;
        uint32_t valueClass;
    };
    // Covers the edges of each class. Types 0, 3, 12 and 15 have no components but still belong to
    // a class; 12 and 15 class as integer although isIntegerValueType denies them.
    const Row rows[] = {{0, 0, false, kValueClassBoolean},   {1, 1, false, kValueClassBoolean},
                        {2, 1, true, kValueClassInteger},    {3, 0, false, kValueClassFloat},
                        {4, 1, false, kValueClassFloat},     {7, 4, false, kValueClassFloat},
                        {8, 1, true, kValueClassInteger},    {11, 4, true, kValueClassInteger},
                        {12, 0, false, kValueClassInteger},  {15, 0, false, kValueClassInteger}};
    for (const Row& row : rows) {
        EXPECT_EQ(valueTypeComponents(row.valueType), row.components) << row.valueType;
        EXPECT_EQ(isIntegerValueType(row.valueType), row.integer) << row.valueType;
        EXPECT_EQ(valueClassOf(row.valueType), row.valueClass) << row.valueType;
    }
    // The class sits above the low 16 bits, which are ignored (0x25 here), as one bit per class:
    // 1, 2 and 4 give codes 1, 2 and 3. Two bits at once, 0x30000, name no single class and give
    // 0.
    EXPECT_EQ(valueClassCode(0x10000 | 0x25), 1u);
    EXPECT_EQ(valueClassCode(0x20000), 2u);
    EXPECT_EQ(valueClassCode(0x40000), 3u);
    EXPECT_EQ(valueClassCode(0x30000), 0u);
}

} // namespace
} // namespace korvalith::testing
