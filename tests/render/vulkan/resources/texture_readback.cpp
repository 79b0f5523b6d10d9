/*
 * Copies one mip of one layer of a colour image into a byte vector, using Vulkan objects made for
 * that call and destroyed before it returns. The memory type is chosen so that the CPU can read
 * the result without cache management, and the queue is idle before the memory is mapped. A
 * failure to create the buffer, allocate its memory or submit the copy is recorded as a test
 * failure but does not end the call.
 */
#include "vulkan/resources/texture_readback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace korvalith::render::vulkan::test {

namespace {

// Returns the lowest memory type that typeBits allows and that has both wanted properties, or
// UINT32_MAX when there is none. With typeBits 0b110, type 0 is passed over whatever its
// properties.
uint32_t hostVisibleType(VkPhysicalDevice physicalDevice, uint32_t typeBits) {
    VkPhysicalDeviceMemoryProperties properties;
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &properties);
    // Coherent memory spares the reader a vkInvalidateMappedMemoryRanges before the copy out.
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i)
        if (typeBits >> i & 1 && (properties.memoryTypes[i].propertyFlags & wanted) == wanted)
            return i;
    return UINT32_MAX;
}

} // namespace

// The extent is that of the mip, in texels, and bytes must hold it tightly packed: 4 x 4 texels of
// four bytes need 64.
std::vector<uint8_t> readTextureBytes(const QVRVulkanDeviceState& state, VkImage image, uint32_t mip, uint32_t layer,
                                      VkExtent3D extent, uint64_t bytes) {
    const VkDevice device = state.device;
    const QVRVulkanQueueKindState& graphics = state.queueKinds[QueueKind_Graphics];
    VkBuffer buffer;
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, bytes,
                                        VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    EXPECT_EQ(vkCreateBuffer(device, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    // Larger than the buffer, and not small: the validation layer's best
    // practices warn of small and fully consumed memory objects.
    const VkDeviceSize memoryBytes = std::max<VkDeviceSize>(requirements.size * 2, 1 << 20);
    const VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, memoryBytes,
                                            hostVisibleType(state.adapter->physicalDevice,
                                                            requirements.memoryTypeBits)};
    VkDeviceMemory memory;
    EXPECT_EQ(vkAllocateMemory(device, &allocateInfo, nullptr, &memory), VK_SUCCESS);
    vkBindBufferMemory(device, buffer, memory, 0);

    VkCommandPool pool;
    // Command buffers of a pool may only go to queues of its family, so this must be the family of
    // the queue used below.
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, graphics.family};
    vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
    VkCommandBuffer commandBuffer;
    const VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                                  VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    vkAllocateCommandBuffers(device, &commandInfo, &commandBuffer);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    vkBeginCommandBuffer(commandBuffer, &begin);
    // Row length and image height stay 0, which in Vulkan means tightly packed rows.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, layer, 1};
    region.imageExtent = extent;
    vkCmdCopyImageToBuffer(commandBuffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    // Waiting for the queue does not by itself make the copy's writes visible to the CPU; this
    // barrier does.
    const VkMemoryBarrier toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                 VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0,
                         nullptr, 0, nullptr);
    vkEndCommandBuffer(commandBuffer);
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &commandBuffer, 0,
                              nullptr};
    EXPECT_EQ(vkQueueSubmit(graphics.queues[0].queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    vkQueueWaitIdle(graphics.queues[0].queue);

    // Starts zero-filled and stays so if mapping yields no pointer.
    std::vector<uint8_t> result(bytes);
    void* mapped = nullptr;
    vkMapMemory(device, memory, 0, bytes, 0, &mapped);
    if (mapped)
        std::memcpy(result.data(), mapped, bytes);
    vkUnmapMemory(device, memory);
    // Destroying the pool frees its command buffer too, which is allowed only because the queue is
    // idle.
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, memory, nullptr);
    return result;
}

} // namespace korvalith::render::vulkan::test
