/*
 * Turns the extensions and features an adapter reports into what a new device asks for.
 * chooseDeviceExtensions runs first and fills a fixed-size list of names without duplicates, plus
 * flags for the optional groups it found. linkEnabledFeatures then reads that list, copies the
 * adapter's feature structures and chains the copies whose extension was chosen.
 * enablesBufferDeviceAddress needs both results, since an enabled extension does not prove that
 * its feature bit is set.
 */
#include "render/vulkan/devices/device_extensions.h"

#include "render/vulkan/devices/adapters.h"

#include <cstring>
#include <initializer_list>

namespace korvalith::render::vulkan {
namespace {

// A provisional extension: its header part is compiled only with the beta
// extensions, so its name is spelled here.
constexpr const char* portabilitySubsetExtension = "VK_KHR_portability_subset";

// Dropping repeats lets the ray tracing and ray query groups share names. A full list drops the
// name without a report, so capacity must cover the largest choice: at present 15 names of 24. The
// pointer is stored, not the text, so names must be string constants.
void add(DeviceExtensionChoice& choice, const char* name) {
    if (choice.count < DeviceExtensionChoice::capacity && !choice.enables(name))
        choice.names[choice.count++] = name;
}

void addRayTracing(DeviceExtensionChoice& choice) {
    for (const char* name :
         {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME,
          VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME, VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME,
          VK_KHR_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME, VK_KHR_SPIRV_1_4_EXTENSION_NAME,
          VK_KHR_SHADER_FLOAT_CONTROLS_EXTENSION_NAME, VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME})
        add(choice, name);
}

// Reads choice.rayTracingPipeline, so that flag must be settled first. When it is set,
// addRayTracing has already put these companion names in the list and only the ray query name is
// new.
void addRayQuery(DeviceExtensionChoice& choice) {
    add(choice, VK_KHR_RAY_QUERY_EXTENSION_NAME);
    if (choice.rayTracingPipeline)
        return;
    for (const char* name : {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_SPIRV_1_4_EXTENSION_NAME,
                             VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME, VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME})
        add(choice, name);
}

// tail refers to the pNext slot that the next linked structure goes into, and moves on after each
// link. A skipped structure leaves tail where it was, so the chain has no gaps.
template <typename Struct>
void linkWhenEnabled(const DeviceExtensionChoice& choice, void**& tail, Struct& copy, const Struct& supported,
                     const char* extension) {
    // The copy is filled even when it stays out of the chain, so its fields hold defined values
    // for later readers. The copied pNext is cleared because it belongs to the adapter's own
    // chain.
    copy = supported;
    copy.pNext = nullptr;
    if (!choice.enables(extension))
        return;
    *tail = &copy;
    tail = &copy.pNext;
}

} // namespace

bool DeviceExtensionChoice::enables(const char* name) const {
    for (uint32_t i = 0; i < count; ++i)
        if (std::strcmp(names[i], name) == 0)
            return true;
    return false;
}

DeviceExtensionChoice chooseDeviceExtensions(const QVRVulkanAdapter& adapter, bool instanceHasSurface) {
    DeviceExtensionChoice choice;
    auto listed = [&adapter](const char* name) { return adapterListsExtension(adapter, name); };
    if (instanceHasSurface && listed(VK_KHR_SWAPCHAIN_EXTENSION_NAME))
        add(choice, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (listed(portabilitySubsetExtension))
        add(choice, portabilitySubsetExtension);
    // The flag is stored before the ray query step below, which uses it to decide whether to add
    // the shared companions.
    choice.rayTracingPipeline = listed(VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME);
    if (choice.rayTracingPipeline)
        addRayTracing(choice);
    choice.rayQuery = listed(VK_KHR_RAY_QUERY_EXTENSION_NAME);
    if (choice.rayQuery)
        addRayQuery(choice);
    choice.meshShader = listed(VK_NV_MESH_SHADER_EXTENSION_NAME);
    if (choice.meshShader)
        add(choice, VK_NV_MESH_SHADER_EXTENSION_NAME);
    choice.timelineSemaphore = listed(VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME);
    if (choice.timelineSemaphore)
        add(choice, VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME);
    // Each fd extension only when the adapter lists it: an unlisted one
    // fails device creation (VK_ERROR_EXTENSION_NOT_PRESENT).
    for (const char* name : {VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME, VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME})
        if (listed(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME) && listed(name))
            add(choice, name);
    return choice;
}

// Starts from an empty chain on each call, so the same object can be filled again. With only the
// timeline semaphore extension chosen, features.pNext points at c.timelineSemaphore, whose pNext
// is null.
void linkEnabledFeatures(const QVRVulkanAdapter& a, const DeviceExtensionChoice& choice, EnabledFeatureChain& c) {
    c.features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    // Asks for every core feature the adapter supports, without picking among them.
    c.features.features = a.features.features;
    void** tail = &c.features.pNext;
    linkWhenEnabled(choice, tail, c.bufferDeviceAddress, a.bufferDeviceAddressFeatures,
                    VK_KHR_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME);
    linkWhenEnabled(choice, tail, c.descriptorIndexing, a.descriptorIndexingFeatures,
                    VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME);
    linkWhenEnabled(choice, tail, c.accelerationStructure, a.accelerationStructureFeatures,
                    VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME);
    linkWhenEnabled(choice, tail, c.rayTracingPipeline, a.rayTracingPipelineFeatures,
                    VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME);
    linkWhenEnabled(choice, tail, c.rayQuery, a.rayQueryFeatures, VK_KHR_RAY_QUERY_EXTENSION_NAME);
    linkWhenEnabled(choice, tail, c.meshShader, a.meshShaderFeatures, VK_NV_MESH_SHADER_EXTENSION_NAME);
    linkWhenEnabled(choice, tail, c.timelineSemaphore, a.timelineSemaphoreFeatures,
                    VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME);
}

bool enablesBufferDeviceAddress(const DeviceExtensionChoice& choice, const EnabledFeatureChain& chain) {
    return choice.enables(VK_KHR_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME) && chain.bufferDeviceAddress.bufferDeviceAddress;
}

} // namespace korvalith::render::vulkan
