// Compile time per function-graph node for graphs of 10, 100 and 1,000
// nodes: the bytecode writer, and the intermediate-form compiler for SSE
// and for GLSL, each against decoding the same graph measured in the same
// iterations. Counters: nanoseconds per node of the stage and of decoding,
// their ratio, and what the stage produces per node (bytecode words or
// instructions); near-linear growth shows as ns_per_node that stays flat
// from 10 to 1,000 nodes. The compilers of a link share its compile state,
// as they do in a link.
#include "linker/layout/binary_writer.h"
#include "linker/dyncl/bytecode/bytecode_writer.h"
#include "linker/dyncl/function_graph.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "tests/support/function_graph_writer.h"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace korvalith::linker::dyncl;
using korvalith::testing::FunctionGraphWriter;
using korvalith::testing::kNone;

namespace {

constexpr uint64_t kGraphAt = 4;

class BenchContext final : public FunctionContext {
public:
    uint32_t translateInputUid(uint32_t uid) override { return uid; }
    std::optional<std::array<uint32_t, 4>> constantInput(uint32_t) override { return std::nullopt; }
    void noteInputRead(uint32_t) override {}
    uint32_t localSlot(VariableAccess, uint32_t variable) override { return variable; }
    void noteSlotUse(SlotClass, uint32_t) override {}
    std::optional<uint32_t> imageDescriptor(uint32_t index) override {
        if (index >= 2) return std::nullopt;
        return index; // image 1 colour, image 0 grey
    }
    uint32_t bindImage(uint32_t index) override { return index; }
};

// A deterministic mix of what real graphs hold: arithmetic on earlier
// nodes, transcendental functions, comparisons feeding IfElse, variables
// stored and read through Sequences, an image sample every 50 nodes and a
// counted loop every 100; the last node sums a few late values.
std::vector<uint8_t> generatedGraph(uint32_t nodeCount) {
    FunctionGraphWriter writer;
    uint64_t state = 0x2545F4914F6CDD1Dull;
    auto next = [&](uint32_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return uint32_t(state % bound);
    };
    std::vector<uint32_t> floats{writer.input(1, FunctionValueType_Float1), writer.parameter(8, FunctionValueType_Float1),
                                 writer.constant(0.75f)};
    auto any = [&] { return floats[floats.size() - 1 - next(std::min<uint32_t>(uint32_t(floats.size()), 16))]; };
    static constexpr uint32_t kBinary[] = {FunctionNodeType_Add, FunctionNodeType_Subtract, FunctionNodeType_Multiply,
                                           FunctionNodeType_Divide, FunctionNodeType_Min, FunctionNodeType_Max,
                                           FunctionNodeType_Pow};
    static constexpr uint32_t kUnary[] = {FunctionNodeType_Sin, FunctionNodeType_Cos, FunctionNodeType_Exp,
                                          FunctionNodeType_Log, FunctionNodeType_Floor, FunctionNodeType_Sqrt,
                                          FunctionNodeType_Abs};
    uint32_t variable = 0;
    // Room for the largest step (a loop takes 6 nodes) and the final node.
    while (writer.count() + 7 < nodeCount) {
        const uint32_t n = writer.count();
        if (n % 100 == 60) {
            const uint32_t id = variable++;
            const uint32_t start = writer.setVariable(FunctionNodeType_SetLocalVariable, id, any(), FunctionValueType_Float1);
            const uint32_t read = writer.getVariable(FunctionNodeType_GetLocalVariable, id, FunctionValueType_Float1);
            const uint32_t body = writer.setVariable(
                FunctionNodeType_SetLocalVariable, id,
                writer.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {read, writer.constant(1.5f)}),
                FunctionValueType_Float1);
            floats.push_back(writer.loop(start, kNone, body, 4, FunctionValueType_Float1));
        } else if (n % 50 == 7) {
            const uint32_t position = writer.node(FunctionNodeType_Compose13, FunctionValueType_Float2, {any(), any()});
            const uint32_t sample = writer.sample(FunctionNodeType_SampleColor, position, next(2), next(2),
                                                  FunctionValueType_Float4);
            floats.push_back(writer.swizzle(sample, next(4), FunctionValueType_Float1));
        } else if (n % 10 == 4) {
            const uint32_t condition = writer.node(FunctionNodeType_Less, FunctionValueType_Boolean, {any(), any()});
            floats.push_back(writer.node(FunctionNodeType_IfElse, FunctionValueType_Float1, {condition, any(), any()}));
        } else if (n % 3 == 0) {
            floats.push_back(writer.node(kUnary[next(7)], FunctionValueType_Float1, {any()}));
        } else {
            const uint32_t a = any(), b = any();
            floats.push_back(writer.node(kBinary[next(7)], FunctionValueType_Float1, {a, b}));
        }
    }
    uint32_t sum = floats.back();
    while (writer.count() + 1 < nodeCount) sum = writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {sum, any()});
    writer.node(FunctionNodeType_Compose13, FunctionValueType_Float1, {sum});
    std::vector<uint8_t> data(kGraphAt, 0);
    const std::vector<uint8_t> stored = writer.bytes(kGraphAt);
    data.insert(data.end(), stored.begin(), stored.end());
    return data;
}

double secondsOf(const auto& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

enum class Stage { Bytecode, Sse, Glsl };

// One link's compile state serves every function of the link; its
// constants are consumed by the layout, here dropped between runs.
struct LinkCompileState {
    korvalith::linker::ConstantPool pool;
    CompileState state{pool};

    void nextLink() {
        pool.entries.clear();
        state.constantInstructions.clear();
    }
};

size_t runStage(Stage stage, const FunctionGraph& graph, BenchContext& context, LinkCompileState& link) {
    if (stage == Stage::Bytecode) {
        korvalith::linker::BinaryBuffer buffer;
        korvalith::linker::BlockPool pool;
        korvalith::linker::BinaryWriter out(pool.newBlock(4), buffer);
        BytecodeWriter writer(context, out);
        writer.writeFunction(graph, BytecodeMode_Main);
        return out.position() / 4;
    }
    link.nextLink();
    if (stage == Stage::Sse) {
        Compiler<BackendSSE> compiler(makeNativeTarget(0x101), link.state, context);
        compiler.compileFunction(graph, 1, 0);
        return compiler.instructions().size();
    }
    CompileTarget target;
    target.gpu = true;
    target.glslFlavour = 1;
    Compiler<BackendGLSL> compiler(target, link.state, context);
    compiler.compileFunction(graph, 1, 0);
    return compiler.instructions().size();
}

void BM_CompileFunctionGraph(benchmark::State& state, Stage stage) {
    const uint32_t nodeCount = uint32_t(state.range(0));
    const std::vector<uint8_t> data = generatedGraph(nodeCount);
    const korvalith::ByteReader reader(data.data(), data.size());
    BenchContext context;
    LinkCompileState link;
    double decodeSeconds = 0, stageSeconds = 0;
    size_t produced = 0;
    for (auto _ : state) {
        FunctionGraph graph;
        decodeSeconds += secondsOf([&] {
            if (graph.decode(reader, kGraphAt)) state.SkipWithError("the generated graph does not decode");
        });
        stageSeconds += secondsOf([&] { produced = runStage(stage, graph, context, link); });
        benchmark::DoNotOptimize(produced);
    }
    const double runs = double(state.iterations()) * nodeCount;
    state.counters["ns_per_node"] = stageSeconds * 1e9 / runs;
    state.counters["decode_ns_per_node"] = decodeSeconds * 1e9 / runs;
    state.counters["ratio_to_decode"] = stageSeconds / decodeSeconds;
    // Words of bytecode or instructions per graph node.
    state.counters["out_per_node"] = double(produced) / nodeCount;
}

} // namespace

BENCHMARK_CAPTURE(BM_CompileFunctionGraph, bytecode, Stage::Bytecode)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK_CAPTURE(BM_CompileFunctionGraph, sse, Stage::Sse)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK_CAPTURE(BM_CompileFunctionGraph, glsl, Stage::Glsl)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK_MAIN();
