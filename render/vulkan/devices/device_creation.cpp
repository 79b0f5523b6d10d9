/*
 * Makes and destroys device objects along two paths: on an adapter from the module's list, where
 * the logical device is created here, or around Vulkan handles a caller already holds. Both start
 * from zeroed records and fill the state in steps: logical device, allocator, pipeline cache,
 * queues with their timelines, set layouts, frames. A step that fails returns false, and the
 * half-filled state goes through the normal teardown, which relies on null handles and ownership
 * flags. The external flag decides there who owns the VkDevice and the adapter record.
 */
#include "render/vulkan/devices/device_creation.h"

#include "render/vulkan/backend_services.h"
#include "render/vulkan/commands/render_passes.h"
#include "render/vulkan/devices/adapters.h"
#include "render/vulkan/devices/backend_state.h"
#include "render/vulkan/devices/device_extensions.h"
#include "render/vulkan/devices/device_interfaces.h"
#include "render/vulkan/devices/pipeline_cache_blob.h"
#include "render/vulkan/devices/vulkan_loader.h"
#include "render/vulkan/frames/device_frames.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/pipelines/pipeline_variants.h"

#include <algorithm>
#include <cstring>

namespace korvalith::render::vulkan {
namespace {

constexpr uint32_t recordAlignment = 16;

// No constructor runs, so T must be valid as all zero bytes. The teardown depends on this: a
// handle that was never made reads as null. Returns null when the allocator does.
template <typename T>
T* allocateZeroed() {
    const QVRAllocator& allocator = backendAllocator();
    void* block = allocator.alloc(allocator.userData, sizeof(T), recordAlignment);
    if (block)
        std::memset(block, 0, sizeof(T));
    return static_cast<T*>(block);
}

// No destructor runs, so whatever the record owns must be released first.
void freeRecord(void* record) {
    const QVRAllocator& allocator = backendAllocator();
    allocator.free(allocator.userData, record);
}

QVRDevice* newDeviceObject(QVRVulkanAdapter* adapter, VkInstance instance) {
    auto* device = allocateZeroed<QVRDevice>();
    auto* state = allocateZeroed<QVRVulkanDeviceState>();
    if (!device || !state) {
        freeRecord(device);
        freeRecord(state);
        return nullptr;
    }
    state->deviceSlot = detachedSlot;
    state->adapter = adapter;
    state->instance = instance;
    backendServices().spinLock->initSpinLock(&state->defragmentationLock);
    backendServices().spinLock->initSpinLock(&state->pendingTextureLock);
    fillDeviceObject(*device, *state);
    return device;
}

// Works only after fillDeviceObject, which ties the state to the device object through userData.
QVRVulkanDeviceState& stateOf(QVRDevice* device) { return *static_cast<QVRVulkanDeviceState*>(device->userData); }

// Timeline semaphores mark every submission's end: a device without them
// could never complete one.
bool supportsTimelines(const QVRVulkanAdapter& adapter) {
    return adapterListsExtension(adapter, VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME) &&
           adapter.timelineSemaphoreFeatures.timelineSemaphore;
}

// Runs before the VkDevice exists. A true meshShader choice does not imply both stages: the
// adapter's own bits are taken, so mesh support without task support leaves taskShader at 0.
bool recordExtensions(QVRVulkanDeviceState& state, const DeviceExtensionChoice& choice) {
    for (uint32_t i = 0; i < choice.count; ++i)
        if (!appendToArray(state.enabledExtensions, choice.names[i]))
            return false;
    state.rayTracingPipeline = choice.rayTracingPipeline;
    state.rayQuery = choice.rayQuery;
    if (choice.meshShader) {
        state.meshShader = state.adapter->meshShaderFeatures.meshShader;
        state.taskShader = state.adapter->meshShaderFeatures.taskShader;
    }
    if (choice.timelineSemaphore)
        state.timelineSemaphore = state.adapter->timelineSemaphoreFeatures.timelineSemaphore;
    return true;
}

// Writes one queue info per kind that has queues, packed without gaps: counts {1, 0, 2} give two
// infos, for kinds 0 and 2. Vulkan wants a family listed only once, so kinds with queues must have
// families of their own.
bool createLogicalDevice(QVRVulkanDeviceState& state, const uint32_t (&queueCounts)[queueKindCount],
                         const DeviceExtensionChoice& choice, const EnabledFeatureChain& features) {
    // Sixteen values written out: were maxQueuesPerKind raised, the added entries would silently
    // become 0, the lowest priority.
    static const float priorities[maxQueuesPerKind] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    VkDeviceQueueCreateInfo queueInfos[queueKindCount] = {};
    uint32_t queueInfoCount = 0;
    for (uint32_t kind = 0; kind < queueKindCount; ++kind) {
        // Vulkan does not accept a queue info with a count of zero.
        if (!queueCounts[kind])
            continue;
        VkDeviceQueueCreateInfo& info = queueInfos[queueInfoCount++];
        info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        info.queueFamilyIndex = state.adapter->queues.families[kind];
        info.queueCount = queueCounts[kind];
        info.pQueuePriorities = priorities;
    }
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // Features are enabled through this chain, so pEnabledFeatures stays null.
    info.pNext = &features.features;
    info.queueCreateInfoCount = queueInfoCount;
    info.pQueueCreateInfos = queueInfos;
    info.enabledExtensionCount = choice.count;
    info.ppEnabledExtensionNames = choice.names;
    if (vkCreateDevice(state.adapter->physicalDevice, &info, nullptr, &state.device) != VK_SUCCESS) {
        // The teardown tests this handle to decide whether there is a device to wait for and
        // destroy, so it must be null after a failure.
        state.device = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Neither host query reset nor transform feedback is enabled on a device:
// query pools are reset on the device and no stream pools are made.
constexpr QVRVulkanPoolFeatures noPoolFeatures{0, 0};

// bufferDeviceAddress must match what the logical device has enabled: VMA uses the flag to
// allocate memory whose buffers can have their address taken.
bool createAllocator(QVRVulkanDeviceState& state, bool bufferDeviceAddress) {
    // These two entry points are enough: VMA looks up the other functions through them.
    const VmaVulkanFunctions functions{vkGetInstanceProcAddr, vkGetDeviceProcAddr};
    VmaAllocatorCreateInfo info{};
    info.flags = bufferDeviceAddress ? VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT : 0;
    info.physicalDevice = state.adapter->physicalDevice;
    info.device = state.device;
    info.pVulkanFunctions = &functions;
    info.instance = state.instance;
    info.vulkanApiVersion = backendApiVersion;
    if (vmaCreateAllocator(&info, &state.allocator) != VK_SUCCESS) {
        state.allocator = nullptr;
        return false;
    }
    return true;
}

// An invalid blob is logged but does not fail the device: the cache is still created, from the
// data and size the check returned.
bool createPipelineCache(QVRVulkanDeviceState& state, const void* blob, uint64_t blobSize) {
    const CacheBlobCheck check = checkPipelineCacheBlob(blob, blobSize, state.adapter->properties.properties);
    if (check.verdict == CacheBlobCheck::Invalid)
        logVulkan(QVRLogLevel_Error, "Provided pipeline cache data is invalid");
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    info.initialDataSize = check.dataSize;
    info.pInitialData = check.data;
    if (vkCreatePipelineCache(state.device, &info, nullptr, &state.pipelineCache) != VK_SUCCESS) {
        state.pipelineCache = VK_NULL_HANDLE;
        return false;
    }
    // Set only for a cache made here, so that a caller's cache outlives the device.
    state.ownsPipelineCache = 1;
    return true;
}

// Keeps the list free of duplicates: kinds on families 0, 0 and 1 leave {0, 1}. It is called at
// most once per kind, so there are never more than queueKindCount entries.
bool addFamily(QVRVulkanDeviceState& state, uint32_t family) {
    for (uint32_t i = 0; i < state.familyCount; ++i)
        if (state.families[i] == family)
            return true;
    state.families[state.familyCount++] = family;
    return true;
}

bool createTimeline(QVRVulkanDeviceState& state, QVRVulkanQueue& queue) {
    VkSemaphoreTypeCreateInfoKHR type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO_KHR};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE_KHR;
    // A timeline may only be signalled with a value above its current one, so the first submission
    // has to signal at least 1.
    type.initialValue = 0;
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    // Without this link Vulkan would make a binary semaphore.
    info.pNext = &type;
    if (vkCreateSemaphore(state.device, &info, nullptr, &queue.timeline) != VK_SUCCESS) {
        queue.timeline = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// given: a caller's queue per kind (external devices), else null to fetch
// the device's own.
bool setUpQueues(QVRVulkanDeviceState& state, const uint32_t (&counts)[queueKindCount],
                 const VkQueue* given) {
    for (uint32_t kind = 0; kind < queueKindCount; ++kind) {
        QVRVulkanQueueKindState& k = state.queueKinds[kind];
        k.count = counts[kind];
        // For a caller's queue the family also comes from the adapter record, so the queue must
        // have been taken from that family.
        k.family = state.adapter->queues.families[kind];
        if (!k.count)
            continue;
        addFamily(state, k.family);
        for (uint32_t i = 0; i < k.count; ++i) {
            // A given queue is the same for each i, which fits because external counts are 0 or 1.
            if (given)
                k.queues[i].queue = given[kind];
            else
                vkGetDeviceQueue(state.device, k.family, i, &k.queues[i].queue);
            if (!createTimeline(state, k.queues[i]))
                return false;
        }
    }
    return true;
}

// Tears down whatever part of the state exists: a failed creation and a
// finished device go the same way.
void releaseDeviceState(QVRVulkanDeviceState& state) {
    if (state.device) {
        // Semaphores and other objects may not be destroyed while submissions use them. On an
        // external device this also waits for the caller's own work, and the caller must not
        // submit to its queues meanwhile.
        vkDeviceWaitIdle(state.device);
        // Walks the whole queue array, not just the counted part, so timelines made before a
        // failure are found and empty slots are skipped.
        for (QVRVulkanQueueKindState& kind : state.queueKinds)
            for (QVRVulkanQueue& queue : kind.queues)
                if (queue.timeline)
                    vkDestroySemaphore(state.device, queue.timeline, nullptr);
    }
    releaseArray(state.enabledExtensions);
    releaseArray(state.pendingTextures);
    releaseVertexLayouts(state.vertexLayouts);
    releaseRenderPasses(state);
    destroyDeviceFrames(state);
    releasePipelineVariants(state);
    releasePoolSetTable(state);
    destroyDefaultSetLayouts(state);
    // VMA expects its allocations to be freed first, so this follows the releases above, and it
    // still needs the VkDevice. A null allocator is accepted.
    vmaDestroyAllocator(state.allocator);
    if (state.device && state.ownsPipelineCache)
        vkDestroyPipelineCache(state.device, state.pipelineCache, nullptr);
    // An external device's VkDevice stays with the caller, while its adapter record was allocated
    // for it alone and goes here. For other devices it is the reverse: the record belongs to the
    // module's list.
    if (state.external) {
        if (state.adapter) {
            releaseAdapter(*state.adapter);
            freeRecord(state.adapter);
        }
    } else if (state.device) {
        vkDestroyDevice(state.device, nullptr);
    }
}

// The state is reached through the device object, so the object is freed last.
void destroyDeviceObject(QVRDevice* device) {
    QVRVulkanDeviceState& state = stateOf(device);
    releaseDeviceState(state);
    std::memset(&state, 0, sizeof state);
    freeRecord(&state);
    freeRecord(device);
}

// Cuts an excessive request silently: 4 requested with 2 available gives 2, and 0 available gives
// 0, which leaves the kind without queues.
uint32_t clampedQueueCount(uint32_t requested, uint32_t available) {
    return std::min({requested, available, maxQueuesPerKind});
}

bool buildDevice(QVRVulkanDeviceState& state, uint32_t adapterIndex, const QVRDeviceDesc& desc) {
    const QVRVulkanAdapter& adapter = *state.adapter;
    // The same counts create the queues and later fetch them; vkGetDeviceQueue may only ask for
    // queues that were created.
    const uint32_t counts[queueKindCount] = {
        clampedQueueCount(desc.graphicsQueueCount, adapter.queues.counts[QueueKind_Graphics]),
        clampedQueueCount(desc.computeQueueCount, adapter.queues.counts[QueueKind_Compute]),
        clampedQueueCount(desc.transferQueueCount, adapter.queues.counts[QueueKind_Transfer])};
    const DeviceExtensionChoice choice = chooseDeviceExtensions(adapter, backendState().surfaceEnabled);
    EnabledFeatureChain features;
    linkEnabledFeatures(adapter, choice, features);
    if (!recordExtensions(state, choice))
        return false;
    if (!createLogicalDevice(state, counts, choice, features)) {
        logVulkan(QVRLogLevel_Error, "Device creation failed. Adapter index: %u", adapterIndex);
        return false;
    }
    logVulkan(QVRLogLevel_Info, "%s device created on adapter %u", adapter.properties.properties.deviceName,
              adapterIndex);
    // Stops at the first failure, leaving the later parts zeroed; the caller then destroys the
    // object.
    return createAllocator(state, enablesBufferDeviceAddress(choice, features)) &&
           createPipelineCache(state, desc.pipelineCacheData, desc.pipelineCacheSize) &&
           setUpQueues(state, counts, nullptr) && createDefaultSetLayouts(state) &&
           createDeviceFrames(state, noPoolFeatures);
}

QVRDevice* createDevice(uint32_t adapterIndex, const QVRDeviceDesc& desc) {
    QVRVulkanBackendState& module = backendState();
    if (adapterIndex >= module.adapterCount) {
        logVulkan(QVRLogLevel_Error, "Device creation failed for adapter index %u, adapter count is %u",
                  adapterIndex, module.adapterCount);
        return nullptr;
    }
    // The device keeps a pointer into the module's list, so that entry must stay in place for the
    // device's lifetime.
    QVRVulkanAdapter* adapter = &module.adapters[adapterIndex];
    if (!supportsTimelines(*adapter)) {
        logVulkan(QVRLogLevel_Error, "Device creation failed. Adapter %u has no timeline semaphores", adapterIndex);
        return nullptr;
    }
    QVRDevice* device = newDeviceObject(adapter, module.instance);
    if (!device)
        return nullptr;
    if (!buildDevice(stateOf(device), adapterIndex, desc)) {
        destroyDeviceObject(device);
        return nullptr;
    }
    return device;
}

// volk's pointers serve the whole process: they are filled from a caller's
// loader only while nothing else was loaded, and never re-pointed from
// under the module's own instance or an earlier caller's.
bool loadCallerInstance(const QVRVulkanHandles& handles) {
    auto* instance = static_cast<VkInstance>(handles.instance);
    QVRVulkanBackendState& module = backendState();
    if (module.loaderInstance == instance)
        return true;
    if (module.loaderInstance) {
        logVulkan(QVRLogLevel_Error, "Vulkan is already loaded for another instance");
        return false;
    }
    if (!initializeLoader(reinterpret_cast<PFN_vkGetInstanceProcAddr>(handles.vkGetInstanceProcAddr))) {
        logVulkan(QVRLogLevel_Error, "Vulkan initialization failed");
        return false;
    }
    // Fills the instance and device functions for this instance, so it must come before the
    // adapter query and any other call on the caller's handles.
    volkLoadInstance(instance);
    module.loaderInstance = instance;
    return true;
}

bool buildDeviceFromHandles(QVRVulkanDeviceState& state, const QVRVulkanHandles& handles) {
    // Set before anything can fail: from here the teardown frees the adapter record and leaves the
    // caller's VkDevice alone.
    state.external = 1;
    state.device = static_cast<VkDevice>(handles.device);
    // Swapchain support is recorded without a check, so the caller must have enabled it on its
    // device.
    if (!appendToArray(state.enabledExtensions, static_cast<const char*>(VK_KHR_SWAPCHAIN_EXTENSION_NAME)))
        return false;
    // The adapter check only shows that the hardware offers timelines; the caller must also have
    // enabled the feature on its device.
    state.timelineSemaphore = 1;
    const VkQueue given[queueKindCount] = {static_cast<VkQueue>(handles.graphicsQueue),
                                           static_cast<VkQueue>(handles.computeQueue),
                                           static_cast<VkQueue>(handles.transferQueue)};
    uint32_t counts[queueKindCount];
    // A null queue handle means the kind is absent: graphics and transfer without compute give {1,
    // 0, 1}.
    for (uint32_t kind = 0; kind < queueKindCount; ++kind)
        counts[kind] = given[kind] ? 1 : 0;
    if (!createAllocator(state, false))
        return false;
    // ownsPipelineCache stays 0 here, so the teardown does not destroy the caller's cache.
    if (handles.pipelineCache)
        state.pipelineCache = reinterpret_cast<VkPipelineCache>(handles.pipelineCache);
    else if (!createPipelineCache(state, nullptr, 0))
        return false;
    return setUpQueues(state, counts, given) && createDefaultSetLayouts(state) &&
           createDeviceFrames(state, noPoolFeatures);
}

} // namespace

// Outputs are cleared first, so they are all null if there is no instance. One failed device does
// not stop the rest, so each entry must be checked.
void createDevices(uint32_t count, const QVRDeviceDesc* descs, QVRDevice** devices) {
    for (uint32_t i = 0; i < count; ++i)
        devices[i] = nullptr;
    if (!ensureInstance())
        return;
    for (uint32_t i = 0; i < count; ++i)
        devices[i] = createDevice(descs[i].adapterIndex, descs[i]);
}

// Null entries are skipped, so an array with failed creations can be passed as it is. The pointers
// are not cleared and must not be used afterwards.
void destroyDevices(uint32_t count, QVRDevice** devices) {
    for (uint32_t i = 0; i < count; ++i)
        if (devices[i])
            destroyDeviceObject(devices[i]);
}

void createDeviceFromVulkan(const QVRVulkanHandles* handles, QVRDevice** out) {
    *out = nullptr;
    // Packed versions hold the major number above the minor, so a plain comparison orders them:
    // 1.0 is refused, 1.1 passes.
    if (handles->apiVersion < backendApiVersion) {
        logVulkan(QVRLogLevel_Error, "Vulkan 1.1 is required");
        return;
    }
    if (!loadCallerInstance(*handles))
        return;
    auto* adapter = allocateZeroed<QVRVulkanAdapter>();
    if (!adapter)
        return;
    queryAdapter(*adapter, static_cast<VkPhysicalDevice>(handles->physicalDevice));
    if (!supportsTimelines(*adapter)) {
        logVulkan(QVRLogLevel_Error, "Device creation failed. The device has no timeline semaphores");
        releaseAdapter(*adapter);
        freeRecord(adapter);
        return;
    }
    // Debug labels need the extension on the caller's instance, which the
    // module cannot see: they are turned off for every device.
    backendState().QVRDebugUtilsEnabled = 0;
    QVRDevice* device = newDeviceObject(adapter, static_cast<VkInstance>(handles->instance));
    if (!device) {
        releaseAdapter(*adapter);
        freeRecord(adapter);
        return;
    }
    // The adapter record now belongs to the state and goes with it; releasing it here as well
    // would free it twice.
    if (!buildDeviceFromHandles(stateOf(device), *handles)) {
        destroyDeviceObject(device);
        return;
    }
    *out = device;
}

} // namespace korvalith::render::vulkan
