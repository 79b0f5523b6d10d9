// Buffers: creation with their memory and initial data (resource operation
// 0), destruction (17).
#pragma once

#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

struct QVRVulkanBuffer;

// Buffer usage flags of a description, and the Vulkan usage and size
// alignment they select.
struct QVRVulkanBufferUsage {
    VkBufferUsageFlags usage;
    uint64_t alignment;
};
QVRVulkanBufferUsage bufferUsage(const QVRVulkanDeviceState& state, uint32_t flags);

void createBufferHandler(void* context, const void* record, QVRResourceHandle handle);
void destroyBufferHandler(void* context, const void* record, QVRResourceHandle handle);

// The buffer's dynamic-uniform descriptor sets go back to the device's
// pool set once the slot's submissions are finished, and the map is freed.
void releaseDynamicUniformSets(QVRVulkanExecutionContext& context, QVRVulkanBuffer& buffer);

// For tests: the once-per-process message may be logged again.
void resetBufferLogOnce();

} // namespace korvalith::render::vulkan
