// Swapchains on XCB windows, and the choices they are made with.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"

namespace korvalith::render::vulkan {

// Zeroed at creation; lives until destroySwapchain.
struct QVRSwapchain {
    void* acquireBackBuffer; // back-buffer acquisition: set by command execution
    QVRSwapchain* self;
    QVRVulkanDeviceState* device;
    VkSurfaceKHR surface;
    VkSwapchainKHR swapchain;
    VkImage* images; // growable array
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t colorSpace;
    uint32_t presentMode;
    uint32_t presentSupport; // bit k: queue kind k's family can present to the surface
};

// Null (after a message) when the device cannot present or a creation fails.
QVRSwapchain* createSwapchain(QVRVulkanDeviceState& state, const QVRSwapchainDesc& desc);
void destroySwapchain(QVRVulkanDeviceState& state, QVRSwapchain* swapchain);

// Mailbox for low latency, else immediate; FIFO (always offered) when the
// wanted mode is not.
VkPresentModeKHR choosePresentMode(const VkPresentModeKHR* modes, uint32_t count, bool lowLatency);
// B8G8R8A8 (sRGB or UNORM as asked) in colour space 0 when offered, else
// the first offered format; colour space 0 either way.
VkFormat chooseSurfaceFormat(const VkSurfaceFormatKHR* formats, uint32_t count, bool srgb);
VkExtent2D chooseExtent(const VkSurfaceCapabilitiesKHR& capabilities, uint32_t width, uint32_t height);
uint32_t chooseImageCount(const VkSurfaceCapabilitiesKHR& capabilities);

} // namespace korvalith::render::vulkan
