// Kind 9: hue rotation and saturation and lightness offsets on a colour
// tile. Point kernels, tile-wise and fusable; alpha passes unchanged.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

constexpr ImageKernelId kHslKernelPacked = imageKernelId(ImageKernelKind_Hsl, 0);
constexpr ImageKernelId kHslKernelFloat = imageKernelId(ImageKernelKind_Hsl, 1);

// hslKernelPacked: word 0 = h8 | s8 << 8 | l8 << 16: the hue rotation in
// 1/256 of a turn, the saturation and lightness offsets as signed bytes
// (-127..127).
constexpr uint32_t kHslPackedWord = 0;

// hslKernelFloat: f32 hue shift in sixths of a turn (12 h - 6), f32
// saturation and lightness shifts (2 s - 1, 2 l - 1), then the clamp word
// (non-zero: all four channels limited to 0..1).
enum HslFloatParamWord : uint32_t {
    HslParam_HueShift = 0,
    HslParam_SaturationShift = 1,
    HslParam_LightnessShift = 2,
    HslParam_ClampResult = 3,
    // Setup: the clamp word as 0 or 1.
    HslWork_Clamp = 4,
};

// An 8-bit approximation in integer lanes: reciprocals of bytes x are
// trunc(32640 / x) in single precision, used through 16-bit high
// multiplies, so that (2 trunc(32640 / x) (y << 8)) >> 16 stands for
// 255 y / x.
void hslKernelPacked(TileCursor* cursor);
// Colours above 1 are scaled into range by their largest channel and
// scaled back at the end.
void hslKernelFloat(TileCursor* cursor);

} // namespace korvalith::engine
