// The inverse DCT of two blocks at once in 256-bit vectors, one block in
// each 128-bit half. Compiled for AVX2 and called only where the processor
// and the system offer it (fastestJpegTransform).
#include "engine/core/jpeg/jpeg_idct.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "engine/core/jpeg/jpeg_idct_lanes.h"

namespace korvalith::engine::jpeg {

namespace {

// The pack and unpack instructions here work inside each 128-bit half. A replacement that moves
// data across the halves, such as a full-width permute, would mix the coefficients of the two
// blocks.
struct Avx2Lanes {
    using V = __m256i;
    static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V sub32(V a, V b) { return _mm256_sub_epi32(a, b); }
    template <int N> static V srai32(V a) { return _mm256_srai_epi32(a, N); }
    template <int N> static V slli32(V a) { return _mm256_slli_epi32(a, N); }
    static V set32(int32_t value) { return _mm256_set1_epi32(value); }
    static V set16(int16_t value) { return _mm256_set1_epi16(value); }
    // p lands in the low 16 bits of each 32-bit lane and q in the high ones, matching the order of
    // a coefficient pair in memory. For p = 1108 and q = -2676 the lane is 0xF58C0454; the
    // uint16_t casts keep a sign from spilling into the other half.
    static V pair16(int16_t p, int16_t q) { return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(q)) << 16 | uint16_t(p))); }
    static V madd16(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
    static V adds16(V a, V b) { return _mm256_adds_epi16(a, b); }
    static V packus16(V a, V b) { return _mm256_packus_epi16(a, b); }
    static V max16(V a, V b) { return _mm256_max_epi16(a, b); }
    static V min16(V a, V b) { return _mm256_min_epi16(a, b); }
    static V unpacklo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
    // The mask has one bit per byte across both halves, so a hit in either block gives true. Its
    // top bit can make the int negative, hence the test against zero.
    static bool anyEqual16(V a, int16_t p, V b, int16_t q) {
        return _mm256_movemask_epi8(
                   _mm256_or_si256(_mm256_cmpeq_epi16(a, _mm256_set1_epi16(p)), _mm256_cmpeq_epi16(b, _mm256_set1_epi16(q)))) != 0;
    }
    // The low 32 bits of the product, as the 128-bit form's two pmuludq give.
    static V lowProduct(V value, int32_t constant) { return _mm256_mullo_epi32(value, _mm256_set1_epi32(constant)); }
};

} // namespace

// All coefficients are loaded before the first store. Each block writes exactly 8 bytes per row,
// so secondSamples may be firstSamples + 8 under the shared stride.
void inverseDctBlockPairedTwice(const int16_t* first, const int16_t* second, uint8_t* firstSamples,
                                uint8_t* secondSamples, uint32_t stride) {
    __m256i pairs[8], rows[8];
    for (uint32_t i = 0; i < 8; ++i) {
        // Both inputs need 16-byte alignment, as an aligned load faults without it; 32-byte
        // alignment is not needed.
        const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(first + 8 * i));
        const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(second + 8 * i));
        // The cast leaves the upper half undefined until the insert fills it with the second
        // block.
        pairs[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
    idct_lanes::transformPaired<Avx2Lanes>(pairs, rows);
    for (uint32_t y = 0; y < 8; ++y) {
        // Each half of rows[y] holds its eight samples twice, so storing its low 8 bytes is
        // enough.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(firstSamples + y * stride), _mm256_castsi256_si128(rows[y]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(secondSamples + y * stride), _mm256_extracti128_si256(rows[y], 1));
    }
}

} // namespace korvalith::engine::jpeg

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
