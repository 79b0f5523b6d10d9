/*
 * Encodes and decodes single 4x4 blocks in scalar code, pixel by pixel, as a plain counterpart to
 * the SIMD block routines. Pixels arrive as 16 RGBA entries, are reduced to a bounding box, and
 * become a ColorBlock or InterpolatedBlock that the store helpers write out as bytes; decoding
 * loads the fields, builds a palette and looks up the indices. The base-relative path fits
 * endpoints its own way, merges them with a base block and picks indices by projection instead of
 * by palette search. No state outlives a call, so blocks can be processed in any order. The
 * rounding in the small helpers decides the output bits, so even an arithmetically close rewrite
 * changes the results.
 */
#include "engine/cpu/block_codec/block_codec_reference.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvalith::engine::reference {

namespace {

constexpr uint32_t kRed = 0, kGreen = 1, kBlue = 2, kAlpha = 3;

// Rounds halves up, as the SSE2 byte average does, so average(x, 0) is a halving that takes 1 to
// 1, not to 0.
uint32_t average(uint32_t x, uint32_t y) { return (x + y + 1) >> 1; }
uint32_t difference(uint32_t x, uint32_t y) { return x > y ? x - y : y - x; }

// 8-bit expansions of 5- and 6-bit codes by bit replication.
uint32_t expand5(uint32_t code) { return (code << 3) | (code >> 2); }
uint32_t expand6(uint32_t code) { return (code << 2) | (code >> 4); }
uint32_t channelBits(uint32_t channel) { return channel == kGreen ? 6 : 5; }

// The expansion of the code that holds x's top bits.
uint32_t snapToGrid(uint32_t x, uint32_t bits) {
    // The top bits are repeated into the freed low bits, giving the value a decoder would expand.
    // With 5 bits, 100 becomes 96 | 3 = 99.
    return bits == 5 ? (x & 0xF8) | (x >> 5) : (x & 0xFC) | (x >> 6);
}
// Largest representable value not above x. With 5 bits, 200 snaps up to 206, so the cell below is
// taken instead: 192 | 6 = 198. The subtraction cannot wrap, because snapping overshoots only from
// 32 upwards with 5 bits and from 64 upwards with 6.
uint32_t gridBelow(uint32_t x, uint32_t bits) {
    const uint32_t step = bits == 5 ? 8 : 4;
    return snapToGrid(x, bits) <= x ? snapToGrid(x, bits) : snapToGrid(x - step, bits);
}
// Smallest representable value not below x. With 5 bits, 100 snaps down to 99, so the next cell is
// used: 108 gives 104 | 3 = 107.
uint32_t gridAbove(uint32_t x, uint32_t bits) {
    const uint32_t step = bits == 5 ? 8 : 4;
    return snapToGrid(x, bits) >= x ? snapToGrid(x, bits) : snapToGrid(std::min(x + step, 255u), bits);
}

// Drops the low bits without rounding. For values already on the 5- or 6-bit grid this is
// lossless, which encodeColorBlock relies on; fittedEndpoints passes raw values and accepts the
// truncation.
uint16_t packEndpoint(uint32_t red, uint32_t green, uint32_t blue) {
    return uint16_t((red >> 3) << 11 | (green >> 2) << 5 | (blue >> 3));
}

// Blue is the reference direction, so it has no flag of its own.
struct Reversal {
    bool red, green;
};

// Which of red and green run against blue along the block's diagonal, from
// the signs of the three channel covariances about the centre.
Reversal reversedChannels(const BlockPixels& pixels, const uint32_t (&centre)[3]) {
    // 32 bits are ample: 16 products of at most 255 x 255, times the largest weight of 8, stay
    // below 8.4 million.
    int32_t sRB = 0, sRG = 0, sGB = 0;
    for (const auto& p : pixels) {
        const int32_t r = int32_t(p[kRed]) - int32_t(centre[kRed]);
        const int32_t g = int32_t(p[kGreen]) - int32_t(centre[kGreen]);
        const int32_t b = int32_t(p[kBlue]) - int32_t(centre[kBlue]);
        sRB += r * b;
        sRG += r * g;
        sGB += g * b;
    }
    // The pair weights are products of per-channel weights 2 for red, 4 for green and 1 for blue,
    // which makes the three magnitudes comparable.
    const int32_t wRB = std::abs(2 * sRB), wRG = std::abs(8 * sRG), wGB = std::abs(4 * sGB);
    const int32_t smallest = std::min({wRB, wRG, wGB});
    Reversal reversal{};
    // The weakest covariance has the least reliable sign, so it is replaced by the product of the
    // signs of the other two. With sRB = -10, sRG = 50 and sGB = 40 the magnitudes are 20, 400 and
    // 160, so red counts as running with blue despite the negative sRB. On a tie red against blue
    // is replaced first, and then green keeps its own sign.
    reversal.red = wRB == smallest ? (sRG < 0) != (sGB < 0) : sRB < 0;
    reversal.green = wGB == smallest && wRB != smallest ? (sRG < 0) != (sRB < 0) : sGB < 0;
    return reversal;
}

ColorBlock solidColorBlock(const uint8_t* pixel) {
    const uint32_t r = solidColorEndpoints5[pixel[kRed]];
    const uint32_t g = solidColorEndpoints6[pixel[kGreen]];
    const uint32_t b = solidColorEndpoints5[pixel[kBlue]];
    // Shift 0 assembles c0 and shift 16 assembles c1 from the two halves of the table entries.
    const auto code = [&](uint32_t shift) {
        return uint16_t(((r >> shift) & 0xFFFF) << 11 | ((g >> shift) & 0xFFFF) << 5 | ((b >> shift) & 0xFFFF));
    };
    // The index word repeats binary 10, so all 16 pixels select palette entry 2, the interpolated
    // colour next to c0.
    return {code(0), code(16), 0xAAAAAAAA};
}

uint32_t weightedDistance(const uint8_t* pixel, const uint32_t (&colour)[3]) {
    // Roughly G/2 + R/4 + B/8, rounded up at each halving. Differences of 8 in red, 4 in green and
    // 16 in blue give 8 for blue, 8 with red, then average(4, 8) = 6. The nesting order sets both
    // weights and rounding, so it decides which palette entry wins close cases.
    return average(difference(pixel[kGreen], colour[kGreen]),
                   average(difference(pixel[kRed], colour[kRed]), average(difference(pixel[kBlue], colour[kBlue]), 0)));
}

void storeColorBlock(const ColorBlock& colour, uint8_t* block) {
    // Copying bytes avoids any alignment demand on the block pointer; the little-endian layout
    // follows from the x86 byte order.
    std::memcpy(block, &colour.c0, 2);
    std::memcpy(block + 2, &colour.c1, 2);
    std::memcpy(block + 4, &colour.indices, 4);
}
void storeInterpolatedBlock(const InterpolatedBlock& values, uint8_t* block) {
    block[0] = values.a0;
    block[1] = values.a1;
    // Writes the low 48 bits, lowest byte first, so pixel 0's index lands in the low bits of byte
    // 2.
    for (uint32_t i = 0; i < 6; ++i) block[2 + i] = uint8_t(values.indices >> (8 * i));
}
ColorBlock loadColorBlock(const uint8_t* block) {
    ColorBlock colour{};
    std::memcpy(&colour.c0, block, 2);
    std::memcpy(&colour.c1, block + 2, 2);
    std::memcpy(&colour.indices, block + 4, 4);
    return colour;
}

void channelValues(const BlockPixels& pixels, uint32_t channel, uint8_t (&values)[16]) {
    for (uint32_t i = 0; i < 16; ++i) values[i] = pixels[i][channel];
}

uint64_t explicitAlpha(const BlockPixels& pixels) {
    uint64_t word = 0;
    // Keeps the high nibble without rounding: 0x9F is stored as 9, which decodeBlock expands to
    // 153.
    for (uint32_t i = 0; i < 16; ++i) word |= uint64_t(pixels[i][kAlpha] >> 4) << (4 * i);
    return word;
}

InterpolatedBlock interpolatedChannel(const BlockPixels& pixels, uint32_t channel) {
    uint8_t values[16];
    channelValues(pixels, channel, values);
    return encodeInterpolatedBlock(values);
}

// Palette of a colour block in 8 bits per channel, alpha included.
void colorPalette(uint16_t c0, uint16_t c1, uint8_t (&palette)[4][4]) {
    const uint32_t first[3] = {expand5(c0 >> 11), expand6((c0 >> 5) & 63), expand5(c0 & 31)};
    const uint32_t second[3] = {expand5(c1 >> 11), expand6((c1 >> 5) & 63), expand5(c1 & 31)};
    for (uint32_t channel = 0; channel < 3; ++channel) {
        const uint32_t x0 = first[channel], x1 = second[channel];
        palette[0][channel] = uint8_t(x0);
        palette[1][channel] = uint8_t(x1);
        // The packed 16-bit codes are compared, not the expanded colours; their order is what
        // selects four colours or three plus transparent black.
        if (c0 > c1) {
            // About two thirds of the distance, by rounded halvings.
            const uint32_t span = difference(x0, x1);
            // The halvings sum to 1/2 + 1/8 + 1/32 of the span, slightly under two thirds. A span
            // of 255 goes through 128, 64, 160 and 80 to 168, where exact arithmetic would give
            // 170.
            const uint32_t twoThirds = average(span, average(average(span, average(average(span, 0), 0)), 0));
            // Entry 2 lies nearer x0 and entry 3 nearer x1. Working from the absolute span makes
            // the result symmetric when the endpoints are exchanged: 255 and 0 give 168 and 87,
            // and 0 and 255 give 87 and 168.
            palette[2][channel] = uint8_t(x0 > x1 ? x1 + twoThirds : x0 < x1 ? x1 - twoThirds : x0);
            palette[3][channel] = uint8_t(x0 > x1 ? x0 - twoThirds : x0 < x1 ? x0 + twoThirds : x0);
        } else {
            palette[2][channel] = uint8_t(average(x0, x1));
            palette[3][channel] = 0;
        }
    }
    palette[0][kAlpha] = palette[1][kAlpha] = palette[2][kAlpha] = 255;
    palette[3][kAlpha] = c0 > c1 ? 255 : 0;
}

uint32_t interpolatedValue(uint32_t a0, uint32_t a1, uint32_t index) {
    if (index == 0) return a0;
    if (index == 1) return a1;
    // Eight-value form: indices 2 to 7 are one to six sevenths of the way from a0 to a1. With a0 =
    // 200, a1 = 60 and index 3 the offset is 2 x -140 / 7 = -40, giving 160. The signed division
    // truncates towards zero, so inexact results lean towards a0. This test must precede the
    // constants below, since 6 and 7 are ordinary steps here.
    if (a0 > a1) return uint32_t(int32_t(a0) + int32_t(index - 1) * (int32_t(a1) - int32_t(a0)) / 7);
    if (index == 6) return 0;
    if (index == 7) return 255;
    return uint32_t(int32_t(a0) + int32_t(index - 1) * (int32_t(a1) - int32_t(a0)) / 5);
}

void decodeInterpolated(const uint8_t* block, uint8_t (&values)[16]) {
    uint64_t indices = 0;
    for (uint32_t i = 0; i < 6; ++i) indices |= uint64_t(block[2 + i]) << (8 * i);
    for (uint32_t i = 0; i < 16; ++i) values[i] = uint8_t(interpolatedValue(block[0], block[1], (indices >> (3 * i)) & 7));
}

// Decodes the colour half; true for pixels that chose the transparent black
// of a three-colour block.
void decodeColor(const uint8_t* block, BlockPixels& pixels, bool (&transparent)[16]) {
    const ColorBlock colour = loadColorBlock(block);
    uint8_t palette[4][4];
    colorPalette(colour.c0, colour.c1, palette);
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t index = (colour.indices >> (2 * i)) & 3;
        std::memcpy(pixels[i], palette[index], 4);
        // Recorded separately from the palette's alpha because decodeBlock later overwrites alpha
        // from the other half of a 16-byte block and must know which pixels to leave at 0.
        transparent[i] = colour.c0 <= colour.c1 && index == 3;
    }
}

// Fitted endpoints of the base-relative encoders: raw box corners on the
// block's diagonal, quantised by truncation.
void fittedEndpoints(const BlockPixels& pixels, uint16_t& f0, uint16_t& f1) {
    uint32_t low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
    for (const auto& p : pixels) {
        for (uint32_t channel = 0; channel < 3; ++channel) {
            low[channel] = std::min<uint32_t>(low[channel], p[channel]);
            high[channel] = std::max<uint32_t>(high[channel], p[channel]);
        }
    }
    uint32_t centre[3];
    // Taken from the raw box, whereas encodeColorBlock centres on the box widened to the grid, so
    // the two can judge the diagonal differently for the same pixels.
    for (uint32_t channel = 0; channel < 3; ++channel) centre[channel] = (low[channel] + high[channel] + 1) >> 1;
    const Reversal reversal = reversedChannels(pixels, centre);
    const bool reversed[3] = {reversal.red, reversal.green, false};
    uint32_t k0[3], k1[3];
    for (uint32_t channel = 0; channel < 3; ++channel) {
        // The first endpoint gets the maximum of an unreversed channel, the opposite of palette
        // entry 0 in encodeColorBlock. The endpoints are not reordered afterwards.
        k0[channel] = reversed[channel] ? low[channel] : high[channel];
        k1[channel] = reversed[channel] ? high[channel] : low[channel];
    }
    f0 = packEndpoint(k0[kRed], k0[kGreen], k0[kBlue]);
    f1 = packEndpoint(k1[kRed], k1[kGreen], k1[kBlue]);
}

// Field-wise sum or difference of two endpoints, each field modulo its range.
uint16_t combineEndpoints(uint16_t base, uint16_t fitted, bool subtract) {
    const auto field = [&](uint32_t shift, uint32_t mask) {
        // Unsigned wrap-around followed by the mask gives the modulo. In a 5-bit field 5 - 9
        // becomes 28, and adding 9 again gives 37 & 31 = 5, so the sum undoes the difference.
        const uint32_t b = (base >> shift) & mask, f = (fitted >> shift) & mask;
        return ((subtract ? b - f : b + f) & mask) << shift;
    };
    return uint16_t(field(11, 31) | field(5, 63) | field(0, 31));
}

// Index (position along the endpoint line) of each pixel against endpoints
// e0, e1 in the weighted metric, four- or three-colour by e0 > e1.
uint32_t projectedIndices(const BlockPixels& pixels, uint16_t e0, uint16_t e1, bool punchThrough) {
    const int32_t p0[3] = {int32_t(expand5(e0 >> 11)), int32_t(expand6((e0 >> 5) & 63)), int32_t(expand5(e0 & 31))};
    const int32_t p1[3] = {int32_t(expand5(e1 >> 11)), int32_t(expand6((e1 >> 5) & 63)), int32_t(expand5(e1 & 31))};
    const int32_t weights[3] = {128, 8192, 1};
    const bool fourColour = e0 > e1;
    const uint32_t steps = fourColour ? 3 : 2;
    // Both this sum and the dot products fit in 32 bits: with all differences at 255 the total is
    // 8321 x 65025 = 541073025.
    int32_t length = 0;
    for (uint32_t c = 0; c < 3; ++c) length += weights[c] * (p1[c] - p0[c]) * (p1[c] - p0[c]);
    // The processor's reciprocal estimate, as the SIMD form uses it.
    const float reciprocal = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(float(length))));
    // Positions run along the line from e0 to e1, but index 1 is the far endpoint, so the last
    // position maps to 1 and the inner ones to 2 and 3.
    constexpr uint32_t kFourColour[4] = {0, 2, 3, 1}, kThreeColour[3] = {0, 2, 1};
    uint32_t indices = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        int32_t dot = 0;
        for (uint32_t c = 0; c < 3; ++c) dot += weights[c] * (int32_t(pixels[i][c]) - p0[c]) * (p1[c] - p0[c]);
        int32_t position = 0;
        // Equal endpoints give length 0, whose reciprocal is infinite, so the position stays 0 and
        // the pixels get index 0 unless punch-through applies. Steps and reciprocal are multiplied
        // first, as in the SIMD form; regrouping could shift a pixel lying near a rounding
        // boundary. The estimate itself may vary between processors.
        if (length != 0) position = int32_t(float(dot) * (float(steps) * reciprocal) + 0.5f);
        position = std::clamp<int32_t>(position, 0, int32_t(steps));
        uint32_t index = fourColour ? kFourColour[position] : kThreeColour[position];
        if (punchThrough && !fourColour && pixels[i][kAlpha] < 128) index = 3;
        indices |= index << (2 * i);
    }
    return indices;
}

} // namespace

// Fits endpoints to the bounding box, then searches the resulting four-colour palette for each
// pixel. Outside the single-colour path the result has c0 >= c1, and encodeBc1AlphaBlock depends
// on that.
ColorBlock encodeColorBlock(const BlockPixels& pixels) {
    uint32_t low[4] = {255, 255, 255, 255}, high[4] = {0, 0, 0, 0};
    for (const auto& p : pixels) {
        for (uint32_t channel = 0; channel < 4; ++channel) {
            low[channel] = std::min<uint32_t>(low[channel], p[channel]);
            high[channel] = std::max<uint32_t>(high[channel], p[channel]);
        }
    }
    // Alpha takes part in the comparison, so a block of one colour with varying alpha goes through
    // the general path.
    if (std::equal(low, low + 4, high)) return solidColorBlock(pixels[0]);

    uint32_t lo[3], hi[3], centre[3];
    for (uint32_t channel = 0; channel < 3; ++channel) {
        // Widening outwards keeps all the pixels inside the box and puts the corners on values
        // that packEndpoint stores exactly.
        lo[channel] = gridBelow(low[channel], channelBits(channel));
        hi[channel] = gridAbove(high[channel], channelBits(channel));
        centre[channel] = (lo[channel] + hi[channel] + 1) >> 1;
    }
    const Reversal reversal = reversedChannels(pixels, centre);
    const bool reversed[3] = {reversal.red, reversal.green, false};

    uint32_t palette[4][3];
    for (uint32_t channel = 0; channel < 3; ++channel) {
        const uint32_t span = hi[channel] - lo[channel];
        const uint32_t scaled = 85 * span + 128;
        // Rounded division of 85 x span by 255, which is a third of the span: 255 gives 21803,
        // then 21888 >> 8 = 85.
        const uint32_t third = (scaled + (scaled >> 8)) >> 8;
        const bool r = reversed[channel];
        // Entries follow the index order of the format: the two endpoints first, then the point a
        // third of the way from entry 0, then the one a third from entry 1.
        palette[0][channel] = r ? hi[channel] : lo[channel];
        palette[1][channel] = r ? lo[channel] : hi[channel];
        palette[2][channel] = r ? hi[channel] - third : lo[channel] + third;
        palette[3][channel] = r ? lo[channel] + third : hi[channel] - third;
    }
    uint32_t indices = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t best = 0, bestDistance = weightedDistance(pixels[i], palette[0]);
        for (uint32_t k = 1; k < 4; ++k) {
            const uint32_t distance = weightedDistance(pixels[i], palette[k]);
            // The strict comparison leaves ties with the lower index.
            if (distance < bestDistance) {
                bestDistance = distance;
                best = k;
            }
        }
        indices |= best << (2 * i);
    }
    const uint16_t f0 = packEndpoint(palette[0][kRed], palette[0][kGreen], palette[0][kBlue]);
    const uint16_t f1 = packEndpoint(palette[1][kRed], palette[1][kGreen], palette[1][kBlue]);
    // Equal codes are read as a three-colour block, where index 3 would be transparent black, so
    // all pixels take index 0.
    if (f0 == f1) return {f0, f1, 0};
    if (f0 > f1) return {f0, f1, indices};
    // Four-colour decoding needs the larger code first. Exchanging the endpoints swaps the meaning
    // of 0 with 1 and of 2 with 3, which flipping the low bit of each index does.
    return {f1, f0, indices ^ 0x55555555u};
}

// Stores the maximum first, so any block with two different values uses the eight-value form. In a
// constant block the span is 0, the tests below all pass, and each pixel gets index 1, which
// decodes to a1, the constant itself.
InterpolatedBlock encodeInterpolatedBlock(const uint8_t (&values)[16]) {
    const uint32_t a0 = *std::max_element(values, values + 16);
    const uint32_t a1 = *std::min_element(values, values + 16);
    const uint32_t span = a0 - a1;
    // Doubling with saturation, and bit 0 set once the result reaches 128.
    const auto doubled = [](uint32_t x) {
        const uint32_t d = std::min(2 * x, 255u);
        return d >= 128 ? d | 1 : d;
    };
    uint64_t indices = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t d = values[i] - a1;
        // Short spans are doubled rather than halved, so the midpoint of an odd span stays exact
        // while the values still fit in 8 bits.
        const uint32_t near = span < 128 ? 2 * d : d;
        const uint32_t half = span < 128 ? span : (span + 1) >> 1;
        const bool lower = near <= half;
        const uint32_t e = doubled(difference(near, half));
        // About 8/7 of half, or four sevenths of the span at this scale. Compared with the doubled
        // distance from the midpoint, it finds pixels at least two sevenths away; the remainder,
        // doubled again, is tested for one seventh more.
        const uint32_t half2 = half + (half >> 3) + (half >> 6);
        const bool outer = half2 <= e;
        const uint32_t f = outer ? e - half2 : e;
        const bool edge = half2 <= doubled(f);
        const uint32_t k = 2 * uint32_t(outer) + uint32_t(edge);
        // Number of sevenths down from a0. For values from 0 to 255 and a pixel of 100, near =
        // 100, half = 128, e = 56 and half2 = 146, so both tests fail and the step is 4.
        const uint32_t step = lower ? 4 + k : 3 - k;
        // The ends have indices 0 and 1, so inner steps move up by one: step 4 is stored as 5 and
        // decodes to 255 - 145 = 110.
        const uint32_t index = step == 0 ? 0 : step == 7 ? 1 : step + 1;
        indices |= uint64_t(index) << (3 * i);
    }
    return {uint8_t(a0), uint8_t(a1), indices};
}

// Sixteen-byte formats put the alpha or red half first. An unlisted code leaves the output
// untouched.
void encodeBlock(uint32_t formatCode, const BlockPixels& pixels, uint8_t* block) {
    switch (formatCode) {
    case ImageFormat_BC1: storeColorBlock(encodeColorBlock(pixels), block); break;
    case ImageFormat_BC2: {
        const uint64_t alpha = explicitAlpha(pixels);
        std::memcpy(block, &alpha, 8);
        storeColorBlock(encodeColorBlock(pixels), block + 8);
        break;
    }
    case ImageFormat_BC3:
        storeInterpolatedBlock(interpolatedChannel(pixels, kAlpha), block);
        storeColorBlock(encodeColorBlock(pixels), block + 8);
        break;
    case ImageFormat_BC4: storeInterpolatedBlock(interpolatedChannel(pixels, kRed), block); break;
    case ImageFormat_BC5:
        storeInterpolatedBlock(interpolatedChannel(pixels, kRed), block);
        storeInterpolatedBlock(interpolatedChannel(pixels, kGreen), block + 8);
        break;
    default: break;
    }
}

void encodeBc1AlphaBlock(const BlockPixels& pixels, uint8_t* block) {
    // Transparent pixels also contribute their colours to the fit.
    const ColorBlock opaque = encodeColorBlock(pixels);
    bool anyTransparent = false, allEqual = true;
    for (uint32_t i = 0; i < 16; ++i) {
        anyTransparent |= pixels[i][kAlpha] < 128;
        allEqual &= std::memcmp(pixels[i], pixels[0], 4) == 0;
    }
    ColorBlock result = opaque;
    if (anyTransparent && allEqual) {
        // One transparent pixel repeated: c0 below c1 selects the three-colour form, and all
        // indices are 3. It needs its own case because the single-colour encoding depends on entry
        // 2 of its table endpoints.
        result = {0x0000, 0x0001, 0xFFFFFFFF};
    } else if (anyTransparent) {
        // Exchanged endpoints read as three-colour: both thirds become the
        // midpoint and index 3 is transparent black.
        constexpr uint32_t kExchanged[4] = {1, 0, 2, 2};
        // The opaque encoding has c0 >= c1 here, so exchanging the two ensures the three-colour
        // reading.
        result = {opaque.c1, opaque.c0, 0};
        for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t index = pixels[i][kAlpha] < 128 ? 3 : kExchanged[(opaque.indices >> (2 * i)) & 3];
            result.indices |= index << (2 * i);
        }
    }
    storeColorBlock(result, block);
}

void decodeBlock(uint32_t formatCode, const uint8_t* block, BlockPixels& pixels) {
    bool transparent[16] = {};
    uint8_t first[16], second[16];
    switch (formatCode) {
    case ImageFormat_BC1: decodeColor(block, pixels, transparent); break;
    case ImageFormat_BC2:
    case ImageFormat_BC3:
        decodeColor(block + 8, pixels, transparent);
        if (formatCode == ImageFormat_BC2) {
            // Even pixels use the low nibble of their byte. Multiplying by 17 repeats the nibble,
            // so 0 maps to 0 and 15 to 255.
            for (uint32_t i = 0; i < 16; ++i) first[i] = uint8_t(((block[i / 2] >> (4 * (i & 1))) & 15) * 17);
        } else {
            decodeInterpolated(block, first);
        }
        // Pixels that chose transparent black in the colour half keep alpha 0 whatever the alpha
        // half holds.
        for (uint32_t i = 0; i < 16; ++i)
            if (!transparent[i]) pixels[i][kAlpha] = first[i];
        break;
    case ImageFormat_BC4:
        decodeInterpolated(block, first);
        for (uint32_t i = 0; i < 16; ++i) {
            pixels[i][kRed] = pixels[i][kGreen] = pixels[i][kBlue] = first[i];
            pixels[i][kAlpha] = 255;
        }
        break;
    case ImageFormat_BC5:
        decodeInterpolated(block, first);
        decodeInterpolated(block + 8, second);
        for (uint32_t i = 0; i < 16; ++i) {
            pixels[i][kRed] = first[i];
            pixels[i][kGreen] = second[i];
            pixels[i][kBlue] = 0;
            pixels[i][kAlpha] = 255;
        }
        break;
    default: break;
    }
}

void encodeBaseRelativeBlock(BaseRelativeForm form, const BlockPixels& pixels, const uint8_t* base,
                             uint8_t* block) {
    const bool wide = form != BaseRelativeForm::EndpointDeltaBc1 && form != BaseRelativeForm::OffsetBc1;
    // Copied before anything is written, and the base is not read again, so base and block may be
    // the same memory.
    const ColorBlock baseColour = loadColorBlock(base + (wide ? 8 : 0));
    uint16_t f0 = 0, f1 = 0;
    fittedEndpoints(pixels, f0, f1);
    uint8_t* colourHalf = block + (wide ? 8 : 0);
    if (form == BaseRelativeForm::EndpointDeltaBc1 || form == BaseRelativeForm::EndpointDeltaBc23) {
        // As explicit alpha these are nibbles of 15; as an interpolated block the equal endpoints
        // select the six-value form, where index 7 means 255.
        if (wide) std::memset(block, 0xFF, 8);
        storeColorBlock({combineEndpoints(baseColour.c0, f0, true), combineEndpoints(baseColour.c1, f1, true), 0},
                        colourHalf);
        return;
    }
    const uint16_t e0 = combineEndpoints(baseColour.c0, f0, false);
    const uint16_t e1 = combineEndpoints(baseColour.c1, f1, false);
    // Indices are chosen against the summed endpoints, the ones stored in the block, so the sums
    // must come first.
    const uint32_t chosen = projectedIndices(pixels, e0, e1, form == BaseRelativeForm::OffsetBc1);
    uint32_t indices = 0;
    // Shifting before adding keeps lower pixels from carrying into this one, and the mask drops
    // the carry out: 3 + 2 is stored as 1.
    for (uint32_t i = 0; i < 16; ++i)
        indices |= (((chosen >> (2 * i)) + (baseColour.indices >> (2 * i))) & 3) << (2 * i);
    if (form == BaseRelativeForm::OffsetBc2) {
        const uint64_t alpha = explicitAlpha(pixels);
        std::memcpy(block, &alpha, 8);
    } else if (form == BaseRelativeForm::OffsetBc3) {
        storeInterpolatedBlock(interpolatedChannel(pixels, kAlpha), block);
    }
    storeColorBlock({e0, e1, indices}, colourHalf);
}

} // namespace korvalith::engine::reference
