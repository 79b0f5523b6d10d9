/*
 * Puts the pixels of bitmap nodes into the binary. makeBitmapPiece derives the wanted format from
 * the node word and either hands a block the assembly's own bytes or attaches a
 * DecodeBitmapConvert, which does its work later, in write. There a switch on the format pair
 * picks a byte copy, a vector conversion or the generic route through normalised floats.
 * DecodeBitmapJpeg instead copies its streams undecoded behind their lengths. Both pieces keep
 * pointers to their input, compare by address and length, and must write as many bytes as size()
 * announces.
 */
#include "linker/translate/bitmap_piece.h"

#include "korvalith/engine_binary.h"
#include "linker/assembly/assembly_format.h"
#include "linker/layout/binary_writer.h"
#include "linker/translate/half_float.h"
#include "linker/link_state.h"

#include <array>
#include <cstring>
#include <emmintrin.h>
#include <memory>

namespace korvalith::linker {

namespace {

// As a float this is 65537 / 2^32, and 65535 times it still rounds to exactly 1.0f. The product
// can differ in the last bit from the division in readPixel, for instance for 0x8080, so swapping
// one for the other changes output.
constexpr float kInverse65535 = float(1.0 / 65535.0);
constexpr uint16_t kHalfOne = 0x3C00;

uint16_t loadU16(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}

float loadF32(const uint8_t* at) {
    float value;
    std::memcpy(&value, at, 4);
    return value;
}

void storeU16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, 2); }
void storeF32(uint8_t* at, float value) { std::memcpy(at, &value, 4); }

// A code rather than a number of channels: 2 means three and 3 means four, which readPixel maps
// back.
uint32_t channelCount(uint32_t format) { return format & 3; }

// The channel type bits of a format: 0, 4, 16 or 32.
uint32_t channelType(uint32_t format) { return format & ~3u; }

uint32_t channelBytes(uint32_t format) {
    switch (channelType(format)) {
    case 0:
        return 1;
    case 4:
    case 16:
        return 2;
    case 32:
        return 4;
    default:
        return 0;
    }
}

// One source pixel as normalised R, G, B, A; zeros for an unknown format.
std::array<float, 4> readPixel(const uint8_t* pixel, uint32_t format) {
    std::array<float, 4> rgba{0, 0, 0, 0};
    // Turns away the JPEG codes as well, so the default case below is reached for 32-bit float
    // alone.
    if (bitmapBytesPerPixel(format) == 0) return rgba;
    const uint32_t channels = channelCount(format) == 1 ? 1 : channelCount(format) == 2 ? 3 : 4;
    const uint32_t width = channelBytes(format);
    for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t* at = pixel + c * width;
        switch (channelType(format)) {
        case 0:
            rgba[c] = float(*at) / 255.0f;
            break;
        case 4:
            rgba[c] = float(loadU16(at)) / 65535.0f;
            break;
        case 16:
            rgba[c] = halfToFloat(loadU16(at));
            break;
        default:
            rgba[c] = loadF32(at);
            break;
        }
    }
    if (channels == 1) rgba[1] = rgba[2] = rgba[0];
    if (channels != 4) rgba[3] = 1.0f;
    return rgba;
}

// Clamped to [0, 1] (NaN to 0) and truncated to the integer range.
uint32_t toUnorm(float value, float scale) {
    // A NaN fails the comparison, and the negation brings it here too.
    if (!(value >= 0.0f)) return 0;
    // Infinity stops here as well; converting an out-of-range float to an integer is undefined.
    // Within range the fraction is dropped: 0.5 at scale 255 gives 127.5, stored as 127.
    if (value > 1.0f) return uint32_t(scale);
    return uint32_t(value * scale);
}

void writeChannel(uint8_t* at, float value, uint32_t type) {
    switch (type) {
    case 0:
        *at = uint8_t(toUnorm(value, 255.0f));
        break;
    case 4:
        storeU16(at, uint16_t(toUnorm(value, 65535.0f)));
        break;
    case 16:
        storeU16(at, floatToHalf(value));
        break;
    default:
        storeF32(at, value);
        break;
    }
}

// Fallback for pairs without a case in DecodeBitmapConvert::write, such as RGBA8 to RGBA32F.
void convertGeneric(const uint8_t* source, uint32_t sourceFormat, uint8_t* destination, uint32_t targetFormat,
                    uint64_t pixelCount) {
    const uint32_t sourceStride = bitmapBytesPerPixel(sourceFormat);
    const uint32_t targetStride = bitmapBytesPerPixel(targetFormat);
    const uint32_t type = channelType(targetFormat);
    const uint32_t width = channelBytes(targetFormat);
    const bool grey = channelCount(targetFormat) == 1;
    for (uint64_t i = 0; i < pixelCount; ++i) {
        const std::array<float, 4> rgba = readPixel(source + i * sourceStride, sourceFormat);
        uint8_t* pixel = destination + i * targetStride;
        if (grey) {
            // Plain mean of the three colours with alpha ignored: pure red from RGB8 becomes 1/3,
            // stored as 85 in L8. The order of the additions can decide the last bit of a float
            // result.
            writeChannel(pixel, ((rgba[1] + rgba[0]) + rgba[2]) / 3.0f, type);
        } else {
            // Needs a four-channel target, which holds for each colour entry of
            // bitmapTargetFormat; with three channels the last write would run into the next
            // pixel.
            for (uint32_t c = 0; c < 4; ++c) writeChannel(pixel + c * width, rgba[c], type);
        }
    }
}

// Appends an opaque alpha channel to each pixel of `channelBytes`-wide
// R, G, B channels (grey sources replicate their one channel first).
void expandToRgba(const uint8_t* source, uint64_t pixelCount, uint8_t* destination, uint32_t width, bool fromGrey,
                  const uint8_t* opaque) {
    // Channels are moved as raw bytes, so `opaque` has to point at `width` bytes that mean 1 in
    // the same channel type. With a width of 2, six bytes of RGB become eight of RGBA.
    const uint32_t sourceStride = fromGrey ? width : 3 * width;
    for (uint64_t i = 0; i < pixelCount; ++i) {
        const uint8_t* in = source + i * sourceStride;
        uint8_t* out = destination + i * 4 * width;
        for (uint32_t c = 0; c < 3; ++c) std::memcpy(out + c * width, fromGrey ? in : in + c * width, width);
        std::memcpy(out + 3 * width, opaque, width);
    }
}

// Each byte v becomes the u16 v x 257 = v << 8 | v.
inline void widenBytesTimes257(__m128i bytes, uint8_t* destination) {
    // Interleaving the vector with itself doubles each byte: 0x12 becomes 0x1212. The low half
    // goes first to keep the pixel order. These stores require a 16-byte aligned destination and
    // fill 32 bytes.
    _mm_store_si128(reinterpret_cast<__m128i*>(destination), _mm_unpacklo_epi8(bytes, bytes));
    _mm_store_si128(reinterpret_cast<__m128i*>(destination + 16), _mm_unpackhi_epi8(bytes, bytes));
}

// Eight u16 channels times the float nearest 1/65535.
inline void normaliseU16Channels(__m128i channels, __m128 scale, uint8_t* destination) {
    // Interleaving with zero widens each u16 to a non-negative 32-bit integer, so the signed
    // conversion is exact up to 65535 and the product matches the scalar form.
    const __m128i zero = _mm_setzero_si128();
    const __m128 low = _mm_cvtepi32_ps(_mm_unpacklo_epi16(channels, zero));
    const __m128 high = _mm_cvtepi32_ps(_mm_unpackhi_epi16(channels, zero));
    _mm_store_ps(reinterpret_cast<float*>(destination), _mm_mul_ps(low, scale));
    _mm_store_ps(reinterpret_cast<float*>(destination + 16), _mm_mul_ps(high, scale));
}

bool aligned16(const uint8_t* address) { return (reinterpret_cast<uintptr_t>(address) & 15) == 0; }

} // namespace

uint32_t bitmapBytesPerPixel(uint32_t format) {
    switch (format) {
    case BitmapPixelFormat_L8:
        return 1;
    case BitmapPixelFormat_RGB8:
        return 3;
    case BitmapPixelFormat_RGBA8:
        return 4;
    case BitmapPixelFormat_L16:
    case BitmapPixelFormat_L16F:
        return 2;
    case BitmapPixelFormat_RGB16:
    case BitmapPixelFormat_RGB16F:
        return 6;
    case BitmapPixelFormat_RGBA16:
    case BitmapPixelFormat_RGBA16F:
        return 8;
    case BitmapPixelFormat_L32F:
        return 4;
    case BitmapPixelFormat_RGB32F:
        return 12;
    case BitmapPixelFormat_RGBA32F:
        return 16;
    default:
        return 0;
    }
}

bool isJpegBitmapFormat(uint32_t format) {
    return format == BitmapPixelFormat_Jpeg || format == BitmapPixelFormat_JpegWithAlpha;
}

uint32_t bitmapTargetFormat(bool gpu, bool colour, uint32_t depth) {
    static constexpr uint32_t kTable[2][2][4] = {
        {{BitmapPixelFormat_L16, BitmapPixelFormat_L16, BitmapPixelFormat_L32F, BitmapPixelFormat_L32F},
         {BitmapPixelFormat_RGBA8, BitmapPixelFormat_RGBA32F, BitmapPixelFormat_RGBA32F, BitmapPixelFormat_RGBA32F}},
        {{BitmapPixelFormat_L8, BitmapPixelFormat_L16, BitmapPixelFormat_L16F, BitmapPixelFormat_L32F},
         {BitmapPixelFormat_RGBA8, BitmapPixelFormat_RGBA16, BitmapPixelFormat_RGBA16F, BitmapPixelFormat_RGBA32F}},
    };
    // Masking the depth keeps the index inside the table. The non-GPU half has no L8 and no 16-bit
    // colour: grey at depth 0 becomes L16, and colour at depth 1 becomes RGBA32F.
    return kTable[gpu ? 1 : 0][colour ? 1 : 0][depth & 3];
}

void convertL8ToL16Scalar(std::span<const uint8_t> source, uint8_t* destination) {
    for (size_t i = 0; i < source.size(); ++i) storeU16(destination + 2 * i, uint16_t(source[i] * 257u));
}

void convertL8ToL16(std::span<const uint8_t> source, uint8_t* destination) {
    size_t i = 0;
    if (aligned16(destination)) {
        // With 35 pixels two steps cover 32 and the scalar form does the last 3. An unaligned
        // destination leaves i at 0, so the scalar form takes them all.
        for (; i + 16 <= source.size(); i += 16)
            widenBytesTimes257(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source.data() + i)),
                               destination + 2 * i);
    }
    convertL8ToL16Scalar(source.subspan(i), destination + 2 * i);
}

void convertRgba16ToRgba32FScalar(std::span<const uint8_t> source, uint8_t* destination) {
    for (size_t c = 0; 2 * c + 1 < source.size(); ++c)
        storeF32(destination + 4 * c, float(loadU16(source.data() + 2 * c)) * kInverse65535);
}

void convertRgba16ToRgba32F(std::span<const uint8_t> source, uint8_t* destination) {
    size_t at = 0; // source bytes done
    if (aligned16(destination)) {
        const __m128 scale = _mm_set1_ps(kInverse65535);
        // Each step turns 8 channels, 16 bytes, into 32 bytes, hence the output offset of twice
        // `at`. Five pixels, 40 bytes, take two steps and leave 8 bytes to the scalar form.
        for (; at + 16 <= source.size(); at += 16)
            normaliseU16Channels(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source.data() + at)), scale,
                                 destination + 2 * at);
    }
    convertRgba16ToRgba32FScalar(source.subspan(at), destination + 2 * at);
}

DecodeBitmapConvert::DecodeBitmapConvert(const uint8_t* source, uint32_t sourceFormat, uint32_t targetFormat,
                                         uint64_t pixelCount)
    : source_(source), sourceFormat_(sourceFormat), targetFormat_(targetFormat), pixelCount_(pixelCount),
      size_(pixelCount * bitmapBytesPerPixel(targetFormat)) {}

// Pieces that read the same bytes differently, or another number of them,
// write different pixels: every field takes part.
bool DecodeBitmapConvert::equals(const PieceFillBase& other) const {
    if (other.kind() != PieceKind_BitmapConvert) return false;
    const auto& convert = static_cast<const DecodeBitmapConvert&>(other);
    return convert.source_ == source_ && convert.sourceFormat_ == sourceFormat_ &&
           convert.targetFormat_ == targetFormat_ && convert.pixelCount_ == pixelCount_;
}

// Mixes the same four fields that equals compares, so equal pieces hash alike. The source counts
// by address: the same pixels stored at two places are two different pieces.
uint64_t DecodeBitmapConvert::hash() const {
    const uint64_t h =
        combineHash(combineHash(0, reinterpret_cast<uint64_t>(source_)), uint64_t(int64_t(int32_t(targetFormat_))));
    return combineHash(combineHash(h, sourceFormat_), pixelCount_);
}

void DecodeBitmapConvert::write(BinaryWriter& writer) const {
    uint8_t* out = writer.claim(size_).data();
    const uint64_t sourceBytes = pixelCount_ * bitmapBytesPerPixel(sourceFormat_);
    const std::span<const uint8_t> in(source_, size_t(sourceBytes));
    static constexpr uint8_t kOpaque8 = 0xFF;
    static constexpr uint16_t kOpaque16 = 0xFFFF;
    static constexpr float kOpaque32 = 1.0f;
    const auto* opaque16 = reinterpret_cast<const uint8_t*>(&kOpaque16);
    const auto* halfOne = reinterpret_cast<const uint8_t*>(&kHalfOne);
    const auto* opaque32 = reinterpret_cast<const uint8_t*>(&kOpaque32);
    // The raw format codes stay below 256, so the shifted pair is unique: L8 to L16 is 1 << 8 | 5
    // = 0x105.
    switch (sourceFormat_ << 8 | targetFormat_) {
    case BitmapPixelFormat_L8 << 8 | BitmapPixelFormat_RGBA8:
        return expandToRgba(source_, pixelCount_, out, 1, true, &kOpaque8);
    case BitmapPixelFormat_RGB8 << 8 | BitmapPixelFormat_RGBA8:
        return expandToRgba(source_, pixelCount_, out, 1, false, &kOpaque8);
    case BitmapPixelFormat_L8 << 8 | BitmapPixelFormat_L16:
        return convertL8ToL16(in, out);
    case BitmapPixelFormat_RGB16 << 8 | BitmapPixelFormat_RGBA16:
        return expandToRgba(source_, pixelCount_, out, 2, false, opaque16);
    // Alpha here is the bit pattern of half 1.0; the 0xFFFF used for RGB16 would read as NaN.
    case BitmapPixelFormat_RGB16F << 8 | BitmapPixelFormat_RGBA16F:
        return expandToRgba(source_, pixelCount_, out, 2, false, halfOne);
    case BitmapPixelFormat_RGBA16 << 8 | BitmapPixelFormat_RGBA32F:
        return convertRgba16ToRgba32F(in, out);
    case BitmapPixelFormat_RGB32F << 8 | BitmapPixelFormat_RGBA32F:
        return expandToRgba(source_, pixelCount_, out, 4, false, opaque32);
    default:
        return convertGeneric(source_, sourceFormat_, out, targetFormat_, pixelCount_);
    }
}

// Without a second stream the alpha arguments are dropped, so that pieces differing only in
// ignored values still compare and hash equal.
DecodeBitmapJpeg::DecodeBitmapJpeg(const uint8_t* stream, uint64_t streamLength, const uint8_t* alphaStream,
                                   uint64_t alphaLength, bool twoStreams)
    : stream_(stream), streamLength_(streamLength), alphaStream_(twoStreams ? alphaStream : nullptr),
      alphaLength_(twoStreams ? alphaLength : 0), twoStreams_(twoStreams) {}

// Must match write: streams of 1000 and 200 bytes take 1004 + 204 = 1208, and an empty second
// stream still adds 4.
uint64_t DecodeBitmapJpeg::size() const { return streamLength_ + 4 + (twoStreams_ ? alphaLength_ + 4 : 0); }

bool DecodeBitmapJpeg::equals(const PieceFillBase& other) const {
    if (other.kind() != PieceKind_BitmapJpeg) return false;
    const auto& jpeg = static_cast<const DecodeBitmapJpeg&>(other);
    // The flag takes part because a single stream and a pair whose alpha is null and empty share
    // pointers and lengths, yet differ by one word in the output.
    return jpeg.stream_ == stream_ && jpeg.streamLength_ == streamLength_ && jpeg.alphaStream_ == alphaStream_ &&
           jpeg.alphaLength_ == alphaLength_ && jpeg.twoStreams_ == twoStreams_;
}

uint64_t DecodeBitmapJpeg::hash() const {
    const uint64_t h =
        combineHash(combineHash(0, reinterpret_cast<uint64_t>(stream_)), reinterpret_cast<uint64_t>(alphaStream_));
    return combineHash(combineHash(combineHash(h, streamLength_), alphaLength_), twoStreams_ ? 1 : 0);
}

void DecodeBitmapJpeg::write(BinaryWriter& writer) const {
    writer.u32(uint32_t(streamLength_));
    if (twoStreams_) writer.u32(uint32_t(alphaLength_));
    writer.bytes({stream_, size_t(streamLength_)});
    // A length of 0 covers both the single-stream case and an empty alpha stream. The first
    // stream's bytes start at offset 4 for one stream and at 8 for two.
    if (alphaLength_ != 0) writer.bytes({alphaStream_, size_t(alphaLength_)});
}

uint32_t makeBitmapPiece(LinkState& link, uint32_t nodeWord, const uint8_t* pixels, uint32_t sourceFormat,
                         KorvalithLinkerMetrics& metrics) {
    const uint32_t target = bitmapTargetFormat(link.target.isGpu(), binary::isColorKind(NodeWord::kind.get(nodeWord)),
                                               NodeWord::bitDepth.get(nodeWord));
    // The node word holds base-2 logarithms, so the sides multiply by adding: 256 x 64 gives 1 <<
    // (8 + 6) = 16384. The 64-bit one leaves room for counts of 2^32 and more.
    const uint64_t pixelCount = uint64_t(1)
                                << (NodeWord::log2Width.get(nodeWord) + NodeWord::log2Height.get(nodeWord));
    metrics.bitmapPixelCount += uint32_t(pixelCount);
    BinaryBlock& block = link.piecePool.newBlock(korvalith::binary::kPieceAlignment);
    if (sourceFormat == target) {
        block.setExternal(pixels, pixelCount * bitmapBytesPerPixel(sourceFormat));
    } else {
        block.setPiece(std::make_unique<DecodeBitmapConvert>(pixels, sourceFormat, target, pixelCount));
    }
    return link.appendPiece(block);
}

} // namespace korvalith::linker
