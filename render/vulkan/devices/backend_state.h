// The module-wide state of the backend (one per process) and the steps of
// its life that other units call.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"

namespace korvalith::render::vulkan {

// Written on the bring-up thread only (load, instance creation,
// enumeration, unload).
QVRVulkanBackendState& backendState();

// The table getRenderBackend hands out.
const IQVRRenderBackend* renderBackendTable();

// Creates the instance when there is none; false when there is still none.
bool ensureInstance();
// Destroys the messenger and the instance (unload).
void destroyInstance();

// The debug messenger's callback: every message goes to the logger.
VKAPI_ATTR VkBool32 VKAPI_CALL debugMessengerCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                      VkDebugUtilsMessageTypeFlagsEXT types,
                                                      const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                      void* userData);

} // namespace korvalith::render::vulkan
