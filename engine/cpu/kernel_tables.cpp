/*
 * Runs a fixed table of filler functions, one per kernel family, to fill the CPU engine's image
 * kernel slots for a given feature word.
 */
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
    registerPatternKernels,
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

} // namespace

// Passes the word on unchanged, so choosing a kernel is left to each filler;
// registerPatternKernels, for one, ignores it and installs noopImageKernel throughout.
void fillBackendImageKernels(uint32_t features) {
    // A filler missing from kKernelFillers is not run here, so a new family needs an entry there
    // as well as its declaration.
    for (KernelFiller fill : kKernelFillers) fill(features);
}

} // namespace korvalith::engine
