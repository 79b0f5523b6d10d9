// The two block routines of the encoders. A colour block takes its
// endpoints from the block's bounding box widened outward to the 5:6:5
// grid, on the diagonal that the signs of the channel covariances pick,
// and gives every pixel the nearest of four palette colours under a cheap
// weighted distance (green about 1/2, red 1/4, blue 1/8); single-colour
// blocks take their endpoints from the solid-colour tables. An
// interpolated block spans the values' minimum and maximum and picks each
// 3-bit index with three saturating byte comparisons.
#include "engine/cpu/block_codec/block_simd.h"

namespace korvalith::engine {

namespace {

using namespace block;

ColorBlock solidColorBlock(uint32_t colour) {
    const uint32_t r = solidColorEndpoints5[channelOf(colour, 0)];
    const uint32_t g = solidColorEndpoints6[channelOf(colour, 1)];
    const uint32_t b = solidColorEndpoints5[channelOf(colour, 2)];
    const auto code = [&](uint32_t shift) {
        return uint16_t(((r >> shift) & 31) << 11 | ((g >> shift) & 63) << 5 | ((b >> shift) & 31));
    };
    return {code(0), code(16), 0xAAAAAAAA};
}

// The largest 8-bit expansion of a code not above x, and the smallest not
// below it (5-bit codes, or 6-bit for green).
uint32_t snapToGrid(uint32_t x, bool sixBits) { return sixBits ? (x & 0xFC) | (x >> 6) : (x & 0xF8) | (x >> 5); }
uint32_t gridBelow(uint32_t x, bool sixBits) {
    const uint32_t snapped = snapToGrid(x, sixBits);
    return snapped <= x ? snapped : snapToGrid(x - (sixBits ? 4 : 8), sixBits);
}
uint32_t gridAbove(uint32_t x, bool sixBits) {
    const uint32_t snapped = snapToGrid(x, sixBits);
    const uint32_t next = x + (sixBits ? 4 : 8);
    return snapped >= x ? snapped : snapToGrid(next < 255 ? next : 255, sixBits);
}

uint32_t packColour(const uint32_t (&channels)[3]) { return channels[0] | channels[1] << 8 | channels[2] << 16; }

// avg(|dG|, avg(|dR|, avg(|dB|, 0))) per pixel, in byte 0 of its dword.
__m128i weightedDistance(__m128i row, __m128i colour) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i delta = _mm_or_si128(_mm_subs_epu8(row, colour), _mm_subs_epu8(colour, row));
    __m128i distance = _mm_avg_epu8(_mm_and_si128(_mm_srli_epi32(delta, 16), low), zero);
    distance = _mm_avg_epu8(_mm_and_si128(delta, low), distance);
    return _mm_avg_epu8(_mm_and_si128(_mm_srli_epi32(delta, 8), low), distance);
}

// Index of the nearest of the four palette colours per pixel (ties to the
// lower index), one byte per pixel.
__m128i nearestPaletteIndices(const BlockRows& rows, const uint32_t (&palette)[4]) {
    __m128i indices[4];
    for (uint32_t r = 0; r < 4; ++r) {
        __m128i best = weightedDistance(rows[r], _mm_set1_epi32(int32_t(palette[0])));
        __m128i index = _mm_setzero_si128();
        for (uint32_t k = 1; k < 4; ++k) {
            const __m128i distance = weightedDistance(rows[r], _mm_set1_epi32(int32_t(palette[k])));
            const __m128i closer = _mm_cmplt_epi32(distance, best);
            best = sse2::selectBits(closer, distance, best);
            index = sse2::selectBits(closer, _mm_set1_epi32(int32_t(k)), index);
        }
        indices[r] = index;
    }
    return indexBytes(indices);
}

// 2x with saturation, and bit 0 set once the result reaches 128.
__m128i doubleAndMark(__m128i x) {
    const __m128i doubled = _mm_adds_epu8(x, x);
    const __m128i high = _mm_cmplt_epi8(doubled, _mm_setzero_si128());
    return _mm_or_si128(doubled, _mm_and_si128(high, _mm_set1_epi8(1)));
}

__m128i lessOrEqualU8(__m128i a, __m128i b) { return _mm_cmpeq_epi8(_mm_min_epu8(a, b), a); }

uint32_t horizontalMaximum(__m128i v) {
    v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
    return uint32_t(_mm_cvtsi128_si32(v)) & 0xFF;
}
uint32_t horizontalMinimum(__m128i v) {
    v = _mm_min_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_min_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_min_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_min_epu8(v, _mm_srli_si128(v, 1));
    return uint32_t(_mm_cvtsi128_si32(v)) & 0xFF;
}

} // namespace

ColorBlock block::encodeColorBlock(const BlockRows& rows) {
    const uint32_t low = uint32_t(_mm_cvtsi128_si32(blockMinimum(rows)));
    const uint32_t high = uint32_t(_mm_cvtsi128_si32(blockMaximum(rows)));
    if (low == high) return solidColorBlock(low);

    uint32_t lo[3], hi[3], centre[3];
    for (uint32_t c = 0; c < 3; ++c) {
        lo[c] = gridBelow(channelOf(low, c), c == 1);
        hi[c] = gridAbove(channelOf(high, c), c == 1);
        centre[c] = (lo[c] + hi[c] + 1) >> 1;
    }
    const Reversal reversal = reversedChannels(blockCovariances(rows, packColour(centre)));
    const bool reversed[3] = {reversal.red, reversal.green, false};
    uint32_t e0[3], e1[3], q2[3], q3[3];
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t scaled = 85 * (hi[c] - lo[c]) + 128;
        const uint32_t third = (scaled + (scaled >> 8)) >> 8;
        e0[c] = reversed[c] ? hi[c] : lo[c];
        e1[c] = reversed[c] ? lo[c] : hi[c];
        q2[c] = reversed[c] ? hi[c] - third : lo[c] + third;
        q3[c] = reversed[c] ? lo[c] + third : hi[c] - third;
    }
    const uint32_t palette[4] = {packColour(e0), packColour(e1), packColour(q2), packColour(q3)};
    const uint32_t indices = packIndices2(nearestPaletteIndices(rows, palette));
    const uint16_t f0 = packEndpoint(e0[0], e0[1], e0[2]);
    const uint16_t f1 = packEndpoint(e1[0], e1[1], e1[2]);
    if (f0 == f1) return {f0, f1, 0};
    if (f0 > f1) return {f0, f1, indices};
    // Exchanged endpoints: indices 0 and 1, 2 and 3 change places.
    return {f1, f0, indices ^ 0x55555555u};
}

InterpolatedBlock block::encodeInterpolatedBlock(__m128i values) {
    const uint32_t a0 = horizontalMaximum(values), a1 = horizontalMinimum(values);
    const uint32_t span = a0 - a1;
    const uint32_t half = span < 128 ? span : (span + 1) >> 1;
    const uint32_t half2 = half + (half >> 3) + (half >> 6); // about 8/7 of half, at most 146
    const __m128i d = _mm_subs_epu8(values, _mm_set1_epi8(char(a1)));
    const __m128i near = span < 128 ? _mm_add_epi8(d, d) : d;
    const __m128i h = _mm_set1_epi8(char(half));
    const __m128i h2 = _mm_set1_epi8(char(half2));
    const __m128i lower = lessOrEqualU8(near, h);
    const __m128i e = doubleAndMark(_mm_or_si128(_mm_subs_epu8(near, h), _mm_subs_epu8(h, near)));
    const __m128i outer = lessOrEqualU8(h2, e);
    const __m128i f = _mm_sub_epi8(e, _mm_and_si128(outer, h2));
    const __m128i edge = lessOrEqualU8(h2, doubleAndMark(f));
    // k = 2 outer + edge: 0 nearest the middle of the range, 3 at its end.
    const __m128i k = _mm_or_si128(_mm_and_si128(outer, _mm_set1_epi8(2)), _mm_and_si128(edge, _mm_set1_epi8(1)));
    // Steps from a0: 4 + k in the half toward a1, else 3 - k.
    const __m128i step =
        sse2::selectBits(lower, _mm_add_epi8(k, _mm_set1_epi8(4)), _mm_sub_epi8(_mm_set1_epi8(3), k));
    // Step 0 is index 0 (a0), step 7 index 1 (a1), step s otherwise s + 1.
    __m128i index = _mm_add_epi8(step, _mm_set1_epi8(1));
    index = _mm_andnot_si128(_mm_cmpeq_epi8(step, _mm_setzero_si128()), index);
    index = sse2::selectBits(_mm_cmpeq_epi8(step, _mm_set1_epi8(7)), _mm_set1_epi8(1), index);
    return {uint8_t(a0), uint8_t(a1), packIndices3(index)};
}

ColorBlock encodeColorBlock(const uint8_t* const (&pixelRows)[4]) {
    BlockRows rows;
    loadBlockRows(pixelRows, rows);
    return block::encodeColorBlock(rows);
}

InterpolatedBlock encodeInterpolatedBlock(const uint8_t* values) {
    return block::encodeInterpolatedBlock(sse2::loadBytes(values));
}

} // namespace korvalith::engine
