// Operations of the device layer still to come; each fails cleanly.
#include "render/vulkan/engine_device/device_bindings.h"

namespace korvalith::engine::gpu {

void writeBindings(GpuDeviceState&) {}
// False tells the caller that the texture record has no object behind it; the record itself is
// left untouched.
bool createTextureObject(GpuTexture&, GpuBackendRecord&, GpuTextureDesc) { return false; }
void destroyTextureObject(GpuTexture&, GpuBackendRecord&) {}
// Null means no mapping, and the PixelLayout is not written, so a caller must test the pointer
// before it reads the layout.
uint8_t* mapTextureLevel(GpuTexture&, GpuBackendRecord&, TextureAccess, PixelLayout*, uint32_t) { return nullptr; }
void endTextureAccess(GpuTexture&, GpuBackendRecord&, uint32_t) {}
GpuTextureRef* commitStagedTexture(GpuBackendRecord&, uint8_t, GpuTextureRef&) { return nullptr; }
void readTexture(GpuBackendRecord&, GpuTexture&, uint8_t, uint8_t*, const PixelLayout&, uint8_t) {}
GpuTextureRef* uploadImage(GpuBackendRecord&, uint8_t, uint8_t, const uint8_t*, const PixelLayout&, uint8_t) {
    return nullptr;
}
// Unlike commitStagedTexture and uploadImage, this answers with the caller's own lease and not
// null: the result is the same reference that came in, not a second one to release.
GpuTextureRef* ensureTextureUsage(GpuBackendRecord&, uint8_t, GpuTextureRef& lease) { return &lease; }
bool acquirePassTarget(PassTarget& target, GpuBackendRecord& backend, GpuTextureDesc desc, GpuTextureRef* const*,
                       uint32_t) {
    // The target is reset even though the answer is false, so nothing from an earlier pass
    // survives in it; only the backend and the requested description are filled in.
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
uint8_t* programUniformBlock(GpuBackendRecord&, GpuProgram&) { return nullptr; }
// The offset is signed so that -1 can mean no such member, since 0 is a valid offset in a block.
int32_t programMemberOffset(const GpuProgram&, uint32_t) { return -1; }
uint32_t programBlockSize(const GpuProgram&) { return 0; }
void drawNodePass(PassTarget&, GpuProgram&, const PassInput*, uint32_t) {}
GpuVertexShader* buildVertexShader(ProgramTable&, uint32_t) { return nullptr; }
void destroyVertexShader(ProgramTable&, GpuVertexShader&) {}
GpuProgram* buildProgram(ProgramTable&, uint32_t, uint32_t) { return nullptr; }
void destroyProgram(ProgramTable&, GpuProgram&) {}
bool createBufferObject(GpuBuffer&, GpuBackendRecord&, uint32_t, uint32_t) { return false; }
void destroyBufferObject(GpuBuffer&, GpuBackendRecord&) {}
void openTargetPass(PassTarget&) {}
void closeTargetPass(PassTarget&) {}

} // namespace korvalith::engine::gpu
