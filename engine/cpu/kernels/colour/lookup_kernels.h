// Table lookups: the gradient map kernels (kind 7) map a grey value through
// a gradient, the curves kernels (kind 28) each channel through its curve.
// Point kernels, one tile a call, tile-wise and fusable. The tables are the
// pixel memory of the job's input 3, read as plain arrays; the key-search
// slots read a key list through a pointer in the parameter words.
//
// Every index stays inside its table whatever the pixels hold: 15-bit
// inputs are limited to 0x7FFF (a word with bit 15 set reads as 1.0), float
// positions are clamped or wrapped before they index, and NaN reads entry
// 0 (a NaN repeating lookup gives NaN).
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

constexpr ImageKernelId kGradientMapKernels = imageKernelId(ImageKernelKind_GradientMap, 0);     // + FormatVariant
constexpr ImageKernelId kGradientMapFullKernels = imageKernelId(ImageKernelKind_GradientMap, 4); // + FormatVariant
constexpr ImageKernelId kExpandGreyKernel = imageKernelId(ImageKernelKind_GradientMap, 8);
constexpr ImageKernelId kCurvesKernels = imageKernelId(ImageKernelKind_Curves, 0); // + FormatVariant

// Parameter words of the float table lookups (gradient map slots 1 and 3,
// curve slots 1 and 3): non-zero repeat makes the table a repeating
// sampler of 1024 texels (position x scale + offset); the builders write
// scale 1 - 1/N and offset 1/(2N). The integer slots read none.
enum LookupParamWord : uint32_t {
    LookupParam_Repeat = 0,
    LookupParam_Scale = 1,  // f32
    LookupParam_Offset = 2, // f32
};

// Parameter words of the key searches (gradient map slots 5 and 7): the
// output is the value of the last key reached by stepping from key 0 while
// the next key's position is not above the input (x - floor(x) when
// repeat is set). Keys: f32 position then one f32 grey or four f32 colour
// values (8 or 20 bytes).
enum KeySearchParamWord : uint32_t {
    KeySearchParam_Repeat = 0,
    KeySearchParam_KeyCount = 1, // a count of 0 gives zeros
    KeySearchParam_Keys = 2,     // 64-bit pointer in words 2 (low) and 3
    // Setup: 1 when the positions from key 1 on never fall and hold no
    // NaN, so a binary search finds what the step-by-step walk finds.
    KeySearchWork_Sorted = 4,
};

// Table entries of the 1024-entry lookups.
constexpr uint32_t kLookupTableEntries = 1024;
// Entries of the stepped gradient tables (slots 4 and 6).
constexpr uint32_t kStepTableEntries = 32768;

// Kind 7.
void gradientMapKernelL16(TileCursor* cursor);         // L16 -> L16, T[x >> 5], 1024 u16
void gradientMapKernelL32F(TileCursor* cursor);        // L32F -> L32F, 1024 f32 interpolated
void gradientMapKernelRgba8(TileCursor* cursor);       // L16 -> Rgba8, T[x >> 5], 1024 pixels
void gradientMapKernelRgba32F(TileCursor* cursor);     // L32F -> Rgba32F, 1024 x 4 f32 interpolated
void gradientMapFullKernelL16(TileCursor* cursor);     // L16 -> L16, T[x], 32768 u16
void gradientMapFullKernelL32F(TileCursor* cursor);    // L32F -> L32F, key search
void gradientMapFullKernelRgba8(TileCursor* cursor);   // L16 -> Rgba8, T[x], 32768 pixels
void gradientMapFullKernelRgba32F(TileCursor* cursor); // L32F -> Rgba32F, key search
// L16 -> Rgba8: g = x >> 7 in R, G and B, alpha 255.
void expandGreyKernel(TileCursor* cursor);

// Kind 28, input and output of one format.
void curvesKernelL16(TileCursor* cursor);     // 1024 u16, interpolated by x & 31
void curvesKernelL32F(TileCursor* cursor);    // 1024 f32
void curvesKernelRgba8(TileCursor* cursor);   // 256 entries of four bytes, byte c for channel c
void curvesKernelRgba32F(TileCursor* cursor); // 1024 entries of four f32, float c for channel c

// Slots 1 and 3 run in 256-bit vectors where the processor and the system
// offer AVX2 (vector_lanes.h), else in these SSE2 forms; both give the same
// bits.
void curvesKernelL32FSse2(TileCursor* cursor);
void curvesKernelRgba32FSse2(TileCursor* cursor);

} // namespace korvalith::engine
