// The tables through which the framework and its clients reach a device,
// and the small operations of the backend tables.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"

namespace korvalith::render::vulkan {

// The eight operations of a QVRDevice, in slot order, with the device
// state as user data.
void fillDeviceObject(QVRDevice& device, QVRVulkanDeviceState& state);

const char* backendName();
void setValidationEnabled(uint32_t enable);
int32_t getAdapterInfo(uint32_t adapterIndex, uint32_t what, void* out);

void getVulkanHandles(QVRDevice* device, QVRVulkanHandles* out);
void getVkBuffer(QVRDevice* device, QVRResourceHandle buffer, QVRVulkanBufferRef* out);
void getVkImage(QVRDevice* device, QVRResourceHandle texture, uint64_t* out);
void getMoltenVKConfiguration(uint32_t* out);

} // namespace korvalith::render::vulkan
