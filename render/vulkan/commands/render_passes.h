// Render passes and framebuffers. Each BeginRenderPass gets a render pass
// of its own (the load, store and clear behaviour its attachments ask for)
// and a framebuffer, both destroyed when the submission slot is recycled,
// and finds or makes the device's compatible pass of the same formats and
// sample counts, which pipelines are built against.
#pragma once

#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

// Formats and sample counts of a pass: the colour attachments in order,
// then the depth attachment when there is one. Zero-filled and hashed as
// 84 bytes.
struct QVRVulkanRenderPassKey {
    uint32_t count;
    uint32_t pairs[10][2]; // QVRPixelFormat, sample count
};
static_assert(sizeof(QVRVulkanRenderPassKey) == 84);

// The compatible render pass of a key, made and kept on first use; null
// when Vulkan refuses it or memory runs out.
VkRenderPass compatibleRenderPass(QVRVulkanDeviceState& state, const QVRVulkanRenderPassKey& key);

// Commands 19 and 20 on the current queue's command buffer.
void executeBeginRenderPass(QVRVulkanExecutionContext& context, const QVRBeginRenderPassPayload& pass);
void executeEndRenderPass(QVRVulkanExecutionContext& context);
// Ends a pass still open when its queue stops recording (logged once).
void closeOpenRenderPass(QVRVulkanExecutionContext& context);

// The viewport as Vulkan is given it: upside down (y + height, -height)
// unless the option word disableVkViewportFlip is non-zero.
VkViewport deviceViewport(const QVRViewport& viewport);

// Destroys the device's compatible passes (device destruction).
void releaseRenderPasses(QVRVulkanDeviceState& state);

// For tests: the once-per-process messages may be logged again.
void resetRenderPassLogOnce();

} // namespace korvalith::render::vulkan
