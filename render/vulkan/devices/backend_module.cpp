// The module entry of the Vulkan backend and its module-wide state.
#include "korvalith/render/qvr_vulkan_backend.h"
#include "render/vulkan/backend_services.h"
#include "render/vulkan/devices/adapters.h"
#include "render/vulkan/devices/backend_state.h"
#include "render/vulkan/devices/device_creation.h"
#include "render/vulkan/devices/device_interfaces.h"
#include "render/vulkan/growable_array.h"

#include <cstring>

namespace korvalith::render::vulkan {
namespace {

// Zeroed by load and again by unload, so a module loaded a second time starts without an instance
// or adapters.
QVRVulkanBackendState state;

constexpr IQVRRenderBackend renderBackend{backendName,   setValidationEnabled, enumerateAdapters,
                                          getAdapterInfo, createDevices,        destroyDevices};
constexpr IQVRVulkanBackendUtils backendUtils{createDeviceFromVulkan, getVulkanHandles, getVkBuffer, getVkImage};
constexpr IQVRMoltenVKUtils moltenVKUtils{getMoltenVKConfiguration};

// The services are acquired and the state zeroed before the first table is registered, so whoever
// finds a table in the registry meets a backend that is ready to be called.
void load(const IQVRInterfaceRegistry* registry) {
    acquireBackendServices(registry);
    std::memset(&state, 0, sizeof state);
    registry->registerInterface("IQVRRenderBackend", sizeof renderBackend, &renderBackend);
    registry->addInterfaceImplementation("IQVRRenderBackend", sizeof renderBackend, &renderBackend);
    registry->registerInterface("IQVRVulkanBackendUtils", sizeof backendUtils, &backendUtils);
    registry->registerInterface("IQVRMoltenVKUtils", sizeof moltenVKUtils, &moltenVKUtils);
}

// Every device must have been destroyed before.
void unload(const IQVRInterfaceRegistry* registry) {
    // The tables leave the registry before the instance and the lists go, so the backend can no
    // longer be looked up while it is being taken apart.
    registry->unregisterInterface("IQVRMoltenVKUtils", sizeof moltenVKUtils);
    registry->unregisterInterface("IQVRVulkanBackendUtils", sizeof backendUtils);
    registry->unregisterInterface("IQVRRenderBackend", sizeof renderBackend);
    registry->removeInterfaceImplementation("IQVRRenderBackend", sizeof renderBackend, &renderBackend);
    destroyInstance();
    // Walks the whole array, not just adapterCount records: unused ones are zeroed, and
    // releaseAdapter skips null lists.
    for (QVRVulkanAdapter& adapter : state.adapters)
        releaseAdapter(adapter);
    releaseArray(state.instanceExtensions);
    releaseArray(state.instanceLayers);
    releaseArray(state.sortScratch);
    // Must stay last, since the instance and the lists above are reached through this state.
    std::memset(&state, 0, sizeof state);
}

} // namespace

QVRVulkanBackendState& backendState() { return state; }

const IQVRRenderBackend* renderBackendTable() { return &renderBackend; }

} // namespace korvalith::render::vulkan

// Reasons other than load and unload are ignored.
extern "C" void qvrVulkanBackendModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    using namespace korvalith::render::vulkan;
    if (reason == QVRModuleReason_Load)
        load(registry);
    else if (reason == QVRModuleReason_Unload)
        unload(registry);
}
