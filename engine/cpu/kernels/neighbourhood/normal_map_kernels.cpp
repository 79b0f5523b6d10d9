// Normal map kernels (kind 13): the tangent-space normal of a height, from
// its backward differences: n = (dx gx, dy gy, 1) / |(dx gx, dy gy, 1)|,
// with a true square root and division. The float kernel stores n / 2 +
// 0.5; the Rgba8 kernel 127 n + 127 (blue 127 n_z + 128.5), truncated and
// saturated, and either the height's top 8 bits or 255 as alpha.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/neighbourhood/neighbour_rows.h"
#include "engine/cpu/kernels/neighbourhood/neighbourhood_kernels.h"

#include <bit>

namespace korvalith::engine {

namespace {

using namespace sse2;

struct NormalFactors {
    __m128 gradientX, gradientY, bias, scale;
    explicit NormalFactors(const ImageJob& job)
        : gradientX(_mm_set1_ps(std::bit_cast<float>(job.params[NormalMapWord_GradientX]))),
          gradientY(_mm_set1_ps(std::bit_cast<float>(job.params[NormalMapWord_GradientY]))),
          bias(_mm_set1_ps(std::bit_cast<float>(job.params[NormalMapWord_Bias]))),
          scale(_mm_set1_ps(std::bit_cast<float>(job.params[NormalMapWord_Scale]))) {}
};

// The normal's x and y and the common factor w = 1 / sqrt(max(nx^2 + ny^2 + 1, 0)).
struct NormalLanes {
    __m128 x, y, w;
};

NormalLanes normalOf(__m128 dx, __m128 dy, const NormalFactors& factors) {
    const __m128 nx = _mm_mul_ps(dx, factors.gradientX), ny = _mm_mul_ps(dy, factors.gradientY);
    const __m128 length2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(nx, nx), _mm_mul_ps(ny, ny)), _mm_set1_ps(1.0f));
    return {nx, ny, _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(_mm_max_ps(length2, _mm_setzero_ps())))};
}


// trunc(v) of eight lanes (two vectors) as 16-bit lanes, saturated.
__m128i truncated16(__m128 low, __m128 high) { return _mm_packs_epi32(_mm_cvttps_epi32(low), _mm_cvttps_epi32(high)); }

// Four 16-bit channel vectors of eight pixels as eight RGBA8 pixels, each
// channel saturated to 0..255.
void storeRgba8Pixels(uint8_t* out, __m128i r, __m128i g, __m128i b, __m128i a) {
    const __m128i rg = _mm_packus_epi16(r, g), ba = _mm_packus_epi16(b, a);
    const __m128i rgPairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));
    const __m128i baPairs = _mm_unpacklo_epi8(ba, _mm_srli_si128(ba, 8));
    storeBytes(out, _mm_unpacklo_epi16(rgPairs, baPairs));
    storeBytes(out + 16, _mm_unpackhi_epi16(rgPairs, baPairs));
}

void normalTileInt(const ImageJob& job, const TileAddressing& at, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage& height = *job.inputs[0];
    const NormalFactors factors(job);
    const __m128i alphaWord = _mm_set1_epi16(short(job.params[NormalMapWord_Alpha]));
    forEachRowPair(at, tx, ty, [&](const RowPairParts& p) {
        const Q15Pair h = readQ15Pair(height, p);
        const __m128i dx = _mm_sub_epi16(h.centre, h.left), dy = _mm_sub_epi16(h.centre, h.up);
        const NormalLanes n[2] = {normalOf(lowQ15Floats(dx), lowQ15Floats(dy), factors),
                                  normalOf(highQ15Floats(dx), highQ15Floats(dy), factors)};
        const auto channel = [&](auto value) { return truncated16(value(n[0]), value(n[1])); };
        const __m128i r = channel([&](const NormalLanes& l) {
            return _mm_add_ps(_mm_mul_ps(_mm_mul_ps(l.x, l.w), factors.scale), factors.scale);
        });
        const __m128i g = channel([&](const NormalLanes& l) {
            return _mm_add_ps(_mm_mul_ps(_mm_mul_ps(l.y, l.w), factors.scale), factors.scale);
        });
        const __m128i b = channel([&](const NormalLanes& l) { return _mm_add_ps(_mm_mul_ps(l.w, factors.scale), factors.bias); });
        const __m128i a = _mm_srai_epi16(_mm_or_si128(h.centre, alphaWord), 7);
        storeRgba8Pixels(out + p.tileOffset * 4, r, g, b, a);
    });
}

void normalTileFloat(const ImageJob& job, const TileAddressing& at, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage& height = *job.inputs[0];
    const NormalFactors factors(job);
    const __m128 alphaMask = _mm_castsi128_ps(_mm_set1_epi32(int(job.params[NormalMapWord_Alpha])));
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
    forEachRowPair(at, tx, ty, [&](const RowPairParts& p) {
        const WordPair h = readWordPair(height, p);
        for (int j = 0; j < 2; ++j) {
            const __m128 centre = _mm_castsi128_ps(h.centre[j]);
            const NormalLanes n = normalOf(_mm_sub_ps(centre, _mm_castsi128_ps(h.left[j])),
                                           _mm_sub_ps(centre, _mm_castsi128_ps(h.up[j])), factors);
            __m128 r = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(n.x, n.w), half), half);
            __m128 g = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(n.y, n.w), half), half);
            __m128 b = _mm_add_ps(_mm_mul_ps(n.w, half), half);
            __m128 a = selectBits(alphaMask, centre, one);
            _MM_TRANSPOSE4_PS(r, g, b, a);
            float* pixels = reinterpret_cast<float*>(out) + 4 * (p.tileOffset + 4 * j);
            _mm_storeu_ps(pixels, r);
            _mm_storeu_ps(pixels + 4, g);
            _mm_storeu_ps(pixels + 8, b);
            _mm_storeu_ps(pixels + 12, a);
        }
    });
}

template <uint32_t OutputCode, uint32_t HeightCode> bool normalMapFits(const ImageJob& job) {
    return isOutputSized(job, *job.output, OutputCode) && isOutputSized(job, *job.inputs[0], HeightCode);
}


} // namespace

void normalMapKernelInt(TileCursor* cursor) {
    neighbourKernel<normalMapFits<ImageFormat_Rgba8, ImageFormat_L16>, normalTileInt, 0>(cursor);
}
void normalMapKernelFloat(TileCursor* cursor) {
    neighbourKernel<normalMapFits<ImageFormat_Rgba32F, ImageFormat_L32F>, normalTileFloat, 0>(cursor);
}

void registerNormalMapKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_NormalMap, noopImageKernel);
        return;
    }
    setImageKernel(ImageKernelKind_NormalMap, 0, normalMapKernelInt);
    setImageKernel(ImageKernelKind_NormalMap, 1, normalMapKernelFloat);
    // Measured (bench_tile_costs, one worker, 256 x 256): a normal map tile
    // costs about 3.4 cast tiles from an integer height and 2.2 from a float
    // one.
    setImageKernelTileCost(kNormalMapKernels, 1, 3);
    setImageKernelTileCost(kNormalMapKernels + 1, 1, 2);
}

} // namespace korvalith::engine
