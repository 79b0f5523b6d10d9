#include "engine/cpu/kernel_tables.h"

#include "engine/core/image_job.h"
#include "engine/core/image_kernel_fillers.h"

namespace korvalith::engine {

void fillBackendImageKernels(uint32_t features) {
    registerBoxBlurKernels(features);
    registerEmbossKernels(features);
    registerShearedBoxBlurKernels(features);
    registerBlockCodecKernels(features);
    registerConvertKernels(features);
    registerGradientMapKernels(features);
    registerGrayscaleKernels(features);
    registerHslKernels(features);
    registerLevelsKernels(features);
    registerBlendKernels(features);
    registerPatternKernels(features);
    registerNormalMapKernels(features);
    registerChannelShuffleKernels(features);
    registerResampleKernels(features);
    registerWarpKernels(features);
    registerDirectionalWarpKernels(features);
    registerSharpenKernels(features);
    registerSlopeBlurKernels(features);
    registerVectorRasterKernels(features);
    registerShearKernels(features);
    registerAxisLookupKernels(features);
    registerDistanceFieldKernels(features);
    registerCurvesKernels(features);
    registerGlyphCompositeKernels(features);
}

} // namespace korvalith::engine
