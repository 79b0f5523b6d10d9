// The deepest graphs decoding accepts compile on a thread with a small
// stack: the walks that recurse along input chains (bytecode components,
// branch hoisting, branch masks of nested IfElse stores) stay within it.
#include "tests/support/function_oracles/oracle_runs.h"

#include <gtest/gtest.h>

#include <pthread.h>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

constexpr size_t kStackBytes = size_t(2) << 20;

// A chain as deep as decoding accepts: nested IfElse nodes, each in the
// then branch of the next, the innermost storing a variable, then Negates.
FunctionGraphWriter deepestGraph() {
    FunctionGraphWriter writer;
    const uint32_t condition = writer.input(1, FunctionValueType_Boolean);
    const uint32_t other = writer.constant(1.0f);
    uint32_t last = writer.setVariable(FunctionNodeType_SetLocalVariable, 0, other, FunctionValueType_Float1);
    for (uint32_t i = 0; i < 400; ++i)
        last = writer.node(FunctionNodeType_IfElse, FunctionValueType_Float1, {condition, last, other});
    while (writer.count() < kMaxGraphDepth + 1)
        last = writer.node(FunctionNodeType_Negate, FunctionValueType_Float1, {last});
    return writer;
}

void* compileEverything(void* result) {
    const FunctionGraph graph = decodeWritten(deepestGraph());
    FunctionWorld world;
    world.inputs[1] = {0xFFFFFFFF};
    const FloatSemantics exact(MathModel::Exact);
    std::vector<uint32_t> values = runBytecodeOf(graph, world, exact).stack;
    for (const BackendUnderTest& backend : backendsUnderTest()) {
        const std::vector<uint32_t> compiled = runCompiled(backend, graph, world).results;
        values.insert(values.end(), compiled.begin(), compiled.end());
    }
    *static_cast<std::vector<uint32_t>*>(result) = values;
    return nullptr;
}

TEST(DeepGraphTest, TheDeepestAcceptedGraphCompilesOnASmallStack) {
    std::vector<uint32_t> values;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackBytes);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, &compileEverything, &values), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // The chain has an odd number of negations of 1.0 under the branch taken.
    ASSERT_EQ(values.size(), 7u);
    const uint32_t negations = kMaxGraphDepth + 1 - 403;
    for (uint32_t value : values) EXPECT_EQ(value, negations % 2 ? 0xBF800000u : 0x3F800000u);
}

} // namespace
} // namespace korvalith::testing
