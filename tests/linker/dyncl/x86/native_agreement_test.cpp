// Random well-formed function graphs from a fixed seed, compiled by the SSE
// backend for SSE4.1 and SSE2-only targets, run as machine code: the result
// words and the seed equal those of the same instructions interpreted, to
// the bit (any NaN equal to any NaN).
#include "tests/support/function_oracles/native_runs.h"
#include "tests/support/function_oracles/oracle_runs.h"
#include "tests/support/function_oracles/random_function_graph.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

constexpr uint32_t kGraphs = 2000;

struct NativeTarget {
    uint32_t cpuTarget;
    const char* name;
};

class NativeAgreementTest : public ::testing::TestWithParam<NativeTarget> {};

TEST_P(NativeAgreementTest, MachineCodeComputesWhatTheInterpreterDoes) {
    const CompileTarget target = makeNativeTarget(GetParam().cpuTarget);
    RandomFunctionGraphs graphs(0x5EED0010 + GetParam().cpuTarget);
    for (uint32_t i = 0; i < kGraphs; ++i) {
        const GeneratedFunction generated = graphs.next();
        const NativeOutcome outcome = runNative(target, generated.graph, generated.world);
        const std::string difference = compareResults(outcome.irResults, outcome.results);
        ASSERT_TRUE(difference.empty()) << GetParam().name << " graph " << i << ": " << difference;
        ASSERT_EQ(outcome.seed, outcome.irSeed) << GetParam().name << " graph " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, NativeAgreementTest,
                         ::testing::Values(NativeTarget{0x101, "SSE4.1"}, NativeTarget{0x001, "SSE2"}),
                         [](const auto& info) { return std::string(info.param.cpuTarget == 0x101 ? "Sse41" : "Sse2"); });

} // namespace
} // namespace korvalith::testing
