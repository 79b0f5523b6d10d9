// Scalar reference of the HSL kernels (kind 9).
#include "engine/cpu/kernels/colour/colour_reference.h"
#include "engine/cpu/kernels/colour/hsl_kernels.h"
#include "engine/cpu/kernels/colour/reference_pixels.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"

#include <algorithm>
#include <cmath>

namespace korvalith::engine {

namespace {

// Computes HSL adjustment one pixel at a time, in byte arithmetic or in floats. Both paths split a
// pixel into hue, saturation and lightness, shift these, then rebuild each channel as a low level
// plus a ramp of the hue times a span. The entry point picks the path from the kernel id and runs
// it over 256 pixels of the first input tile. Parameters are read directly from the job, so no
// setup has to run before a tile.
constexpr uint32_t kPixels = 256;

// --- packed ---

int32_t twiceReciprocal(int32_t x) { return x == 0 ? 0 : 2 * laneTruncate(32640.0f / laneFloat(x)); }

// min(255, 255 y / x) as (2 trunc(32640 / x) (y << 8)) >> 16.
int32_t scaledRatio(int32_t y, int32_t x) {
    // A zero x gives 0, which covers chroma 0. The product fits 32 bits: at most 65280 x 65280.
    // For y = 50, x = 100: 652 x 12800 >> 16 = 127.
    return std::min(255, int32_t((uint32_t(twiceReciprocal(x) & 0xFFFF) * uint32_t(y << 8)) >> 16));
}

int32_t average(int32_t a, int32_t b) { return (a + b + 1) >> 1; }

int32_t ramp(int32_t x, bool complement) {
    // The doubled position wraps every 128 steps: the ramp climbs for a sixth of a turn (x = 20
    // gives 120), then holds 255 until the half turn ends.
    const int32_t rising = std::min(255, 3 * ((2 * x) & 255));
    return complement ? 255 - rising : rising;
}

int32_t rampChannel(int32_t rampValue, int32_t low, int32_t span) {
    const int32_t p = int32_t((uint32_t(257 * rampValue) * uint32_t(span)) >> 16);
    // The added 1 makes up for the truncated product: ramp 255 with span 252 gives p = 251, then
    // 252.
    return std::min(255, low + p + (p >= 127 ? 1 : 0));
}

void hslPackedPixel(const uint8_t* in, uint8_t* out, int32_t hueShift, int32_t saturationShift,
                    int32_t lightnessShift) {
    const int32_t r = in[0], g = in[1], b = in[2];
    const int32_t maximum = std::max({r, g, b}), minimum = std::min({r, g, b});
    const int32_t chroma = maximum - minimum;
    const int32_t lightness = (maximum + minimum + 1) >> 1;

    const bool redMax = r == maximum, greenMax = !redMax && g == maximum;
    const int32_t difference = redMax ? g - b : greenMax ? b - r : r - g;
    const int32_t q = scaledRatio(std::abs(difference), chroma);
    // The rounded averages approximate q / 6 (about 21 q / 128): q = 255 gives 42, a sixth of the
    // 256-step turn.
    const int32_t step = average(average(average(q, average(average(q, average(average(q, 0), 0)), 0)), 0), 0);
    const int32_t sector = redMax ? 0 : greenMax ? 85 : 170;
    const int32_t hue = (sector + (difference < 0 ? -step : step) + hueShift) & 255;

    // Lightness 255 makes the divisor 0, and scaledRatio then returns 0.
    const int32_t divisor = lightness == 0 ? 254 : 2 * std::min(lightness, 255 - lightness);
    const int32_t saturation = std::clamp(scaledRatio(chroma, divisor) + saturationShift, 0, 255);
    const int32_t newLightness = std::clamp(lightness + lightnessShift, 0, 255);
    const int32_t half =
        int32_t((uint32_t(257 * saturation) * uint32_t(std::min(newLightness, 255 - newLightness))) >> 16);
    // Pure red with no shifts has half = 126, low = 2 and span = 252, and comes out as 254, 2, 2.
    const int32_t low = newLightness - half, span = 2 * half;
    out[0] = uint8_t(rampChannel(ramp((hue + 85) & 255, ((hue - 43) & 255) < 128), low, span));
    out[1] = uint8_t(rampChannel(ramp(hue, hue >= 128), low, span));
    out[2] = uint8_t(rampChannel(ramp((hue + 171) & 255, ((hue + 43) & 255) < 128), low, span));
    out[3] = in[3];
}

void hslPacked(const TileCursor& cursor) {
    const uint32_t word = cursor.job->params[kHslPackedWord];
    // The hue byte stays unsigned because the sum wraps; the other two are sign-extended.
    for (uint32_t i = 0; i < kPixels; ++i)
        hslPackedPixel(cursor.inputTiles[0] + 4 * i, cursor.outputTile + 4 * i, int32_t(word & 0xFF), int8_t(word >> 8),
                       int8_t(word >> 16));
}

// --- float ---

float clampUnit(float value) { return laneMin(laneMax(value, 0.0f), 1.0f); }

void hslFloatPixel(const float* in, float* out, const ImageJob& job) {
    const float maximum = laneMax(laneMax(in[0], in[1]), in[2]);
    // At least 1, so colours already in range keep their values and the division never meets 0.
    const float scale = laneMax(maximum, 1.0f);
    const float inverse = 1.0f / scale;
    const float r = in[0] * inverse, g = in[1] * inverse, b = in[2] * inverse;
    const float minimum = laneMin(laneMin(r, g), b);
    const float scaledMaximum = inverse * maximum;
    const float chroma = scaledMaximum - minimum;
    const float lightness = (scaledMaximum + minimum) * 0.5f;
    // The excess over 1 keeps the divisor above zero at lightness 0 and 1.
    const float saturation = chroma / (1.000244140625f - std::fabs(1.0f - (lightness + lightness)));
    const float newSaturation = clampUnit(saturation + job.paramFloat(HslParam_SaturationShift));
    const float newLightness = clampUnit(lightness + job.paramFloat(HslParam_LightnessShift));

    float base = 1.0f, difference = r - g;
    if (r == minimum)
        base = 3.0f, difference = g - b;
    else if (g == minimum)
        base = 5.0f, difference = b - r;
    // For a grey, chroma and difference are 0 and the quotient is exactly 3, cancelling base 3:
    // its hue is 0 (red) before the shift.
    float hue =
        ((base - (difference + 0.000732421875f) / (chroma + 0.000244140625f)) + job.paramFloat(HslParam_HueShift)) *
        0.16666667f;
    // Wraps negative hues too: -0.25 becomes 0.75.
    hue = hue - laneFloor(hue);

    const float high = newLightness + newSaturation * (0.5f - std::fabs(0.5f - newLightness));
    const float low = (newLightness + newLightness) - high;
    const float ramps[3] = {clampUnit(6.0f * std::fabs(hue - 0.5f) - 1.0f),
                            clampUnit(2.0f - 6.0f * std::fabs(hue - 0.33333334f)),
                            clampUnit(2.0f - 6.0f * std::fabs(hue - 0.6666667f))};
    for (int c = 0; c < 3; ++c) out[c] = (ramps[c] * (high - low) + low) * scale;
    out[3] = in[3];
    // Alpha, otherwise copied unscaled, is limited here as well.
    if (job.params[HslParam_ClampResult] != 0)
        for (int c = 0; c < 4; ++c) out[c] = clampUnit(out[c]);
}

void hslFloat(const TileCursor& cursor) {
    for (uint32_t i = 0; i < kPixels; ++i) {
        float in[4], out[4];
        for (uint32_t c = 0; c < 4; ++c) in[c] = loadValue<float>(cursor.inputTiles[0], 4 * i + c);
        hslFloatPixel(in, out, *cursor.job);
        for (uint32_t c = 0; c < 4; ++c) storeValue(cursor.outputTile, 4 * i + c, out[c]);
    }
}

} // namespace

void hslReferenceKernel(TileCursor* cursor) {
    // A phase value with any other bit set writes nothing.
    if (cursor->phase != TilePhase_Tile) return;
    if ((cursor->job->kernelId & 0xFF) == 0)
        hslPacked(*cursor);
    else
        hslFloat(*cursor);
}

} // namespace korvalith::engine
