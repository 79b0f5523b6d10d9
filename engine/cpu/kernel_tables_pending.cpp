// Kinds whose kernels are not part of the CPU engine yet: every slot runs
// noopImageKernel. A kind's filler moves to its kernel family's file when
// the family lands.
#include "engine/core/image_job.h"
#include "engine/cpu/kernel_tables.h"

namespace korvalith::engine {

#define KORVALITH_PENDING_KERNELS(filler, kind) \
    void filler(uint32_t) { fillImageKernelKind(kind, noopImageKernel); }

KORVALITH_PENDING_KERNELS(registerEmbossKernels, ImageKernelKind_Emboss)
KORVALITH_PENDING_KERNELS(registerPatternKernels, ImageKernelKind_Pattern)
KORVALITH_PENDING_KERNELS(registerNormalMapKernels, ImageKernelKind_NormalMap)
KORVALITH_PENDING_KERNELS(registerWarpKernels, ImageKernelKind_Warp)
KORVALITH_PENDING_KERNELS(registerDirectionalWarpKernels, ImageKernelKind_DirectionalWarp)
KORVALITH_PENDING_KERNELS(registerSharpenKernels, ImageKernelKind_Sharpen)
KORVALITH_PENDING_KERNELS(registerSlopeBlurKernels, ImageKernelKind_SlopeBlur)
KORVALITH_PENDING_KERNELS(registerVectorRasterKernels, ImageKernelKind_VectorRaster)
KORVALITH_PENDING_KERNELS(registerAxisLookupKernels, ImageKernelKind_AxisLookup)
KORVALITH_PENDING_KERNELS(registerDistanceFieldKernels, ImageKernelKind_DistanceField)
KORVALITH_PENDING_KERNELS(registerGlyphCompositeKernels, ImageKernelKind_GlyphComposite)

} // namespace korvalith::engine
