// Random well-formed function graphs from a fixed seed, each run by the
// reference evaluator, written as bytecode and interpreted, and compiled by
// every backend and interpreted: all give the same result words, to the
// bit (any NaN equals any NaN). Bytecode is compared under the exact float
// semantics; each backend under its own model of the transcendental
// functions and roundings.
#include "tests/support/function_oracles/oracle_runs.h"
#include "tests/support/function_oracles/random_function_graph.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

constexpr uint32_t kGraphs = 2000;

std::string describe(const GeneratedFunction& generated, uint32_t index) {
    std::string text = "graph " + std::to_string(index) + " with " + std::to_string(generated.graph.nodeCount()) +
                       " nodes, result mode " + std::to_string(generated.world.resultMode) + ":";
    for (uint32_t n = 0; n < generated.graph.nodeCount(); ++n) {
        const FunctionNode& node = generated.graph.nodes[n];
        text += " [" + std::to_string(n) + "] t" + std::to_string(node.type) + "/v" + std::to_string(node.valueType);
        for (uint32_t input : generated.graph.inputs(node)) text += " " + std::to_string(int32_t(input));
    }
    return text;
}

// The first node whose value the two runs disagree on, by the smallest
// failing prefix of the graph.
template <typename Run>
std::string firstDifference(const FunctionGraph& graph, Run run) {
    for (uint32_t last = 0; last < graph.nodeCount(); ++last) {
        const FunctionGraph prefix = prefixGraph(graph, last);
        std::string difference;
        try {
            difference = run(prefix);
        } catch (const std::exception& error) {
            difference = error.what();
        }
        if (!difference.empty())
            return "first at node " + std::to_string(last) + " (type " + std::to_string(graph.nodes[last].type) +
                   "): " + difference;
    }
    return "no prefix differs";
}

TEST(OracleAgreementTest, BytecodeComputesWhatTheReferenceDoes) {
    RandomFunctionGraphs graphs(0x5EED0001);
    const FloatSemantics exact(MathModel::Exact);
    for (uint32_t i = 0; i < kGraphs; ++i) {
        const GeneratedFunction generated = graphs.next();
        auto compare = [&](const FunctionGraph& graph) {
            return compareResults(evaluateFunctionGraph(graph, generated.world, exact),
                                  runBytecodeOf(graph, generated.world, exact).stack);
        };
        const std::string difference = compare(generated.graph);
        ASSERT_TRUE(difference.empty()) << difference << "\n"
                                        << firstDifference(generated.graph, compare) << "\n"
                                        << describe(generated, i);
    }
}

class BackendAgreementTest : public ::testing::TestWithParam<size_t> {};

TEST_P(BackendAgreementTest, CompiledCodeComputesWhatTheReferenceDoesUnderTheBackendsModel) {
    const BackendUnderTest backend = backendsUnderTest()[GetParam()];
    const FloatSemantics semantics = FloatSemantics::forBackend(backend.backend, backend.target.sse41 == 1);
    RandomFunctionGraphs graphs(0x5EED0002 + GetParam());
    for (uint32_t i = 0; i < kGraphs; ++i) {
        GeneratedFunction generated = graphs.next();
        generated.world.gpuTarget = backend.target.gpu;
        auto compare = [&](const FunctionGraph& graph) {
            return compareResults(
                asStored(evaluateFunctionGraph(graph, generated.world, semantics), generated.world.resultMode,
                         semantics),
                runCompiled(backend, graph, generated.world).results);
        };
        const std::string difference = compare(generated.graph);
        ASSERT_TRUE(difference.empty()) << backend.name << ": " << difference << "\n"
                                        << firstDifference(generated.graph, compare) << "\n"
                                        << describe(generated, i);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBackend, BackendAgreementTest, ::testing::Range<size_t>(0, 6));

TEST(OracleAgreementTest, SeedFunctionsSeedAlikeInBytecodeAndCompiledCode) {
    RandomFunctionGraphs graphs(0x5EED0003);
    const FloatSemantics exact(MathModel::Exact);
    GeneratorOptions options;
    options.seedFunction = true;
    const BackendUnderTest backend = backendsUnderTest()[0];
    for (uint32_t i = 0; i < 500; ++i) {
        const GeneratedFunction seed = graphs.next(options);
        const GeneratedFunction main = graphs.next();
        FunctionWorld world = main.world;
        world.addInputsOf(seed.world);
        const bool absolute = i % 2 == 0;
        const uint32_t expected = evaluateSeedFunction(seed.graph, world, exact, absolute);
        const BytecodeOutcome ran = runBytecodeOf(main.graph, world, exact, &seed.graph, absolute);
        EXPECT_EQ(ran.seed, expected) << describe(seed, i);
        const CompiledRun compiled = runCompiled(backend, main.graph, world, &seed.graph, absolute);
        EXPECT_EQ(compiled.seed, expected) << describe(seed, i);
        // The main function draws from the stream of the seed the seed part left.
        FunctionWorld seeded = world;
        seeded.seed = expected;
        EXPECT_EQ(compareResults(evaluateFunctionGraph(main.graph, seeded, exact), ran.stack), "") << describe(main, i);
    }
}

} // namespace
} // namespace korvalith::testing
