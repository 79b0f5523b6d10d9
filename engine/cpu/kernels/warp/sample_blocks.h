// Sampling of the warp, directional warp and axis lookup kernels: eight
// fixed-point positions at a time (two rows of four, as a row pair of one
// tile strip holds them), gathered by index from a tiled image of one of
// the four working formats, nearest or bilinear, and stored as the eight
// output pixels of the row pair. Wrapping and clamping of the positions'
// pixels come from the image's TileAddressing (tiled_sampling.h).
//
// Each format is a struct with the same members:
//   Block                 the eight pixels in registers
//   nearest<F, W>(...)    round half up at F fraction bits
//   bilinear<F, W>(...)   the 2 x 2 blend of the format's arithmetic
//   store(out, offset)    the eight pixels at tile pixel offset (upper row
//                         at offset, lower row at offset + 4)
// and the integer formats also
//   averaged<W>(...)      the warp's blend by rounding averages of the
//                         4-bit fraction's bits 3, 2 and 1 (F = 4)
#pragma once

#include "engine/cpu/kernels/tiled_sampling.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace korvalith::engine {

// Positions of a row pair: lanes 0-3 of [0] the upper row, of [1] the lower.
struct PositionPair {
    __m128i x[2], y[2];
};

namespace sampling {

inline const uint8_t* bytesOf(const TiledImage& image) { return static_cast<const uint8_t*>(image.pixels); }

inline void indexesOf(__m128i indexes, int32_t (&out)[4]) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), indexes);
}

// Four 32-bit pixels (RGBA8 words or float bits) by index.
inline __m128i gatherWords(const TiledImage& image, __m128i indexes) {
    int32_t i[4];
    indexesOf(indexes, i);
    const uint8_t* bytes = bytesOf(image);
    uint32_t w[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&w[k], bytes + int64_t(i[k]) * 4, 4);
    return _mm_setr_epi32(int(w[0]), int(w[1]), int(w[2]), int(w[3]));
}

// Eight 16-bit pixels by index, lanes 0-3 from the first four indexes.
inline __m128i gatherQ15(const TiledImage& image, __m128i upper, __m128i lower) {
    int32_t i[2][4];
    indexesOf(upper, i[0]);
    indexesOf(lower, i[1]);
    const uint8_t* bytes = bytesOf(image);
    uint16_t v[8];
    for (int k = 0; k < 8; ++k) std::memcpy(&v[k], bytes + int64_t(i[k >> 2][k & 3]) * 2, 2);
    return _mm_setr_epi16(short(v[0]), short(v[1]), short(v[2]), short(v[3]), short(v[4]), short(v[5]), short(v[6]),
                          short(v[7]));
}

inline __m128 loadRgba32FPixel(const TiledImage& image, int32_t index) {
    return _mm_loadu_ps(reinterpret_cast<const float*>(bytesOf(image) + int64_t(index) * 16));
}

// The rounding-average blend of one axis: lo and hi the two samples, w the
// 4-bit fraction per lane in the lane width of avg. For bit 3 then bit 2
// the mean replaces lo (bit set) or hi (clear); bit 1 set takes the mean
// of what is left, clear takes lo. Bit 0 is ignored.
template <class Average> __m128i averageCascade(__m128i lo, __m128i hi, __m128i bit3, __m128i bit2, __m128i bit1, Average avg) {
    __m128i mean = avg(lo, hi);
    lo = sse2::selectBits(bit3, mean, lo);
    hi = sse2::selectBits(bit3, hi, mean);
    mean = avg(lo, hi);
    lo = sse2::selectBits(bit2, mean, lo);
    hi = sse2::selectBits(bit2, hi, mean);
    return sse2::selectBits(bit1, avg(lo, hi), lo);
}

// Masks of fraction bits 3, 2 and 1 of 32-bit lanes.
struct FractionBits {
    __m128i bit[3];
    explicit FractionBits(__m128i fraction) {
        for (int k = 0; k < 3; ++k) {
            const __m128i b = _mm_set1_epi32(8 >> k);
            bit[k] = _mm_cmpeq_epi32(_mm_and_si128(fraction, b), b);
        }
    }
};

// The 4-bit fraction of 28.4 positions.
inline __m128i fourBitFraction(__m128i position) { return _mm_and_si128(position, _mm_set1_epi32(15)); }

} // namespace sampling

// L16: eight 15-bit values in one vector.
struct Q15Samples {
    using Block = __m128i;

    template <uint32_t F, bool W> static Block nearest(const TiledImage& image, const TileAddressingLanes& at, const PositionPair& p) {
        return sampling::gatherQ15(image, nearestIndexes<F, W>(at, p.x[0], p.y[0]), nearestIndexes<F, W>(at, p.x[1], p.y[1]));
    }
    template <uint32_t F, bool W> static Block bilinear(const TiledImage& image, const TileAddressingLanes& at, const PositionPair& p) {
        const BilinearFootprint upper = bilinearFootprint<F, W>(at, p.x[0], p.y[0]);
        const BilinearFootprint lower = bilinearFootprint<F, W>(at, p.x[1], p.y[1]);
        Block corner[4];
        for (int k = 0; k < 4; ++k) corner[k] = sampling::gatherQ15(image, upper.index[k], lower.index[k]);
        const __m128i scale = _mm_set1_epi16(257);
        const __m128i wx = _mm_mullo_epi16(_mm_packs_epi32(upper.fx, lower.fx), scale);
        const __m128i wy = _mm_mullo_epi16(_mm_packs_epi32(upper.fy, lower.fy), scale);
        return bilinearQ15Lanes(corner[0], corner[1], corner[2], corner[3], wx, wy);
    }
    template <bool W> static Block averaged(const TiledImage& image, const TileAddressingLanes& at, const PositionPair& p) {
        const BilinearFootprint upper = bilinearFootprint<4, W>(at, p.x[0], p.y[0]);
        const BilinearFootprint lower = bilinearFootprint<4, W>(at, p.x[1], p.y[1]);
        Block corner[4];
        for (int k = 0; k < 4; ++k) corner[k] = sampling::gatherQ15(image, upper.index[k], lower.index[k]);
        const sampling::FractionBits wx[2] = {sampling::FractionBits(sampling::fourBitFraction(p.x[0])),
                                              sampling::FractionBits(sampling::fourBitFraction(p.x[1]))};
        const sampling::FractionBits wy[2] = {sampling::FractionBits(sampling::fourBitFraction(p.y[0])),
                                              sampling::FractionBits(sampling::fourBitFraction(p.y[1]))};
        const auto bits16 = [](const sampling::FractionBits (&w)[2], int k) { return _mm_packs_epi32(w[0].bit[k], w[1].bit[k]); };
        const auto avg = [](__m128i a, __m128i b) { return _mm_avg_epu16(a, b); };
        const __m128i x3 = bits16(wx, 0), x2 = bits16(wx, 1), x1 = bits16(wx, 2);
        const __m128i top = sampling::averageCascade(corner[0], corner[1], x3, x2, x1, avg);
        const __m128i bottom = sampling::averageCascade(corner[2], corner[3], x3, x2, x1, avg);
        return sampling::averageCascade(top, bottom, bits16(wy, 0), bits16(wy, 1), bits16(wy, 2), avg);
    }
    static void store(uint8_t* tile, uint32_t offset, const Block& block) { sse2::storeBytes(tile + offset * 2, block); }
};

// L32F: one vector of four floats per row.
struct FloatSamples {
    struct Block {
        __m128 row[2];
    };

    template <uint32_t F, bool W> static Block nearest(const TiledImage& image, const TileAddressingLanes& at, const PositionPair& p) {
        Block block;
        for (int j = 0; j < 2; ++j)
            block.row[j] = _mm_castsi128_ps(sampling::gatherWords(image, nearestIndexes<F, W>(at, p.x[j], p.y[j])));
        return block;
    }
    template <uint32_t F, bool W> static Block bilinear(const TiledImage& image, const TileAddressingLanes& at, const PositionPair& p) {
        Block block;
        for (int j = 0; j < 2; ++j) {
            const BilinearFootprint f = bilinearFootprint<F, W>(at, p.x[j], p.y[j]);
            __m128 corner[4];
            for (int k = 0; k < 4; ++k) corner[k] = _mm_castsi128_ps(sampling::gatherWords(image, f.index[k]));
            block.row[j] = bilinearFloatLanes(corner[0], corner[1], corner[2], corner[3], f.fx, f.fy);
        }
        return block;
    }
    static void store(uint8_t* tile, uint32_t offset, const Block& block) {
        for (int j = 0; j < 2; ++j) _mm_storeu_ps(reinterpret_cast<float*>(tile) + offset + 4 * j, block.row[j]);
    }
};

// Rgba8: one vector of four pixels per row.
struct ByteSamples {
    struct Block {
        __m128i row[2];
    };

    template <uint32_t F, bool W> static Block nearest(const TiledImage& image, const TileAddressingLanes& at, const PositionPair& p) {
        Block block;
        for (int j = 0; j < 2; ++j) block.row[j] = sampling::gatherWords(image, nearestIndexes<F, W>(at, p.x[j], p.y[j]));
        return block;
    }
    // Lanes 0-3 of a 32-bit vector spread over the four channels of their
    // pixels, as 16-bit lanes: pixels 0-1, then pixels 2-3.
    static void spread(__m128i perPixel, __m128i& first, __m128i& second) {
        const __m128i words = sse2::packLow16(perPixel, perPixel);
        const __m128i doubled = _mm_unpacklo_epi16(words, words);
        first = _mm_unpacklo_epi32(doubled, doubled);
        second = _mm_unpackhi_epi32(doubled, doubled);
    }
    template <uint32_t F, bool W> static Block bilinear(const TiledImage& image, const TileAddressingLanes& at, const PositionPair& p) {
        Block block;
        const __m128i zero = _mm_setzero_si128();
        for (int j = 0; j < 2; ++j) {
            const BilinearFootprint f = bilinearFootprint<F, W>(at, p.x[j], p.y[j]);
            __m128i corner[4];
            for (int k = 0; k < 4; ++k) corner[k] = sampling::gatherWords(image, f.index[k]);
            __m128i fx[2], wy[2];
            spread(f.fx, fx[0], fx[1]);
            spread(_mm_mullo_epi16(f.fy, _mm_set1_epi32(257)), wy[0], wy[1]);
            __m128i half[2];
            for (int h = 0; h < 2; ++h) {
                const auto widen = [&](__m128i v) { return h == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero); };
                half[h] = bilinearByteLanes(widen(corner[0]), widen(corner[1]), widen(corner[2]), widen(corner[3]), fx[h],
                                            wy[h]);
            }
            block.row[j] = _mm_packus_epi16(half[0], half[1]);
        }
        return block;
    }
    template <bool W> static Block averaged(const TiledImage& image, const TileAddressingLanes& at, const PositionPair& p) {
        Block block;
        const auto avg = [](__m128i a, __m128i b) { return _mm_avg_epu8(a, b); };
        for (int j = 0; j < 2; ++j) {
            const BilinearFootprint f = bilinearFootprint<4, W>(at, p.x[j], p.y[j]);
            __m128i corner[4];
            for (int k = 0; k < 4; ++k) corner[k] = sampling::gatherWords(image, f.index[k]);
            const sampling::FractionBits wx(sampling::fourBitFraction(p.x[j])), wy(sampling::fourBitFraction(p.y[j]));
            const __m128i top = sampling::averageCascade(corner[0], corner[1], wx.bit[0], wx.bit[1], wx.bit[2], avg);
            const __m128i bottom = sampling::averageCascade(corner[2], corner[3], wx.bit[0], wx.bit[1], wx.bit[2], avg);
            block.row[j] = sampling::averageCascade(top, bottom, wy.bit[0], wy.bit[1], wy.bit[2], avg);
        }
        return block;
    }
    static void store(uint8_t* tile, uint32_t offset, const Block& block) {
        for (int j = 0; j < 2; ++j) sse2::storeBytes(tile + (offset + 4 * j) * 4, block.row[j]);
    }
};

// Rgba32F: one vector of four channels per pixel.
struct Rgba32FSamples {
    struct Block {
        __m128 pixel[8];
    };

    template <uint32_t F, bool W> static Block nearest(const TiledImage& image, const TileAddressingLanes& at, const PositionPair& p) {
        Block block;
        for (int j = 0; j < 2; ++j) {
            int32_t index[4];
            sampling::indexesOf(nearestIndexes<F, W>(at, p.x[j], p.y[j]), index);
            for (int i = 0; i < 4; ++i) block.pixel[4 * j + i] = sampling::loadRgba32FPixel(image, index[i]);
        }
        return block;
    }
    template <uint32_t F, bool W> static Block bilinear(const TiledImage& image, const TileAddressingLanes& at, const PositionPair& p) {
        Block block;
        for (int j = 0; j < 2; ++j) {
            const BilinearFootprint f = bilinearFootprint<F, W>(at, p.x[j], p.y[j]);
            int32_t index[4][4], fx[4], fy[4];
            for (int k = 0; k < 4; ++k) sampling::indexesOf(f.index[k], index[k]);
            sampling::indexesOf(f.fx, fx);
            sampling::indexesOf(f.fy, fy);
            for (int i = 0; i < 4; ++i) {
                __m128 corner[4];
                for (int k = 0; k < 4; ++k) corner[k] = sampling::loadRgba32FPixel(image, index[k][i]);
                block.pixel[4 * j + i] = bilinearFloatLanes(corner[0], corner[1], corner[2], corner[3],
                                                            _mm_set1_epi32(fx[i]), _mm_set1_epi32(fy[i]));
            }
        }
        return block;
    }
    static void store(uint8_t* tile, uint32_t offset, const Block& block) {
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 4; ++i)
                _mm_storeu_ps(reinterpret_cast<float*>(tile) + 4 * (offset + 4 * j + uint32_t(i)), block.pixel[4 * j + i]);
    }
};

} // namespace korvalith::engine
