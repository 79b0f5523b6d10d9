// Swapchains on XCB windows, and the choices they are made with.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"
#include "render/vulkan/resources/creation_extensions.h"

namespace korvalith::render::vulkan {

inline constexpr uint32_t backBufferSlotCount = 8;

// An acquired swapchain image as a framework texture: the description,
// whose interop entry wraps the image, is created by the next execution.
struct QVRBackBuffer {
    uint32_t slot;
    QVRResourceHandle texture;
    QVRTextureDesc desc;
    QVRInteropExtension interop;
};

// Zeroed at creation; lives until destroySwapchain.
struct QVRSwapchain {
    QVRBackBuffer* (*acquireBackBuffer)(QVRSwapchain* swapchain);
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
    uint32_t imageUsage;     // VkImageUsageFlags, kept when the swapchain is made again
    uint32_t nextSlot;
    QVRBackBuffer backBuffers[backBufferSlotCount];
    // Per slot, what Present presents: the swapchain and image index of the
    // acquisition; null once presented or when the swapchain was replaced.
    VkSwapchainKHR slotSwapchains[backBufferSlotCount];
    uint32_t slotImages[backBufferSlotCount];
    // Swapchains replaced on the completion thread (growable array): they
    // are destroyed after the next wait for idle on another thread, or with
    // the swapchain.
    VkSwapchainKHR* retired;
};

// The acquisition operation. Null when the device is lost, no image is
// ready, or the surface has no area. An out-of-date or suboptimal
// swapchain is made again first: on any thread but the completion thread
// after the renderer is idle; on the completion thread (which idleness
// waits for) without waiting, the old swapchain kept until it is safe.
QVRBackBuffer* acquireBackBuffer(QVRSwapchain* swapchain);

// Execution step 4: the textures of the back buffers acquired since the
// last execution (on the completion thread).
struct QVRVulkanExecutionContext;
void createPendingBackBufferTextures(QVRVulkanExecutionContext& context);

// Called by every execution: the calling thread is the completion thread.
void noteCompletionThread(QVRVulkanDeviceState& state);
bool onCompletionThread(const QVRVulkanDeviceState& state);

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
