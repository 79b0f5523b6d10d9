// Kinds whose kernels are not part of the CPU engine yet: every slot runs
// noopImageKernel. A kind's filler moves to its kernel family's file when
// the family lands.
#include "engine/core/image_job.h"
#include "engine/cpu/kernel_tables.h"

namespace korvalith::engine {

#define KORVALITH_PENDING_KERNELS(filler, kind) \
    void filler(uint32_t) { fillImageKernelKind(kind, noopImageKernel); }

KORVALITH_PENDING_KERNELS(registerPatternKernels, ImageKernelKind_Pattern)

} // namespace korvalith::engine
