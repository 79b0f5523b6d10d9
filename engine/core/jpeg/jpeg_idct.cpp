#include "engine/core/jpeg/jpeg_idct.h"

#include "engine/core/jpeg/jpeg_idct_lanes.h"

#include <emmintrin.h>

namespace korvalith::engine::jpeg {

namespace {

using idct_lanes::W1, idct_lanes::W2, idct_lanes::W3, idct_lanes::W5, idct_lanes::W6, idct_lanes::W7;

// --- Scalar form -------------------------------------------------------------

// A 32-bit integer whose arithmetic wraps; >> is arithmetic.
struct Wrapping {
    uint32_t bits;
    Wrapping(int32_t value = 0) : bits(uint32_t(value)) {}
    static Wrapping of(uint32_t raw) {
        Wrapping w;
        w.bits = raw;
        return w;
    }
    friend Wrapping operator+(Wrapping a, Wrapping b) { return of(a.bits + b.bits); }
    friend Wrapping operator-(Wrapping a, Wrapping b) { return of(a.bits - b.bits); }
    friend Wrapping operator*(int32_t c, Wrapping a) { return of(uint32_t(c) * a.bits); }
    friend Wrapping operator<<(Wrapping a, uint32_t n) { return of(a.bits << n); }
    friend Wrapping operator>>(Wrapping a, uint32_t n) { return of(uint32_t(int32_t(a.bits) >> n)); }
    int32_t value() const { return int32_t(bits); }
};

uint8_t clampSample(int32_t value) { return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value); }

// One row (or column) of eight values through the transform; the passes
// differ in their scaling and rounding, given by Column.
template <bool Column> void transform(const Wrapping (&in)[8], Wrapping (&out)[8]) {
    const uint32_t scale = Column ? 8 : 11;
    const Wrapping round = Column ? 4 : 0;
    Wrapping x0 = (in[0] << scale) + Wrapping(Column ? 8192 : 128);
    Wrapping x1 = in[4] << scale;
    Wrapping x2 = in[6], x3 = in[2], x4 = in[1], x5 = in[7], x6 = in[5], x7 = in[3];
    const uint32_t oddShift = Column ? 3 : 0;
    Wrapping x8 = W7 * (x4 + x5) + round;
    x4 = (x8 + (W1 - W7) * x4) >> oddShift;
    x5 = (x8 - (W1 + W7) * x5) >> oddShift;
    x8 = W3 * (x6 + x7) + round;
    x6 = (x8 - (W3 - W5) * x6) >> oddShift;
    x7 = (x8 - (W3 + W5) * x7) >> oddShift;
    x8 = x0 + x1;
    x0 = x0 - x1;
    x1 = W6 * (x3 + x2) + round;
    x2 = (x1 - (W2 + W6) * x2) >> oddShift;
    x3 = (x1 + (W2 - W6) * x3) >> oddShift;
    x1 = x4 + x6;
    x4 = x4 - x6;
    x6 = x5 + x7;
    x5 = x5 - x7;
    x7 = x8 + x3;
    x8 = x8 - x3;
    x3 = x0 + x2;
    x0 = x0 - x2;
    x2 = (181 * (x4 + x5) + Wrapping(128)) >> 8;
    x4 = (181 * (x4 - x5) + Wrapping(128)) >> 8;
    const uint32_t shift = Column ? 14 : 8;
    out[0] = (x7 + x1) >> shift;
    out[1] = (x3 + x2) >> shift;
    out[2] = (x0 + x4) >> shift;
    out[3] = (x8 + x6) >> shift;
    out[4] = (x8 - x6) >> shift;
    out[5] = (x0 - x4) >> shift;
    out[6] = (x3 - x2) >> shift;
    out[7] = (x7 - x1) >> shift;
}

// --- SSE2 form ----------------------------------------------------------------
// Coefficients arrive in the pair layout (idctPairPosition): each register
// holds, for four rows, the pairs of horizontal frequencies that one
// rotation reads, so pmaddwd gives W a + W' b per row in 32-bit lanes
// exactly and the row pass needs no shuffle. Rows are ordered 0 4 2 6 in
// the low four and 1 7 5 3 in the high four, so that the row outputs of one
// column, packed to 16 bits, hold the vertical pairs the column pass reads
// (0 4, 2 6, 1 7, 5 3); a 4 x 4 transposition of 32-bit units then gives
// them for four columns. When no packed row output was clamped (all blocks
// of real pictures) the column pass runs through pmaddwd the same way;
// otherwise it runs on 32-bit values multiplied modulo 2^32
// (jpeg_idct_lanes.h).

struct Sse2Lanes {
    using V = __m128i;
    static V add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V sub32(V a, V b) { return _mm_sub_epi32(a, b); }
    template <int N> static V srai32(V a) { return _mm_srai_epi32(a, N); }
    template <int N> static V slli32(V a) { return _mm_slli_epi32(a, N); }
    static V set32(int32_t value) { return _mm_set1_epi32(value); }
    static V set16(int16_t value) { return _mm_set1_epi16(value); }
    static V pair16(int16_t p, int16_t q) { return _mm_set_epi16(q, p, q, p, q, p, q, p); }
    static V madd16(V a, V b) { return _mm_madd_epi16(a, b); }
    static V packs32(V a, V b) { return _mm_packs_epi32(a, b); }
    static V adds16(V a, V b) { return _mm_adds_epi16(a, b); }
    static V packus16(V a, V b) { return _mm_packus_epi16(a, b); }
    static V max16(V a, V b) { return _mm_max_epi16(a, b); }
    static V min16(V a, V b) { return _mm_min_epi16(a, b); }
    static V unpacklo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
    static bool anyEqual16(V a, int16_t p, V b, int16_t q) {
        return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(a, _mm_set1_epi16(p)), _mm_cmpeq_epi16(b, _mm_set1_epi16(q)))) != 0;
    }
    // Low 32 bits of each lane times a constant.
    static V lowProduct(V value, int32_t constant) {
        const V c = _mm_set1_epi32(constant);
        const V even = _mm_mul_epu32(value, c);
        const V odd = _mm_mul_epu32(_mm_srli_epi64(value, 32), c);
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
    }
};

} // namespace

void inverseDctBlockReference(const int16_t* coefficients, uint8_t* samples, uint32_t stride) {
    Wrapping rows[64];
    for (uint32_t r = 0; r < 8; ++r) {
        Wrapping in[8], out[8];
        for (uint32_t k = 0; k < 8; ++k) in[k] = coefficients[8 * r + k];
        transform<false>(in, out);
        for (uint32_t k = 0; k < 8; ++k) rows[8 * r + k] = out[k];
    }
    for (uint32_t x = 0; x < 8; ++x) {
        Wrapping in[8], out[8];
        for (uint32_t r = 0; r < 8; ++r) in[r] = rows[8 * r + x];
        transform<true>(in, out);
        for (uint32_t y = 0; y < 8; ++y) samples[y * stride + x] = clampSample(out[y].value() + 128);
    }
}

void inverseDctBlockPaired(const int16_t* paired, uint8_t* samples, uint32_t stride) {
    __m128i pairs[8], rows[8];
    for (uint32_t i = 0; i < 8; ++i) pairs[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(paired + 8 * i));
    idct_lanes::transformPaired<Sse2Lanes>(pairs, rows);
    for (uint32_t y = 0; y < 8; ++y) _mm_storel_epi64(reinterpret_cast<__m128i*>(samples + y * stride), rows[y]);
}

JpegTransform fastestJpegTransform() {
    static const JpegTransform transform = __builtin_cpu_supports("avx2") ? JpegTransform::Avx2 : JpegTransform::Sse2;
    return transform;
}

void inverseDctBlock(const int16_t* coefficients, uint8_t* samples, uint32_t stride) {
    alignas(16) int16_t paired[64];
    for (uint32_t i = 0; i < 64; ++i) paired[idctPairPosition(i)] = coefficients[i];
    inverseDctBlockPaired(paired, samples, stride);
}

} // namespace korvalith::engine::jpeg
