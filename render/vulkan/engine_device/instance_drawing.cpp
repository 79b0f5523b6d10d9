// Instanced passes of the Vulkan device layer: pattern instances and
// vector shapes. Not carried by this build yet: each operation fails
// cleanly (no state, no mapping, nothing drawn).
#include "engine/gpu/gpu_context.h"
#include "render/vulkan/engine_device/device_state.h"

namespace korvalith::engine::gpu {

bool setupPatternInstancing(GpuContext&) { return false; }
bool setupVectorInstancing(GpuContext&) { return false; }
void bindInstanceBuffer(GpuDeviceState&, uint32_t) {}

bool preparePatternDrawing(GpuContext&) { return false; }
bool prepareVectorDrawing(GpuContext&) { return false; }
uint8_t* mapInstanceBuffer(GpuBackendRecord&, GpuBuffer&) { return nullptr; }
void unmapInstanceBuffer(GpuBackendRecord&, GpuBuffer&) {}
void drawInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t) {
    endInstanceMapping(*walk.backend, batcher);
}
void drawTexturedInstanceBatch(InstanceBatchWalk& walk, InstanceBatcher& batcher, uint32_t) {
    endInstanceMapping(*walk.backend, batcher);
}
void endInstanceBatchState(InstanceBatchWalk& walk) {
    walk.bound.kind = InstanceBatchKind_None;
    walk.bound.key = -1;
}
void drawShapeStrip(PassTarget&, GpuProgram&, const PassInput*, uint32_t, const float*, uint32_t, bool) {}

} // namespace korvalith::engine::gpu
