// The staging allocator a device hands each resource context: host-visible
// upload buffers the context fills while it records. Buffers made for
// automatic release belong to the allocator and die with it, when the frame
// context it was handed to is recycled; manually released ones live until
// a ReleaseStagingAllocation operation defers them.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"

// Opaque to the framework (its header only declares it).
struct QVRStagingAllocation {
    QVRAllocator allocator; // where this record came from
    uint64_t size;
    VkBuffer buffer;
    korvalith::render::vulkan::VmaAllocation allocation;
    korvalith::render::vulkan::VmaAllocationInfo info;
};

namespace korvalith::render::vulkan {

struct QVRVulkanExecutionContext;

QVRStagingAllocator* createStagingAllocator(void* deviceState, const QVRAllocator* contextAllocator);
// Destroys every buffer made for automatic release, then the allocator.
// Null does nothing.
void destroyStagingAllocator(QVRStagingAllocator* allocator);

// The staging bytes [offset, offset + size) lie within the allocation.
bool stagingHolds(const QVRStagingAllocation* staging, uint64_t offset, uint64_t size);

// Resource operation 27: defers a manually released allocation's buffer and
// memory, and frees its record.
void releaseStagingAllocationHandler(void* context, const void* record, QVRResourceHandle);

// For tests: the once-per-process message may be logged again.
void resetStagingLogOnce();

} // namespace korvalith::render::vulkan
