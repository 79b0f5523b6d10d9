// The CPU engine's kernel-table fillers, one per kernel kind. Each writes
// every slot of its kind: the SSE2 kernel where the feature word has SSE2
// (bit 3), noopImageKernel otherwise and in slots without a kernel.
#pragma once

#include <cstdint>

namespace korvalith::engine {

constexpr uint32_t kFeatureSse2 = 8;

void registerBoxBlurKernels(uint32_t features);
void registerEmbossKernels(uint32_t features);
void registerShearedBoxBlurKernels(uint32_t features);
void registerBlockCodecKernels(uint32_t features);
void registerConvertKernels(uint32_t features);
void registerGradientMapKernels(uint32_t features);
void registerGrayscaleKernels(uint32_t features);
void registerHslKernels(uint32_t features);
void registerLevelsKernels(uint32_t features);
void registerBlendKernels(uint32_t features);
void registerPatternKernels(uint32_t features);
void registerNormalMapKernels(uint32_t features);
void registerChannelShuffleKernels(uint32_t features);
void registerResampleKernels(uint32_t features);
void registerWarpKernels(uint32_t features);
void registerDirectionalWarpKernels(uint32_t features);
void registerSharpenKernels(uint32_t features);
void registerSlopeBlurKernels(uint32_t features);
void registerVectorRasterKernels(uint32_t features);
void registerShearKernels(uint32_t features);
void registerAxisLookupKernels(uint32_t features);
void registerDistanceFieldKernels(uint32_t features);
void registerCurvesKernels(uint32_t features);
void registerGlyphCompositeKernels(uint32_t features);

} // namespace korvalith::engine
