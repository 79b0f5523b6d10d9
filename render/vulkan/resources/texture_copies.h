// The block arithmetic of copies between staging memory and textures.
// Buffer row lengths and image heights are given to Vulkan in texels, so a
// block-compressed format's byte pitch is turned into whole blocks times
// the block's width or height.
#pragma once

#include "render/vulkan/backend_services.h"
#include "render/vulkan/resources/resource_payloads.h"

namespace korvalith::render::vulkan {

struct QVRVulkanMipExtent {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};
QVRVulkanMipExtent mipExtent(const QVRVulkanTexture& texture, uint32_t mip);

// A mip and layerCount layers from baseLayer on, all inside the texture.
bool textureLayersInside(const QVRVulkanTexture& texture, uint32_t mip, uint32_t baseLayer, uint32_t layerCount);
// A box of texels, none empty or negative, inside the texture's mip.
bool textureBoxInside(const QVRVulkanTexture& texture, uint32_t mip, const int32_t (&offset)[3],
                      const uint32_t (&extent)[3]);

// The region of an UpdateTexture operation; false when its mip, layer or
// box lies outside the texture, or its pitches cannot hold a row (slice).
bool textureUpdateRegion(const QVRVulkanTexture& texture, const QVRTextureUpdate& update, VkBufferImageCopy& region);

// The bytes a buffer-image copy reads from its buffer offset on; all ones
// when that does not fit in 64 bits.
uint64_t copyFootprint(const QVRVulkanTexture& texture, const VkBufferImageCopy& region);

} // namespace korvalith::render::vulkan
