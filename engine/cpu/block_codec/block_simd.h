// SSE2 steps the block encoders and decoders share. A block travels as its
// four rows of four RGBA8 pixels, one 16-byte vector per row; pixel i of
// the block is dword i % 4 of row i / 4.
#pragma once

#include "engine/cpu/block_codec/block_codec.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace korvalith::engine::block {

using BlockRows = __m128i[4];

inline void loadBlockRows(const uint8_t* const (&rows)[4], BlockRows& out) {
    for (uint32_t r = 0; r < 4; ++r) out[r] = sse2::loadBytes(rows[r]);
}

// Byte-wise minimum or maximum over the 16 pixels, in every dword.
inline __m128i blockMinimum(const BlockRows& rows) {
    __m128i m = _mm_min_epu8(_mm_min_epu8(rows[0], rows[1]), _mm_min_epu8(rows[2], rows[3]));
    m = _mm_min_epu8(m, _mm_shuffle_epi32(m, 0x4E));
    return _mm_min_epu8(m, _mm_shuffle_epi32(m, 0xB1));
}
inline __m128i blockMaximum(const BlockRows& rows) {
    __m128i m = _mm_max_epu8(_mm_max_epu8(rows[0], rows[1]), _mm_max_epu8(rows[2], rows[3]));
    m = _mm_max_epu8(m, _mm_shuffle_epi32(m, 0x4E));
    return _mm_max_epu8(m, _mm_shuffle_epi32(m, 0xB1));
}

inline uint32_t channelOf(uint32_t word, uint32_t channel) { return (word >> (8 * channel)) & 0xFF; }

// Sums over the pixels of (R - cR)(B - cB), (R - cR)(G - cG) and
// (G - cG)(B - cB), as exact signed 32-bit integers. centre: R, G, B in
// bytes 0-2 of the word.
struct Covariances {
    int32_t rb, rg, gb;
};
inline Covariances blockCovariances(const BlockRows& rows, uint32_t centre) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i centre16 = _mm_unpacklo_epi8(_mm_set1_epi32(int32_t(centre & 0xFFFFFF)), zero);
    // (0, -1, 0, -1) and (-1, 0, 0, 0) per pixel: keep dB, dG of the
    // partner in lanes 0 and 2, and dR in lane 1.
    const __m128i keepEven = _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1);
    const __m128i keepSecond = _mm_set_epi16(0, 0, -1, 0, 0, 0, -1, 0);
    __m128i rbGb = zero, rg = zero;
    for (uint32_t r = 0; r < 4; ++r) {
        for (const __m128i half : {_mm_unpacklo_epi8(rows[r], zero), _mm_unpackhi_epi8(rows[r], zero)}) {
            const __m128i d = _mm_sub_epi16(half, centre16); // alpha lanes are don't-care
            // (dB, dA, dG, dA) masked to (dB, 0, dG, 0): lane pairs give dR dB and dB dG.
            __m128i partner = _mm_shufflehi_epi16(_mm_shufflelo_epi16(d, 0xD6), 0xD6);
            rbGb = _mm_add_epi32(rbGb, _mm_madd_epi16(d, _mm_and_si128(partner, keepEven)));
            // (0, dR, 0, 0): lane pair 0 gives dG dR.
            partner = _mm_shufflehi_epi16(_mm_shufflelo_epi16(d, 0x00), 0x00);
            rg = _mm_add_epi32(rg, _mm_madd_epi16(d, _mm_and_si128(partner, keepSecond)));
        }
    }
    alignas(16) int32_t a[4], b[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(a), rbGb);
    _mm_store_si128(reinterpret_cast<__m128i*>(b), rg);
    return {a[0] + a[2], b[0] + b[2], a[1] + a[3]};
}

// Which of red and green run against blue along the block's diagonal.
struct Reversal {
    bool red, green;
};
inline Reversal reversedChannels(const Covariances& s) {
    const auto magnitude = [](int32_t v) { return v < 0 ? -v : v; };
    const int32_t wRB = magnitude(2 * s.rb), wRG = magnitude(8 * s.rg), wGB = magnitude(4 * s.gb);
    const int32_t smallest = wRB < wRG ? (wRB < wGB ? wRB : wGB) : (wRG < wGB ? wRG : wGB);
    Reversal reversal{};
    reversal.red = wRB == smallest ? (s.rg < 0) != (s.gb < 0) : s.rb < 0;
    reversal.green = wGB == smallest && wRB != smallest ? (s.rg < 0) != (s.rb < 0) : s.gb < 0;
    return reversal;
}

inline uint16_t packEndpoint(uint32_t red, uint32_t green, uint32_t blue) {
    return uint16_t((red >> 3) << 11 | (green >> 2) << 5 | (blue >> 3));
}

// 16 bytes of one channel (0 R .. 3 A) of the block, in pixel order.
inline __m128i channelBytes(const BlockRows& rows, uint32_t channel) {
    const __m128i mask = _mm_set1_epi32(0xFF);
    const __m128i shift = _mm_cvtsi32_si128(int32_t(8 * channel));
    __m128i c[4];
    for (uint32_t r = 0; r < 4; ++r) c[r] = _mm_and_si128(_mm_srl_epi32(rows[r], shift), mask);
    return _mm_packus_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3]));
}

// Sixteen 2-bit indices, one per byte in pixel order, as the 32-bit index
// word (pixel i in bits 2i, 2i + 1).
inline uint32_t packIndices2(__m128i indices) {
    __m128i x = _mm_and_si128(_mm_or_si128(indices, _mm_srli_epi16(indices, 6)), _mm_set1_epi16(0x000F));
    x = _mm_and_si128(_mm_or_si128(x, _mm_srli_epi32(x, 12)), _mm_set1_epi32(0xFF));
    x = _mm_packs_epi32(x, x);
    return uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(x, x)));
}

// Sixteen 3-bit indices, one per byte in pixel order, as the 48-bit index
// field (pixel i in bits 3i to 3i + 2).
inline uint64_t packIndices3(__m128i indices) {
    __m128i x = _mm_and_si128(_mm_or_si128(indices, _mm_srli_epi16(indices, 5)), _mm_set1_epi16(0x003F));
    x = _mm_and_si128(_mm_or_si128(x, _mm_srli_epi32(x, 10)), _mm_set1_epi32(0x0FFF));
    x = _mm_and_si128(_mm_or_si128(x, _mm_srli_epi64(x, 20)), _mm_set1_epi64x(0xFFFFFF));
    const uint64_t low = uint64_t(_mm_cvtsi128_si64(x));
    const uint64_t high = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
    return low | high << 24;
}

// Each dword's index 0-3 as one byte per pixel, rows in order.
inline __m128i indexBytes(const __m128i (&rowIndices)[4]) {
    return _mm_packus_epi16(_mm_packs_epi32(rowIndices[0], rowIndices[1]),
                            _mm_packs_epi32(rowIndices[2], rowIndices[3]));
}

inline void storeColorBlock(const ColorBlock& colour, uint8_t* block) {
    const uint64_t word = uint64_t(colour.c0) | uint64_t(colour.c1) << 16 | uint64_t(colour.indices) << 32;
    std::memcpy(block, &word, 8);
}
inline ColorBlock loadColorBlock(const uint8_t* block) {
    uint64_t word;
    std::memcpy(&word, block, 8);
    return {uint16_t(word), uint16_t(word >> 16), uint32_t(word >> 32)};
}
inline void storeInterpolatedBlock(const InterpolatedBlock& values, uint8_t* block) {
    const uint64_t word = uint64_t(values.a0) | uint64_t(values.a1) << 8 | values.indices << 16;
    std::memcpy(block, &word, 8);
}

// Explicit 4-bit alpha of BC2: each pixel's alpha >> 4.
inline uint64_t explicitAlpha(const BlockRows& rows) {
    const __m128i alpha = _mm_srli_epi16(_mm_and_si128(channelBytes(rows, 3), _mm_set1_epi8(char(0xF0))), 4);
    // Pairs of nibbles: even pixel low, odd pixel high.
    const __m128i pairs = _mm_or_si128(alpha, _mm_srli_epi16(alpha, 4));
    const __m128i bytes = _mm_and_si128(pairs, _mm_set1_epi16(0x00FF));
    return uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(bytes, bytes)));
}

// The block routines on loaded rows (block_encoders.cpp).
ColorBlock encodeColorBlock(const BlockRows& rows);
InterpolatedBlock encodeInterpolatedBlock(__m128i values);

} // namespace korvalith::engine::block
