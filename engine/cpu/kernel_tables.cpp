#include "engine/cpu/kernel_tables.h"

#include "engine/core/image_job.h"
#include "engine/core/image_kernel_fillers.h"

namespace korvalith::engine {

namespace {

using KernelFiller = void (*)(uint32_t features);

// The filler of every kernel family the CPU engine has, one per kind.
constexpr KernelFiller kKernelFillers[] = {
    registerBoxBlurKernels,
    registerEmbossKernels,
    registerShearedBoxBlurKernels,
    registerBlockCodecKernels,
    registerConvertKernels,
    registerGradientMapKernels,
    registerGrayscaleKernels,
    registerHslKernels,
    registerLevelsKernels,
    registerBlendKernels,
    registerNormalMapKernels,
    registerChannelShuffleKernels,
    registerResampleKernels,
    registerWarpKernels,
    registerDirectionalWarpKernels,
    registerSharpenKernels,
    registerSlopeBlurKernels,
    registerVectorRasterKernels,
    registerShearKernels,
    registerAxisLookupKernels,
    registerDistanceFieldKernels,
    registerCurvesKernels,
    registerGlyphCompositeKernels,
};

// Kinds whose kernels the CPU engine does not have yet: every slot runs
// noopImageKernel. A kind leaves this list when its family's filler joins
// the one above.
constexpr ImageKernelKind kPendingKinds[] = {
    ImageKernelKind_Pattern,
};

} // namespace

void fillBackendImageKernels(uint32_t features) {
    for (KernelFiller fill : kKernelFillers) fill(features);
    for (ImageKernelKind kind : kPendingKinds) fillImageKernelKind(kind, noopImageKernel);
}

} // namespace korvalith::engine
