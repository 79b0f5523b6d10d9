// The device's memory-statistics interface: the allocator's heap budgets
// (one VmaBudget per memory heap) and its total statistics
// (VmaTotalStatistics), written to the caller's records.
#include "render/vulkan/devices/device_renderer.h"
#include "render/vulkan/memory/vma_allocator.h"

namespace korvalith::render::vulkan {

void getMemoryBudgets(void* userData, void* out) {
    const auto* state = static_cast<const QVRVulkanDeviceState*>(userData);
    if (state && state->allocator && out)
        vmaGetHeapBudgets(state->allocator, static_cast<VmaBudget*>(out));
}

void getMemoryStatistics(void* userData, void* out) {
    const auto* state = static_cast<const QVRVulkanDeviceState*>(userData);
    if (state && state->allocator && out)
        vmaCalculateStatistics(state->allocator, static_cast<VmaTotalStatistics*>(out));
}

} // namespace korvalith::render::vulkan
