/*
 * Records synchronisation and staged copies into the current queue's command buffer, which
 * currentCommandBuffer opens on first need. transitionTexture chooses between a plain memory
 * barrier and an image barrier, and passes layout changes to trackLayout, which notes the old
 * layout in the frame so that rollBackTrackedLayouts can restore it if the submission is refused.
 * Buffer updates record no barrier of their own: accumulateUpdateState collects their stages and
 * accesses in the context.
 */
#include "render/vulkan/resources/barriers.h"

#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/staging_allocator.h"
#include "render/vulkan/resources/texture_transfers.h"

#include <atomic>

namespace korvalith::render::vulkan {

namespace {

// Shared by all contexts of the process; exchange(true) lets one caller log even when several
// threads fail together.
std::atomic<bool> ownershipLogged{false};

// An access with no stage to carry it would be refused as well: such a
// side waits on (or blocks) all commands.
VkPipelineStageFlags sourceMask(const QVRVulkanStateUse& use) {
    return use.stages || !use.access ? sourceStages(use.stages) : VkPipelineStageFlags{VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
}
VkPipelineStageFlags destinationMask(const QVRVulkanStateUse& use) {
    return use.stages || !use.access ? destinationStages(use.stages) : VkPipelineStageFlags{VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
}

void imageBarrier(VkCommandBuffer commandBuffer, const VkImageMemoryBarrier& barrier, VkPipelineStageFlags source,
                  VkPipelineStageFlags destination) {
    vkCmdPipelineBarrier(commandBuffer, source, destination, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

} // namespace

// Returns the queue's open command buffer, or acquires and begins one and stores it in the queue,
// so later calls on that queue append to the same buffer. The result is null when none could be
// acquired, and callers must check for that before recording.
VkCommandBuffer currentCommandBuffer(QVRVulkanExecutionContext& context) {
    QVRVulkanQueue& queue = currentQueue(context);
    if (queue.openCommandBuffer)
        return queue.openCommandBuffer;
    VkCommandBuffer commandBuffer;
    acquireCommandBuffer(context.frame, context.queueKind, &commandBuffer);
    if (!commandBuffer)
        return VK_NULL_HANDLE;
    const VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                        VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    vkBeginCommandBuffer(commandBuffer, &info);
    queue.openCommandBuffer = commandBuffer;
    return commandBuffer;
}

void memoryBarrier(VkCommandBuffer commandBuffer, QVRVulkanResourceState before, QVRVulkanResourceState after) {
    const QVRVulkanStateUse source = translateState(before);
    const QVRVulkanStateUse destination = translateState(after);
    // A global memory barrier covers all memory the accesses touch but cannot change an image
    // layout; transitionTexture therefore uses it only when both layouts are equal.
    const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, source.access, destination.access};
    vkCmdPipelineBarrier(commandBuffer, sourceMask(source), destinationMask(destination), 0, 1, &barrier, 0, nullptr,
                         0, nullptr);
}

void transferBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags stages, VkAccessFlags access) {
    const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT, access};
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, stages, 0, 1, &barrier, 0, nullptr, 0,
                         nullptr);
}

void transitionTexture(QVRVulkanExecutionContext& context, const QVRVulkanTransition& transition) {
    if (!transition.before || !transition.after)
        return;
    // The queue kinds come from the two states, not from the context alone. If they differ, this
    // request is expected once on each of the two queues.
    const uint32_t sourceKind = stateQueueKind(transition.before, context.queueKind);
    const uint32_t destinationKind = stateQueueKind(transition.after, context.queueKind);
    const QVRVulkanStateUse before = translateState(transition.before);
    const QVRVulkanStateUse after = translateState(transition.after);
    // Same queue kind and same layout: only ordering and visibility are needed, so the texture is
    // not even looked up and its tracked layout stays as it is.
    if (sourceKind == destinationKind && before.layout == after.layout) {
        if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
            memoryBarrier(commandBuffer, transition.before, transition.after);
        return;
    }
    auto* texture = findPayload<QVRVulkanTexture>(*context.state, transition.texture, QVRLayeredResourceType_Texture);
    if (!texture)
        return;
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.oldLayout = before.layout;
    barrier.newLayout = after.layout;
    barrier.image = texture->image;
    barrier.subresourceRange = {texture->aspect, transition.baseMip, transition.mipCount, transition.baseLayer,
                                transition.layerCount};
    // Ignored family indices mean no ownership transfer, as for a layout change within one queue
    // kind.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    VkPipelineStageFlags sourceStageMask = sourceMask(before);
    VkPipelineStageFlags destinationStageMask = destinationMask(after);
    barrier.srcAccessMask = before.access;
    barrier.dstAccessMask = after.access;
    // Vulkan wants a matching release and acquire, with the same families, layouts and range in
    // both. For a move from kind 0 to kind 2, the call on queue 0 records the release and the call
    // on queue 2 the acquire. Each half drops the access and stage of the other side, because a
    // barrier cannot wait across queues; that order has to come from a semaphore.
    if (sourceKind != destinationKind) {
        barrier.srcQueueFamilyIndex = context.state->queueKinds[sourceKind].family;
        barrier.dstQueueFamilyIndex = context.state->queueKinds[destinationKind].family;
        if (context.queueKind == sourceKind) { // the release half
            barrier.dstAccessMask = 0;
            destinationStageMask = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
        } else if (context.queueKind == destinationKind) { // the acquire half
            barrier.srcAccessMask = 0;
            sourceStageMask = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        } else {
            // The current queue is neither end of the transfer. Nothing is recorded, and returning
            // here also keeps the tracked layout unchanged.
            if (!ownershipLogged.exchange(true))
                logVulkan(QVRLogLevel_Error, "Something went wrong during queue ownership transfer");
            return;
        }
    }
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    trackLayout(context, transition.texture, *texture, after.layout, commandBuffer);
    if (commandBuffer)
        imageBarrier(commandBuffer, barrier, sourceStageMask, destinationStageMask);
}

void trackLayout(QVRVulkanExecutionContext& context, QVRResourceHandle handle, QVRVulkanTexture& texture,
                 VkImageLayout layout, VkCommandBuffer commandBuffer) {
    // The old layout has to be noted before it is overwritten below. An unchanged layout adds no
    // note, as there would be nothing to restore; the second half of an ownership transfer that
    // finds the new layout already tracked is such a case.
    if (commandBuffer && texture.layout != static_cast<uint32_t>(layout))
        noteTrackedLayout(context.frame, {commandBuffer, texture.image, handle, texture.layout});
    texture.layout = layout;
}

void rollBackTrackedLayouts(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer) {
    if (!commandBuffer)
        return;
    const uint32_t deviceSlot = context.state->deviceSlot;
    // The lock is held for the whole walk because the notes array belongs to the frame, and an
    // added note could move it. For a texture taken from layout A to B to C the notes hold A, then
    // B; walking back sets B, then A.
    FrameLock guard(context.frame);
    const QVRVulkanLayoutNote* notes = context.frame->layoutNotes;
    // Latest first: a texture changed more than once ends with the layout
    // noted at its first change.
    for (uint32_t i = arrayCount(notes); i-- > 0;) {
        const QVRVulkanLayoutNote& note = notes[i];
        if (note.commandBuffer != commandBuffer)
            continue;
        // Asks the resource table directly, since a texture destroyed in the meantime is an
        // ordinary case here.
        auto* texture = static_cast<QVRVulkanTexture*>(backendServices().resourceTable->getResourcePayload(
            note.texture, QVRLayeredResourceType_Texture, deviceSlot));
        if (texture && texture->image == note.image)
            texture->layout = note.layout;
    }
}

void accumulateUpdateState(QVRVulkanExecutionContext& context, QVRVulkanResourceState after) {
    // Drops the queue-kind bits and the upper 32 bits, leaving the uses that name stages and
    // accesses. If none is left, top-of-pipe stands in, so that the accumulated stage mask is not
    // empty.
    const QVRVulkanResourceState uses = after & ~queueKindStateBits & 0xFFFFFFFFu;
    const QVRVulkanStateUse use = translateState(uses);
    context.accumulatedStages |= uses ? use.stages : VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
    if (use.access && !use.stages) // an access needs a stage that performs it
        context.accumulatedStages |= VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    context.accumulatedAccess |= use.access;
}

void updateBufferHandler(void* contextPointer, const void* record, QVRResourceHandle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    const auto& update = *static_cast<const QVRBufferUpdate*>(record);
    auto* buffer = findPayload<QVRVulkanBuffer>(*context.state, update.buffer, QVRLayeredResourceType_Buffer);
    if (!buffer)
        return;
    // The offset is tested first so that the subtraction cannot wrap, and no sum of offset and
    // size is formed that could overflow. With a 256-byte buffer and offset 192, a size of 64
    // passes and 65 is refused. Checking before currentCommandBuffer means a refused update opens
    // no command buffer.
    if (update.size == 0 || !stagingHolds(update.staging, update.stagingOffset, update.size) ||
        update.destinationOffset > buffer->size || update.size > buffer->size - update.destinationOffset) {
        logVulkan(QVRLogLevel_Error, "Buffer update outside its buffer or staging memory");
        return;
    }
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    const VkBufferCopy region{update.stagingOffset, update.destinationOffset, update.size};
    vkCmdCopyBuffer(commandBuffer, update.staging->buffer, buffer->buffer, 1, &region);
    // Reached only once the copy is recorded, so skipped updates add nothing to the later barrier.
    accumulateUpdateState(context, update.stateAfter);
}

void updateTextureHandler(void* contextPointer, const void* record, QVRResourceHandle) {
    uploadTexture(*static_cast<QVRVulkanExecutionContext*>(contextPointer), *static_cast<const QVRTextureUpdate*>(record));
}

void resetBarrierLogOnce() { ownershipLogged = false; }

} // namespace korvalith::render::vulkan
