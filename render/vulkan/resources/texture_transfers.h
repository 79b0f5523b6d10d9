// Copies into textures recorded on the current queue: an upload of staged
// bytes into one mip and layer (the UpdateTexture operation and the
// UploadTexture command), and a scaled copy between textures (the
// GenerateMips command). Each transitions its textures to the copy states
// and on to the states the caller gives.
#pragma once

#include "render/vulkan/resources/execution_context.h"
#include "render/vulkan/resources/resource_states.h"

namespace korvalith::render::vulkan {

// A box of a texture: offset and size in texels of one mip, over layers.
struct QVRVulkanBlitSide {
    QVRResourceHandle texture;
    uint32_t x, y, z;
    uint32_t width, height, depth;
    uint32_t baseLayer;
    uint32_t layerCount;
    uint32_t mip;
    QVRVulkanResourceState before;
    QVRVulkanResourceState after;
};
static_assert(sizeof(QVRVulkanBlitSide) == 56);

struct QVRVulkanBlit {
    QVRVulkanBlitSide source;
    QVRVulkanBlitSide destination;
    uint32_t filter; // 0 nearest, 1 linear, 2 cubic
};

// A box outside its texture or beyond the staging memory is logged and
// nothing is recorded.
void uploadTexture(QVRVulkanExecutionContext& context, const QVRTextureUpdate& upload);

// Nothing is recorded when a texture does not resolve, a box lies outside
// its texture, the layer counts differ, or the formats cannot be blitted
// with the filter asked for.
void blitTexture(QVRVulkanExecutionContext& context, const QVRVulkanBlit& blit);

} // namespace korvalith::render::vulkan
