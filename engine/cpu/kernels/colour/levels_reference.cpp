// Scalar reference of the levels kernels (kind 10): every pixel computed
// from the parameter record, tables included, without the setup phase.
#include "engine/cpu/kernels/colour/colour_reference.h"
#include "engine/cpu/kernels/colour/levels_kernels.h"
#include "engine/cpu/kernels/colour/reference_pixels.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace korvalith::engine {

namespace {

// Takes one 256-pixel tile through the levels curve, one channel value at a time.
// levelsReferenceKernel copies the parameter record, picks a formula by the low byte of the kernel
// id and hands it to mapValues, which loads, maps and stores. The float slots chain position, an
// optional approximatePower and output; the integer slots have functions of their own, since each
// scales, rounds and limits differently. Nothing is kept between values, so powers and table
// points are worked out anew for each one.
constexpr uint32_t kPixels = 256;

float clampUnit(float value) { return laneMin(laneMax(value, 0.0f), 1.0f); }
int32_t saturate16(int32_t value) { return std::clamp(value, -32768, 32767); }

// Computes 2^(log2(m) x g) with polynomials on the magnitude of m, then puts the sign of m back,
// so a negative m gives a negative result and not NaN. For m = -4 and g = 0.5 the scaled log is 1
// and the result about -2.
float approximatePower(float m, float g) {
    const uint32_t bits = std::bit_cast<uint32_t>(m);
    const uint32_t sign = bits & 0x80000000u, magnitude = bits & 0x7FFFFFFFu;
    const float exponent = laneFloat(int32_t(magnitude >> 23) - 127);
    const float u = std::bit_cast<float>((magnitude & 0x007FFFFFu) | 0x3F800000u);
    // p x (u - 1) stands for log2(u) with u in 1..2; the factor u - 1 makes it exactly 0 at u = 1,
    // so powers of two get an exact log.
    const float p = ((((0.05965155f * u - 0.46572563f) * u + 1.4811665f) * u - 2.5207496f) * u + 2.8882704f);
    // The limits keep whole + 127 within 0..255, the range of the exponent field: the lower end
    // gives a factor of 0, the upper end infinity.
    const float log2 = laneMin(laneMax((exponent + p * (u - 1.0f)) * g, -126.99999f), 129.0f);
    // Truncation goes towards zero, so f is not always the fractional part: log2 = 3 gives whole 2
    // and f 1, and q(1), about 2, times 4 is 8.
    const int32_t whole = laneTruncate(log2 - 0.5f);
    const float f = log2 - laneFloat(whole);
    const float q = (((((0.0018775767f * f + 0.00898934f) * f + 0.055826318f) * f + 0.24015361f) * f + 0.6931531f) * f +
                     0.99999994f);
    const float power = std::bit_cast<float>(uint32_t(whole + 127) << 23);
    return std::bit_cast<float>(std::bit_cast<uint32_t>(q * power) | sign);
}

LevelsKernelParams paramsOf(const ImageJob& job) {
    LevelsKernelParams params;
    // inputs counts from 0, so index 2 is the job's input 3.
    std::memcpy(&params, job.inputs[2]->pixels, sizeof params);
    return params;
}

// Slot 0: F(s) of the 64-segment table.
int32_t segmentValue(uint32_t k, float g, const LevelsKernelParams& params) {
    if (k == 0) return int16_t(uint16_t(laneTruncate(32767.0f * params.outLow[0])));
    const float s = float(k) / 64.0f;
    const float y = (std::pow(s, g) * (params.outHigh[0] - params.outLow[0]) + params.outLow[0]) * 32767.0f;
    return int16_t(uint16_t(laneTruncate(y)));
}

// Builds only the two table points the pixel needs and blends them. For falling input ranges both
// the range and x are mirrored, so the rest can assume low <= high: with inLow 0.75 and inHigh
// 0.25 the range becomes 0.25..0.75 and x = 8192 becomes 24575.
uint16_t lutQ15(uint16_t x, const LevelsKernelParams& params) {
    const bool falling = params.inLow[0] > params.inHigh[0];
    const float low = falling ? 1.0f - params.inLow[0] : params.inLow[0];
    const float high = falling ? 1.0f - params.inHigh[0] : params.inHigh[0];
    const int32_t low15 = uint16_t(laneTruncate(32767.0f * low));
    const int32_t flipped = falling ? x ^ 0x7FFF : x;
    const int32_t d = std::max(flipped - low15, 0);
    const int32_t v = std::max(saturate16(laneTruncate(laneMin(laneFloat(d) * levelsFactor(low, high), 32767.0f))), 0);
    // v is at most 32767, so segment is at most 63 and segment + 1 at most 64, the end point where
    // s is 1.
    const uint32_t segment = uint32_t(v) >> 9;
    const int32_t fraction = (v & 511) << 6;
    const float g = levelsPower(params.mid[0]);
    // The weights add up to 32767 but the shift divides by 32768, so full scale falls a little
    // short: with ranges 0..1 and g = 1, x = 32767 gives segment 63, fraction 32704 and the result
    // 32765.
    const int32_t sum =
        segmentValue(segment, g, params) * (32767 - fraction) + segmentValue(segment + 1, g, params) * fraction;
    return uint16_t(saturate16(sum >> 15));
}

// Needs no case for a falling range, as the factor turns negative: inLow 0.75 and inHigh 0.25 give
// -2, and x = 0.25 lands on 1.
float position(float x, const LevelsKernelParams& params, uint32_t c) {
    const float t = (x - params.inLow[c]) * levelsFactor(params.inLow[c], params.inHigh[c]);
    return params.clamp != 0 ? clampUnit(t) : t;
}

float output(float t, const LevelsKernelParams& params, uint32_t c, bool clampOutput) {
    const float y = t * (params.outHigh[c] - params.outLow[c]) + params.outLow[c];
    return clampOutput && params.clampOutput != 0 ? clampUnit(y) : y;
}

uint8_t lutByte(uint8_t x, const LevelsKernelParams& params, uint32_t c) {
    const float y =
        output(std::pow(position(float(x) / 255.0f, params, c), levelsPower(params.mid[c])), params, c, false);
    // Written as a negation so that NaN also gives 0; pow returns NaN for a negative position,
    // possible with clamp off, and a fractional power.
    if (!(y > 0.0f)) return 0;
    return y > 1.0f ? 255 : uint8_t(laneTruncate(y * 255.0f));
}

uint16_t linearQ15(uint16_t x, const LevelsKernelParams& params) {
    const float span = params.inHigh[0] - params.inLow[0];
    const float factor = span == 0.0f ? 10000.0f / 32767.0f : 1.0f / (span * 32767.0f);
    // The word is read as signed, so one with bit 15 set counts as negative here, while lutQ15 and
    // greyQ15 read it as 32768 or more. t is clamped whatever params.clamp says.
    const float t = clampUnit((laneFloat(int16_t(x)) - 32767.0f * params.inLow[0]) * factor);
    const float y = t * (32767.0f * (params.outHigh[0] - params.outLow[0])) + 32767.0f * params.outLow[0];
    return uint16_t(std::max(saturate16(laneTruncate(y)), 0));
}

// Sorts the input ends and swaps the output ends to match, then works in whole byte steps. For
// 0.2..0.8 onto 0..1, low8 is 51 and span8 153; x = 102 gives d = 51 and 51 / 0.6 + 0.5, so 85.
uint8_t linearByte(uint8_t x, const LevelsKernelParams& params, uint32_t c) {
    const float low = clampUnit(laneMin(params.inLow[c], params.inHigh[c]));
    const float high = clampUnit(laneMax(params.inLow[c], params.inHigh[c]));
    // The floor of 1/256 avoids a division by zero and keeps span8 at 1 or more, so equal input
    // ends give a step: start up to low8, and about end above it.
    const float span = laneMax(high - low, 0.00390625f);
    const bool falling = params.inHigh[c] < params.inLow[c];
    const float start = falling ? params.outHigh[c] : params.outLow[c];
    const float end = falling ? params.outLow[c] : params.outHigh[c];
    const int32_t low8 = uint8_t(laneTruncate(low * 255.0f + 0.5f));
    const int32_t span8 = uint8_t(laneTruncate(span * 255.0f + 0.5f));
    const int32_t d = std::min(span8, std::max(int32_t(x) - low8, 0));
    const int32_t y = laneTruncate(laneFloat(d) * ((end - start) / span) + (start * 255.0f + 0.5f));
    return uint8_t(std::clamp(saturate16(y), 0, 255));
}

uint16_t greyQ15(uint16_t x, const LevelsKernelParams& params) {
    const bool clamp = params.clamp != 0;
    // Full scale is 32768 here, not the 32767 of linearQ15, so 16384 is exactly 0.5.
    float t = (float(x) * (1.0f / 32768.0f) - params.inLow[0]) * levelsFactor(params.inLow[0], params.inHigh[0]);
    t = laneMin(laneMax(t, clamp ? 0.0f : -3.4028235e38f), clamp ? 1.0f : 3.4028235e38f);
    const float g = levelsPower(params.mid[0]);
    // With g exactly 1 the pow is skipped, which changes no value but saves the call.
    if (g != 1.0f) t = std::pow(t, g);
    // The lower limit also turns the NaN of a negative t under a fractional power into 0.
    const float y = laneMax(t * (params.outHigh[0] - params.outLow[0]) + params.outLow[0], 0.0f);
    return uint16_t(saturate16(laneTruncate(laneMin(y * 32768.0f + 0.5f, 32767.0f))));
}

template <class T, class Map> void mapValues(const TileCursor& cursor, uint32_t channels, Map map) {
    // i counts channel values, not pixels, so i % channels is the channel whose parameters apply;
    // the type that map returns sets the stored width and must match the output format.
    for (uint32_t i = 0; i < kPixels * channels; ++i)
        storeValue(cursor.outputTile, i, map(loadValue<T>(cursor.inputTiles[0], i), i % channels));
}

} // namespace

void levelsReferenceKernel(TileCursor* cursor) {
    // Other phases have nothing to do, since no derived constants or tables are prepared in
    // advance.
    if (cursor->phase != TilePhase_Tile) return;
    const LevelsKernelParams params = paramsOf(*cursor->job);
    const auto powerOf = [&](float x, uint32_t c) {
        return approximatePower(position(x, params, c), levelsPower(params.mid[c]));
    };
    // Slots 0 to 3 apply the power and 4 to 7 are their linear counterparts in the same format
    // order; the remaining slot is the grey kernel.
    switch (cursor->job->kernelId & 0xFF) {
    case 0: return mapValues<uint16_t>(*cursor, 1, [&](uint16_t x, uint32_t) { return lutQ15(x, params); });
    case 1:
        return mapValues<float>(*cursor, 1,
                                [&](float x, uint32_t c) { return output(powerOf(x, c), params, c, false); });
    case 2: return mapValues<uint8_t>(*cursor, 4, [&](uint8_t x, uint32_t c) { return lutByte(x, params, c); });
    case 3:
        return mapValues<float>(*cursor, 4,
                                [&](float x, uint32_t c) { return output(powerOf(x, c), params, c, true); });
    case 4: return mapValues<uint16_t>(*cursor, 1, [&](uint16_t x, uint32_t) { return linearQ15(x, params); });
    case 5:
        return mapValues<float>(*cursor, 1,
                                [&](float x, uint32_t c) { return output(position(x, params, c), params, c, false); });
    case 6: return mapValues<uint8_t>(*cursor, 4, [&](uint8_t x, uint32_t c) { return linearByte(x, params, c); });
    case 7:
        return mapValues<float>(*cursor, 4,
                                [&](float x, uint32_t c) { return output(position(x, params, c), params, c, true); });
    default: return mapValues<uint16_t>(*cursor, 1, [&](uint16_t x, uint32_t) { return greyQ15(x, params); });
    }
}

} // namespace korvalith::engine
