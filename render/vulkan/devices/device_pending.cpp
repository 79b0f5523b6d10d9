// Device operations whose units are not part of this build yet. Each is
// safe to call: nothing is executed, no staging allocator is given.
#include "render/vulkan/devices/device_renderer.h"

namespace korvalith::render::vulkan {

void executeSubmission(void*, uint32_t, uint64_t, QVRCommandList* const*, uint64_t, QVRResourceContext* const*) {}
QVRStagingAllocator* createStagingAllocator(void*, const QVRAllocator*) { return nullptr; }
void waitSemaphoreValue(void*, QVRResourceHandle, uint64_t) {}
void signalSemaphoreValue(void*, QVRResourceHandle, uint64_t) {}

} // namespace korvalith::render::vulkan
