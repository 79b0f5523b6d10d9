// The OpenGL backend operations that this build does not carry yet: each
// fails cleanly (no texture, no program, no pass), so that the engine links
// and a context without a device releases without touching GL. Replaced
// operation by operation by the GL texture, transfer and program code.
#include "engine/gpu/gpu_backend.h"

namespace korvalith::engine::gpu {

bool acquirePassTarget(PassTarget& target, GpuBackendRecord& backend, GpuTextureDesc desc, GpuTextureRef* const*,
                       uint32_t) {
    target = PassTarget{};
    target.backend = &backend;
    target.requested = desc;
    return false;
}
void clearTarget(PassTarget&, const float (&)[4]) {}
void fillTargetByDraw(PassTarget&, const float (&)[4]) {}
void drawCopyPass(GpuBackendRecord&, PassTarget&, GpuTexture&, uint8_t, const CopyTransform*, const SamplerState*) {}
void prepareInputSampler(GpuBackendRecord&, PassInput&) {}
void releaseInputSampler(GpuBackendRecord&, PassInput&) {}
void drawNodePass(PassTarget&, GpuProgram&, const PassInput*, uint32_t) {}

bool createBufferObject(GpuBuffer&, GpuBackendRecord&, uint32_t, uint32_t) { return false; }
void destroyBufferObject(GpuBuffer&, GpuBackendRecord&) {}

} // namespace korvalith::engine::gpu
