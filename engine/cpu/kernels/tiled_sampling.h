// Tiled sampling for the neighbourhood and sampling kernels (emboss, normal
// map, sharpen, warps, slope blur, axis lookup, distance): where pixel
// (x, y) lies in a tiled image, how a position outside the image wraps or
// clamps by the job's clampBits, one step to a neighbour, and nearest and
// bilinear sampling of fixed-point positions in the four working formats.
//
// An index is kept as two parts that share no bit: the column part c(x) =
// ((x >> 2) << 6) | (x & 3) (bits 0-1 and 6 up) and the row part r(y) =
// ((y >> 4) << (lw + 4)) | ((y & 15) << 2) (bits 2-5 and lw + 4 up), both
// from arithmetic shifts of signed coordinates, so tiledIndex = c | r, a
// wrap is one AND and a step one ADD (tile_order.h holds the same
// encodings for the resample kernels). Positions are signed fixed point
// with F fraction bits (16, 8 or 4 by kernel); pixel centres are not
// offset. Scalar forms serve single samples and the scalar references; the
// SIMD forms work on four positions and gather their pixels by index.
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/kernels/tile_order.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvalith::engine {

// The job's clampBits (the word after the parameter block): the bitwise
// complement of the node's tiling bits; bit 0 clamps x, bit 1 clamps y, a
// clear bit wraps that axis. Other bits are not the sampling's.
inline uint32_t clampBits(const ImageJob& job) { return job.edgeMode & (TilingBit_ClampX | TilingBit_ClampY); }

// Index of pixel (x, y), 0 <= x < 2^lw, in a tiled image of width 2^lw.
constexpr int32_t tiledIndex(int32_t x, int32_t y, uint32_t log2Width) {
    return ((y >> 4) << (log2Width + 4)) | ((x >> 2) << 6) | ((y & 15) << 2) | (x & 3);
}

constexpr int32_t columnPart(int32_t x) { return ((x >> 2) << 6) | (x & 3); }
constexpr int32_t rowPart(int32_t y, uint32_t log2Width) { return ((y >> 4) << (log2Width + 4)) | ((y & 15) << 2); }

// The constants of one sampled image, from its own sizes and the job's
// clampBits. A wrapping axis masks a part modulo the size and never
// reaches its maximum; a clamping axis keeps every bit of the part and
// limits it to 0..maximum.
struct TileAddressing {
    int32_t columnMask, rowMask;
    int32_t columnMaximum, rowMaximum;
    int32_t columnStep, rowStep; // the addends of one step right and one step down
    uint32_t log2Width;
};

constexpr TileAddressing makeTileAddressing(uint32_t log2Width, uint32_t log2Height, uint32_t clamp) {
    const TileWalker walker = makeTileWalker(log2Width, log2Height, clamp & (TilingBit_ClampX | TilingBit_ClampY));
    return {int32_t(walker.xMask),    int32_t(walker.yMask),    walker.xLimit, walker.yLimit,
            int32_t(walker.xPlusOne), int32_t(walker.yPlusOne), log2Width};
}

// A part masked, then limited to 0..maximum (which binds only when the
// axis clamps).
constexpr int32_t limitPart(int32_t part, int32_t mask, int32_t maximum) {
    const int32_t masked = part & mask;
    return masked < 0 ? 0 : masked > maximum ? maximum : masked;
}
constexpr int32_t wrapColumn(const TileAddressing& at, int32_t x) {
    return limitPart(columnPart(x), at.columnMask, at.columnMaximum);
}
constexpr int32_t wrapRow(const TileAddressing& at, int32_t y) {
    return limitPart(rowPart(y, at.log2Width), at.rowMask, at.rowMaximum);
}

// Steps of a wrapped or clamped part: the carry of +61 runs through the
// row bits (set by the addend) into the strip number, that of the row
// addend through the column bits into the tile row; the previous column
// and row borrow the same way with -1 and -4.
constexpr int32_t nextColumn(const TileAddressing& at, int32_t part) {
    return limitPart(part + at.columnStep, at.columnMask, at.columnMaximum);
}
constexpr int32_t nextRow(const TileAddressing& at, int32_t part) {
    return limitPart(part + at.rowStep, at.rowMask, at.rowMaximum);
}
constexpr int32_t previousColumn(const TileAddressing& at, int32_t part) {
    return limitPart(part - 1, at.columnMask, at.columnMaximum);
}
constexpr int32_t previousRow(const TileAddressing& at, int32_t part) {
    return limitPart(part - 4, at.rowMask, at.rowMaximum);
}

// round(p) of F fraction bits, half up (toward +infinity): -0.5 gives 0.
template <uint32_t F> constexpr int32_t roundPosition(int32_t p) { return (p >> F) + ((p >> (F - 1)) & 1); }
// The 8 fraction bits right below the integer part (0..255).
template <uint32_t F> constexpr uint32_t bilinearFraction(int32_t p) {
    return F >= 8 ? uint32_t(p >> (F - 8)) & 255 : uint32_t(p << (8 - F)) & 255;
}

// --- scalar sampling ---

// A pixel of a working format: uint16_t (L16), float (L32F), uint32_t
// (RGBA8, red in the low byte), Rgba32FPixel.
struct Rgba32FPixel {
    float channel[4];
};

template <class Pixel> Pixel readPixel(const TiledImage& image, int32_t index) {
    Pixel pixel;
    std::memcpy(&pixel, static_cast<const uint8_t*>(image.pixels) + int64_t(index) * int64_t(sizeof(Pixel)),
                sizeof(Pixel));
    return pixel;
}

template <class Pixel, uint32_t F>
Pixel sampleNearest(const TiledImage& image, const TileAddressing& at, int32_t px, int32_t py) {
    return readPixel<Pixel>(image, wrapColumn(at, roundPosition<F>(px)) | wrapRow(at, roundPosition<F>(py)));
}

// hi(u W): the upper half of the unsigned 16 x 16-bit product.
constexpr uint32_t highProduct(uint32_t u, uint32_t weight) { return ((u & 0xFFFF) * (weight & 0xFFFF)) >> 16; }

// The 2 x 2 blends of the working formats; fx, fy 0..255.
inline float bilinearFloat(float a, float b, float c, float d, uint32_t fx, uint32_t fy) {
    const float wx = float(fx) * 0.00390625f, wy = float(fy) * 0.00390625f;
    const float top = (b - a) * wx + a, bottom = (d - c) * wx + c;
    return (bottom - top) * wy + top;
}
// 16-bit sums wrap; the results stay in range for 15-bit values.
inline uint16_t bilinearQ15(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fx, uint32_t fy) {
    const uint32_t wx = fx * 257, wy = fy * 257;
    const uint32_t top = (a + highProduct(b, wx) - highProduct(a, wx)) & 0xFFFF;
    const uint32_t bottom = (c + highProduct(d, wx) - highProduct(c, wx)) & 0xFFFF;
    return uint16_t(top + highProduct(bottom, wy) - highProduct(top, wy));
}
// One channel: 8.8 rows blended down, truncated to the byte.
inline uint8_t bilinearByte(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fx, uint32_t fy) {
    const uint32_t top = (256 * a + (b - a) * fx) & 0xFFFF, bottom = (256 * c + (d - c) * fx) & 0xFFFF;
    const uint32_t wy = fy * 257;
    const uint32_t v = (top + highProduct(bottom, wy) - highProduct(top, wy)) & 0xFFFF;
    return uint8_t(v >> 8);
}

// The 2 x 2 neighbourhood at (floor(px), floor(py)), each of its columns
// and rows wrapped or clamped on its own, blended by the fractions.
template <class Pixel, uint32_t F>
Pixel sampleBilinear(const TiledImage& image, const TileAddressing& at, int32_t px, int32_t py) {
    const int32_t x0 = px >> F, y0 = py >> F;
    const uint32_t fx = bilinearFraction<F>(px), fy = bilinearFraction<F>(py);
    const int32_t c0 = wrapColumn(at, x0), c1 = wrapColumn(at, x0 + 1);
    const int32_t r0 = wrapRow(at, y0), r1 = wrapRow(at, y0 + 1);
    const Pixel a = readPixel<Pixel>(image, c0 | r0), b = readPixel<Pixel>(image, c1 | r0);
    const Pixel c = readPixel<Pixel>(image, c0 | r1), d = readPixel<Pixel>(image, c1 | r1);
    if constexpr (sizeof(Pixel) == 2) {
        return bilinearQ15(a, b, c, d, fx, fy);
    } else if constexpr (sizeof(Pixel) == 16) {
        Rgba32FPixel out;
        for (int k = 0; k < 4; ++k)
            out.channel[k] = bilinearFloat(a.channel[k], b.channel[k], c.channel[k], d.channel[k], fx, fy);
        return out;
    } else if constexpr (std::is_same_v<Pixel, float>) {
        return bilinearFloat(a, b, c, d, fx, fy);
    } else {
        uint32_t out = 0;
        for (uint32_t k = 0; k < 32; k += 8)
            out |= uint32_t(bilinearByte(a >> k & 255, b >> k & 255, c >> k & 255, d >> k & 255, fx, fy)) << k;
        return out;
    }
}

// --- four positions at a time ---

// Signed 32-bit lane min and max (SSE2 has none).
inline __m128i maxLanes(__m128i a, __m128i b) { return sse2::selectBits(_mm_cmpgt_epi32(a, b), a, b); }
inline __m128i minLanes(__m128i a, __m128i b) { return sse2::selectBits(_mm_cmplt_epi32(a, b), a, b); }

// The addressing constants of one image broadcast to four lanes.
struct TileAddressingLanes {
    __m128i columnMask, rowMask, columnMaximum, rowMaximum, columnStep, rowStep;
    uint32_t log2Width;
    explicit TileAddressingLanes(const TileAddressing& at)
        : columnMask(_mm_set1_epi32(at.columnMask)), rowMask(_mm_set1_epi32(at.rowMask)),
          columnMaximum(_mm_set1_epi32(at.columnMaximum)), rowMaximum(_mm_set1_epi32(at.rowMaximum)),
          columnStep(_mm_set1_epi32(at.columnStep)), rowStep(_mm_set1_epi32(at.rowStep)), log2Width(at.log2Width) {}
};

inline __m128i columnParts(__m128i x) {
    return _mm_or_si128(_mm_slli_epi32(_mm_srai_epi32(x, 2), 6), _mm_and_si128(x, _mm_set1_epi32(3)));
}
inline __m128i rowParts(__m128i y, uint32_t log2Width) {
    const __m128i tileRows = _mm_sll_epi32(_mm_srai_epi32(y, 4), _mm_cvtsi32_si128(int(log2Width + 4)));
    return _mm_or_si128(tileRows, _mm_slli_epi32(_mm_and_si128(y, _mm_set1_epi32(15)), 2));
}
inline __m128i limitParts(__m128i parts, __m128i mask, __m128i maximum) {
    return minLanes(maxLanes(_mm_and_si128(parts, mask), _mm_setzero_si128()), maximum);
}
// BothWrap: the image wraps on both axes (no clampBits), so the AND alone
// reduces a part and no limit can bind; for the sampling bodies of such
// jobs, which then need no limit tests.
template <bool BothWrap = false> __m128i wrapColumns(const TileAddressingLanes& at, __m128i x) {
    if constexpr (BothWrap) return _mm_and_si128(columnParts(x), at.columnMask);
    return limitParts(columnParts(x), at.columnMask, at.columnMaximum);
}
template <bool BothWrap = false> __m128i wrapRows(const TileAddressingLanes& at, __m128i y) {
    if constexpr (BothWrap) return _mm_and_si128(rowParts(y, at.log2Width), at.rowMask);
    return limitParts(rowParts(y, at.log2Width), at.rowMask, at.rowMaximum);
}
inline __m128i nextColumns(const TileAddressingLanes& at, __m128i parts) {
    return limitParts(_mm_add_epi32(parts, at.columnStep), at.columnMask, at.columnMaximum);
}
inline __m128i nextRows(const TileAddressingLanes& at, __m128i parts) {
    return limitParts(_mm_add_epi32(parts, at.rowStep), at.rowMask, at.rowMaximum);
}

// Pixel indexes of four fixed-point positions, nearest: round half up.
template <uint32_t F, bool BothWrap = false>
__m128i nearestIndexes(const TileAddressingLanes& at, __m128i px, __m128i py) {
    const auto rounded = [](__m128i p) {
        return _mm_add_epi32(_mm_srai_epi32(p, F), _mm_and_si128(_mm_srai_epi32(p, F - 1), _mm_set1_epi32(1)));
    };
    return _mm_or_si128(wrapColumns<BothWrap>(at, rounded(px)), wrapRows<BothWrap>(at, rounded(py)));
}

// The four pixel indexes of the bilinear footprints of four positions
// (top-left, top-right, bottom-left, bottom-right) and their fractions.
struct BilinearFootprint {
    __m128i index[4];
    __m128i fx, fy; // 0..255 in 32-bit lanes
};

template <uint32_t F, bool BothWrap = false>
BilinearFootprint bilinearFootprint(const TileAddressingLanes& at, __m128i px, __m128i py) {
    const __m128i x0 = _mm_srai_epi32(px, F), y0 = _mm_srai_epi32(py, F);
    const __m128i one = _mm_set1_epi32(1), byte = _mm_set1_epi32(255);
    const auto fraction = [&](__m128i p) {
        return _mm_and_si128(F >= 8 ? _mm_srai_epi32(p, F >= 8 ? F - 8 : 0) : _mm_slli_epi32(p, F < 8 ? 8 - F : 0),
                             byte);
    };
    const __m128i c0 = wrapColumns<BothWrap>(at, x0), c1 = wrapColumns<BothWrap>(at, _mm_add_epi32(x0, one));
    const __m128i r0 = wrapRows<BothWrap>(at, y0), r1 = wrapRows<BothWrap>(at, _mm_add_epi32(y0, one));
    return {{_mm_or_si128(c0, r0), _mm_or_si128(c1, r0), _mm_or_si128(c0, r1), _mm_or_si128(c1, r1)},
            fraction(px),
            fraction(py)};
}

// Four float lanes blended as bilinearFloat.
inline __m128 bilinearFloatLanes(__m128 a, __m128 b, __m128 c, __m128 d, __m128i fx, __m128i fy) {
    const __m128 step = _mm_set1_ps(0.00390625f);
    const __m128 wx = _mm_mul_ps(_mm_cvtepi32_ps(fx), step), wy = _mm_mul_ps(_mm_cvtepi32_ps(fy), step);
    const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(b, a), wx), a);
    const __m128 bottom = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(d, c), wx), c);
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(bottom, top), wy), top);
}

// Eight 16-bit lanes blended as bilinearQ15; wx, wy = fraction x 257.
inline __m128i bilinearQ15Lanes(__m128i a, __m128i b, __m128i c, __m128i d, __m128i wx, __m128i wy) {
    const __m128i top = _mm_sub_epi16(_mm_add_epi16(a, _mm_mulhi_epu16(b, wx)), _mm_mulhi_epu16(a, wx));
    const __m128i bottom = _mm_sub_epi16(_mm_add_epi16(c, _mm_mulhi_epu16(d, wx)), _mm_mulhi_epu16(c, wx));
    return _mm_sub_epi16(_mm_add_epi16(top, _mm_mulhi_epu16(bottom, wy)), _mm_mulhi_epu16(top, wy));
}

// Eight byte channels in 16-bit lanes blended as bilinearByte; fx the
// fraction, wy = fraction x 257; results 0..255 in 16-bit lanes.
inline __m128i bilinearByteLanes(__m128i a, __m128i b, __m128i c, __m128i d, __m128i fx, __m128i wy) {
    const __m128i top = _mm_add_epi16(_mm_slli_epi16(a, 8), _mm_mullo_epi16(_mm_sub_epi16(b, a), fx));
    const __m128i bottom = _mm_add_epi16(_mm_slli_epi16(c, 8), _mm_mullo_epi16(_mm_sub_epi16(d, c), fx));
    const __m128i v = _mm_sub_epi16(_mm_add_epi16(top, _mm_mulhi_epu16(bottom, wy)), _mm_mulhi_epu16(top, wy));
    return _mm_srli_epi16(v, 8);
}

} // namespace korvalith::engine
