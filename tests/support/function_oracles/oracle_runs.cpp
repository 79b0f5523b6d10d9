/*
 * Evaluates a function graph by two independent routes, the bytecode interpreter and the
 * intermediate form of a chosen backend, and compares their result words. The bytecode route
 * writes the program, lays out the value block from what the writing recorded in the context,
 * resolves the slots and runs it. The compiled route stops at the instruction list and interprets
 * that, so GPU backends can be checked without a GPU. asStored and compareResults then apply the
 * output rounding and describe the first difference.
 */
#include "tests/support/function_oracles/oracle_runs.h"

#include "linker/dyncl/bytecode/bytecode_writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;
using korvalith::linker::BinaryBlock;
using korvalith::linker::BinaryBuffer;
using korvalith::linker::BinaryWriter;
using korvalith::linker::BlockPool;

namespace {

constexpr uint32_t kIntegerResultMode = 8;

// All exponent bits set with a nonzero fraction: 0x7FC00000 is a NaN, while 0x7F800000 is
// infinity. The sign is ignored.
bool isNan(uint32_t word) { return (word & 0x7F800000) == 0x7F800000 && (word & 0x7FFFFF) != 0; }

} // namespace

FunctionGraph decodeWritten(const FunctionGraphWriter& writer) {
    // The graph is placed behind two zero bytes, and the writer and the decoder are both told that
    // position; the two must agree.
    constexpr uint64_t kAt = 2;
    std::vector<uint8_t> data(kAt, 0);
    const std::vector<uint8_t> stored = writer.bytes(kAt);
    data.insert(data.end(), stored.begin(), stored.end());
    FunctionGraph graph;
    // decode() returns a message only when it refuses the graph.
    if (const auto refused = graph.decode(ByteReader(data.data(), data.size()), kAt))
        throw std::runtime_error("a written graph does not decode: " + *refused);
    return graph;
}

BytecodeProgram writeBytecodeProgram(TestFunctionContext& context, const FunctionGraph& graph, BytecodeMode mode,
                                     const FunctionGraph* seedFunction, bool seedAbsolute) {
    BinaryBuffer buffer;
    BlockPool pool;
    BinaryBlock& block = pool.newBlock(4);
    BinaryWriter out(block, buffer);
    BytecodeWriter writer(context, out);
    // The seed function goes first into the same block, so its code precedes that of the main
    // function.
    if (seedFunction != nullptr)
        writer.writeFunction(*seedFunction, seedAbsolute ? BytecodeMode_SetSeed : BytecodeMode_AddSeed);
    writer.writeFunction(graph, mode);
    out.finish();
    BytecodeProgram program;
    const auto bytes = block.bytes();
    program.words.resize(bytes.size() / 4);
    // Copied out because the block belongs to the local pool and is gone after the return.
    std::memcpy(program.words.data(), bytes.data(), program.words.size() * 4);
    program.fixups = block.fixups;
    return program;
}

BytecodeOutcome runBytecodeOf(const FunctionGraph& graph, const FunctionWorld& world, const FloatSemantics& semantics,
                              const FunctionGraph* seedFunction, bool seedAbsolute) {
    TestFunctionContext context(world);
    const BytecodeProgram program = writeBytecodeProgram(context, graph, BytecodeMode_Main, seedFunction, seedAbsolute);
    // Must follow the writing: the context collects slot marks and bound images while the program
    // is written, and a layout made earlier would not know of them.
    BytecodeLayout layout = layOutValueBlock(world, context);
    const std::vector<uint32_t> words = resolveSlots(program, layout);
    return runBytecode(words, layout.valueBlock, world, context.boundImages, semantics);
}

std::vector<uint32_t> bytecodeWordsOf(const FunctionGraph& graph, const FunctionWorld& world) {
    TestFunctionContext context(world);
    // No layout is applied, so the words still hold unresolved slot fields; they suit comparing
    // encodings, not running.
    return writeBytecodeProgram(context, graph).words;
}

std::vector<BackendUnderTest> backendsUnderTest() {
    CompileTarget sse41 = makeNativeTarget(0x101);
    CompileTarget sse2 = makeNativeTarget(0x001);
    // Built from the same target value as SSE2; only the backend kind beside it selects NEON.
    CompileTarget neon = makeNativeTarget(0x001);
    CompileTarget gpuFallback = makeNativeTarget(0x101);
    // Still the SSE backend, but the flag makes runCompiled give the interpreter images in the GPU
    // form.
    gpuFallback.gpu = true;
    CompileTarget d3d;
    d3d.gpu = true;
    CompileTarget vulkan;
    vulkan.gpu = true;
    vulkan.glslFlavour = 1;
    return {{BackendKind::Sse, sse41, "SSE4.1"},          {BackendKind::Sse, sse2, "SSE2"},
            {BackendKind::Neon, neon, "NEON"},            {BackendKind::Sse, gpuFallback, "SSE4.1 for a GPU engine"},
            {BackendKind::D3D1x, d3d, "Direct3D 10/11"}, {BackendKind::Glsl, vulkan, "GLSL"}};
}

CompiledRun runCompiled(const BackendUnderTest& under, const FunctionGraph& graph, const FunctionWorld& world,
                        const FunctionGraph* seedFunction, bool seedAbsolute) {
    korvalith::linker::ConstantPool pool;
    CompileState state(pool);
    TestFunctionContext context(world);
    // The common base lets one sequence below drive whichever backend is chosen.
    std::unique_ptr<GraphCompiler> compiler;
    switch (under.backend) {
    case BackendKind::Sse:
        compiler = std::make_unique<Compiler<BackendSSE>>(under.target, state, context);
        break;
    case BackendKind::Neon:
        compiler = std::make_unique<Compiler<BackendNeon>>(under.target, state, context);
        break;
    case BackendKind::D3D1x:
        compiler = std::make_unique<Compiler<BackendD3D1x>>(under.target, state, context);
        break;
    case BackendKind::Glsl:
        compiler = std::make_unique<Compiler<BackendGLSL>>(under.target, state, context);
        break;
    }
    if (seedFunction != nullptr) compiler->setSeedFunction(*seedFunction, seedAbsolute);
    compiler->compileFunction(graph, world.resultMode, 0);
    // Only the interpreter sees this copy; the compile context keeps the world as given. The flags
    // choose the image memory form that the target's instructions expect.
    FunctionWorld target = world;
    target.gpuTarget = under.target.gpu;
    target.openGlTarget = under.target.openGl;
    const IrOutcome outcome = runIr(compiler->instructions(), pool, target, context.boundImages, under.backend);
    CompiledRun run;
    run.code = compiler->instructions();
    run.seed = outcome.seed;
    const uint32_t components =
        graph.nodeCount() == 0 ? 0 : valueTypeComponents(graph.nodes[graph.nodeCount() - 1].valueType);
    for (uint32_t c = 0; c < components; ++c) {
        auto slot = outcome.callSlots.find(c);
        // A component the instructions never stored counts as 0.
        run.results.push_back(slot == outcome.callSlots.end() ? 0 : slot->second);
    }
    return run;
}

// Node `last` is included and becomes the result, since the final node gives a graph's result:
// last = 4 keeps nodes 0 to 4. It must be below the node count. This lets a caller test inner
// nodes one at a time to find where two routes first differ.
FunctionGraph prefixGraph(const FunctionGraph& graph, uint32_t last) {
    FunctionGraph prefix;
    prefix.nodes.assign(graph.nodes.begin(), graph.nodes.begin() + last + 1);
    prefix.inputStorage = graph.inputStorage;
    prefix.usesSampler = graph.usesSampler;
    // Loop marks are worked out again for the shortened node list rather than taken from the full
    // graph.
    prefix.markLoops();
    return prefix;
}

std::vector<uint32_t> asStored(std::vector<uint32_t> values, uint32_t resultMode) {
    return asStored(std::move(values), resultMode, FloatSemantics(MathModel::Exact));
}

std::vector<uint32_t> asStored(std::vector<uint32_t> values, uint32_t resultMode, const FloatSemantics& semantics) {
    if (resultMode != kIntegerResultMode) return values;
    // Adding a half first sends ties upward: 2.5 becomes 3.0 and is stored as 3, while -1.5
    // becomes -1.0 and is stored as -1. NaN and out-of-range values are left to the given
    // semantics.
    for (uint32_t& value : values) value = uint32_t(semantics.toInt(fromBits(value) + 0.5f));
    return values;
}

std::string compareResults(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual) {
    // Checked first so that the loop can index both vectors by the same i.
    if (expected.size() != actual.size())
        return "expected " + std::to_string(expected.size()) + " words, got " + std::to_string(actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Words must match bit for bit, so +0 and -0 differ, but two NaNs match whatever their
        // sign or payload.
        if (expected[i] == actual[i] || (isNan(expected[i]) && isNan(actual[i]))) continue;
        char text[160];
        std::snprintf(text, sizeof(text), "component %zu: expected 0x%08X (%g), got 0x%08X (%g)", i, expected[i],
                      double(fromBits(expected[i])), actual[i], double(fromBits(actual[i])));
        return text;
    }
    // An empty string means the results agree.
    return {};
}

} // namespace korvalith::testing
