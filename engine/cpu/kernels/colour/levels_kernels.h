// Kind 10: every pixel through a per-channel levels curve, an input range,
// a mid-tone power and an output range. Point kernels, tile-wise and
// fusable. Input 1 the source in the output's format; input 2 the table
// image of slots 0 and 2 (the setup phase writes the table into it); input
// 3 the parameter image holding one LevelsKernelParams (the node's decoded
// parameters are the core's LevelsParams). The builder writes no
// parameter words; the setup phase keeps its derived constants there.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

constexpr ImageKernelId kLevelsLutKernels = imageKernelId(ImageKernelKind_Levels, 0); // + FormatVariant
constexpr ImageKernelId kLevelsKernels = imageKernelId(ImageKernelKind_Levels, 4);    // + FormatVariant
constexpr ImageKernelId kLevelsGreyKernel = imageKernelId(ImageKernelKind_Levels, 8);

// The parameter record, in the parameter image's pixel memory. Channel c is
// byte c of an RGBA8 pixel or float c of an RGBA32F pixel; grey kernels
// read channel 0.
struct LevelsKernelParams {
    float inLow[4];  // input value that maps to outLow
    float inHigh[4]; // input value that maps to outHigh
    float mid[4];    // 0..1; 0.5 is no power
    float outLow[4];
    float outHigh[4];
    uint32_t clamp;       // non-zero: the position t is clamped to 0..1 before the power
    uint32_t clampOutput; // non-zero: the RGBA32F results are clamped to 0..1
};
static_assert(sizeof(LevelsKernelParams) == 88);

// g = k + 1 above 0.5, else 1 / (1 - k), with k = (mid - 0.5) x 16: 1/9
// at mid 0, 1 at 0.5, 9 at 1.
float levelsPower(float mid);
// 1 / (high - low), or 10000 when the span is exactly 0.
float levelsFactor(float low, float high);

// Bytes of the tables the setup phase writes: slot 0 64 entries of two
// 15-bit values, slot 2 four rows of 256 bytes.
constexpr uint32_t kLevelsTableBytesL16 = 64 * 4;
constexpr uint32_t kLevelsTableBytesRgba8 = 4 * 256;
// Slot 8 with a power may take a table image of at least this many bytes
// as input 2, one entry per 15-bit input: the setup phase marks every
// entry uncomputed, the job's workers fill it in chunks (each tile call
// claims the next chunk until none is left, so one worker fills it all in
// its first tile and several share it), and tiles look their pixels up,
// computing (as a tile without the table would) words with bit 15 set and
// entries of chunks still being filled. It pays from kLevelsGreyTablePixels
// output pixels: filling it costs 32768 powers, what computing as many
// pixels costs.
constexpr uint32_t kLevelsGreyTableEntries = 32768;
constexpr uint32_t kLevelsGreyTableBytes = 2 * kLevelsGreyTableEntries;
constexpr uint64_t kLevelsGreyTablePixels = uint64_t(1) << 15;

void levelsLutKernelL16(TileCursor* cursor);     // power by a 64-segment table, t clamped
void levelsLutKernelL32F(TileCursor* cursor);    // power approximation, optional clamp of t
void levelsLutKernelRgba8(TileCursor* cursor);   // per-channel byte table with the exact power
void levelsLutKernelRgba32F(TileCursor* cursor); // power approximation, optional clamps of t and y
void levelsKernelL16(TileCursor* cursor);        // no power, t clamped
void levelsKernelL32F(TileCursor* cursor);       // no power, optional clamp of t
void levelsKernelRgba8(TileCursor* cursor);      // no power, 8-bit arithmetic
void levelsKernelRgba32F(TileCursor* cursor);    // no power, optional clamps of t and y
void levelsGreyKernel(TileCursor* cursor);       // L16, exact power per pixel or its table, t unclamped

// Slots 1 and 3 run in 256-bit vectors where the processor and the system
// offer AVX2 (vector_lanes.h), else in these SSE2 forms; both give the same
// bits.
void levelsLutKernelL32FSse2(TileCursor* cursor);
void levelsLutKernelRgba32FSse2(TileCursor* cursor);

} // namespace korvalith::engine
