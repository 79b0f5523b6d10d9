#include "engine/cpu/tiled_sampler.h"

#include "engine/core/image_job.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace korvalith::engine {

namespace {

constexpr float kByteScale = 0.003921569f;   // 1 / 255
constexpr float kGrey15Scale = 3.0518509e-05f; // 1 / 32767

// floor(t) as an integer, exact for negative whole numbers too; a value
// outside 32 bits (or not a number) gives 0x80000000, which the masks bring
// back into the image.
int32_t floorToInt(float t) { return _mm_cvttss_si32(_mm_set_ss(std::floor(t))); }

uint64_t texelIndex(const TiledSampler& sampler, int32_t x, int32_t y) {
    return tiledPixelIndex(uint32_t(x) & sampler.xMask, uint32_t(y) & sampler.yMask, sampler.log2Width);
}

__m128 colorTexel(const TiledSampler& sampler, int32_t x, int32_t y) {
    const uint64_t index = texelIndex(sampler, x, y);
    if (sampler.floatPixels == 1) return _mm_loadu_ps(static_cast<const float*>(sampler.pixels) + 4 * index);
    uint32_t pixel;
    std::memcpy(&pixel, static_cast<const uint8_t*>(sampler.pixels) + 4 * index, sizeof pixel);
    const __m128i zero = _mm_setzero_si128();
    const __m128i channels = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(pixel)), zero), zero);
    return _mm_mul_ps(_mm_cvtepi32_ps(channels), _mm_set1_ps(kByteScale));
}

float greyTexel(const TiledSampler& sampler, int32_t x, int32_t y) {
    const uint64_t index = texelIndex(sampler, x, y);
    if (sampler.floatPixels == 1) {
        float value;
        std::memcpy(&value, static_cast<const float*>(sampler.pixels) + index, sizeof value);
        return value;
    }
    uint16_t value;
    std::memcpy(&value, static_cast<const uint16_t*>(sampler.pixels) + index, sizeof value);
    return float(value) * kGrey15Scale;
}

// The four texels around a bilinear sample point and its fractions.
struct Footprint {
    int32_t x0, x1, y0, y1;
    float fx, fy;
};

Footprint footprintOf(float x, float y) {
    const float dx = x - 0.5f, dy = y - 0.5f;
    const int32_t x0 = floorToInt(dx), y0 = floorToInt(dy);
    return {x0, int32_t(uint32_t(x0) + 1), y0, int32_t(uint32_t(y0) + 1), dx - std::floor(dx), dy - std::floor(dy)};
}

} // namespace

void sampleTiledColor(float (&coordinates)[4], const TiledSampler& sampler, uint32_t flags) {
    const float x = coordinates[0] * sampler.scaleX, y = coordinates[1] * sampler.scaleY;
    __m128 result;
    if ((flags & kSampleBilinear) == 0) {
        result = colorTexel(sampler, floorToInt(x), floorToInt(y));
    } else {
        const Footprint at = footprintOf(x, y);
        const __m128 fx = _mm_set1_ps(at.fx), fy = _mm_set1_ps(at.fy);
        const __m128 gx = _mm_set1_ps(1.0f - at.fx), gy = _mm_set1_ps(1.0f - at.fy);
        const __m128 bottom = _mm_add_ps(_mm_mul_ps(colorTexel(sampler, at.x1, at.y1), fx),
                                         _mm_mul_ps(colorTexel(sampler, at.x0, at.y1), gx));
        const __m128 top = _mm_add_ps(_mm_mul_ps(colorTexel(sampler, at.x1, at.y0), fx),
                                      _mm_mul_ps(colorTexel(sampler, at.x0, at.y0), gx));
        result = _mm_add_ps(_mm_mul_ps(bottom, fy), _mm_mul_ps(top, gy));
    }
    _mm_storeu_ps(coordinates, result);
}

void sampleTiledGrey(float (&coordinates)[2], const TiledSampler& sampler, uint32_t flags) {
    const float x = coordinates[0] * sampler.scaleX, y = coordinates[1] * sampler.scaleY;
    if ((flags & kSampleBilinear) == 0) {
        coordinates[0] = greyTexel(sampler, floorToInt(x), floorToInt(y));
        return;
    }
    const Footprint at = footprintOf(x, y);
    const float bottom = greyTexel(sampler, at.x1, at.y1) * at.fx + greyTexel(sampler, at.x0, at.y1) * (1.0f - at.fx);
    const float top = greyTexel(sampler, at.x1, at.y0) * at.fx + greyTexel(sampler, at.x0, at.y0) * (1.0f - at.fx);
    coordinates[0] = bottom * at.fy + top * (1.0f - at.fy);
}

} // namespace korvalith::engine
