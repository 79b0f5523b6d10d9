// Emboss kernels (kind 2): input 1 lit by the slope of the height (input 2)
// along the light direction. The float kernels add S x highlight (S >= 0)
// or S x (1 - shadow) (S < 0) with S = dx fx + dy fy; the L16 kernel forms
// S in 16-bit high products of unit directions and scales it in floats;
// the Rgba8 kernel stays in 16-bit integers throughout: e = 2 |S| x colour
// byte, added to or taken from each channel with byte saturation.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/neighbourhood/neighbour_rows.h"
#include "engine/cpu/kernels/neighbourhood/neighbourhood_kernels.h"

#include <algorithm>
#include <bit>

namespace korvalith::engine {

namespace {

using namespace sse2;

float wordFloat(const ImageJob& job, uint32_t word) { return std::bit_cast<float>(job.params[word]); }


// trunc(s x (s < 0 ? shadow : highlight)) of four lanes.
__m128i scaledSlope(__m128 slope, __m128 highlight, __m128 shadow) {
    const __m128 scale = selectBits(_mm_cmplt_ps(slope, _mm_setzero_ps()), shadow, highlight);
    return _mm_cvttps_epi32(_mm_mul_ps(slope, scale));
}

void embossTileL16(const ImageJob& job, const TileAddressing& at, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &height = *job.inputs[1];
    const __m128i directionX = _mm_set1_epi16(short(job.params[EmbossL16Word_DirectionX]));
    const __m128i directionY = _mm_set1_epi16(short(job.params[EmbossL16Word_DirectionY]));
    const __m128 highlight = _mm_set1_ps(wordFloat(job, EmbossL16Word_HighlightScale));
    const __m128 shadow = _mm_set1_ps(wordFloat(job, EmbossL16Word_ShadowScale));
    forEachRowPair(at, tx, ty, [&](const RowPairParts& p) {
        const Q15Pair h = readQ15Pair(height, p);
        const __m128i dx = _mm_sub_epi16(h.centre, h.left), dy = _mm_sub_epi16(h.centre, h.up);
        const __m128i slope = _mm_add_epi16(_mm_mulhi_epi16(dx, directionX), _mm_mulhi_epi16(dy, directionY));
        const __m128i change = _mm_packs_epi32(scaledSlope(lowQ15Floats(slope), highlight, shadow),
                                               scaledSlope(highQ15Floats(slope), highlight, shadow));
        const __m128i value = loadBytes(pixelBytes(image, p.column | p.rows[1], 2));
        storeBytes(out + p.tileOffset * 2, _mm_max_epi16(_mm_adds_epi16(value, change), _mm_setzero_si128()));
    });
}

// Four float heights' slopes toward the light: factor x times the step
// from the left neighbour plus factor y times the step from the one above,
// for row j of the pair.
__m128 floatSlopes(const WordPair& h, int j, __m128 fx, __m128 fy) {
    const __m128 centre = _mm_castsi128_ps(h.centre[j]);
    const __m128 dx = _mm_sub_ps(centre, _mm_castsi128_ps(h.left[j]));
    const __m128 dy = _mm_sub_ps(centre, _mm_castsi128_ps(h.up[j]));
    return _mm_add_ps(_mm_mul_ps(dx, fx), _mm_mul_ps(dy, fy));
}

void embossTileL32F(const ImageJob& job, const TileAddressing& at, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &height = *job.inputs[1];
    const __m128 fx = _mm_set1_ps(wordFloat(job, EmbossL32FWord_FactorX));
    const __m128 fy = _mm_set1_ps(wordFloat(job, EmbossL32FWord_FactorY));
    const __m128 highlight = _mm_set1_ps(wordFloat(job, EmbossL32FWord_Highlight));
    const __m128 shadow = _mm_set1_ps(wordFloat(job, EmbossL32FWord_Shadow));
    forEachRowPair(at, tx, ty, [&](const RowPairParts& p) {
        const WordPair h = readWordPair(height, p);
        for (int j = 0; j < 2; ++j) {
            const __m128 slope = floatSlopes(h, j, fx, fy);
            const __m128 scale = selectBits(_mm_cmplt_ps(slope, _mm_setzero_ps()), shadow, highlight);
            const __m128 value = _mm_loadu_ps(reinterpret_cast<const float*>(pixelBytes(image, p.column | p.rows[j + 1], 4)));
            _mm_storeu_ps(reinterpret_cast<float*>(out) + p.tileOffset + 4 * j, _mm_add_ps(value, _mm_mul_ps(slope, scale)));
        }
    });
}

// A 32-bit factor word as a signed 16-bit multiplier, saturated.
short saturatedFactor(uint32_t word) { return short(std::clamp(int32_t(word), -32768, 32767)); }

// The colour bytes R, G, B, A of a word as 16-bit lanes times 257, twice
// (two pixels).
__m128i colourLanes257(uint32_t bytes) {
    const __m128i lanes = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(bytes)), _mm_setzero_si128());
    return _mm_mullo_epi16(_mm_unpacklo_epi64(lanes, lanes), _mm_set1_epi16(257));
}

// Lanes 0-3 of v (one 16-bit value per pixel) spread over the four
// channels of each pixel: pixels 0-1, then pixels 2-3.
void spreadOverChannels(__m128i v, __m128i& first, __m128i& second) {
    const __m128i doubled = _mm_unpacklo_epi16(v, v);
    first = _mm_unpacklo_epi32(doubled, doubled);
    second = _mm_unpackhi_epi32(doubled, doubled);
}

void embossTileRgba8(const ImageJob& job, const TileAddressing& at, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &height = *job.inputs[1];
    const __m128i factorX = _mm_set1_epi16(saturatedFactor(job.params[EmbossRgba8Word_FactorX]));
    const __m128i factorY = _mm_set1_epi16(saturatedFactor(job.params[EmbossRgba8Word_FactorY]));
    const __m128i highlight = colourLanes257(job.params[EmbossRgba8Word_Highlight]);
    const __m128i shadow = colourLanes257(job.params[EmbossRgba8Word_Shadow]);
    const __m128i byteMax = _mm_set1_epi16(255);
    forEachRowPair(at, tx, ty, [&](const RowPairParts& p) {
        const Q15Pair h = readQ15Pair(height, p);
        const __m128i dx = _mm_sub_epi16(h.centre, h.left), dy = _mm_sub_epi16(h.centre, h.up);
        const __m128i slope = _mm_add_epi16(_mm_mulhi_epi16(dy, factorY), _mm_mulhi_epi16(dx, factorX));
        const __m128i negative = _mm_srai_epi16(slope, 15);
        const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(slope, negative), negative);
        const __m128i twice = _mm_add_epi16(magnitude, magnitude);
        for (int j = 0; j < 2; ++j) {
            const __m128i rowTwice = j == 0 ? twice : _mm_srli_si128(twice, 8);
            const __m128i rowNegative = j == 0 ? negative : _mm_srli_si128(negative, 8);
            __m128i amount[2], darken[2];
            spreadOverChannels(rowTwice, amount[0], amount[1]);
            spreadOverChannels(rowNegative, darken[0], darken[1]);
            __m128i change[2];
            for (int k = 0; k < 2; ++k) {
                const __m128i e = _mm_mulhi_epu16(amount[k], selectBits(darken[k], shadow, highlight));
                change[k] = _mm_sub_epi16(e, _mm_subs_epu16(e, byteMax)); // min(e, 255)
            }
            const __m128i changeBytes = _mm_packus_epi16(change[0], change[1]);
            const __m128i darkenBytes = _mm_packs_epi16(darken[0], darken[1]);
            const __m128i value = loadBytes(pixelBytes(image, p.column | p.rows[j + 1], 4));
            storeBytes(out + (p.tileOffset + 4 * j) * 4, selectBits(darkenBytes, _mm_subs_epu8(value, changeBytes),
                                                                    _mm_adds_epu8(value, changeBytes)));
        }
    });
}

void embossTileRgba32F(const ImageJob& job, const TileAddressing& at, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &height = *job.inputs[1];
    const __m128 highlight = _mm_loadu_ps(reinterpret_cast<const float*>(&job.params[EmbossRgba32FWord_Highlight]));
    const __m128 shadow = _mm_loadu_ps(reinterpret_cast<const float*>(&job.params[EmbossRgba32FWord_Shadow]));
    const __m128 fx = _mm_set1_ps(wordFloat(job, EmbossRgba32FWord_FactorX));
    const __m128 fy = _mm_set1_ps(wordFloat(job, EmbossRgba32FWord_FactorY));
    const bool clamp = job.params[EmbossRgba32FWord_Clamp] != 0;
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    forEachRowPair(at, tx, ty, [&](const RowPairParts& p) {
        const WordPair h = readWordPair(height, p);
        for (int j = 0; j < 2; ++j) {
            alignas(16) float slopes[4];
            _mm_store_ps(slopes, floatSlopes(h, j, fx, fy));
            for (int i = 0; i < 4; ++i) {
                const __m128 slope = _mm_set1_ps(slopes[i]);
                const __m128 scale = selectBits(_mm_cmplt_ps(slope, zero), shadow, highlight);
                __m128 value = _mm_add_ps(readRgba32F(image, (p.column + i) | p.rows[j + 1]), _mm_mul_ps(slope, scale));
                if (clamp) value = _mm_min_ps(_mm_max_ps(value, zero), one);
                _mm_storeu_ps(reinterpret_cast<float*>(out) + 4 * (p.tileOffset + 4 * j + uint32_t(i)), value);
            }
        }
    });
}

// Output and input 1 of the output code, the height of heightCode, all of
// the output's size.
template <uint32_t OutputCode, uint32_t HeightCode> bool embossFits(const ImageJob& job) {
    return isOutputSized(job, *job.output, OutputCode) && isOutputSized(job, *job.inputs[0], OutputCode) &&
           isOutputSized(job, *job.inputs[1], HeightCode);
}


} // namespace

void embossKernelL16(TileCursor* cursor) {
    neighbourKernel<embossFits<ImageFormat_L16, ImageFormat_L16>, embossTileL16, 1>(cursor);
}
void embossKernelL32F(TileCursor* cursor) {
    neighbourKernel<embossFits<ImageFormat_L32F, ImageFormat_L32F>, embossTileL32F, 1>(cursor);
}
void embossKernelRgba8(TileCursor* cursor) {
    neighbourKernel<embossFits<ImageFormat_Rgba8, ImageFormat_L16>, embossTileRgba8, 1>(cursor);
}
void embossKernelRgba32F(TileCursor* cursor) {
    neighbourKernel<embossFits<ImageFormat_Rgba32F, ImageFormat_L32F>, embossTileRgba32F, 1>(cursor);
}

void registerEmbossKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Emboss, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_Emboss, 0, {embossKernelL16, embossKernelL32F, embossKernelRgba8, embossKernelRgba32F});
    // Measured (bench_tile_costs, one worker, 256 x 256): an emboss tile
    // costs about 1.6, 1.4, 2.6 and 2.4 cast tiles (L16, L32F, Rgba8,
    // Rgba32F).
    setImageKernelGroupTileCosts(ImageKernelKind_Emboss, 0, {2, 1, 3, 2});
}

} // namespace korvalith::engine
