/*
 * Asks Vulkan for the physical devices and fills one record for each with its extensions,
 * properties, queue families, features and memory types. The extension list is read first, because
 * the property and feature queries chain only the structures whose extension is listed. The
 * records live in the module-wide backend state: the first successful enumeration that finds a
 * device fills them, and later calls describe the stored records again. The lists inside a record
 * are owned by it until releaseAdapter frees them.
 */
#include "render/vulkan/devices/adapters.h"

#include "render/vulkan/backend_services.h"
#include "render/vulkan/devices/backend_state.h"
#include "render/vulkan/devices/vulkan_lists.h"

#include <algorithm>
#include <cstring>

namespace korvalith::render::vulkan {
namespace {

// Links `next` behind `tail` when the adapter lists the extension that
// defines it: a structure of an absent extension is not passed to the
// driver at all.
template <typename Struct>
void linkWhenListed(const QVRVulkanAdapter& adapter, void**& tail, Struct& next, VkStructureType type,
                    const char* extension) {
    // Reset even when the extension is absent, so a reader of the record finds zeros, meaning
    // unsupported features and zero limits, instead of leftovers.
    next = Struct{};
    next.sType = type;
    if (!adapterListsExtension(adapter, extension))
        return;
    *tail = &next;
    // The tail moves on to the pNext of the structure just linked, so the next listed one is
    // appended behind it. An unlisted structure leaves the tail alone, and the chain simply skips
    // it.
    tail = &next.pNext;
}

// Builds the pNext chain first and queries once at the end, so a single call fills the core
// properties and each linked structure. The structures are members of the record, so the chain
// points into the record and would still point at the old one in a copy.
void queryProperties(QVRVulkanAdapter& a) {
    a.properties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    void** tail = &a.properties.pNext;
    linkWhenListed(a, tail, a.rayTracingProperties,
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR,
                   VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME);
    linkWhenListed(a, tail, a.accelerationStructureProperties,
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR,
                   VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME);
    linkWhenListed(a, tail, a.meshShaderProperties, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_PROPERTIES_NV,
                   VK_NV_MESH_SHADER_EXTENSION_NAME);
    linkWhenListed(a, tail, a.timelineSemaphoreProperties,
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_PROPERTIES_KHR,
                   VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME);
    linkWhenListed(a, tail, a.transformFeedbackProperties,
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_PROPERTIES_EXT,
                   VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME);
    vkGetPhysicalDeviceProperties2(a.physicalDevice, &a.properties);
}

// A family with graphics and compute is the graphics family, one with
// compute only the compute family, one with transfer only the transfer
// family; a later family of a kind replaces an earlier one.
void chooseQueues(QVRVulkanAdapter& a) {
    // For example, family 0 with graphics, compute and transfer, family 1 with compute and
    // transfer and family 2 with transfer alone give graphics 0, compute 1 and transfer 2. The
    // order of the tests matters: family 1 also has the transfer bit but is taken as compute. A
    // kind no family matches keeps a count of 0, and its family index of 0 then means nothing.
    a.queues = {};
    for (uint32_t family = 0; family < arrayCount(a.queueFamilies); ++family) {
        const VkQueueFlags flags = a.queueFamilies[family].queueFlags;
        uint32_t kind;
        if ((flags & VK_QUEUE_GRAPHICS_BIT) && (flags & VK_QUEUE_COMPUTE_BIT))
            kind = QueueKind_Graphics;
        else if (flags & VK_QUEUE_COMPUTE_BIT)
            kind = QueueKind_Compute;
        else if (flags & VK_QUEUE_TRANSFER_BIT)
            kind = QueueKind_Transfer;
        else
            continue;
        a.queues.counts[kind] = a.queueFamilies[family].queueCount;
        a.queues.families[kind] = family;
    }
}

// The usual two calls: the first gives the count, the second fills the list. When memory runs out
// the list stays empty and chooseQueues is not reached, so a zeroed record keeps zero queues of
// each kind.
bool queryQueueFamilies(QVRVulkanAdapter& a) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(a.physicalDevice, &count, nullptr);
    setArrayCount(a.queueFamilies, 0);
    if (count && !reserveArray(a.queueFamilies, count))
        return false;
    vkGetPhysicalDeviceQueueFamilyProperties(a.physicalDevice, &count, a.queueFamilies);
    // The count is set before chooseQueues, which walks the list by its stored length.
    setArrayCount(a.queueFamilies, count);
    chooseQueues(a);
    return true;
}

void queryFeatures(QVRVulkanAdapter& a) {
    a.features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    void** tail = &a.features.pNext;
    linkWhenListed(a, tail, a.bufferDeviceAddressFeatures,
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES_KHR,
                   VK_KHR_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME);
    linkWhenListed(a, tail, a.descriptorIndexingFeatures,
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES_EXT,
                   VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME);
    linkWhenListed(a, tail, a.accelerationStructureFeatures,
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR,
                   VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME);
    linkWhenListed(a, tail, a.rayTracingPipelineFeatures,
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_FEATURES_KHR,
                   VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME);
    linkWhenListed(a, tail, a.rayQueryFeatures, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR,
                   VK_KHR_RAY_QUERY_EXTENSION_NAME);
    linkWhenListed(a, tail, a.meshShaderFeatures, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_NV,
                   VK_NV_MESH_SHADER_EXTENSION_NAME);
    linkWhenListed(a, tail, a.timelineSemaphoreFeatures,
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES_KHR,
                   VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME);
    vkGetPhysicalDeviceFeatures2(a.physicalDevice, &a.features);
    // Never enabled: capture-replay and multi-device addresses.
    a.bufferDeviceAddressFeatures.bufferDeviceAddressCaptureReplay = VK_FALSE;
    a.bufferDeviceAddressFeatures.bufferDeviceAddressMultiDevice = VK_FALSE;
}

void queryMemory(QVRVulkanAdapter& a) {
    vkGetPhysicalDeviceMemoryProperties(a.physicalDevice, &a.memoryProperties);
    a.lazilyAllocatedMemory = 0;
    // Bounded by the size of the memoryTypes array, so the loop cannot read past it whatever count
    // is reported.
    const uint32_t typeCount = std::min<uint32_t>(a.memoryProperties.memoryTypeCount, VK_MAX_MEMORY_TYPES);
    for (uint32_t i = 0; i < typeCount; ++i)
        if (a.memoryProperties.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT)
            a.lazilyAllocatedMemory = 1;
}

QVRAdapterDesc describe(const QVRVulkanAdapter& a) {
    const VkPhysicalDeviceProperties& p = a.properties.properties;
    // Only the description is capped; a.queues keeps the counts the driver reported.
    auto capped = [](uint32_t count) { return std::min(count, maxQueuesPerKind); };
    return {p.deviceName,
            p.vendorID,
            p.deviceID,
            p.driverVersion,
            capped(a.queues.counts[QueueKind_Graphics]),
            capped(a.queues.counts[QueueKind_Compute]),
            capped(a.queues.counts[QueueKind_Transfer])};
}

// Fills the state's records from the instance, which must exist already. On failure adapterCount
// is left alone, so it stays 0 and the next enumerateAdapters tries again.
bool enumeratePhysicalDevices(QVRVulkanBackendState& state) {
    uint32_t reported = 0;
    const VkResult result = vkEnumeratePhysicalDevices(state.instance, &reported, nullptr);
    if (result != VK_SUCCESS) {
        logVulkan(QVRLogLevel_Error, "vkEnumeratePhysicalDevices failed with error code %u",
                  static_cast<uint32_t>(result));
        return false;
    }
    uint32_t count = reported;
    if (reported >= maxAdapters) {
        logVulkan(QVRLogLevel_Error, "Maximum GPU count is limited to %u, found %u", maxAdapters, reported);
        count = maxAdapters;
    }
    VkPhysicalDevice handles[maxAdapters] = {};
    const VkResult fetched = vkEnumeratePhysicalDevices(state.instance, &count, handles);
    // VK_INCOMPLETE means that more devices exist than the array was offered room for. The handles
    // that were written are valid, so it is accepted here.
    if (fetched != VK_SUCCESS && fetched != VK_INCOMPLETE) {
        logVulkan(QVRLogLevel_Error, "vkEnumeratePhysicalDevices failed with error code %u",
                  static_cast<uint32_t>(fetched));
        return false;
    }
    count = std::min(count, maxAdapters);
    // The records are zeroed because queryAdapter expects a zeroed record: its lists must start
    // out null and empty.
    std::memset(state.adapters, 0, sizeof state.adapters);
    for (uint32_t i = 0; i < count; ++i)
        queryAdapter(state.adapters[i], handles[i]);
    // Set last, since a count other than zero is what tells enumerateAdapters that the records are
    // filled.
    state.adapterCount = count;
    return true;
}

} // namespace

bool adapterListsExtension(const QVRVulkanAdapter& adapter, const char* name) {
    return listsExtension(adapter.deviceExtensions, name);
}

bool queryAdapter(QVRVulkanAdapter& a, VkPhysicalDevice physicalDevice) {
    a.physicalDevice = physicalDevice;
    // The extension list first: it decides which structures the property
    // and feature chains carry.
    const bool listed = fillFromCountQuery(a.deviceExtensions, [&a](uint32_t* count, VkExtensionProperties* out) {
        return vkEnumerateDeviceExtensionProperties(a.physicalDevice, nullptr, count, out);
    });
    queryProperties(a);
    const bool families = queryQueueFamilies(a);
    queryFeatures(a);
    queryMemory(a);
    // A failed list does not stop the other queries: the record is filled as far as possible, and
    // the result tells whether both lists were read.
    return listed && families;
}

void releaseAdapter(QVRVulkanAdapter& a) {
    releaseArray(a.queueFamilies);
    releaseArray(a.deviceExtensions);
}

// The caller's array must have room for each adapter found, at most maxAdapters. The count is
// zeroed first, so each early return reports no adapters and leaves descs untouched.
void enumerateAdapters(uint32_t* count, QVRAdapterDesc* descs) {
    *count = 0;
    if (!ensureInstance())
        return;
    QVRVulkanBackendState& state = backendState();
    // The devices are enumerated only while none are stored. After a run that found none, the next
    // call asks Vulkan again.
    if (!state.adapterCount && !enumeratePhysicalDevices(state))
        return;
    *count = state.adapterCount;
    for (uint32_t i = 0; i < state.adapterCount; ++i)
        descs[i] = describe(state.adapters[i]);
}

} // namespace korvalith::render::vulkan
