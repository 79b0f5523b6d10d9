// How the blur and directional blur nodes become column blurs: the kernel
// and words of a kind 1 job for a radius, the words of a kind 4 job, and
// the radius and direction arithmetic of the nodes.
//
// Radii are unsigned fixed point g in 1/256 pixel: m = g >> 8 whole pixels,
// f = g & 255 the fraction.
#pragma once

#include "engine/core/image_job.h"
#include "engine/core/node_params.h"

#include <cstdint>

namespace korvalith::engine {

struct BlurJobSetup {
    ImageKernelId kernel;
    uint32_t words[4];
};

// Kind 1: slot 8 + variant (three taps) below one pixel, else 4 + variant.
BlurJobSetup boxBlurJob(uint32_t radius, uint32_t variant);
// Kind 4: slot 4 + variant below one pixel, else 0 + variant; shear is
// the sideways shift per row in signed 16.16.
BlurJobSetup shearedBlurJob(uint32_t radius, int32_t shear, uint32_t variant);

// The radius of one blur pass over an axis of 2^log2Size pixels:
// trunc(min(2^(log2Size + 7), intensity x scale x size - 127.5)), 0 when
// negative or not a number.
uint32_t blurPassRadius(float intensity, float scale, uint32_t log2Size);

// The job sequence a directional blur takes.
enum class DirectionalBlurPath {
    Unchanged,   // no length: the input is the result
    AxisAligned, // a column blur (with transposes for a horizontal major axis)
    Subpixel,    // one three-tap sheared blur
    Diagonal,    // whole-pixel shears around a column blur
    Sheared,     // sheared blur, then a shear back
    Unwrapped,   // sheared blur into a double-width image, then a resample back
};

// What the node's parameters make of the direction: the major axis (the
// one the blur runs along after an optional transpose), its radius, the
// sideways shift per major-axis pixel and the path.
struct DirectionalBlurPlan {
    DirectionalBlurPath path;
    bool horizontal; // the major axis is x: the blur runs on the transposed image
    uint32_t tiling; // node tiling bits, bit 1 the major axis, bit 0 the minor one
    uint32_t radius; // g
    float slope;     // minor-axis pixels per major-axis pixel
    int32_t shear;   // trunc(slope x 65536 + 0.5)
};

DirectionalBlurPlan planDirectionalBlur(const DirectionalBlurParams& params, uint32_t log2Width,
                                        uint32_t log2Height, bool grey);

} // namespace korvalith::engine
