// Kind 12 (ImageKernelKind_Pattern): the kernels that splat a list of
// placed pattern instances into the output, restricted to one band of
// columns. Slots 0-7 evaluate one of the 17 analytic shapes per instance
// (slot = 4 x combine mode + FormatVariant), slots 8-15 stamp a pattern
// image (slot 8 + FormatVariant nearest at level 0, slot 12 + FormatVariant
// bilinear from the level the footprint selects).
//
// A job is one call: the kernel walks its whole list whatever the phase and
// reads only its parameter words and its output image; the renderer runs it
// inline on the thread that owns the column band. Records may reach past any
// edge of the image: pixel (x, y) lands on (x mod W, y mod H). Jobs whose
// bands cover different columns touch disjoint pixels; two jobs over the
// same columns must not run at once, and the over variants depend on the
// list order.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

// One placed instance (64 bytes, 16-byte aligned; the four rows are read as
// aligned vectors). The bounding box is inclusive, x0 and y0 multiples of 4,
// x1 + 1 and y1 + 1 multiples of 4. Shape space: (u, v), the shape spanning
// -1..1 on both axes; at pixel (x, y), u = uOrigin + dudx (x - x0) + dudy
// (y - y0) and v alike.
struct alignas(16) PatternSplatRecord {
    float colour[4]; // straight red, green, blue; [3] the intensity (grey) or alpha (colour)
    int32_t x0, y0, x1, y1;
    float dudx, dudy, spare, uOrigin;
    float dvdx, dvdy, shapeParameter, vOrigin;
};
static_assert(sizeof(PatternSplatRecord) == 64);

// Parameter words of a kind 12 job.
enum PatternJobWord : uint32_t {
    PatternJobWord_FirstRecord = 0, // pointer, words 0-1
    PatternJobWord_EndRecord = 2, // pointer, words 2-3; records lie back to back up to it
    PatternJobWord_ColumnBegin = 4, // i32, the first column the job writes, a multiple of 4
    PatternJobWord_ColumnEnd = 5, // i32, one past the last
    PatternJobWord_Shape = 6, // shape slots: the PatternShape of every record
    PatternJobWord_LevelCount = 6, // image slots: mip levels after level 0 (0: level 0 only)
    PatternJobWord_Variant = 7, // image slots: bit 0 over instead of add, bit 1 sample colour times sample alpha
    PatternJobWord_Levels = 8, // image slots: pointer, words 8-9, to the level images (level 0 first)
};

enum PatternShape : uint32_t {
    PatternShape_Square = 0,
    PatternShape_Disc = 1,
    PatternShape_Paraboloid = 2,
    PatternShape_Bell = 3,
    PatternShape_Gaussian = 4,
    PatternShape_SharpBell = 5,
    PatternShape_Pyramid = 6,
    PatternShape_SoftSquare = 7,
    PatternShape_RampSquare = 8,
    PatternShape_StripedParaboloid = 9,
    PatternShape_HalfBell = 10,
    PatternShape_PinchedBell = 11,
    PatternShape_FadingRing = 12,
    PatternShape_Capsule = 13,
    PatternShape_Cone = 14,
    PatternShape_OffsetRampSquare = 15,
    PatternShape_Hemisphere = 16,
    PatternShape_Count = 17,
};

constexpr ImageKernelId kPatternShapeKernels = 0x0C00; // + 4 x combine mode + FormatVariant
constexpr ImageKernelId kPatternImageNearestKernels = 0x0C08; // + FormatVariant
constexpr ImageKernelId kPatternImageKernels = 0x0C0C; // + FormatVariant

// Image stamps: at most this many levels, level 0 included.
constexpr uint32_t kPatternImageLevels = 16;

void patternAddKernelL16(TileCursor* cursor);
void patternAddKernelL32F(TileCursor* cursor);
void patternAddKernelRgba8(TileCursor* cursor);
void patternAddKernelRgba32F(TileCursor* cursor);
void patternMaxKernelL16(TileCursor* cursor);
void patternMaxKernelL32F(TileCursor* cursor);
void patternMaxKernelRgba8(TileCursor* cursor);
void patternMaxKernelRgba32F(TileCursor* cursor);
void imagePatternKernelL16Nearest(TileCursor* cursor);
void imagePatternKernelL32FNearest(TileCursor* cursor);
void imagePatternKernelRgba8Nearest(TileCursor* cursor);
void imagePatternKernelRgba32FNearest(TileCursor* cursor);
void imagePatternKernelL16(TileCursor* cursor);
void imagePatternKernelL32F(TileCursor* cursor);
void imagePatternKernelRgba8(TileCursor* cursor);
void imagePatternKernelRgba32F(TileCursor* cursor);

// Scalar references, pixel by pixel from the same words; never registered.
// The shape reference serves slots 0-7, the image reference slots 8-15,
// each by the job's kernel id.
void patternShapeReferenceKernel(TileCursor* cursor);
void imagePatternReferenceKernel(TileCursor* cursor);

} // namespace korvalith::engine
