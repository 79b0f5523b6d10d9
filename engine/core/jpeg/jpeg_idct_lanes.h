// The inverse DCT's vector form, written once over a lane type so that the
// 128-bit form (one block) and the 256-bit form (two blocks, one in each
// 128-bit half) run the very same operations: every operation used here
// works within 128-bit halves, so each half of the wide form computes
// exactly what the narrow form computes for its block.
//
// Lanes provides V (the vector), the 32- and 16-bit operations named as the
// SSE2 instructions they are, and lowProduct (the low 32 bits of a lane
// times a constant). Included by the translation unit of each form only.
#pragma once

#include <cstdint>

namespace korvalith::engine::jpeg::idct_lanes {

constexpr int32_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// 181 x value by shifts: 128 + 32 + 16 + 4 + 1.
template <typename L> inline typename L::V mul181(typename L::V v) {
    const auto a = L::add32(L::template slli32<7>(v), L::template slli32<5>(v));
    const auto b = L::add32(L::template slli32<4>(v), L::template slli32<2>(v));
    return L::add32(L::add32(a, b), v);
}
// a x p + b x q per 32-bit lane from interleaved 16-bit pairs (a, b).
template <typename L> inline typename L::V pairProducts(typename L::V pairs, int16_t p, int16_t q) {
    return L::madd16(pairs, L::pair16(p, q));
}

template <typename L> inline void transpose4(typename L::V& a, typename L::V& b, typename L::V& c, typename L::V& d) {
    const auto ab0 = L::unpacklo32(a, b), ab1 = L::unpackhi32(a, b);
    const auto cd0 = L::unpacklo32(c, d), cd1 = L::unpackhi32(c, d);
    a = L::unpacklo64(ab0, cd0);
    b = L::unpackhi64(ab0, cd0);
    c = L::unpacklo64(ab1, cd1);
    d = L::unpackhi64(ab1, cd1);
}

// The butterflies shared by both passes, on the even part (sum = x0 + x1,
// difference = x0 - x1, x2 and x3 rotated) and the odd part (x4 to x7
// rotated); out in order 0-7 before the final shift.
template <typename L>
inline void butterflies(typename L::V sum, typename L::V difference, typename L::V x2, typename L::V x3,
                        typename L::V x4, typename L::V x5, typename L::V x6, typename L::V x7,
                        typename L::V (&out)[8]) {
    const auto x1 = L::add32(x4, x6);
    x4 = L::sub32(x4, x6);
    x6 = L::add32(x5, x7);
    x5 = L::sub32(x5, x7);
    x7 = L::add32(sum, x3);
    const auto x8 = L::sub32(sum, x3);
    x3 = L::add32(difference, x2);
    const auto x0 = L::sub32(difference, x2);
    const auto half = L::set32(128);
    x2 = L::template srai32<8>(L::add32(mul181<L>(L::add32(x4, x5)), half));
    x4 = L::template srai32<8>(L::add32(mul181<L>(L::sub32(x4, x5)), half));
    out[0] = L::add32(x7, x1);
    out[1] = L::add32(x3, x2);
    out[2] = L::add32(x0, x4);
    out[3] = L::add32(x8, x6);
    out[4] = L::sub32(x8, x6);
    out[5] = L::sub32(x0, x4);
    out[6] = L::sub32(x3, x2);
    out[7] = L::sub32(x7, x1);
}

// Row pass of four rows from their four pair registers: (0 4), (2 6),
// (1 7), (5 3). x0 + x1 = 2048 (c0 + c4) + 128 and x0 - x1 = 2048 (c0 -
// c4) + 128 exactly. out[x]: spatial column x of the four rows.
template <typename L> inline void rowPass(const typename L::V* pairs, typename L::V (&out)[8]) {
    const auto half = L::set32(128);
    butterflies<L>(L::add32(pairProducts<L>(pairs[0], 2048, 2048), half),
                   L::add32(pairProducts<L>(pairs[0], 2048, -2048), half), pairProducts<L>(pairs[1], W6, -W2),
                   pairProducts<L>(pairs[1], W2, W6), pairProducts<L>(pairs[2], W1, W7),
                   pairProducts<L>(pairs[2], W7, -W1), pairProducts<L>(pairs[3], W5, W3),
                   pairProducts<L>(pairs[3], W3, -W5), out);
    for (auto& o : out) o = L::template srai32<8>(o);
}

// Column pass of four columns: v[r] holds vertical frequency r of the
// columns; returns the final sample values (before clamping) per row.
template <typename L> inline void columnPass(const typename L::V (&v)[8], typename L::V (&out)[8]) {
    const auto round = L::set32(4);
    const auto x0 = L::add32(L::template slli32<8>(v[0]), L::set32(8192));
    const auto x1 = L::template slli32<8>(v[4]);
    const auto t45 = L::add32(L::lowProduct(L::add32(v[1], v[7]), W7), round);
    const auto x4 = L::template srai32<3>(L::add32(t45, L::lowProduct(v[1], W1 - W7)));
    const auto x5 = L::template srai32<3>(L::sub32(t45, L::lowProduct(v[7], W1 + W7)));
    const auto t67 = L::add32(L::lowProduct(L::add32(v[5], v[3]), W3), round);
    const auto x6 = L::template srai32<3>(L::sub32(t67, L::lowProduct(v[5], W3 - W5)));
    const auto x7 = L::template srai32<3>(L::sub32(t67, L::lowProduct(v[3], W3 + W5)));
    const auto t23 = L::add32(L::lowProduct(L::add32(v[2], v[6]), W6), round);
    const auto x2 = L::template srai32<3>(L::sub32(t23, L::lowProduct(v[6], W2 + W6)));
    const auto x3 = L::template srai32<3>(L::add32(t23, L::lowProduct(v[2], W2 - W6)));
    butterflies<L>(L::add32(x0, x1), L::sub32(x0, x1), x2, x3, x4, x5, x6, x7, out);
    for (auto& o : out) o = L::template srai32<14>(o);
}

// The column pass when every row output fits in 16 bits, for four columns
// whose vertical pairs (0 4), (2 6), (1 7), (5 3) are in pairs[0..3]. W a +
// W' b + 4 equals the scalar W' (a + b) + 4 + (W - W') a exactly, as no
// product or sum can wrap here.
template <typename L> inline void columnPass16(const typename L::V (&pairs)[4], typename L::V (&out)[8]) {
    const auto round = L::set32(4), dcRound = L::set32(8192);
    const auto rotated = [&](typename L::V pair, int16_t p, int16_t q) {
        return L::template srai32<3>(L::add32(pairProducts<L>(pair, p, q), round));
    };
    butterflies<L>(L::add32(pairProducts<L>(pairs[0], 256, 256), dcRound),
                   L::add32(pairProducts<L>(pairs[0], 256, -256), dcRound), rotated(pairs[1], W6, -W2),
                   rotated(pairs[1], W2, W6), rotated(pairs[2], W1, W7), rotated(pairs[2], W7, -W1),
                   rotated(pairs[3], W5, W3), rotated(pairs[3], W3, -W5), out);
    for (auto& o : out) o = L::template srai32<14>(o);
}

// False when a lane of the saturating packs of the row outputs may have
// been clamped: a lane at -32768 or 32767 is taken as clamped even where it
// was exact, which only sends the block (in the wide form: both blocks)
// down the 32-bit path, which is exact for every block.
template <typename L> inline bool packedExactly(const typename L::V (&packed)[8]) {
    auto largest = packed[0], smallest = packed[0];
    for (uint32_t x = 1; x < 8; ++x) {
        largest = L::max16(largest, packed[x]);
        smallest = L::min16(smallest, packed[x]);
    }
    return !L::anyEqual16(largest, 32767, smallest, -32768);
}

// The 32-bit column pass of columns [4 Half, 4 Half + 4) from the row
// outputs (low: rows 0 4 2 6, high: rows 1 7 5 3).
template <typename L, uint32_t Half>
inline void columnPass32(const typename L::V (&low)[8], const typename L::V (&high)[8], typename L::V (&out)[8]) {
    typename L::V a[4] = {low[4 * Half], low[4 * Half + 1], low[4 * Half + 2], low[4 * Half + 3]};
    typename L::V b[4] = {high[4 * Half], high[4 * Half + 1], high[4 * Half + 2], high[4 * Half + 3]};
    transpose4<L>(a[0], a[1], a[2], a[3]);
    transpose4<L>(b[0], b[1], b[2], b[3]);
    const typename L::V v[8] = {a[0], b[0], a[2], b[3], a[1], b[2], a[3], b[1]};
    columnPass<L>(v, out);
}

// The transform of coefficients in the pair layout: pairs[0..7] as loaded,
// samples[y] the eight clamped samples of row y packed into the low 8 bytes
// (of each half).
template <typename L> inline void transformPaired(const typename L::V (&pairs)[8], typename L::V (&samples)[8]) {
    // low[x]: rows 0 4 2 6 of spatial column x, high[x]: rows 1 7 5 3.
    typename L::V low[8], high[8];
    rowPass<L>(pairs, low);
    rowPass<L>(pairs + 4, high);
    // packed[x]: the vertical pairs (0 4), (2 6), (1 7), (5 3) of column x.
    typename L::V packed[8];
    for (uint32_t x = 0; x < 8; ++x) packed[x] = L::packs32(low[x], high[x]);
    typename L::V outLeft[8], outRight[8];
    if (packedExactly<L>(packed)) {
        transpose4<L>(packed[0], packed[1], packed[2], packed[3]);
        transpose4<L>(packed[4], packed[5], packed[6], packed[7]);
        columnPass16<L>({packed[0], packed[1], packed[2], packed[3]}, outLeft);
        columnPass16<L>({packed[4], packed[5], packed[6], packed[7]}, outRight);
    } else {
        columnPass32<L, 0>(low, high, outLeft);
        columnPass32<L, 1>(low, high, outRight);
    }
    // Saturating packs clamp exactly as 0..255 after the level shift.
    const auto levelShift = L::set16(128);
    for (uint32_t y = 0; y < 8; ++y) {
        const auto words = L::adds16(L::packs32(outLeft[y], outRight[y]), levelShift);
        samples[y] = L::packus16(words, words);
    }
}

} // namespace korvalith::engine::jpeg::idct_lanes
