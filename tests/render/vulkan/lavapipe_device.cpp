/*
 * Builds a Vulkan instance, device and queue directly through volk, without the backend. The
 * constructor goes step by step and, at the first failure, stores a text and returns with device
 * still null, which is what ready() reads. Since it returns normally, the destructor runs in that
 * case too and takes down whatever had been created. In the validation run a messenger leads back
 * to this object and counts messages until the device is gone.
 */
#include "vulkan/lavapipe_device.h"

#include "vulkan/lavapipe_fixture.h"

#include <cstdio>
#include <vector>

namespace korvalith::render::vulkan::test {

VKAPI_ATTR VkBool32 VKAPI_CALL PlainLavapipeDevice::onMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                         VkDebugUtilsMessageTypeFlagsEXT,
                                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void* self) {
    std::fprintf(stderr, "validation: %s\n", data && data->pMessage ? data->pMessage : "(no text)");
    // self is the this pointer given as user data in messengerInfo, so the object must stay at its
    // address while the messenger lives.
    static_cast<PlainLavapipeDevice*>(self)->messages_++;
    // VK_FALSE lets the call that caused the message carry on.
    return VK_FALSE;
}

PlainLavapipeDevice::PlainLavapipeDevice() {
    if (!lavapipeManifest() || volkInitialize() != VK_SUCCESS) {
        failure_ = "no Vulkan loader";
        return;
    }
    const bool validation = validationRun();
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* instanceExtensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    const VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "korvalith tests", 1, nullptr, 0,
                                        VK_API_VERSION_1_1};
    const VkDebugUtilsMessengerCreateInfoEXT messengerInfo{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT, nullptr, 0,
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
        VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
        onMessage, this};
    // Outside the validation run both counts are 0 and the two arrays are not read.
    const VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &application,
                                            validation ? 1u : 0u, layers, validation ? 1u : 0u, instanceExtensions};
    if (vkCreateInstance(&instanceInfo, nullptr, &instance) != VK_SUCCESS) {
        failure_ = "vkCreateInstance failed";
        return;
    }
    // Device entry points through the loader's trampolines: volk is not
    // pointed at this one device, which the next test no longer has.
    volkLoadInstance(instance);
    if (validation)
        vkCreateDebugUtilsMessengerEXT(instance, &messengerInfo, nullptr, &messenger_);
    uint32_t count = 1;
    // Room for one device is enough. If there are more, the result is VK_INCOMPLETE, which is
    // positive, so only negative codes count as errors; a count of 0 is tested separately.
    if (vkEnumeratePhysicalDevices(instance, &count, &physicalDevice) < 0 || !count) {
        failure_ = "no physical device";
        return;
    }
    VkPhysicalDeviceHostQueryResetFeaturesEXT hostReset{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES_EXT,
                                                        nullptr, VK_TRUE};
    // deviceInfo points to timeline and timeline to hostReset, so both features are switched on
    // through one chain.
    VkPhysicalDeviceTimelineSemaphoreFeaturesKHR timeline{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES_KHR, &hostReset, VK_TRUE};
    const char* deviceExtensions[] = {VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME, VK_EXT_HOST_QUERY_RESET_EXTENSION_NAME};
    const float priority = 1;
    const VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
    const VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &timeline, 0, 1, &queueInfo, 0, nullptr,
                                        2, deviceExtensions, nullptr};
    if (vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device) != VK_SUCCESS) {
        failure_ = "vkCreateDevice failed";
        // Set back to null because ready() and the destructor both judge by this handle.
        device = VK_NULL_HANDLE;
        return;
    }
    vkGetDeviceQueue(device, 0, 0, &queue);
}

// Children go before the instance. The messenger outlives the device, so messages raised while the
// device is destroyed are still counted.
PlainLavapipeDevice::~PlainLavapipeDevice() {
    if (device)
        vkDestroyDevice(device, nullptr);
    if (messenger_)
        vkDestroyDebugUtilsMessengerEXT(instance, messenger_, nullptr);
    if (instance)
        vkDestroyInstance(instance, nullptr);
}

void PlainLavapipeDevice::submitAndWait(VkCommandBuffer commandBuffer) {
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &commandBuffer, 0, nullptr};
    // No fence is needed, as the wait for the idle queue covers this submission; afterwards the
    // command buffer is no longer pending.
    vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
    vkQueueWaitIdle(queue);
}

} // namespace korvalith::render::vulkan::test
