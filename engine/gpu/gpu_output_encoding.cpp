// Uncompressed outputs: level 0 is read back from the device in the
// output's format, every further level is a 2x2 reduction of the one
// before on the CPU. Block-compressed formats are encoded on the device
// (gpu_block_encoding.cpp).
#include "engine/gpu/gpu_output_encoding.h"

#include "engine/core/compute_job.h"
#include "engine/core/handle.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_block_encoding.h"
#include "engine/gpu/gpu_pixels.h"
#include "engine/gpu/gpu_texture_pool.h"

#include <algorithm>
#include <bit>

namespace korvalith::engine::gpu {

namespace {

constexpr uint64_t kLevelAlignment = 64;
constexpr uint32_t kMaxOutputLevels = 16; // log2 sides are at most 15

struct LevelShape {
    PixelLayout layout; // row pitch: the level's own row bytes
    uint64_t bytes;
};

LevelShape levelShapeOf(const GpuTextureDesc& desc, GpuPixelFormat format, uint32_t level) {
    LevelShape shape{};
    shape.layout.log2Width = uint8_t(desc.log2Width - std::min<uint32_t>(level, desc.log2Width));
    shape.layout.log2Height = uint8_t(desc.log2Height - std::min<uint32_t>(level, desc.log2Height));
    shape.layout.format = format;
    shape.layout.rowPitch = textureRowPitch(format, shape.layout.log2Width);
    shape.bytes = textureByteSize(format, shape.layout.log2Width, shape.layout.log2Height);
    return shape;
}

// The user value of the job the render loop is computing (encodeOutput
// runs inside its step).
uint64_t computedJobUserValue(const KorvalithHandle_& handle) {
    return handle.loop.jobs != nullptr ? handle.loop.jobs->userValue : 0;
}

uint32_t channelOrderOf(GpuPixelFormat format) {
    if (isBlockFormat(format)) return 0;
    if (channelCountOf(format) != 4) return gpuBackendTraits().greyOutputOrder;
    return componentTypeOf(format) == ComponentType_Unorm8 ? gpuBackendTraits().rgba8Order
                                                           : uint32_t(ChannelOrder_RGBA);
}

// The levels' buffers: the host's while it gives them; when it gives none
// for level 0, one engine block for all. A host that stops giving buffers
// after level 0 ends the chain there, as the CPU engine does, and every
// buffer it gave holds its level. Placing all levels in one engine block
// instead would leave the buffers it gave unwritten and unfreed, which the
// host could not tell from written levels. Returns the levels placed (0: no
// memory) and the engine block, if any.
uint32_t placeLevels(GpuContext& gpu, KorvalithHandle_& handle, uint32_t output, const LevelShape* shapes,
                     uint32_t count, LevelBuffer* levels, uint8_t*& block) {
    KorvalithContext_& context = *gpu.context;
    block = nullptr;
    uint32_t placed = 0;
    for (; placed < count; ++placed) {
        uint64_t pitch = shapes[placed].layout.rowPitch;
        void* buffer = outputMalloc(context, &handle, computedJobUserValue(handle), output, placed, &pitch,
                                    shapes[placed].bytes, kLevelAlignment);
        if (buffer == nullptr) break;
        // A pitch below the row would overlap rows: the level's own is used.
        levels[placed] = LevelBuffer{static_cast<uint8_t*>(buffer), std::max(pitch, shapes[placed].layout.rowPitch)};
    }
    if (placed != 0) return placed;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += shapes[i].bytes;
    block = static_cast<uint8_t*>(hostMalloc(context, total, kLevelAlignment));
    if (block == nullptr) return 0;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        levels[i] = LevelBuffer{block + offset, shapes[i].layout.rowPitch};
        offset += shapes[i].bytes;
    }
    return count;
}

// A copy of the lease with the output's channel count (a single channel is
// spread as grey with alpha 1, four become the mean of R, G and B).
GpuTextureRef* copyWithChannels(GpuBackendRecord& backend, GpuTextureRef& lease, GpuPixelFormat format) {
    GpuTextureDesc desc = lease.texture->desc;
    desc.format = format;
    desc.usage = GpuUsage_RenderTarget | GpuUsage_Sampled;
    desc.mipCount = 1;
    PassTarget target{};
    if (!acquirePassTarget(target, backend, desc, nullptr, 0)) return nullptr;
    drawCopyPass(backend, target, *lease.texture, lease.channelMask, nullptr, nullptr);
    return target.lease;
}

// The uncompressed levels, from a copy when the lease has another channel
// count than the output; false when that copy could not be had.
bool readUncompressedLevels(GpuContext& gpu, GpuTextureRef& lease, const LevelBuffer* levels, uint32_t levelCount,
                            const GpuTextureDesc& description) {
    GpuTextureRef* source = &lease;
    if (uint32_t(std::popcount(uint32_t(lease.channelMask))) != channelCountOf(description.format))
        source = copyWithChannels(gpu.backend, lease, description.format);
    if (source == nullptr) return false;
    readOutputLevels(gpu.backend, levels, levelCount, description, *source);
    if (source != &lease) releaseTexture(gpu.textures, source);
    return true;
}

} // namespace

OutputFormat outputFormatOf(uint32_t request) {
    switch ((request >> 4) & 0x5F) {
    case 1: return {GpuFormat_BC1, true};
    case 5: return {GpuFormat_BC2, true};
    case 9: return {GpuFormat_BC2Alt, true};
    case 13: return {GpuFormat_BC3, true};
    case 17: return {GpuFormat_BC3Alt, true};
    case 21: return {GpuFormat_BC5, false};
    case 25: return {GpuFormat_BC4, false};
    case 12: return {GpuFormat_R8, false};
    case 16: case 20: case 24: return {GpuFormat_RGBA16, false};
    case 28: return {GpuFormat_R16, false};
    case 64: case 68: case 72: return {GpuFormat_RGBA32F, false};
    case 76: return {GpuFormat_R32F, false};
    case 80: case 84: case 88: return {GpuFormat_RGBA16F, false};
    case 92: return {GpuFormat_R16F, false};
    default: return {GpuFormat_RGBA8, true};
    }
}

void readOutputLevels(GpuBackendRecord& backend, const LevelBuffer* levels, uint32_t levelCount,
                      const GpuTextureDesc& description, GpuTextureRef& lease) {
    const GpuPixelFormat format = description.format;
    LevelShape shape = levelShapeOf(description, format, 0);
    shape.layout.rowPitch = levels[0].rowPitch;
    readTexture(backend, *lease.texture, lease.channelMask, levels[0].pixels, shape.layout,
                fullChannelMask(channelCountOf(format)));
    for (uint32_t i = 1; i < levelCount; ++i) {
        LevelShape next = levelShapeOf(description, format, i);
        next.layout.rowPitch = levels[i].rowPitch;
        downsampleLevelCpu(levels[i].pixels, next.layout, levels[i - 1].pixels, shape.layout, 15,
                           gpuBackendTraits().rgba8Order);
        shape = next;
    }
}

KorvalithErrorCode encodeLeaseOutput(GpuContext& gpu, KorvalithHandle_& handle, GpuTextureRef* lease,
                                     KorvalithTexture_& texture, uint32_t output, uint32_t request) {
    if (lease == nullptr) return KorvalithErrorCode_IndexOutOfRange;
    const OutputFormat wanted = outputFormatOf(request);
    const bool srgb = (request & (KorvalithPixelFormat_SrgbBit << 4)) != 0;
    if (srgb && !wanted.srgbAllowed) return KorvalithErrorCode_NoSrgbForm;
    GpuTextureDesc description = lease->texture->desc;
    description.format = wanted.format;
    const uint32_t chain = std::max(description.log2Width, description.log2Height) + 1u;
    const uint32_t levelCount = std::min((request & 15) != 0 ? request & 15 : 255u, chain);
    description.mipCount = uint8_t(levelCount);
    description.flags = srgb ? kTextureDescSrgb : 0;

    LevelShape shapes[kMaxOutputLevels];
    for (uint32_t i = 0; i < levelCount; ++i) shapes[i] = levelShapeOf(description, wanted.format, i);
    LevelBuffer levels[kMaxOutputLevels] = {};
    uint8_t* block = nullptr;
    const uint32_t placed = placeLevels(gpu, handle, output, shapes, levelCount, levels, block);
    if (placed == 0) return KorvalithErrorCode_OutOfMemory;

    // Levels a failed encoder left unwritten are never handed over as a
    // result.
    description.mipCount = uint8_t(placed);
    const bool encoded = isBlockFormat(wanted.format) ? encodeCompressedOutput(gpu, levels, description, *lease)
                                                      : readUncompressedLevels(gpu, *lease, levels, placed, description);
    if (!encoded) {
        if (block != nullptr) hostFree(*gpu.context, block);
        return isBlockFormat(wanted.format) ? KorvalithErrorCode_NoBlockEncoder : KorvalithErrorCode_OutOfMemory;
    }

    texture.buffer = block;
    texture.width = uint16_t(1u << description.log2Width);
    texture.height = uint16_t(1u << description.log2Height);
    texture.pixelFormat = uint8_t(request >> 4);
    texture.channelOrder = uint8_t(channelOrderOf(wanted.format));
    texture.mipCount = uint8_t(placed);
    return KorvalithErrorCode_None;
}

} // namespace korvalith::engine::gpu
