// libFuzzer target: arbitrary bytes as an assembly's unpacked data holding
// a function graph at byte 4, as fuzz_function_graph reads them. A graph
// that decodes is compiled by the GLSL compiler in both flavours and
// emitted as a shader record: its temporaries are followed on every path,
// its record read back field by field, and its text must hold only the
// characters the emitter spells. The Direct3D compiler's record of the same
// graph must pass the test-side container reader (chunks, checksum, token
// lengths, declared registers, row entries). Any failed check aborts.
//
// With KORVALITH_GLSL_TEXTS naming a directory, every OpenGL text is also
// written there, so a run over the corpus gives the texts the reference
// compiler then checks.
#include "korvalith/engine_binary.h"
#include "linker/dyncl/function_graph.h"
#include "linker/dyncl/gpu/shader_limit.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/layout/binary_writer.h"
#include "tests/fuzz/fuzz_function_context.h"
#include "tests/support/dxbc_record_reader.h"
#include "tests/support/function_oracles/gpu_allocation_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

using namespace korvalith::linker::dyncl;

namespace {

constexpr uint64_t kGraphAt = 4;

using korvalith::fuzz::FuzzContext;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "gpu shader: %s\n", what.c_str());
    std::abort();
}

// The text of a finished record; aborts when a field disagrees with the bytes.
std::string textOf(std::span<const uint8_t> bytes, uint32_t flavour) {
    using korvalith::binary::DynamicShaderRecordHead;
    if (bytes.size() < sizeof(DynamicShaderRecordHead)) fail("a record shorter than its head");
    DynamicShaderRecordHead head;
    std::memcpy(&head, bytes.data(), sizeof head);
    const uint64_t textAt = flavour == 1 ? 44 : 32;
    const uint64_t textEnd = 32 + uint64_t(head.textLength);
    const uint64_t tables = korvalith::binary::dynamicShaderTablesAt(head.textLength);
    if (textEnd < textAt || tables + 4 * (uint64_t(head.uniformCount) + head.textureCount) != bytes.size())
        fail("the record's lengths disagree with its bytes");
    for (uint64_t i = textEnd; i < tables; ++i)
        if (bytes[i] != 0) fail("a padding byte is not zero");
    return std::string(bytes.begin() + textAt, bytes.begin() + textEnd);
}

void emitShader(FuzzContext& context, const FunctionGraph& graph, uint32_t flavour, uint32_t resultMode) {
    korvalith::linker::ConstantPool pool;
    CompileState state(pool);
    CompileTarget target;
    target.gpu = true;
    target.openGl = flavour == 0;
    target.glslFlavour = flavour;
    Compiler<BackendGLSL> compiler(target, state, context);
    compiler.compileFunction(graph, resultMode, 0);
    korvalith::linker::BinaryBuffer buffer;
    korvalith::linker::BlockPool blocks;
    korvalith::linker::BinaryBlock& block = blocks.newBlock(4);
    korvalith::linker::BinaryWriter out(block, buffer);
    try {
        compiler.emit(out);
    } catch (const ShaderLimitExceeded&) {
        return; // refused with a link message
    }
    out.finish();
    const std::string misplaced = korvalith::testing::checkGpuTemporaries(compiler.instructions(), state.moves,
                                                                         BackendKind::Glsl);
    if (!misplaced.empty()) fail("temporaries: " + misplaced);
    if (!pool.entries.empty()) fail("constants left behind");
    const std::string text = textOf(block.bytes(), flavour);
    static const std::string kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n#(){}[];,.=+-*/<>!&|^~?:_";
    if (text.find_first_not_of(kAllowed) != std::string::npos) fail("a character the emitter does not spell");
    static const char* directory = std::getenv("KORVALITH_GLSL_TEXTS");
    static uint32_t written = 0;
    if (directory != nullptr && flavour == 0) {
        const std::string path = std::string(directory) + "/" + std::to_string(written++) + ".frag";
        if (FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
    }
}

void emitDirect3D(FuzzContext& context, const FunctionGraph& graph, uint32_t resultMode) {
    korvalith::linker::ConstantPool pool;
    CompileState state(pool);
    CompileTarget target;
    target.gpu = true;
    Compiler<BackendD3D1x> compiler(target, state, context);
    compiler.compileFunction(graph, resultMode, 0);
    korvalith::linker::BinaryBuffer buffer;
    korvalith::linker::BlockPool blocks;
    korvalith::linker::BinaryBlock& block = blocks.newBlock(4);
    korvalith::linker::BinaryWriter out(block, buffer);
    try {
        compiler.emit(out);
    } catch (const ShaderLimitExceeded&) {
        return; // refused with a link message
    }
    out.finish();
    const std::string misplaced = korvalith::testing::checkGpuTemporaries(compiler.instructions(), state.moves,
                                                                         BackendKind::D3D1x);
    if (!misplaced.empty()) fail("Direct3D temporaries: " + misplaced);
    if (!pool.entries.empty()) fail("Direct3D constants left behind");
    const auto view = korvalith::testing::readDxbcRecord(block.bytes());
    if (const std::string* problem = std::get_if<std::string>(&view)) fail("Direct3D record: " + *problem);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kGraphAt) return 0;
    FunctionGraph graph;
    if (graph.decode(korvalith::ByteReader(data, size), kGraphAt)) return 0;
    FuzzContext context(data[0] & 3, uint32_t(data[1]) | uint32_t(data[2]) << 16);
    static constexpr uint32_t kResultModes[4] = {0, 1, 8, 11};
    const uint32_t resultMode = kResultModes[(data[0] >> 2) & 3];
    emitShader(context, graph, 0, resultMode);
    emitShader(context, graph, 1, resultMode);
    emitDirect3D(context, graph, resultMode);
    return 0;
}
