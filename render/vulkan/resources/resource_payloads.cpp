/*
 * Resolves a resource handle to this device's payload, using the device slot to choose the layer
 * of the shared table, and logs a failed lookup by type name. Callers still have to handle null.
 */
#include "render/vulkan/resources/resource_payloads.h"

#include "render/vulkan/backend_services.h"

#include <iterator>

namespace korvalith::render::vulkan {

const char* resourceTypeWord(QVRLayeredResourceType type) {
    // Indexed by the enum value, so the order must follow QVRLayeredResourceType; a type past the
    // end reads "resource".
    static constexpr const char* words[] = {"Buffer",       "Texture",       "Sampler",
                                            "Pipeline",     "ResourceListLayout",
                                            "ResourceList", "InputAssembly", "Semaphore",
                                            "AccelerationStructure",         "ShaderBindingTable"};
    return type < std::size(words) ? words[type] : "resource";
}

void* findPayload(const QVRVulkanDeviceState& state, QVRResourceHandle handle, QVRLayeredResourceType type) {
    void* payload = backendServices().resourceTable->getResourcePayload(handle, type, state.deviceSlot);
    if (!payload)
        logVulkan(QVRLogLevel_Error, "Access to an invalid %s handle", resourceTypeWord(type));
    return payload;
}

} // namespace korvalith::render::vulkan
