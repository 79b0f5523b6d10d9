// Box blurs along the vertical axis of their destination, of any radius
// with fractional ends: a three-tap pass up to two pixels, and above that a
// reduction strip of the input (2:1 reductions stacked in one texture) from
// whose power-of-two blocks each pixel's window is summed, so the work per
// pixel grows with log r. A caller blurs along another axis by passing a
// transform that maps the destination's vertical axis onto it.
//
// The directional variant blurs a sheared copy: stepping over the top or
// bottom of a copy that tiles both ways also moves the column by the
// shear, and a window's part that wraps vertically can be summed by a pass
// of its own.
//
// Every function takes its result's description, the caller's input
// binding (not released) and returns a lease the caller owns, or null when
// a texture or program could not be had; leases made on the way are given
// back.
#pragma once

#include "engine/gpu/gpu_context.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// Pass flags of blurTexture and blurReducedPass.
enum BlurPassFlag : uint8_t {
    BlurPassFlag_Wrap = 0x02, // the window wraps around the axis; else the end pixels repeat
};

// The window of radius r: rows P - A .. P + A whole and the two rows beyond
// with weight f (0 < f <= 1), 2r + 1 in all.
struct BlurWindow {
    float whole; // A
    float edge;  // f
};
BlurWindow blurWindowOf(float radius);

// The uniform values of the passes, apart for the tests of their table.
struct SmallBlurValues {
    float weights[2]; // "wgh": centre, each side tap
    float offset[2];  // "ofs": destination texture units
};
// blurTexture's three-tap choice for 0 < r <= 2 (r <= 0 or NaN: a copy).
SmallBlurValues smallBlurValues(float radius, uint32_t log2Height);
struct ReducedBlurValues {
    float bk0[4];
    float bk1[4];
};
ReducedBlurValues reducedBlurValues(float radius, uint32_t log2Height, uint32_t levels, uint8_t flags);
// Levels of the strip for radius r > 2: the smallest L with 2^L >= ceil(r),
// at most log2Height.
uint32_t stripLevelsFor(float radius, uint32_t log2Height);
// Rows [first, end) of strip level k (1 <= k) on a strip of 2^log2Height rows.
struct RowRange {
    uint32_t first, end;
};
RowRange stripLevelRows(uint32_t level, uint32_t log2Height);

// The input blurred along the destination's v with radius r.
GpuTextureRef* blurTexture(GpuContext& gpu, GpuTextureDesc desc, PassInput& input, const CopyTransform& transform,
                           uint8_t flags, float radius);
// One three-tap pass (program 13): the centre and the taps `offset` away.
GpuTextureRef* smallBlurPass(GpuContext& gpu, const float (&offset)[2], GpuTextureDesc desc, PassInput& input,
                             const CopyTransform& transform, float radius);
// The reduction strip of levels 1 .. L (level 1 alone when L < 2).
GpuTextureRef* reduceTexture(GpuContext& gpu, GpuTextureDesc desc, PassInput& input, const CopyTransform& transform,
                             uint32_t levels);
// The blur from a strip reduceTexture made of the same input (program 14).
GpuTextureRef* blurReducedPass(GpuContext& gpu, GpuTextureDesc desc, PassInput& input, const CopyTransform& transform,
                               GpuTextureRef& strip, uint32_t levels, float radius, uint8_t flags);

// Flags of the sheared copy (the node's tiling in the copy's axes): bit 0
// it tiles along u (the shear axis), bit 1 along v (the blur axis).
struct DirectionalBlurValues {
    float bk0[4];
    float bk1[4];
    float bk2[3];
};
DirectionalBlurValues directionalBlurValues(GpuPixelFormat format, float radius, uint32_t log2Height,
                                            uint32_t levels, uint8_t flags, float slope, float direction);
// One program-23 pass over the sheared copy and its strip; direction d = 0
// for the window around each pixel, +1 or -1 for the window an image
// height lower or higher (drawn only in the rows it reaches, the rest 0).
GpuTextureRef* directionalBlurPass(GpuContext& gpu, GpuTextureDesc desc, PassInput& input, GpuTextureRef& strip,
                                   uint32_t levels, uint8_t flags, float radius, float slope, float direction);
// results[i] = the blurred copy; with flags & 3 == 2 also results[2] or
// results[3], the part of the windows that wraps vertically. Entries not
// filled stay as they were. False when a pass failed (what was filled
// stays the caller's to release).
bool blurAlongDirection(GpuTextureRef* (&results)[4], uint32_t i, GpuContext& gpu, GpuTextureDesc desc,
                        PassInput& input, uint32_t levels, float radius, float slope, uint8_t flags);

} // namespace korvalith::engine::gpu
