// Defragmentation at the start of an execution: the request a client left
// under the device's defragmentation lock is taken, the allocator's passes
// are run and their moves performed, and the statistics are logged. The
// device's allocator places every allocation for its life, so its passes
// have no moves; the moves themselves (a resource re-created on the
// destination memory, copied there on the GPU and swapped into its payload)
// run for any pass that has some.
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

// The passes of one defragmentation: up to `capacity` moves of the next
// pass, 0 when nothing is left. Without a planner (the allocator's own
// behaviour) there is no pass. Set by tests, on the thread that executes.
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
// host. Moves whose source allocation names no resource are marked ignored.
void performDefragmentationMoves(QVRVulkanExecutionContext& context, QVRVulkanDefragmentationMove* moves,
                                 uint32_t count, QVRVulkanDefragmentationStats& stats);

} // namespace korvalith::render::vulkan
