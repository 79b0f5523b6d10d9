// The backend's own device-memory allocator, called with the names and
// records of the Vulkan Memory Allocator library (which this build does not
// use): one allocator per device. Device creation needs only creation and
// destruction; buffers, images, budgets and statistics join here.
#pragma once

#include <volk.h>

namespace korvalith::render::vulkan {

struct VmaAllocator_T;
using VmaAllocator = VmaAllocator_T*;

using VmaAllocatorCreateFlags = uint32_t;
// Buffers may be given VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT memory;
// only valid when the device enabled bufferDeviceAddress.
inline constexpr VmaAllocatorCreateFlags VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x20;

// The allocator fetches every other entry point through these two.
struct VmaVulkanFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr;
};

struct VmaAllocatorCreateInfo {
    VmaAllocatorCreateFlags flags;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    const VmaVulkanFunctions* pVulkanFunctions;
    VkInstance instance;
    uint32_t vulkanApiVersion;
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* createInfo, VmaAllocator* allocator);
// Null is ignored. Every allocation must have been freed.
void vmaDestroyAllocator(VmaAllocator allocator);

} // namespace korvalith::render::vulkan
