// Kinds 2 (ImageKernelKind_Emboss), 13 (ImageKernelKind_NormalMap) and 19
// (ImageKernelKind_Sharpen): each output pixel from its own pixel and its
// direct neighbours. Emboss and normal map take backward differences of a
// grey height, dx = h(x, y) - h(x - 1, y) and dy = h(x, y) - h(x, y - 1);
// sharpen compares a pixel with the means of its horizontal and vertical
// neighbours. A neighbour outside the image is taken from the opposite edge
// on an axis that tiles, and is the pixel itself on one that does not
// (clampBits bit 0 x, bit 1 y), so the difference across the edge is zero.
//
// Emboss and normal map are range kernels, sharpen a tile kernel. Every
// image of a job has the output's size. A job whose images are not what its
// slot reads and writes writes zeros.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

// Group base ids; add the FormatVariant of the output (normal map: 0 for an
// Rgba8 output from an L16 height, 1 for Rgba32F from L32F).
constexpr ImageKernelId kEmbossKernels = 0x200;
constexpr ImageKernelId kNormalMapKernels = 0xD00;
constexpr ImageKernelId kSharpenKernels = 0x1300;

// Emboss. Input 1 the image to light (output format), input 2 the height
// (L16 for L16 and Rgba8 outputs, L32F for float outputs). The slope
// S = dx fx + dy fy lights with the highlight where S >= 0 and darkens with
// the shadow where S < 0.
enum EmbossL16Word : uint32_t {
    EmbossL16Word_DirectionX = 0,    // i16 fx / o x 32767 in both halves, o = |(fx, fy)|
    EmbossL16Word_DirectionY = 1,    // i16 likewise
    EmbossL16Word_HighlightScale = 2, // f32 2 highlight o
    EmbossL16Word_ShadowScale = 3,   // f32 2 (1 - shadow) o
};
enum EmbossRgba8Word : uint32_t {
    EmbossRgba8Word_FactorX = 0,   // i32 256 fx, used as a signed 16-bit multiplier (saturated)
    EmbossRgba8Word_FactorY = 1,   // i32 256 fy
    EmbossRgba8Word_Highlight = 2, // bytes R, G, B of the highlight, alpha 0
    EmbossRgba8Word_Shadow = 3,    // bytes 255 - shadow R, G, B, alpha 0
};
enum EmbossL32FWord : uint32_t {
    EmbossL32FWord_FactorX = 0, // f32 fx
    EmbossL32FWord_FactorY = 1, // f32 fy
    EmbossL32FWord_Highlight = 2,
    EmbossL32FWord_Shadow = 3, // 1 - shadow
};
enum EmbossRgba32FWord : uint32_t {
    EmbossRgba32FWord_Highlight = 0, // four f32
    EmbossRgba32FWord_Shadow = 4,    // four f32: 1 - shadow R, G, B and 0
    EmbossRgba32FWord_FactorX = 8,
    EmbossRgba32FWord_FactorY = 9,
    EmbossRgba32FWord_Clamp = 10, // non-zero: results limited to 0..1
};

// Normal map. Input 1 the height; nx = dx gx, ny = dy gy, w = 1 / |(nx, ny, 1)|.
enum NormalMapWord : uint32_t {
    NormalMapWord_GradientX = 0, // f32 gx (for an L16 height scaled to unit differences)
    NormalMapWord_GradientY = 1, // f32 gy
    NormalMapWord_Bias = 2,      // f32 128.5: the blue offset of the Rgba8 kernel
    NormalMapWord_Scale = 3,     // f32 127: scale and red, green offset of the Rgba8 kernel
    NormalMapWord_Alpha = 4,     // Rgba8: 0 (height to alpha) or 32767 in both halves; Rgba32F: all ones (height to alpha) or 0
};

// Sharpen. Input 1 the image. Grey and float kernels:
// y = I + kx (I - mean(L, R)) + ky (I - mean(U, D)), at least 0.
enum SharpenWord : uint32_t {
    SharpenWord_FactorX = 0, // f32 kx
    SharpenWord_FactorY = 1, // f32 ky
    SharpenWord_Clamp = 2,   // Rgba32F: non-zero limits results to 0..1
    SharpenWord_Keep = 4,    // Rgba32F: four lane masks, all ones where the channel keeps its value (alpha)
};
enum SharpenRgba8Word : uint32_t {
    SharpenRgba8Word_Mantissas = 0, // i16 x mantissa low, y mantissa high
    SharpenRgba8Word_Shifts = 1,    // u16 x shift low, y shift high
    SharpenRgba8Word_Keep = 2,      // bytes 0xFF where the channel keeps its value
};

// Everything after the builders' words is the kernels' own: the setup phase
// writes its state from this word on.
constexpr uint32_t kNeighbourSetupWord = 16;

void embossKernelL16(TileCursor* cursor);
void embossKernelL32F(TileCursor* cursor);
void embossKernelRgba8(TileCursor* cursor);
void embossKernelRgba32F(TileCursor* cursor);
void normalMapKernelInt(TileCursor* cursor);
void normalMapKernelFloat(TileCursor* cursor);
void sharpenKernelL16(TileCursor* cursor);
void sharpenKernelL32F(TileCursor* cursor);
void sharpenKernelRgba8(TileCursor* cursor);
void sharpenKernelRgba32F(TileCursor* cursor);

// Scalar references, one per kind, by the job's slot; pixel by pixel from
// the builders' words. Never registered.
void embossReferenceKernel(TileCursor* cursor);
void normalMapReferenceKernel(TileCursor* cursor);
void sharpenReferenceKernel(TileCursor* cursor);

} // namespace korvalith::engine
