// The bitmap node (kinds 32 and 33): pixels of a host image input, read
// between the host's lock and unlock callbacks and fitted to the node on
// the device; else the pixels stored in the engine binary (raw pixels of
// the node's format, or a JPEG piece decoded on the workers); else the
// node's fill colour, as the CPU engine fills it.
//
// Fitting a host image: uploaded in its own layout (one draw when it
// matches the node), then at most one conversion draw (component type,
// channels, the real pixels of a padded image) and one resize draw per
// power of two per axis.
#include "engine/core/context.h"
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/bitmap_node.h"
#include "engine/gpu/nodes/host_image.h"
#include "engine/gpu/nodes/jpeg_bitmap.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/transform_plan.h"
#include "engine/gpu/nodes/transformed_copy.h"
#include "korvalith/engine_binary.h"

#include <bit>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

using binary::BitmapRecord;

constexpr uint32_t kRawPiece = 0;
constexpr uint32_t kTwoStreams = 2; // stream layout of a JPEG piece with an alpha stream
// Grey as the mean of red, green and blue.
constexpr float kThird = 0.33333334f;

bool swapsRedBlue() { return gpuBackendTraits().rgba8Order == ChannelOrder_BGRA; }

// The host format a lock callback is asked for, by the node's format.
KorvalithPixelFormat lockFormatOf(GpuPixelFormat format) {
    switch (format) {
    case GpuFormat_R8: return KorvalithPixelFormat_L8;
    case GpuFormat_R16: return KorvalithPixelFormat_L16;
    case GpuFormat_RGBA16: return KorvalithPixelFormat_RGBA16;
    case GpuFormat_R16F: return KorvalithPixelFormat_L16F;
    case GpuFormat_RGBA16F: return KorvalithPixelFormat_RGBA16F;
    case GpuFormat_R32F: return KorvalithPixelFormat_L32F;
    case GpuFormat_RGBA32F: return KorvalithPixelFormat_RGBA32F;
    default: return KorvalithPixelFormat_RGBA8;
    }
}

KorvalithInputImageDesc lockRequestOf(const GpuTextureDesc& desc) {
    KorvalithInputImageDesc request{};
    request.width = 1u << desc.log2Width;
    request.height = 1u << desc.log2Height;
    request.pixelFormat = lockFormatOf(desc.format);
    request.mipCount = 1;
    return request;
}

uint32_t channelsOf(GpuPixelFormat format) { return format & 7u; }

// A new texture of `target` holding the input drawn through the transform
// (a scale of the source's used area); the input's lease is released.
GpuTextureRef* convertedCopy(GpuContext& gpu, GpuTextureRef* source, GpuTextureDesc target, float scaleX,
                             float scaleY, bool greyOfColour) {
    PassInput input;
    setupTexturePass(input, gpu, source, defaultSamplerState(0));
    if (greyOfColour) {
        const float mean[4] = {kThird, kThird, kThird, 0.0f};
        std::memcpy(input.weights, mean, sizeof mean);
    }
    const CopyTransform scale{{scaleX, 0, 0, 0, scaleY, 0, 0, 0, 1}};
    GpuTextureRef* copy = renderTransformedCopy(gpu, target, input, &scale, nullptr);
    releasePassInput(gpu, input);
    releaseTexture(gpu.textures, source);
    return copy;
}

// The source brought to the node's sides one power of two a pass; the
// source's lease is released.
GpuTextureRef* resizedToNode(GpuContext& gpu, GpuTextureRef* source, GpuTextureDesc desc) {
    SamplerState sampling = defaultSamplerState(0);
    PassInput input;
    setupTexturePass(input, gpu, source, sampling);
    GpuTextureRef* resized = resizePassInput(gpu, desc, input, sampling) ? input.lease : nullptr;
    releasePassInput(gpu, input);
    if (resized != source) releaseTexture(gpu.textures, source);
    return resized;
}

uint32_t stepToward(uint32_t from, uint32_t to) { return from < to ? from + 1 : from > to ? from - 1 : from; }

// The host image of the node's input, locked for the fit and unlocked
// after; null when there is none or it cannot be used.
GpuTextureRef* hostImageResult(GpuContext& gpu, const BitmapParams& bitmap, GpuTextureDesc desc) {
    KorvalithHandle_* handle = gpu.currentHandle;
    if (handle == nullptr) return nullptr;
    const uint32_t input = imageInputOf(*handle, bitmap.imageSlot);
    // No image input carries the node's slot: the input is absent.
    if (input == handle->graph.mainState.view.inputCount) return nullptr;
    KorvalithContext_& context = *handle->context;
    const uint64_t cell = handle->graph.inputUserValues != nullptr ? handle->graph.inputUserValues[input] : 0;
    void* record = reinterpret_cast<void*>(bitmap.imageValue);
    const KorvalithInputImageDesc request = lockRequestOf(desc);
    lockInputImage(context, handle, cell, input, &record, &request);
    if (record == nullptr) return nullptr;
    KorvalithInputImageDesc image;
    std::memcpy(&image, record, sizeof image);
    const PreparedHostImage prepared =
        prepareHostImage(gpu, image, gpuBackendTraits().rgba8Order, maxTextureLog2Size(*gpu.backend.device, 2));
    GpuTextureRef* result = nullptr;
    if (prepared.layout.format != GpuFormat_None) {
        KorvalithTexture_ texture;
        std::memcpy(&texture, image.reserved0, sizeof texture);
        const uint8_t* pixels = prepared.buffer != nullptr ? prepared.buffer : static_cast<uint8_t*>(texture.buffer);
        result = fitHostImage(gpu, pixels, prepared.layout, image.width, image.height, desc);
    }
    if (prepared.buffer != nullptr) hostFree(*gpu.context, prepared.buffer);
    unlockInputImage(context, handle, cell, input, record);
    return result;
}

// Raw pixels of the node's format at the node's size, rows R, G, B, A.
GpuTextureRef* rawPieceResult(GpuContext& gpu, const BitmapParams& bitmap, GpuTextureDesc desc) {
    if (textureByteSize(desc) > bitmap.pieceSize) return nullptr;
    const uint32_t channels = channelsOf(desc.format);
    PixelLayout layout{};
    layout.log2Width = desc.log2Width;
    layout.log2Height = desc.log2Height;
    layout.format = desc.format;
    layout.rowPitch = textureRowPitch(desc.format, desc.log2Width);
    layout.channelOrder = channels == 4 ? ChannelOrder_RGBA : ChannelOrder_Unset;
    return uploadImage(gpu.backend, desc.usage, 2, bitmap.pieceData, layout, fullChannelMask(channels));
}

// A JPEG piece decoded at the node's sides (at least 16): the frame from
// the top-left corner, clipped, 0 beyond it; copied to the node when the
// node is smaller than 16 or its channels differ. Decoded at the frame's
// own sides instead, the result would not have the node's size: consumers
// and outputs would take the frame's power-of-two area for the node's, and
// the CPU engine, which clips at the node's size, would draw another image.
GpuTextureRef* jpegPieceResult(GpuContext& gpu, const BitmapParams& bitmap, GpuTextureDesc desc) {
    const auto streams =
        splitJpegPiece({bitmap.pieceData, size_t(bitmap.pieceSize)}, bitmap.bitmapLayout == kTwoStreams);
    if (!streams) return nullptr;
    GpuTextureRef* decoded = decodeBitmapToTexture(gpu, *streams, desc.log2Width, desc.log2Height, swapsRedBlue());
    if (decoded == nullptr) return nullptr;
    const GpuTextureDesc& held = decoded->texture->desc;
    const bool channelsDiffer = channelsOf(held.format) != channelsOf(desc.format);
    if (held.log2Width == desc.log2Width && held.log2Height == desc.log2Height && !channelsDiffer) return decoded;
    const float scaleX = float(1u << desc.log2Width) / float(1u << held.log2Width);
    const float scaleY = float(1u << desc.log2Height) / float(1u << held.log2Height);
    return convertedCopy(gpu, decoded, desc, scaleX, scaleY, channelsDiffer && channelsOf(desc.format) == 1);
}

GpuTextureRef* pieceResult(GpuContext& gpu, const BitmapParams& bitmap, GpuTextureDesc desc) {
    if (bitmap.pieceData == nullptr) return nullptr;
    if (bitmap.bitmapFormat == BitmapRecord::kJpegPieceFormatBit) return jpegPieceResult(gpu, bitmap, desc);
    if (bitmap.bitmapFormat == kRawPiece) return rawPieceResult(gpu, bitmap, desc);
    return nullptr;
}

// The node's fill colour over its whole target.
GpuTextureRef* fillResult(GpuContext& gpu, const BitmapParams& bitmap, GpuTextureDesc desc) {
    PassTarget target{};
    if (!acquirePassTarget(target, gpu.backend, desc, nullptr, 0)) return nullptr;
    clearTarget(target, bitmap.imageRect);
    return leaseWithRequestedUsage(gpu, target);
}

} // namespace

GpuTextureRef* fitHostImage(GpuContext& gpu, const uint8_t* pixels, const PixelLayout& layout, uint32_t width,
                            uint32_t height, GpuTextureDesc desc) {
    const bool padded = width != (1u << layout.log2Width) || height != (1u << layout.log2Height);
    const bool sizesDiffer = layout.log2Width != desc.log2Width || layout.log2Height != desc.log2Height;
    const bool channelsDiffer = channelsOf(layout.format) != channelsOf(desc.format);
    const bool typeDiffers = componentTypeOf(layout.format) != componentTypeOf(desc.format);
    const bool block = isBlockFormat(layout.format);
    const uint8_t mask = fullChannelMask(std::min<uint32_t>(channelsOf(layout.format), 4));
    if (!block && !padded && !sizesDiffer && !channelsDiffer && !typeDiffers)
        return uploadImage(gpu.backend, desc.usage, 2, pixels, layout, mask);

    GpuTextureRef* image =
        block ? uploadCompressedBitmap(gpu, pixels, layout)
              : uploadImage(gpu.backend, GpuUsage_Sampled | GpuUsage_NodeResult, 2, pixels, layout, mask);
    if (image == nullptr) return nullptr;
    if (typeDiffers || channelsDiffer || padded || !sizesDiffer) {
        GpuTextureDesc target = desc;
        float scaleX = 1.0f, scaleY = 1.0f;
        if (padded) {
            // Only the real pixels are drawn, into a side one octave smaller
            // where the padded side exceeds the node's.
            scaleX = float(width) / float(1u << layout.log2Width);
            scaleY = float(height) / float(1u << layout.log2Height);
            target.log2Width = uint8_t(layout.log2Width - (layout.log2Width > desc.log2Width ? 1 : 0));
            target.log2Height = uint8_t(layout.log2Height - (layout.log2Height > desc.log2Height ? 1 : 0));
        } else {
            target.log2Width = uint8_t(stepToward(layout.log2Width, desc.log2Width));
            target.log2Height = uint8_t(stepToward(layout.log2Height, desc.log2Height));
        }
        // Textures on the way to the node's sides carry no mips: the
        // conversion and resize draws sample level 0 only, so a chain
        // would cost its draws and memory and never be read. The last
        // resize gives the node's result the mips its usage asks for.
        if (target.log2Width != desc.log2Width || target.log2Height != desc.log2Height) {
            target.usage &= uint8_t(~GpuUsage_Mipmapped);
            target.mipCount = 1;
        }
        const bool greyOfColour = channelsDiffer && channelsOf(desc.format) == 1;
        image = convertedCopy(gpu, image, target, scaleX, scaleY, greyOfColour);
        if (image == nullptr) return nullptr;
    }
    const GpuTextureDesc& held = image->texture->desc;
    if (held.log2Width != desc.log2Width || held.log2Height != desc.log2Height)
        image = resizedToNode(gpu, image, desc);
    return image;
}

GpuTextureRef* renderBitmapNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const BitmapParams& bitmap = frame.params->bitmap;
    GpuTextureRef* result = bitmap.hostImage != 0 ? hostImageResult(gpu, bitmap, desc) : nullptr;
    if (result == nullptr) result = pieceResult(gpu, bitmap, desc);
    if (result == nullptr) result = fillResult(gpu, bitmap, desc);
    return result;
}

} // namespace korvalith::engine::gpu
