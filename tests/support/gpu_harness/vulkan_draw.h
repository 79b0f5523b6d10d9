// What the Vulkan harness shares between its bring-up (vulkan_harness.cpp)
// and its draws (vulkan_draw.cpp).
#pragma once

#include <vulkan/vulkan.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/gpu_harness/fragment_program.h"

namespace korvalith::testing::gpu {

// The instance, lavapipe's device and what every draw uses; made once.
struct VulkanState {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    PFN_vkDestroyDebugUtilsMessengerEXT destroyMessenger = nullptr;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
    VkPhysicalDeviceLimits limits{};
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkShaderModule vertexModule = VK_NULL_HANDLE;

    // Filled by the messenger, from whichever thread the layer calls it on.
    std::mutex messagesLock;
    std::vector<std::string> messages;
};

// "<step> failed (VkResult <code>)".
std::string vulkanFailure(VkResult result, const char* step);

Expected<VkShaderModule, std::string> createModule(VkDevice device, const std::vector<uint32_t>& words);

// One full-screen pass of the fragment stage `spirv` with `program`'s
// uniforms and textures into a width x height RGBA32F image, read back;
// every object it made is destroyed before it returns, unless the draw
// never finished. The caller serialises draws.
Expected<std::vector<float>, std::string> drawOnce(VulkanState& vk, const FragmentProgram& program,
                                                   const std::vector<uint32_t>& spirv, uint32_t width, uint32_t height);

} // namespace korvalith::testing::gpu
