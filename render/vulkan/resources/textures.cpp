/*
 * Creates textures from client descriptions, fills them with initial data and queues their
 * destruction. createTextureHandler turns the description into a VkImageCreateInfo, which then
 * drives the adapter check, the image creation, the payload and the upload. Initial data is
 * brought into a staging buffer and copied region by region, and the lower mips can be blitted
 * from mip 0. The payload has to be filled before the upload, because the copies and the mip
 * generation read extents, layers and aspect from it. Destruction hands the Vulkan objects to the
 * frame's deferred queue instead of destroying them on the spot.
 */
#include "render/vulkan/resources/textures.h"

#include "render/vulkan/devices/backend_state.h"
#include "render/vulkan/resources/sparse_textures.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/creation_extensions.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/staging_allocator.h"
#include "render/vulkan/resources/texture_copies.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::render::vulkan {

namespace {

// Follows 0, 1 and 2, which match VkImageType's 1D, 2D and 3D values; a cube has no image type of
// its own.
constexpr uint32_t textureTypeCube = 3;
// Also the size of the region array on the stack in copyStagedRegions, which must flush before it
// is exceeded.
constexpr uint32_t regionsPerCopy = 16;

// Bits of the description's usage field. Not all of them become Vulkan usage bits: Sparse selects
// another creation path and MutableFormat becomes a create flag.
enum : uint32_t {
    TextureUsage_Sampled = 0x1,
    TextureUsage_Storage = 0x2,
    TextureUsage_ColourTarget = 0x4,
    TextureUsage_DepthTarget = 0x8,
    TextureUsage_Sparse = 0x10,
    TextureUsage_Transient = 0x20,
    TextureUsage_MutableFormat = 0x40,
};

// The sample count travels in the description's opaque field, unchecked; validSamples has to see
// it before Vulkan does.
uint32_t sampleCountOf(const QVRTextureDesc& desc) { return desc.opaque; }

// Vulkan counts cube faces as array layers, so 2 cubes give 12 layers. Other types keep their
// count.
uint32_t layerCount(const QVRTextureDesc& desc) { return desc.dimension == textureTypeCube ? desc.layers * 6 : desc.layers; }

// The accepted counts equal their VkSampleCountFlagBits values, which makes the cast valid. Other
// counts, such as 3 or 32, are logged and become one sample, so creation goes on.
VkSampleCountFlagBits validSamples(uint32_t samples) {
    if (samples == 1 || samples == 2 || samples == 4 || samples == 8 || samples == 16)
        return static_cast<VkSampleCountFlagBits>(samples);
    backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid sample count (%u)", samples);
    return VK_SAMPLE_COUNT_1_BIT;
}

// Cubes become 2D images without a message, while unknown types (4 and up) become 2D with an error
// in the log.
VkImageType imageType(uint32_t type) {
    if (type <= 2)
        return static_cast<VkImageType>(type);
    if (type != textureTypeCube)
        backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid texture type (%u)", type);
    return VK_IMAGE_TYPE_2D;
}

VkImageUsageFlags imageUsage(const QVRVulkanDeviceState& state, uint32_t flags) {
    VkImageUsageFlags usage = 0;
    if (flags & TextureUsage_Storage)
        usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (flags & TextureUsage_ColourTarget)
        usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (flags & TextureUsage_DepthTarget)
        usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    // Vulkan does not allow the transient bit together with sampled or transfer usage, so this
    // returns before those are added. On an adapter without lazily allocated memory the flag has
    // no effect and the texture gets ordinary usage.
    if (flags & TextureUsage_Transient && state.adapter->lazilyAllocatedMemory)
        return usage | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT;
    if (flags & TextureUsage_Sampled)
        usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    // Transfer usage is added without being asked for, because uploads, mip generation and blits
    // all depend on it.
    return usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
}

} // namespace

// Translates without failing: a bad sample count or type is replaced by a default, and zero
// extents pass through for adapterSupports to refuse. The mip count is taken as given, so callers
// should clamp it with textureMipCount first.
VkImageCreateInfo textureImageInfo(const QVRVulkanDeviceState& state, const QVRTextureDesc& desc, uint32_t mips) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = imageType(desc.dimension);
    info.format = static_cast<VkFormat>(backendServices().pixelFormats->toVkFormat(desc.format));
    info.extent = {desc.width, desc.height, desc.depth};
    info.mipLevels = mips;
    info.arrayLayers = layerCount(desc);
    info.samples = validSamples(sampleCountOf(desc));
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = imageUsage(state, desc.usage);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // 2D-array views exist of 3D images only: Vulkan refuses the flag on a
    // 2D image, cube or array.
    if (desc.dimension == textureTypeCube)
        info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    if (desc.dimension == 2)
        info.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    // Vulkan requires this flag before an image may have views of a format other than its own.
    if (desc.usage & TextureUsage_MutableFormat)
        info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    return info;
}

namespace {

// What the adapter cannot make is refused here rather than by the driver:
// descriptions come from clients.
bool adapterSupports(const QVRVulkanDeviceState& state, const VkImageCreateInfo& info) {
    // The limits queried below are only maxima, so zero sizes would pass them; they are refused
    // here along with an undefined format.
    if (info.format == VK_FORMAT_UNDEFINED || !info.extent.width || !info.extent.height || !info.extent.depth ||
        !info.arrayLayers)
        return false;
    VkImageFormatProperties properties;
    // The limits depend on the whole combination of format, type, tiling, usage and flags, so the
    // query takes the same values the image is created with.
    if (vkGetPhysicalDeviceImageFormatProperties(state.adapter->physicalDevice, info.format, info.imageType,
                                                 info.tiling, info.usage, info.flags, &properties) != VK_SUCCESS)
        return false;
    // sampleCounts is a mask and info.samples a single bit of it. A mask of 5 allows 1 and 4
    // samples: 5 & 4 is non-zero, while 5 & 2 is 0 and refuses the texture.
    return info.extent.width <= properties.maxExtent.width && info.extent.height <= properties.maxExtent.height &&
           info.extent.depth <= properties.maxExtent.depth && info.mipLevels <= properties.maxMipLevels &&
           info.arrayLayers <= properties.maxArrayLayers && (properties.sampleCounts & info.samples);
}

// Mips, layers and samples come from the create info, where they are already clamped, multiplied
// for cubes and validated. Format, type and usage keep the backend's own numbering, not Vulkan's.
void fillTexturePayload(QVRVulkanTexture& texture, const QVRTextureDesc& desc, const VkImageCreateInfo& info) {
    texture.format = desc.format;
    texture.width = desc.width;
    texture.height = desc.height;
    texture.depth = desc.depth;
    texture.mipCount = info.mipLevels;
    texture.layers = info.arrayLayers;
    texture.samples = info.samples;
    texture.type = desc.dimension;
    texture.usage = desc.usage;
    texture.aspect = imageAspectOf(desc.format);
    // Matches the initialLayout given to Vulkan, so that layout tracking starts from the image's
    // real state.
    texture.layout = VK_IMAGE_LAYOUT_UNDEFINED;
}

// Either adopts an image supplied through the interop extension or creates one with its own
// allocation. On failure it returns false and the caller leaves the rest of the payload unfilled.
bool createImage(QVRVulkanExecutionContext& context, const QVRTextureDesc& desc, const VkImageCreateInfo& info,
                 QVRVulkanTexture& texture) {
    if (auto* interop = findExtension<QVRInteropExtension>(desc.extensions, CreateExtension_Interop)) {
        if (interop->kind != 1) {
            logVulkan(QVRLogLevel_Error, "Selected interop resource type is not supported");
            return false;
        }
        // An adopted image gets no allocation. NotOwned makes destroyTextureHandler skip both the
        // image and the allocation, so the image stays with its supplier.
        texture.image = reinterpret_cast<VkImage>(interop->object);
        texture.flags |= QVRVulkanResourceFlag_NotOwned;
        return true;
    }
    VmaAllocationCreateInfo createInfo{};
    // The transient bit is set only where the adapter has lazily allocated memory, so testing it
    // here is enough to choose that memory.
    createInfo.usage = info.usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT ? VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED
                                                                            : VMA_MEMORY_USAGE_GPU_ONLY;
    if (vmaCreateImage(context.state->allocator, &info, &createInfo, &texture.image, &texture.allocation, nullptr) !=
        VK_SUCCESS) {
        // The payload can still be looked up after this failure; a null image is how code such as
        // blitTexture recognises it.
        texture.image = VK_NULL_HANDLE;
        texture.allocation = nullptr;
        logVulkan(QVRLogLevel_Error, "Texture creation failed");
        return false;
    }
    // The low bit tells textures from buffers (payloads are 16-byte aligned).
    vmaSetAllocationUserData(context.state->allocator, texture.allocation,
                             reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&texture) | 1));
    return true;
}

// Only where the instance has debug utils: the entry point may be loaded
// without them.
void nameImage(const QVRVulkanDeviceState& state, const QVRCreateExtension* chain, VkImage image) {
    auto* entry = findExtension<QVRDebugNameExtension>(chain, CreateExtension_DebugName);
    if (!entry || !image || !vkSetDebugUtilsObjectNameEXT || !backendState().QVRDebugUtilsEnabled)
        return;
    // The extension's name array may be filled to its last byte with no terminator. The copy has
    // one byte more, so the string passed to Vulkan always ends.
    char name[sizeof entry->name + 1];
    std::memcpy(name, entry->name, sizeof entry->name);
    name[sizeof entry->name] = 0;
    VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = VK_OBJECT_TYPE_IMAGE;
    info.objectHandle = reinterpret_cast<uint64_t>(image);
    info.pObjectName = name;
    vkSetDebugUtilsObjectNameEXT(state.device, &info);
}

// Where the initial data lies once staged: a buffer, an offset in it, and
// the memory behind (for flushes of non-coherent memory).
struct StagedTextureData {
    VkBuffer buffer;
    // Counted from the start of the buffer, as copy regions need it.
    uint64_t offset;
    VkDeviceMemory memory;
    // Counted from the start of the VkDeviceMemory, as flushes need it. It differs from offset
    // wherever the buffer does not begin at the start of its memory.
    uint64_t memoryOffset;
    uint32_t memoryType;
    // The state the texture is to end in once the data is copied; None means no final transition.
    uint64_t after;
};

// Type 2 is used in place; types 1 and 0 are copied into a staging range.
// Types 0 and 2 must hold exactly the expected bytes, and so must the rows
// of type 1.
bool stageTextureData(QVRVulkanExecutionContext& context, const QVRCreateExtension* chain, uint64_t expected,
                      StagedTextureData& staged) {
    if (auto* inPlace = findExtension<QVRInitialData>(chain, CreateExtension_StagedInitialData)) {
        // The declared size must match and the whole range must lie in the staging memory, because
        // the copy later reads from it without further checks.
        if (inPlace->size != expected || !stagingHolds(inPlace->staging, inPlace->offset, expected))
            return false;
        const VmaAllocationInfo& info = inPlace->staging->info;
        // The allocation's own offset is added for the memory position: an allocation at 4096 with
        // data at 256 gives 4352, while the buffer offset stays 256.
        staged = {inPlace->staging->buffer, inPlace->offset, info.deviceMemory, info.offset + inPlace->offset,
                  info.memoryType, inPlace->value};
        return true;
    }
    auto* rows = findExtension<QVRStridedInitialDataExtension>(chain, CreateExtension_StridedInitialData);
    auto* plain = findExtension<QVRInitialDataExtension>(chain, CreateExtension_InitialData);
    // A strided entry takes precedence over a plain one. The product is widened because it can
    // exceed 32 bits: 70000 rows of 70000 bytes make 4900000000, which would wrap to a smaller
    // number.
    const bool fits = rows ? rows->data && uint64_t{rows->rowCount} * rows->rowSize == expected
                           : plain && plain->data && plain->size == expected;
    if (!fits)
        return false;
    QVRVulkanStagingRange range;
    allocateStagingRange(context.frame, expected, 0, &range);
    // A null mapped pointer marks a range that could not be had, and there is nowhere to write the
    // data.
    if (!range.mapped)
        return false;
    auto* target = static_cast<uint8_t*>(range.mapped);
    if (rows) {
        // Rows are packed as they are copied, since the regions built later assume no gaps. With a
        // row size of 256 and a stride of 320, row 2 is read at 640 past the offset and written at
        // 512.
        const auto* source = static_cast<const uint8_t*>(rows->data) + rows->offset;
        for (uint32_t row = 0; row < rows->rowCount; ++row)
            std::memcpy(target + uint64_t{row} * rows->rowSize, source + int64_t{row} * rows->rowStride,
                        rows->rowSize);
    } else {
        std::memcpy(target, plain->data, expected);
    }
    staged = {range.buffer, range.offset, range.memory, range.memoryOffset, range.memoryType,
              rows ? rows->after : plain->after};
    return true;
}

// Tells data that was not supplied (null, no message) from data that is wrong. The result becomes
// the start of the chain searched by stageTextureData, so the types must be tried in the same
// order there and here; otherwise an entry earlier in the chain could be missed.
const QVRCreateExtension* initialDataEntry(const QVRCreateExtension* chain) {
    for (uint32_t type : {CreateExtension_StagedInitialData, CreateExtension_StridedInitialData,
                          CreateExtension_InitialData})
        if (const QVRCreateExtension* entry = findExtension(chain, type))
            return entry;
    return nullptr;
}

// Rounds up without adding to texels first, which could overflow. 10 texels in blocks of 4 give 2
// + 1 = 3 blocks, and 8 give 2.
uint32_t blockCount(uint32_t texels, uint32_t blockSize) { return texels / blockSize + (texels % blockSize != 0); }

// Layer by layer, mip by mip, consecutive in the staging data; 16 regions
// per copy call, each batch flushed first where memory is not coherent.
void copyStagedRegions(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer,
                       const QVRVulkanTexture& texture, uint32_t mips, const StagedTextureData& staged) {
    const QVRFormatBlockInfo block = backendServices().pixelFormats->formatBlockInfo(texture.format);
    // Host writes to memory that is not coherent are not guaranteed to be visible to the device
    // until they are flushed.
    const bool coherent =
        memoryTypeFlags(context.state->allocator, staged.memoryType) & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkBufferImageCopy regions[regionsPerCopy];
    uint32_t batched = 0;
    uint64_t offset = 0;
    uint64_t batchStart = 0;
    // Handles the bytes from batchStart to offset. Both are relative to the staged data, so the
    // flush adds memoryOffset, while each region has already added the buffer offset.
    auto flush = [&] {
        if (!coherent)
            flushMemoryRange(context.state->allocator, staged.memoryType, staged.memory,
                             staged.memoryOffset + batchStart, offset - batchStart);
        vkCmdCopyBufferToImage(commandBuffer, staged.buffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               batched, regions);
        batched = 0;
        batchStart = offset;
    };
    for (uint32_t layer = 0; layer < texture.layers; ++layer) {
        for (uint32_t mip = 0; mip < mips; ++mip) {
            const QVRVulkanMipExtent extent = mipExtent(texture, mip);
            const uint32_t columns = blockCount(extent.width, block.blockWidth);
            const uint32_t rows = blockCount(extent.height, block.blockHeight);
            VkBufferImageCopy& region = regions[batched++];
            region = {};
            region.bufferOffset = staged.offset + offset;
            // Vulkan wants row length and image height in texels, as multiples of the block size.
            // A mip 10 texels wide in blocks of 4 has a row length of 12, while imageExtent keeps
            // the real 10.
            region.bufferRowLength = columns * block.blockWidth;
            region.bufferImageHeight = rows * block.blockHeight;
            region.imageSubresource = {texture.aspect, mip, layer, 1};
            region.imageExtent = {extent.width, extent.height, extent.depth};
            // The same formula as in expectedTextureDataSize, so the last offset equals the size
            // already checked. A 10 by 10 mip in 4 by 4 blocks of 8 bytes takes 3 * 3 * 8 = 72
            // bytes.
            offset += uint64_t{columns} * rows * block.bytesPerBlock * extent.depth;
            if (batched == regionsPerCopy)
                flush();
        }
    }
    // Sends the remainder: 6 layers of 7 mips are 42 regions, sent as 16, 16 and 10. The test
    // avoids a copy with no regions, which Vulkan forbids.
    if (batched)
        flush();
}

// Source and destination bits are both needed of the one format, because the image is blitted onto
// itself.
bool blitsWithLinearFilter(const QVRVulkanDeviceState& state, const VkImageCreateInfo& info) {
    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(state.adapter->physicalDevice, info.format, &properties);
    const VkFormatFeatureFlags needed =
        VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    return (properties.optimalTilingFeatures & needed) == needed;
}

// Each mip from the one above it, linear filtering; the whole texture ends
// in CopySource. A format that cannot be blitted that way leaves the lower
// mips' contents undefined (logged), in CopySource too.
void generateMips(QVRVulkanExecutionContext& context, QVRResourceHandle handle, const QVRVulkanTexture& texture,
                  bool blits) {
    if (!blits) {
        logVulkan(QVRLogLevel_Error, "Mips of pixel format %u cannot be generated", texture.format);
        // The lower mips were never written and start from None, while mip 0 holds the upload and
        // starts from CopyDest. A texture with a single mip has no lower range to transition.
        if (texture.mipCount > 1)
            transitionTexture(context, {handle, 1, texture.mipCount - 1, 0, texture.layers, QVRResourceState_None,
                                        QVRResourceState_CopySource});
        transitionTexture(context, {handle, 0, 1, 0, texture.layers, QVRResourceState_CopyDest,
                                    QVRResourceState_CopySource});
        return;
    }
    const QVRFormatBlockInfo block = backendServices().pixelFormats->formatBlockInfo(texture.format);
    auto corner = [&](uint32_t mip) {
        const QVRVulkanMipExtent extent = mipExtent(texture, mip);
        return VkOffset3D{static_cast<int32_t>(blockCount(extent.width, block.blockWidth) * block.blockWidth),
                          static_cast<int32_t>(blockCount(extent.height, block.blockHeight) * block.blockHeight),
                          static_cast<int32_t>(extent.depth)};
    };
    // Each step turns the mip written last into the source of the next. With 3 mips, 0 is blitted
    // into 1 and then 1 into 2; reading mip - 1 before its transition would break the layout named
    // in the blit.
    for (uint32_t mip = 1; mip < texture.mipCount; ++mip) {
        transitionTexture(context, {handle, mip - 1, 1, 0, texture.layers, QVRResourceState_CopyDest,
                                    QVRResourceState_CopySource});
        transitionTexture(context, {handle, mip, 1, 0, texture.layers, QVRResourceState_None,
                                    QVRResourceState_CopyDest});
        // Zeroing leaves the first corner of both boxes at the origin, so only the far corners
        // need setting.
        VkImageBlit blit{};
        blit.srcSubresource = {texture.aspect, mip - 1, 0, texture.layers};
        blit.srcOffsets[1] = corner(mip - 1);
        blit.dstSubresource = {texture.aspect, mip, 0, texture.layers};
        blit.dstOffsets[1] = corner(mip);
        if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
            vkCmdBlitImage(commandBuffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    }
    // The loop leaves its last destination in CopyDest. With one mip the loop does not run, and
    // this moves mip 0 instead.
    transitionTexture(context, {handle, texture.mipCount - 1, 1, 0, texture.layers, QVRResourceState_CopyDest,
                                QVRResourceState_CopySource});
}

void uploadTextureData(QVRVulkanExecutionContext& context, QVRResourceHandle handle, const QVRTextureDesc& desc,
                       const VkImageCreateInfo& info, const QVRVulkanTexture& texture) {
    const QVRCreateExtension* entry = initialDataEntry(desc.extensions);
    if (!entry)
        return;
    // With singleLevel set, the data covers mip 0 alone and the other mips are generated from it.
    const uint32_t suppliedMips = desc.singleLevel ? 1 : texture.mipCount;
    StagedTextureData staged;
    const uint64_t expected = expectedTextureDataSize(desc, suppliedMips);
    // An expected size of 0 means that it overflowed or the format has no usable blocks. The
    // texture itself stays created; only its contents are missing.
    if (!expected || !stageTextureData(context, entry, expected, staged)) {
        logVulkan(QVRLogLevel_Error, "unexpected texture data size");
        return;
    }
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    // Covers only the supplied mips, since generateMips takes the lower ones from None itself.
    transitionTexture(context, {handle, 0, suppliedMips, 0, texture.layers, QVRResourceState_None,
                                QVRResourceState_CopyDest});
    copyStagedRegions(context, commandBuffer, texture, suppliedMips, staged);
    // Follows the state the whole texture is in: CopyDest after the copies, CopySource after
    // generateMips on either of its paths. The last transition must start from the right one.
    QVRVulkanResourceState current = QVRResourceState_CopyDest;
    if (desc.singleLevel) {
        generateMips(context, handle, texture, blitsWithLinearFilter(*context.state, info));
        current = QVRResourceState_CopySource;
    }
    if (staged.after != QVRResourceState_None)
        transitionTexture(context, {handle, 0, texture.mipCount, 0, texture.layers, current, staged.after});
}

} // namespace

// The combined test comes first, so a depth-stencil format gets both bits whatever the single
// tests would answer.
uint32_t imageAspectOf(uint32_t format) {
    const IQVRPixelFormatHelpers& formats = *backendServices().pixelFormats;
    if (formats.isDepthStencilFormat(format))
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if (formats.isDepthFormat(format))
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    if (formats.isStencilFormat(format))
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

uint32_t textureMipCount(const QVRTextureDesc& desc) {
    // The 1 keeps the value above zero for empty extents, so that the bit width below is at least
    // 1.
    const uint32_t largest = std::max({desc.width, desc.height, desc.depth, 1u});
    // A 256 by 64 texture has a bit width of 9, so its chain holds 1 + 8 = 9 mips. A request for
    // 12 gives 9, and a request for 0 gives 1.
    return std::clamp(desc.mipCount, 1u, 1 + static_cast<uint32_t>(std::bit_width(largest) - 1));
}

uint64_t expectedTextureDataSize(const QVRTextureDesc& desc, uint32_t mipCount) {
    const QVRFormatBlockInfo block = backendServices().pixelFormats->formatBlockInfo(desc.format);
    if (!block.bytesPerBlock || !block.blockWidth || !block.blockHeight)
        return 0;
    // A temporary payload that exists only to let mipExtent work out the sizes; its remaining
    // fields stay zero.
    QVRVulkanTexture extents{};
    extents.width = desc.width;
    extents.height = desc.height;
    extents.depth = desc.depth;
    // Summed in 128 bits so that an oversized description is noticed at the end rather than
    // wrapping to a small size that supplied data could match.
    unsigned __int128 total = 0;
    for (uint32_t mip = 0; mip < mipCount; ++mip) {
        const QVRVulkanMipExtent extent = mipExtent(extents, mip);
        total += static_cast<unsigned __int128>(blockCount(extent.width, block.blockWidth)) *
                 blockCount(extent.height, block.blockHeight) * block.bytesPerBlock * extent.depth;
    }
    // Layers all have the same size. One cube of 256 by 256 texels at 4 bytes, mip 0 only, takes
    // 262144 * 6 = 1572864 bytes.
    total *= layerCount(desc);
    return total > UINT64_MAX ? 0 : static_cast<uint64_t>(total);
}

namespace {

// Sparse images need the adapter's sparse binding and the residency of
// their type; their memory comes page by page (BindSparseTexturePages).
bool createSparseImage(QVRVulkanDeviceState& state, VkImageCreateInfo info, uint32_t aspect,
                       QVRVulkanTexture& texture) {
    const VkPhysicalDeviceFeatures& features = state.adapter->features.features;
    // Cubes count as 2D images here. 1D images have no residency feature to test and are refused.
    const bool resident = info.imageType == VK_IMAGE_TYPE_3D ? features.sparseResidencyImage3D
                                                             : info.imageType == VK_IMAGE_TYPE_2D &&
                                                                   features.sparseResidencyImage2D;
    // info is a copy, so these flags do not reach the caller's create info. Vulkan requires the
    // binding flag wherever the residency flag is set.
    info.flags |= VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    VkImage image = VK_NULL_HANDLE;
    // vkCreateImage comes last in the chain, so it runs only once the features and the page
    // allocator are known to be there.
    if (!features.sparseBinding || !resident || !state.pageAllocator ||
        vkCreateImage(state.device, &info, nullptr, &image) != VK_SUCCESS) {
        logVulkan(QVRLogLevel_Error, "Error while creating sparse image");
        return false;
    }
    QVRVulkanSparseTexture* sparse = createSparseRecord(state, image, aspect, info);
    if (!sparse) {
        // No command has used the image yet, so it can be destroyed at once instead of being
        // deferred.
        vkDestroyImage(state.device, image, nullptr);
        return false;
    }
    // The payload is written only after both the image and its record exist, so a failure leaves
    // it unchanged.
    texture.image = image;
    texture.sparse = sparse;
    return true;
}

} // namespace

void createTextureHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    const auto& desc = *static_cast<const QVRTextureDesc*>(record);
    auto* texture = findPayload<QVRVulkanTexture>(*context.state, handle, QVRLayeredResourceType_Texture);
    if (!texture)
        return;
    const VkImageCreateInfo info = textureImageInfo(*context.state, desc, textureMipCount(desc));
    if (desc.usage & TextureUsage_Sparse) {
        // Without bound pages there is no memory to upload into.
        if (createSparseImage(*context.state, info, imageAspectOf(desc.format), *texture)) {
            fillTexturePayload(*texture, desc, info);
            nameImage(*context.state, desc.extensions, texture->image);
        }
        return;
    }
    // Runs before createImage looks at the interop extension, so the description of an imported
    // image must be one the adapter supports too.
    if (!adapterSupports(*context.state, info)) {
        logVulkan(QVRLogLevel_Error, "Texture description not supported by the adapter");
        return;
    }
    if (!createImage(context, desc, info, *texture))
        return;
    fillTexturePayload(*texture, desc, info);
    nameImage(*context.state, desc.extensions, texture->image);
    uploadTextureData(context, handle, desc, info, *texture);
}

void destroyTextureHandler(void* contextPointer, const void*, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    auto* texture = findPayload<QVRVulkanTexture>(*context.state, handle, QVRLayeredResourceType_Texture);
    if (!texture)
        return;
    // Cached views refer to the image, so they are queued ahead of it.
    deferCachedViews(context.frame, QVRVulkanDeferredKind_ImageView, texture->views, texture->viewKeys);
    const bool owned = !(texture->flags & QVRVulkanResourceFlag_NotOwned);
    if (owned)
        deferDestroy(context.frame, QVRVulkanDeferredKind_Image, reinterpret_cast<uint64_t>(texture->image));
    destroySparseRecord(*context.state, static_cast<QVRVulkanSparseTexture*>(texture->sparse), context.frame);
    texture->sparse = nullptr;
    if (owned && texture->allocation) {
        // The user data points at this payload, while the allocation lives on until the deferred
        // queue reaches it. Clearing it now keeps anything that walks the allocations from
        // following the pointer to a destroyed texture.
        vmaSetAllocationUserData(context.state->allocator, texture->allocation, nullptr);
        deferDestroy(context.frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(texture->allocation));
    }
    deferDestroy(context.frame, QVRVulkanDeferredKind_DeviceMemory, reinterpret_cast<uint64_t>(texture->memory));
}

} // namespace korvalith::render::vulkan
