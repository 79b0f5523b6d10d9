// The bitmap node (kinds 32 and 33): pixels from a host image input (read
// between the host's lock and unlock callbacks), from a JPEG piece of the
// binary (a colour stream and an optional alpha stream), or from a raw
// piece in the node's engine format; without any of them the node's
// fallback colour. Whatever the source, the image is decoded from blocks,
// brought into the tiled layout, converted to the node's working format,
// a padded host image resampled onto its whole area, and resized to the
// node's size.
//
// A host image is imported with the pixels the host lends; every job that
// reads them has run before the unlock callback, and the node's result
// never points at them.
#include "engine/core/handle.h"
#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "engine/core/jpeg/jpeg_stream.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/block_codec/block_codec.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"
#include "engine/cpu/host_image_import.h"
#include "engine/cpu/kernels/param_image.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/pixel_convert.h"
#include "korvalith/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace korvalith::engine {

namespace {

using binary::BitmapRecord;

constexpr uint32_t kPieceKindRaw = 0;
constexpr uint32_t kTwoStreams = 2; // stream layout of a JPEG piece with an alpha stream

// Kind 8 slot 0 with one third of each colour channel, and kind 7 slot 8.
constexpr ImageKernelId kGrayscaleRgba8ToL16 = 0x800;
constexpr ImageKernelId kExpandGrey = 0x708;
constexpr uint32_t kThirdWeights[3] = {0x2AAB2AAB, 0x00002AAA, 0}; // w0, w1 | w2, w3 | background

// The interface's pixel format of an image of a working format.
uint8_t hostPixelFormatOf(uint8_t format) {
    switch (formatCode(format)) {
    case ImageFormat_L16: return KorvalithPixelFormat_L16;
    case ImageFormat_L32F: return KorvalithPixelFormat_L32F;
    case ImageFormat_Rgba32F: return KorvalithPixelFormat_RGBA32F;
    default: return KorvalithPixelFormat_RGBA8;
    }
}

// The record a host image is described by, prepared with the node's own
// (unclamped) size and format: what a lock callback is shown and what a raw
// piece is read as.
KorvalithInputImageDesc preparedRecord(const NodeParams& params, uint8_t format) {
    KorvalithInputImageDesc record{};
    record.width = 1u << log2WidthOf(params);
    record.height = 1u << log2HeightOf(params);
    record.pixelFormat = hostPixelFormatOf(format);
    record.mipCount = 1;
    return record;
}

// The input index and cell of a host image, and whether it was locked.
struct HostImageLock {
    bool held = false;
    uint32_t input = 0;
    uint64_t cell = 0;
    void* record = nullptr;
};

TiledImage* lockedHostImage(KorvalithHandle_& handle, const BitmapParams& bitmap, KorvalithInputImageDesc& record,
                            HostImageLock& lock) {
    lock.input = imageInputOf(handle, bitmap.imageSlot);
    // No image input carries the node's slot: the input is absent.
    if (lock.input == handle.graph.mainState.view.inputCount) return nullptr;
    lock.cell = handle.graph.inputUserValues[lock.input];
    lock.record = reinterpret_cast<void*>(bitmap.imageValue);
    lockInputImage(*handle.context, &handle, lock.cell, lock.input, &lock.record, &record);
    if (lock.record == nullptr) return nullptr;
    lock.held = true;
    std::memcpy(&record, lock.record, sizeof record);
    return importHostImage(handle, record);
}

TiledImage* jpegPieceImage(KorvalithHandle_& handle, const BitmapParams& bitmap, Log2Size size) {
    // u32 colour length; with two streams u32 alpha length; the streams.
    const ByteReader piece(bitmap.pieceData, bitmap.pieceSize);
    const bool twoStreams = bitmap.bitmapLayout == kTwoStreams;
    const uint64_t colourLength = piece.u32(0).value_or(0);
    const uint64_t alphaLength = twoStreams ? piece.u32(4).value_or(0) : 0;
    const uint64_t start = twoStreams ? 8 : 4;
    const auto colour = piece.bytes(start, colourLength);
    const auto alpha = piece.bytes(start + colourLength, alphaLength);
    uint32_t width = 0, height = 0, components = 0;
    if (!colour || !jpeg::readJpegFrameHeader(*colour, width, height, components)) return nullptr;
    // Decoded at the node's clamped size: a larger frame is clipped.
    const uint8_t format = components == 3 ? ImageFormat_Rgba8 : ImageFormat_L16;
    TiledImage* image = newImage(handle, size.width, size.height, format);
    if (image == nullptr) return nullptr;
    bool queued = queueJpegDecode(handle, *colour, JpegStream_Colour, *image);
    if (queued && format == ImageFormat_Rgba8 && alpha && alphaLength != 0)
        queued = queueJpegDecode(handle, *alpha, JpegStream_Alpha, *image);
    if (queued) return image;
    releaseNodeImage(handle, image);
    return nullptr;
}

TiledImage* pieceImage(KorvalithHandle_& handle, const BitmapParams& bitmap, KorvalithInputImageDesc& record,
                       uint8_t format, Log2Size size) {
    if (bitmap.bitmapFormat == BitmapRecord::kJpegPieceFormatBit) {
        // The frame fills the image from its corner, as decoded: nothing to
        // resample.
        record.width = 1u << size.width;
        record.height = 1u << size.height;
        return jpegPieceImage(handle, bitmap, size);
    }
    if (bitmap.bitmapFormat != kPieceKindRaw) return nullptr;
    // Raw pixels of the node's working format at its unclamped size: the
    // piece must hold all of them.
    const uint64_t pixelBytes = uint64_t(1) << (log2BitsPerPixel(format) - 3);
    if (uint64_t(record.width) * record.height * pixelBytes > bitmap.pieceSize) return nullptr;
    KorvalithTexture_ texture{};
    texture.buffer = const_cast<uint8_t*>(bitmap.pieceData); // read only
    std::memcpy(record.reserved0, &texture, sizeof texture);
    return importHostImage(handle, record);
}

// Makes an image of the given shape, queues what fills it from `from` and
// drops the reference on `from`; null when an image or a job is missing.
template <typename Fill>
TiledImage* derive(KorvalithHandle_& handle, TiledImage* from, uint32_t log2Width, uint32_t log2Height,
                   uint32_t format, Fill fill) {
    if (from == nullptr) return nullptr;
    TiledImage* to = newImage(handle, log2Width, log2Height, format);
    const bool queued = to != nullptr && fill(*to, *from);
    releaseNodeImage(handle, from);
    if (queued) return to;
    releaseNodeImage(handle, to);
    return nullptr;
}

TiledImage* decodeBlocks(KorvalithHandle_& handle, TiledImage* image) {
    if (image == nullptr || !isBlockFormat(image->format)) return image;
    return derive(handle, image, image->log2Width, image->log2Height, ImageFormat_Rgba8,
                  [&](TiledImage& to, TiledImage& from) { return queueJob(handle, decodeBlockKernelId(from.format), to, from); });
}

TiledImage* tileRows(KorvalithHandle_& handle, TiledImage* image) {
    if (image == nullptr || !isLinear(image->format)) return image;
    return derive(handle, image, image->log2Width, image->log2Height, formatCode(image->format),
                  [&](TiledImage& to, TiledImage& from) {
                      return queueJob(handle, kTileLayoutKernels + formatVariant(from.format), to, from);
                  });
}

bool queueGreyOfColour(KorvalithHandle_& handle, TiledImage& to, TiledImage& from) {
    if (!hasKernel(kGrayscaleRgba8ToL16)) {
        // Without the grayscale kernels: the converters' mean through floats,
        // which reach 15-bit grey (their RGBA8 to L16 pair is full range).
        TiledImage* mean = newImage(handle, from.log2Width, from.log2Height, ImageFormat_L32F);
        const bool queued = mean != nullptr && convertImage(handle, *mean, from) && convertImage(handle, to, *mean);
        releaseNodeImage(handle, mean);
        return queued;
    }
    ImageJob* job = createImageJob(handle, kGrayscaleRgba8ToL16, &to, &from, nullptr, nullptr);
    if (job == nullptr) return false;
    std::copy(std::begin(kThirdWeights), std::end(kThirdWeights), job->params);
    queueImageJob(handle, *job);
    return true;
}

TiledImage* toWorkingFormat(KorvalithHandle_& handle, TiledImage* image, uint8_t format) {
    if (image == nullptr || image->format == format) return image;
    return derive(handle, image, image->log2Width, image->log2Height, format, [&](TiledImage& to, TiledImage& from) {
        if (from.format == ImageFormat_Rgba8 && format == ImageFormat_L16) return queueGreyOfColour(handle, to, from);
        if (from.format == ImageFormat_L16 && format == ImageFormat_Rgba8 && hasKernel(kExpandGrey))
            return queueJob(handle, kExpandGrey, to, from);
        return convertImage(handle, to, from);
    });
}

// A padded host image holds width x height pixels in the corner of its
// power-of-two sides (zero elsewhere): that area is resampled onto a whole
// image, one octave smaller on a side that exceeds the node's (the resize
// that follows does the rest). Sides above 2^14 are first resized down.
TiledImage* fillPaddedArea(KorvalithHandle_& handle, TiledImage* image, uint32_t width, uint32_t height,
                           Log2Size size) {
    if (image == nullptr || (width == 1u << image->log2Width && height == 1u << image->log2Height)) return image;
    float a = float(width), e = float(height);
    const uint32_t fitWidth = std::min<uint32_t>(image->log2Width, kMaxNodeLog2Size);
    const uint32_t fitHeight = std::min<uint32_t>(image->log2Height, kMaxNodeLog2Size);
    if (fitWidth != image->log2Width || fitHeight != image->log2Height) {
        a /= float(1u << (image->log2Width - fitWidth));
        e /= float(1u << (image->log2Height - fitHeight));
        image = derive(handle, image, fitWidth, fitHeight, image->format, [&](TiledImage& to, TiledImage& from) {
            return resizeImage(handle, to, from, kNodeInputEdgeWord);
        });
        if (image == nullptr) return nullptr;
    }
    const uint32_t targetWidth = image->log2Width - (image->log2Width > size.width ? 1 : 0);
    const uint32_t targetHeight = image->log2Height - (image->log2Height > size.height ? 1 : 0);
    a /= float(1u << targetWidth);
    e /= float(1u << targetHeight);
    // Border words 0: samples beyond the padding read zero.
    constexpr uint32_t kZeroBorder[4] = {};
    return derive(handle, image, targetWidth, targetHeight, image->format, [&](TiledImage& to, TiledImage& from) {
        return queueResampleAffine(handle, to, from, AffineMatrix{a, 0.0f, 0.0f, 0.0f, e, 0.0f},
                                   TilingBit_ClampX | TilingBit_ClampY | TilingBit_Bilinear, kZeroBorder);
    });
}

TiledImage* resizeToNode(KorvalithHandle_& handle, TiledImage* image, Log2Size size) {
    if (image == nullptr || (image->log2Width == size.width && image->log2Height == size.height)) return image;
    return derive(handle, image, size.width, size.height, image->format, [&](TiledImage& to, TiledImage& from) {
        return resizeImage(handle, to, from, kNodeInputEdgeWord);
    });
}

TiledImage* fallbackImage(KorvalithHandle_& handle, const NodeEvalFrame& frame) {
    TiledImage* image = createNodeOutput(handle, frame);
    if (image == nullptr || !allocateImagePixels(handle, *image)) {
        releaseNodeImage(handle, image);
        return nullptr;
    }
    fillNodeColor(*image, *frame.params, frame.params->bitmap.imageRect);
    return image;
}

} // namespace

TiledImage* buildBitmapNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    const BitmapParams& bitmap = params.bitmap;
    const uint8_t format = nodeImageFormat(params);
    const Log2Size size = nodeLog2Size(params);
    KorvalithInputImageDesc record = preparedRecord(params, format);
    HostImageLock lock;
    TiledImage* image = nullptr;
    if (bitmap.hostImage) image = lockedHostImage(handle, bitmap, record, lock);
    else if (bitmap.pieceData != nullptr) image = pieceImage(handle, bitmap, record, format, size);
    image = tileRows(handle, decodeBlocks(handle, image));
    image = toWorkingFormat(handle, image, format);
    image = resizeToNode(handle, fillPaddedArea(handle, image, record.width, record.height, size), size);
    if (image == nullptr) image = fallbackImage(handle, frame);
    if (lock.held) {
        finishImageJobs(handle);
        unlockInputImage(*handle.context, &handle, lock.cell, lock.input, lock.record);
    }
    return image;
}

} // namespace korvalith::engine
