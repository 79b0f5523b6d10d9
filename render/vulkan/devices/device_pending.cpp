// Device operations whose units are not part of this build yet. Each is
// safe to call: nothing is executed, every submission counts as complete,
// no staging memory or statistics are given.
#include "render/vulkan/devices/device_renderer.h"

namespace korvalith::render::vulkan {

void executeSubmission(void*, uint32_t, uint64_t, QVRCommandList* const*, uint64_t, QVRResourceContext* const*) {}
uint32_t isSubmissionComplete(void*, uint32_t) { return 1; }
void waitSubmission(void*, uint32_t) {}
void finishSubmission(void*, uint32_t) {}
QVRStagingAllocator* createStagingAllocator(void*, const QVRAllocator*) { return nullptr; }
void getMemoryBudgets(void*, void*) {}
void getMemoryStatistics(void*, void*) {}
void waitSemaphoreValue(void*, QVRResourceHandle, uint64_t) {}
void signalSemaphoreValue(void*, QVRResourceHandle, uint64_t) {}

} // namespace korvalith::render::vulkan
