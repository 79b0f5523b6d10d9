// How the backend fills volk's entry points: from the system loader, or
// from a caller's vkGetInstanceProcAddr. Tests put a recording
// vkGetInstanceProcAddr in place of the system loader's.
#pragma once

#include <volk.h>

namespace korvalith::render::vulkan {

// volkInitialize (or the override); false when no loader could be opened.
bool initializeLoader();
// volkInitializeCustom with the caller's entry, else initializeLoader.
bool initializeLoader(PFN_vkGetInstanceProcAddr callerEntry);

// Null restores the system loader.
void setLoaderOverride(PFN_vkGetInstanceProcAddr entry);

} // namespace korvalith::render::vulkan
