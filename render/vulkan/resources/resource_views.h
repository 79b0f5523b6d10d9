// Views of buffers and textures, made on first request and cached with
// their resource until it is destroyed (descriptor writes and render
// passes ask for them). Each resource's cache has its own spin lock, held
// for the lookup and the insertion.
#pragma once

#include "render/vulkan/resources/resource_payloads.h"

namespace korvalith::render::vulkan {

// Null (logged) when the handle does not resolve, the range lies outside
// the buffer, the format has no Vulkan form, or Vulkan refuses the view.
VkBufferView getBufferView(const QVRVulkanDeviceState& state, QVRResourceHandle buffer,
                           const QVRVulkanBufferViewDesc& key);

// Null (logged) when the handle does not resolve, the mips or layers lie
// outside the texture, the format has no Vulkan form, or Vulkan refuses
// the view. A format of 0 is the texture's own.
VkImageView getTextureView(const QVRVulkanDeviceState& state, QVRResourceHandle texture,
                           const QVRVulkanTextureViewDesc& key);

} // namespace korvalith::render::vulkan
