// Defragmentation at the start of an execution: the request a client left
// under the device's defragmentation lock is taken, the allocator's passes
// are run and their moves performed, and the statistics are logged. The
// allocator's passes empty sparsely used blocks into fuller ones; each move
// re-creates a resource on the destination memory, copies it there on the
// GPU and, once the queue has accepted the copy, swaps it into its payload.
// Buffers mapped for their client are never moved (the client's pointer
// would go stale), so their blocks stay.
#pragma once

#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

enum : uint32_t {
    QVRVulkanDefragmentationFlag_Fast = 0x1,
    QVRVulkanDefragmentationFlag_Balanced = 0x2,
    QVRVulkanDefragmentationFlag_Full = 0x4,
};

enum : uint32_t { QVRVulkanDefragmentationMove_Copy = 0, QVRVulkanDefragmentationMove_Ignore = 1 };

// One allocation to move: the resource on `source` is re-created on
// `destination`, which then becomes the resource's allocation; the source
// allocation is freed once the slot is recycled.
struct QVRVulkanDefragmentationMove {
    uint32_t operation;
    VmaAllocation source;
    VmaAllocation destination;
};

struct QVRVulkanDefragmentationStats {
    uint64_t bytesMoved;
    uint64_t bytesFreed;
    uint32_t allocationsMoved;
    uint32_t deviceMemoryBlocksFreed;
};

// The stages and accesses that use an image in a layout: what a barrier
// that moves the image out of (or into) that layout waits for (or makes
// visible to). An undefined layout has none: TOP_OF_PIPE and no access.
struct QVRVulkanLayoutUse {
    VkPipelineStageFlags stages;
    VkAccessFlags access;
};
QVRVulkanLayoutUse layoutUse(VkImageLayout layout);

// Mode 1 fast, 3 full, every other non-zero mode balanced; 0 for mode 0.
uint32_t defragmentationFlags(uint32_t mode);

// Passes planned by hand in place of the allocator's: up to `capacity`
// moves of the next pass, 0 when nothing is left. Set by tests, on the
// thread that executes; unset, the allocator plans.
struct QVRVulkanDefragmentationPlanner {
    uint32_t (*nextPass)(void* userData, QVRVulkanDeviceState& state, uint32_t flags,
                         QVRVulkanDefragmentationMove* moves, uint32_t capacity);
    void* userData;
};
QVRVulkanDefragmentationPlanner& defragmentationPlanner();

// Step one of an execution: takes and clears the device's request; mode 0
// does nothing and logs nothing.
void runDefragmentation(QVRVulkanExecutionContext& context);

// Performs one pass's moves on the current queue and waits for them on the
// host. Moves not made (the source names no resource, the resource cannot
// be made on the destination, or no command buffer could be had) are
// marked ignored. Only once the queue has accepted the copies does a moved
// resource take its new memory and the move count in `stats`; when it
// refuses them, every move of the pass is ignored, each resource keeps its
// old object and memory, and the result is false.
bool performDefragmentationMoves(QVRVulkanExecutionContext& context, QVRVulkanDefragmentationMove* moves,
                                 uint32_t count, QVRVulkanDefragmentationStats& stats);

} // namespace korvalith::render::vulkan
