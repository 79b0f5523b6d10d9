/*
 * Builds and tears down what a device needs to record and finish submissions. The object pools and
 * the page allocator come first because each frame context keeps a pointer to the pools; teardown
 * runs the other way, frame contexts first. All of it hangs off the device state, where a null
 * pointer marks a part that is not there.
 */
#include "render/vulkan/frames/device_frames.h"

#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/frames/submission_completion.h"
#include "render/vulkan/memory/page_allocator.h"

namespace korvalith::render::vulkan {

bool createDeviceFrames(QVRVulkanDeviceState& state, QVRVulkanPoolFeatures features) {
    uint32_t families[queueKindCount];
    for (uint32_t kind = 0; kind < queueKindCount; ++kind)
        families[kind] = state.queueKinds[kind].family;
    state.pools = createObjectPools(state.instance, state.device, state.allocator, families, features);
    state.pageAllocator = createPageAllocator(state.allocator);
    const QVRAllocator& memory = backendAllocator();
    state.frameContexts = static_cast<QVRVulkanFrameContext*>(
        memory.alloc(memory.userData, sizeof(QVRVulkanFrameContext) * submissionSlotCount, 16));
    if (!state.pools || !state.pageAllocator || !state.frameContexts) {
        // Never initialised: destroyDeviceFrames must not walk them.
        if (state.frameContexts)
            memory.free(memory.userData, state.frameContexts);
        // Null makes destroyDeviceFrames skip its slot loop, while it still destroys the pools and
        // the page allocator.
        state.frameContexts = nullptr;
        return false;
    }
    for (uint32_t slot = 0; slot < submissionSlotCount; ++slot)
        initFrameContext(&state.frameContexts[slot], state.instance, state.device, state.allocator, state.pools);
    return true;
}

void destroyDeviceFrames(QVRVulkanDeviceState& state) {
    if (state.frameContexts) {
        for (uint32_t slot = 0; slot < submissionSlotCount; ++slot) {
            // The order matters: retiring moves the current staging blocks to the retired list,
            // recycling then empties the lists, and releasing frees the lists' own storage.
            QVRVulkanFrameContext* frame = &state.frameContexts[slot];
            retireStagingBlocks(frame);
            recycleFrameContext(frame);
            releaseFrameContext(frame);
        }
        const QVRAllocator& memory = backendAllocator();
        memory.free(memory.userData, state.frameContexts);
        state.frameContexts = nullptr;
    }
    // Only after the slot loop, since recycling a frame can still give pages and pooled objects
    // back.
    destroyPageAllocator(state.pageAllocator);
    state.pageAllocator = nullptr;
    destroyObjectPools(state.pools);
    state.pools = nullptr;
}

} // namespace korvalith::render::vulkan
