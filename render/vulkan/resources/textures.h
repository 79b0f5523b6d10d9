// Textures: creation with their memory and initial data (resource operation
// 1), destruction (18).
#pragma once

#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

// min(requested, 1 + floor(log2(largest extent))), at least 1.
uint32_t textureMipCount(const QVRTextureDesc& desc);
// The bytes of initial data a description takes: every layer (six faces
// per cube layer) of the supplied mips (mip 0 alone with the generate-mips
// flag); 0 when it does not fit in 64 bits or the format has no blocks.
uint64_t expectedTextureDataSize(const QVRTextureDesc& desc, uint32_t mipCount);

// The image a description asks for: type, six layers per cube layer,
// usage and create flags from the usage bits (transient only where the
// adapter has lazily allocated memory), samples validated (logged).
// The aspects of an image of the pixel format: depth and stencil, depth,
// stencil or colour.
uint32_t imageAspectOf(uint32_t format);

VkImageCreateInfo textureImageInfo(const QVRVulkanDeviceState& state, const QVRTextureDesc& desc, uint32_t mips);

void createTextureHandler(void* context, const void* record, QVRResourceHandle handle);
void destroyTextureHandler(void* context, const void* record, QVRResourceHandle handle);

} // namespace korvalith::render::vulkan
