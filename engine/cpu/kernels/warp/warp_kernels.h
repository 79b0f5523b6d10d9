// Kinds 16 (ImageKernelKind_Warp), 17 (ImageKernelKind_DirectionalWarp), 20
// (ImageKernelKind_SlopeBlur) and 26 (ImageKernelKind_AxisLookup): kernels
// that read input 1 at positions computed from input 2.
//
// Positions are signed 32-bit fixed point in pixels of the sampled image
// with F fraction bits: 16 in the directional warp and axis lookup, 8 in
// the warp and slope blur of the float formats, 4 in those of L16 and
// Rgba8. Displacements are computed in floats and truncated toward zero
// (a NaN or out-of-range product gives 0x80000000); whatever they are, a
// position's pixel is wrapped into the image on a tiling axis and clamped
// to its edge on one that does not, so no value of an image or a word makes
// a kernel read outside its inputs.
//
// Warp and slope blur are range kernels, directional warp and axis lookup
// tile kernels. A job whose images are not what its slot reads and writes
// writes zeros.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

// Group base ids; add the FormatVariant of the output.
constexpr ImageKernelId kWarpKernels = 0x1000;
constexpr ImageKernelId kDirectionalWarpKernels = 0x1100;
constexpr ImageKernelId kSlopeBlurKernels = 0x1400;
constexpr ImageKernelId kAxisLookupKernels = 0x1A00;

// Warp: input 1 the image (output format and size), input 2 the intensity
// map (output size; L32F for float outputs, L16 otherwise). The slope of
// the intensity map, its backward differences dx, dy (0 across the first
// column or row of a non-tiling axis), moves each sample:
// p = (x << F) + 1 + trunc(factor x d), clamped inside a non-tiling axis.
enum WarpWord : uint32_t {
    WarpWord_FactorX = 0, // f32 2^(lw_i + lw_1) x scale x x intensity (x 2^-19 for L16 and Rgba8)
    WarpWord_FactorY = 1, // f32 likewise with the heights
    WarpWord_Nearest = 2, // non-zero: nearest samples; 0: bilinear
};

// Directional warp: input 1 the image, input 2 the intensity map (L32F),
// both of the output's size. p = (x << 16) + trunc(factor x (v - bias)).
enum DirectionalWarpWord : uint32_t {
    DirectionalWarpWord_FactorX = 0, // f32 cos(2 pi a) x intensity x scale x x W x 256
    DirectionalWarpWord_FactorY = 1, // f32 intensity x sin(2 pi a) x scale y x H x 256
    DirectionalWarpWord_Nearest = 2,
    DirectionalWarpWord_Bias = 3, // f32, the intensity value that moves nothing
};

// Slope blur: images as the warp's. Six samples along the rotated, scaled
// slope u = (cos dx - sin dy) fx, v = (sin dx + cos dy) fy, averaged.
enum SlopeBlurWord : uint32_t {
    SlopeBlurWord_FactorX = 0, // f32 ((2^lw_1 x k) x 2^lw_i) x (scale x x intensity)
    SlopeBlurWord_FactorY = 1,
    SlopeBlurWord_Cos = 2, // f32 cos(2 pi a)
    SlopeBlurWord_Sin = 3, // f32 sin(2 pi a)
};

// Axis lookup: input 1 the coordinate source (output size; L32F for float
// outputs, L16 otherwise), input 2 the image looked up (output format, its
// own size, both axes wrapping). No clampBits.
enum AxisLookupWord : uint32_t {
    AxisLookupWord_Axis = 0,     // 0: the value gives x, 1: it gives y
    AxisLookupWord_Position = 1, // f32 along the other axis, 0 first to 1 last row or column
    AxisLookupWord_Wrap = 2,     // float formats: non-zero wraps the looked-up coordinate, 0 clamps it
};

// Everything after the builders' words is the kernels' own: the setup phase
// writes its state from this word on.
constexpr uint32_t kWarpSetupWord = 8;

void warpKernelL16(TileCursor* cursor);
void warpKernelL32F(TileCursor* cursor);
void warpKernelRgba8(TileCursor* cursor);
void warpKernelRgba32F(TileCursor* cursor);
void directionalWarpKernelL16(TileCursor* cursor);
void directionalWarpKernelL32F(TileCursor* cursor);
void directionalWarpKernelRgba8(TileCursor* cursor);
void directionalWarpKernelRgba32F(TileCursor* cursor);
void slopeBlurKernelL16(TileCursor* cursor);
void slopeBlurKernelL32F(TileCursor* cursor);
void slopeBlurKernelRgba8(TileCursor* cursor);
void slopeBlurKernelRgba32F(TileCursor* cursor);
void axisLookupKernelL16(TileCursor* cursor);
void axisLookupKernelL32F(TileCursor* cursor);
void axisLookupKernelRgba8(TileCursor* cursor);
void axisLookupKernelRgba32F(TileCursor* cursor);

// Scalar references, one per kind, by the job's slot; pixel by pixel from
// the builders' words with the scalar sampling steps. Never registered.
void warpReferenceKernel(TileCursor* cursor);
void directionalWarpReferenceKernel(TileCursor* cursor);
void slopeBlurReferenceKernel(TileCursor* cursor);
void axisLookupReferenceKernel(TileCursor* cursor);

} // namespace korvalith::engine
