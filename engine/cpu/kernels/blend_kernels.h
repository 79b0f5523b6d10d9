// Blend kernels (kernel kind 11): one tile of background (job input 1),
// foreground (input 2) and optional grey mask (input 3) blended into the
// output tile. A builder picks the kernel with blendKernelId, fills the
// parameter words below and queues the job; the setup phase derives the
// work area (words 16-24) and every tile call reads it.
#pragma once

#include "engine/core/blend_mode.h"
#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

// Parameter words of a kind 11 job.
enum BlendParamWord : uint32_t {
    // Opacity as 16-bit fixed point q in both halves (q | q << 16),
    // q = trunc(opacity x 65535 + 0.5); 0 below 0, 0xFFFFFFFF above 1.
    BlendParam_Opacity16 = 0,
    BlendParam_Flags = 1,        // BlendFlag_Crop, _Mask, _BackgroundAlpha, _AlphaWeight, _Composite
    BlendParam_OpacityFloat = 2, // float, clamped to 0..1
    BlendParam_Clamp = 3,        // 1: the RGBA32F Add, Subtract, AddSub and Divide results are clamped to 0..1
    // Crop rectangle in output pixels, half-open: x0 <= x < x1, y0 <= y < y1.
    // Without crop 0, 0, width, height.
    BlendParam_CropX0 = 4,
    BlendParam_CropY0 = 5,
    BlendParam_CropX1 = 6,
    BlendParam_CropY1 = 7,
    // Work area, written by the setup phase only.
    // Float kernels: the float opacity four times; fixed-point kernels: the
    // 15-bit opacity in eight 16-bit lanes.
    BlendWork_Opacity = 16,
    BlendWork_Crop = 20, // copy of words 4-7
    // BlendFlag_UseBackground alone when the opacity counts as 0; else the
    // kept bits of word 1, plus BlendFlag_Opacity unless it counts as 1.
    BlendWork_Flags = 24,
};

constexpr ImageKernelId blendKernelBase(uint32_t mode) { return imageKernelId(ImageKernelKind_Blend, 4 * mode); }
constexpr ImageKernelId blendKernelId(uint32_t mode, uint32_t variant) { return blendKernelBase(mode) + variant; }

// Slot = BlendMode x 4 + FormatVariant; slots 28, 29, 48 and 49 (AlphaBlend
// and PremultipliedOver on grey) hold noopImageKernel.
void blendCopyKernelL16(TileCursor* cursor);
void blendCopyKernelL32F(TileCursor* cursor);
void blendCopyKernelRgba8(TileCursor* cursor);
void blendCopyKernelRgba32F(TileCursor* cursor);
void blendAddKernelL16(TileCursor* cursor);
void blendAddKernelL32F(TileCursor* cursor);
void blendAddKernelRgba8(TileCursor* cursor);
void blendAddKernelRgba32F(TileCursor* cursor);
void blendSubtractKernelL16(TileCursor* cursor);
void blendSubtractKernelL32F(TileCursor* cursor);
void blendSubtractKernelRgba8(TileCursor* cursor);
void blendSubtractKernelRgba32F(TileCursor* cursor);
void blendMultiplyKernelL16(TileCursor* cursor);
void blendMultiplyKernelL32F(TileCursor* cursor);
void blendMultiplyKernelRgba8(TileCursor* cursor);
void blendMultiplyKernelRgba32F(TileCursor* cursor);
void blendAddSubKernelL16(TileCursor* cursor);
void blendAddSubKernelL32F(TileCursor* cursor);
void blendAddSubKernelRgba8(TileCursor* cursor);
void blendAddSubKernelRgba32F(TileCursor* cursor);
void blendMaxKernelL16(TileCursor* cursor);
void blendMaxKernelL32F(TileCursor* cursor);
void blendMaxKernelRgba8(TileCursor* cursor);
void blendMaxKernelRgba32F(TileCursor* cursor);
void blendMinKernelL16(TileCursor* cursor);
void blendMinKernelL32F(TileCursor* cursor);
void blendMinKernelRgba8(TileCursor* cursor);
void blendMinKernelRgba32F(TileCursor* cursor);
void blendAlphaBlendKernelRgba8(TileCursor* cursor);
void blendAlphaBlendKernelRgba32F(TileCursor* cursor);
void blendDivideKernelL16(TileCursor* cursor);
void blendDivideKernelL32F(TileCursor* cursor);
void blendDivideKernelRgba8(TileCursor* cursor);
void blendDivideKernelRgba32F(TileCursor* cursor);
void blendOverlayKernelL16(TileCursor* cursor);
void blendOverlayKernelL32F(TileCursor* cursor);
void blendOverlayKernelRgba8(TileCursor* cursor);
void blendOverlayKernelRgba32F(TileCursor* cursor);
void blendScreenKernelL16(TileCursor* cursor);
void blendScreenKernelL32F(TileCursor* cursor);
void blendScreenKernelRgba8(TileCursor* cursor);
void blendScreenKernelRgba32F(TileCursor* cursor);
void blendSoftLightKernelL16(TileCursor* cursor);
void blendSoftLightKernelL32F(TileCursor* cursor);
void blendSoftLightKernelRgba8(TileCursor* cursor);
void blendSoftLightKernelRgba32F(TileCursor* cursor);
void blendPremultipliedOverKernelRgba8(TileCursor* cursor);
void blendPremultipliedOverKernelRgba32F(TileCursor* cursor);

} // namespace korvalith::engine
