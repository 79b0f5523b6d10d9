// What a device made from an adapter enables: its extensions, in the order
// they are asked for, and the feature structures that go with them.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"

namespace korvalith::render::vulkan {

struct DeviceExtensionChoice {
    static constexpr uint32_t capacity = 24;
    const char* names[capacity] = {};
    uint32_t count = 0;
    bool rayTracingPipeline = false;
    bool rayQuery = false;
    bool meshShader = false;
    bool timelineSemaphore = false;

    bool enables(const char* name) const;
};

// The swapchain extension needs the instance's surface extension.
DeviceExtensionChoice chooseDeviceExtensions(const QVRVulkanAdapter& adapter, bool instanceHasSurface);

// The adapter's supported features, each extension's structure linked only
// when that extension is enabled (a structure of an extension that is not
// enabled is invalid in device creation). Holds its own copies: the
// adapter's chain stays as queried.
struct EnabledFeatureChain {
    VkPhysicalDeviceFeatures2 features;
    VkPhysicalDeviceBufferDeviceAddressFeaturesKHR bufferDeviceAddress;
    VkPhysicalDeviceDescriptorIndexingFeaturesEXT descriptorIndexing;
    VkPhysicalDeviceAccelerationStructureFeaturesKHR accelerationStructure;
    VkPhysicalDeviceRayTracingPipelineFeaturesKHR rayTracingPipeline;
    VkPhysicalDeviceRayQueryFeaturesKHR rayQuery;
    VkPhysicalDeviceMeshShaderFeaturesNV meshShader;
    VkPhysicalDeviceTimelineSemaphoreFeaturesKHR timelineSemaphore;

    EnabledFeatureChain() = default;
    EnabledFeatureChain(const EnabledFeatureChain&) = delete; // the chain points into itself
    EnabledFeatureChain& operator=(const EnabledFeatureChain&) = delete;
};

void linkEnabledFeatures(const QVRVulkanAdapter& adapter, const DeviceExtensionChoice& choice,
                         EnabledFeatureChain& chain);

// Buffer device addresses may be asked of memory only when the device
// enabled the feature.
bool enablesBufferDeviceAddress(const DeviceExtensionChoice& choice, const EnabledFeatureChain& chain);

} // namespace korvalith::render::vulkan
