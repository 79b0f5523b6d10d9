// Compile time of function graphs of 100 to 10,000 nodes: the bytecode
// writer; the native path as a link runs it (the intermediate form, the
// operand check, register allocation and x86-64 emission); and the
// intermediate form for GLSL; each against decoding the same graph measured
// in the same iterations. Counters: nanoseconds per node and per produced
// word or instruction of the stage, decoding per node, their ratio, and what
// the stage produces per node (bytecode words or intermediate instructions;
// native code bytes besides). Near-linear growth shows as
// ns_per_instruction that stays flat from 100 to 10,000 nodes. Each size
// compiles 16 different graphs in turn, as a link compiles different
// functions one after another: one graph compiled again and again lets the
// branch predictors learn the whole compile of a small graph and makes it
// look cheaper per instruction than any compile of a link is (90 against
// 155 ns per instruction at 100 nodes on one machine). The compilers of a
// link share its compile state, as they do in a link; the first function
// of each link is reported apart (first_ns_per_instruction), since it also
// pays for the state's memory. Times are the thread's CPU
// time: the machine may be shared. The reference compilers' rows (glslang
// to SPIR-V, llvmpipe's program build) take wall time: the driver builds
// on threads of its own.
#include "korvalith/engine_binary.h"
#include "linker/layout/binary_writer.h"
#include "linker/dyncl/bytecode/bytecode_writer.h"
#include "linker/dyncl/function_graph.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/x86/native_operand_check.h"
#include "tests/support/function_graph_writer.h"
#include "tests/support/function_oracles/function_world.h"
#include "tests/support/function_oracles/random_function_graph.h"
#include "tests/support/gpu_harness/gl_harness.h"

#include <benchmark/benchmark.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <span>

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
// counted loop every 100 (as many as a graph may hold). The nodes come in
// blocks of 512, like the sub-functions of a large graph: operands are one
// of the block's last 16 values or, while more than 8 of its values are
// unread, the oldest of those. A balanced sum of what a block leaves unread
// makes its result, and one of the blocks' results the graph's, so that
// every node feeds the result, none is dropped as dead code, and the depth
// stays within the decoder's limit at any size.
class GraphGenerator {
public:
    GraphGenerator() = default;
    // Graphs of the same size and mix with different operands and
    // operations; a seed of zero is the default graph.
    explicit GraphGenerator(uint64_t seed) : random_(kFirstState ^ (seed * 0x9E3779B97F4A7C15ull)) {}

    std::vector<uint8_t> generate(uint32_t nodeCount) {
        values_ = {writer_.input(1, FunctionValueType_Float1), writer_.parameter(8, FunctionValueType_Float1),
                   writer_.constant(0.75f)};
        read_.assign(values_.size(), true);
        blockStart_ = values_.size();
        // Room for the largest step (a loop takes 6 nodes), the last block's
        // sum (at most 8 unread values) and the sum of the blocks.
        const uint32_t reserved = 6 + 8 + nodeCount / kBlockNodes + 1;
        while (writer_.count() + reserved < nodeCount) {
            if (writer_.count() / kBlockNodes != blockResults_.size()) closeBlock();
            step(writer_.count());
        }
        closeBlock();
        uint32_t result = balancedSum(blockResults_);
        while (writer_.count() + 1 < nodeCount)
            result = writer_.node(FunctionNodeType_Add, FunctionValueType_Float1, {result, writer_.constant(0.5f)});
        writer_.node(FunctionNodeType_Compose13, FunctionValueType_Float1, {result});
        std::vector<uint8_t> data(kGraphAt, 0);
        const std::vector<uint8_t> stored = writer_.bytes(kGraphAt);
        data.insert(data.end(), stored.begin(), stored.end());
        return data;
    }

private:
    static constexpr uint64_t kFirstState = 0x2545F4914F6CDD1Dull;
    static constexpr uint32_t kBlockNodes = 512;
    static constexpr uint32_t kLeaves = 3; // the input, the parameter and the constant

    uint32_t next(uint32_t bound) {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        return uint32_t(random_ % bound);
    }

    uint32_t take(size_t index) {
        if (!read_[index]) read_[index] = true, --unread_;
        while (oldestUnread_ < read_.size() && read_[oldestUnread_]) ++oldestUnread_;
        return values_[index];
    }

    uint32_t any() {
        if (unread_ > 8) return take(oldestUnread_);
        const size_t recent = std::min<size_t>(values_.size() - blockStart_, 16);
        if (recent == 0) return take(next(kLeaves));
        return take(values_.size() - 1 - next(uint32_t(recent)));
    }

    void produce(uint32_t value) {
        values_.push_back(value);
        read_.push_back(false);
        ++unread_;
    }

    uint32_t balancedSum(std::vector<uint32_t> terms) {
        if (terms.empty()) return values_[0];
        while (terms.size() > 1) {
            std::vector<uint32_t> sums;
            for (size_t i = 0; i + 1 < terms.size(); i += 2)
                sums.push_back(writer_.node(FunctionNodeType_Add, FunctionValueType_Float1, {terms[i], terms[i + 1]}));
            if (terms.size() % 2) sums.push_back(terms.back());
            terms = std::move(sums);
        }
        return terms[0];
    }

    void closeBlock() {
        std::vector<uint32_t> unread;
        for (size_t i = blockStart_; i < values_.size(); ++i)
            if (!read_[i]) unread.push_back(take(i));
        blockResults_.push_back(balancedSum(std::move(unread)));
        blockStart_ = oldestUnread_ = values_.size();
        unread_ = 0;
    }

    void step(uint32_t n) {
        static constexpr uint32_t kBinary[] = {FunctionNodeType_Add,    FunctionNodeType_Subtract, FunctionNodeType_Multiply,
                                               FunctionNodeType_Divide, FunctionNodeType_Min,      FunctionNodeType_Max,
                                               FunctionNodeType_Pow};
        static constexpr uint32_t kUnary[] = {FunctionNodeType_Sin,   FunctionNodeType_Cos,  FunctionNodeType_Exp,
                                              FunctionNodeType_Log,   FunctionNodeType_Floor, FunctionNodeType_Sqrt,
                                              FunctionNodeType_Abs};
        if (n % 100 == 60 && loops_ < kMaxGraphLoops) {
            const uint32_t id = loops_++;
            const uint32_t start = writer_.setVariable(FunctionNodeType_SetLocalVariable, id, any(), FunctionValueType_Float1);
            const uint32_t current = writer_.getVariable(FunctionNodeType_GetLocalVariable, id, FunctionValueType_Float1);
            const uint32_t body = writer_.setVariable(
                FunctionNodeType_SetLocalVariable, id,
                writer_.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {current, writer_.constant(1.5f)}),
                FunctionValueType_Float1);
            produce(writer_.loop(start, kNone, body, 4, FunctionValueType_Float1));
        } else if (n % 50 == 7) {
            const uint32_t position = writer_.node(FunctionNodeType_Compose13, FunctionValueType_Float2, {any(), any()});
            const uint32_t sample = writer_.sample(FunctionNodeType_SampleColor, position, next(2), next(2),
                                                   FunctionValueType_Float4);
            produce(writer_.swizzle(sample, next(4), FunctionValueType_Float1));
        } else if (n % 10 == 4) {
            const uint32_t condition = writer_.node(FunctionNodeType_Less, FunctionValueType_Boolean, {any(), any()});
            produce(writer_.node(FunctionNodeType_IfElse, FunctionValueType_Float1, {condition, any(), any()}));
        } else if (n % 3 == 0) {
            produce(writer_.node(kUnary[next(7)], FunctionValueType_Float1, {any()}));
        } else {
            const uint32_t a = any(), b = any();
            produce(writer_.node(kBinary[next(7)], FunctionValueType_Float1, {a, b}));
        }
    }

    FunctionGraphWriter writer_;
    uint64_t random_ = kFirstState;
    std::vector<uint32_t> values_; // Float1 values, in the order they were made
    std::vector<bool> read_;       // by index in values_
    size_t blockStart_ = 0;        // index in values_ of the block's first value
    size_t oldestUnread_ = 0;      // every value of the block before it is read
    size_t unread_ = 0;            // of the block
    std::vector<uint32_t> blockResults_;
    uint32_t loops_ = 0;
};

// CPU time of this thread: the machine is shared, and time the compile
// spends preempted is not its cost.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double secondsOf(const auto& run) {
    const double start = threadSeconds();
    run();
    return threadSeconds() - start;
}

enum class Stage { Bytecode, Sse, Glsl };

// One link's compile state serves every function of the link; its
// constants are consumed by the layout, here dropped between runs.
struct LinkCompileState {
    korvalith::linker::ConstantPool pool;
    CompileState state{pool};
    BytecodeComponents bytecodeComponents;

    void nextLink() {
        pool.entries.clear();
        state.constantInstructions.clear();
    }
};

// What a stage produced: bytecode words or intermediate instructions, and
// bytes of native code.
struct Produced {
    size_t units = 0;
    size_t codeBytes = 0;
};

// As a link compiles a function to native code: the intermediate form, the
// operand check, then register allocation and emission into the code block.
Produced compileNative(const FunctionGraph& graph, BenchContext& context, LinkCompileState& link) {
    korvalith::linker::BinaryBuffer buffer;
    korvalith::linker::BlockPool pool;
    korvalith::linker::BinaryWriter out(pool.newBlock(16), buffer);
    const CompileTarget target = makeNativeTarget(0x101);
    Compiler<BackendSSE> compiler(target, link.state, context);
    compiler.compileFunction(graph, 1, 0);
    if (checkNativeOperands(compiler.instructions(), target, link.state.constants().size(), 2)) return {};
    compiler.emit(out);
    return {compiler.instructions().size(), size_t(out.position())};
}

Produced runStage(Stage stage, const FunctionGraph& graph, BenchContext& context, LinkCompileState& link) {
    if (stage == Stage::Bytecode) {
        korvalith::linker::BinaryBuffer buffer;
        korvalith::linker::BlockPool pool;
        korvalith::linker::BinaryWriter out(pool.newBlock(4), buffer);
        BytecodeWriter writer(context, out, link.bytecodeComponents);
        writer.writeFunction(graph, BytecodeMode_Main);
        return {size_t(out.position() / 4), 0};
    }
    link.nextLink();
    if (stage == Stage::Sse) return compileNative(graph, context, link);
    CompileTarget target;
    target.gpu = true;
    target.glslFlavour = 1;
    Compiler<BackendGLSL> compiler(target, link.state, context);
    compiler.compileFunction(graph, 1, 0);
    return {compiler.instructions().size(), 0};
}

void BM_CompileFunctionGraph(benchmark::State& state, Stage stage) {
    constexpr uint64_t kGraphsPerSize = 16;
    const uint32_t nodeCount = uint32_t(state.range(0));
    std::vector<std::vector<uint8_t>> stored;
    for (uint64_t seed = 0; seed < kGraphsPerSize; ++seed) stored.push_back(GraphGenerator(seed).generate(nodeCount));
    BenchContext context;
    LinkCompileState link;
    // The first function of a link grows the compile state (and the
    // allocator's heap) from nothing: it is timed apart, so that the other
    // counters give what each further function of the size costs however
    // few iterations the library runs.
    double firstSeconds = 0;
    Produced first;
    {
        FunctionGraph graph;
        const korvalith::ByteReader reader(stored[0].data(), stored[0].size());
        if (const std::optional<std::string> refused = graph.decode(reader, kGraphAt)) {
            state.SkipWithError(("the generated graph does not decode: " + *refused).c_str());
            return;
        }
        firstSeconds = secondsOf([&] { first = runStage(stage, graph, context, link); });
    }
    double decodeSeconds = 0, stageSeconds = 0;
    Produced produced;
    uint64_t units = 0, codeBytes = 0, graphs = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& data = stored[graphs++ % kGraphsPerSize];
        const korvalith::ByteReader reader(data.data(), data.size());
        FunctionGraph graph;
        std::optional<std::string> refused;
        decodeSeconds += secondsOf([&] { refused = graph.decode(reader, kGraphAt); });
        if (refused) {
            state.SkipWithError(("the generated graph does not decode: " + *refused).c_str());
            break;
        }
        stageSeconds += secondsOf([&] { produced = runStage(stage, graph, context, link); });
        if (produced.units == 0) state.SkipWithError("the generated graph does not compile");
        units += produced.units;
        codeBytes += produced.codeBytes;
        benchmark::DoNotOptimize(produced);
    }
    const double runs = double(state.iterations()) * nodeCount;
    state.counters["ns_per_node"] = stageSeconds * 1e9 / runs;
    state.counters["ns_per_instruction"] = stageSeconds * 1e9 / double(std::max<uint64_t>(units, 1));
    state.counters["first_ns_per_instruction"] = firstSeconds * 1e9 / double(std::max<size_t>(first.units, 1));
    state.counters["decode_ns_per_node"] = decodeSeconds * 1e9 / runs;
    state.counters["ratio_to_decode"] = stageSeconds / decodeSeconds;
    // Words of bytecode or intermediate instructions per graph node.
    state.counters["out_per_node"] = double(units) / runs;
    if (codeBytes != 0) state.counters["code_bytes_per_node"] = double(codeBytes) / runs;
}

void graphSizes(benchmark::internal::Benchmark* bench) {
    for (int64_t nodes : {100, 300, 1000, 3000, 10000}) bench->Arg(nodes);
}

// 500 graphs of 10 to 1,000 nodes, sizes spread evenly, decoded once.
std::vector<FunctionGraph> emissionGraphs() {
    constexpr uint32_t kGraphs = 500;
    std::vector<FunctionGraph> graphs(kGraphs);
    std::vector<std::vector<uint8_t>> stored(kGraphs);
    for (uint32_t i = 0; i < kGraphs; ++i) {
        stored[i] = GraphGenerator().generate(10 + i * 990 / (kGraphs - 1));
        const korvalith::ByteReader reader(stored[i].data(), stored[i].size());
        if (graphs[i].decode(reader, kGraphAt)) graphs[i] = FunctionGraph();
    }
    return graphs;
}

// Emission alone (after the intermediate form is built): Direct3D shader
// records (temporary assignment and the record) against x86-64 code
// (register allocation and machine code) of the same graphs. A graph a
// shader cannot hold throws and ends the run.
void BM_EmitDxbcAgainstX86(benchmark::State& state) {
    static const std::vector<FunctionGraph> graphs = emissionGraphs();
    BenchContext context;
    LinkCompileState link;
    double x86Seconds = 0, dxbcSeconds = 0;
    size_t records = 0;
    for (auto _ : state) {
        for (const FunctionGraph& graph : graphs) {
            korvalith::linker::BinaryBuffer buffer;
            korvalith::linker::BlockPool pool;
            {
                link.nextLink();
                korvalith::linker::BinaryWriter out(pool.newBlock(16), buffer);
                Compiler<BackendSSE> compiler(makeNativeTarget(0x101), link.state, context);
                compiler.compileFunction(graph, 1, 0);
                x86Seconds += secondsOf([&] { compiler.emit(out); });
            }
            link.nextLink();
            korvalith::linker::BinaryWriter out(pool.newBlock(4), buffer);
            CompileTarget target;
            target.gpu = true;
            Compiler<BackendD3D1x> compiler(target, link.state, context);
            compiler.compileFunction(graph, 1, 0);
            dxbcSeconds += secondsOf([&] { compiler.emit(out); });
            records += out.position() != 0;
        }
    }
    if (records != state.iterations() * graphs.size()) state.SkipWithError("a graph gave no Direct3D record");
    state.counters["x86_ms_per_graph_set"] = x86Seconds * 1e3 / double(state.iterations());
    state.counters["dxbc_ms_per_graph_set"] = dxbcSeconds * 1e3 / double(state.iterations());
    state.counters["dxbc_to_x86_ratio"] = dxbcSeconds / x86Seconds;
}

// Emission alone: GLSL 450 shader records (temporary assignment, the text
// and its tables) against x86-64 code of the same graphs, one after the
// other on the same link state.
void BM_EmitGlslAgainstX86(benchmark::State& state) {
    static const std::vector<FunctionGraph> graphs = emissionGraphs();
    BenchContext context;
    LinkCompileState link;
    double x86Seconds = 0, glslSeconds = 0;
    uint64_t textBytes = 0;
    for (auto _ : state) {
        for (const FunctionGraph& graph : graphs) {
            korvalith::linker::BinaryBuffer buffer;
            korvalith::linker::BlockPool pool;
            CompileTarget vulkan;
            vulkan.gpu = true;
            vulkan.glslFlavour = 1;
            const CompileTarget native = makeNativeTarget(0x101);
            for (const bool glsl : {false, true}) {
                link.nextLink();
                korvalith::linker::BinaryBlock& block = pool.newBlock(glsl ? 4 : 16);
                korvalith::linker::BinaryWriter out(block, buffer);
                std::unique_ptr<GraphCompiler> compiler;
                if (glsl) compiler = std::make_unique<Compiler<BackendGLSL>>(vulkan, link.state, context);
                else compiler = std::make_unique<Compiler<BackendSSE>>(native, link.state, context);
                compiler->compileFunction(graph, 1, 0);
                (glsl ? glslSeconds : x86Seconds) += secondsOf([&] { compiler->emit(out); });
                if (glsl) textBytes += out.position();
            }
        }
    }
    state.counters["x86_ms_per_graph_set"] = x86Seconds * 1e3 / double(state.iterations());
    state.counters["glsl_ms_per_graph_set"] = glslSeconds * 1e3 / double(state.iterations());
    state.counters["glsl_to_x86_ratio"] = glslSeconds / x86Seconds;
    state.counters["glsl_record_bytes_per_graph"] = double(textBytes) / double(state.iterations() * graphs.size());
}

// The text of a GLSL record: after the head and, on the Vulkan flavour,
// its marker block, up to textLength.
std::string recordText(std::span<const uint8_t> record) {
    using korvalith::binary::DynamicShaderRecordHead;
    using korvalith::binary::DynamicShaderVulkanBlock;
    DynamicShaderRecordHead head;
    std::memcpy(&head, record.data(), sizeof head);
    uint32_t marker;
    std::memcpy(&marker, record.data() + sizeof head, 4);
    const bool vulkan = marker == korvalith::binary::kDynamicShaderMarker;
    const size_t textAt = sizeof head + (vulkan ? sizeof(DynamicShaderVulkanBlock) : 0);
    return {reinterpret_cast<const char*>(record.data()) + textAt, sizeof head + head.textLength - textAt};
}

// The GLSL record of `graph` for the flavour `target` asks for: its text,
// and the emission's thread CPU time.
std::pair<std::string, double> emitGlslText(const FunctionGraph& graph, const CompileTarget& target,
                                            BenchContext& context, LinkCompileState& link) {
    link.nextLink();
    korvalith::linker::BinaryBuffer buffer;
    korvalith::linker::BlockPool pool;
    korvalith::linker::BinaryBlock& block = pool.newBlock(4);
    Compiler<BackendGLSL> compiler(target, link.state, context);
    compiler.compileFunction(graph, 1, 0);
    double seconds;
    {
        korvalith::linker::BinaryWriter out(block, buffer);
        seconds = secondsOf([&] { compiler.emit(out); });
        out.finish();
    }
    return {recordText(block.bytes()), seconds};
}

// glslang's front end and SPIR-V back end over one "#version 450" text, as
// glslangValidator -V --target-env vulkan1.1 runs them; false when the
// text is refused.
bool compileToSpirv(const std::string& text, std::vector<uint32_t>& spirv) {
    const char* source = text.c_str();
    glslang::TShader shader(EShLangFragment);
    shader.setStrings(&source, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, EShLangFragment, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);
    const auto messages = EShMessages(EShMsgSpvRules | EShMsgVulkanRules);
    if (!shader.parse(GetDefaultResources(), 100, false, messages)) return false;
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages)) return false;
    spirv.clear();
    glslang::GlslangToSpv(*program.getIntermediate(EShLangFragment), spirv);
    return !spirv.empty();
}

double wallSecondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// glslang's compile of each "#version 450" text to SPIR-V against the
// emission of the record that holds it, over the 500 graphs.
void BM_GlslangAgainstGlslEmission(benchmark::State& state) {
    static const std::vector<FunctionGraph> graphs = emissionGraphs();
    glslang::InitializeProcess();
    BenchContext context;
    LinkCompileState link;
    CompileTarget vulkan;
    vulkan.gpu = true;
    vulkan.glslFlavour = 1;
    double emitSeconds = 0, glslangSeconds = 0;
    std::vector<uint32_t> spirv;
    uint64_t spirvWords = 0;
    for (auto _ : state) {
        for (const FunctionGraph& graph : graphs) {
            // Not a structured binding: Clang 14 lets no lambda capture one.
            const std::pair<std::string, double> emitted = emitGlslText(graph, vulkan, context, link);
            emitSeconds += emitted.second;
            bool compiled = false;
            glslangSeconds += wallSecondsOf([&] { compiled = compileToSpirv(emitted.first, spirv); });
            if (!compiled) {
                state.SkipWithError("glslang refused a text");
                glslang::FinalizeProcess();
                return;
            }
            spirvWords += spirv.size();
        }
    }
    glslang::FinalizeProcess();
    state.counters["glsl_emit_ms_per_graph_set"] = emitSeconds * 1e3 / double(state.iterations());
    state.counters["glslang_ms_per_graph_set"] = glslangSeconds * 1e3 / double(state.iterations());
    state.counters["glslang_to_emission_ratio"] = glslangSeconds / emitSeconds;
    state.counters["spirv_words_per_graph"] = double(spirvWords) / double(state.iterations() * graphs.size());
}

// llvmpipe's build of each "#version 330" text (compile and link, then the
// machine code it makes at the program's first draw, of one pixel) against
// the emission of the same graph's x86-64 fallback for the OpenGL engine,
// over every tenth of the 500 graphs (the same spread of sizes; a cold build
// takes over a second for the largest). Mesa's shader cache is off, so that
// every build is a cold one.
void BM_LlvmpipeBuildAgainstFallbackEmission(benchmark::State& state) {
    static const std::vector<FunctionGraph> graphs = emissionGraphs();
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    auto harness = korvalith::testing::gpu::GlHarness::instance();
    if (!harness) {
        state.SkipWithError(harness.error().c_str());
        return;
    }
    BenchContext context;
    LinkCompileState link;
    CompileTarget opengl;
    opengl.gpu = opengl.openGl = true;
    CompileTarget fallback = makeNativeTarget(0x101);
    fallback.gpu = fallback.openGl = true;
    double fallbackSeconds = 0, buildSeconds = 0, firstDrawSeconds = 0;
    for (auto _ : state) {
        for (size_t index = 0; index < graphs.size(); index += 10) {
            const FunctionGraph& graph = graphs[index];
            korvalith::testing::gpu::FragmentProgram program;
            program.text = emitGlslText(graph, opengl, context, link).first;
            // A texel for every sampler the text declares: llvmpipe's code
            // does not survive sampling an unbound one.
            for (size_t at = program.text.find("uniform sampler2D "); at != std::string::npos;
                 at = program.text.find("uniform sampler2D ", at + 1)) {
                korvalith::testing::gpu::TextureInput texture;
                texture.samplerName = program.text.substr(at + 18, 5);
                texture.width = texture.height = 1;
                texture.floats = {0.25f, 0.5f, 0.75f, 1.0f};
                program.textures.push_back(std::move(texture));
            }
            korvalith::testing::gpu::DrawTiming timing;
            if (!(*harness)->drawFragment(program, 1, 1, &timing)) {
                state.SkipWithError("llvmpipe refused a text");
                return;
            }
            buildSeconds += timing.build;
            firstDrawSeconds += timing.firstDraw;
            link.nextLink();
            korvalith::linker::BinaryBuffer buffer;
            korvalith::linker::BlockPool pool;
            korvalith::linker::BinaryWriter out(pool.newBlock(16), buffer);
            Compiler<BackendSSE> compiler(fallback, link.state, context);
            compiler.compileFunction(graph, 1, 0);
            fallbackSeconds += secondsOf([&] { compiler.emit(out); });
        }
    }
    const double iterations = double(state.iterations());
    state.counters["fallback_emit_ms_per_graph_set"] = fallbackSeconds * 1e3 / iterations;
    state.counters["llvmpipe_link_ms_per_graph_set"] = buildSeconds * 1e3 / iterations;
    state.counters["llvmpipe_first_draw_ms_per_graph_set"] = firstDrawSeconds * 1e3 / iterations;
    state.counters["llvmpipe_build_to_fallback_ratio"] = (buildSeconds + firstDrawSeconds) / fallbackSeconds;
}

// NEON against x86-64 emission (register allocation and code) over the
// same 500 graphs of the tests' random generator, each compiled to the
// intermediate form by its backend beforehand: time and code bytes as
// ratios NEON / SSE, measured in the same iterations.
struct EmittedGraph {
    korvalith::testing::GeneratedFunction generated;
    std::unique_ptr<korvalith::testing::TestFunctionContext> context;
    std::unique_ptr<LinkCompileState> link;
    std::unique_ptr<GraphCompiler> compiler;
};

template <typename Backend>
std::vector<EmittedGraph> compiledRandomGraphs(uint32_t count) {
    korvalith::testing::RandomFunctionGraphs graphs(0x5EED0500);
    std::vector<EmittedGraph> compiled(count);
    for (EmittedGraph& one : compiled) {
        one.generated = graphs.next();
        one.context = std::make_unique<korvalith::testing::TestFunctionContext>(one.generated.world);
        one.link = std::make_unique<LinkCompileState>();
        one.compiler = std::make_unique<Compiler<Backend>>(makeNativeTarget(0x101), one.link->state, *one.context);
        one.compiler->compileFunction(one.generated.graph, one.generated.world.resultMode, 0);
    }
    return compiled;
}

double emitAll(std::vector<EmittedGraph>& compiled, size_t& codeBytes) {
    return secondsOf([&] {
        for (EmittedGraph& one : compiled) {
            korvalith::linker::BinaryBuffer buffer;
            korvalith::linker::BlockPool pool;
            korvalith::linker::BinaryWriter out(pool.newBlock(16), buffer);
            one.compiler->emit(out);
            codeBytes += size_t(out.position());
        }
    });
}

void BM_NeonAgainstSseEmission(benchmark::State& state) {
    constexpr uint32_t kGraphs = 500;
    std::vector<EmittedGraph> sse = compiledRandomGraphs<BackendSSE>(kGraphs);
    std::vector<EmittedGraph> neon = compiledRandomGraphs<BackendNeon>(kGraphs);
    double sseSeconds = 0, neonSeconds = 0;
    size_t sseBytes = 0, neonBytes = 0;
    for (auto _ : state) {
        sseSeconds += emitAll(sse, sseBytes);
        neonSeconds += emitAll(neon, neonBytes);
    }
    state.counters["neon_to_sse_time"] = neonSeconds / sseSeconds;
    state.counters["neon_to_sse_code_bytes"] = double(neonBytes) / double(sseBytes);
    state.counters["sse_us_per_graph"] = sseSeconds * 1e6 / (double(state.iterations()) * kGraphs);
    state.counters["neon_us_per_graph"] = neonSeconds * 1e6 / (double(state.iterations()) * kGraphs);
}

} // namespace

BENCHMARK(BM_EmitDxbcAgainstX86)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitGlslAgainstX86)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlslangAgainstGlslEmission)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlvmpipeBuildAgainstFallbackEmission)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileFunctionGraph, bytecode, Stage::Bytecode)->Apply(graphSizes);
BENCHMARK_CAPTURE(BM_CompileFunctionGraph, sse, Stage::Sse)->Apply(graphSizes);
BENCHMARK_CAPTURE(BM_CompileFunctionGraph, glsl, Stage::Glsl)->Apply(graphSizes);
BENCHMARK(BM_NeonAgainstSseEmission)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
