// The bilinear blends of four taps of four samples, shared by the affine
// resampling loops: top = lerp(t00, t10, wx), bottom = lerp(t01, t11, wx),
// result = lerp(top, bottom, wy), with one weight per sample from the top
// 16 bits of its 32-bit fraction: lerpQ16 on the 16-bit channels of RGBA8,
// lerpFloat with the weight times 2^-16 on the floats of RGBA32F.
#pragma once

#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

namespace korvalith::engine {

// One tap of four pixels as 16-bit channels: pixels 0-1 (low), 2-3 (high).
struct Rgba8TapChannels {
    __m128i low, high;
};

// Each pixel's weight repeated over its four channels, for pixels 0-1
// (low) and 2-3 (high) on both axes.
struct PixelWeightsQ16 {
    __m128i xLow, xHigh, yLow, yHigh;
};

// Weights from one 32-bit fraction a pixel.
inline PixelWeightsQ16 pixelWeightsOfFractions(__m128i fractionX, __m128i fractionY) {
    // The arithmetic shift keeps the bits exact through the signed pack.
    const __m128i both = _mm_packs_epi32(_mm_srai_epi32(fractionX, 16), _mm_srai_epi32(fractionY, 16));
    const __m128i x = _mm_unpacklo_epi16(both, both), y = _mm_unpackhi_epi16(both, both);
    return {_mm_unpacklo_epi32(x, x), _mm_unpackhi_epi32(x, x), _mm_unpacklo_epi32(y, y), _mm_unpackhi_epi32(y, y)};
}

// Bits 16-31 of each 64-bit lane (the top of a 32.32 position's fraction)
// over the four 16-bit lanes of its half.
inline __m128i spreadFractionWeights(__m128i positions) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(positions, 0x55), 0x55);
}

// Weights from 32.32 positions held as 64-bit lanes, pixels 0-1 and 2-3.
inline PixelWeightsQ16 pixelWeightsOfPositions(__m128i x01, __m128i x23, __m128i y01, __m128i y23) {
    return {spreadFractionWeights(x01), spreadFractionWeights(x23), spreadFractionWeights(y01),
            spreadFractionWeights(y23)};
}

// Taps t00, t10, t01, t11 of two samples as 16-bit channels given as t + 1
// (a channel of 255 as 256), blended.
inline __m128i bilinearQ16OfIncremented(__m128i t00, __m128i t10, __m128i t01, __m128i t11, __m128i weightX,
                                        __m128i weightY) {
    using sse2::lerpQ16;
    using sse2::lerpQ16OfIncremented;
    return lerpQ16(lerpQ16OfIncremented(t00, t10, weightX), lerpQ16OfIncremented(t01, t11, weightX), weightY);
}

// The same blend of taps given as they are.
inline __m128i bilinearQ16(__m128i t00, __m128i t10, __m128i t01, __m128i t11, __m128i weightX, __m128i weightY) {
    const __m128i one = _mm_set1_epi16(1);
    return bilinearQ16OfIncremented(_mm_add_epi16(t00, one), _mm_add_epi16(t10, one), _mm_add_epi16(t01, one),
                                    _mm_add_epi16(t11, one), weightX, weightY);
}

// Taps t00, t10, t01, t11 of four samples; the result packed to bytes.
inline __m128i bilinearRgba8(const Rgba8TapChannels (&tap)[4], const PixelWeightsQ16& w) {
    return _mm_packus_epi16(bilinearQ16(tap[0].low, tap[1].low, tap[2].low, tap[3].low, w.xLow, w.yLow),
                            bilinearQ16(tap[0].high, tap[1].high, tap[2].high, tap[3].high, w.xHigh, w.yHigh));
}

inline __m128i bilinearRgba8(const Rgba8TapChannels (&tap)[4], __m128i fractionX, __m128i fractionY) {
    return bilinearRgba8(tap, pixelWeightsOfFractions(fractionX, fractionY));
}

// One tap of four RGBA32F samples, one vector a pixel.
struct Rgba32FTap {
    __m128 pixel[4];
};

inline __m128 weightsOfFractions(__m128i fractions) {
    return _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(fractions, 16)), _mm_set1_ps(0x1p-16f));
}

template <int Pixel> inline void bilinearRgba32FPixel(const Rgba32FTap (&tap)[4], __m128 wx, __m128 wy,
                                                      Rgba32FTap& result) {
    using sse2::broadcastLane;
    using sse2::lerpFloat;
    const __m128 weightX = broadcastLane<Pixel>(wx);
    result.pixel[Pixel] = lerpFloat(lerpFloat(tap[0].pixel[Pixel], tap[1].pixel[Pixel], weightX),
                                    lerpFloat(tap[2].pixel[Pixel], tap[3].pixel[Pixel], weightX),
                                    broadcastLane<Pixel>(wy));
}

inline Rgba32FTap bilinearRgba32F(const Rgba32FTap (&tap)[4], __m128i fractionX, __m128i fractionY) {
    const __m128 wx = weightsOfFractions(fractionX);
    const __m128 wy = weightsOfFractions(fractionY);
    Rgba32FTap result;
    bilinearRgba32FPixel<0>(tap, wx, wy, result);
    bilinearRgba32FPixel<1>(tap, wx, wy, result);
    bilinearRgba32FPixel<2>(tap, wx, wy, result);
    bilinearRgba32FPixel<3>(tap, wx, wy, result);
    return result;
}

} // namespace korvalith::engine
