// Kind 27 (ImageKernelKind_DistanceField): the nearest seed of every pixel
// by jump flooding, and the distance node's results from it.
//
// A seed is a pixel of the grey input above one half (L16: bit 14 set).
// Two RGBA8 seed images hold, per pixel, the coordinates of the best seed
// found so far, not colours: every 4x2 block of pixels (x0 a multiple of 4,
// y0 even) is one SeedBlock of 32 bytes at byte tiledIndex(x0, y0) x 4, the
// eight x coordinates (16-bit) of its pixels, then the eight y coordinates;
// lane i is pixel (x0 + (i & 3), y0 + (i >> 2)). (0x7FFF, 0x7FFF) marks a
// pixel without a seed yet; it takes part in the distance arithmetic like a
// coordinate, at least 16384 pixels from every pixel along each axis.
//
// Passes, one tile job each, in this order: the seed pass (slot 0) makes the
// first jump of half the image; step passes (slot 1) try eight candidates at
// offsets that halve from pass to pass down to 2 pixels; one output pass
// (slots 2 to 7) makes the last one-pixel jump and writes the result. The
// result is not always the exact nearest seed: a few pixels keep a slightly
// farther one.
//
// Neighbour positions always wrap around the image; the node's tiling only
// decides whether distances are measured the short way around an axis. The
// kernels never read clampBits.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

constexpr ImageKernelId kDistanceSeedKernel = 0x1B00;
constexpr ImageKernelId kDistanceStepKernel = 0x1B01;
constexpr ImageKernelId kDistanceOutputL16Kernel = 0x1B02;
constexpr ImageKernelId kDistanceOutputL32FKernel = 0x1B03;
constexpr ImageKernelId kDistanceColorKernels = 0x1B04; // + the FormatVariant of the node image

enum DistanceMetric : uint32_t {
    DistanceMetric_Euclidean = 0,
    DistanceMetric_Manhattan = 1,
    DistanceMetric_Chebyshev = 2, // any other value counts as Euclidean in the kernels
};

// The parameter words every kind 27 job starts with; the jobs of one node
// differ only in DistanceWord_StepIndex.
enum DistanceJobWord : uint32_t {
    DistanceWord_InvertedTiling = 0, // node tiling XOR 3: bit 0 x does not tile, bit 1 y does not tile
    DistanceWord_StepIndex = 1,      // 1 seed pass, 2 .. count - 1 step passes, count the output pass
    DistanceWord_WeightX = 2,        // f32 distance units per pixel along x: 256 / (unit scale x width)
    DistanceWord_WeightY = 3,        // f32, the same along y
    DistanceWord_MaxDistance = 4,    // f32, in distance units
    DistanceWord_Fade = 5,           // non-zero: grey value or alpha falls off with the distance
    DistanceWord_Metric = 6,         // DistanceMetric
    DistanceWord_Count = 7,
};

// The seed coordinates of a pixel without a seed.
constexpr uint16_t kNoSeed = 0x7FFF;

// Pixel offsets of one pass. Step passes keep both at 4 or more, or both at
// 2 (the last step pass); the output pass refines by one pixel whatever
// these say.
struct DistancePassOffsets {
    uint32_t x, y;
};
DistancePassOffsets distancePassOffsets(uint32_t log2Width, uint32_t log2Height, uint32_t stepIndex);

// The per-job constants the setup phase derives into the job's parameter
// block after the words, from the words and the sizes of input 1 (always
// the node's size). Read-only after the setup phase.
struct DistanceSetup {
    uint32_t fits; // 1: the job's images are what the slot reads and writes
    uint32_t log2Width, log2Height;
    uint32_t columnMask, rowMask; // wrap masks of the split index parts
    // Added to a column (row) part and masked: the part of the coordinate
    // plus or minus the block offset, modulo the size. The block offsets are
    // the pass offsets with x raised to 4 and y to 2 (one block), so that the
    // two-pixel and one-pixel passes reach the neighbouring blocks. Row
    // addends hold ones in the column bits so that a carry out of the
    // in-tile row runs on into the tile row.
    uint32_t columnPlus, columnMinus, rowPlus, rowMinus;
    uint32_t offsetX, offsetY; // the pass offsets in pixels
    float weightX, weightY;
    uint32_t xMask, yMask; // width - 1, height - 1
    // Wrap periods: the size along an axis that tiles, 0 along one that does
    // not. nearPeriod is the period below 16384 pixels, else 0: a seed
    // coordinate at or beyond a whole period away (only the no-seed marker
    // can be) measures d - nearPeriod, which keeps the marker far from every
    // pixel of a tiling side of 16384 pixels too.
    uint32_t periodX, periodY;
    uint32_t nearPeriodX, nearPeriodY;
    float falloffScale; // 32767 / maxDistance
    uint32_t keepMask;  // 0x7FFF when the value does not fade, else 0
    uint32_t metric;
    uint32_t exactCompare; // step passes: equal weights and offsets of 4 or more compare integers
    uint32_t seedFromXFirst; // seed pass: weightX <= weightY tries the x neighbour first
};

constexpr uint32_t kDistanceSetupWord = 8;
static_assert(kDistanceSetupWord * 4 + sizeof(DistanceSetup) <= kImageJobParamWords * 4);

// The setup a job's words and input sizes give (fits left 0).
DistanceSetup makeDistanceSetup(const uint32_t* words, uint32_t log2Width, uint32_t log2Height);
DistanceSetup loadDistanceSetup(const ImageJob& job);

void distanceSeedKernel(TileCursor* cursor);
void distanceStepKernel(TileCursor* cursor);
void distanceOutputL16Kernel(TileCursor* cursor);
void distanceOutputL32FKernel(TileCursor* cursor);
void distanceColorKernelL16(TileCursor* cursor);
void distanceColorKernelL32F(TileCursor* cursor);
void distanceColorKernelRgba8(TileCursor* cursor);
void distanceColorKernelRgba32F(TileCursor* cursor);

// The scalar reference of all eight slots (by the job's slot), pixel by
// pixel from the closed formulas; never registered.
void distanceFieldReferenceKernel(TileCursor* cursor);

} // namespace korvalith::engine
