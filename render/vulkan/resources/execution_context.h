// What one executeSubmission call works with (on its stack, zeroed at
// entry): the device, the submission slot's frame context, the queue that
// commands currently record to, and the stages and accesses that reads of
// freshly updated data need, gathered for the one barrier after updates.
#pragma once

#include "korvalith/render/qvr_command_payloads.h"
#include "render/vulkan/devices/vulkan_state.h"
#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/pipelines/binding_state.h"

#include <cstring>

namespace korvalith::render::vulkan {

// What the command buffer has bound of input assemblies.
struct QVRVulkanBoundInputAssembly {
    QVRResourceHandle handle;
    VkBuffer indexBuffer;
    uint64_t indexOffset;
    uint32_t indexType;
    uint32_t vertexCount;
    VkBuffer vertexBuffers[16];
    uint64_t vertexOffsets[16];
};

// Transform-feedback stream queries open on the command buffer: bit i of
// the mask holds key i and slot i.
inline constexpr uint64_t closedQueryKey = 0xff44ff44ff44ff44;
struct QVRVulkanActiveQueries {
    uint64_t mask;
    uint64_t keys[64];
    QVRVulkanQuerySlot slots[64];
};

// The render pass open on the current queue's command buffer, from
// BeginRenderPass to EndRenderPass. skipped: a pass that could not begin,
// whose EndRenderPass is dropped silently.
struct QVRVulkanOpenRenderPass {
    const QVRBeginRenderPassPayload* payload;
    VkRenderPass pass;       // this pass's own, with its load and store operations
    VkRenderPass compatible; // the device's, which pipelines are built against
    uint32_t samples;
    uint32_t skipped;
};

struct QVRVulkanExecutionContext {
    QVRVulkanDeviceState* state;
    QVRVulkanFrameContext* frame;
    VkPipelineStageFlags accumulatedStages;
    VkAccessFlags accumulatedAccess;
    uint32_t queueKind; // QVRQueueKind; starts at the first graphics queue
    uint32_t queueIndex;
    QVRVulkanBindingState binding;
    QVRVulkanBoundInputAssembly inputAssembly;
    QVRVulkanActiveQueries queries;
    QVRVulkanOpenRenderPass renderPass;
    // From BeginTransformFeedback to its end; null while none is open.
    const QVRBeginTransformFeedbackPayload* transformFeedback;
};

// A new command buffer starts with nothing bound: the bind caches are
// forgotten whenever the queue's command buffer is submitted or commands
// move to another queue. The variants made stay in the local map.
inline void forgetBoundState(QVRVulkanExecutionContext& context) {
    QVRVulkanBindingState& binding = context.binding;
    binding.bound = nullptr;
    std::memset(binding.sets, 0, sizeof binding.sets);
    std::memset(binding.dynamicUniforms, 0, sizeof binding.dynamicUniforms);
    context.inputAssembly = {};
}

inline QVRVulkanQueue& currentQueue(QVRVulkanExecutionContext& context) {
    return context.state->queueKinds[context.queueKind].queues[context.queueIndex];
}

// The current queue's open command buffer, opened (one-time submit) from
// the frame context when it has none. Null when none can be had.
VkCommandBuffer currentCommandBuffer(QVRVulkanExecutionContext& context);

} // namespace korvalith::render::vulkan
