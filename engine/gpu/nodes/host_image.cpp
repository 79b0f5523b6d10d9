#include "engine/gpu/nodes/host_image.h"

#include "engine/core/context.h"
#include "engine/core/jpeg/jpeg_stream.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/jpeg_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace korvalith::engine::gpu {

namespace {

// How the host's pixels become the layout's.
enum class Conversion : uint8_t {
    WhenPadded,  // used as they are unless padded, then copied row by row
    Bytes8,      // 8-bit channels picked by the channel order, alpha 255 unless stored
    Expand16,    // three 16-bit channels and an opaque alpha
    ExpandFloat, // three floats and alpha 1.0
};

struct HostFormat {
    GpuPixelFormat format;
    uint8_t sourceBytes; // bytes of a host pixel, or of a 4x4 block
    Conversion conversion;
    bool alphaStored;    // Bytes8: the fourth channel is alpha
    uint16_t opaque;     // Expand16: the alpha word (0xFFFF, or half 1.0)
};

constexpr uint16_t kUnormOne = 0xFFFF, kHalfOne = 0x3C00;

// By the host's code with bits 5 (sRGB) and 7 cleared.
std::optional<HostFormat> hostFormatOf(uint32_t code) {
    switch (code) {
    case 0: return HostFormat{GpuFormat_RGBA8, 4, Conversion::Bytes8, true, 0};
    case 4: return HostFormat{GpuFormat_RGBA8, 4, Conversion::Bytes8, false, 0};
    case 8: return HostFormat{GpuFormat_RGBA8, 3, Conversion::Bytes8, false, 0};
    case 12: return HostFormat{GpuFormat_R8, 1, Conversion::WhenPadded, false, 0};
    case 16: return HostFormat{GpuFormat_RGBA16, 8, Conversion::WhenPadded, false, 0};
    case 20: return HostFormat{GpuFormat_RGBA16, 8, Conversion::Expand16, false, kUnormOne};
    case 24: return HostFormat{GpuFormat_RGBA16, 6, Conversion::Expand16, false, kUnormOne};
    case 28: return HostFormat{GpuFormat_R16, 2, Conversion::WhenPadded, false, 0};
    case 64: return HostFormat{GpuFormat_RGBA32F, 16, Conversion::WhenPadded, false, 0};
    case 68: return HostFormat{GpuFormat_RGBA32F, 16, Conversion::ExpandFloat, false, 0};
    case 72: return HostFormat{GpuFormat_RGBA32F, 12, Conversion::ExpandFloat, false, 0};
    case 76: return HostFormat{GpuFormat_R32F, 4, Conversion::WhenPadded, false, 0};
    case 80: return HostFormat{GpuFormat_RGBA16F, 8, Conversion::WhenPadded, false, 0};
    case 84: return HostFormat{GpuFormat_RGBA16F, 8, Conversion::Expand16, false, kHalfOne};
    case 88: return HostFormat{GpuFormat_RGBA16F, 6, Conversion::Expand16, false, kHalfOne};
    case 92: return HostFormat{GpuFormat_R16F, 2, Conversion::WhenPadded, false, 0};
    case 1: return HostFormat{GpuFormat_BC1, 8, Conversion::WhenPadded, false, 0};
    case 5: return HostFormat{GpuFormat_BC2, 16, Conversion::WhenPadded, false, 0};
    case 9: return HostFormat{GpuFormat_BC2Alt, 16, Conversion::WhenPadded, false, 0};
    case 13: return HostFormat{GpuFormat_BC3, 16, Conversion::WhenPadded, false, 0};
    case 17: return HostFormat{GpuFormat_BC3Alt, 16, Conversion::WhenPadded, false, 0};
    case 21: return HostFormat{GpuFormat_BC5, 16, Conversion::WhenPadded, false, 0};
    case 25: return HostFormat{GpuFormat_BC4, 8, Conversion::WhenPadded, false, 0};
    default: return std::nullopt;
    }
}

constexpr uint32_t kHostCodeMask = 0x5F;

uint32_t ceilLog2(uint32_t value) { return value <= 1 ? 0 : uint32_t(std::bit_width(value - 1)); }
uint32_t orderField(uint32_t order, uint32_t channel) { return (order >> (2 * channel)) & 3; }

// Rows of units (pixels, or 4x4 blocks: a partial block row or column of
// the host's counts as whole, as the host's rows hold ceil(width / 4)
// blocks).
struct RowShape {
    uint64_t units;       // units a row
    uint64_t rows;        // rows of units
    uint64_t sourcePitch; // host bytes a row
};

RowShape rowShapeOf(const HostFormat& format, uint32_t width, uint32_t height) {
    const bool blocks = isBlockFormat(format.format);
    const uint64_t units = blocks ? (uint64_t(width) + 3) / 4 : width;
    const uint64_t rows = blocks ? (uint64_t(height) + 3) / 4 : height;
    return {units, rows, units * format.sourceBytes};
}

// Bytes of the layout: rows of blocks for block formats.
uint64_t layoutBytes(const PixelLayout& layout) {
    const uint32_t rowShift = isBlockFormat(layout.format) ? (layout.log2Height >= 2 ? layout.log2Height - 2 : 0)
                                                           : layout.log2Height;
    return layout.rowPitch << rowShift;
}

// One row of 8-bit pixels: each of R, G, B (and A when stored) from the
// source byte the host's order names, a position past the pixel's bytes
// reading 255; written at the destination order's positions.
void reorderRow(const uint8_t* source, uint8_t* destination, uint64_t pixels, const HostFormat& format,
                uint32_t sourceOrder, uint32_t destinationOrder) {
    for (uint64_t x = 0; x < pixels; ++x, source += format.sourceBytes, destination += 4) {
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t from = orderField(sourceOrder, c);
            const bool opaque = (c == 3 && !format.alphaStored) || from >= format.sourceBytes;
            destination[orderField(destinationOrder, c)] = opaque ? 255 : source[from];
        }
    }
}

void expand16Row(const uint8_t* source, uint8_t* destination, uint64_t pixels, const HostFormat& format) {
    for (uint64_t x = 0; x < pixels; ++x, source += format.sourceBytes, destination += 8) {
        std::memcpy(destination, source, 6);
        std::memcpy(destination + 6, &format.opaque, 2);
    }
}

void expandFloatRow(const uint8_t* source, uint8_t* destination, uint64_t pixels, const HostFormat& format) {
    constexpr float kOne = 1.0f;
    for (uint64_t x = 0; x < pixels; ++x, source += format.sourceBytes, destination += 16) {
        std::memcpy(destination, source, 12);
        std::memcpy(destination + 12, &kOne, 4);
    }
}

void copyRows(const uint8_t* source, uint8_t* destination, const RowShape& shape, uint64_t pitch,
              const HostFormat& format, uint32_t sourceOrder, uint32_t destinationOrder, Conversion conversion) {
    for (uint64_t row = 0; row < shape.rows; ++row) {
        const uint8_t* from = source + row * shape.sourcePitch;
        uint8_t* to = destination + row * pitch;
        switch (conversion) {
        case Conversion::WhenPadded: std::memcpy(to, from, shape.sourcePitch); break;
        case Conversion::Bytes8: reorderRow(from, to, shape.units, format, sourceOrder, destinationOrder); break;
        case Conversion::Expand16: expand16Row(from, to, shape.units, format); break;
        case Conversion::ExpandFloat: expandFloatRow(from, to, shape.units, format); break;
        }
    }
}

KorvalithTexture_ textureOf(const KorvalithInputImageDesc& image) {
    KorvalithTexture_ texture;
    static_assert(sizeof texture == sizeof image.reserved0);
    std::memcpy(&texture, image.reserved0, sizeof texture);
    return texture;
}

// The host's stream up to its end of image, within what the host says it
// handed over and the interface's bound.
std::span<const uint8_t> hostJpegStream(const KorvalithInputImageDesc& image, const uint8_t* data) {
    const uint64_t limit = KorvalithJpegDataMaxBytes;
    const uint64_t handedOver = image.dataLength != 0 ? std::min<uint64_t>(image.dataLength, limit) : limit;
    const std::span<const uint8_t> bounded(data, size_t(handedOver));
    return bounded.first(size_t(jpeg::findJpegEnd(bounded)));
}

PreparedHostImage prepareJpegImage(GpuContext& gpu, KorvalithInputImageDesc& image, const uint8_t* data,
                                   uint32_t rgba8Order, uint32_t maxLog2Side) {
    PreparedHostImage prepared;
    const std::span<const uint8_t> stream = hostJpegStream(image, data);
    if (stream.empty()) return prepared;
    uint32_t width = 0, height = 0;
    prepared.buffer = decodeBitmapToMemory(gpu, stream, prepared.layout, width, height,
                                           rgba8Order == ChannelOrder_BGRA, maxLog2Side);
    if (prepared.buffer == nullptr) {
        prepared.layout = PixelLayout{};
        return prepared;
    }
    image.width = width;
    image.height = height;
    return prepared;
}

} // namespace

PreparedHostImage prepareHostImage(GpuContext& gpu, KorvalithInputImageDesc& image, uint32_t rgba8Order,
                                   uint32_t maxLog2Side) {
    const KorvalithTexture_ texture = textureOf(image);
    const auto* pixels = static_cast<const uint8_t*>(texture.buffer);
    const uint32_t code = image.pixelFormat & kHostCodeMask;
    if (pixels == nullptr) return {};
    if (code == KorvalithPixelFormat_JpegData) return prepareJpegImage(gpu, image, pixels, rgba8Order, maxLog2Side);
    const std::optional<HostFormat> format = hostFormatOf(code);
    const uint32_t width = image.width, height = image.height;
    if (!format || width == 0 || height == 0 || width > kMaxHostImageSide || height > kMaxHostImageSide) return {};

    PreparedHostImage prepared;
    PixelLayout& layout = prepared.layout;
    layout.log2Width = uint8_t(ceilLog2(width));
    layout.log2Height = uint8_t(ceilLog2(height));
    if (layout.log2Width > maxLog2Side || layout.log2Height > maxLog2Side) return {};
    layout.format = format->format;
    layout.rowPitch = textureRowPitch(format->format, layout.log2Width);
    const bool padded = !std::has_single_bit(width) || !std::has_single_bit(height);

    // 8-bit colour stays in the host's order when that is R, G, B, A or the
    // backend's own; any other order is brought into the backend's.
    const uint32_t hostOrder = texture.channelOrder != 0 ? uint32_t(texture.channelOrder) : uint32_t(ChannelOrder_RGBA);
    Conversion conversion = format->conversion;
    if (conversion == Conversion::Bytes8) {
        const bool keptOrder = format->alphaStored && (hostOrder == ChannelOrder_RGBA || hostOrder == rgba8Order);
        layout.channelOrder = keptOrder ? hostOrder : rgba8Order;
        if (keptOrder) conversion = Conversion::WhenPadded;
    }
    if (conversion == Conversion::WhenPadded && !padded) return prepared;

    auto* buffer = static_cast<uint8_t*>(hostMalloc(*gpu.context, layoutBytes(layout), 16));
    if (buffer == nullptr) return {};
    if (padded) std::memset(buffer, 0, layoutBytes(layout));
    copyRows(pixels, buffer, rowShapeOf(*format, width, height), layout.rowPitch, *format, hostOrder,
             layout.channelOrder, conversion);
    prepared.buffer = buffer;
    return prepared;
}

GpuTextureRef* uploadCompressedBitmap(GpuContext& gpu, const uint8_t* pixels, const PixelLayout& layout) {
    const uint32_t blockBytes = blockBytesOf(layout.format);
    if (pixels == nullptr || blockBytes == 0) return nullptr;
    // Written through a CPU staging texture and committed, as every texture
    // the layer fills on the CPU.
    const GpuTextureDesc desc{layout.log2Width, layout.log2Height, 2, layout.format, GpuUsage_CpuStaging, 1, 0, 0};
    GpuTextureRef* staged =
        acquireTexture(gpu.textures, desc, channelCountOf(layout.format) | kExclusiveLease, nullptr, 0);
    if (staged == nullptr) return nullptr;
    PixelLayout level{};
    uint8_t* destination = mapTextureLevel(*staged->texture, gpu.backend, TextureAccess_Write, &level, 0);
    GpuTextureRef* result = nullptr;
    if (destination != nullptr && level.format == layout.format) {
        const uint64_t rowBytes = textureRowPitch(layout.format, layout.log2Width);
        const uint64_t rows = layout.log2Height >= 2 ? uint64_t(1) << (layout.log2Height - 2) : 1;
        const uint64_t sourcePitch = layout.rowPitch != 0 ? layout.rowPitch : rowBytes;
        const uint64_t destinationPitch = level.rowPitch != 0 ? level.rowPitch : rowBytes;
        for (uint64_t row = 0; row < rows; ++row)
            std::memcpy(destination + row * destinationPitch, pixels + row * sourcePitch, rowBytes);
        endTextureAccess(*staged->texture, gpu.backend, 0);
        result = commitStagedTexture(gpu.backend, GpuUsage_Sampled | GpuUsage_NodeResult | GpuUsage_Exact, *staged);
    } else if (destination != nullptr) {
        endTextureAccess(*staged->texture, gpu.backend, 0);
    }
    releaseTexture(gpu.textures, staged);
    return result;
}

} // namespace korvalith::engine::gpu
