// Present: what the current queue recorded is submitted with a semaphore
// the presentation waits for, the back buffer's image is presented, and
// its texture is destroyed (acquisition makes a new one each time). When
// the queue refuses that submission, the image's move to the present
// layout is submitted on its own, from the layout the accepted work left
// it in, so that the image is still presented and goes back to the
// swapchain.
#include "render/vulkan/commands/command_execution.h"

#include "render/vulkan/commands/render_passes.h"
#include "render/vulkan/devices/defragmentation.h"
#include "render/vulkan/devices/swapchain.h"
#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/semaphores.h"
#include "render/vulkan/resources/textures.h"

#include <atomic>

namespace korvalith::render::vulkan {
namespace {

std::atomic<bool> cannotPresentLogged{false};

// One of the swapchain's slots, still holding an image to present.
bool validBackBuffer(const QVRSwapchain& swapchain, const void* record) {
    for (uint32_t slot = 0; slot < backBufferSlotCount; ++slot)
        if (record == &swapchain.backBuffers[slot])
            return swapchain.slotSwapchains[slot] != VK_NULL_HANDLE;
    return false;
}

// Presentation needs the image in the present layout, which no resource
// state names: the image goes there from the layout transitions left it in,
// after the stages and accesses that use an image in that layout (so after
// what wrote it there, in this submission or an earlier accepted one).
void toPresentLayout(QVRVulkanExecutionContext& context, QVRResourceHandle handle) {
    auto* texture = findPayload<QVRVulkanTexture>(*context.state, handle, QVRLayeredResourceType_Texture);
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!texture || !texture->image || !commandBuffer)
        return;
    const QVRVulkanLayoutUse use = layoutUse(static_cast<VkImageLayout>(texture->layout));
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = use.access;
    barrier.oldLayout = static_cast<VkImageLayout>(texture->layout);
    barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = texture->image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commandBuffer, use.stages, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0, nullptr,
                         1, &barrier);
    trackLayout(context, handle, *texture, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, commandBuffer);
}

// The queue refused the submission that held the frame's work, with the
// image's move to the present layout, and signalled nothing. The image is
// still acquired, and only presenting gives it back: a submission of its
// move to the present layout alone (what the refused work drew is lost)
// signals the semaphore the presentation waits for. The refusal put the
// image's tracked layout back to the one the accepted work left: the move
// starts from it, after that work's writes, and keeps what it drew. Its
// result.
VkResult resubmitForPresent(QVRVulkanExecutionContext& context, QVRResourceHandle handle, VkSemaphore ready) {
    toPresentLayout(context, handle);
    QVRVulkanQueue& queue = currentQueue(context);
    queue.pendingSignalSemaphore = ready;
    queue.pendingSignalValue = 0; // not read for a binary semaphore
    return submitQueue(context, queue);
}

VkSemaphore createBinarySemaphore(const QVRVulkanDeviceState& state) {
    const VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    return vkCreateSemaphore(state.device, &info, nullptr, &semaphore) == VK_SUCCESS ? semaphore : VK_NULL_HANDLE;
}

} // namespace

void presentCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& present = *static_cast<const QVRPresentPayload*>(payload);
    auto* swapchain = static_cast<QVRSwapchain*>(present.swapchain);
    if (!swapchain || swapchain->self != swapchain)
        return;
    if (!(swapchain->presentSupport & (1u << context.queueKind))) {
        if (!cannotPresentLogged.exchange(true))
            logVulkan(QVRLogLevel_Error, "Current queue cannot present this swapchain");
        return;
    }
    if (!validBackBuffer(*swapchain, present.backBuffer)) {
        logVulkan(QVRLogLevel_Error, "Attempted to present an invalid back buffer.");
        return;
    }
    QVRVulkanDeviceState& state = *context.state;
    auto& backBuffer = *static_cast<QVRBackBuffer*>(present.backBuffer);
    closeOpenRenderPass(context);
    toPresentLayout(context, backBuffer.texture);
    const VkSemaphore ready = createBinarySemaphore(state);
    deferDestroy(context.frame, QVRVulkanDeferredKind_Semaphore, reinterpret_cast<uint64_t>(ready));
    QVRVulkanQueue& queue = currentQueue(context);
    queue.pendingSignalSemaphore = ready;
    queue.pendingSignalValue = 0; // not read for a binary semaphore
    VkResult submitted = submitQueue(context, queue);
    if (submitted != VK_SUCCESS && submitted != VK_ERROR_DEVICE_LOST)
        submitted = resubmitForPresent(context, backBuffer.texture, ready);
    if (submitted == VK_ERROR_DEVICE_LOST) {
        state.deviceLost = 1;
        return;
    }
    const uint32_t slot = backBuffer.slot;
    // Without a submission that went, nothing signals what the present
    // would wait for, nor puts the image in the present layout: the image
    // stays acquired (logged).
    if (submitted != VK_SUCCESS) {
        logVulkan(QVRLogLevel_Error, "Back buffer not presented: its submission was refused twice");
    } else {
        VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        info.waitSemaphoreCount = ready ? 1 : 0;
        info.pWaitSemaphores = ready ? &ready : nullptr;
        info.swapchainCount = 1;
        info.pSwapchains = &swapchain->slotSwapchains[slot];
        info.pImageIndices = &swapchain->slotImages[slot];
        if (vkQueuePresentKHR(queue.queue, &info) == VK_ERROR_DEVICE_LOST)
            state.deviceLost = 1;
    }
    swapchain->slotSwapchains[slot] = VK_NULL_HANDLE;
    swapchain->slotImages[slot] = ~0u;
    destroyTextureHandler(&context, nullptr, backBuffer.texture);
    backendServices().resourceTable->destroyResource(backBuffer.texture);
    backBuffer.texture = 0;
}

void resetPresentLogOnce() { cannotPresentLogged = false; }

} // namespace korvalith::render::vulkan
