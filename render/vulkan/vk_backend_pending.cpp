// The GPU layer's backend operations of the Vulkan engine, which this build
// does not carry yet: each fails cleanly (no texture, no program, no pass)
// so that the engine links. The Vulkan device layer replaces them.
#include "engine/gpu/gpu_backend.h"

namespace korvalith::engine::gpu {

// Holds no fields because no function below reads or writes device state; it is still a complete
// type, so that deviceState can be defined and handed out by reference.
struct GpuDeviceState {};

namespace {
GpuDeviceState deviceState;
} // namespace

// The traits live in a static constant, so the returned reference stays valid for the whole run
// and each call gives the same object.
const GpuBackendTraits& gpuBackendTraits() {
    static constexpr GpuBackendTraits traits{200, TexturePoolRules_Vulkan, ChannelOrder_RGBA, false};
    return traits;
}

GpuDeviceState& gpuDeviceState() { return deviceState; }
void releaseDeviceState(GpuDeviceState&) {}
// A base-2 logarithm: dimension 2 answers 13, which is 1 << 13 = 8192 texels a side, and any other
// dimension answers 0.
uint32_t maxTextureLog2Size(const GpuDeviceState&, uint32_t dimension) { return dimension == 2 ? 13 : 0; }
void waitGpuIdle(GpuDeviceState&) {}
int64_t deviceMemoryLimit(const GpuDeviceState&) { return -1; }

bool createTextureObject(GpuTexture&, GpuBackendRecord&, GpuTextureDesc) { return false; }
void destroyTextureObject(GpuTexture&, GpuBackendRecord&) {}
uint8_t* mapTextureLevel(GpuTexture&, GpuBackendRecord&, TextureAccess, PixelLayout*, uint32_t) { return nullptr; }
void endTextureAccess(GpuTexture&, GpuBackendRecord&, uint32_t) {}
GpuTextureRef* commitStagedTexture(GpuBackendRecord&, uint8_t, GpuTextureRef&) { return nullptr; }
void readTexture(GpuBackendRecord&, GpuTexture&, uint8_t, uint8_t*, const PixelLayout&, uint8_t) {}
GpuTextureRef* uploadImage(GpuBackendRecord&, uint8_t, uint8_t, const uint8_t*, const PixelLayout&, uint8_t) {
    return nullptr;
}
// Unlike the other functions here that return a pointer, this one does not answer null: it hands
// back the caller's own lease, so the result lives only as long as that object.
GpuTextureRef* ensureTextureUsage(GpuBackendRecord&, uint8_t, GpuTextureRef& lease) { return &lease; }

// Fails, but leaves the target in a defined state: the backend and the requested description are
// filled in and the rest holds its default values.
bool acquirePassTarget(PassTarget& target, GpuBackendRecord& backend, GpuTextureDesc desc, GpuTextureRef* const*,
                       uint32_t) {
    // Must come before the two assignments, which it would otherwise wipe; it also drops what an
    // earlier use left in the target.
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
int32_t programMemberOffset(const GpuProgram&, uint32_t) { return -1; }
uint32_t programBlockSize(const GpuProgram&) { return 0; }
void drawNodePass(PassTarget&, GpuProgram&, const PassInput*, uint32_t) {}
void drawDynamicProgramPass(PassTarget&, GpuProgram&, const PassInput*, uint32_t, const DynamicProgramValues&) {}

GpuVertexShader* buildVertexShader(ProgramTable&, uint32_t) { return nullptr; }
void destroyVertexShader(ProgramTable&, GpuVertexShader&) {}
GpuProgram* buildProgram(ProgramTable&, uint32_t, uint32_t) { return nullptr; }
void destroyProgram(ProgramTable&, GpuProgram&) {}
GpuProgram* createDynamicProgram(ProgramTable&, uint32_t, const DynamicShaderSource&) { return nullptr; }
void destroyDynamicProgram(ProgramTable&, GpuProgram&) {}

bool createBufferObject(GpuBuffer&, GpuBackendRecord&, uint32_t, uint32_t) { return false; }
void destroyBufferObject(GpuBuffer&, GpuBackendRecord&) {}

void openTargetPass(PassTarget&) {}
void closeTargetPass(PassTarget&) {}
bool preparePatternDrawing(GpuContext&) { return false; }
bool prepareVectorDrawing(GpuContext&) { return false; }
uint8_t* mapInstanceBuffer(GpuBackendRecord&, GpuBuffer&) { return nullptr; }
void unmapInstanceBuffer(GpuBackendRecord&, GpuBuffer&) {}
// Draws nothing, yet still passes the batcher to endInstanceMapping, so that a mapping begun for
// the batch gets its matching end.
void drawInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t) {
    endInstanceMapping(*walk.backend, batcher);
}
void drawTexturedInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t) {
    endInstanceMapping(*walk.backend, batcher);
}
// Sets the record of what is bound to no kind and key -1, so nothing of the last batch stays noted
// in the walk.
void endInstanceBatchState(InstanceBatchWalk& walk) {
    walk.bound.kind = InstanceBatchKind_None;
    walk.bound.key = -1;
}
void drawShapeStrip(PassTarget&, GpuProgram&, const PassInput*, uint32_t, const float*, uint32_t, bool) {}

} // namespace korvalith::engine::gpu
