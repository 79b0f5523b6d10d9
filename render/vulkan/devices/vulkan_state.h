// The backend's module-wide state, its adapter records and the record of
// each logical device (the user data of every QVRDevice the backend makes).
#pragma once

#include "korvalith/render/qvr_renderer.h"
#include "korvalith/render/qvr_vulkan_backend.h"
#include "render/vulkan/hash_map.h"
#include "render/vulkan/memory/vma_allocator.h"
#include "render/vulkan/pipelines/binding_state.h"
#include "render/vulkan/resources/descriptor_pools.h"
#include "render/vulkan/resources/vertex_layouts.h"

#include <volk.h>

#include <cstdint>

namespace korvalith::render::vulkan {

inline constexpr uint32_t maxAdapters = QVRMaxAdapters;
inline constexpr uint32_t maxQueuesPerKind = 16;
inline constexpr uint32_t queueKindCount = 3; // QVRQueueKind: graphics, compute, transfer
inline constexpr uint32_t maxQueueWaits = 8;
// Vulkan 1.1.0: what the backend asks for and requires of a caller's objects.
inline constexpr uint32_t backendApiVersion = VK_API_VERSION_1_1;

enum : QVRQueueKind { QueueKind_Graphics = 0, QueueKind_Compute = 1, QueueKind_Transfer = 2 };

struct QVRAdapterQueueChoice {
    uint32_t counts[queueKindCount];
    uint32_t families[queueKindCount];
};

// Every structure of both chains lives in the record, so the chains stay
// linked while the record does not move (the 8 records are never copied).
struct QVRVulkanAdapter {
    VkPhysicalDevice physicalDevice;
    VkPhysicalDeviceProperties2 properties;
    VkPhysicalDeviceRayTracingPipelinePropertiesKHR rayTracingProperties;
    VkPhysicalDeviceAccelerationStructurePropertiesKHR accelerationStructureProperties;
    VkPhysicalDeviceMeshShaderPropertiesNV meshShaderProperties;
    VkPhysicalDeviceTimelineSemaphorePropertiesKHR timelineSemaphoreProperties;
    VkPhysicalDeviceTransformFeedbackPropertiesEXT transformFeedbackProperties;
    VkQueueFamilyProperties* queueFamilies;   // growable array
    VkExtensionProperties* deviceExtensions;  // growable array
    QVRAdapterQueueChoice queues;
    VkPhysicalDeviceMemoryProperties memoryProperties;
    VkPhysicalDeviceFeatures2 features;
    VkPhysicalDeviceBufferDeviceAddressFeaturesKHR bufferDeviceAddressFeatures;
    VkPhysicalDeviceDescriptorIndexingFeaturesEXT descriptorIndexingFeatures;
    VkPhysicalDeviceAccelerationStructureFeaturesKHR accelerationStructureFeatures;
    VkPhysicalDeviceRayTracingPipelineFeaturesKHR rayTracingPipelineFeatures;
    VkPhysicalDeviceRayQueryFeaturesKHR rayQueryFeatures;
    VkPhysicalDeviceMeshShaderFeaturesNV meshShaderFeatures;
    VkPhysicalDeviceTimelineSemaphoreFeaturesKHR timelineSemaphoreFeatures;
    uint32_t transformFeedbackFeature; // no query fills it: transform feedback stays unsupported
    uint32_t lazilyAllocatedMemory;
};

// Module-wide, zeroed at load and at unload.
struct QVRVulkanBackendState {
    uint32_t validationRequested;
    // Gates the debug-label commands; cleared for the whole process by a
    // device made around a caller's objects.
    uint32_t QVRDebugUtilsEnabled;
    VkInstance instance;
    // The instance volk's pointers were loaded for (the module's own or a
    // caller's); null until then.
    VkInstance loaderInstance;
    uint32_t surfaceEnabled;    // the instance has VK_KHR_surface
    uint32_t xcbSurfaceEnabled; // and VK_KHR_xcb_surface: swapchains are possible
    VkDebugUtilsMessengerEXT messenger;
    VkExtensionProperties* instanceExtensions; // growable array
    VkLayerProperties* instanceLayers;         // growable array
    uint8_t* sortScratch;                      // growable array, the command sorter's scratch
    uint32_t adapterCount;
    QVRVulkanAdapter adapters[maxAdapters];
};

struct QVRVulkanQueue {
    uint32_t submitted;
    VkQueue queue;
    VkCommandBuffer openCommandBuffer;
    uint32_t pendingWaitCount;
    VkSemaphore timeline; // initial value 0, only counts upward
    uint64_t lastSignalledValue;
    VkSemaphore pendingWaitSemaphores[maxQueueWaits];
    uint64_t pendingWaitValues[maxQueueWaits];
    VkSemaphore pendingSignalSemaphore;
    uint64_t pendingSignalValue;
};

struct QVRVulkanQueueKindState {
    uint32_t count;
    uint32_t family;
    QVRVulkanQueue queues[maxQueuesPerKind];
};

struct QVRVulkanCapabilities {
    uint32_t rayTracingPipeline;
    uint32_t rayQuery;
    uint32_t conservativeRasterization;
    uint32_t geometryShader;
    uint32_t tessellationShader;
    uint32_t meshShader;
    uint32_t taskShader;
    uint32_t sparseResidencyImage2D;
    uint32_t sparseResidencyImage3D;
    uint32_t transformFeedback;
    uint32_t lazilyAllocatedMemory;
};
static_assert(sizeof(QVRVulkanCapabilities) == 44);

struct QVRVulkanMemoryStatisticsInterface {
    void* userData;
    void (*getMemoryBudgets)(void* userData, void* out);
    void (*getMemoryStatistics)(void* userData, void* out);
};

struct QVRVulkanDefragmentationInterface {
    void* userData;
    void (*requestDefragmentation)(void* userData, uint64_t modeAndMaxAllocations, uint64_t maxBytes);
};

struct QVRVulkanDefragmentationRequest {
    uint32_t mode; // 0 none, 1 fast, 2 balanced, 3 full
    uint32_t maxAllocationsPerPass;
    uint64_t maxBytesPerPass;
};

// The units that join a device later (object pools, frame contexts, the
// page sub-allocator, descriptor and render-pass tables) keep their records
// behind these.
struct QVRVulkanObjectPools;
struct QVRVulkanFrameContext;
struct QVRBackBuffer;
class QVRVulkanPageAllocator;

// The device's compatible render passes (every load and store operation
// DONT_CARE), which pipelines are built against: appended and kept until
// the device goes. The map takes the 64-bit hash of a pass's key to its
// index. Only the thread that executes submissions touches them.
struct QVRVulkanRenderPasses {
    VkRenderPass* passes; // growable array
    QVRVulkanHashMap map;
};

// Zeroed at creation; one per QVRDevice.
struct QVRVulkanDeviceState {
    uint32_t deviceSlot; // all ones until attached
    const char** enabledExtensions; // growable array
    uint32_t deviceLost;
    uint32_t external; // instance, device and pipeline cache belong to a caller
    uint32_t rayTracingPipeline;
    uint32_t rayQuery;
    uint32_t meshShader;
    uint32_t taskShader;
    uint32_t timelineSemaphore;
    VkInstance instance;
    VkDevice device;
    VmaAllocator allocator;
    QVRVulkanPageAllocator* pageAllocator;
    VkPipelineCache pipelineCache;
    uint32_t ownsPipelineCache; // also for an external device given none
    QVRVulkanAdapter* adapter;
    QVRVulkanObjectPools* pools;
    QVRVulkanQueueKindState queueKinds[queueKindCount];
    uint32_t familyCount;
    uint32_t families[queueKindCount];
    QVRVulkanFrameContext* frameContexts; // one per submission slot
    IQVRDeviceRenderer rendererInterface;
    QVRVulkanCapabilities capabilities;
    QVRVulkanMemoryStatisticsInterface memoryStatistics;
    QVRVulkanDefragmentationInterface defragmentation;
    uint8_t defragmentationLock;
    QVRVulkanDefragmentationRequest defragmentationRequest;
    // The descriptor-pool set of dynamic-uniform descriptor sets (a handle:
    // index in bits 0-23, never 0 when valid).
    uint32_t dynamicUniformPoolSet;
    // The set layouts of pipeline-layout sets that no input names, and of
    // dynamic uniform buffers.
    VkDescriptorSetLayout emptySetLayout;
    VkDescriptorSetLayout dynamicUniformSetLayout;
    QVRVulkanPoolSetTable poolSets;
    // Pipeline variants of every execution so far: the list, and the map
    // from a variant's hash to its index. Written only when an execution
    // publishes what it made, and when a pipeline is destroyed.
    VkPipeline* pipelines; // growable array
    QVRVulkanVariantOwner* pipelineOwners; // growable array beside pipelines
    QVRVulkanHashMap pipelineMap;
    uint8_t pendingTextureLock;
    // Back buffers acquired since the last execution, whose textures it
    // creates (growable array, under the lock).
    QVRBackBuffer** pendingTextures;
    QVRVulkanVertexLayouts vertexLayouts;
    QVRVulkanRenderPasses renderPasses;
    // The thread id (gettid) of the last executeSubmission caller: the
    // framework's completion thread. Written and read atomically.
    uint64_t completionThread;
};

inline constexpr uint32_t detachedSlot = UINT32_MAX;

} // namespace korvalith::render::vulkan
