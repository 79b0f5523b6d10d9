// The Readback command: a buffer range or a texture region is copied into
// a host-visible buffer of its own, kept in the request's 80-byte backend
// area until the client disposes of the result. The slot's finish
// completes the request (submission_completion.cpp). A readback that
// cannot be recorded while its request exists completes at once as failed
// (a result of zeros), so the client is never left waiting.
#include "render/vulkan/commands/command_execution.h"

#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/texture_copies.h"

#include <atomic>
#include <cstring>

namespace korvalith::render::vulkan {

namespace {

// These values are compared with the payload's isTexture flag and index invalidRequestLogged, so
// they must stay 0 and 1.
enum : uint32_t { ReadbackKind_Buffer = 0, ReadbackKind_Texture = 1 };

std::atomic<bool> invalidRequestLogged[2];

// What the request will hold once copied. A size of 0 means that nothing can be recorded. For a
// buffer the range counts as a single row, so both fields are equal.
struct ReadbackCopy {
    uint64_t size;
    uint64_t rowPitch;
};

// Completes the request with a zeroed result and no data pointer. It needs no backend area, so it
// also serves a payload whose kind is unknown.
void completeAsFailed(const QVRVulkanExecutionContext& context, uint32_t handle) {
    const QVRReadbackResult failed{};
    backendServices().readback->completeReadback(handle, &failed, nullptr, context.state->deviceSlot);
}

// Creates a persistently mapped transfer destination directly in the request's area. On failure
// the area is all zeros again, so readbackCommand finds no buffer to hand to the slot.
bool createReadbackBuffer(const QVRVulkanDeviceState& state, uint64_t size, QVRVulkanReadbackBuffer& area) {
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bufferInfo.size = size;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo allocationInfo{};
    allocationInfo.usage = VMA_MEMORY_USAGE_GPU_TO_CPU;
    allocationInfo.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    // Cleared first, so that after a failed creation the test of area.buffer below cannot see an
    // old handle.
    std::memset(&area, 0, sizeof area);
    if (vmaCreateBuffer(state.allocator, &bufferInfo, &allocationInfo, &area.buffer, &area.allocation,
                        &area.allocationInfo) != VK_SUCCESS ||
        !area.allocationInfo.pMappedData) {
        // Reached with a buffer when creation worked but gave no mapping: the host could not read
        // it, so it counts as a failure.
        if (area.buffer)
            vmaDestroyBuffer(state.allocator, area.buffer, area.allocation);
        std::memset(&area, 0, sizeof area);
        return false;
    }
    area.allocator = state.allocator;
    return true;
}

// The bytes of a buffer range; 0 when it lies outside the buffer.
uint64_t bufferReadbackSize(const QVRVulkanBuffer& buffer, const QVRBufferReadbackRegion& region) {
    // Checked before the subtractions below, which would wrap for an offset past the end. In a
    // buffer of 256 bytes with offset 64, a size of ~0 gives 192, while a size of 200 exceeds
    // those 192 and gives 0.
    if (region.offset >= buffer.size)
        return 0;
    const uint64_t size = region.size == ~uint64_t{0} ? buffer.size - region.offset : region.size;
    return size <= buffer.size - region.offset ? size : 0;
}

// Tightly packed rows of whole blocks; a size of 0 when the region lies
// outside the texture.
ReadbackCopy textureReadbackSize(const QVRVulkanTexture& texture, const QVRTextureReadbackDesc& desc,
                                 VkBufferImageCopy& region) {
    // Vulkan takes image offsets as signed 32-bit values: a larger one would turn negative in the
    // casts below.
    if (desc.x > INT32_MAX || desc.y > INT32_MAX || desc.z > INT32_MAX)
        return {};
    const int32_t offset[3] = {static_cast<int32_t>(desc.x), static_cast<int32_t>(desc.y),
                               static_cast<int32_t>(desc.z)};
    const uint32_t extent[3] = {desc.width, desc.height, desc.depth};
    const QVRFormatBlockInfo block = backendServices().pixelFormats->formatBlockInfo(texture.format);
    if (!textureLayersInside(texture, desc.mip, desc.layer, 1) || !textureBoxInside(texture, desc.mip, offset, extent) ||
        !block.bytesPerBlock || !block.blockWidth || !block.blockHeight)
        return {};
    // Partial blocks count as whole ones. With 4x4 blocks of 16 bytes, a 10x10 region has (10 + 3)
    // / 4 = 3 blocks per row and 3 rows: a pitch of 48 bytes and 144 bytes per depth slice.
    const uint64_t rowPitch = uint64_t{block.bytesPerBlock} * ((desc.width + block.blockWidth - 1) / block.blockWidth);
    const uint64_t rows = (desc.height + block.blockHeight - 1) / block.blockHeight;
    // Zeroing leaves the buffer offset, row length and image height at 0. Vulkan reads the last
    // two as tightly packed, which is the layout rowPitch describes.
    region = {};
    region.imageSubresource = {texture.aspect, desc.mip, desc.layer, 1};
    region.imageOffset = {offset[0], offset[1], offset[2]};
    region.imageExtent = {desc.width, desc.height, desc.depth};
    // At most 2^32 texels per axis and bytes per block: within 2^96 only
    // when checked.
    if (rowPitch && rows > UINT64_MAX / rowPitch / desc.depth)
        return {};
    return {rowPitch * rows * desc.depth, rowPitch};
}

// Whatever the GPU wrote is visible to the host once the slot completes.
void hostReadBarrier(VkCommandBuffer commandBuffer) {
    const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
}

// The request's backend area, or null (logged once per kind) when the
// handle names no live request.
QVRVulkanReadbackBuffer* requestArea(const QVRVulkanExecutionContext& context, uint32_t handle, uint32_t kind) {
    void* area = backendServices().readback->getReadbackRequest(handle, readbackAreaSize, context.state->deviceSlot);
    if (!area && !invalidRequestLogged[kind].exchange(true))
        logVulkan(QVRLogLevel_Error, "Invalid readback request");
    return static_cast<QVRVulkanReadbackBuffer*>(area);
}

// Creating the buffer is the last check that can fail, and it comes before the first recorded
// command: false means that nothing was recorded and this call left no buffer in the area.
bool recordBufferReadback(QVRVulkanExecutionContext& context, const QVRReadbackPayload& readback,
                          QVRVulkanReadbackBuffer& area, ReadbackCopy& copy) {
    QVRBufferReadbackRegion region;
    std::memcpy(&region, readback.desc.buffer.region, sizeof region);
    const auto* buffer = findPayload<QVRVulkanBuffer>(*context.state, region.buffer, QVRLayeredResourceType_Buffer);
    if (!buffer)
        return false;
    copy.size = bufferReadbackSize(*buffer, region);
    copy.rowPitch = copy.size;
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!copy.size || !commandBuffer || !createReadbackBuffer(*context.state, copy.size, area))
        return false;
    // A before or after state of 0 leaves out the barrier on that side of the copy.
    if (region.before)
        memoryBarrier(commandBuffer, region.before, QVRResourceState_CopySource);
    const VkBufferCopy range{region.offset, 0, copy.size};
    vkCmdCopyBuffer(commandBuffer, buffer->buffer, area.buffer, 1, &range);
    if (region.after)
        memoryBarrier(commandBuffer, QVRResourceState_CopySource, region.after);
    hostReadBarrier(commandBuffer);
    return true;
}

// As for buffers, false is returned before anything is recorded. The command buffer is tested
// before the readback buffer is created, so that a missing one costs no allocation.
bool recordTextureReadback(QVRVulkanExecutionContext& context, const QVRReadbackPayload& readback,
                           QVRVulkanReadbackBuffer& area, ReadbackCopy& copy) {
    const QVRTextureReadbackDesc& desc = readback.desc.texture;
    const auto* texture = findPayload<QVRVulkanTexture>(*context.state, desc.texture, QVRLayeredResourceType_Texture);
    if (!texture || !texture->image)
        return false;
    VkBufferImageCopy region;
    copy = textureReadbackSize(*texture, desc, region);
    if (!copy.size || !currentCommandBuffer(context) || !createReadbackBuffer(*context.state, copy.size, area))
        return false;
    // Just the mip and layer being read are moved. The copy names TRANSFER_SRC_OPTIMAL as the
    // image's layout, so this has to be recorded ahead of it.
    transitionTexture(context, {desc.texture, desc.mip, 1, desc.layer, 1, desc.stateBefore, QVRResourceState_CopySource});
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    vkCmdCopyImageToBuffer(commandBuffer, texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, area.buffer, 1, &region);
    transitionTexture(context, {desc.texture, desc.mip, 1, desc.layer, 1, QVRResourceState_CopySource, desc.stateAfter});
    hostReadBarrier(commandBuffer);
    return true;
}

} // namespace

// Validates the kind, finds the request's area, records the copy and lists it with the frame. Once
// the area is found, each failure ends in completeAsFailed at the bottom, whether or not a copy
// was recorded.
void readbackCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& readback = *static_cast<const QVRReadbackPayload*>(payload);
    const uint32_t kind = readback.isTexture;
    // Tested before requestArea, which uses the kind as an array index.
    if (kind != ReadbackKind_Buffer && kind != ReadbackKind_Texture) {
        completeAsFailed(context, readback.handle);
        return;
    }
    QVRVulkanReadbackBuffer* area = requestArea(context, readback.handle, kind);
    // Without a live request there is nobody to complete, so the command just ends.
    if (!area)
        return;
    ReadbackCopy copy{};
    const bool recorded = outsideRenderPass(context, "Readback") &&
                          (kind == ReadbackKind_Buffer ? recordBufferReadback(context, readback, *area, copy)
                                                       : recordTextureReadback(context, readback, *area, copy));
    // Read after recording, so that the record names the command buffer open on the queue once the
    // copy is in it.
    const VkCommandBuffer holder = recorded ? currentQueue(context).openCommandBuffer : VK_NULL_HANDLE;
    const QVRVulkanReadbackRecord record{kind, readback.handle, copy.size, copy.rowPitch, context.state->deviceSlot, 0,
                                         holder};
    // The list entry is what ties the copy to the slot's finish. If the list cannot grow, the
    // readback is treated as failed although its copy was recorded.
    if (recorded && appendToArray(*frameReadbackList(context.frame), record))
        return;
    // The copy (if recorded) still runs into the buffer, so the buffer goes
    // with the slot.
    if (area->buffer) {
        deferDestroy(context.frame, QVRVulkanDeferredKind_Buffer, reinterpret_cast<uint64_t>(area->buffer));
        deferDestroy(context.frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(area->allocation));
        // The slot now owns both handles. Clearing the area keeps the request from referring to
        // them after they are destroyed.
        std::memset(area, 0, sizeof *area);
    }
    completeAsFailed(context, readback.handle);
}

// Rearms both kinds, so the next invalid request of either is logged again.
void resetReadbackLogOnce() {
    for (std::atomic<bool>& logged : invalidRequestLogged)
        logged = false;
}

} // namespace korvalith::render::vulkan
