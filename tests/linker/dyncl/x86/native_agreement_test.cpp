// Generated machine code against the oracles. Random well-formed function
// graphs from a fixed seed (loops, branches, variables, random numbers and
// image samples among them) are compiled by the SSE backend for SSE4.1 and
// SSE2-only targets and run against guard pages: the result words and the
// seed equal those of the same instructions interpreted and of the
// reference evaluator under the backend's float model, to the bit (any NaN
// equal to any NaN); objdump decodes every function cleanly, and the
// SSE2-only functions hold no SSE4.1 instruction; under the System V and
// the Windows conventions. Against exact
// mathematics the transcendental functions stay within the errors measured
// for their polynomials.
#include "tests/support/disassembly.h"
#include "tests/support/function_oracles/native_runs.h"
#include "tests/support/function_oracles/oracle_runs.h"
#include "tests/support/function_oracles/random_function_graph.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

constexpr uint32_t kSse41 = 0x101, kSse2Only = 0x001, kSse41Windows = 0x103;

struct NativeTarget {
    uint32_t cpuTarget;
    const char* name;
    uint32_t graphs;
};

std::string describe(const GeneratedFunction& generated, uint32_t index) {
    std::string text = "graph " + std::to_string(index) + ", result mode " + std::to_string(generated.world.resultMode) + ":";
    for (uint32_t n = 0; n < generated.graph.nodeCount(); ++n) {
        const FunctionNode& node = generated.graph.nodes[n];
        text += " [" + std::to_string(n) + "] t" + std::to_string(node.type) + "/v" + std::to_string(node.valueType);
    }
    return text;
}

// Functions laid out as a NativeCodeBlock holds them, each from a multiple
// of 16; the gaps hold INT3 so that objdump never joins a gap to the next
// function.
struct CodeBlock {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> starts;

    void append(const std::vector<uint8_t>& function) {
        starts.push_back(bytes.size());
        bytes.insert(bytes.end(), function.begin(), function.end());
        while (bytes.size() % 16 != 0) bytes.push_back(0xCC);
    }
};

class NativeAgreementTest : public ::testing::TestWithParam<NativeTarget> {};

TEST_P(NativeAgreementTest, MachineCodeComputesWhatTheInterpreterAndTheReferenceDo) {
    const CompileTarget target = makeNativeTarget(GetParam().cpuTarget);
    const FloatSemantics semantics = FloatSemantics::forBackend(BackendKind::Sse, target.sse41 == 1);
    RandomFunctionGraphs graphs(0x5EED0010 + GetParam().cpuTarget);
    CodeBlock block;
    for (uint32_t i = 0; i < GetParam().graphs; ++i) {
        const GeneratedFunction generated = graphs.next();
        const NativeOutcome outcome = runNative(target, generated.graph, generated.world);
        block.append(outcome.function.bytes);
        const std::string interpreted = compareResults(outcome.irResults, outcome.results);
        ASSERT_TRUE(interpreted.empty()) << GetParam().name << ": " << interpreted << "\n" << describe(generated, i);
        ASSERT_EQ(outcome.seed, outcome.irSeed) << GetParam().name << "\n" << describe(generated, i);
        const std::vector<uint32_t> reference =
            asStored(evaluateFunctionGraph(generated.graph, outcome.world, semantics), generated.world.resultMode);
        const std::string evaluated = compareResults(reference, outcome.results);
        ASSERT_TRUE(evaluated.empty()) << GetParam().name << ": " << evaluated << "\n" << describe(generated, i);
    }
    const std::vector<std::string> lines = disassemble(block.bytes);
    EXPECT_EQ(checkDisassembly(lines, block.starts, block.bytes.size()), "");
    const std::vector<std::string> sse41 = sse41Instructions(lines);
    if (target.sse41 == 1) {
        EXPECT_FALSE(sse41.empty()); // rounding, integer minimum and maximum, products
    } else {
        EXPECT_TRUE(sse41.empty()) << sse41.size() << " SSE4.1 instructions, the first: " << sse41[0];
    }
}

TEST_P(NativeAgreementTest, SeedFunctionsLeaveTheSeedTheReferenceComputes) {
    const CompileTarget target = makeNativeTarget(GetParam().cpuTarget);
    const FloatSemantics exact(MathModel::Exact);
    RandomFunctionGraphs graphs(0x5EED0020 + GetParam().cpuTarget);
    GeneratorOptions seedOptions;
    seedOptions.seedFunction = true;
    for (uint32_t i = 0; i < GetParam().graphs / 5; ++i) {
        const GeneratedFunction seed = graphs.next(seedOptions);
        const GeneratedFunction main = graphs.next();
        FunctionWorld world = main.world;
        world.addInputsOf(seed.world);
        const bool absolute = i % 2 == 0;
        const NativeOutcome outcome = runNative(target, main.graph, world, &seed.graph, absolute);
        EXPECT_EQ(outcome.seed, evaluateSeedFunction(seed.graph, outcome.world, exact, absolute)) << describe(seed, i);
        EXPECT_EQ(compareResults(outcome.irResults, outcome.results), "") << describe(main, i);
    }
}

// The engines run the System V convention; the Windows one (xmm6 upward
// kept, another value-block register) runs here through GCC's ms_abi.
INSTANTIATE_TEST_SUITE_P(Targets, NativeAgreementTest,
                         ::testing::Values(NativeTarget{kSse41, "Sse41", 2000}, NativeTarget{kSse2Only, "Sse2", 2000},
                                           NativeTarget{kSse41Windows, "Sse41Windows", 500}),
                         [](const auto& info) { return std::string(info.param.name); });

// The errors measured for the lowerings' polynomials over these ranges
// (400 points each, a second operand spread over its range), with a
// margin; either bound is absolute or relative to the exact value.
struct Transcendental {
    const char* name;
    uint32_t type;
    double low, high; // the first operand; logarithmically spaced when low > 0 and the range spans decades
    double secondLow, secondHigh; // the second operand, when the function has one
    bool relative;
    double bound;
    double (*exact)(double, double);
};

const Transcendental kTranscendentals[] = {
    {"sin", FunctionNodeType_Sin, -100, 100, 0, 0, false, 2e-5, [](double x, double) { return std::sin(x); }},
    {"cos", FunctionNodeType_Cos, -100, 100, 0, 0, false, 2e-5, [](double x, double) { return std::cos(x); }},
    {"tan", FunctionNodeType_Tan, -1.5, 1.5, 0, 0, false, 3e-4, [](double x, double) { return std::tan(x); }},
    {"log", FunctionNodeType_Log, 1e-6, 1e6, 0, 0, false, 2e-6, [](double x, double) { return std::log(x); }},
    {"log2", FunctionNodeType_Log2, 1e-6, 1e6, 0, 0, false, 4e-6, [](double x, double) { return std::log2(x); }},
    {"exp", FunctionNodeType_Exp, -80, 80, 0, 0, true, 2e-7, [](double x, double) { return std::exp(x); }},
    {"exp2", FunctionNodeType_Exp2, -120, 120, 0, 0, true, 5e-7, [](double x, double) { return std::exp2(x); }},
    {"sqrt", FunctionNodeType_Sqrt, 0, 1e6, 0, 0, true, 1.2e-7, [](double x, double) { return std::sqrt(x); }},
    {"pow", FunctionNodeType_Pow, 0.01, 100, -3, 3, true, 2e-6, [](double x, double y) { return std::pow(x, y); }},
    {"atan2", FunctionNodeType_Atan2, -10, 10, -10, 10, false, 3e-4,
     [](double x, double y) { return std::atan2(y, x); }},
};

FunctionGraph transcendentalGraph(uint32_t type) {
    FunctionGraphWriter graph;
    const uint32_t x = graph.input(1, FunctionValueType_Float1);
    const uint32_t y = graph.input(2, FunctionValueType_Float1);
    if (type == FunctionNodeType_Atan2) {
        graph.node(type, FunctionValueType_Float1, {graph.node(FunctionNodeType_Compose13, FunctionValueType_Float2, {x, y})});
    } else if (type == FunctionNodeType_Pow) {
        graph.node(type, FunctionValueType_Float1, {x, y});
    } else {
        graph.node(type, FunctionValueType_Float1, {x});
    }
    return decodeWritten(graph);
}

TEST(NativeAccuracyTest, TranscendentalsStayWithinTheirMeasuredErrors) {
    constexpr uint32_t kPoints = 400;
    for (const uint32_t cpuTarget : {kSse41, kSse2Only}) {
        const CompileTarget target = makeNativeTarget(cpuTarget);
        for (const Transcendental& f : kTranscendentals) {
            const FunctionGraph graph = transcendentalGraph(f.type);
            const bool logarithmic = f.low > 0 && f.high / f.low > 1e3;
            double worst = 0;
            for (uint32_t i = 0; i < kPoints; ++i) {
                const double t = (i + 0.5) / kPoints;
                const double x = logarithmic ? std::exp(std::log(f.low) + (std::log(f.high) - std::log(f.low)) * t)
                                             : f.low + (f.high - f.low) * t;
                // The second operand walks its range at another pace.
                const double y = f.secondLow + (f.secondHigh - f.secondLow) * std::fmod(t * 37.0, 1.0);
                FunctionWorld world;
                world.inputs[1] = {bitsOf(float(x)), 0, 0, 0};
                world.inputs[2] = {bitsOf(float(y)), 0, 0, 0};
                const NativeOutcome outcome = runNative(target, graph, world);
                const double exact = f.exact(double(float(x)), double(float(y)));
                const double error = std::fabs(double(fromBits(outcome.results[0])) - exact);
                worst = std::max(worst, f.relative ? error / std::fabs(exact) : error);
            }
            EXPECT_LE(worst, f.bound) << f.name << (cpuTarget == kSse41 ? " SSE4.1" : " SSE2");
        }
    }
}

} // namespace
} // namespace korvalith::testing
