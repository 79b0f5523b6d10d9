// Reads a texture's mip and layer back on a backend device, outside the
// backend: a host-visible buffer, one copy on the first graphics queue,
// then a wait for idle. The texture must be in TRANSFER_SRC_OPTIMAL.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"

#include <cstdint>
#include <vector>

namespace korvalith::render::vulkan::test {

std::vector<uint8_t> readTextureBytes(const QVRVulkanDeviceState& state, VkImage image, uint32_t mip, uint32_t layer,
                                      VkExtent3D extent, uint64_t bytes);

} // namespace korvalith::render::vulkan::test
