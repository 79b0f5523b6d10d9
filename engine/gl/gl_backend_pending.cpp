// The OpenGL backend operations that this build does not carry yet: each
// fails cleanly (no texture, no program, no pass), so that the engine links
// and a context without a device releases without touching GL. Replaced
// operation by operation by the GL texture, transfer and program code.
#include "engine/gpu/gpu_backend.h"

namespace korvalith::engine::gpu {

void prepareInputSampler(GpuBackendRecord&, PassInput&) {}
void releaseInputSampler(GpuBackendRecord&, PassInput&) {}

bool createBufferObject(GpuBuffer&, GpuBackendRecord&, uint32_t, uint32_t) { return false; }
void destroyBufferObject(GpuBuffer&, GpuBackendRecord&) {}

} // namespace korvalith::engine::gpu
