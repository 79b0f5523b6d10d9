// The Direct3D 10/11 compiler's emit step: GPU temporaries over the
// finished instruction list, then the shader record (which numbers the
// resource tables and drops the function's constants, written into the
// shader as immediates).
#include "linker/dyncl/dxbc/dxbc_emitter.h"
#include "linker/dyncl/gpu/gpu_temporary_allocator.h"
#include "linker/dyncl/gpu/shader_limit.h"
#include "linker/dyncl/ir/graph_compiler.h"

#include <algorithm>

namespace korvalith::linker::dyncl {

void GraphCompiler::emitDxbc(korvalith::linker::BinaryWriter& out) {
    GpuTemporaryAllocator allocator(state_.instructions, traits_, state_.registerOwners, state_.moves);
    info_.slotCount = std::max(info_.slotCount, allocator.run());
    info_.imageCount = uint32_t(state_.textureUsage.size());
    if (auto problem = emitDxbcShaderRecord(state_, info_, out)) throw ShaderLimitExceeded(*problem);
}

} // namespace korvalith::linker::dyncl
