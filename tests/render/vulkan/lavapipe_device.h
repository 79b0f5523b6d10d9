// A plain lavapipe device for tests of the backend's units that need a
// real driver before the backend's own device creation is in reach: one
// queue of family 0, timeline semaphores and host query reset enabled, and
// in the validation run the Khronos layer with a messenger that counts
// every message.
#pragma once

#include <volk.h>

#include <atomic>
#include <string>

namespace korvalith::render::vulkan::test {

class PlainLavapipeDevice {
public:
    PlainLavapipeDevice();
    ~PlainLavapipeDevice();
    PlainLavapipeDevice(const PlainLavapipeDevice&) = delete;
    PlainLavapipeDevice& operator=(const PlainLavapipeDevice&) = delete;

    bool ready() const { return device != VK_NULL_HANDLE; }
    // What went wrong when not ready.
    const std::string& failure() const { return failure_; }
    uint32_t validationMessages() const { return messages_.load(); }
    // Submits a command buffer and waits for the queue to be idle.
    void submitAndWait(VkCommandBuffer commandBuffer);

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;

private:
    static VKAPI_ATTR VkBool32 VKAPI_CALL onMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                    VkDebugUtilsMessageTypeFlagsEXT,
                                                    const VkDebugUtilsMessengerCallbackDataEXT* data, void* self);
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    std::atomic<uint32_t> messages_{0};
    std::string failure_;
};

} // namespace korvalith::render::vulkan::test
