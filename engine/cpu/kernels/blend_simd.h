// SSE2 building blocks of the blend kernels. Fixed-point values live in
// 16-bit lanes; every product is an unsigned 16 x 16-bit product of which
// only the high half is kept (floor(x y / 65536)). A byte enters such a
// product as 257 x byte, a 15-bit weight w as w + 1 so that 0x7FFF acts as
// exactly 1.0.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace korvalith::engine {

// Where a blend body puts each 16-byte result vector of an output tile
// (stores.put(address, value)). Plain stores take the vector as it is;
// with Stream past the caches (address 16-byte aligned): the tile lies in
// an output too large to be read from the caches again (streamed_tile.h).
// FixedUpStores (blend_stages.h) gives each vector its tile's fix-ups on
// the way out.
template <bool Stream> struct PlainStores {
    static constexpr bool kStream = Stream;
    static constexpr bool kFixesUp = false;
    void put(float* out, __m128 value) const {
        if constexpr (Stream) _mm_stream_ps(out, value);
        else _mm_storeu_ps(out, value);
    }
    void put(uint8_t* out, __m128i value) const {
        if constexpr (Stream) _mm_stream_si128(reinterpret_cast<__m128i*>(out), value);
        else _mm_storeu_si128(reinterpret_cast<__m128i*>(out), value);
    }
};
using CachedStores = PlainStores<false>;
using StreamedStores = PlainStores<true>;

inline __m128i splat16(int value) { return _mm_set1_epi16(static_cast<short>(value)); }

inline __m128i mulHigh16(__m128i x, __m128i y) { return _mm_mulhi_epu16(x, y); }

inline __m128i select16(__m128i mask, __m128i ifSet, __m128i ifClear) {
    return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

inline __m128 selectFloat(__m128 mask, __m128 ifSet, __m128 ifClear) {
    return _mm_or_ps(_mm_and_ps(mask, ifSet), _mm_andnot_ps(mask, ifClear));
}

// Pixels 0-1 or 2-3 of four RGBA8 pixels as eight 16-bit lanes.
inline __m128i lowPixelsToLanes(__m128i pixels) { return _mm_unpacklo_epi8(pixels, _mm_setzero_si128()); }
inline __m128i highPixelsToLanes(__m128i pixels) { return _mm_unpackhi_epi8(pixels, _mm_setzero_si128()); }

// Lane 3 (alpha of the first pixel) into lanes 0-3, lane 7 into lanes 4-7.
inline __m128i broadcastAlphaLanes(__m128i lanes) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(lanes, 0xFF), 0xFF);
}

// Lanes 0 and 1 each to a pixel's four lanes (pixels 0-1); lanes 2 and 3
// likewise (pixels 2-3).
inline __m128i lowPixelValues(__m128i perPixel) {
    const __m128i pairs = _mm_unpacklo_epi16(perPixel, perPixel);
    return _mm_unpacklo_epi32(pairs, pairs);
}
inline __m128i highPixelValues(__m128i perPixel) {
    const __m128i pairs = _mm_unpacklo_epi16(perPixel, perPixel);
    return _mm_unpackhi_epi32(pairs, pairs);
}

// The alpha bytes of four RGBA8 pixels in 16-bit lanes 0-3 (and again 4-7).
inline __m128i alphaBytesToLanes(__m128i pixels) {
    const __m128i alphas = _mm_srli_epi32(pixels, 24);
    return _mm_packs_epi32(alphas, alphas);
}

// 257 x byte: the byte in both halves of the lane, so 0xFF becomes 0xFFFF.
inline __m128i widen257(__m128i byteLanes) { return _mm_or_si128(byteLanes, _mm_slli_epi16(byteLanes, 8)); }

// min(255, x + y) of byte values.
inline __m128i addByteSat(__m128i x, __m128i y) { return _mm_min_epi16(_mm_add_epi16(x, y), splat16(255)); }

// S(x, w) = floor(257 x w / 2^23): byte x scaled by a 15-bit weight.
inline __m128i scaleByteQ15(__m128i x, __m128i w) { return _mm_srli_epi16(mulHigh16(widen257(x), w), 7); }

// M(x, y) = floor(257 x 257 y / 2^24): the full-strength product of two bytes.
inline __m128i mulBytes(__m128i x, __m128i y) { return _mm_srli_epi16(mulHigh16(widen257(x), widen257(y)), 8); }

// Dbl(x) for x <= 127: 2x, plus 1 once 2x reaches 128 (Dbl(127) = 255).
inline __m128i doubleByte(__m128i x) { return _mm_or_si128(_mm_slli_epi16(x, 1), _mm_srli_epi16(x, 6)); }

// L8(a, t, w) = a + floor(w (257 (t - a) + 256 [t < a]) / 2^23) without
// signed products: the product is formed on (t - a) mod 256 and corrected
// by w where t < a; the sum wraps modulo 256.
inline __m128i lerpByteQ15(__m128i a, __m128i t, __m128i w) {
    const __m128i byteMask = splat16(0xFF);
    const __m128i distance = _mm_and_si128(_mm_sub_epi16(t, a), byteMask);
    const __m128i down = _mm_cmpgt_epi16(a, t);
    const __m128i step = _mm_sub_epi16(mulHigh16(widen257(distance), w), _mm_and_si128(down, w));
    const __m128i r = _mm_srli_epi16(_mm_and_si128(step, splat16(0x7FFF)), 7);
    return _mm_and_si128(_mm_add_epi16(a, r), byteMask);
}

// Lg(a, t, w) = a + sgn(t - a) floor(|t - a| (w + 1) / 32768) of 15-bit
// values: the lerp rounds its magnitude toward a.
inline __m128i lerpQ15(__m128i a, __m128i t, __m128i w) {
    const __m128i difference = _mm_sub_epi16(t, a);
    const __m128i sign = _mm_srai_epi16(difference, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(difference, sign), sign);
    const __m128i step = mulHigh16(_mm_add_epi16(magnitude, magnitude), _mm_add_epi16(w, splat16(1)));
    return _mm_add_epi16(a, _mm_sub_epi16(_mm_xor_si128(step, sign), sign));
}

// Q(x) = 4x + floor(x / 4096) for x <= 0x3FFF: a value below one half
// doubled into 16-bit scale (0x3FFF gives 0xFFFF).
inline __m128i doubleQ15(__m128i x) { return _mm_or_si128(_mm_slli_epi16(x, 2), _mm_srli_epi16(x, 12)); }

// Unsigned 16-bit lanes 0-3 or 4-7 as floats.
inline __m128 lowLanesToFloat(__m128i lanes) { return _mm_cvtepi32_ps(_mm_unpacklo_epi16(lanes, _mm_setzero_si128())); }
inline __m128 highLanesToFloat(__m128i lanes) {
    return _mm_cvtepi32_ps(_mm_unpackhi_epi16(lanes, _mm_setzero_si128()));
}

// trunc of eight floats, saturated to signed 16 bits.
inline __m128i truncToInt16Sat(__m128 low, __m128 high) {
    return _mm_packs_epi32(_mm_cvttps_epi32(low), _mm_cvttps_epi32(high));
}

// Lane i of a float vector in all four lanes.
template <int Lane> inline __m128 broadcastFloat(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(Lane, Lane, Lane, Lane));
}

// The alphas (fourth floats) of four RGBA32F pixels as one vector.
inline __m128 gatherAlphas(__m128 p0, __m128 p1, __m128 p2, __m128 p3) {
    return _mm_shuffle_ps(_mm_unpackhi_ps(p0, p1), _mm_unpackhi_ps(p2, p3), _MM_SHUFFLE(3, 2, 3, 2));
}

// The colour lanes of colour, the alpha lane of alpha.
inline __m128 withAlpha(__m128 colour, __m128 alpha) {
    const __m128 alphaLane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
    return selectFloat(alphaLane, alpha, colour);
}

} // namespace korvalith::engine
