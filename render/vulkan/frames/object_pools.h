// Per-device pools of command pools, query pools and 32 MiB staging blocks:
// frame contexts borrow them for one submission and give them back when the
// submission is finished, so that they are reused instead of destroyed.
// One spin lock guards every list; Vulkan objects are made outside it.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"
#include "render/vulkan/memory/vma_allocator.h"

#include <cstdint>

namespace korvalith::render::vulkan {

struct QVRVulkanCommandPoolRecord {
    VkCommandPool pool;
    VkCommandBuffer* spare; // growable arrays
    VkCommandBuffer* used;
};

enum QVRVulkanQueryKind : uint32_t {
    QVRVulkanQueryKind_Timestamp = 0,
    QVRVulkanQueryKind_TransformFeedbackStream = 1,
};
inline constexpr uint32_t queryKindCount = 2;
inline constexpr uint32_t queryPoolCapacity = 1024;

struct QVRVulkanQueryPoolRecord {
    VkQueryPool pool;
    uint32_t capacity;
    // 1 while the pool's queries must still be reset on the device
    // (vkCmdResetQueryPool) before use: without host query reset.
    uint32_t deviceResetPending;
    void** destinations; // growable array; query i writes to destinations[i]
};

enum QVRVulkanStagingKind : uint32_t {
    QVRVulkanStagingKind_Upload = 0,
    QVRVulkanStagingKind_Readback = 1,
};

struct QVRVulkanStagingBlock {
    uint32_t kind;
    VkBuffer buffer;
    VmaAllocation allocation;
    VmaAllocationInfo allocationInfo;
};

// What the device enabled that the pools depend on.
struct QVRVulkanPoolFeatures {
    // VK_EXT_host_query_reset with its hostQueryReset feature: queries are
    // reset with vkResetQueryPoolEXT; otherwise on the device.
    uint32_t hostQueryReset;
    // VK_EXT_transform_feedback: transform-feedback stream pools exist.
    uint32_t transformFeedback;
};

struct QVRVulkanObjectPools {
    uint8_t lock;
    VkInstance instance;
    VkDevice device;
    VmaAllocator allocator;
    uint32_t families[queueKindCount];
    QVRVulkanPoolFeatures features;
    QVRVulkanCommandPoolRecord* commandPools[queueKindCount];
    QVRVulkanQueryPoolRecord* queryPools[queryKindCount];
    QVRVulkanStagingBlock* stagingBlocks;
};

// Null when the record cannot be allocated.
QVRVulkanObjectPools* createObjectPools(VkInstance instance, VkDevice device, VmaAllocator allocator,
                                        const uint32_t* families, QVRVulkanPoolFeatures features);
// Null does nothing.
void destroyObjectPools(QVRVulkanObjectPools* pools);

void takeCommandPool(QVRVulkanObjectPools* pools, uint32_t queueKind, QVRVulkanCommandPoolRecord* record);
// The caller has reset the pool: its used buffers become spare.
void returnCommandPool(QVRVulkanObjectPools* pools, uint32_t queueKind, QVRVulkanCommandPoolRecord record);

// A cleared record (null pool) for an unknown kind, or for transform
// feedback without its extension.
void takeQueryPool(QVRVulkanObjectPools* pools, uint32_t queryKind, QVRVulkanQueryPoolRecord* record);
void returnQueryPool(QVRVulkanObjectPools* pools, uint32_t queryKind, QVRVulkanQueryPoolRecord record);
// Records the device reset a pool still needs (outside a render pass,
// before its first query); nothing when the pool needs none.
void recordPendingQueryReset(VkCommandBuffer commandBuffer, QVRVulkanQueryPoolRecord* record);

// 1 when a block of that kind and allocation size was found.
uint32_t takeStagingBlock(QVRVulkanObjectPools* pools, uint32_t kind, uint64_t size, QVRVulkanStagingBlock* block);
void returnStagingBlock(QVRVulkanObjectPools* pools, const QVRVulkanStagingBlock& block);

} // namespace korvalith::render::vulkan
