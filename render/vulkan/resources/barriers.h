// Barriers, texture transitions (with queue-family ownership transfers) and
// the update operations that copy staged bytes into buffers and textures.
// Everything records into the current queue's command buffer.
#pragma once

#include "render/vulkan/resources/execution_context.h"
#include "render/vulkan/resources/resource_states.h"

namespace korvalith::render::vulkan {

struct QVRVulkanTexture;

// A texture transition request.
struct QVRVulkanTransition {
    QVRResourceHandle texture;
    uint32_t baseMip;
    uint32_t mipCount;
    uint32_t baseLayer;
    uint32_t layerCount;
    QVRVulkanResourceState before;
    QVRVulkanResourceState after;
};
static_assert(sizeof(QVRVulkanTransition) == 40);

// A pipeline barrier with one VkMemoryBarrier between two states.
void memoryBarrier(VkCommandBuffer commandBuffer, QVRVulkanResourceState before, QVRVulkanResourceState after);
// A barrier from stage TRANSFER and access TRANSFER_WRITE to the given.
void transferBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags stages, VkAccessFlags access);

// A before or after state of 0 records nothing. Across queue kinds only the
// half that belongs to the current queue is recorded.
void transitionTexture(QVRVulkanExecutionContext& context, const QVRVulkanTransition& transition);

// The texture's tracked layout becomes `layout` by a barrier recorded into
// `commandBuffer`; the layout it had is noted for that command buffer
// (null: none is, nothing can refuse the change).
void trackLayout(QVRVulkanExecutionContext& context, QVRResourceHandle handle, QVRVulkanTexture& texture,
                 VkImageLayout layout, VkCommandBuffer commandBuffer);
// The queue refused `commandBuffer`, so none of its barriers ran: every
// texture whose tracked layout they changed gets back the layout its image
// still has, the one after the last accepted work. A texture gone since, or
// whose handle names another image now, is left alone.
void rollBackTrackedLayouts(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer);

// Adds what reads the updated data to the accumulated masks, for the one
// barrier after all updates.
void accumulateUpdateState(QVRVulkanExecutionContext& context, QVRVulkanResourceState after);

// Resource operations 13 (QVRBufferUpdate) and 14 (QVRTextureUpdate).
void updateBufferHandler(void* context, const void* record, QVRResourceHandle);
void updateTextureHandler(void* context, const void* record, QVRResourceHandle);

// For tests: the once-per-process message may be logged again.
void resetBarrierLogOnce();

} // namespace korvalith::render::vulkan
