#include "engine/core/jpeg/jpeg_idct.h"

#include <emmintrin.h>

namespace korvalith::engine::jpeg {

namespace {

constexpr int32_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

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
// otherwise it runs on 32-bit values multiplied modulo 2^32.

// Low 32 bits of each lane times a constant.
inline __m128i mulConstant(__m128i value, int32_t constant) {
    const __m128i c = _mm_set1_epi32(constant);
    const __m128i even = _mm_mul_epu32(value, c);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(value, 32), c);
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
}
// 181 x value by shifts: 128 + 32 + 16 + 4 + 1.
inline __m128i mul181(__m128i v) {
    const __m128i a = _mm_add_epi32(_mm_slli_epi32(v, 7), _mm_slli_epi32(v, 5));
    const __m128i b = _mm_add_epi32(_mm_slli_epi32(v, 4), _mm_slli_epi32(v, 2));
    return _mm_add_epi32(_mm_add_epi32(a, b), v);
}
// a x p + b x q per 32-bit lane from interleaved 16-bit pairs (a, b).
inline __m128i pairProducts(__m128i pairs, int16_t p, int16_t q) {
    return _mm_madd_epi16(pairs, _mm_set_epi16(q, p, q, p, q, p, q, p));
}

inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
    const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab0, cd0);
    b = _mm_unpackhi_epi64(ab0, cd0);
    c = _mm_unpacklo_epi64(ab1, cd1);
    d = _mm_unpackhi_epi64(ab1, cd1);
}

// The butterflies shared by both passes, on the even part (sum = x0 + x1,
// difference = x0 - x1, x2 and x3 rotated) and the odd part (x4 to x7
// rotated); out in order 0-7 before the final shift.
inline void butterflies(__m128i sum, __m128i difference, __m128i x2, __m128i x3, __m128i x4, __m128i x5, __m128i x6,
                        __m128i x7, __m128i (&out)[8]) {
    const __m128i x1 = _mm_add_epi32(x4, x6);
    x4 = _mm_sub_epi32(x4, x6);
    x6 = _mm_add_epi32(x5, x7);
    x5 = _mm_sub_epi32(x5, x7);
    x7 = _mm_add_epi32(sum, x3);
    const __m128i x8 = _mm_sub_epi32(sum, x3);
    x3 = _mm_add_epi32(difference, x2);
    const __m128i x0 = _mm_sub_epi32(difference, x2);
    const __m128i half = _mm_set1_epi32(128);
    x2 = _mm_srai_epi32(_mm_add_epi32(mul181(_mm_add_epi32(x4, x5)), half), 8);
    x4 = _mm_srai_epi32(_mm_add_epi32(mul181(_mm_sub_epi32(x4, x5)), half), 8);
    out[0] = _mm_add_epi32(x7, x1);
    out[1] = _mm_add_epi32(x3, x2);
    out[2] = _mm_add_epi32(x0, x4);
    out[3] = _mm_add_epi32(x8, x6);
    out[4] = _mm_sub_epi32(x8, x6);
    out[5] = _mm_sub_epi32(x0, x4);
    out[6] = _mm_sub_epi32(x3, x2);
    out[7] = _mm_sub_epi32(x7, x1);
}

// Row pass of four rows from their four pair registers: (0 4), (2 6),
// (1 7), (5 3). x0 + x1 = 2048 (c0 + c4) + 128 and x0 - x1 = 2048 (c0 -
// c4) + 128 exactly. out[x]: spatial column x of the four rows.
inline void rowPass(const __m128i* pairs, __m128i (&out)[8]) {
    const __m128i half = _mm_set1_epi32(128);
    butterflies(_mm_add_epi32(pairProducts(pairs[0], 2048, 2048), half),
                _mm_add_epi32(pairProducts(pairs[0], 2048, -2048), half), pairProducts(pairs[1], W6, -W2),
                pairProducts(pairs[1], W2, W6), pairProducts(pairs[2], W1, W7), pairProducts(pairs[2], W7, -W1),
                pairProducts(pairs[3], W5, W3), pairProducts(pairs[3], W3, -W5), out);
    for (__m128i& o : out) o = _mm_srai_epi32(o, 8);
}

// Column pass of four columns: v[r] holds vertical frequency r of the
// columns; returns the final sample values (before clamping) per row.
void columnPass(const __m128i (&v)[8], __m128i (&out)[8]) {
    const __m128i round = _mm_set1_epi32(4);
    const __m128i x0 = _mm_add_epi32(_mm_slli_epi32(v[0], 8), _mm_set1_epi32(8192));
    const __m128i x1 = _mm_slli_epi32(v[4], 8);
    const __m128i t45 = _mm_add_epi32(mulConstant(_mm_add_epi32(v[1], v[7]), W7), round);
    const __m128i x4 = _mm_srai_epi32(_mm_add_epi32(t45, mulConstant(v[1], W1 - W7)), 3);
    const __m128i x5 = _mm_srai_epi32(_mm_sub_epi32(t45, mulConstant(v[7], W1 + W7)), 3);
    const __m128i t67 = _mm_add_epi32(mulConstant(_mm_add_epi32(v[5], v[3]), W3), round);
    const __m128i x6 = _mm_srai_epi32(_mm_sub_epi32(t67, mulConstant(v[5], W3 - W5)), 3);
    const __m128i x7 = _mm_srai_epi32(_mm_sub_epi32(t67, mulConstant(v[3], W3 + W5)), 3);
    const __m128i t23 = _mm_add_epi32(mulConstant(_mm_add_epi32(v[2], v[6]), W6), round);
    const __m128i x2 = _mm_srai_epi32(_mm_sub_epi32(t23, mulConstant(v[6], W2 + W6)), 3);
    const __m128i x3 = _mm_srai_epi32(_mm_add_epi32(t23, mulConstant(v[2], W2 - W6)), 3);
    butterflies(_mm_add_epi32(x0, x1), _mm_sub_epi32(x0, x1), x2, x3, x4, x5, x6, x7, out);
    for (__m128i& o : out) o = _mm_srai_epi32(o, 14);
}

// The column pass when every row output fits in 16 bits, for four columns
// whose vertical pairs (0 4), (2 6), (1 7), (5 3) are in pairs[0..3]. W a +
// W' b + 4 equals the scalar W' (a + b) + 4 + (W - W') a exactly, as no
// product or sum can wrap here.
inline void columnPass16(const __m128i (&pairs)[4], __m128i (&out)[8]) {
    const __m128i round = _mm_set1_epi32(4), dcRound = _mm_set1_epi32(8192);
    const auto rotated = [&](__m128i pair, int16_t p, int16_t q) {
        return _mm_srai_epi32(_mm_add_epi32(pairProducts(pair, p, q), round), 3);
    };
    butterflies(_mm_add_epi32(pairProducts(pairs[0], 256, 256), dcRound),
                _mm_add_epi32(pairProducts(pairs[0], 256, -256), dcRound), rotated(pairs[1], W6, -W2),
                rotated(pairs[1], W2, W6), rotated(pairs[2], W1, W7), rotated(pairs[2], W7, -W1),
                rotated(pairs[3], W5, W3), rotated(pairs[3], W3, -W5), out);
    for (__m128i& o : out) o = _mm_srai_epi32(o, 14);
}

// False when a lane of the saturating packs of the row outputs may have
// been clamped: a lane at -32768 or 32767 is taken as clamped even where it
// was exact, which only sends the block down the 32-bit path.
bool packedExactly(const __m128i (&packed)[8]) {
    __m128i largest = packed[0], smallest = packed[0];
    for (uint32_t x = 1; x < 8; ++x) {
        largest = _mm_max_epi16(largest, packed[x]);
        smallest = _mm_min_epi16(smallest, packed[x]);
    }
    const __m128i clamped = _mm_or_si128(_mm_cmpeq_epi16(largest, _mm_set1_epi16(32767)),
                                         _mm_cmpeq_epi16(smallest, _mm_set1_epi16(-32768)));
    return _mm_movemask_epi8(clamped) == 0;
}

// Rows of samples from the column pass outputs of the left and right
// halves. Saturating packs clamp exactly as 0..255 after the level shift.
inline void storeSamples(const __m128i (&left)[8], const __m128i (&right)[8], uint8_t* samples, uint32_t stride) {
    const __m128i levelShift = _mm_set1_epi16(128);
    for (uint32_t y = 0; y < 8; ++y) {
        const __m128i words = _mm_adds_epi16(_mm_packs_epi32(left[y], right[y]), levelShift);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples + y * stride), _mm_packus_epi16(words, words));
    }
}

// The 32-bit column pass of columns [4 Half, 4 Half + 4) from the row
// outputs (low: rows 0 4 2 6, high: rows 1 7 5 3).
template <uint32_t Half> void columnPass32(const __m128i (&low)[8], const __m128i (&high)[8], __m128i (&out)[8]) {
    __m128i a[4] = {low[4 * Half], low[4 * Half + 1], low[4 * Half + 2], low[4 * Half + 3]};
    __m128i b[4] = {high[4 * Half], high[4 * Half + 1], high[4 * Half + 2], high[4 * Half + 3]};
    transpose4(a[0], a[1], a[2], a[3]);
    transpose4(b[0], b[1], b[2], b[3]);
    const __m128i v[8] = {a[0], b[0], a[2], b[3], a[1], b[2], a[3], b[1]};
    columnPass(v, out);
}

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
    __m128i pairs[8];
    for (uint32_t i = 0; i < 8; ++i) pairs[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(paired + 8 * i));
    // low[x]: rows 0 4 2 6 of spatial column x, high[x]: rows 1 7 5 3.
    __m128i low[8], high[8];
    rowPass(pairs, low);
    rowPass(pairs + 4, high);
    // packed[x]: the vertical pairs (0 4), (2 6), (1 7), (5 3) of column x.
    __m128i packed[8];
    for (uint32_t x = 0; x < 8; ++x) packed[x] = _mm_packs_epi32(low[x], high[x]);
    __m128i outLeft[8], outRight[8];
    if (packedExactly(packed)) {
        transpose4(packed[0], packed[1], packed[2], packed[3]);
        transpose4(packed[4], packed[5], packed[6], packed[7]);
        columnPass16({packed[0], packed[1], packed[2], packed[3]}, outLeft);
        columnPass16({packed[4], packed[5], packed[6], packed[7]}, outRight);
    } else {
        columnPass32<0>(low, high, outLeft);
        columnPass32<1>(low, high, outRight);
    }
    storeSamples(outLeft, outRight, samples, stride);
}

void inverseDctBlock(const int16_t* coefficients, uint8_t* samples, uint32_t stride) {
    alignas(16) int16_t paired[64];
    for (uint32_t i = 0; i < 64; ++i) paired[idctPairPosition(i)] = coefficients[i];
    inverseDctBlockPaired(paired, samples, stride);
}

} // namespace korvalith::engine::jpeg
