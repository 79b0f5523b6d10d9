#include "engine/cpu/output_encoding.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/handle.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/cpu_context.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"
#include "engine/cpu/kernels/param_image.h"
#include "engine/cpu/kernels/resample_kernels.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace korvalith::engine {

namespace {

constexpr uint32_t kOutputFormatRows = 92;
constexpr OutputFormatRow kDefaultRow = {ImageFormat_Rgba8 | ImageFormat_Linear, 4, kNoImageKernel};

constexpr std::array<OutputFormatRow, kOutputFormatRows> makeOutputFormatTable() {
    std::array<OutputFormatRow, kOutputFormatRows> table{};
    table.fill(kDefaultRow);
    auto set = [&table](uint32_t code, uint32_t format, uint32_t unitBytes, ImageKernelId encoder) {
        table[code - 1] = {uint8_t(format | ImageFormat_Linear), uint8_t(unitBytes), encoder};
    };
    set(KorvalithPixelFormat_DXT1, ImageFormat_BC1, 8, kEncodeBc1Kernel);
    set(KorvalithPixelFormat_DXT2, ImageFormat_BC2, 16, kEncodeBc2Kernel);
    set(KorvalithPixelFormat_DXT3, ImageFormat_BC2, 16, kEncodeBc2Kernel);
    set(KorvalithPixelFormat_L8, ImageFormat_L8, 1, kNoImageKernel);
    set(KorvalithPixelFormat_DXT4, ImageFormat_BC3, 16, kEncodeBc3Kernel);
    set(KorvalithPixelFormat_RGBA16, ImageFormat_Rgba16, 8, kNoImageKernel);
    set(KorvalithPixelFormat_DXT5, ImageFormat_BC3, 16, kEncodeBc3Kernel);
    set(KorvalithPixelFormat_ATI2, ImageFormat_BC5, 16, kEncodeBc5Kernel);
    set(KorvalithPixelFormat_ATI1, ImageFormat_BC4, 8, kEncodeBc4Kernel);
    set(KorvalithPixelFormat_L16, ImageFormat_L16, 2, kNoImageKernel);
    set(KorvalithPixelFormat_RGBA32F, ImageFormat_Rgba32F, 16, kNoImageKernel);
    set(KorvalithPixelFormat_L32F, ImageFormat_L32F, 4, kNoImageKernel);
    set(KorvalithPixelFormat_RGBA16F, ImageFormat_Rgba16F, 8, kNoImageKernel);
    set(KorvalithPixelFormat_L16F, ImageFormat_L16F, 2, kNoImageKernel);
    return table;
}

constexpr std::array<OutputFormatRow, kOutputFormatRows> kOutputFormatTable = makeOutputFormatTable();

constexpr uint32_t kBlockLog2Size = 2; // BC blocks are 4x4 pixels
constexpr uint32_t kGreyChannelOrder = 0;
constexpr uint32_t kGreyFormatLowBits = 12; // pixel-format code & 15 of L8, L16, L32F, L16F

// The kernel tables hold noopImageKernel where a family has not been
// registered: such an encoder would leave the buffers unwritten.
bool hasBlockEncoder(const OutputFormatRow& row) { return row.encoder != kNoImageKernel && hasKernel(row.encoder); }

// One mip level: its log2 size in pixels, and its rows of units (pixels, or
// 4x4 blocks) in the host's buffer.
struct LevelShape {
    uint32_t log2Width, log2Height;
    uint32_t log2Rows;  // log2 of the unit rows
    uint64_t rowBytes;  // R: bytes of one unit row without padding
    uint64_t bytes;     // S: R x rows

    // A level of at least 16x16 pixels written at its own pitch goes
    // straight into the buffer; others go through a scratch image.
    bool direct(uint64_t pitch) const { return log2Width >= 4 && log2Height >= 4 && pitch == rowBytes; }
};

LevelShape levelShape(const TiledImage& image, uint32_t level, uint32_t unitShift, uint32_t unitBytes) {
    LevelShape shape{};
    shape.log2Width = image.log2Width - std::min<uint32_t>(level, image.log2Width);
    shape.log2Height = image.log2Height - std::min<uint32_t>(level, image.log2Height);
    const uint32_t log2Columns = shape.log2Width - std::min(unitShift, shape.log2Width);
    shape.log2Rows = shape.log2Height - std::min(unitShift, shape.log2Height);
    shape.rowBytes = uint64_t(unitBytes) << log2Columns;
    shape.bytes = shape.rowBytes << shape.log2Rows;
    return shape;
}

// The user value of the job the render loop is computing: the head of the
// handle's job list (encodeOutput runs inside that job's step).
uint64_t computedJobUserValue(const KorvalithHandle_& handle) {
    return handle.loop.jobs != nullptr ? handle.loop.jobs->userValue : 0;
}

class OutputEncoder {
public:
    OutputEncoder(KorvalithHandle_& handle, uint32_t output, uint32_t formatWord)
        : handle_(handle), context_(*handle.context), output_(output), pixelFormat_((formatWord >> 4) & 0xFFF),
          row_(outputFormatRow(formatWord)), blockCompressed_(isBlockCompressedFormat(formatWord)),
          unitShift_(blockCompressed_ ? kBlockLog2Size : 0), requestedLevels_(formatWord & 15) {}

    uint32_t encode(TiledImage& image, KorvalithTexture_& texture);

private:
    TiledImage* newImage(uint32_t log2Width, uint32_t log2Height, uint32_t format) {
        return engine::newImage(handle_, log2Width, log2Height, format);
    }
    bool prepareSource(TiledImage& image);
    bool encodeLevel(uint32_t level, const LevelShape& shape, uint8_t* buffer, uint64_t pitch);
    bool advanceSource(uint32_t level, const TiledImage& levelImage);
    bool queueSqueeze(TiledImage& output, uint32_t level);
    bool queueEncoding(TiledImage& levelImage);

    KorvalithHandle_& handle_;
    KorvalithContext_& context_;
    uint32_t output_;
    uint32_t pixelFormat_;
    OutputFormatRow row_;
    bool blockCompressed_;
    uint32_t unitShift_;
    uint32_t requestedLevels_;
    TiledImage* source_ = nullptr; // the current level's source, one reference
    uint32_t topLog2Width_ = 0, topLog2Height_ = 0;
};

uint32_t OutputEncoder::encode(TiledImage& image, KorvalithTexture_& texture) {
    if (blockCompressed_ && !hasBlockEncoder(row_)) return KorvalithErrorCode_NoBlockEncoder;
    // A result whose pixels could not be had has nothing to encode.
    if (image.pixels == nullptr) return KorvalithErrorCode_OutOfMemory;
    topLog2Width_ = image.log2Width;
    topLog2Height_ = image.log2Height;
    const uint32_t levels =
        requestedLevels_ != 0 ? requestedLevels_ : std::max(topLog2Width_, topLog2Height_) + 1;
    if (!prepareSource(image)) return KorvalithErrorCode_OutOfMemory;

    uint64_t blockBytes = 0;
    for (uint32_t level = 0; level < levels; ++level)
        blockBytes += levelShape(image, level, unitShift_, row_.unitBytes).bytes;
    uint8_t* block = nullptr;
    uint64_t blockOffset = 0;
    bool askHost = true;
    uint32_t delivered = 0;
    for (uint32_t level = 0; level < levels; ++level) {
        const LevelShape shape = levelShape(image, level, unitShift_, row_.unitBytes);
        uint64_t pitch = shape.rowBytes;
        uint8_t* buffer = nullptr;
        if (askHost) {
            buffer = static_cast<uint8_t*>(outputMalloc(context_, &handle_, computedJobUserValue(handle_), output_,
                                                        level, &pitch, shape.bytes, 16));
            // A host that answers null once is not asked again.
            askHost = buffer != nullptr;
        }
        if (level == 0 && buffer == nullptr) {
            block = static_cast<uint8_t*>(hostMalloc(context_, blockBytes, 64));
            if (block == nullptr) break;
        }
        if (block != nullptr) {
            buffer = block + blockOffset;
            pitch = shape.rowBytes;
            blockOffset += shape.bytes;
        }
        // Host buffers that stop after the first level end the chain there:
        // the texture counts the levels that were written.
        if (buffer == nullptr || !encodeLevel(level, shape, buffer, pitch)) break;
        ++delivered;
    }
    releaseNodeImage(handle_, source_);
    source_ = nullptr;
    finishImageJobs(handle_);
    if (delivered == 0) {
        if (block != nullptr) hostFree(context_, block);
        return KorvalithErrorCode_OutOfMemory;
    }
    texture.buffer = block;
    texture.width = uint16_t(1u << topLog2Width_);
    texture.height = uint16_t(1u << topLog2Height_);
    texture.pixelFormat = uint8_t(pixelFormat_);
    const bool identityOrder = !blockCompressed_ && (pixelFormat_ & 15) != kGreyFormatLowBits;
    texture.channelOrder = identityOrder ? uint8_t(KorvalithChannelOrder_RGBA) : uint8_t(kGreyChannelOrder);
    texture.mipCount = uint8_t(delivered);
    return KorvalithErrorCode_None;
}

// Block encoders read RGBA8: any other source is converted first, keeping
// its format bits 5-7.
bool OutputEncoder::prepareSource(TiledImage& image) {
    retainImage(image);
    source_ = &image;
    if (!blockCompressed_ || formatCode(image.format) == ImageFormat_Rgba8) return true;
    TiledImage* rgba = newImage(image.log2Width, image.log2Height, ImageFormat_Rgba8 | (image.format & 0xE0));
    const bool converted = rgba != nullptr && convertImage(handle_, *rgba, image);
    releaseNodeImage(handle_, source_);
    source_ = converted ? rgba : nullptr;
    if (!converted) releaseNodeImage(handle_, rgba);
    return converted;
}

bool OutputEncoder::encodeLevel(uint32_t level, const LevelShape& shape, uint8_t* buffer, uint64_t pitch) {
    const bool direct = shape.direct(pitch);
    TiledImage* levelImage =
        newImage(std::max<uint32_t>(shape.log2Width, 4), std::max<uint32_t>(shape.log2Height, 4), row_.format);
    if (levelImage == nullptr) return false;
    if (direct) setImagePixels(*levelImage, buffer);
    bool encoded = (level == 0 || advanceSource(level, *levelImage));
    if (encoded) {
        finishImageJobs(handle_);
        encoded = queueEncoding(*levelImage);
    }
    if (encoded && !direct) {
        finishImageJobs(handle_);
        encoded = levelImage->pixels != nullptr;
        if (encoded) {
            // The scratch image holds the level repeated; its top-left
            // corner is copied out row by row at the host's pitch.
            const uint64_t stride = imageByteSize(*levelImage) >> (levelImage->log2Height - unitShift_);
            const auto* pixels = static_cast<const uint8_t*>(levelImage->pixels);
            for (uint64_t row = 0; row < (uint64_t(1) << shape.log2Rows); ++row)
                std::memcpy(buffer + row * pitch, pixels + row * stride, shape.rowBytes);
        }
    }
    releaseNodeImage(handle_, levelImage);
    return encoded;
}

// The next level's source, at the level image's size in the source's
// format: one resize step when that is the level's real size, else a
// squeeze inside a 16-pixel image.
bool OutputEncoder::advanceSource(uint32_t level, const TiledImage& levelImage) {
    TiledImage* next = newImage(levelImage.log2Width, levelImage.log2Height, source_->format);
    if (next == nullptr) return false;
    const bool realSize = levelImage.log2Width == topLog2Width_ - std::min(level, topLog2Width_) &&
                          levelImage.log2Height == topLog2Height_ - std::min(level, topLog2Height_);
    const bool queued = realSize ? resizeImage(handle_, *next, *source_, kMipEdgeWord) : queueSqueeze(*next, level);
    releaseNodeImage(handle_, source_);
    source_ = next;
    return queued;
}

// Source pixel (sx (X + 0.5), sy (Y + 0.5)) bilinear with wrapping: a
// 2 x 2 mean per output pixel on each axis still shrinking, the same pixel
// on an axis that has reached 1.
bool OutputEncoder::queueSqueeze(TiledImage& output, uint32_t level) {
    const float sx = level <= topLog2Width_ ? 2.0f : 1.0f;
    const float sy = level <= topLog2Height_ ? 2.0f : 1.0f;
    const uint32_t noBorder[4] = {};
    return queueResampleAffine(handle_, output, *source_, AffineMatrix{sx, 0.0f, 0.0f, 0.0f, sy, 0.0f},
                               TilingBit_Bilinear, noBorder);
}

bool OutputEncoder::queueEncoding(TiledImage& levelImage) {
    if (blockCompressed_) return queueJob(handle_, row_.encoder, levelImage, *source_);
    if (source_->format == formatCode(row_.format)) return linearizeImage(handle_, &levelImage, *source_) != nullptr;
    TiledImage* linear = linearizeImage(handle_, nullptr, *source_);
    const bool converted = linear != nullptr && convertImage(handle_, levelImage, *linear);
    releaseNodeImage(handle_, linear);
    return converted;
}

} // namespace

OutputFormatRow outputFormatRow(uint32_t formatWord) {
    const uint32_t code = (formatWord >> 4) & 0x5F;
    if (code == 0 || code > kOutputFormatRows) return kDefaultRow;
    return kOutputFormatTable[code - 1];
}

KorvalithErrorCode encodeImageOutput(KorvalithHandle_& handle, TiledImage& image, KorvalithTexture_& texture,
                                     uint32_t output, uint32_t formatWord) {
    return KorvalithErrorCode(OutputEncoder(handle, output, formatWord).encode(image, texture));
}

bool encodeOutput(KorvalithHandle_& handle, NodeResult* result, KorvalithTexture_& texture, uint32_t output,
                  uint32_t formatWord, bool*) {
    return result != nullptr &&
           encodeImageOutput(handle, *imageOf(result), texture, output, formatWord) == KorvalithErrorCode_None;
}

} // namespace korvalith::engine
