// libFuzzer target: arbitrary bytes as an assembly's unpacked data holding
// a function graph at byte 4; bytes 0-3 choose the images the graph may
// sample and the result mode. A graph that decodes is written as bytecode
// (as a main and as a seed function) and compiled by every backend; the
// SSE and NEON functions whose operands the link would accept are
// allocated and emitted as machine code (SSE for a 64-bit and a 32-bit
// ABI; NEON refused where its encodings do not reach), and their
// allocation followed on every path: a read that does not find its value
// aborts.
#include "linker/dyncl/bytecode/bytecode_writer.h"
#include "linker/dyncl/function_graph.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/neon/neon_emitter.h"
#include "linker/dyncl/x86/native_operand_check.h"
#include "linker/link_error.h"
#include "tests/support/function_oracles/allocation_check.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>

using namespace korvalith::linker::dyncl;

namespace {

constexpr uint64_t kGraphAt = 4;

class FuzzContext final : public FunctionContext {
public:
    FuzzContext(uint32_t images, uint32_t descriptor) : images_(images), descriptor_(descriptor) {}

    uint32_t translateInputUid(uint32_t uid) override { return uid ^ 0x10; }
    std::optional<std::array<uint32_t, 4>> constantInput(uint32_t uid) override {
        if (uid & 1) return std::array<uint32_t, 4>{uid, ~uid, 0, 0x7FC00000};
        return std::nullopt;
    }
    void noteInputRead(uint32_t) override {}
    uint32_t localSlot(VariableAccess, uint32_t variable) override { return 100 + variable; }
    void noteSlotUse(SlotClass, uint32_t) override {}
    std::optional<uint32_t> imageDescriptor(uint32_t index) override {
        if (index >= images_) return std::nullopt;
        return descriptor_ ^ index;
    }
    uint32_t bindImage(uint32_t index) override { return index; }

private:
    uint32_t images_;
    uint32_t descriptor_;
};

void writeBytecode(FuzzContext& context, const FunctionGraph& graph, BytecodeMode mode) {
    korvalith::linker::BinaryBuffer buffer;
    korvalith::linker::BlockPool pool;
    korvalith::linker::BinaryBlock& block = pool.newBlock(4);
    korvalith::linker::BinaryWriter out(block, buffer);
    BytecodeWriter writer(context, out);
    try {
        writer.writeFunction(graph, mode);
    } catch (const korvalith::linker::LinkError&) {
        // A function too long for its jumps is refused, not written.
    }
}

template <typename Backend>
void compile(FuzzContext& context, const FunctionGraph& graph, const CompileTarget& target, uint32_t resultMode) {
    korvalith::linker::ConstantPool pool;
    CompileState state(pool);
    Compiler<Backend> compiler(target, state, context);
    compiler.setSeedFunction(graph, resultMode & 1);
    compiler.compileFunction(graph, resultMode, 2);
    if constexpr (Backend::kKind == BackendKind::Sse || Backend::kKind == BackendKind::Neon) {
        constexpr uint64_t kBoundImages = 4;
        if (checkNativeOperands(compiler.instructions(), target, pool.entries.size(), kBoundImages, Backend::kKind))
            return;
        korvalith::linker::BinaryBuffer buffer;
        korvalith::linker::BlockPool blocks;
        korvalith::linker::BinaryBlock& block = blocks.newBlock(16);
        korvalith::linker::BinaryWriter out(block, buffer);
        try {
            compiler.emit(out);
        } catch (const NeonEncodingLimit&) {
            return; // beyond the AArch64 encodings' reach: refused, not written
        }
        const std::string misplaced = korvalith::testing::checkAllocation(
            compiler.instructions(), state.moves, compiler.registerCount(), Backend::kKind);
        if (!misplaced.empty()) {
            std::fprintf(stderr, "allocation: %s\n", misplaced.c_str());
            std::abort();
        }
        if constexpr (Backend::kKind == BackendKind::Neon) {
            // Whole words, the last of them RET.
            const uint64_t end = out.position();
            if (end % 4 != 0 || end < 4 || out.readU32(end - 4) != 0xD65F03C0) {
                std::fprintf(stderr, "AArch64 code that does not end with RET\n");
                std::abort();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kGraphAt) return 0;
    FunctionGraph graph;
    if (graph.decode(korvalith::ByteReader(data, size), kGraphAt)) return 0;
    FuzzContext context(data[0] & 3, uint32_t(data[1]) | uint32_t(data[2]) << 16);
    static constexpr uint32_t kResultModes[4] = {0, 1, 8, 11};
    const uint32_t resultMode = kResultModes[(data[0] >> 2) & 3];
    writeBytecode(context, graph, BytecodeMode_Main);
    writeBytecode(context, graph, BytecodeMode_SetSeed);
    CompileTarget gpu;
    gpu.gpu = true;
    gpu.openGl = (data[3] & 1) != 0;
    compile<BackendSSE>(context, graph, makeNativeTarget(0x101), resultMode);
    compile<BackendSSE>(context, graph, makeNativeTarget(0x000), resultMode);
    compile<BackendNeon>(context, graph, makeNativeTarget(0x001), resultMode);
    compile<BackendD3D1x>(context, graph, gpu, resultMode);
    compile<BackendGLSL>(context, graph, gpu, resultMode);
    return 0;
}
