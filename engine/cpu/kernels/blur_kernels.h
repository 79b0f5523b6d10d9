// Kinds 1 (ImageKernelKind_BoxBlur), 4 (ImageKernelKind_ShearedBoxBlur)
// and 25 (ImageKernelKind_Shear): one-dimensional blurs that run down the
// columns of an image, straight or along a slanted line, and the row shears
// that carry an image into and out of the slanted frame. Builders pick a
// slot as a group's base id plus the FormatVariant of the image.
//
// Radii are fractional: r = m + f/256 pixels (g = 256 r, m = g >> 8,
// f = g & 255) is a box of 2m + 1 full taps and two end taps of relative
// weight f/256, normalised by 2r + 1.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

// Group base ids; add the FormatVariant (0 L16, 1 L32F, 2 Rgba8, 3 Rgba32F).
constexpr ImageKernelId kBoxBlurKernels = 0x104;                // running sums, radius of one pixel or more
constexpr ImageKernelId kBoxBlurSubpixelKernels = 0x108;        // three taps, radius below one pixel
constexpr ImageKernelId kShearedBoxBlurKernels = 0x400;         // running sums in the sheared frame
constexpr ImageKernelId kShearedBoxBlurSubpixelKernels = 0x404; // three taps along the line, image frame
constexpr ImageKernelId kShearKernels = 0x1900;
constexpr ImageKernelId kShearDiagonalKernels = 0x1904; // L16 and L32F only

// Parameter words of a kind 1 job. The tiling word's bit 1 set clamps the
// column (rows above the top read row 0, below the bottom row h - 1);
// clear, rows wrap modulo h. No other tiling bit is read.
enum BoxBlurWord : uint32_t {
    BoxBlurWord_Taps = 0,         // m: full taps on each side of the centre (running sums)
    BoxBlurWord_CentreWeight = 1, // W1: integer or float by format
    BoxBlurWord_EndWeight = 2,    // W2: integer or float by format
};

// Parameter words of a kind 4 job. Tiling bit 0 set: no horizontal wrap,
// samples beyond the sides take the line's edge values and the running-sum
// slots write an output twice as wide as the source; bit 1 set: no vertical
// wrap.
enum ShearedBlurWord : uint32_t {
    ShearedBlurWord_Radius = 0,       // r, whole pixels (i32); 0 for the three-tap slots
    ShearedBlurWord_CentreWeight = 1, // f32 256 / (2I + 256); Rgba8 u32 in 1/65536
    ShearedBlurWord_EndWeight = 2,    // f32 f / 256; Rgba8 u32 (f + 1) << 8
    ShearedBlurWord_Shear = 3,        // s: sideways pixels per row, signed 16.16
};

// Parameter words of a kind 25 job. The tiling word is not read: a shear
// always wraps on both axes.
enum ShearWord : uint32_t {
    ShearWord_Shift = 0,      // slots 0-3: s, signed 16.16 per row; slots 4-5: non-zero +1 pixel per row, zero -1
    ShearWord_Transposed = 1, // slots 0-3: non-zero writes the result transposed
};

// Everything after the job words is the kernels' own: the setup phase
// writes its state from this word on.
constexpr uint32_t kBlurStateWord = 4;

// The largest number of full taps a kernel honours: a builder never asks
// for more than half a node's 16384-pixel column.
constexpr uint32_t kMaxBoxBlurTaps = 1u << 16;

void boxBlurKernelL16(TileCursor* cursor);
void boxBlurKernelL32F(TileCursor* cursor);
void boxBlurKernelRgba8(TileCursor* cursor);
void boxBlurKernelRgba32F(TileCursor* cursor);
void boxBlurSubpixelKernelL16(TileCursor* cursor);
void boxBlurSubpixelKernelL32F(TileCursor* cursor);
void boxBlurSubpixelKernelRgba8(TileCursor* cursor);
void boxBlurSubpixelKernelRgba32F(TileCursor* cursor);

void shearedBoxBlurKernelL16(TileCursor* cursor);
void shearedBoxBlurKernelL32F(TileCursor* cursor);
void shearedBoxBlurKernelRgba8(TileCursor* cursor);
void shearedBoxBlurKernelRgba32F(TileCursor* cursor);
void shearedBoxBlurSubpixelKernelL16(TileCursor* cursor);
void shearedBoxBlurSubpixelKernelL32F(TileCursor* cursor);
void shearedBoxBlurSubpixelKernelRgba8(TileCursor* cursor);
void shearedBoxBlurSubpixelKernelRgba32F(TileCursor* cursor);

void shearKernelL16(TileCursor* cursor);
void shearKernelL32F(TileCursor* cursor);
void shearKernelRgba8(TileCursor* cursor);
void shearKernelRgba32F(TileCursor* cursor);
void shearDiagonalKernelL16(TileCursor* cursor);
void shearDiagonalKernelL32F(TileCursor* cursor);

} // namespace korvalith::engine
