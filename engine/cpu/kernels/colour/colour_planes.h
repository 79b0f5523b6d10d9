// Colour pixels turned into channel planes and back: eight RGBA8 pixels as
// four vectors of eight 16-bit lanes (one channel each), four RGBA32F
// pixels as four vectors of four floats.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>

namespace korvalith::engine {

// Channels 0-3 of eight RGBA8 pixels (pixels 0-3 in `low`, 4-7 in `high`),
// each channel's bytes in 16-bit lanes.
struct Rgba8Planes {
    __m128i channel[4];
};

inline Rgba8Planes rgba8ToPlanes(__m128i low, __m128i high) {
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    Rgba8Planes planes;
    for (int c = 0; c < 4; ++c) {
        const __m128i lowChannel = _mm_and_si128(_mm_srli_epi32(low, 8 * c), byteMask);
        const __m128i highChannel = _mm_and_si128(_mm_srli_epi32(high, 8 * c), byteMask);
        planes.channel[c] = _mm_packs_epi32(lowChannel, highChannel);
    }
    return planes;
}

// Eight pixels back from planes holding values 0..255: pixels 0-3 into
// `low`, 4-7 into `high`.
inline void planesToRgba8(const Rgba8Planes& planes, __m128i& low, __m128i& high) {
    const __m128i redGreen = _mm_or_si128(planes.channel[0], _mm_slli_epi16(planes.channel[1], 8));
    const __m128i blueAlpha = _mm_or_si128(planes.channel[2], _mm_slli_epi16(planes.channel[3], 8));
    low = _mm_unpacklo_epi16(redGreen, blueAlpha);
    high = _mm_unpackhi_epi16(redGreen, blueAlpha);
}

// Four RGBA32F pixels at `pixels` as channel planes, and back.
struct Rgba32FPlanes {
    __m128 channel[4];
};

inline Rgba32FPlanes loadRgba32FPlanes(const float* pixels) {
    Rgba32FPlanes planes{
        {_mm_loadu_ps(pixels), _mm_loadu_ps(pixels + 4), _mm_loadu_ps(pixels + 8), _mm_loadu_ps(pixels + 12)}};
    _MM_TRANSPOSE4_PS(planes.channel[0], planes.channel[1], planes.channel[2], planes.channel[3]);
    return planes;
}

inline void storeRgba32FPlanes(float* pixels, Rgba32FPlanes planes) {
    _MM_TRANSPOSE4_PS(planes.channel[0], planes.channel[1], planes.channel[2], planes.channel[3]);
    for (int p = 0; p < 4; ++p) _mm_storeu_ps(pixels + 4 * p, planes.channel[p]);
}

} // namespace korvalith::engine
