// A recording Vulkan behind volk's function pointers, for what lavapipe
// cannot show: other extension and layer lists, several adapters and queue
// families, and failing creations. The backend reaches it through the
// loader override (its vkGetInstanceProcAddr answers every name the
// backend asks for; other names give null).
#pragma once

#include <volk.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace korvalith::render::vulkan::test {

struct FakeAdapter {
    VkPhysicalDeviceProperties properties{};
    std::vector<VkQueueFamilyProperties> families;
    std::vector<std::string> extensions;
    bool timelineSemaphore = true;
    bool bufferDeviceAddress = false;
};

struct RecordedInstance {
    std::vector<std::string> layers;
    std::vector<std::string> extensions;
    VkInstanceCreateFlags flags = 0;
    std::vector<VkStructureType> chain;
    std::vector<VkValidationFeatureEnableEXT> enabledValidationFeatures;
};

struct RecordedDevice {
    std::vector<std::string> extensions;
    std::vector<VkStructureType> chain; // the feature chain's structure types
    std::vector<std::pair<uint32_t, uint32_t>> queues; // (family, count)
};

struct RecordedSwapchain {
    VkFormat format;
    VkColorSpaceKHR colorSpace;
    VkPresentModeKHR presentMode;
    uint32_t minImageCount;
    VkExtent2D extent;
    VkImageUsageFlags usage;
    VkSwapchainKHR oldSwapchain;
};

class FakeVulkan {
public:
    // Becomes the backend's loader until destroyed.
    FakeVulkan();
    ~FakeVulkan();
    FakeVulkan(const FakeVulkan&) = delete;
    FakeVulkan& operator=(const FakeVulkan&) = delete;

    // What the fake offers.
    std::vector<std::string> instanceExtensions;
    std::vector<std::string> layers;
    std::vector<std::string> validationLayerExtensions; // of every listed layer
    std::vector<FakeAdapter> adapters;
    VkResult createDeviceResult = VK_SUCCESS;
    VkResult createSemaphoreResult = VK_SUCCESS;
    VkResult createPipelineCacheResult = VK_SUCCESS;
    VkResult createDescriptorSetLayoutResult = VK_SUCCESS;
    std::vector<VkSurfaceFormatKHR> surfaceFormats{{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    std::vector<VkPresentModeKHR> presentModes{VK_PRESENT_MODE_FIFO_KHR};
    VkSurfaceCapabilitiesKHR surfaceCapabilities{2, 0, {UINT32_MAX, UINT32_MAX}, {1, 1}, {4096, 4096}, 1,
                                                 VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR,
                                                 VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR,
                                                 VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, 0x1F};
    uint32_t presentFamilies = ~0u; // bit f: family f can present
    VkResult createSwapchainResult = VK_SUCCESS;
    uint32_t swapchainImages = 3;
    // Results of the next image acquisitions, in order; VK_SUCCESS after.
    std::vector<VkResult> acquireResults;
    std::vector<VkSparseImageFormatProperties> sparseProperties;

    // What the backend asked.
    std::vector<RecordedInstance> instances;
    std::vector<RecordedDevice> devices;
    uint32_t enumeratePhysicalDeviceCalls = 0;
    uint32_t liveObjects = 0; // instances, devices, semaphores, caches, messengers, set layouts
    std::vector<std::pair<uint32_t, uint32_t>> fetchedQueues; // (family, index)
    std::vector<RecordedSwapchain> swapchains;
    uint32_t acquireCalls = 0;
    uint32_t liveFences = 0;
    // (format, image type, samples) of each sparse-format query.
    std::vector<std::tuple<VkFormat, VkImageType, VkSampleCountFlagBits>> sparseQueries;

    static FakeVulkan& current();
    static PFN_vkGetInstanceProcAddr entry();
};

// An adapter like lavapipe's: one graphics+compute+transfer family with one
// queue, the extensions the backend looks for.
FakeAdapter lavapipeLikeAdapter();

} // namespace korvalith::render::vulkan::test
