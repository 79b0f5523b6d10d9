// Small SSE2 helpers shared by the CPU engine's conversion and sampling
// kernels, each named for what it computes. Integer helpers treat lanes as
// unsigned unless their name says otherwise.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace korvalith::engine::sse2 {

inline __m128i loadBytes(const void* source) { return _mm_loadu_si128(static_cast<const __m128i*>(source)); }
inline void storeBytes(void* destination, __m128i value) {
    _mm_storeu_si128(static_cast<__m128i*>(destination), value);
}
inline __m128i loadLow8(const void* source) { return _mm_loadl_epi64(static_cast<const __m128i*>(source)); }
inline void storeLow8(void* destination, __m128i value) { _mm_storel_epi64(static_cast<__m128i*>(destination), value); }

// Asks for the cache line holding `address` in the first-level cache. The
// compiler takes a function whose only statements are prefetch builtins for
// one without effect and drops calls to it; the volatile instruction stays.
inline void prefetchLine(const void* address) {
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
}

// The same into the second-level cache: for lines a later tile reads,
// which should not push the current tile's lines out of the first level.
inline void prefetchLineToL2(const void* address) {
    asm volatile("prefetcht1 %0" : : "m"(*static_cast<const char*>(address)));
}

// Bits of mask ? a : b, lane by lane (mask lanes all ones or all zeros).
inline __m128i selectBits(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128 selectBits(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// min(v, 0x7FFF) of unsigned 16-bit lanes: values above 1.0 in 15-bit fixed
// point read as 1.0.
inline __m128i clampQ15(__m128i value) {
    return _mm_sub_epi16(value, _mm_subs_epu16(value, _mm_set1_epi16(0x7FFF)));
}

// lerpQ16 of p and q given as p + 1 and q + 1.
inline __m128i lerpQ16OfIncremented(__m128i pPlusOne, __m128i qPlusOne, __m128i weight) {
    const __m128i inverse = _mm_xor_si128(weight, _mm_set1_epi16(-1));
    return _mm_adds_epu16(_mm_mulhi_epu16(pPlusOne, inverse), _mm_mulhi_epu16(qPlusOne, weight));
}

// ((p + 1)(65535 - w) >> 16) + ((q + 1) w >> 16) with a saturating 16-bit
// sum, on unsigned 16-bit lanes holding values up to 0x7FFF; w is 0..65535.
inline __m128i lerpQ16(__m128i p, __m128i q, __m128i weight) {
    const __m128i one = _mm_set1_epi16(1);
    return lerpQ16OfIncremented(_mm_add_epi16(p, one), _mm_add_epi16(q, one), weight);
}

// p + (q - p) x w.
inline __m128 lerpFloat(__m128 p, __m128 q, __m128 weight) {
    return _mm_add_ps(p, _mm_mul_ps(_mm_sub_ps(q, p), weight));
}

// 3/4 of p and 1/4 of q: avg(p, avg(p, q)) with rounding-up means for
// integers, 0.75 p + 0.25 q (two rounded products, then their sum) for
// floats.
inline __m128i mixQuarterU16(__m128i p, __m128i q) { return _mm_avg_epu16(p, _mm_avg_epu16(p, q)); }
inline __m128i mixQuarterU8(__m128i p, __m128i q) { return _mm_avg_epu8(p, _mm_avg_epu8(p, q)); }
inline __m128 mixQuarterFloat(__m128 p, __m128 q) {
    return _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.75f), p), _mm_mul_ps(_mm_set1_ps(0.25f), q));
}

// The low 16 bits of each 32-bit lane of a and b, as eight 16-bit lanes
// (truncation, not saturation).
inline __m128i packLow16(__m128i a, __m128i b) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

// Signed 32-bit lanes of a, b, c, d clamped to 0..255, as sixteen bytes.
inline __m128i packSaturatedU8(__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

// Lane i of each 32-bit vector broadcast to all four lanes.
template <int Lane> inline __m128i broadcastLane(__m128i value) {
    return _mm_shuffle_epi32(value, Lane * 0x55);
}
template <int Lane> inline __m128 broadcastLane(__m128 value) {
    return _mm_shuffle_ps(value, value, Lane * 0x55);
}

// The four 32-bit lanes of a vector as scalars, taken through two 64-bit
// moves instead of a store and four reloads.
struct LaneValues {
    uint32_t lane[4];
    explicit LaneValues(__m128i value) {
        const auto low = uint64_t(_mm_cvtsi128_si64(value));
        const auto high = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(value, value)));
        lane[0] = uint32_t(low);
        lane[1] = uint32_t(low >> 32);
        lane[2] = uint32_t(high);
        lane[3] = uint32_t(high >> 32);
    }
};

} // namespace korvalith::engine::sse2
