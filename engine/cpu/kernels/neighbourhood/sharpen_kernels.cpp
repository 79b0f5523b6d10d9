// Sharpen kernels (kind 19): each pixel pushed away from the means of its
// horizontal and of its vertical neighbours, y = I + kx h + ky v with
// h = I - mean(L, R) and v = I - mean(U, D), never below 0. The integer
// kernels take the means as rounding-up averages; the L16 kernel weighs in
// floats, the Rgba8 kernel in 16-bit high products of pre-shifted
// differences (mantissa and shift per axis), so that no float is needed.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/neighbourhood/neighbour_rows.h"
#include "engine/cpu/kernels/neighbourhood/neighbourhood_kernels.h"

#include <bit>

namespace korvalith::engine {

namespace {

using namespace sse2;

struct SharpenFactors {
    __m128 x, y;
    explicit SharpenFactors(const ImageJob& job)
        : x(_mm_set1_ps(std::bit_cast<float>(job.params[SharpenWord_FactorX]))),
          y(_mm_set1_ps(std::bit_cast<float>(job.params[SharpenWord_FactorY]))) {}
    // (I + kx (I - (L + R) / 2)) + ky (I - (U + D) / 2), at least 0.
    __m128 apply(__m128 centre, __m128 left, __m128 right, __m128 up, __m128 down) const {
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 across = _mm_sub_ps(centre, _mm_mul_ps(_mm_add_ps(left, right), half));
        const __m128 along = _mm_sub_ps(centre, _mm_mul_ps(_mm_add_ps(up, down), half));
        const __m128 value = _mm_add_ps(_mm_add_ps(centre, _mm_mul_ps(x, across)), _mm_mul_ps(y, along));
        return _mm_max_ps(value, _mm_setzero_ps());
    }
};

// trunc(kx h + ky v) of four lanes.
__m128i weightedDifference(__m128 h, __m128 v, const SharpenFactors& factors) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(factors.x, h), _mm_mul_ps(factors.y, v)));
}

void sharpenTileL16(const ImageJob& job, const TileAddressing& at, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage& image = *job.inputs[0];
    const SharpenFactors factors(job);
    forEachRowPair(at, tx, ty, [&](const RowPairParts& p) {
        const Q15Pair q = readQ15Pair(image, p);
        const __m128i h = _mm_sub_epi16(q.centre, _mm_avg_epu16(q.left, q.right));
        const __m128i v = _mm_sub_epi16(q.centre, _mm_avg_epu16(q.up, q.down));
        const __m128i change = _mm_packs_epi32(weightedDifference(lowQ15Floats(h), lowQ15Floats(v), factors),
                                               weightedDifference(highQ15Floats(h), highQ15Floats(v), factors));
        storeBytes(out + p.tileOffset * 2, _mm_max_epi16(_mm_adds_epi16(q.centre, change), _mm_setzero_si128()));
    });
}

void sharpenTileL32F(const ImageJob& job, const TileAddressing& at, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage& image = *job.inputs[0];
    const SharpenFactors factors(job);
    forEachRowPair(at, tx, ty, [&](const RowPairParts& p) {
        const WordPair w = readWordPair(image, p);
        for (int j = 0; j < 2; ++j) {
            const __m128 value =
                factors.apply(_mm_castsi128_ps(w.centre[j]), _mm_castsi128_ps(w.left[j]), _mm_castsi128_ps(w.right[j]),
                              _mm_castsi128_ps(w.up[j]), _mm_castsi128_ps(w.down[j]));
            _mm_storeu_ps(reinterpret_cast<float*>(out) + p.tileOffset + 4 * j, value);
        }
    });
}

// Sixteen byte channels of one row as two vectors of 16-bit lanes.
void widenBytes(__m128i bytes, __m128i& low, __m128i& high) {
    low = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
    high = _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
}

struct ByteSharpen {
    __m128i mantissaX, mantissaY, shiftX, shiftY;
    explicit ByteSharpen(const ImageJob& job)
        : mantissaX(_mm_set1_epi16(short(job.params[SharpenRgba8Word_Mantissas]))),
          mantissaY(_mm_set1_epi16(short(job.params[SharpenRgba8Word_Mantissas] >> 16))),
          shiftX(_mm_cvtsi32_si128(int(job.params[SharpenRgba8Word_Shifts] & 0xFFFF))),
          shiftY(_mm_cvtsi32_si128(int(job.params[SharpenRgba8Word_Shifts] >> 16))) {}
    // I + ((h << sx) mx >> 16) + ((v << sy) my >> 16), the sums saturated
    // to 16 bits (a shift of 16 or more gives 0).
    __m128i apply(__m128i centre, __m128i meanAcross, __m128i meanAlong) const {
        const __m128i h = _mm_sub_epi16(centre, meanAcross), v = _mm_sub_epi16(centre, meanAlong);
        const __m128i change = _mm_adds_epi16(_mm_mulhi_epi16(_mm_sll_epi16(h, shiftX), mantissaX),
                                              _mm_mulhi_epi16(_mm_sll_epi16(v, shiftY), mantissaY));
        return _mm_adds_epi16(centre, change);
    }
};

void sharpenTileRgba8(const ImageJob& job, const TileAddressing& at, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage& image = *job.inputs[0];
    const ByteSharpen sharpen(job);
    const __m128i keep = _mm_set1_epi32(int(job.params[SharpenRgba8Word_Keep]));
    forEachRowPair(at, tx, ty, [&](const RowPairParts& p) {
        const WordPair w = readWordPair(image, p);
        for (int j = 0; j < 2; ++j) {
            __m128i centre[2], across[2], along[2];
            widenBytes(w.centre[j], centre[0], centre[1]);
            widenBytes(_mm_avg_epu8(w.left[j], w.right[j]), across[0], across[1]);
            widenBytes(_mm_avg_epu8(w.up[j], w.down[j]), along[0], along[1]);
            const __m128i value = _mm_packus_epi16(sharpen.apply(centre[0], across[0], along[0]),
                                                   sharpen.apply(centre[1], across[1], along[1]));
            storeBytes(out + (p.tileOffset + 4 * j) * 4, selectBits(keep, w.centre[j], value));
        }
    });
}

void sharpenTileRgba32F(const ImageJob& job, const TileAddressing& at, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage& image = *job.inputs[0];
    const SharpenFactors factors(job);
    const bool clamp = job.params[SharpenWord_Clamp] != 0;
    const __m128 keep = _mm_loadu_ps(reinterpret_cast<const float*>(&job.params[SharpenWord_Keep]));
    forEachRowPair(at, tx, ty, [&](const RowPairParts& p) {
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 4; ++i) {
                const Rgba32FNeighbours n = readRgba32FNeighbours(image, p, i, j);
                __m128 value = factors.apply(n.centre, n.left, n.right, n.up, n.down);
                if (clamp) value = _mm_min_ps(value, _mm_set1_ps(1.0f));
                _mm_storeu_ps(reinterpret_cast<float*>(out) + 4 * (p.tileOffset + 4 * j + uint32_t(i)),
                              selectBits(keep, n.centre, value));
            }
        }
    });
}

template <uint32_t Code> bool sharpenFits(const ImageJob& job) {
    return isOutputSized(job, *job.output, Code) && isOutputSized(job, *job.inputs[0], Code);
}


} // namespace

void sharpenKernelL16(TileCursor* cursor) { neighbourKernel<sharpenFits<ImageFormat_L16>, sharpenTileL16, 0>(cursor); }
void sharpenKernelL32F(TileCursor* cursor) { neighbourKernel<sharpenFits<ImageFormat_L32F>, sharpenTileL32F, 0>(cursor); }
void sharpenKernelRgba8(TileCursor* cursor) {
    neighbourKernel<sharpenFits<ImageFormat_Rgba8>, sharpenTileRgba8, 0>(cursor);
}
void sharpenKernelRgba32F(TileCursor* cursor) {
    neighbourKernel<sharpenFits<ImageFormat_Rgba32F>, sharpenTileRgba32F, 0>(cursor);
}

void registerSharpenKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Sharpen, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_Sharpen, 0,
                        {sharpenKernelL16, sharpenKernelL32F, sharpenKernelRgba8, sharpenKernelRgba32F});
    // Measured (bench_tile_costs, one worker, 256 x 256): a sharpen tile
    // costs about 1.8, 1.7, 2.6 and 5.3 cast tiles (L16, L32F, Rgba8,
    // Rgba32F).
    setImageKernelGroupTileCosts(ImageKernelKind_Sharpen, 0, {2, 2, 3, 5});
}

} // namespace korvalith::engine
