/*
 * Points volk at one vkGetInstanceProcAddr: a caller's entry wins over the override, and the
 * override wins over the system loader.
 */
#include "render/vulkan/devices/vulkan_loader.h"

namespace korvalith::render::vulkan {
namespace {

PFN_vkGetInstanceProcAddr loaderOverride = nullptr;

} // namespace

bool initializeLoader() {
    if (loaderOverride) {
        // volkInitializeCustom returns no result, so this path cannot report a failure.
        volkInitializeCustom(loaderOverride);
        return true;
    }
    return volkInitialize() == VK_SUCCESS;
}

bool initializeLoader(PFN_vkGetInstanceProcAddr callerEntry) {
    if (!callerEntry)
        return initializeLoader();
    volkInitializeCustom(callerEntry);
    return true;
}

void setLoaderOverride(PFN_vkGetInstanceProcAddr entry) { loaderOverride = entry; }

} // namespace korvalith::render::vulkan
