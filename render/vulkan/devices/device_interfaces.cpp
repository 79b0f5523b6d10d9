/*
 * Connects a device's state to the function tables and queries through which the framework and
 * clients use it. fillDeviceObject stores the state as user data beside the operations, and the
 * callbacks cast that pointer back to reach it. Attaching a device records its resource table
 * layer in deviceSlot, which the buffer and texture handle lookups depend on until detaching
 * resets it. Interface queries fill tables held inside the state and return pointers to them, so
 * those pointers are good only while the state lives.
 */
#include "render/vulkan/devices/device_interfaces.h"

#include "render/vulkan/backend_services.h"
#include "render/vulkan/devices/adapters.h"
#include "render/vulkan/devices/backend_state.h"
#include "render/vulkan/devices/device_renderer.h"
#include "render/vulkan/devices/pipeline_cache_blob.h"
#include "render/vulkan/resources/payload_sizes.h"

#include <cstring>

namespace korvalith::render::vulkan {
namespace {

// The cast is unchecked: userData must be the pointer that fillDeviceObject or one of the tables
// was given.
QVRVulkanDeviceState& stateOf(void* userData) { return *static_cast<QVRVulkanDeviceState*>(userData); }

// The initializers are matched to the fields by position, so a change in the field order of
// QVRVulkanCapabilities must be repeated here. Conservative rasterization is judged by the
// extension being listed, unlike ray tracing and mesh shading, which come from queried feature
// bits.
QVRVulkanCapabilities capabilitiesOf(const QVRVulkanAdapter& a) {
    const VkPhysicalDeviceFeatures& core = a.features.features;
    return {a.rayTracingPipelineFeatures.rayTracingPipeline,
            a.rayQueryFeatures.rayQuery,
            adapterListsExtension(a, VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME),
            core.geometryShader,
            core.tessellationShader,
            a.meshShaderFeatures.meshShader,
            a.meshShaderFeatures.taskShader,
            core.sparseResidencyImage2D,
            core.sparseResidencyImage3D,
            a.transformFeedbackFeature,
            a.lazilyAllocatedMemory};
}

// Leaves one request in the state for other code to pick up; a second call before that replaces
// the first. The low 32 bits of modeAndMaxAllocations become the first field and the high 32 bits
// the second: 0x0000000500000001 gives 1 and 5. The lock keeps a reader that takes it from seeing
// a half-written request.
void requestDefragmentation(void* userData, uint64_t modeAndMaxAllocations, uint64_t maxBytes) {
    QVRVulkanDeviceState& state = stateOf(userData);
    const IQVRSpinLock& lock = *backendServices().spinLock;
    lock.lockSpinLock(&state.defragmentationLock);
    state.defragmentationRequest = {static_cast<uint32_t>(modeAndMaxAllocations),
                                    static_cast<uint32_t>(modeAndMaxAllocations >> 32), maxBytes};
    lock.unlockSpinLock(&state.defragmentationLock);
}

// The returned table belongs to the device state and must not be freed by the caller. Asking again
// for the same id refills the same storage and returns the same address. An unknown id gives null,
// which lets a client probe for an interface.
void* queryDeviceInterface(void* userData, uint64_t id) {
    QVRVulkanDeviceState& state = stateOf(userData);
    switch (id) {
    case QVR_DEVICE_RENDERER_INTERFACE_ID:
        state.rendererInterface = deviceRendererTable(state);
        return &state.rendererInterface;
    case QVR_VULKAN_CAPABILITIES_ID:
        state.capabilities = capabilitiesOf(*state.adapter);
        return &state.capabilities;
    case QVR_VULKAN_MEMORY_STATISTICS_ID:
        state.memoryStatistics = memoryStatisticsTable(state);
        return &state.memoryStatistics;
    case QVR_VULKAN_DEFRAGMENTATION_ID:
        state.defragmentation = {&state, requestDefragmentation};
        return &state.defragmentation;
    default:
        return nullptr;
    }
}

const IQVRRenderBackend* getRenderBackend(void*) { return renderBackendTable(); }

// Both size queries of the driver's data fail alike; the caller owns
// whatever blob was allocated.
void getPipelineCache(void* userData, const QVRAllocator* allocator, QVRPipelineCacheData* out) {
    // With either pointer missing nothing is written, not even the adapter's identity. Past this
    // point out holds valid ids with an empty blob, so the early returns below leave a usable
    // result.
    if (!allocator || !out)
        return;
    QVRVulkanDeviceState& state = stateOf(userData);
    const VkPhysicalDeviceProperties& adapter = state.adapter->properties.properties;
    *out = {adapter.vendorID, adapter.deviceID, adapter.driverVersion, 0, nullptr};
    size_t size = 0;
    // With a null data pointer the driver reports just the size it needs.
    if (vkGetPipelineCacheData(state.device, state.pipelineCache, &size, nullptr) != VK_SUCCESS) {
        logVulkan(QVRLogLevel_Error, "Pipeline cache error");
        return;
    }
    if (size == 0)
        return;
    // One block holds the header followed by the driver's data, so the header size is added to the
    // allocation. For 1000 bytes of driver data the block is 1000 + QVRPipelineCacheHeaderSize
    // bytes.
    auto* blob = static_cast<uint8_t*>(allocator->alloc(allocator->userData, size + QVRPipelineCacheHeaderSize, 16));
    if (!blob)
        return;
    // Published before the second query, so that the caller can still release the block if that
    // query fails.
    out->blob = blob;
    out->blobSize = size + QVRPipelineCacheHeaderSize;
    uint8_t* data = blob + QVRPipelineCacheHeaderSize;
    // The driver may give less the second time; the header states what it gave.
    if (vkGetPipelineCacheData(state.device, state.pipelineCache, &size, data) != VK_SUCCESS) {
        // VK_INCOMPLETE also ends here, for example when the cache grew between the two calls and
        // no longer fits the first size.
        logVulkan(QVRLogLevel_Error, "Pipeline cache error");
        return;
    }
    // size now holds what was really written. If the first call said 1000 and the second wrote
    // 900, blobSize shrinks to 900 plus the header, although the allocation stays as large as it
    // was.
    out->blobSize = size + QVRPipelineCacheHeaderSize;
    // The header is computed from the final bytes and their final size, so it has to follow the
    // second query. It fills the space left free at the front of the block.
    const QVRPipelineCacheBlob header = pipelineCacheHeader(adapter, data, size);
    std::memcpy(blob, &header, sizeof header);
}

// Types 1 and 3 both map to a 2D image. An unknown type is logged and treated as 2D, so the caller
// goes on with a valid enum value.
VkImageType imageTypeOf(uint32_t textureType) {
    switch (textureType) {
    case 0:
        return VK_IMAGE_TYPE_1D;
    case 1:
    case 3:
        return VK_IMAGE_TYPE_2D;
    case 2:
        return VK_IMAGE_TYPE_3D;
    default:
        backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid texture type (%u)", textureType);
        return VK_IMAGE_TYPE_2D;
    }
}

// Vulkan's sample bits have the value of the count itself, 8 being VK_SAMPLE_COUNT_8_BIT, so a
// plain cast is enough for the accepted values. Anything else, 0, 3 and 32 included, is logged and
// becomes one sample.
VkSampleCountFlagBits sampleCountOf(uint32_t samples) {
    switch (samples) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        return static_cast<VkSampleCountFlagBits>(samples);
    default:
        backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid sample count (%u)", samples);
        return VK_SAMPLE_COUNT_1_BIT;
    }
}

// out: granularity width, height, depth of the last colour property among
// the first four; unchanged when none has the colour aspect.
void getSparseImageFormatProperties(void* userData, uint32_t textureType, uint32_t samples, uint32_t format,
                                    uint32_t* out) {
    QVRVulkanDeviceState& state = stateOf(userData);
    const VkImageType type = imageTypeOf(textureType);
    const VkSampleCountFlagBits sampleCount = sampleCountOf(samples);
    const auto vkFormat = static_cast<VkFormat>(backendServices().pixelFormats->toVkFormat(format));
    VkSparseImageFormatProperties properties[4] = {};
    uint32_t count = 0;
    vkGetPhysicalDeviceSparseImageFormatProperties(state.adapter->physicalDevice, vkFormat, type, sampleCount,
                                                   VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_TILING_OPTIMAL, &count,
                                                   nullptr);
    // On the second call count tells the driver how much room properties has, so it is cut to the
    // four entries of the array. With six properties available, the last two are not looked at.
    count = count < 4 ? count : 4;
    if (count)
        vkGetPhysicalDeviceSparseImageFormatProperties(state.adapter->physicalDevice, vkFormat, type, sampleCount,
                                                       VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_TILING_OPTIMAL, &count,
                                                       properties);
    for (uint32_t i = 0; i < count && i < 4; ++i) {
        if (!(properties[i].aspectMask & VK_IMAGE_ASPECT_COLOR_BIT))
            continue;
        // There is no break after a match, so a later colour property overwrites an earlier one.
        out[0] = properties[i].imageGranularity.width;
        out[1] = properties[i].imageGranularity.height;
        out[2] = properties[i].imageGranularity.depth;
    }
}

// Erases the function's type to fit the untyped slots of QVRDevice. Whoever calls through a slot
// must cast back to the exact signature.
template <typename Function>
void* operation(Function function) {
    return reinterpret_cast<void*>(function);
}

// Payload records of buffers and textures begin with their Vulkan object.
uint64_t leadingHandle(QVRDevice* device, QVRResourceHandle handle, QVRLayeredResourceType type,
                       const char* typeWord) {
    // The payload is looked up in this device's own layer, so the device must be attached first.
    const QVRVulkanDeviceState& state = stateOf(device->userData);
    const void* payload = backendServices().resourceTable->getResourcePayload(handle, type, state.deviceSlot);
    if (!payload) {
        logVulkan(QVRLogLevel_Error, "Access to an invalid %s handle", typeWord);
        return 0;
    }
    // Copying the bytes reads the handle without assuming the payload's type or alignment. It
    // relies on the Vulkan object being the first eight bytes of the record.
    uint64_t object;
    std::memcpy(&object, payload, sizeof object);
    return object;
}

} // namespace

// The slot numbers are a contract with callers, who see only void pointers: a swap here would
// still compile and then call the wrong function. The device keeps a pointer to state, so state
// must outlive it.
void fillDeviceObject(QVRDevice& device, QVRVulkanDeviceState& state) {
    device.queryDeviceInterface = queryDeviceInterface;
    device.operations[0] = operation(createSwapchain);
    device.operations[1] = operation(destroySwapchain);
    device.operations[2] = operation(getRenderBackend);
    device.operations[3] = operation(getPipelineCache);
    device.operations[4] = operation(getSparseImageFormatProperties);
    device.operations[5] = operation(waitSemaphoreValue);
    device.operations[6] = operation(signalSemaphoreValue);
    device.userData = &state;
}

const char* backendName() { return "Vulkan"; }

// The request is read when the instance is created, so a change after that would have no effect. A
// nonzero adapter count serves as the sign that it is too late.
void setValidationEnabled(uint32_t enable) {
    QVRVulkanBackendState& state = backendState();
    if (state.adapterCount) {
        logVulkan(QVRLogLevel_Error, "This function must be called before enumerating or creating devices");
        return;
    }
    state.validationRequested = enable;
}

// Returns 0 on success, -1 for an unknown what and -2 for an index out of range; out is written
// only on success. The caller must size out for the chosen query: a whole QVRVulkanCapabilities or
// a single float.
int32_t getAdapterInfo(uint32_t adapterIndex, uint32_t what, void* out) {
    if (adapterIndex >= maxAdapters) {
        logVulkan(QVRLogLevel_Error, "Invalid adapter");
        return -2;
    }
    const QVRVulkanAdapter& adapter = backendState().adapters[adapterIndex];
    switch (what) {
    case QVRAdapterInfo_Capabilities: {
        const QVRVulkanCapabilities capabilities = capabilitiesOf(adapter);
        std::memcpy(out, &capabilities, sizeof capabilities);
        return 0;
    }
    case QVRAdapterInfo_TimestampPeriod:
        std::memcpy(out, &adapter.properties.properties.limits.timestampPeriod, sizeof(float));
        return 0;
    default:
        return -1;
    }
}

void getVulkanHandles(QVRDevice* device, QVRVulkanHandles* out) {
    const QVRVulkanDeviceState& state = stateOf(device->userData);
    // A kind without queues yields null, so a client can tell that the device has no separate
    // queue of that kind.
    auto firstQueue = [&state](uint32_t kind) -> void* {
        const QVRVulkanQueueKindState& k = state.queueKinds[kind];
        return k.count ? k.queues[0].queue : nullptr;
    };
    *out = {reinterpret_cast<void*>(vkGetInstanceProcAddr),
            backendApiVersion,
            state.instance,
            state.adapter->physicalDevice,
            state.device,
            0,
            firstQueue(QueueKind_Graphics),
            firstQueue(QueueKind_Compute),
            firstQueue(QueueKind_Transfer),
            reinterpret_cast<uint64_t>(state.pipelineCache)};
}

// An invalid handle gives a zero object, and leadingHandle has then logged it.
void getVkBuffer(QVRDevice* device, QVRResourceHandle buffer, QVRVulkanBufferRef* out) {
    *out = {leadingHandle(device, buffer, QVRLayeredResourceType_Buffer, "Buffer"), 0};
}

void getVkImage(QVRDevice* device, QVRResourceHandle texture, uint64_t* out) {
    *out = leadingHandle(device, texture, QVRLayeredResourceType_Texture, "Texture");
}

void getMoltenVKConfiguration(uint32_t* out) { *out = 0; }

// Stores the slot that leadingHandle and detachDevice use later, then registers the payload sizes
// for that layer with the resource table.
void attachDevice(void* userData, uint32_t layer) {
    QVRVulkanDeviceState& state = stateOf(userData);
    state.deviceSlot = layer;
    backendServices().resourceTable->attachLayer(layer, payloadSizes.size(), payloadSizes.data());
}

// Can be called twice: the first call resets the slot to detachedSlot, and the next one returns
// without touching the resource table.
void detachDevice(void* userData) {
    QVRVulkanDeviceState& state = stateOf(userData);
    if (state.deviceSlot == detachedSlot)
        return;
    backendServices().resourceTable->detachLayer(state.deviceSlot);
    state.deviceSlot = detachedSlot;
}

// Warnings are logged at info level, since only the error bit is tested. Null strings are replaced
// before formatting because %s needs a real string. Returning VK_FALSE lets the Vulkan call that
// raised the message carry on.
VKAPI_ATTR VkBool32 VKAPI_CALL debugMessengerCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                      VkDebugUtilsMessageTypeFlagsEXT,
                                                      const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const QVRLogLevel level =
        severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? QVRLogLevel_Error : QVRLogLevel_Info;
    const char* name = data->pMessageIdName ? data->pMessageIdName : "";
    const char* message = data->pMessage ? data->pMessage : "";
    logVulkan(level, "[%s] Code %i : %s", name, data->messageIdNumber, message);
    return VK_FALSE;
}

} // namespace korvalith::render::vulkan

namespace korvalith::render::vulkan {

// The entries are matched by position to the fields of IQVRDeviceRenderer, with the state last as
// the user data handed back to them.
IQVRDeviceRenderer deviceRendererTable(QVRVulkanDeviceState& state) {
    return {attachDevice,       detachDevice,     executeSubmission,      isSubmissionComplete,
            waitSubmission,     finishSubmission, createStagingAllocator, &state};
}

QVRVulkanMemoryStatisticsInterface memoryStatisticsTable(QVRVulkanDeviceState& state) {
    return {&state, getMemoryBudgets, getMemoryStatistics};
}

} // namespace korvalith::render::vulkan
