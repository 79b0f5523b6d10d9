/*
 * Makes a TiledImage from an input record of the host. JPEG data is measured by its frame header
 * and queued for decoding. Other formats are looked up as a HostFormat, which names the image
 * format and the conversion. Their pixels are then either borrowed in place or written row by row
 * into a linear image whose sides are rounded up to powers of two. Failure gives null, and an
 * image already made is released first.
 */
#include "engine/cpu/host_image_import.h"

#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "engine/core/jpeg/jpeg_stream.h"
#include "engine/cpu/block_codec/block_codec.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/cpu_images.h"
#include "korvalith/half_float.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>

namespace korvalith::engine {

namespace {

// How one host pixel (or 4x4 block) becomes a pixel of the linear image.
enum class Source : uint8_t {
    Raw,     // copied as it is
    Bytes8,  // 8-bit channels picked by the channel order
    Grey8,   // 8-bit grey widened to 16 bits, v x 257
    Unorm16, // 16-bit channels to floats, v x 65537 / 2^32
    Half,    // half floats widened exactly
    Float32, // three floats and alpha 1
};

// Raw entries leave channels at 0 and alphaStored false, because no converter reads them.
struct HostFormat {
    uint8_t imageFormat; // ImageFormat code of the linear image
    uint8_t sourceBytes; // host bytes a pixel, or a 4x4 block
    Source source;
    uint8_t channels;    // channels a host pixel holds (non-raw sources)
    bool alphaStored;    // the fourth channel is alpha (else opaque)
};

std::optional<HostFormat> hostFormatOf(uint32_t pixelFormat) {
    // The mask drops bits 5 and 7 and everything above, so 0x24 is handled like 4.
    switch (pixelFormat & 0x5F) {
    case 0: return HostFormat{ImageFormat_Rgba8, 4, Source::Bytes8, 4, true};
    case 4: return HostFormat{ImageFormat_Rgba8, 4, Source::Bytes8, 4, false};
    case 8: return HostFormat{ImageFormat_Rgba8, 3, Source::Bytes8, 3, false};
    case 1: return HostFormat{ImageFormat_BC1, 8, Source::Raw, 0, false};
    case 5:
    case 9: return HostFormat{ImageFormat_BC2, 16, Source::Raw, 0, false};
    case 13:
    case 17: return HostFormat{ImageFormat_BC3, 16, Source::Raw, 0, false};
    case 25: return HostFormat{ImageFormat_BC4, 8, Source::Raw, 0, false};
    case 21: return HostFormat{ImageFormat_BC5, 16, Source::Raw, 0, false};
    case 12: return HostFormat{ImageFormat_L16, 1, Source::Grey8, 1, false};
    case 28: return HostFormat{ImageFormat_L16, 2, Source::Raw, 0, false};
    case 16: return HostFormat{ImageFormat_Rgba32F, 8, Source::Unorm16, 4, true};
    case 20: return HostFormat{ImageFormat_Rgba32F, 8, Source::Unorm16, 4, false};
    case 24: return HostFormat{ImageFormat_Rgba32F, 6, Source::Unorm16, 3, false};
    case 64:
    case 68: return HostFormat{ImageFormat_Rgba32F, 16, Source::Raw, 0, false};
    // Three floats a pixel: widened, since reading them as four would run
    // past the host's rows.
    case 72: return HostFormat{ImageFormat_Rgba32F, 12, Source::Float32, 3, false};
    case 76: return HostFormat{ImageFormat_L32F, 4, Source::Raw, 0, false};
    case 80: return HostFormat{ImageFormat_Rgba32F, 8, Source::Half, 4, true};
    case 84: return HostFormat{ImageFormat_Rgba32F, 8, Source::Half, 4, false};
    case 88: return HostFormat{ImageFormat_Rgba32F, 6, Source::Half, 3, false};
    case 92: return HostFormat{ImageFormat_L32F, 2, Source::Half, 1, false};
    default: return std::nullopt;
    }
}

// Two bits for each output channel, lowest first: 0xE4 is 11 10 01 00, so channel c comes from
// position c.
constexpr uint32_t kIdentityOrder = 0xE4;

// Rounds up to a power of two of at least 16: 10 gives 4, 17 gives 5 and 1920 gives 11 (2048). The
// side must not be 0, as side - 1 would wrap to a width of 32 bits.
uint32_t log2Side(uint32_t side) { return std::max<uint32_t>(4, uint32_t(std::bit_width(side - 1))); }
// True exactly when log2Side adds nothing. A side of 8 fails although it is a power of two, since
// its image is 16 wide.
bool isPowerOfTwoSide(uint32_t side) { return side >= 16 && std::has_single_bit(side); }

// Units (pixels or 4x4 blocks) of a side.
uint32_t unitsOf(uint32_t side, bool blocks) { return blocks ? (side + 3) / 4 : side; }

float unorm16(const uint8_t* at) {
    uint16_t value;
    // Copied rather than read through a cast pointer, as host pixels need not be aligned for the
    // type.
    std::memcpy(&value, at, 2);
    // 65535 x 65537 is 2^32 - 1, which still fits 32 bits and rounds to 2^32 as a float, so full
    // scale becomes exactly 1.0.
    return float(uint32_t(value) * 65537u) * 0x1p-32f;
}
float half(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, 2);
    return halfToFloat(value);
}
float float32(const uint8_t* at) {
    float value;
    std::memcpy(&value, at, 4);
    return value;
}

// Floats of one pixel: stored channels in order, alpha 1 unless stored.
template <float (*Read)(const uint8_t*), uint32_t Bytes>
void floatPixel(const HostFormat& format, const uint8_t* source, uint8_t* destination) {
    float values[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // With four channels and no stored alpha only three are read, which leaves the preset 1.0 in
    // place.
    const uint32_t read = format.channels == 4 && !format.alphaStored ? 3 : format.channels;
    for (uint32_t c = 0; c < read; ++c) values[c] = Read(source + Bytes * c);
    // One channel goes to an L32F pixel of 4 bytes; writing all four floats would run over its
    // neighbours.
    std::memcpy(destination, values, format.channels == 1 ? 4 : 16);
}

// One instance per Source, so the choice of conversion is made at compile time and not for each
// pixel.
template <Source S> void convertRow(const HostFormat& format, uint32_t order, const uint8_t* source,
                                    uint8_t* destination, uint32_t units) {
    for (uint32_t x = 0; x < units; ++x, source += format.sourceBytes) {
        if constexpr (S == Source::Bytes8) {
            // A position past the pixel's bytes (the fourth of RGB8) reads 255.
            for (uint32_t c = 0; c < 4; ++c) {
                // An order of 0xC6 (11 00 01 10) takes channel 0 from position 2 and channel 2
                // from position 0, which swaps red and blue.
                const uint32_t from = (order >> (2 * c)) & 3;
                const bool opaque = (c == 3 && !format.alphaStored) || from >= format.channels;
                destination[4 * x + c] = opaque ? 255 : source[from];
            }
        } else if constexpr (S == Source::Grey8) {
            // Repeats the byte in both halves: 0x80 becomes 0x8080 and 255 becomes 65535.
            const uint16_t value = uint16_t(source[0] * 257u);
            std::memcpy(destination + 2 * x, &value, 2);
        } else if constexpr (S == Source::Unorm16) {
            floatPixel<unorm16, 2>(format, source, destination + 16 * x);
        } else if constexpr (S == Source::Half) {
            floatPixel<half, 2>(format, source, destination + (format.channels == 1 ? 4 : 16) * x);
        } else if constexpr (S == Source::Float32) {
            floatPixel<float32, 4>(format, source, destination + 16 * x);
        }
    }
}

using RowConverter = void (*)(const HostFormat&, uint32_t, const uint8_t*, uint8_t*, uint32_t);

RowConverter rowConverterOf(Source source) {
    switch (source) {
    case Source::Bytes8: return convertRow<Source::Bytes8>;
    case Source::Grey8: return convertRow<Source::Grey8>;
    case Source::Unorm16: return convertRow<Source::Unorm16>;
    case Source::Half: return convertRow<Source::Half>;
    case Source::Float32: return convertRow<Source::Float32>;
    // Raw has no converter; transferRows takes the null as its sign to copy whole rows.
    default: return nullptr;
    }
}

// The host's rows into the image's rows: raw rows copied, others converted.
void transferRows(const HostFormat& format, uint32_t order, const uint8_t* pixels, uint32_t width, uint32_t height,
                  TiledImage& image) {
    const bool blocks = isBlockFormat(format.imageFormat);
    const uint32_t units = unitsOf(width, blocks), rows = unitsOf(height, blocks);
    // Host rows are taken as tightly packed. The 64-bit type keeps y * sourcePitch below from
    // overflowing.
    const uint64_t sourcePitch = uint64_t(units) * format.sourceBytes;
    // Divides the image's bytes by its row count, which for blocks is a quarter of the height: at
    // log2Height 6 the shift is 6 for pixels and 4 for blocks. log2Side gives at least 4, so the
    // shift stays positive.
    const uint64_t pitch = imageByteSize(image) >> (image.log2Height - (blocks ? 2 : 0));
    auto* destination = static_cast<uint8_t*>(image.pixels);
    const RowConverter convert = rowConverterOf(format.source);
    // Covers the host's rows only; importHostImage has already zeroed the padding to the right and
    // below.
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* from = pixels + y * sourcePitch;
        uint8_t* to = destination + y * pitch;
        if (convert == nullptr) std::memcpy(to, from, sourcePitch);
        else convert(format, order, from, to, units);
    }
}

// The host's stream up to its end of image, within what the host says it
// handed over and the engine's bound (the interface's limit).
std::span<const uint8_t> hostJpegStream(const KorvalithInputImageDesc& record, const uint8_t* data) {
    const uint64_t limit = KorvalithJpegDataMaxBytes;
    // A dataLength of 0 counts as not given, and then only the limit bounds the search for the
    // end.
    const uint64_t handedOver = record.dataLength != 0 ? std::min<uint64_t>(record.dataLength, limit) : limit;
    const std::span<const uint8_t> bounded(data, size_t(handedOver));
    return bounded.first(size_t(jpeg::findJpegEnd(bounded)));
}

TiledImage* importJpegData(KorvalithHandle_& handle, KorvalithInputImageDesc& record, const uint8_t* data) {
    const std::span<const uint8_t> stream = hostJpegStream(record, data);
    uint32_t width = 0, height = 0, components = 0;
    if (stream.empty() || !jpeg::readJpegFrameHeader(stream, width, height, components)) return nullptr;
    if (width > kMaxHostImageSide || height > kMaxHostImageSide) return nullptr;
    // The stream's own size replaces the record's, so the caller sees the real dimensions after
    // the import.
    record.width = width;
    record.height = height;
    TiledImage* image = newImage(handle, log2Side(width), log2Side(height), ImageFormat_Rgba8);
    if (image != nullptr && queueJpegDecode(handle, stream, JpegStream_Colour, *image)) return image;
    // Also reached when newImage returned null, so this call has to accept a null image.
    releaseNodeImage(handle, image);
    return nullptr;
}

} // namespace

KorvalithTexture_ hostTextureOf(const KorvalithInputImageDesc& record) {
    KorvalithTexture_ texture;
    static_assert(sizeof(texture) == sizeof(record.reserved0));
    // The host texture is kept inside the record's reserved bytes; copying it out avoids reading
    // them through a pointer of another type.
    std::memcpy(&texture, record.reserved0, sizeof texture);
    return texture;
}

TiledImage* importHostImage(KorvalithHandle_& handle, KorvalithInputImageDesc& record) {
    const KorvalithTexture_ texture = hostTextureOf(record);
    const auto* pixels = static_cast<const uint8_t*>(texture.buffer);
    if (pixels == nullptr) return nullptr;
    // Tested before the size checks because a JPEG takes its size from the stream, not from the
    // record.
    if ((record.pixelFormat & 0x5F) == kHostPixelFormatJpeg) return importJpegData(handle, record, pixels);
    const std::optional<HostFormat> format = hostFormatOf(record.pixelFormat);
    const uint32_t width = record.width, height = record.height;
    if (!format || width == 0 || height == 0 || width > kMaxHostImageSide || height > kMaxHostImageSide) return nullptr;
    // 0 means no order was given. Used as it is, it would fill every channel from position 0.
    const uint32_t order = texture.channelOrder != 0 ? texture.channelOrder : kIdentityOrder;
    HostFormat effective = *format;
    // In this case the conversion would reproduce its input, so the pixels can be copied or even
    // borrowed. Without stored alpha the 255 must still be written.
    if (effective.source == Source::Bytes8 && effective.alphaStored && order == kIdentityOrder)
        effective.source = Source::Raw;

    TiledImage* image =
        newImage(handle, log2Side(width), log2Side(height), uint8_t(effective.imageFormat | ImageFormat_Linear));
    if (image == nullptr) return nullptr;
    const bool padded = !isPowerOfTwoSide(width) || !isPowerOfTwoSide(height);
    const bool aligned = reinterpret_cast<uintptr_t>(pixels) % kImagePixelAlignment == 0;
    // Borrowing needs the host's layout to equal the image's and the address to suit SIMD access.
    // An aligned 1024x512 raw image is used in place, while one of 1000x512 is copied into
    // 1024x512.
    if (effective.source == Source::Raw && !padded && aligned) {
        setImagePixels(*image, const_cast<uint8_t*>(pixels)); // the host's, until unlock
        return image;
    }
    if (!allocateImagePixels(handle, *image)) {
        releaseNodeImage(handle, image);
        return nullptr;
    }
    // Clears what the host's rows will not cover. Without padding the rows fill the whole image,
    // so the step is skipped.
    if (padded) std::memset(image->pixels, 0, imageByteSize(*image));
    transferRows(effective, order, pixels, width, height, *image);
    return image;
}

} // namespace korvalith::engine
