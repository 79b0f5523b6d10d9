// Sparse textures: the page record a sparse texture keeps (which page of
// each mip and layer is bound, and to which page of the device's page
// sub-allocator), and the BindSparseTexturePages operation (kind 10), which
// grows boxes of unbound pages so that one bind covers many pages.
#pragma once

#include "render/vulkan/memory/page_allocator.h"
#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

struct QVRVulkanTexture;

inline constexpr uint32_t maxSparseMips = 16;
// A bind box never holds more pages than a sub-allocator block.
inline constexpr uint32_t maxPagesPerBind = pagesPerBlock;

struct QVRVulkanSparseMip {
    uint32_t pages[3];     // in x, y and z: the mip's extent over the granularity, rounded up
    uint32_t* pageTable;   // per layer, z, y, x; 0 unbound, else the page's handle
};

// Owned by the texture payload (its `sparse` word), freed with it.
struct QVRVulkanSparseTexture {
    VkMemoryRequirements requirements;
    uint32_t granularity[3]; // texels per page in x, y, z
    uint32_t mipTailFirst;   // mips from here on live in the tail
    uint64_t mipTailSize;
    uint64_t mipTailOffset;
    uint64_t mipTailStride;
    uint32_t singleMipTail; // one tail for all layers
    uint32_t layers;
    uint32_t mipCount;      // mips below the tail
    QVRVulkanSparseMip mips[maxSparseMips];
    QVRVulkanPageHandle* tailPages; // per layer (one with a single tail)
};

// The region of one BindSparseTexturePages operation (40 bytes).
struct QVRSparseBindingRecord {
    QVRResourceHandle texture;
    uint32_t bind; // 0 unbinds
    uint32_t mip;
    uint32_t layer;
    uint32_t offset[3]; // texels
    uint32_t extent[3];
};
static_assert(sizeof(QVRSparseBindingRecord) == QVRSparseBindingSize);

// A box of pages within one mip and layer: first page and count per axis.
struct QVRVulkanPageBox {
    uint32_t first[3];
    uint32_t count[3];
    bool operator==(const QVRVulkanPageBox&) const = default;
};

// Walks the region's pages of one layer's table (pages[0] x pages[1] per
// slice) in z, y, x order and grows, from each unbound page, a box of
// unbound pages: first along x, then whole rows along y, then whole slices
// along z, staying inside the region and within maxPagesPerBind pages.
// claim(box) gives the box's pages their ids (writing them into the table,
// so the walk passes over them) and returns false to stop the walk.
template <typename Claim>
void forEachUnboundBox(uint32_t* table, const uint32_t (&pages)[3], const QVRVulkanPageBox& region, Claim claim);

// The sparse record of an image made with the sparse flags; null (logged)
// when the image has no sparse requirement of its aspect.
QVRVulkanSparseTexture* createSparseRecord(const QVRVulkanDeviceState& state, VkImage image, uint32_t aspect,
                                           const VkImageCreateInfo& info);
// Gives every bound page back to the sub-allocator when the slot of
// `frame` is finished (at once without a frame), and frees the record.
void destroySparseRecord(QVRVulkanDeviceState& state, QVRVulkanSparseTexture* sparse, QVRVulkanFrameContext* frame);

// Resource operation 10.
void bindSparseTexturePagesHandler(void* context, const void* record, QVRResourceHandle handle);

// ---- inline ----

template <typename Claim>
void forEachUnboundBox(uint32_t* table, const uint32_t (&pages)[3], const QVRVulkanPageBox& region, Claim claim) {
    const auto at = [&](uint32_t x, uint32_t y, uint32_t z) -> uint32_t& {
        return table[(uint64_t{z} * pages[1] + y) * pages[0] + x];
    };
    const uint32_t end[3] = {region.first[0] + region.count[0], region.first[1] + region.count[1],
                             region.first[2] + region.count[2]};
    const auto unbound = [&](uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint32_t z0, uint32_t z1) {
        for (uint32_t z = z0; z < z1; ++z)
            for (uint32_t y = y0; y < y1; ++y)
                for (uint32_t x = x0; x < x1; ++x)
                    if (at(x, y, z))
                        return false;
        return true;
    };
    for (uint32_t z = region.first[2]; z < end[2]; ++z)
        for (uint32_t y = region.first[1]; y < end[1]; ++y)
            for (uint32_t x = region.first[0]; x < end[0]; ++x) {
                if (at(x, y, z))
                    continue;
                uint32_t width = 1;
                while (x + width < end[0] && width < maxPagesPerBind && !at(x + width, y, z))
                    ++width;
                uint32_t height = 1;
                while (y + height < end[1] && uint64_t{width} * (height + 1) <= maxPagesPerBind &&
                       unbound(x, x + width, y + height, y + height + 1, z, z + 1))
                    ++height;
                uint32_t depth = 1;
                while (z + depth < end[2] && uint64_t{width} * height * (depth + 1) <= maxPagesPerBind &&
                       unbound(x, x + width, y, y + height, z + depth, z + depth + 1))
                    ++depth;
                if (!claim(QVRVulkanPageBox{{x, y, z}, {width, height, depth}}))
                    return;
            }
}

} // namespace korvalith::render::vulkan
