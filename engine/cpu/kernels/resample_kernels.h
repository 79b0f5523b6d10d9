// Kind 15 (ImageKernelKind_Resample): affine resampling, power-of-two resize
// steps, transposes, tile copies and whole-tile shifts. Every kernel fills
// one 16x16 output tile per phase-4 call; builders pick a slot as a group's
// base id plus the FormatVariant of the image that decides it.
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/kernels/tile_order.h"

#include <cstdint>

namespace korvalith::engine {

// Group base ids; add the FormatVariant (0 L16, 1 L32F, 2 Rgba8, 3 Rgba32F).
constexpr ImageKernelId kResampleAffineKernels = 0xF00;
constexpr ImageKernelId kUpsample2xKernels = 0xF04;
constexpr ImageKernelId kUpsampleXKernels = 0xF08;
constexpr ImageKernelId kUpsampleYKernels = 0xF0C;
constexpr ImageKernelId kDownsample2xKernels = 0xF10;
constexpr ImageKernelId kDownsampleXKernels = 0xF14;
constexpr ImageKernelId kDownsampleYKernels = 0xF18;
constexpr ImageKernelId kTransposeKernels = 0xF1C;
constexpr ImageKernelId kCopyTileKernels = 0xF20;
constexpr ImageKernelId kShiftTilesKernels = 0xF24;

// Tile cost of the affine kernels, in cast tiles (ImageKernelEntry).
constexpr uint8_t kAffineTileCost = 4;

// resampleAffine job words 0-3: the border value. L16: low 16 bits of word
// 0; L32F: word 0 as a float; Rgba8: word 0 as the four bytes of a pixel;
// Rgba32F: words 0-3 as four floats. Input 1 the source, input 3 the
// ParamImage; tiling word bits as TilingBit (clamp x, clamp y, bilinear).
constexpr uint32_t kResampleBorderWords = 4;

// Bits 3-4 of the effective flag word: the kernel's format. Together with
// the tiling bits 0-2 they select one of 32 sampling loops.
enum ResampleFormatBits : uint32_t {
    ResampleFormatBits_L16 = 0x00,
    ResampleFormatBits_Rgba8 = 0x08,
    ResampleFormatBits_L32F = 0x10,
    ResampleFormatBits_Rgba32F = 0x18,
};

// What the setup phase of a resampleAffine job stores behind the border
// words (from word 4 on). Positions are 64-bit lanes: the low 32 bits a
// fraction, the high 32 bits the tile-order encoding of the integer part.
// Lane pairs are (x, y).
struct ResampleAffineState {
    int32_t laneLimits[2];    // -1 on a wrapping axis
    uint32_t laneAddends[2];  // encoded +1 column, +1 row
    uint64_t laneMasks[2];    // fraction bits and the axis mask
    uint64_t rowStep[2];      // encoded S
    uint64_t columnStep[2];   // encoded N
    uint64_t columnStep2[2];  // encoded 2N
    uint64_t columnStep4[2];  // encoded 4N
    uint32_t border[kResampleBorderWords];
    int64_t columnStepQ[2];   // N = (a, d) in signed 32.32
    int64_t rowStepQ[2];      // S = (b, e)
    int64_t originQ[2];       // position of output pixel (0, 0)
    TileWalker walker;        // of input 1
    uint32_t flags;           // tiling bits 0-2 | ResampleFormatBits
};
constexpr uint32_t kResampleAffineStateWord = kResampleBorderWords;
static_assert(kResampleAffineStateWord * 4 + sizeof(ResampleAffineState) <= kImageJobParamWords * 4);

// Signed 32.32 fixed point of a matrix value: trunc(|v|) in the high half,
// trunc(fraction x 2^31) x 2 in the low half, negated for negative v.
int64_t toFixed32x32(float value);
// Fills the job's ResampleAffineState from its tiling word, input 1's size
// and the ParamImage (input 3).
void setupResampleAffine(ImageJob& job);
ResampleAffineState loadResampleAffineState(const ImageJob& job);

// Resize-step job word 0 (upsampling groups): the edge word, TilingBit bits
// (bit 0 clamp x, bit 1 clamp y, bit 2 interpolate; upsample2x always
// interpolates). Downsampling reads no words.
constexpr uint32_t kResizeEdgeWord = 0;
// shiftTiles job words: x and y offsets in pixels, signed multiples of 16.
constexpr uint32_t kShiftOffsetXWord = 0;
constexpr uint32_t kShiftOffsetYWord = 1;

void resampleAffineKernelL16(TileCursor* cursor);
void resampleAffineKernelL32F(TileCursor* cursor);
void resampleAffineKernelRgba8(TileCursor* cursor);
void resampleAffineKernelRgba32F(TileCursor* cursor);

void upsample2xKernelL16(TileCursor* cursor);
void upsample2xKernelL32F(TileCursor* cursor);
void upsample2xKernelRgba8(TileCursor* cursor);
void upsample2xKernelRgba32F(TileCursor* cursor);
void upsampleXKernel(TileCursor* cursor); // all four formats, by the output's code
void upsampleYKernel(TileCursor* cursor);
void downsample2xKernelL16(TileCursor* cursor);
void downsample2xKernelL32F(TileCursor* cursor);
void downsample2xKernelRgba8(TileCursor* cursor);
void downsample2xKernelRgba32F(TileCursor* cursor);
// The same kernel in 512-bit vectors (AVX-512F), the same bits; null where
// the processor or the system lacks them, or in a build without the form.
// The table takes it where it is not null.
ImageKernelFn quadDownsample2xKernelRgba32F();
void downsampleXKernelL16(TileCursor* cursor);
void downsampleXKernelL32F(TileCursor* cursor);
void downsampleXKernelRgba8(TileCursor* cursor);
void downsampleXKernelRgba32F(TileCursor* cursor);
void downsampleYKernelL16(TileCursor* cursor);
void downsampleYKernelL32F(TileCursor* cursor);
void downsampleYKernelRgba8(TileCursor* cursor);
void downsampleYKernelRgba32F(TileCursor* cursor);

void transposeKernelL16(TileCursor* cursor);
void transposeKernelL32F(TileCursor* cursor);
void transposeKernelRgba8(TileCursor* cursor);
void transposeKernelRgba32F(TileCursor* cursor);
void copyTileKernelL16(TileCursor* cursor);
void copyTileKernelL32F(TileCursor* cursor);
void copyTileKernelRgba8(TileCursor* cursor);
void copyTileKernelRgba32F(TileCursor* cursor);
void shiftTilesKernelL16(TileCursor* cursor);
void shiftTilesKernelL32F(TileCursor* cursor);
void shiftTilesKernelRgba8(TileCursor* cursor);
void shiftTilesKernelRgba32F(TileCursor* cursor);

} // namespace korvalith::engine
