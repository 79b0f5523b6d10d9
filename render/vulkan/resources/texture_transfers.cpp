/*
 * Records two kinds of transfer on the context's current command buffer: one staged region into a
 * single mip and layer, and a filtered blit between two texture boxes. Both paths resolve the
 * texture payloads first and check the request in full before the first barrier, so a rejected
 * request leaves the tracked states as they were. After that the order is fixed: transition to the
 * copy states, record the command, transition to the states the caller asked for.
 */
#include "render/vulkan/resources/texture_transfers.h"

#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/staging_allocator.h"
#include "render/vulkan/resources/texture_copies.h"

namespace korvalith::render::vulkan {

namespace {

// A value above 2 is logged and filters as NEAREST.
VkFilter blitFilter(uint32_t filter) {
    // 0 and 1 equal Vulkan's NEAREST and LINEAR values, so they can be cast. Cubic is an extension
    // enumerator with a value far from 2 and needs its own mapping.
    if (filter <= 2)
        return filter == 2 ? VK_FILTER_CUBIC_IMG : static_cast<VkFilter>(filter);
    backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid texture filter (%u)", filter);
    return VK_FILTER_NEAREST;
}

// Takes the backend's pixel format number, not a VkFormat, and converts it before the query. Only
// the optimal tiling features matter, because textureImageInfo creates images with optimal tiling.
VkFormatFeatureFlags optimalFeatures(const QVRVulkanDeviceState& state, uint32_t format) {
    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(state.adapter->physicalDevice,
                                        static_cast<VkFormat>(backendServices().pixelFormats->toVkFormat(format)),
                                        &properties);
    return properties.optimalTilingFeatures;
}

// Nearest needs no feature bit and gives 0, so the caller's masked comparison becomes 0 == 0 and
// passes for it.
VkFormatFeatureFlags filterFeature(VkFilter filter) {
    switch (filter) {
    case VK_FILTER_LINEAR: return VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    case VK_FILTER_CUBIC_IMG: return VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_CUBIC_BIT_IMG;
    default: return 0;
    }
}

bool boxInside(const QVRVulkanTexture& texture, const QVRVulkanBlitSide& side) {
    // The base layer is compared first so that the subtraction cannot wrap. With 6 layers, base 4
    // and count 3, 3 > 6 - 4 refuses the box.
    if (side.mip >= texture.mipCount || side.baseLayer >= texture.layers || !side.layerCount ||
        side.layerCount > texture.layers - side.baseLayer)
        return false;
    const QVRVulkanMipExtent extent = mipExtent(texture, side.mip);
    // Each axis is tested by subtraction, since offset + size could wrap in 32 bits and appear to
    // fit. For an extent of 256 and x = 200, a width of 56 passes and 57 fails.
    return side.x <= extent.width && side.width <= extent.width - side.x && side.y <= extent.height &&
           side.height <= extent.height - side.y && side.z <= extent.depth && side.depth <= extent.depth - side.z;
}

// The second corner is exclusive. boxInside has to accept the side first: it bounds each sum by
// the mip's extent, so the additions here do not wrap.
void blitCorners(const QVRVulkanBlitSide& side, VkOffset3D* corners) {
    corners[0] = {static_cast<int32_t>(side.x), static_cast<int32_t>(side.y), static_cast<int32_t>(side.z)};
    corners[1] = {static_cast<int32_t>(side.x + side.width), static_cast<int32_t>(side.y + side.height),
                  static_cast<int32_t>(side.z + side.depth)};
}

// Covers one mip and the side's own layers, so the other mips and layers of the texture keep their
// states.
QVRVulkanTransition sideTransition(const QVRVulkanBlitSide& side, QVRVulkanResourceState before,
                                   QVRVulkanResourceState after) {
    return {side.texture, side.mip, 1, side.baseLayer, side.layerCount, before, after};
}

} // namespace

void uploadTexture(QVRVulkanExecutionContext& context, const QVRTextureUpdate& upload) {
    auto* texture = findPayload<QVRVulkanTexture>(*context.state, upload.texture, QVRLayeredResourceType_Texture);
    if (!texture)
        return;
    VkBufferImageCopy region;
    // The order of the tests matters: region is filled by textureUpdateRegion, and copyFootprint
    // may read it only once that has succeeded.
    if (!textureUpdateRegion(*texture, upload, region) || !upload.staging ||
        !stagingHolds(upload.staging, upload.stagingOffset, copyFootprint(*texture, region))) {
        logVulkan(QVRLogLevel_Error, "Texture update outside its texture or staging memory");
        return;
    }
    // The copy below names TRANSFER_DST_OPTIMAL as the image's layout, so this mip and layer must
    // reach CopyDest before it is recorded.
    transitionTexture(context, {upload.texture, upload.mip, 1, upload.layer, 1, upload.stateBefore,
                                QVRResourceState_CopyDest});
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
        vkCmdCopyBufferToImage(commandBuffer, upload.staging->buffer, texture->image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    transitionTexture(context, {upload.texture, upload.mip, 1, upload.layer, 1, QVRResourceState_CopyDest,
                                upload.stateAfter});
}

void blitTexture(QVRVulkanExecutionContext& context, const QVRVulkanBlit& blit) {
    const QVRVulkanDeviceState& state = *context.state;
    auto* source = findPayload<QVRVulkanTexture>(state, blit.source.texture, QVRLayeredResourceType_Texture);
    if (!source)
        return;
    auto* destination = findPayload<QVRVulkanTexture>(state, blit.destination.texture, QVRLayeredResourceType_Texture);
    if (!destination)
        return;
    const VkFilter filter = blitFilter(blit.filter);
    const VkFormatFeatureFlags sourceFeatures = optimalFeatures(state, source->format);
    // Only the source is filtered, so only its format needs the filter feature. This refusal is
    // silent, unlike the one below.
    if ((sourceFeatures & filterFeature(filter)) != filterFeature(filter))
        return;
    // A payload can resolve and still have no image, as after a failed creation, so both image
    // handles are tested too.
    if (!boxInside(*source, blit.source) || !boxInside(*destination, blit.destination) ||
        blit.source.layerCount != blit.destination.layerCount || !source->image || !destination->image ||
        !(sourceFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) ||
        !(optimalFeatures(state, destination->format) & VK_FORMAT_FEATURE_BLIT_DST_BIT)) {
        logVulkan(QVRLogLevel_Error, "Blit outside its textures or between formats that cannot be blitted");
        return;
    }
    // Both sides must be in their copy states before the blit, which states the two layouts
    // explicitly.
    transitionTexture(context, sideTransition(blit.source, blit.source.before, QVRResourceState_CopySource));
    transitionTexture(context, sideTransition(blit.destination, blit.destination.before, QVRResourceState_CopyDest));
    VkImageBlit region{};
    region.srcSubresource = {source->aspect, blit.source.mip, blit.source.baseLayer, blit.source.layerCount};
    blitCorners(blit.source, region.srcOffsets);
    region.dstSubresource = {destination->aspect, blit.destination.mip, blit.destination.baseLayer,
                             blit.destination.layerCount};
    blitCorners(blit.destination, region.dstOffsets);
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
        vkCmdBlitImage(commandBuffer, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, filter);
    // The before states here are the copy states set above, not the caller's, because each
    // transition has to start where the last one ended.
    transitionTexture(context, sideTransition(blit.source, QVRResourceState_CopySource, blit.source.after));
    transitionTexture(context, sideTransition(blit.destination, QVRResourceState_CopyDest, blit.destination.after));
}

} // namespace korvalith::render::vulkan
