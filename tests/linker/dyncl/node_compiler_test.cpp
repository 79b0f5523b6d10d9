// What single nodes compile to on every backend, run by the
// intermediate-form interpreter: the examples of the node compiler and the
// lowerings, the mends (booleans compare as booleans, pow of a zero base,
// nodes that yield nothing read zero, an unbounded loop in a branch not
// taken ends), random numbers, image sampling, and that no backend is
// handed an opcode its capability table says it cannot execute.
#include "linker/dyncl/ir/graph_compiler.h"
#include "tests/support/function_oracles/oracle_runs.h"
#include "tests/support/function_oracles/random_function_graph.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

constexpr uint32_t f(float value) { return std::bit_cast<uint32_t>(value); }
constexpr uint32_t kTrue = 0xFFFFFFFF;
const float kInfinity = std::numeric_limits<float>::infinity();

uint32_t resultOn(const BackendUnderTest& backend, const FunctionGraphWriter& writer, const FunctionWorld& world = {}) {
    return runCompiled(backend, decodeWritten(writer), world).results.at(0);
}

bool emits(const BackendUnderTest& backend, const FunctionGraphWriter& writer, uint32_t opcode,
           const FunctionWorld& world = {}) {
    const CompiledRun run = runCompiled(backend, decodeWritten(writer), world);
    return std::any_of(run.code.begin(), run.code.end(), [&](const IrInstruction& ins) { return ins.opcode == opcode; });
}

struct NodeCase {
    const char* name;
    FunctionGraphWriter graph;
    uint32_t expected;
    bool cpuOnly = false; // a lowering the GPU backends leave to their native opcode
};

FunctionGraphWriter unary(uint32_t type, float a, uint32_t valueType = FunctionValueType_Float1) {
    FunctionGraphWriter writer;
    writer.node(type, valueType, {writer.constant(a)});
    return writer;
}

FunctionGraphWriter binary(uint32_t type, float a, float b, uint32_t valueType = FunctionValueType_Float1) {
    FunctionGraphWriter writer;
    const uint32_t x = writer.constant(a), y = writer.constant(b);
    writer.node(type, valueType, {x, y});
    return writer;
}

FunctionGraphWriter integers(uint32_t type, int32_t a, int32_t b) {
    FunctionGraphWriter writer;
    const uint32_t x = writer.constantInteger(a), y = writer.constantInteger(b);
    writer.node(type, FunctionValueType_Integer1, {x, y});
    return writer;
}

std::vector<NodeCase> nodeCases() {
    std::vector<NodeCase> cases;
    {
        FunctionGraphWriter writer;
        writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {writer.constant(2.5f), kNone});
        cases.push_back({"an unconnected input reads zero", writer, f(2.5f)});
    }
    cases.push_back({"sqrt of a negative number", unary(FunctionNodeType_Sqrt, -4.0f), 0});
    cases.push_back({"cast to an integer rounds down", unary(FunctionNodeType_Cast, -1.5f, FunctionValueType_Integer1),
                     f(-2.0f)});
    cases.push_back({"integer division truncates", integers(FunctionNodeType_Divide, -7, 2), f(-3.0f)});
    cases.push_back({"integer remainder", integers(FunctionNodeType_Modulo, -7, 2), f(1.0f)});
    {
        FunctionGraphWriter writer;
        writer.node(FunctionNodeType_Sequence, FunctionValueType_Float1, {});
        cases.push_back({"an empty sequence is zero", writer, 0});
    }
    {
        FunctionGraphWriter writer;
        writer.node(57, FunctionValueType_Float1, {writer.constant(3.0f)});
        cases.push_back({"a type above 54 is zero", writer, 0});
    }
    {
        FunctionGraphWriter writer;
        const uint32_t nothing = writer.node(FunctionNodeType_Reserved25, FunctionValueType_Float1, {});
        writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {nothing, writer.constant(4.0f)});
        cases.push_back({"a node that yields nothing reads zero", writer, f(4.0f)});
    }
    {
        FunctionGraphWriter writer;
        const uint32_t yes = writer.constantBoolean(true);
        writer.node(FunctionNodeType_Equal, FunctionValueType_Boolean, {yes, yes});
        cases.push_back({"Equal(true, true)", writer, kTrue});
    }
    {
        FunctionGraphWriter writer;
        const uint32_t yes = writer.constantBoolean(true);
        writer.node(FunctionNodeType_NotEqual, FunctionValueType_Boolean, {yes, yes});
        cases.push_back({"NotEqual(true, true)", writer, 0});
    }
    cases.push_back({"(-2)^3", binary(FunctionNodeType_Pow, -2.0f, 3.0f), f(-8.0f)});
    cases.push_back({"(-2)^2", binary(FunctionNodeType_Pow, -2.0f, 2.0f), f(4.0f)});
    cases.push_back({"(-2)^0.5", binary(FunctionNodeType_Pow, -2.0f, 0.5f), 0});
    cases.push_back({"0^3", binary(FunctionNodeType_Pow, 0.0f, 3.0f), 0});
    cases.push_back({"0^-1", binary(FunctionNodeType_Pow, 0.0f, -1.0f), f(kInfinity)});
    cases.push_back({"0^0", binary(FunctionNodeType_Pow, 0.0f, 0.0f), f(1.0f)});
    cases.push_back({"log 0 on the CPU", unary(FunctionNodeType_Log, 0.0f), 0, true});
    cases.push_back({"log -3 on the CPU", unary(FunctionNodeType_Log, -3.0f), 0, true});
    cases.push_back({"exp 200", unary(FunctionNodeType_Exp, 200.0f), f(kInfinity)});
    cases.push_back({"exp -200", unary(FunctionNodeType_Exp, -200.0f), 0});
    cases.push_back({"exp2 1000 is clamped", unary(FunctionNodeType_Exp2, 1000.0f), f(std::ldexp(1.0f, 126)), true});
    cases.push_back({"floor -1.5", unary(FunctionNodeType_Floor, -1.5f), f(-2.0f)});
    cases.push_back({"floor 2", unary(FunctionNodeType_Floor, 2.0f), f(2.0f)});
    cases.push_back({"ceil -0.5 is zero", unary(FunctionNodeType_Ceil, -0.5f), f(-0.0f)});
    return cases;
}

TEST(NodeCompilerTest, NodesComputeWhatTheyMeanOnEveryBackend) {
    for (const BackendUnderTest& backend : backendsUnderTest()) {
        for (const NodeCase& c : nodeCases()) {
            if (c.cpuOnly && backend.target.gpu && backend.backend != BackendKind::Sse) continue;
            uint32_t expected = c.expected;
            // Without SSE4.1, ceil goes through the integer conversion and loses the sign of zero.
            if (std::string(c.name) == "ceil -0.5 is zero" && backend.target.sse41 == 0 &&
                backend.backend == BackendKind::Sse)
                expected = 0;
            EXPECT_EQ(resultOn(backend, c.graph), expected) << backend.name << ": " << c.name;
        }
    }
}

TEST(NodeCompilerTest, RoundingWithoutSse41OverflowsAsCvttps2dqDoes) {
    const BackendUnderTest sse2 = backendsUnderTest()[1];
    ASSERT_EQ(sse2.target.sse41, 0u);
    // CVTTPS2DQ gives 0x80000000 out of range: floor(3e9) is -2^31 there.
    EXPECT_EQ(resultOn(sse2, unary(FunctionNodeType_Floor, 3e9f)), f(-2147483648.0f));
    EXPECT_EQ(resultOn(backendsUnderTest()[0], unary(FunctionNodeType_Floor, 3e9f)), f(3e9f));
}

TEST(NodeCompilerTest, LoopsRunTheirPassesAndLeaveOnTheirCondition) {
    for (const BackendUnderTest& backend : backendsUnderTest()) {
        // count + 2 per pass, three passes, from 1.
        FunctionGraphWriter counted;
        const uint32_t start = counted.setVariable(FunctionNodeType_SetLocalVariable, 0, counted.constant(1.0f),
                                                   FunctionValueType_Float1);
        const uint32_t add = counted.node(
            FunctionNodeType_Add, FunctionValueType_Float1,
            {counted.getVariable(FunctionNodeType_GetLocalVariable, 0, FunctionValueType_Float1), counted.constant(2.0f)});
        counted.loop(start, kNone, counted.setVariable(FunctionNodeType_SetLocalVariable, 0, add, FunctionValueType_Float1),
                     3, FunctionValueType_Float1);
        EXPECT_EQ(resultOn(backend, counted), f(7.0f)) << backend.name;
        // Doubling until the value reaches 100: 1, 2, ..., 128 checked, left at 128.
        FunctionGraphWriter conditional;
        const uint32_t begin = conditional.setVariable(FunctionNodeType_SetGlobalVariable, 2, conditional.constant(1.0f),
                                                       FunctionValueType_Float1);
        const uint32_t stop = conditional.node(
            FunctionNodeType_Greater, FunctionValueType_Boolean,
            {conditional.getVariable(FunctionNodeType_GetGlobalVariable, 2, FunctionValueType_Float1),
             conditional.constant(100.0f)});
        const uint32_t doubled = conditional.node(
            FunctionNodeType_Multiply, FunctionValueType_Float1,
            {conditional.getVariable(FunctionNodeType_GetGlobalVariable, 2, FunctionValueType_Float1),
             conditional.constant(2.0f)});
        const uint32_t loop = conditional.loop(
            begin, stop, conditional.setVariable(FunctionNodeType_SetGlobalVariable, 2, doubled, FunctionValueType_Float1),
            0, FunctionValueType_Float1);
        conditional.node(FunctionNodeType_Add, FunctionValueType_Float1,
                         {loop, conditional.getVariable(FunctionNodeType_GetGlobalVariable, 2, FunctionValueType_Float1)});
        EXPECT_EQ(resultOn(backend, conditional), f(256.0f)) << backend.name;
    }
}

TEST(NodeCompilerTest, AnUnboundedLoopInABranchNotTakenEnds) {
    // The loop's stores are masked by its branch: without leaving with the
    // branch, its condition would never change.
    FunctionGraphWriter writer;
    const uint32_t taken = writer.input(1, FunctionValueType_Boolean);
    const uint32_t begin =
        writer.setVariable(FunctionNodeType_SetLocalVariable, 0, writer.constant(0.0f), FunctionValueType_Float1);
    const uint32_t stop = writer.node(
        FunctionNodeType_GreaterEqual, FunctionValueType_Boolean,
        {writer.getVariable(FunctionNodeType_GetLocalVariable, 0, FunctionValueType_Float1), writer.constant(3.0f)});
    const uint32_t step = writer.setVariable(
        FunctionNodeType_SetLocalVariable, 0,
        writer.node(FunctionNodeType_Add, FunctionValueType_Float1,
                    {writer.getVariable(FunctionNodeType_GetLocalVariable, 0, FunctionValueType_Float1),
                     writer.constant(1.0f)}),
        FunctionValueType_Float1);
    const uint32_t loop = writer.loop(begin, stop, step, 0, FunctionValueType_Float1);
    writer.node(FunctionNodeType_IfElse, FunctionValueType_Float1, {taken, loop, writer.constant(9.0f)});
    for (const BackendUnderTest& backend : backendsUnderTest()) {
        FunctionWorld world;
        world.inputs[1] = {0};
        EXPECT_EQ(resultOn(backend, writer, world), f(9.0f)) << backend.name;
        world.inputs[1] = {kTrue};
        EXPECT_EQ(resultOn(backend, writer, world), f(3.0f)) << backend.name;
    }
}

TEST(NodeCompilerTest, RandomNumbersFollowTheGeneratorOfTheResultMode) {
    for (uint32_t mode : {0u, 1u, 8u}) {
        FunctionWorld world;
        world.seed = 0x1234567;
        world.resultMode = mode;
        world.parameters[8] = f(3.0f);
        world.parameters[9] = f(5.0f);
        FunctionGraphWriter writer;
        const uint32_t first = writer.node(FunctionNodeType_Random, FunctionValueType_Float1, {writer.constant(10.0f)});
        // A draw in a branch not taken leaves the state.
        const uint32_t skipped = writer.node(FunctionNodeType_Random, FunctionValueType_Float1, {writer.constant(1.0f)});
        const uint32_t never = writer.node(FunctionNodeType_IfElse, FunctionValueType_Float1,
                                           {writer.constantBoolean(false), skipped, writer.constant(0.0f)});
        const uint32_t second = writer.node(FunctionNodeType_Random, FunctionValueType_Float1, {writer.constant(1.0f)});
        writer.node(FunctionNodeType_Compose13, FunctionValueType_Float3, {first, never, second});
        uint32_t state = initialRandomState(world);
        const float expectedFirst = nextRandomUnit(state, mode) * 10.0f;
        const float expectedSecond = nextRandomUnit(state, mode);
        for (const BackendUnderTest& backend : backendsUnderTest()) {
            const CompiledRun run = runCompiled(backend, decodeWritten(writer), world);
            const std::vector<uint32_t> expected = asStored({f(expectedFirst), 0, f(expectedSecond)}, mode);
            EXPECT_EQ(compareResults(expected, run.results), "") << backend.name << " mode " << mode;
            EXPECT_TRUE(expectedFirst >= 0.0f && expectedFirst < 10.0f);
        }
    }
    // Per-pixel programs hash the pixel position into the state.
    FunctionWorld a, b;
    a.resultMode = b.resultMode = 1;
    a.parameters[8] = f(1.0f);
    b.parameters[8] = f(2.0f);
    EXPECT_NE(initialRandomState(a), initialRandomState(b));
    a.resultMode = 0;
    EXPECT_EQ(initialRandomState(a), a.seed);
}

TEST(NodeCompilerTest, SamplesAreSharedByTheLanesOfANode) {
    FunctionWorld world;
    world.images.push_back({2, 2, 1u << 21, {f(0.1f), f(0.2f), f(0.3f), f(0.4f)}}); // grey float
    world.images.push_back({1, 1, 1, {30, 60, 90, 255}}); // colour 8-bit
    auto sampleGraph = [](uint32_t type, uint32_t image, uint32_t valueType, uint32_t lanes) {
        FunctionGraphWriter writer;
        const uint32_t position = writer.constant(FunctionValueType_Float2, {f(0.75f), f(0.25f)});
        const uint32_t sample = writer.sample(type, position, image, 0, valueType);
        if (lanes != 4) writer.swizzle(sample, lanes, FunctionValueType_Float1);
        return writer;
    };
    for (const BackendUnderTest& backend : backendsUnderTest()) {
        FunctionWorld target = world;
        target.gpuTarget = backend.target.gpu;
        const CompiledRun grey = runCompiled(backend, decodeWritten(sampleGraph(FunctionNodeType_SampleColor, 0,
                                                                                FunctionValueType_Float4, 4)),
                                             target);
        EXPECT_EQ(compareResults({f(0.2f), f(0.2f), f(0.2f), f(1.0f)}, grey.results), "") << backend.name;
        // Only the alpha lane: the constant 1, no sampling at all.
        const FunctionGraphWriter alpha = sampleGraph(FunctionNodeType_SampleColor, 0, FunctionValueType_Float4, 3);
        EXPECT_EQ(resultOn(backend, alpha, target), f(1.0f)) << backend.name;
        EXPECT_FALSE(emits(backend, alpha, IrOp_SelectImage, target) || emits(backend, alpha, IrOp_TextureSample, target))
            << backend.name;
        const float mean = (30.0f / 255 + (90.0f / 255 + 60.0f / 255)) * (1.0f / 3);
        const uint32_t channels = resultOn(
            backend, sampleGraph(FunctionNodeType_SampleGrayscale, 1, FunctionValueType_Float1, 0), target);
        EXPECT_NEAR(std::bit_cast<float>(channels), mean, 1e-6f) << backend.name;
    }
}

TEST(NodeCompilerTest, CpuSamplingFindsTexelsAsTheEngineLaysThemOut) {
    // Column x holds x + 10 y in an 8 x 4 grey 16-bit image (CPU tiles).
    FunctionWorld world;
    TestImage image{8, 4, 0, {}};
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x) image.texels.push_back(x + 10 * y);
    world.images.push_back(image);
    auto at = [&](float u, float v, uint32_t flags) {
        FunctionGraphWriter writer;
        const uint32_t position = writer.constant(FunctionValueType_Float2, {f(u), f(v)});
        writer.sample(FunctionNodeType_SampleGrayscale, position, 0, flags, FunctionValueType_Float1);
        return std::bit_cast<float>(resultOn(backendsUnderTest()[0], writer, world)) * 32767.0f;
    };
    EXPECT_NEAR(at(-0.0f, 0.5f, 0), 20.0f, 1e-3f); // -0 reads column 0
    EXPECT_NEAR(at(-0.01f, 0.5f, 0), 27.0f, 1e-3f); // just below 0: column -1, wrapped to 7
    EXPECT_NEAR(at(-0.01f, 0.5f, 2), 20.0f, 1e-3f); // clamped to column 0
    EXPECT_NEAR(at(5.5f / 8, 1.5f / 4, 1), 15.0f, 1e-3f); // bilinear at a texel centre is the texel
    EXPECT_NEAR(at(6.0f / 8, 1.5f / 4, 1), 15.5f, 1e-3f);
    // The same image in rows for a GPU engine's fallback code.
    const BackendUnderTest fallback = backendsUnderTest()[3];
    ASSERT_TRUE(fallback.target.gpu);
    FunctionWorld rows = world;
    rows.gpuTarget = true;
    FunctionGraphWriter writer;
    const uint32_t position = writer.constant(FunctionValueType_Float2, {f(5.5f / 8), f(2.5f / 4)});
    writer.sample(FunctionNodeType_SampleGrayscale, position, 0, 0, FunctionValueType_Float1);
    EXPECT_EQ(resultOn(fallback, writer, rows), f(25.0f * (1.0f / 255)));
}

TEST(NodeCompilerTest, OpenGlColourTexelsAreSwappedBack) {
    FunctionWorld world;
    world.images.push_back({1, 1, 1, {10, 20, 30, 40}});
    world.openGlTarget = true;
    BackendUnderTest backend = backendsUnderTest()[3];
    backend.target.openGl = true;
    FunctionGraphWriter writer;
    writer.sample(FunctionNodeType_SampleColor, writer.constant(FunctionValueType_Float2, {0, 0}), 0, 0,
                  FunctionValueType_Float4);
    FunctionWorld rows = world;
    rows.gpuTarget = true;
    const CompiledRun run = runCompiled(backend, decodeWritten(writer), rows);
    const float scale = std::bit_cast<float>(0x3B808081u);
    EXPECT_EQ(compareResults({f(10 * scale), f(20 * scale), f(30 * scale), f(40 * scale)}, run.results), "");
}

// Which opcodes a node becomes on each backend: native where the
// capability table says so, the expansion elsewhere.
TEST(NodeCompilerTest, HelpersTakeTheNativeOpcodeOrTheExpansionByTheCapabilityTable) {
    struct Row {
        const char* name;
        FunctionGraphWriter graph;
        uint32_t opcode;
        bool native[6]; // SSE4.1, SSE2, NEON, SSE4.1 for a GPU engine, Direct3D, GLSL
    };
    FunctionGraphWriter select;
    select.node(FunctionNodeType_IfElse, FunctionValueType_Float1,
                {select.input(1, FunctionValueType_Boolean), select.constant(1.5f), select.constant(3.5f)});
    const std::vector<Row> rows = {
        {"select", select, IrOp_Select, {false, false, true, false, true, true}},
        {"floor", unary(FunctionNodeType_Floor, 1.5f), IrOp_Floor, {true, false, true, true, true, true}},
        {"negate", unary(FunctionNodeType_Negate, 1.5f), IrOp_Negate, {false, false, true, false, true, true}},
        {"abs", unary(FunctionNodeType_Abs, 1.5f), IrOp_Abs, {false, false, true, false, true, true}},
        {"log", unary(FunctionNodeType_Log, 1.5f), IrOp_Log, {false, false, false, false, false, true}},
        {"log via log2", unary(FunctionNodeType_Log, 1.5f), IrOp_Log2, {false, false, false, false, true, false}},
        {"exp2", unary(FunctionNodeType_Exp2, 1.5f), IrOp_Exp2, {false, false, false, false, true, true}},
        {"sin", unary(FunctionNodeType_Sin, 1.5f), IrOp_Sin, {false, false, false, false, true, true}},
        {"atan2", unary(FunctionNodeType_Atan2, 1.5f), IrOp_Atan2, {false, false, false, false, false, true}},
        {"ceil", unary(FunctionNodeType_Ceil, 1.5f), IrOp_Ceil, {true, false, true, true, true, true}},
    };
    const auto backends = backendsUnderTest();
    for (const Row& row : rows)
        for (size_t b = 0; b < backends.size(); ++b)
            EXPECT_EQ(emits(backends[b], row.graph, row.opcode), row.native[b]) << row.name << " on " << backends[b].name;
}

TEST(NodeCompilerTest, NoBackendIsHandedAnOpcodeItCannotExecute) {
    RandomFunctionGraphs graphs(0x5EED0004);
    const auto backends = backendsUnderTest();
    for (uint32_t i = 0; i < 300; ++i) {
        const GeneratedFunction generated = graphs.next();
        for (const BackendUnderTest& backend : backends) {
            const uint32_t* traits = backendOpTraits(backend.backend);
            const CompiledRun run = runCompiled(backend, generated.graph, generated.world);
            for (const IrInstruction& ins : run.code) {
                ASSERT_LT(ins.opcode, uint32_t(IrOp_Count));
                const uint32_t word = traits[ins.opcode];
                EXPECT_FALSE(word & BackendOpTraits_Expanded) << backend.name << " opcode " << ins.opcode;
                if (word & BackendOpTraits_NeedsSse41) {
                    EXPECT_EQ(backend.target.sse41, 1u) << ins.opcode;
                }
                EXPECT_NE(ins.opcode, uint32_t(IrOp_Move)) << "moves come from allocation only";
            }
        }
    }
}

} // namespace
} // namespace korvalith::testing
