// A recording Vulkan behind volk's function pointers, for what lavapipe
// cannot show: other extension and layer lists, several adapters and queue
// families, and failing creations. The backend reaches it through the
// loader override (its vkGetInstanceProcAddr answers every name the
// backend asks for; other names give null).
#pragma once

#include <volk.h>

#include <cstdint>
#include <string>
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

    // What the backend asked.
    std::vector<RecordedInstance> instances;
    std::vector<RecordedDevice> devices;
    uint32_t enumeratePhysicalDeviceCalls = 0;
    uint32_t liveObjects = 0; // instances, devices, semaphores, caches, messengers
    std::vector<std::pair<uint32_t, uint32_t>> fetchedQueues; // (family, index)

    static FakeVulkan& current();
    static PFN_vkGetInstanceProcAddr entry();
};

// An adapter like lavapipe's: one graphics+compute+transfer family with one
// queue, the extensions the backend looks for.
FakeAdapter lavapipeLikeAdapter();

} // namespace korvalith::render::vulkan::test
