// The GLSL compiler's emit step: the resource tables numbered, GPU
// temporaries over the finished instruction list, then the emitter, which
// receives before each instruction the zeroing moves placed there and
// then the instruction itself unless it is folded into its readers.
#include "linker/dyncl/glsl/glsl_emitter.h"
#include "linker/dyncl/gpu/gpu_temporary_allocator.h"
#include "linker/dyncl/ir/graph_compiler.h"

#include <algorithm>

namespace korvalith::linker::dyncl {

namespace {

// The function's binary constants are written into its text: whatever way
// the emit step is left, the constant list is cut back to where the
// function's compile started.
class ConstantScope {
public:
    explicit ConstantScope(CompileState& state) : state_(state), first_(state.firstConstantOfCompile) {}
    ConstantScope(const ConstantScope&) = delete;
    ConstantScope& operator=(const ConstantScope&) = delete;
    ~ConstantScope() {
        if (state_.constants().size() > first_) state_.constants().resize(first_);
        if (state_.constantInstructions.size() > first_) state_.constantInstructions.resize(first_);
    }

private:
    CompileState& state_;
    uint64_t first_;
};

} // namespace

void GraphCompiler::emitGlsl(korvalith::linker::BinaryWriter& out) {
    ConstantScope constants(state_);
    std::vector<IrInstruction>& code = state_.instructions;
    GpuTemporaryAllocator allocator(code, traits_, state_.registerOwners, state_.moves);
    info_.slotCount = std::max(info_.slotCount, allocator.run());
    info_.imageCount = uint32_t(state_.textureUsage.size());
    state_.resources.finalizeNumbering(state_.writtenNodeVariables);
    GlslEmitter emitter(target_.glslFlavour, out, info_, state_);
    const std::vector<RegisterMove>& moves = state_.moves;
    size_t next = 0;
    for (uint32_t i = 0; i < code.size(); ++i) {
        for (; next < moves.size() && moves[next].beforeInstruction == i; ++next) emitter.emitZeroing(moves[next]);
        if (!(code[i].flags & IrFlag_NoCode)) emitter.emitInstruction(code[i]);
    }
    emitter.finish();
}

} // namespace korvalith::linker::dyncl
