/*
 * Checks that mips, layers and boxes lie inside a texture, and turns byte pitches into the texel
 * units Vulkan's buffer-image copies take. textureUpdateRegion builds a checked region from an
 * update, and copyFootprint tells how many staging bytes such a region spans. Range checks compare
 * against what is left after the start, so large inputs cannot wrap past them.
 */
#include "render/vulkan/resources/texture_copies.h"

#include <algorithm>

namespace korvalith::render::vulkan {

namespace {

// Rounds up without adding first, which could wrap near the 32-bit limit: 10 texels in blocks of 4
// make 2 + 1 = 3. The block size must not be zero, so callers test it beforehand.
uint32_t blocks(uint32_t texels, uint32_t blockSize) { return texels / blockSize + (texels % blockSize != 0); }

} // namespace

QVRVulkanMipExtent mipExtent(const QVRVulkanTexture& texture, uint32_t mip) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the guard. Each axis stops at 1: a
    // width of 20 is 2 at mip 3 and 1 at mip 5.
    auto level = [mip](uint32_t extent) { return std::max(mip < 32 ? extent >> mip : 0u, 1u); };
    return {level(texture.width), level(texture.height), level(texture.depth)};
}

bool textureLayersInside(const QVRVulkanTexture& texture, uint32_t mip, uint32_t baseLayer, uint32_t layerCount) {
    return mip < texture.mipCount && layerCount && baseLayer < texture.layers &&
           layerCount <= texture.layers - baseLayer;
}

// The mip itself is not range-checked here: one past the chain still gets the clamped extent from
// mipExtent. textureLayersInside is the test for that.
bool textureBoxInside(const QVRVulkanTexture& texture, uint32_t mip, const int32_t (&offset)[3],
                      const uint32_t (&extent)[3]) {
    const QVRVulkanMipExtent size = mipExtent(texture, mip);
    const uint32_t limits[3] = {size.width, size.height, size.depth};
    for (int axis = 0; axis < 3; ++axis) {
        if (offset[axis] < 0 || !extent[axis])
            return false;
        const auto start = static_cast<uint32_t>(offset[axis]);
        if (start > limits[axis] || extent[axis] > limits[axis] - start)
            return false;
    }
    return true;
}

bool textureUpdateRegion(const QVRVulkanTexture& texture, const QVRTextureUpdate& update, VkBufferImageCopy& region) {
    if (update.mip >= texture.mipCount || update.layer >= texture.layers)
        return false;
    const QVRVulkanMipExtent extent = mipExtent(texture, update.mip);
    const bool inside = update.width && update.height && update.depth && update.x <= extent.width &&
                        update.width <= extent.width - update.x && update.y <= extent.height &&
                        update.height <= extent.height - update.y && update.z <= extent.depth &&
                        update.depth <= extent.depth - update.z;
    const QVRFormatBlockInfo block = backendServices().pixelFormats->formatBlockInfo(texture.format);
    if (!inside || !block.bytesPerBlock || !block.blockWidth || !block.blockHeight)
        return false;
    const uint32_t rowPitch = update.rowLength;
    const uint32_t slicePitch = update.imageHeight;
    // Despite their names, the update's rowLength and imageHeight are bytes per row and per slice.
    // With 4x4 blocks of 8 bytes, pitches of 32 and 128 give 4 blocks per row and 4 rows, enough
    // for a 10x10 box that needs 3 of each; the region then gets 16 and 16 texels. A zero pitch
    // stays zero, which Vulkan reads as tightly packed.
    const uint64_t rowBlocks = rowPitch / block.bytesPerBlock;
    const uint64_t sliceRows = rowPitch ? slicePitch / rowPitch : 0;
    if ((rowPitch && rowBlocks < blocks(update.width, block.blockWidth)) ||
        (rowPitch && slicePitch && sliceRows < blocks(update.height, block.blockHeight)) ||
        rowBlocks * block.blockWidth > UINT32_MAX || sliceRows * block.blockHeight > UINT32_MAX)
        return false;
    // Written only after every check has passed, so a false return leaves the caller's region
    // untouched.
    region = {};
    region.bufferOffset = update.stagingOffset;
    region.bufferRowLength = static_cast<uint32_t>(rowBlocks * block.blockWidth);
    region.bufferImageHeight = static_cast<uint32_t>(sliceRows * block.blockHeight);
    region.imageSubresource = {texture.aspect, update.mip, update.layer, 1};
    region.imageOffset = {static_cast<int32_t>(update.x), static_cast<int32_t>(update.y),
                          static_cast<int32_t>(update.z)};
    region.imageExtent = {update.width, update.height, update.depth};
    return true;
}

uint64_t copyFootprint(const QVRVulkanTexture& texture, const VkBufferImageCopy& region) {
    const QVRFormatBlockInfo block = backendServices().pixelFormats->formatBlockInfo(texture.format);
    if (!block.bytesPerBlock || !block.blockWidth || !block.blockHeight)
        return UINT64_MAX;
    // A zero length or height means tightly packed, so the copy's own extent takes its place.
    const uint64_t rowLength = std::max(region.bufferRowLength, region.imageExtent.width);
    const uint64_t imageHeight = std::max(region.bufferImageHeight, region.imageExtent.height);
    const uint64_t rowBytes = uint64_t{blocks(static_cast<uint32_t>(rowLength), block.blockWidth)} *
                              block.bytesPerBlock;
    const uint64_t sliceRows = blocks(static_cast<uint32_t>(imageHeight), block.blockHeight);
    const uint64_t rows = blocks(region.imageExtent.height, block.blockHeight);
    const uint64_t lastRowBytes = uint64_t{blocks(region.imageExtent.width, block.blockWidth)} * block.bytesPerBlock;
    const uint64_t depth = region.imageExtent.depth ? region.imageExtent.depth : 1;
    // At most 2^32 texels per axis and 2^32 bytes per block row: no overflow
    // below 2^127; the result is checked against the staging size anyway.
    const unsigned __int128 bytes =
        (static_cast<unsigned __int128>(depth - 1) * sliceRows + (rows - 1)) * rowBytes + lastRowBytes;
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

} // namespace korvalith::render::vulkan
