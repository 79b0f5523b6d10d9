#include "engine/cpu/kernels/colour/grayscale_kernels.h"

#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/colour/colour_planes.h"
#include "engine/cpu/kernels/colour/point_tiles.h"
#include "engine/cpu/sse2_ops.h"

#include <bit>
#include <cstring>

namespace korvalith::engine {

namespace {

using namespace sse2;

const __m128i* workVectors(const ImageJob& job) {
    return reinterpret_cast<const __m128i*>(&job.params[kGrayscaleWorkVectors]);
}

void setupQ15(ImageJob& job) {
    int16_t values[kGrayscaleValues];
    std::memcpy(values, job.params, sizeof values);
    for (uint32_t v = 0; v < kGrayscaleValues; ++v)
        for (uint32_t lane = 0; lane < 4; ++lane)
            job.params[kGrayscaleWorkVectors + 4 * v + lane] = uint16_t(values[v]) * 0x10001u;
}

void setupFloat(ImageJob& job) {
    for (uint32_t v = 0; v < kGrayscaleValues; ++v)
        for (uint32_t lane = 0; lane < 4; ++lane) job.params[kGrayscaleWorkVectors + 4 * v + lane] = job.params[v];
}

template <uint32_t InputCode, uint32_t OutputCode> bool grayscaleTile(TileCursor* cursor) {
    if (cursor->phase & TilePhase_Setup) (InputCode == ImageFormat_Rgba8 ? setupQ15 : setupFloat)(*cursor->job);
    return beginPointTile(cursor, [](const ImageJob& job) { return pointJobFits(job, InputCode, OutputCode); });
}

// S: the weighted channels of eight pixels, summed with saturation at
// 32767 as (t0 + t1) + (t2 + t3).
__m128i weightedSumQ15(const Rgba8Planes& planes, const __m128i* work) {
    __m128i t[4];
    for (int c = 0; c < 4; ++c) t[c] = mulHigh16(widen257(planes.channel[c]), _mm_loadu_si128(work + c));
    return _mm_adds_epi16(_mm_adds_epi16(t[0], t[1]), _mm_adds_epi16(t[2], t[3]));
}

// ((S + 1) A) >> 16 + ((65535 - A) b) >> 16, A = 257 alpha: alpha 255
// keeps S, alpha 0 gives b - 1.
__m128i flattenQ15(__m128i sum, __m128i alpha, __m128i background) {
    const __m128i a = widen257(alpha);
    const __m128i kept = mulHigh16(_mm_add_epi16(sum, _mm_set1_epi16(1)), a);
    const __m128i behind = mulHigh16(_mm_xor_si128(a, _mm_set1_epi16(-1)), background);
    return _mm_adds_epi16(kept, behind);
}

template <bool Flatten> void grayscaleRgba8Tile(const TileCursor& cursor) {
    const __m128i* work = workVectors(*cursor.job);
    const uint8_t* in = cursor.inputTiles[0];
    uint8_t* out = cursor.outputTile;
    for (uint32_t i = 0; i < kTilePixels; i += 8) {
        const Rgba8Planes planes = rgba8ToPlanes(loadBytes(in + 4 * i), loadBytes(in + 4 * i + 16));
        __m128i grey = weightedSumQ15(planes, work);
        if constexpr (Flatten) grey = flattenQ15(grey, planes.channel[3], _mm_loadu_si128(work + 4));
        storeBytes(out + 2 * i, grey);
    }
}

// (w3 c3 + w2 c2) + (w1 c1 + w0 c0) of four pixels, flattened to
// (S - b) c3 + b when asked.
template <bool Flatten> __m128 greyFloat(const Rgba32FPlanes& planes, const __m128* work) {
    const __m128 high = _mm_add_ps(_mm_mul_ps(work[3], planes.channel[3]), _mm_mul_ps(work[2], planes.channel[2]));
    const __m128 low = _mm_add_ps(_mm_mul_ps(work[1], planes.channel[1]), _mm_mul_ps(work[0], planes.channel[0]));
    const __m128 sum = _mm_add_ps(high, low);
    if constexpr (!Flatten) return sum;
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(sum, work[4]), planes.channel[3]), work[4]);
}

// Clamped to 0..1 (NaN to 0), x 32767 + 0.5, truncated: four 16-bit lanes.
__m128i unitToQ15(__m128 value) {
    const __m128 clamped = _mm_min_ps(_mm_max_ps(value, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    const __m128i whole = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(clamped, _mm_set1_ps(32767.0f)), _mm_set1_ps(0.5f)));
    return _mm_packs_epi32(whole, whole);
}

template <bool Flatten, bool ToQ15> void grayscaleFloatTile(const TileCursor& cursor) {
    __m128 work[kGrayscaleValues];
    for (uint32_t v = 0; v < kGrayscaleValues; ++v)
        work[v] = _mm_loadu_ps(reinterpret_cast<const float*>(&cursor.job->params[kGrayscaleWorkVectors + 4 * v]));
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    uint8_t* out = cursor.outputTile;
    for (uint32_t i = 0; i < kTilePixels; i += 4) {
        const __m128 grey = greyFloat<Flatten>(loadRgba32FPlanes(in + 4 * i), work);
        if constexpr (ToQ15)
            storeLow8(out + 2 * i, unitToQ15(grey));
        else
            _mm_storeu_ps(reinterpret_cast<float*>(out) + i, grey);
    }
}

} // namespace

void writeGrayscaleWordsQ15(uint32_t* words, const int16_t (&values)[kGrayscaleValues]) {
    std::memset(words, 0, 3 * sizeof(uint32_t));
    std::memcpy(words, values, sizeof values);
}

void writeGrayscaleWordsFloat(uint32_t* words, const float (&values)[kGrayscaleValues]) {
    for (uint32_t v = 0; v < kGrayscaleValues; ++v) words[v] = std::bit_cast<uint32_t>(values[v]);
}

void grayscaleKernelRgba8ToL16(TileCursor* cursor) {
    if (grayscaleTile<ImageFormat_Rgba8, ImageFormat_L16>(cursor)) grayscaleRgba8Tile<false>(*cursor);
}
void grayscaleFlattenKernelRgba8ToL16(TileCursor* cursor) {
    if (grayscaleTile<ImageFormat_Rgba8, ImageFormat_L16>(cursor)) grayscaleRgba8Tile<true>(*cursor);
}
void grayscaleKernelRgba32FToL32F(TileCursor* cursor) {
    if (grayscaleTile<ImageFormat_Rgba32F, ImageFormat_L32F>(cursor)) grayscaleFloatTile<false, false>(*cursor);
}
void grayscaleKernelRgba32FToL16(TileCursor* cursor) {
    if (grayscaleTile<ImageFormat_Rgba32F, ImageFormat_L16>(cursor)) grayscaleFloatTile<false, true>(*cursor);
}
void grayscaleFlattenKernelRgba32FToL16(TileCursor* cursor) {
    if (grayscaleTile<ImageFormat_Rgba32F, ImageFormat_L16>(cursor)) grayscaleFloatTile<true, true>(*cursor);
}
void grayscaleFlattenKernelRgba32FToL32F(TileCursor* cursor) {
    if (grayscaleTile<ImageFormat_Rgba32F, ImageFormat_L32F>(cursor)) grayscaleFloatTile<true, false>(*cursor);
}

void registerGrayscaleKernels(uint32_t features) {
    // Each slot is written once with its final kernel: other contexts may be
    // creating jobs from the table meanwhile.
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Grayscale, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_Grayscale, 0,
                        {grayscaleKernelRgba8ToL16, grayscaleKernelRgba32FToL32F, grayscaleKernelRgba32FToL16,
                         grayscaleFlattenKernelRgba8ToL16});
    setImageKernel(ImageKernelKind_Grayscale, 4, grayscaleFlattenKernelRgba32FToL16);
    setImageKernel(ImageKernelKind_Grayscale, 5, grayscaleFlattenKernelRgba32FToL32F);
}

} // namespace korvalith::engine
