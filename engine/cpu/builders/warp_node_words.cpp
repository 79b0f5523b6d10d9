// The pixel-unit constants of the warp and neighbourhood kernels, from the
// node's parameters. Products are single precision in the order the kernels
// were tuned for; powers of two are formed as integers and converted.
#include "engine/cpu/builders/warp_nodes.h"

#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/kernels/distance/distance_field_kernels.h"
#include "engine/cpu/kernels/neighbourhood/neighbourhood_kernels.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"
#include "engine/cpu/kernels/warp/warp_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvalith::engine {

namespace {

// Job words are untyped 32-bit values, so a float travels as its bit pattern: 1.0f is stored as
// 0x3F800000, not as the integer 1.
uint32_t floatWord(float value) { return std::bit_cast<uint32_t>(value); }
bool isFloatResult(uint8_t format) { return (formatVariant(format) & 1) != 0; }
// The shift needs log2 below 32. warpJobOf passes twice a side's log2, so there the side's own
// log2 may be at most 15.
float powerOfTwo(uint32_t log2) { return float(1u << log2); }

// 2 pi a as (a x 2) x 3.1415927 in single precision.
float turnAngle(float turns) { return (turns * 2.0f) * 3.1415927f; }

// trunc(F(v) + 0.5), F the floor below 2^23 in magnitude and the value
// itself above; a value that is not a number, or out of range, gives
// 0x80000000 as the conversion instruction does.
int32_t floorRounded(float value) { return laneTruncate(laneFloor(value) + 0.5f); }

// Repeats the low 16 bits in both halves of the word: 32767 gives 0x7FFF7FFF and -1 gives
// 0xFFFFFFFF. The mask drops the sign extension, so the product cannot overflow.
uint32_t bothHalves(int32_t value) { return (uint32_t(value) & 0xFFFF) * 0x10001u; }

// The empty braces zero all the parameter words, so a word that a caller leaves unset reaches the
// kernel as 0.
FilterJob jobOf(ImageKernelId kernel, uint32_t nodeTiling) { return {kernel, {}, jobTilingWord(nodeTiling)}; }

} // namespace

// The factors grow with the square of the side. For a side of 1024 with scale and intensity 1, a
// float result gets 2^20 = 1048576 and an integer result 2^20 x 2^-19 = 2. buildWarpNode handles
// intensity 0 by copying, without asking for this job.
FilterJob warpJobOf(const NodeParams& params, uint8_t resultFormat, Log2Size size) {
    const WarpParams& warp = params.warp;
    // Each kernel family is numbered in the order of the format variants, so base plus variant
    // selects the kernel. Reordering either one alone would pick the wrong kernel.
    FilterJob job = jobOf(kWarpKernels + formatVariant(resultFormat), warp.tiling);
    const float unit = isFloatResult(resultFormat) ? 1.0f : std::ldexp(1.0f, -19);
    job.words[WarpWord_FactorX] = floatWord(powerOfTwo(2 * size.width) * (warp.axisScale[0] * warp.intensity) * unit);
    job.words[WarpWord_FactorY] = floatWord(powerOfTwo(2 * size.height) * (warp.axisScale[1] * warp.intensity) * unit);
    job.words[WarpWord_Nearest] = warp.warpMode;
    return job;
}

// The angle is handed over as separate cosine and sine words and does not enter the factors,
// unlike in directionalWarpJobOf, which multiplies it in.
FilterJob slopeBlurJobOf(const NodeParams& params, uint8_t resultFormat, Log2Size size) {
    const SlopeBlurParams& blur = params.slopeBlur;
    FilterJob job = jobOf(kSlopeBlurKernels + formatVariant(resultFormat), blur.tiling);
    const float k = isFloatResult(resultFormat) ? 0.335f : 1.5894572e-6f;
    const auto factor = [&](uint32_t log2, float scale) {
        // The side enters twice, once on each side of k, so doubling it quadruples the factor: 256
        // with scale and intensity 1 gives 256 x 0.335 x 256, about 21955, for a float result.
        // Regrouping the product can change its last bits.
        return floatWord((powerOfTwo(log2) * k) * powerOfTwo(log2) * (scale * blur.intensity));
    };
    job.words[SlopeBlurWord_FactorX] = factor(size.width, blur.axisScale[0]);
    job.words[SlopeBlurWord_FactorY] = factor(size.height, blur.axisScale[1]);
    const float turn = turnAngle(blur.angle);
    job.words[SlopeBlurWord_Cos] = floatWord(std::cos(turn));
    job.words[SlopeBlurWord_Sin] = floatWord(std::sin(turn));
    return job;
}

// The direction is folded into the two factors, which are linear in the side. Angle 0, intensity
// 1, scale 1 and a width of 256 give X = 256 x 256 = 65536 and Y = 0.
FilterJob directionalWarpJobOf(const NodeParams& params, uint8_t resultFormat, Log2Size size) {
    const DirectionalWarpParams& warp = params.directionalWarp;
    FilterJob job = jobOf(kDirectionalWarpKernels + formatVariant(resultFormat), warp.tiling);
    float sine, cosine;
    ::sincosf(turnAngle(warp.angle), &sine, &cosine);
    job.words[DirectionalWarpWord_FactorX] =
        floatWord(cosine * warp.intensity * warp.axisScale[0] * powerOfTwo(size.width) * 256.0f);
    job.words[DirectionalWarpWord_FactorY] =
        floatWord(warp.intensity * sine * warp.axisScale[1] * powerOfTwo(size.height) * 256.0f);
    job.words[DirectionalWarpWord_Nearest] = warp.warpMode;
    job.words[DirectionalWarpWord_Bias] = floatWord(warp.warpValue);
    return job;
}

namespace {

// An 8-bit colour byte: 0 below 0 or for NaN, 255 above 1, else
// trunc(c x 255 + 0.5); red, green and blue in the low three bytes.
uint32_t colourBytes(const float (&colour)[4]) {
    // The fourth channel is forced to 0, so the top byte of the packed word stays clear whatever
    // alpha the parameter holds.
    const float rgb[4] = {colour[0], colour[1], colour[2], 0.0f};
    return packColorRgba8(rgb);
}

// Grey and colour results use different word layouts, hence the early return. Grey reads only
// channel 0 and ignores clamp. Shadows are stored as 1 - c, so a black shadow gives 1, the
// strongest, and a white one 0.
void embossFloatWords(FilterJob& job, const EmbossParams& emboss, float fx, float fy, bool colour, bool clamp) {
    if (!colour) {
        job.words[EmbossL32FWord_FactorX] = floatWord(fx);
        job.words[EmbossL32FWord_FactorY] = floatWord(fy);
        job.words[EmbossL32FWord_Highlight] = floatWord(emboss.highlightColor[0]);
        job.words[EmbossL32FWord_Shadow] = floatWord(1.0f - emboss.shadowColor[0]);
        return;
    }
    for (uint32_t c = 0; c < 4; ++c) job.words[EmbossRgba32FWord_Highlight + c] = floatWord(emboss.highlightColor[c]);
    for (uint32_t c = 0; c < 3; ++c) job.words[EmbossRgba32FWord_Shadow + c] = floatWord(1.0f - emboss.shadowColor[c]);
    job.words[EmbossRgba32FWord_FactorX] = floatWord(fx);
    job.words[EmbossRgba32FWord_FactorY] = floatWord(fy);
    job.words[EmbossRgba32FWord_Clamp] = clamp ? 1 : 0;
}

} // namespace

FilterJob embossJobOf(const NodeParams& params, uint8_t resultFormat, Log2Size heightSize) {
    const EmbossParams& emboss = params.emboss;
    const uint32_t variant = formatVariant(resultFormat);
    FilterJob job = jobOf(kEmbossKernels + variant, emboss.tiling);
    float sine, cosine;
    ::sincosf(turnAngle(emboss.lightAngle), &sine, &cosine);
    // A side of 256 is neutral: 2^(8 - 8) = 1, while 2048 gives 8 and 128 gives 0.5. The cast to
    // signed comes before the subtraction, since an unsigned log2 below 8 would wrap.
    const float fx = emboss.axisScale[0] * emboss.intensity * cosine * std::ldexp(1.0f, int32_t(heightSize.width) - 8);
    const float fy = emboss.axisScale[1] * emboss.intensity * sine * std::ldexp(1.0f, int32_t(heightSize.height) - 8);
    switch (variant) {
    case FormatVariant_L16: {
        // Splits the light into a 16-bit unit direction and a length carried by the two scales.
        // With fx = 3 and fy = 4 the length is 5, the directions are 19660 and 26213, and a
        // highlight of 1 gets scale 10.
        const float length = std::sqrt(fx * fx + fy * fy);
        // A light of no length has no direction: 0 rather than 0 / 0.
        const bool lit = length > 0.0f;
        job.words[EmbossL16Word_DirectionX] = lit ? bothHalves(floorRounded(fx / length * 32767.0f)) : 0;
        job.words[EmbossL16Word_DirectionY] = lit ? bothHalves(floorRounded(fy / length * 32767.0f)) : 0;
        job.words[EmbossL16Word_HighlightScale] = floatWord(emboss.highlightColor[0] * length * 2.0f);
        job.words[EmbossL16Word_ShadowScale] = floatWord((1.0f - emboss.shadowColor[0]) * length * 2.0f);
        break;
    }
    case FormatVariant_Rgba8:
        // The factors become integers with 8 fractional bits, so fx = 1 is stored as 256.
        job.words[EmbossRgba8Word_FactorX] = uint32_t(floorRounded(256.0f * fx));
        job.words[EmbossRgba8Word_FactorY] = uint32_t(floorRounded(256.0f * fy));
        job.words[EmbossRgba8Word_Highlight] = colourBytes(emboss.highlightColor);
        // The complement is 255 - c in each byte, the byte form of the 1 - c used by the other
        // formats. The mask clears the top byte, which the complement would otherwise set to 0xFF.
        job.words[EmbossRgba8Word_Shadow] = ~colourBytes(emboss.shadowColor) & 0x00FFFFFF;
        break;
    default:
        embossFloatWords(job, emboss, fx, fy, variant == FormatVariant_Rgba32F, bitDepthOf(params) == BitDepth_16);
        break;
    }
    return job;
}

namespace {

// A positive 32-bit factor as a mantissa of at most 15 bits and a shift.
void splitFactor(int32_t factor, uint32_t& mantissa, uint32_t& shift) {
    // Shifts out just enough low bits to leave 15: 131068 has 17 bits, so the shift is 2 and the
    // mantissa 32767. Factors up to 32767 keep shift 0 and lose nothing.
    shift = uint32_t(std::max(0, 17 - std::countl_zero(uint32_t(factor) | 1u)));
    mantissa = uint32_t(factor >> shift) & 0xFFFF;
}

} // namespace

FilterJob sharpenJobOf(const NodeParams& params, uint8_t resultFormat) {
    const SharpenParams& sharpen = params.sharpen;
    // Callers must test for kNoImageKernel before queueing; buildSharpenNode then returns its
    // input as the result.
    if (sharpen.intensity == 0.0f) return {kNoImageKernel, {}, 0};
    const uint32_t variant = formatVariant(resultFormat);
    FilterJob job = jobOf(kSharpenKernels + variant, sharpen.tiling);
    const float sx = sharpen.axisScale[0] * sharpen.intensity, sy = sharpen.axisScale[1] * sharpen.intensity;
    if (variant == FormatVariant_Rgba8) {
        uint32_t mantissa[2], shift[2];
        splitFactor(laneTruncate(sx * 4.0f * 32767.0f + 0.5f), mantissa[0], shift[0]);
        splitFactor(laneTruncate(sy * 4.0f * 32767.0f + 0.5f), mantissa[1], shift[1]);
        // X takes the low half and Y the high half; with 15-bit mantissas the two cannot overlap.
        job.words[SharpenRgba8Word_Mantissas] = mantissa[0] | mantissa[1] << 16;
        job.words[SharpenRgba8Word_Shifts] = shift[0] | shift[1] << 16;
        job.words[SharpenRgba8Word_Keep] = sharpen.alphaFlag != 0 ? 0xFF000000 : 0;
        return job;
    }
    job.words[SharpenWord_FactorX] = floatWord(2.0f * sx);
    job.words[SharpenWord_FactorY] = floatWord(2.0f * sy);
    job.words[SharpenWord_Clamp] = variant == FormatVariant_Rgba32F && bitDepthOf(params) == BitDepth_16 ? 1 : 0;
    // Only the fourth keep word is written, as an all-ones mask for alpha; the three before it
    // stay 0 from jobOf.
    job.words[SharpenWord_Keep + 3] = sharpen.alphaFlag != 0 ? 0xFFFFFFFF : 0;
    return job;
}

FilterJob normalMapJobOf(const NodeParams& params, uint8_t resultFormat, Log2Size heightSize) {
    const NormalMapParams& normal = params.normalMap;
    const bool floatHeight = isFloatResult(resultFormat);
    // There are just two kernels, chosen by the height's depth. buildNormalMapNode fetches the
    // height as float by the same format test, so the two must change together.
    FilterJob job = jobOf(kNormalMapKernels + (floatHeight ? 1 : 0), normal.tiling);
    const float bx = powerOfTwo(heightSize.width) * normal.axisScale[0] / 256.0f;
    float by = powerOfTwo(heightSize.height) * normal.axisScale[1] / 256.0f;
    // Both flags have to be set for the flip; flipY alone has no effect.
    if (normal.flipY != 0 && normal.flipYSet != 0) by = -by;
    const bool heightToAlpha = normal.heightToAlpha != 0;
    if (floatHeight) {
        job.words[NormalMapWord_GradientX] = floatWord(-bx * normal.intensity);
        job.words[NormalMapWord_GradientY] = floatWord(-by * normal.intensity);
        job.words[NormalMapWord_Alpha] = heightToAlpha ? 0xFFFFFFFF : 0;
    } else {
        const float unit = -(normal.intensity * 3.0518509e-5f); // 32769 / 2^30: 15-bit differences to unit scale
        job.words[NormalMapWord_GradientX] = floatWord(bx * unit);
        job.words[NormalMapWord_GradientY] = floatWord(by * unit);
        // The sense is the reverse of the float branch: 0 here selects height in alpha, and 32767
        // in both halves stands for not using it.
        job.words[NormalMapWord_Alpha] = bothHalves(heightToAlpha ? 0 : 32767);
    }
    job.words[NormalMapWord_Bias] = floatWord(128.5f);
    job.words[NormalMapWord_Scale] = floatWord(127.0f);
    return job;
}

FilterJob axisLookupJobOf(const NodeParams& params, uint8_t resultFormat) {
    const AxisLookupParams& lookup = params.axisLookup;
    // Built without jobOf because the tiling word is a fixed 0; wrapping is governed by the
    // lookup's own flag below.
    FilterJob job{kAxisLookupKernels + formatVariant(resultFormat), {}, 0};
    job.words[AxisLookupWord_Axis] = lookup.lookupAxis;
    job.words[AxisLookupWord_Position] = floatWord(lookup.lookupPosition);
    job.words[AxisLookupWord_Wrap] = lookup.lookupFlag;
    return job;
}

DistanceWords distanceWordsOf(const NodeParams& params, Log2Size size) {
    const DistanceParams& distance = params.distance;
    const auto weight = [](float scale, uint32_t log2) {
        // A zero scale is replaced by 1e-4 to avoid dividing by zero. Scale 1 on a side of 256
        // gives weight 1, and scale 2 on 1024 gives 0.125.
        return floatWord(256.0f / ((scale == 0.0f ? 1e-4f : scale) * powerOfTwo(log2)));
    };
    DistanceWords words{};
    // Keeps the two low tiling bits and inverts them: 0 becomes 3, 1 becomes 2 and 3 becomes 0.
    words.words[DistanceWord_InvertedTiling] = (distance.tiling & 3) ^ 3;
    words.words[DistanceWord_WeightX] = weight(distance.axisScale[0], size.width);
    words.words[DistanceWord_WeightY] = weight(distance.axisScale[1], size.height);
    words.words[DistanceWord_MaxDistance] = floatWord(distance.distance);
    words.words[DistanceWord_Fade] = distance.distanceFlag;
    words.words[DistanceWord_Metric] = distance.distanceMode;
    return words;
}

bool queueFilterJob(KorvalithHandle_& handle, const FilterJob& job, TiledImage& output, TiledImage* input1,
                    TiledImage* input2) {
    ImageJob* queued = createImageJob(handle, job.kernel, &output, input1, input2, nullptr);
    if (queued == nullptr) return false;
    // Words and edge mode are filled in before queueImageJob, so the job is complete once it is in
    // the queue.
    std::copy(std::begin(job.words), std::end(job.words), queued->params);
    queued->edgeMode = job.tiling;
    queueImageJob(handle, *queued);
    return true;
}

} // namespace korvalith::engine
