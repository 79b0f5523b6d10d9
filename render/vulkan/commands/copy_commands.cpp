// Uploads, copies, resolves and clears: each moves its resources into the
// copy states, records one transfer command and moves them on to the
// states the payload gives. Regions are checked against their resources
// before anything is recorded; a region outside is logged and dropped.
#include "render/vulkan/commands/command_execution.h"

#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/staging_allocator.h"
#include "render/vulkan/resources/texture_copies.h"
#include "render/vulkan/resources/texture_transfers.h"

#include <cstring>

namespace korvalith::render::vulkan {

namespace {

// Null when the handle finds no buffer. The commands then return silently, whereas a region
// outside its resource is logged.
const QVRVulkanBuffer* bufferOf(const QVRVulkanExecutionContext& context, QVRResourceHandle handle) {
    return findPayload<QVRVulkanBuffer>(*context.state, handle, QVRLayeredResourceType_Buffer);
}

// A texture whose image does not exist counts as missing, since the transfers below need the image
// handle.
const QVRVulkanTexture* textureOf(const QVRVulkanExecutionContext& context, QVRResourceHandle handle) {
    const auto* texture = findPayload<QVRVulkanTexture>(*context.state, handle, QVRLayeredResourceType_Texture);
    return texture && texture->image ? texture : nullptr;
}

bool bufferRangeInside(const QVRVulkanBuffer& buffer, uint64_t offset, uint64_t size) {
    // Subtracting after the offset test avoids the overflow that offset + size could have. In a
    // buffer of 256 bytes, offset 192 takes a size of 64 but not 65. A size of 0 is refused,
    // because Vulkan does not allow empty buffer copies.
    return size && offset <= buffer.size && size <= buffer.size - offset;
}

// A barrier between a buffer's state and a copy state; a state of 0 asks
// for none.
void bufferBarrier(VkCommandBuffer commandBuffer, QVRVulkanResourceState before, QVRVulkanResourceState after) {
    if (before && after)
        memoryBarrier(commandBuffer, before, after);
}

// Logs on every call, unlike outsideRenderPass. It returns void so that the commands can log and
// leave in one statement.
void logOutside(const char* what) { logVulkan(QVRLogLevel_Error, "%s outside its resources", what); }

VkOffset3D offsetOf(const int32_t (&offset)[3]) { return {offset[0], offset[1], offset[2]}; }
VkExtent3D extentOf(const uint32_t (&extent)[3]) { return {extent[0], extent[1], extent[2]}; }

// A copy between a buffer and layers of a texture mip, with pitches in
// bytes (0: tightly packed) turned into texels; false when the region lies
// outside either resource.
bool bufferImageRegion(const QVRVulkanBuffer& buffer, const QVRVulkanTexture& texture, uint64_t bufferOffset,
                       uint32_t rowPitch, uint32_t slicePitch, uint32_t baseLayer, uint32_t layerCount, uint32_t mip,
                       const int32_t (&offset)[3], const uint32_t (&extent)[3], VkBufferImageCopy& region) {
    // The layer and mip test runs first, so the box is only measured against a mip that exists.
    if (!textureLayersInside(texture, mip, baseLayer, layerCount) || !textureBoxInside(texture, mip, offset, extent))
        return false;
    const QVRFormatBlockInfo block = backendServices().pixelFormats->formatBlockInfo(texture.format);
    // Both block sizes feed the pitch arithmetic below, and bytesPerBlock is a divisor, so a
    // format without block data is refused here.
    if (!block.bytesPerBlock || !block.blockWidth || !block.blockHeight)
        return false;
    // Pitches go from bytes to blocks to texels. With 8-byte blocks of 4x4 texels, a row pitch of
    // 512 is 64 blocks or 256 texels, and a slice pitch of 32768 is 64 block rows or 256 texels.
    // Without a row pitch the slice pitch is ignored and both stay 0.
    const uint64_t rowTexels = rowPitch ? uint64_t{rowPitch / block.bytesPerBlock} * block.blockWidth : 0;
    const uint64_t sliceTexels = rowPitch ? uint64_t{slicePitch / rowPitch} * block.blockHeight : 0;
    // The products are 64-bit so that overflow shows here before the casts below. Vulkan also
    // wants a row length or image height that is either 0 or at least the copied extent. A row
    // pitch smaller than one block becomes 0 texels and fails the width test.
    if (rowTexels > UINT32_MAX || sliceTexels > UINT32_MAX || (rowPitch && rowTexels < extent[0]) ||
        (sliceTexels && sliceTexels < extent[1]))
        return false;
    // Filled in before the last checks, so a caller must not use the region when the result is
    // false.
    region = {};
    region.bufferOffset = bufferOffset;
    // Vulkan reads 0 in these two fields as tightly packed, which is why a pitch of 0 can pass
    // straight through.
    region.bufferRowLength = static_cast<uint32_t>(rowTexels);
    region.bufferImageHeight = static_cast<uint32_t>(sliceTexels);
    region.imageSubresource = {texture.aspect, mip, baseLayer, layerCount};
    region.imageOffset = offsetOf(offset);
    region.imageExtent = extentOf(extent);
    // Layers follow one another in the buffer like further depth slices.
    VkBufferImageCopy allLayers = region;
    // Only the copy used for measuring gets this depth: one slice of 6 layers is measured as 6
    // slices. The region handed back keeps its own depth and layer count.
    const uint64_t slices = uint64_t{extent[2]} * layerCount;
    if (slices > UINT32_MAX)
        return false;
    allLayers.imageExtent.depth = static_cast<uint32_t>(slices);
    const uint64_t footprint = copyFootprint(texture, allLayers);
    // The largest 64-bit value is taken as a footprint that cannot be used, and is refused before
    // the range test.
    return footprint != UINT64_MAX && bufferRangeInside(buffer, bufferOffset, footprint);
}

// Covers a single mip, the one a copy touches, so the texture's other mips keep their states.
QVRVulkanTransition layerTransition(QVRResourceHandle texture, uint32_t mip, uint32_t baseLayer, uint32_t layerCount,
                                    QVRVulkanResourceState before, QVRVulkanResourceState after) {
    return {texture, mip, 1, baseLayer, layerCount, before, after};
}

} // namespace

void uploadBufferCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& upload = *static_cast<const QVRBufferUpdate*>(payload);
    if (!outsideRenderPass(context, "UploadBuffer"))
        return;
    const QVRVulkanBuffer* buffer = bufferOf(context, upload.buffer);
    if (!buffer)
        return;
    // The null test must precede stagingHolds. Both ends of the copy are checked with the same
    // size, so an upload of 0 bytes ends here too.
    if (!upload.staging || !stagingHolds(upload.staging, upload.stagingOffset, upload.size) ||
        !bufferRangeInside(*buffer, upload.destinationOffset, upload.size))
        return logOutside("Buffer upload");
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    // Only the destination changes state; no barrier is recorded for the staging buffer.
    bufferBarrier(commandBuffer, upload.stateBefore, QVRResourceState_CopyDest);
    const VkBufferCopy region{upload.stagingOffset, upload.destinationOffset, upload.size};
    vkCmdCopyBuffer(commandBuffer, upload.staging->buffer, buffer->buffer, 1, &region);
    // Makes the copied bytes available to the next use of the buffer; without it, later commands
    // could read the old contents.
    bufferBarrier(commandBuffer, QVRResourceState_CopyDest, upload.stateAfter);
}

void uploadTextureCommand(QVRVulkanExecutionContext& context, const void* payload) {
    // Only the render pass rule is applied here; the update goes to uploadTexture whole.
    if (outsideRenderPass(context, "UploadTexture"))
        uploadTexture(context, *static_cast<const QVRTextureUpdate*>(payload));
}

void copyBufferCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& copy = *static_cast<const QVRCopyBufferPayload*>(payload);
    if (!outsideRenderPass(context, "CopyBuffer"))
        return;
    const QVRVulkanBuffer* source = bufferOf(context, copy.source);
    // The destination is looked up only if the source was found, so one null test covers both. The
    // other two-resource commands follow the same pattern.
    const QVRVulkanBuffer* destination = source ? bufferOf(context, copy.destination) : nullptr;
    if (!destination)
        return;
    // Both ranges are tested before any barrier, so a refused copy leaves no trace in the command
    // buffer.
    if (!bufferRangeInside(*source, copy.sourceOffset, copy.size) ||
        !bufferRangeInside(*destination, copy.destinationOffset, copy.size))
        return logOutside("Buffer copy");
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    // Both buffers enter their copy states before the copy and leave them after it. A state of 0
    // in the payload skips just that one barrier.
    bufferBarrier(commandBuffer, copy.sourceBefore, QVRResourceState_CopySource);
    bufferBarrier(commandBuffer, copy.destinationBefore, QVRResourceState_CopyDest);
    const VkBufferCopy region{copy.sourceOffset, copy.destinationOffset, copy.size};
    vkCmdCopyBuffer(commandBuffer, source->buffer, destination->buffer, 1, &region);
    bufferBarrier(commandBuffer, QVRResourceState_CopySource, copy.sourceAfter);
    bufferBarrier(commandBuffer, QVRResourceState_CopyDest, copy.destinationAfter);
}

void copyTextureCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& copy = *static_cast<const QVRCopyTexturePayload*>(payload);
    if (!outsideRenderPass(context, "CopyTexture"))
        return;
    const QVRVulkanTexture* source = textureOf(context, copy.source);
    const QVRVulkanTexture* destination = source ? textureOf(context, copy.destination) : nullptr;
    if (!destination)
        return;
    // One extent serves both textures, so the same box has to fit the source mip at its offset and
    // the destination mip at its own.
    if (!textureLayersInside(*source, copy.sourceMip, copy.sourceLayer, 1) ||
        !textureLayersInside(*destination, copy.destinationMip, copy.destinationLayer, 1) ||
        !textureBoxInside(*source, copy.sourceMip, copy.sourceOffset, copy.extent) ||
        !textureBoxInside(*destination, copy.destinationMip, copy.destinationOffset, copy.extent))
        return logOutside("Texture copy");
    // The transitions must bring the images into the transfer layouts that vkCmdCopyImage names
    // below; only the one mip and layer on each side is moved.
    transitionTexture(context, layerTransition(copy.source, copy.sourceMip, copy.sourceLayer, 1, copy.sourceBefore,
                                               QVRResourceState_CopySource));
    transitionTexture(context, layerTransition(copy.destination, copy.destinationMip, copy.destinationLayer, 1,
                                               copy.destinationBefore, QVRResourceState_CopyDest));
    // Each side uses the full aspect of its own texture, so a depth-stencil texture is copied with
    // both parts.
    const VkImageCopy region{{source->aspect, copy.sourceMip, copy.sourceLayer, 1}, offsetOf(copy.sourceOffset),
                             {destination->aspect, copy.destinationMip, copy.destinationLayer, 1},
                             offsetOf(copy.destinationOffset), extentOf(copy.extent)};
    // A null command buffer skips the copy alone; the closing transitions are still requested.
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
        vkCmdCopyImage(commandBuffer, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // The before states here are the copy states set above, not those of the payload; a mismatch
    // would give the barrier the wrong old layout.
    transitionTexture(context, layerTransition(copy.source, copy.sourceMip, copy.sourceLayer, 1,
                                               QVRResourceState_CopySource, copy.sourceAfter));
    transitionTexture(context, layerTransition(copy.destination, copy.destinationMip, copy.destinationLayer, 1,
                                               QVRResourceState_CopyDest, copy.destinationAfter));
}

void copyBufferToTextureCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& copy = *static_cast<const QVRCopyBufferToTexturePayload*>(payload);
    if (!outsideRenderPass(context, "CopyBufferToTexture"))
        return;
    const QVRVulkanBuffer* buffer = bufferOf(context, copy.buffer);
    const QVRVulkanTexture* texture = buffer ? textureOf(context, copy.texture) : nullptr;
    if (!texture)
        return;
    VkBufferImageCopy region;
    // The region is uninitialised until this call succeeds, so it is used only past this check.
    if (!bufferImageRegion(*buffer, *texture, copy.bufferOffset, copy.rowPitch, copy.slicePitch, copy.baseLayer,
                           copy.layerCount, copy.mip, copy.offset, copy.extent, region))
        return logOutside("Buffer to texture copy");
    // Covers all the layers of the copy at once, but only its one mip.
    transitionTexture(context, layerTransition(copy.texture, copy.mip, copy.baseLayer, copy.layerCount,
                                               copy.textureBefore, QVRResourceState_CopyDest));
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    // The buffer is only read, so it moves to the copy source state while the texture is the
    // destination.
    bufferBarrier(commandBuffer, copy.bufferBefore, QVRResourceState_CopySource);
    vkCmdCopyBufferToImage(commandBuffer, buffer->buffer, texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    transitionTexture(context, layerTransition(copy.texture, copy.mip, copy.baseLayer, copy.layerCount,
                                               QVRResourceState_CopyDest, copy.textureAfter));
    bufferBarrier(commandBuffer, QVRResourceState_CopySource, copy.bufferAfter);
}

void copyTextureToBufferCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& copy = *static_cast<const QVRCopyTextureToBufferPayload*>(payload);
    if (!outsideRenderPass(context, "CopyTextureToBuffer"))
        return;
    // Mirrors copyBufferToTextureCommand with the roles swapped, so the texture is looked up first
    // here.
    const QVRVulkanTexture* texture = textureOf(context, copy.texture);
    const QVRVulkanBuffer* buffer = texture ? bufferOf(context, copy.buffer) : nullptr;
    if (!buffer)
        return;
    VkBufferImageCopy region;
    // The same region layout serves both directions in Vulkan. Here the footprint test keeps the
    // copy from writing past the end of the buffer.
    if (!bufferImageRegion(*buffer, *texture, copy.bufferOffset, copy.rowPitch, copy.slicePitch, copy.baseLayer,
                           copy.layerCount, copy.mip, copy.offset, copy.extent, region))
        return logOutside("Texture to buffer copy");
    transitionTexture(context, layerTransition(copy.texture, copy.mip, copy.baseLayer, copy.layerCount,
                                               copy.textureBefore, QVRResourceState_CopySource));
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    // The buffer is written this time, so it enters the copy destination state, and the barrier at
    // the end makes the new bytes visible to bufferAfter.
    bufferBarrier(commandBuffer, copy.bufferBefore, QVRResourceState_CopyDest);
    vkCmdCopyImageToBuffer(commandBuffer, texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer->buffer, 1,
                           &region);
    transitionTexture(context, layerTransition(copy.texture, copy.mip, copy.baseLayer, copy.layerCount,
                                               QVRResourceState_CopySource, copy.textureAfter));
    bufferBarrier(commandBuffer, QVRResourceState_CopyDest, copy.bufferAfter);
}

void generateMipsCommand(QVRVulkanExecutionContext& context, const void* payload) {
    // The payload is read directly as a QVRVulkanBlit; command_execution.cpp asserts that this
    // struct stays within 120 bytes.
    if (outsideRenderPass(context, "GenerateMips"))
        blitTexture(context, *static_cast<const QVRVulkanBlit*>(payload));
}

// The whole source mip, into the same place of the destination mip.
void resolveTextureCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& resolve = *static_cast<const QVRResolveTexturePayload*>(payload);
    if (!outsideRenderPass(context, "ResolveTexture"))
        return;
    const QVRVulkanTexture* source = textureOf(context, resolve.source);
    const QVRVulkanTexture* destination = source ? textureOf(context, resolve.destination) : nullptr;
    if (!destination)
        return;
    // The size comes from the source mip alone: a 1024x512 texture at mip 1 gives a box of
    // 512x256.
    const QVRVulkanMipExtent extent = mipExtent(*source, resolve.sourceMip);
    const int32_t origin[3] = {0, 0, 0};
    const uint32_t box[3] = {extent.width, extent.height, 1};
    // The source needs no box test because the box is its whole mip. The destination mip may be
    // larger, in which case the rest of it is left untouched, but a smaller one is refused.
    if (!textureLayersInside(*source, resolve.sourceMip, resolve.sourceLayer, 1) ||
        !textureLayersInside(*destination, resolve.destinationMip, resolve.destinationLayer, 1) ||
        !textureBoxInside(*destination, resolve.destinationMip, origin, box))
        return logOutside("Texture resolve");
    transitionTexture(context, layerTransition(resolve.source, resolve.sourceMip, resolve.sourceLayer, 1,
                                               resolve.sourceBefore, QVRResourceState_CopySource));
    transitionTexture(context, layerTransition(resolve.destination, resolve.destinationMip, resolve.destinationLayer, 1,
                                               resolve.destinationBefore, QVRResourceState_CopyDest));
    // Only the colour aspect is named, since vkCmdResolveImage works on colour images.
    const VkImageResolve region{{VK_IMAGE_ASPECT_COLOR_BIT, resolve.sourceMip, resolve.sourceLayer, 1},
                                {0, 0, 0},
                                {VK_IMAGE_ASPECT_COLOR_BIT, resolve.destinationMip, resolve.destinationLayer, 1},
                                {0, 0, 0},
                                {extent.width, extent.height, 1}};
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
        vkCmdResolveImage(commandBuffer, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination->image,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Source and destination leave the copy states separately, each for the state the payload
    // gives it.
    transitionTexture(context, layerTransition(resolve.source, resolve.sourceMip, resolve.sourceLayer, 1,
                                               QVRResourceState_CopySource, resolve.sourceAfter));
    transitionTexture(context, layerTransition(resolve.destination, resolve.destinationMip, resolve.destinationLayer, 1,
                                               QVRResourceState_CopyDest, resolve.destinationAfter));
}

// Counts of all ones are "the rest" of the texture's mips or layers.
void clearTextureCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& clear = *static_cast<const QVRClearTexturePayload*>(payload);
    if (!outsideRenderPass(context, "ClearTexture"))
        return;
    const QVRVulkanTexture* texture = textureOf(context, clear.texture);
    if (!texture)
        return;
    auto inside = [](uint32_t base, uint32_t count, uint32_t total) {
        // base is tested first so that total - base cannot wrap around. With 10 mips, base 8
        // accepts a count of 2 but not 3, and a count of all ones takes mips 8 and 9. A count of 0
        // is refused.
        return base < total && count && (count == ~0u || count <= total - base);
    };
    // The aspect mask must name at least one aspect and none that the texture lacks; a stencil
    // clear of a colour texture ends here.
    if (!inside(clear.baseMip, clear.mipCount, texture->mipCount) ||
        !inside(clear.baseLayer, clear.layerCount, texture->layers) || !clear.aspectMask ||
        (clear.aspectMask & ~texture->aspect))
        return logOutside("Texture clear");
    transitionTexture(context, {clear.texture, clear.baseMip, clear.mipCount, clear.baseLayer, clear.layerCount,
                                clear.before, QVRResourceState_CopyDest});
    // A count of all ones passes through unchanged, because it equals Vulkan's own constants for
    // the remaining mips and layers.
    const VkImageSubresourceRange range{clear.aspectMask, clear.baseMip, clear.mipCount, clear.baseLayer,
                                        clear.layerCount};
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context)) {
        // Vulkan has separate clear commands for colour and for depth-stencil images, so the
        // aspect decides which is recorded.
        if (clear.aspectMask & VK_IMAGE_ASPECT_COLOR_BIT) {
            VkClearColorValue value;
            // The bytes are copied as they are. Whether they are read as floats or integers
            // depends on the image's format, so the payload must already match it.
            std::memcpy(&value, clear.clearValue, sizeof value);
            vkCmdClearColorImage(commandBuffer, texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
        } else {
            VkClearDepthStencilValue value;
            // Read as a float depth followed by a 32-bit stencil value; the aspect mask in the
            // range decides which of the two is applied.
            std::memcpy(&value, clear.clearValue, sizeof value);
            vkCmdClearDepthStencilImage(commandBuffer, texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1,
                                        &range);
        }
    }
    // Uses the same mip and layer range as the first transition, so everything moved to the copy
    // state leaves it again.
    transitionTexture(context, {clear.texture, clear.baseMip, clear.mipCount, clear.baseLayer, clear.layerCount,
                                QVRResourceState_CopyDest, clear.after});
}

} // namespace korvalith::render::vulkan
