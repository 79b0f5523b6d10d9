// Transform feedback: the captured buffers bound from binding 0, the
// capture begun with its optional stream query, and both ended by the next
// EndTransformFeedback. Adapters without the transform-feedback word record
// nothing (this build never sets it).
#include "render/vulkan/commands/command_execution.h"

#include "render/vulkan/resources/buffers.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/stream_queries.h"

#include <algorithm>

namespace korvalith::render::vulkan {

// The checks come before the first command this function records, so a refused begin leaves
// context.transformFeedback as it was. With no capture open, the matching end then returns without
// recording anything.
void beginTransformFeedbackCommand(QVRVulkanExecutionContext& context, const void* payload) {
    if (!context.state->adapter->transformFeedbackFeature)
        return;
    const auto& begin = *static_cast<const QVRBeginTransformFeedbackPayload*>(payload);
    // The first bound keeps the loop below inside buffers, the second is what the device accepts.
    // A larger count refuses the whole capture instead of binding part of it.
    const uint32_t limit = std::min<uint32_t>(QVRMaxTransformFeedbackBuffers,
                                              context.state->adapter->transformFeedbackProperties.maxTransformFeedbackBuffers);
    if (begin.bufferCount > limit) {
        logVulkan(QVRLogLevel_Error, "BeginTransformFeedback: %u buffers, at most %u", begin.bufferCount, limit);
        return;
    }
    VkBuffer buffers[QVRMaxTransformFeedbackBuffers];
    for (uint32_t i = 0; i < begin.bufferCount; ++i) {
        const auto* buffer = findPayload<QVRVulkanBuffer>(*context.state, begin.buffers[i], QVRLayeredResourceType_Buffer);
        if (!buffer)
            return;
        buffers[i] = buffer->buffer;
    }
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    // Vulkan requires at least one binding in this call, so a capture without buffers skips it.
    if (begin.bufferCount)
        vkCmdBindTransformFeedbackBuffersEXT(commandBuffer, 0, begin.bufferCount, buffers, begin.offsets, begin.sizes);
    if (begin.query)
        beginQuery(context, begin.query->key, begin.query->destination);
    vkCmdBeginTransformFeedbackEXT(commandBuffer, 0, 0, nullptr, nullptr);
    // Keeps the payload's address, not a copy: the payload must stay in memory until the end
    // command has read its query.
    context.transformFeedback = &begin;
}

void endTransformFeedbackCommand(QVRVulkanExecutionContext& context, const void*) {
    const QVRBeginTransformFeedbackPayload* open = context.transformFeedback;
    if (!open)
        return;
    // Cleared before anything is ended, so a second end without a new begin returns at the check
    // above and cannot end the query twice.
    context.transformFeedback = nullptr;
    if (open->query && context.state->adapter->transformFeedbackFeature)
        endQuery(context, open->query->key);
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
        vkCmdEndTransformFeedbackEXT(commandBuffer, 0, 0, nullptr, nullptr);
}

} // namespace korvalith::render::vulkan
