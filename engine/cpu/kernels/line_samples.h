// Reading along the rows of a tiled source at 16.16 fixed-point positions,
// four output pixels at a time, as the shears and the sheared blurs do: the
// four lanes sit at P, P + 1, P + 2, P + 3 and share one fraction q, so
// lane m blends the pixels at columns i + m and i + m + 1 (i = P >> 16).
// The five pixels i .. i + 4 of a row are gathered by their tile-order
// indices, their columns brought into the row by a wrap or a clamp first,
// so no read leaves the image.
//
// Each format gives its Samples (four pixels in the pixel's own layout),
// the interpolation of its kernels, lane selection and 4 x 4 transposes.
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/kernels/tile_order.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace korvalith::engine {

// A source image as the line readers walk it.
struct LineSource {
    const uint8_t* pixels;
    uint32_t log2Width;
    uint32_t width, height; // powers of two

    // Pixel index of (column, row), both inside the image.
    uint64_t index(uint32_t column, uint32_t row) const {
        return encodeTileX(column) | (uint64_t(row >> 4) << (log2Width + 4)) | uint64_t(row & 15) << 2;
    }
    uint32_t wrapColumn(int64_t column) const { return uint32_t(uint64_t(column) & (width - 1)); }
    uint32_t clampColumn(int64_t column) const {
        return uint32_t(std::clamp<int64_t>(column, 0, int64_t(width) - 1));
    }
};

inline LineSource lineSourceOf(const TiledImage& image) {
    return {static_cast<const uint8_t*>(image.pixels), image.log2Width, 1u << image.log2Width, 1u << image.log2Height};
}

// Position i + q / 65536 of a signed 16.16 value.
struct LinePosition {
    int64_t column;    // floor
    uint32_t fraction; // 0..65535
};
inline LinePosition linePosition(int64_t position) { return {position >> 16, uint32_t(position & 0xFFFF)}; }

// The columns i .. i + 4 of a row, wrapped modulo the width or clamped to
// it, as pixel indices.
struct FiveColumns {
    uint64_t index[5];
};
inline FiveColumns fiveColumns(const LineSource& source, uint32_t row, int64_t column, bool clamp) {
    FiveColumns five;
    for (int m = 0; m < 5; ++m)
        five.index[m] = source.index(clamp ? source.clampColumn(column + m) : source.wrapColumn(column + m), row);
    return five;
}

template <typename T> T loadPixel(const uint8_t* pixels, uint64_t index) {
    T value;
    std::memcpy(&value, pixels + index * sizeof(T), sizeof(T));
    return value;
}

// Four 32-bit pixels (L32F or Rgba8) as one vector, lane m the pixel at
// index[m].
inline __m128i gatherWords4(const uint8_t* pixels, const uint64_t* index) {
    return _mm_setr_epi32(int(loadPixel<uint32_t>(pixels, index[0])), int(loadPixel<uint32_t>(pixels, index[1])),
                          int(loadPixel<uint32_t>(pixels, index[2])), int(loadPixel<uint32_t>(pixels, index[3])));
}

// Lanes 1-3 of a and the new word as lane 3: the next four consecutive pixels.
inline __m128i nextWords(__m128i a, uint32_t word) {
    return _mm_or_si128(_mm_srli_si128(a, 4), _mm_slli_si128(_mm_cvtsi32_si128(int(word)), 12));
}

// 16-bit lanes of a 32-bit lane mask (four lanes in the low half).
inline __m128i narrowMask16(__m128i mask) { return _mm_packs_epi32(mask, mask); }

// Rows r0-r3 of 32-bit pixels become columns (a 4 x 4 transpose).
inline void transposeWords4x4(__m128i (&rows)[4]) {
    const __m128i low01 = _mm_unpacklo_epi32(rows[0], rows[1]), low23 = _mm_unpacklo_epi32(rows[2], rows[3]);
    const __m128i high01 = _mm_unpackhi_epi32(rows[0], rows[1]), high23 = _mm_unpackhi_epi32(rows[2], rows[3]);
    rows[0] = _mm_unpacklo_epi64(low01, low23);
    rows[1] = _mm_unpackhi_epi64(low01, low23);
    rows[2] = _mm_unpacklo_epi64(high01, high23);
    rows[3] = _mm_unpackhi_epi64(high01, high23);
}

// ((a x (65535 - q)) >> 16) + ((b x q) >> 16) on unsigned 16-bit lanes:
// the grey blend without the + 1 bias, so q = 0 gives a x 65535 >> 16.
inline __m128i lerpUnbiasedQ16(__m128i a, __m128i b, __m128i weight) {
    const __m128i inverse = _mm_xor_si128(weight, _mm_set1_epi16(-1));
    return _mm_add_epi16(_mm_mulhi_epu16(a, inverse), _mm_mulhi_epu16(b, weight));
}

// 15-bit grey: four 16-bit pixels in the low half of a vector.
struct L16Line {
    static constexpr uint32_t kPixelBytes = 2;
    using Samples = __m128i;

    static Samples load4(const uint8_t* at) { return sse2::loadLow8(at); }
    static Samples gather4(const uint8_t* pixels, const uint64_t* index) {
        return _mm_setr_epi16(short(loadPixel<uint16_t>(pixels, index[0])), short(loadPixel<uint16_t>(pixels, index[1])),
                              short(loadPixel<uint16_t>(pixels, index[2])), short(loadPixel<uint16_t>(pixels, index[3])),
                              0, 0, 0, 0);
    }
    static Samples lerp(const uint8_t* pixels, const FiveColumns& five, uint32_t fraction) {
        const Samples a = gather4(pixels, five.index);
        const Samples b = _mm_insert_epi16(_mm_srli_epi64(a, 16), loadPixel<uint16_t>(pixels, five.index[4]), 3);
        return lerpUnbiasedQ16(a, b, _mm_set1_epi16(short(fraction)));
    }
    static Samples select(__m128i mask, Samples yes, Samples no) { return sse2::selectBits(narrowMask16(mask), yes, no); }
    static void store4(uint8_t* out, Samples samples) { sse2::storeLow8(out, sse2::clampQ15(samples)); }
    static void transpose4x4(Samples (&rows)[4]) {
        const __m128i low01 = _mm_unpacklo_epi16(rows[0], rows[1]), low23 = _mm_unpacklo_epi16(rows[2], rows[3]);
        const __m128i columns01 = _mm_unpacklo_epi32(low01, low23), columns23 = _mm_unpackhi_epi32(low01, low23);
        rows[0] = columns01;
        rows[1] = _mm_unpackhi_epi64(columns01, columns01);
        rows[2] = columns23;
        rows[3] = _mm_unpackhi_epi64(columns23, columns23);
    }
};

// Floats: one vector of four pixels; a + (b - a) x (q x 2^-16).
struct L32FLine {
    static constexpr uint32_t kPixelBytes = 4;
    using Samples = __m128;

    static Samples load4(const uint8_t* at) { return _mm_loadu_ps(reinterpret_cast<const float*>(at)); }
    static Samples gather4(const uint8_t* pixels, const uint64_t* index) {
        return _mm_castsi128_ps(gatherWords4(pixels, index));
    }
    static Samples lerp(const uint8_t* pixels, const FiveColumns& five, uint32_t fraction) {
        const __m128i a = gatherWords4(pixels, five.index);
        const __m128i b = nextWords(a, loadPixel<uint32_t>(pixels, five.index[4]));
        return sse2::lerpFloat(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _mm_set1_ps(float(fraction) * 0x1p-16f));
    }
    static Samples select(__m128i mask, Samples yes, Samples no) {
        return sse2::selectBits(_mm_castsi128_ps(mask), yes, no);
    }
    static void store4(uint8_t* out, Samples samples) { _mm_storeu_ps(reinterpret_cast<float*>(out), samples); }
    static void transpose4x4(Samples (&rows)[4]) { _MM_TRANSPOSE4_PS(rows[0], rows[1], rows[2], rows[3]); }
};

// Bytes: four RGBA8 pixels; each channel blends as ((a + 1)(65535 - q) >> 16)
// + ((b + 1) q >> 16), never above 255.
struct Rgba8Line {
    static constexpr uint32_t kPixelBytes = 4;
    using Samples = __m128i;

    static Samples load4(const uint8_t* at) { return sse2::loadBytes(at); }
    static Samples gather4(const uint8_t* pixels, const uint64_t* index) { return gatherWords4(pixels, index); }
    static Samples lerp(const uint8_t* pixels, const FiveColumns& five, uint32_t fraction) {
        const __m128i a = gatherWords4(pixels, five.index);
        const __m128i b = nextWords(a, loadPixel<uint32_t>(pixels, five.index[4]));
        const __m128i zero = _mm_setzero_si128(), weight = _mm_set1_epi16(short(fraction));
        return _mm_packus_epi16(sse2::lerpQ16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), weight),
                                sse2::lerpQ16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), weight));
    }
    static Samples select(__m128i mask, Samples yes, Samples no) { return sse2::selectBits(mask, yes, no); }
    static void store4(uint8_t* out, Samples samples) { sse2::storeBytes(out, samples); }
    static void transpose4x4(Samples (&rows)[4]) { transposeWords4x4(rows); }
};

// Four RGBA32F pixels, one vector each; one weight for all channels.
struct Rgba32FLine {
    static constexpr uint32_t kPixelBytes = 16;
    static constexpr uint64_t kConsecutive[4] = {0, 1, 2, 3};
    struct Samples {
        __m128 pixel[4];
    };

    static __m128 loadPixelVector(const uint8_t* pixels, uint64_t index) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(pixels + index * kPixelBytes));
    }
    static Samples load4(const uint8_t* at) { return gather4(at, kConsecutive); }
    static Samples gather4(const uint8_t* pixels, const uint64_t* index) {
        return {{loadPixelVector(pixels, index[0]), loadPixelVector(pixels, index[1]), loadPixelVector(pixels, index[2]),
                 loadPixelVector(pixels, index[3])}};
    }
    static Samples lerp(const uint8_t* pixels, const FiveColumns& five, uint32_t fraction) {
        const __m128 weight = _mm_set1_ps(float(fraction) * 0x1p-16f);
        Samples result;
        __m128 a = loadPixelVector(pixels, five.index[0]);
        for (int m = 0; m < 4; ++m) {
            const __m128 b = loadPixelVector(pixels, five.index[m + 1]);
            result.pixel[m] = sse2::lerpFloat(a, b, weight);
            a = b;
        }
        return result;
    }
    static Samples select(__m128i mask, const Samples& yes, const Samples& no) {
        const __m128 lanes = _mm_castsi128_ps(mask);
        return {{sse2::selectBits(sse2::broadcastLane<0>(lanes), yes.pixel[0], no.pixel[0]),
                 sse2::selectBits(sse2::broadcastLane<1>(lanes), yes.pixel[1], no.pixel[1]),
                 sse2::selectBits(sse2::broadcastLane<2>(lanes), yes.pixel[2], no.pixel[2]),
                 sse2::selectBits(sse2::broadcastLane<3>(lanes), yes.pixel[3], no.pixel[3])}};
    }
    static void store4(uint8_t* out, const Samples& samples) {
        for (int m = 0; m < 4; ++m) _mm_storeu_ps(reinterpret_cast<float*>(out) + 4 * m, samples.pixel[m]);
    }
    static void transpose4x4(Samples (&rows)[4]) {
        for (int r = 0; r < 4; ++r)
            for (int c = r + 1; c < 4; ++c) std::swap(rows[r].pixel[c], rows[c].pixel[r]);
    }
};

} // namespace korvalith::engine
