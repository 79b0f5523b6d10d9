/*
 * Blends whole tiles of RGBA32F pixels by add or multiply, two pixels to each 256-bit vector. The
 * entry function turns its runtime mode, clamp and stream arguments into template arguments, so
 * the pixel loop tests none of them. Call it only after plainBlendsWide() has returned true, since
 * the loop is compiled to AVX2 instructions whatever processor runs it.
 */
#include "engine/cpu/kernels/blend_plain_wide.h"

#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/blend_stages.h"

#include <immintrin.h>

namespace korvalith::engine {

namespace {

// Pixels 2k and 2k + 1 a vector. Per float, as the 128-bit body: the mode
// result (add: b + a, multiply: a x b), alpha ((1 - aA) x bA) + aA in the
// alpha lane, then min(max(x, 0), 1) when clamped.
template <int32_t Mode, bool Clamp, bool Stream>
__attribute__((target("avx2"))) void blendPlainTile(float* out, const float* a, const float* b) {
    const __m256 one = _mm256_set1_ps(1.0f);
    for (uint32_t i = 0; i < kBlendTilePixels; i += 2) {
        const __m256 pa = _mm256_loadu_ps(a + 4 * i), pb = _mm256_loadu_ps(b + 4 * i);
        const __m256 aA = _mm256_shuffle_ps(pa, pa, _MM_SHUFFLE(3, 3, 3, 3));
        const __m256 bA = _mm256_shuffle_ps(pb, pb, _MM_SHUFFLE(3, 3, 3, 3));
        const __m256 alpha = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, aA), bA), aA);
        __m256 value = Mode == BlendMode_Add ? _mm256_add_ps(pb, pa) : _mm256_mul_ps(pa, pb);
        // Mask 0x88 sets bits 3 and 7, the alpha floats of the two pixels, so the mode result
        // computed there is discarded.
        value = _mm256_blend_ps(value, alpha, 0x88);
        // value must stay the first operand: maxps returns its second operand when either is NaN,
        // so a NaN becomes 0.
        if constexpr (Clamp) value = _mm256_min_ps(_mm256_max_ps(value, _mm256_setzero_ps()), one);
        if constexpr (Stream) _mm256_stream_ps(out + 4 * i, value);
        else _mm256_storeu_ps(out + 4 * i, value);
    }
}

template <int32_t Mode, bool Clamp>
void blendPlainTileStored(bool stream, float* out, const float* background, const float* foreground) {
    if (stream) blendPlainTile<Mode, Clamp, true>(out, background, foreground);
    else blendPlainTile<Mode, Clamp, false>(out, background, foreground);
}

} // namespace

bool plainBlendsWide() {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

void blendPlainRgba32FWide(int32_t mode, bool clamp, bool stream, float* out, const float* background,
                           const float* foreground) {
    if (mode == BlendMode_Add) {
        if (clamp) blendPlainTileStored<BlendMode_Add, true>(stream, out, background, foreground);
        else blendPlainTileStored<BlendMode_Add, false>(stream, out, background, foreground);
    } else {
        // Every mode other than add ends up here and multiplies.
        if (clamp) blendPlainTileStored<BlendMode_Multiply, true>(stream, out, background, foreground);
        else blendPlainTileStored<BlendMode_Multiply, false>(stream, out, background, foreground);
    }
}

} // namespace korvalith::engine
