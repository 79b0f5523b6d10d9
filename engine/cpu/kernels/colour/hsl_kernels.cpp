#include "engine/cpu/kernels/colour/hsl_kernels.h"

#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/colour/colour_planes.h"
#include "engine/cpu/kernels/colour/point_tiles.h"
#include "engine/cpu/kernels/colour/table_lookup.h"
#include "engine/cpu/sse2_ops.h"

namespace korvalith::engine {

namespace {

using namespace sse2;

// --- packed: eight pixels a step, every value in a 16-bit lane ---

// 2 trunc(32640 / x) of byte lanes, 0 where x is 0.
__m128i twiceReciprocal(__m128i x) {
    const __m128 numerator = _mm_set1_ps(32640.0f);
    const __m128i low = _mm_cvttps_epi32(_mm_div_ps(numerator, lowLanesToFloat(x)));
    const __m128i high = _mm_cvttps_epi32(_mm_div_ps(numerator, highLanesToFloat(x)));
    const __m128i twice = packLow16(_mm_add_epi32(low, low), _mm_add_epi32(high, high));
    return _mm_andnot_si128(_mm_cmpeq_epi16(x, _mm_setzero_si128()), twice);
}

// min(255, 255 y / x) through the byte reciprocal.
__m128i scaledRatio(__m128i y, __m128i x) {
    return _mm_min_epi16(mulHigh16(twiceReciprocal(x), _mm_slli_epi16(y, 8)), splat16(255));
}

__m128i clampByte(__m128i value) { return _mm_max_epi16(_mm_min_epi16(value, splat16(255)), _mm_setzero_si128()); }

// q x 21/128 from averages: avg0(avg0(avg(q, avg0(avg(q, avg0(avg0(q))))))).
__m128i sectorStep(__m128i q) {
    const __m128i zero = _mm_setzero_si128();
    __m128i step = _mm_avg_epu16(_mm_avg_epu16(q, zero), zero);
    step = _mm_avg_epu16(_mm_avg_epu16(q, step), zero);
    step = _mm_avg_epu16(q, step);
    return _mm_avg_epu16(_mm_avg_epu16(step, zero), zero);
}

struct PackedShifts {
    __m128i hue, saturation, lightness; // h8 unsigned, s8 and l8 signed
    explicit PackedShifts(uint32_t word)
        : hue(splat16(int(word & 0xFF))), saturation(splat16(int8_t(word >> 8))),
          lightness(splat16(int8_t(word >> 16))) {}
};

// The hue of the pixels plus the rotation, in 1/256 of a turn (a turn is
// 255 steps, a sector 42.5): the maximum's sector plus or minus the step
// within it.
__m128i packedHue(__m128i r, __m128i g, __m128i b, __m128i maximum, __m128i chroma, __m128i rotation) {
    const __m128i redMax = _mm_cmpeq_epi16(r, maximum);
    const __m128i greenMax = _mm_andnot_si128(redMax, _mm_cmpeq_epi16(g, maximum));
    const __m128i difference =
        select16(redMax, _mm_sub_epi16(g, b), select16(greenMax, _mm_sub_epi16(b, r), _mm_sub_epi16(r, g)));
    const __m128i negative = _mm_srai_epi16(difference, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(difference, negative), negative);
    const __m128i step = sectorStep(scaledRatio(magnitude, chroma));
    const __m128i sector = select16(redMax, _mm_setzero_si128(), select16(greenMax, splat16(85), splat16(170)));
    const __m128i signedStep = _mm_sub_epi16(_mm_xor_si128(step, negative), negative);
    return _mm_and_si128(_mm_add_epi16(_mm_add_epi16(sector, signedStep), rotation), splat16(255));
}

// min(255, 3 x (2 x mod 256)), complemented where asked.
__m128i ramp(__m128i x, __m128i complement) {
    const __m128i doubled = _mm_and_si128(_mm_add_epi16(x, x), splat16(255));
    const __m128i rising = _mm_min_epi16(_mm_add_epi16(doubled, _mm_add_epi16(doubled, doubled)), splat16(255));
    return select16(complement, _mm_sub_epi16(splat16(255), rising), rising);
}

// N + p + (1 when p >= 127), p = (257 ramp x span) >> 16, at most 255.
__m128i rampChannel(__m128i rampValue, __m128i low, __m128i span) {
    const __m128i p = mulHigh16(widen257(rampValue), span);
    const __m128i roundUp = _mm_srli_epi16(_mm_cmpgt_epi16(p, splat16(126)), 15);
    return _mm_min_epi16(_mm_add_epi16(_mm_add_epi16(low, p), roundUp), splat16(255));
}

// (x + k) mod 256 < 128 of 16-bit lanes holding bytes.
__m128i lowHalfTurn(__m128i x, int k) {
    return _mm_cmplt_epi16(_mm_and_si128(_mm_add_epi16(x, splat16(k)), splat16(255)), splat16(128));
}

Rgba8Planes hslPacked(const Rgba8Planes& in, const PackedShifts& shifts) {
    const __m128i r = in.channel[0], g = in.channel[1], b = in.channel[2];
    const __m128i maximum = _mm_max_epi16(_mm_max_epi16(r, g), b);
    const __m128i minimum = _mm_min_epi16(_mm_min_epi16(r, g), b);
    const __m128i chroma = _mm_sub_epi16(maximum, minimum);
    const __m128i lightness = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(maximum, minimum), splat16(1)), 1);
    const __m128i hue = packedHue(r, g, b, maximum, chroma, shifts.hue);

    const __m128i lightnessRoom = _mm_min_epi16(lightness, _mm_sub_epi16(splat16(255), lightness));
    const __m128i divisor = select16(_mm_cmpeq_epi16(lightness, _mm_setzero_si128()), splat16(254),
                                     _mm_add_epi16(lightnessRoom, lightnessRoom));
    const __m128i saturation = clampByte(_mm_add_epi16(scaledRatio(chroma, divisor), shifts.saturation));
    const __m128i newLightness = clampByte(_mm_add_epi16(lightness, shifts.lightness));

    const __m128i half =
        mulHigh16(widen257(saturation), _mm_min_epi16(newLightness, _mm_sub_epi16(splat16(255), newLightness)));
    const __m128i low = _mm_sub_epi16(newLightness, half);
    const __m128i span = _mm_add_epi16(half, half);
    const __m128i byteMask = splat16(255);
    Rgba8Planes out;
    out.channel[0] =
        rampChannel(ramp(_mm_and_si128(_mm_add_epi16(hue, splat16(85)), byteMask), lowHalfTurn(hue, -43)), low, span);
    out.channel[1] = rampChannel(ramp(hue, _mm_cmpgt_epi16(hue, splat16(127))), low, span);
    out.channel[2] =
        rampChannel(ramp(_mm_and_si128(_mm_add_epi16(hue, splat16(171)), byteMask), lowHalfTurn(hue, 43)), low, span);
    out.channel[3] = in.channel[3];
    return out;
}

// --- float: four pixels a step in channel planes ---

__m128 absolute(__m128 value) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), value); }
__m128 clampUnit(__m128 value) { return _mm_min_ps(_mm_max_ps(value, _mm_setzero_ps()), _mm_set1_ps(1.0f)); }

struct FloatShifts {
    __m128 hue, saturation, lightness;
    bool clamp;
    explicit FloatShifts(const ImageJob& job)
        : hue(_mm_set1_ps(job.paramFloat(HslParam_HueShift))),
          saturation(_mm_set1_ps(job.paramFloat(HslParam_SaturationShift))),
          lightness(_mm_set1_ps(job.paramFloat(HslParam_LightnessShift))), clamp(job.params[HslWork_Clamp] != 0) {}
};

// H in turns from the scaled channels: the smallest channel (ties in the
// order R, G, B) picks the sector base k and the difference d.
__m128 floatHue(const __m128 (&scaled)[3], __m128 minimum, __m128 chroma, __m128 shift) {
    const __m128 redLeast = _mm_cmpeq_ps(scaled[0], minimum);
    const __m128 greenLeast = _mm_andnot_ps(redLeast, _mm_cmpeq_ps(scaled[1], minimum));
    const __m128 base =
        selectBits(redLeast, _mm_set1_ps(3.0f), selectBits(greenLeast, _mm_set1_ps(5.0f), _mm_set1_ps(1.0f)));
    const __m128 difference =
        selectBits(redLeast, _mm_sub_ps(scaled[1], scaled[2]),
                   selectBits(greenLeast, _mm_sub_ps(scaled[2], scaled[0]), _mm_sub_ps(scaled[0], scaled[1])));
    const __m128 within = _mm_div_ps(_mm_add_ps(difference, _mm_set1_ps(0.000732421875f)),
                                     _mm_add_ps(chroma, _mm_set1_ps(0.000244140625f)));
    const __m128 hue = _mm_mul_ps(_mm_add_ps(_mm_sub_ps(base, within), shift), _mm_set1_ps(0.16666667f));
    return _mm_sub_ps(hue, floorFloats<Lanes128>(hue));
}

// The three ramps of a hue: red 6 |H - 1/2| - 1, green 2 - 6 |H - 1/3|,
// blue 2 - 6 |H - 2/3|, each clamped to 0..1.
void hueRamps(__m128 hue, __m128 (&ramps)[3]) {
    const __m128 six = _mm_set1_ps(6.0f), two = _mm_set1_ps(2.0f);
    ramps[0] = clampUnit(_mm_sub_ps(_mm_mul_ps(six, absolute(_mm_sub_ps(hue, _mm_set1_ps(0.5f)))), _mm_set1_ps(1.0f)));
    ramps[1] = clampUnit(_mm_sub_ps(two, _mm_mul_ps(six, absolute(_mm_sub_ps(hue, _mm_set1_ps(0.33333334f))))));
    ramps[2] = clampUnit(_mm_sub_ps(two, _mm_mul_ps(six, absolute(_mm_sub_ps(hue, _mm_set1_ps(0.6666667f))))));
}

Rgba32FPlanes hslFloat(const Rgba32FPlanes& in, const FloatShifts& shifts) {
    const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
    const __m128 maximum = _mm_max_ps(_mm_max_ps(in.channel[0], in.channel[1]), in.channel[2]);
    const __m128 scale = _mm_max_ps(maximum, one);
    const __m128 inverse = _mm_div_ps(one, scale);
    const __m128 scaled[3] = {_mm_mul_ps(in.channel[0], inverse), _mm_mul_ps(in.channel[1], inverse),
                              _mm_mul_ps(in.channel[2], inverse)};
    const __m128 minimum = _mm_min_ps(_mm_min_ps(scaled[0], scaled[1]), scaled[2]);
    // Lightness from the scaled maximum, like the chroma: a colour above 1
    // is processed at 1 and scaled back.
    const __m128 scaledMaximum = _mm_mul_ps(inverse, maximum);
    const __m128 chroma = _mm_sub_ps(scaledMaximum, minimum);
    const __m128 lightness = _mm_mul_ps(_mm_add_ps(scaledMaximum, minimum), half);
    const __m128 saturation = _mm_div_ps(
        chroma, _mm_sub_ps(_mm_set1_ps(1.000244140625f), absolute(_mm_sub_ps(one, _mm_add_ps(lightness, lightness)))));
    const __m128 newSaturation = clampUnit(_mm_add_ps(saturation, shifts.saturation));
    const __m128 newLightness = clampUnit(_mm_add_ps(lightness, shifts.lightness));
    const __m128 hue = floatHue(scaled, minimum, chroma, shifts.hue);

    const __m128 high =
        _mm_add_ps(newLightness, _mm_mul_ps(newSaturation, _mm_sub_ps(half, absolute(_mm_sub_ps(half, newLightness)))));
    const __m128 low = _mm_sub_ps(_mm_add_ps(newLightness, newLightness), high);
    __m128 ramps[3];
    hueRamps(hue, ramps);
    Rgba32FPlanes out;
    for (int c = 0; c < 3; ++c)
        out.channel[c] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(ramps[c], _mm_sub_ps(high, low)), low), scale);
    out.channel[3] = in.channel[3];
    if (shifts.clamp)
        for (__m128& channel : out.channel) channel = clampUnit(channel);
    return out;
}

} // namespace

void hslKernelPacked(TileCursor* cursor) {
    const auto fits = [](const ImageJob& job) { return pointJobFits(job, ImageFormat_Rgba8, ImageFormat_Rgba8); };
    if (!beginPointTile(cursor, fits)) return;
    const PackedShifts shifts(cursor->job->params[kHslPackedWord]);
    const uint8_t* in = cursor->inputTiles[0];
    uint8_t* out = cursor->outputTile;
    for (uint32_t i = 0; i < 4 * kTilePixels; i += 32) {
        __m128i low, high;
        planesToRgba8(hslPacked(rgba8ToPlanes(loadBytes(in + i), loadBytes(in + i + 16)), shifts), low, high);
        storeBytes(out + i, low);
        storeBytes(out + i + 16, high);
    }
}

void hslKernelFloat(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) job.params[HslWork_Clamp] = job.params[HslParam_ClampResult] != 0 ? 1 : 0;
    const auto fits = [](const ImageJob& fitting) {
        return pointJobFits(fitting, ImageFormat_Rgba32F, ImageFormat_Rgba32F);
    };
    if (!beginPointTile(cursor, fits)) return;
    const FloatShifts shifts(job);
    const auto* in = reinterpret_cast<const float*>(cursor->inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor->outputTile);
    for (uint32_t i = 0; i < 4 * kTilePixels; i += 16)
        storeRgba32FPlanes(out + i, hslFloat(loadRgba32FPlanes(in + i), shifts));
}

void registerHslKernels(uint32_t features) {
    // Each slot is written once with its final kernel: other contexts may be
    // creating jobs from the table meanwhile.
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Hsl, noopImageKernel);
        return;
    }
    setImageKernel(ImageKernelKind_Hsl, 0, hslKernelPacked);
    setImageKernel(ImageKernelKind_Hsl, 1, hslKernelFloat);
    // Measured (bench_tile_costs, one worker, 256 x 256): an HSL tile costs
    // about 7.1 cast tiles packed (Rgba8) and 9.8 in floats.
    setImageKernelTileCost(kHslKernelPacked, 1, 7);
    setImageKernelTileCost(kHslKernelFloat, 1, 10);
}

} // namespace korvalith::engine
