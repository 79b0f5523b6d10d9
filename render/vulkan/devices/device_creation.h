// Logical devices: made from enumerated adapters or around a caller's
// Vulkan objects, and destroyed.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"

namespace korvalith::render::vulkan {

// Writes count entries, null for each refused description.
void createDevices(uint32_t count, const QVRDeviceDesc* descs, QVRDevice** devices);
// Every submission of each device must be finished and the device
// unregistered from the renderer.
void destroyDevices(uint32_t count, QVRDevice** devices);
void createDeviceFromVulkan(const QVRVulkanHandles* handles, QVRDevice** out);

} // namespace korvalith::render::vulkan
