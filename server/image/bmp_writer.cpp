#include "server/image/bmp_writer.h"

#include "server/image/channel_order.h"
#include "server/image/output_file.h"
#include "server/image/output_formats.h"

#include <array>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>
#include <limits>

namespace Korvalith::QVR::FreeImage {

namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kGreyPaletteEntries = 256;
// 72 dots per inch, the resolution FreeImage gives every bitmap it makes.
constexpr uint32_t kPixelsPerMeter = 2835;

bool isGrey(const OutputTexture& texture) { return texture.layoutType == 1; }

uint32_t bitsPerPixelOf(const OutputTexture& texture) { return isGrey(texture) ? 8 : 32; }

// Rows are padded to whole 32-bit words.
uint64_t pitchOf(const OutputTexture& texture) {
    return (uint64_t(texture.width) * bitsPerPixelOf(texture) + 31) / 32 * 4;
}

uint32_t paletteBytesOf(const OutputTexture& texture) { return isGrey(texture) ? kGreyPaletteEntries * 4 : 0; }

uint64_t fileBytesOf(const OutputTexture& texture) {
    return kFileHeaderBytes + kInfoHeaderBytes + paletteBytesOf(texture) + pitchOf(texture) * texture.height;
}

void put16(unsigned char*& at, uint32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at += 2;
}

void put32(unsigned char*& at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
    at += 4;
}

void writeHeaders(const OutputTexture& texture, Files::OutputFile& file) {
    const uint32_t colours = isGrey(texture) ? kGreyPaletteEntries : 0;
    unsigned char* at = file.append(kFileHeaderBytes + kInfoHeaderBytes);
    *at++ = 'B';
    *at++ = 'M';
    put32(at, uint32_t(fileBytesOf(texture)));
    put32(at, 0); // two reserved words
    put32(at, kFileHeaderBytes + kInfoHeaderBytes + paletteBytesOf(texture));
    put32(at, kInfoHeaderBytes);
    put32(at, texture.width);
    put32(at, texture.height); // positive: the bottom row comes first
    put16(at, 1);              // planes
    put16(at, bitsPerPixelOf(texture));
    put32(at, 0); // uncompressed
    put32(at, 0); // image size, which may be 0 when uncompressed
    put32(at, kPixelsPerMeter);
    put32(at, kPixelsPerMeter);
    put32(at, colours); // colours used
    put32(at, colours); // colours important
    if (!isGrey(texture)) return;
    unsigned char* palette = file.append(paletteBytesOf(texture));
    for (uint32_t level = 0; level < kGreyPaletteEntries; ++level, palette += 4) {
        palette[0] = palette[1] = palette[2] = uint8_t(level);
        palette[3] = 0;
    }
}

// Four pixels of red, green, blue, alpha bytes as blue, green, red, alpha.
inline __m128i swapRedAndBlue4(__m128i pixels) {
    const __m128i greenAndAlpha = _mm_set1_epi32(int32_t(0xFF00FF00u));
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    const __m128i red = _mm_and_si128(pixels, lowByte);
    const __m128i blue = _mm_and_si128(_mm_srli_epi32(pixels, 16), lowByte);
    return _mm_or_si128(_mm_and_si128(pixels, greenAndAlpha), _mm_or_si128(blue, _mm_slli_epi32(red, 16)));
}

// One engine row of red, green, blue, alpha bytes in memory order as blue,
// green, red, alpha: the common case. Neither side is aligned (the file's
// rows follow its 54 bytes of headers).
void swapRedAndBlue(const uint8_t* source, uint32_t width, unsigned char* line) {
    size_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + 4 * x), swapRedAndBlue4(pixels));
    }
    for (; x < width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, source + 4 * x, 4);
        pixel = (pixel & 0xFF00FF00u) | (pixel >> 16 & 0xFFu) | (pixel & 0xFFu) << 16;
        std::memcpy(line + 4 * x, &pixel, 4);
    }
}

// The same with one byte shuffle for eight pixels at a time: the SSE2 form
// takes four shifts and masks for four, and the conversion, whose rows
// come from memory and go to the file's buffer in the cache, is bound by
// its instructions rather than by the memory. A tail of fewer than eight
// pixels takes the SSE2 form.
__attribute__((target("avx2"))) void swapRedAndBlueWide(const uint8_t* source, uint32_t width, unsigned char* line) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, //
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4 * x));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4 * x + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + 4 * x), _mm256_shuffle_epi8(low, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + 4 * x + 32), _mm256_shuffle_epi8(high, order));
    }
    if (x + 8 <= width) {
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4 * x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + 4 * x), _mm256_shuffle_epi8(pixels, order));
        x += 8;
    }
    swapRedAndBlue(source + 4 * x, uint32_t(width - x), line + 4 * x);
}

// Whether the processor has AVX2 (and the system saves its registers).
// Found once.
bool wideSwapAvailable() {
#if defined(__clang__)
    return false;
#else
    static const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return available;
#endif
}

// The file takes the rows from the last up, and the processor's own
// prefetch, which follows a run of reads forward inside a page, does not
// find the start of each row above: the rows kRowsAhead above the one being
// written are fetched while it is.
constexpr uint32_t kRowsAhead = 2;
constexpr size_t kCacheLineBytes = 64;

void prefetchRow(const uint8_t* row, size_t bytes) {
    for (size_t at = 0; at < bytes; at += kCacheLineBytes)
        _mm_prefetch(reinterpret_cast<const char*>(row + at), _MM_HINT_T0);
}

// Any 8-bit colour row: each channel from its memory component, alpha
// opaque for layout 6 and for three-channel pixels.
void colourRow(const uint8_t* source, uint32_t width, uint32_t channels, const std::array<uint32_t, 4>& component,
               bool opaque, unsigned char* line) {
    for (uint32_t x = 0; x < width; ++x, source += channels, line += 4) {
        line[0] = source[component[2]];
        line[1] = source[component[1]];
        line[2] = source[component[0]];
        line[3] = opaque ? 0xFF : source[component[3]];
    }
}

} // namespace

bool writesBmpDirectly(const OutputTexture& texture) {
    if (getFormat(texture.formatName) != FIF_BMP || texture.outputDepth != 8 || texture.sourceDepth != 8) return false;
    if (texture.pixels == nullptr || texture.width == 0 || texture.height == 0) return false;
    if (isHalfFloat(texture.channelFormat)) return false;
    // The file's sizes are 32-bit fields.
    if (fileBytesOf(texture) > std::numeric_limits<uint32_t>::max()) return false;
    // A row goes through the file's buffer in one piece.
    if (pitchOf(texture) > Files::OutputFile::kBufferBytes) return false;
    const uint32_t limits = writerLimits(texture.formatName);
    switch (texture.layoutType) {
    case 1: return getChannels(texture) == 1 && (limits & WriterLimit_NoGrey) == 0;
    case 6: return getChannels(texture) == 3 && (limits & WriterLimit_NoAlpha) == 0;
    case 9: return getChannels(texture) == 4 && (limits & WriterLimit_NoAlpha) == 0;
    default: return false;
    }
}

void writeBmp(const OutputTexture& texture, Files::OutputFile& file) {
    writeHeaders(texture, file);
    const uint32_t channels = getChannels(texture);
    const std::array<uint32_t, 4> component = channelComponents(texture.channelOrder, channels);
    const bool identity = component == std::array<uint32_t, 4>{0, 1, 2, 3};
    const size_t pitch = size_t(pitchOf(texture));
    const size_t sourcePitch = size_t(texture.width) * channels;
    const auto* pixels = static_cast<const uint8_t*>(texture.pixels);
    const auto swapRow = wideSwapAvailable() ? swapRedAndBlueWide : swapRedAndBlue;
    for (uint32_t row = texture.height; row-- > 0;) {
        const uint8_t* source = pixels + row * sourcePitch;
        if (row >= kRowsAhead) prefetchRow(source - kRowsAhead * sourcePitch, sourcePitch);
        unsigned char* line = file.append(pitch);
        if (isGrey(texture)) {
            // Grey drawn into all three colours converts back to itself.
            std::memcpy(line, source, texture.width);
            std::memset(line + texture.width, 0, pitch - texture.width);
        } else if (channels == 4 && identity && texture.layoutType == 9) {
            swapRow(source, texture.width, line);
        } else {
            colourRow(source, texture.width, channels, component, texture.layoutType == 6, line);
        }
    }
}

} // namespace Korvalith::QVR::FreeImage
