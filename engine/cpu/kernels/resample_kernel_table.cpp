// The kind 15 table: ten groups of four slots, one kernel per FormatVariant
// (L16, L32F, Rgba8, Rgba32F); upsampleX and upsampleY serve all four slots
// of their group with one body.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/resample_kernels.h"

namespace korvalith::engine {

void registerResampleKernels(uint32_t features) {
    // Each slot is written once with its final kernel: other contexts may be
    // creating jobs from the table meanwhile.
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Resample, noopImageKernel);
        return;
    }
    const auto group = [](ImageKernelId base, const ImageKernelFn (&kernels)[4]) {
        setImageKernelGroup(ImageKernelKind_Resample, base & 0xFF, kernels);
    };
    group(kResampleAffineKernels, {resampleAffineKernelL16, resampleAffineKernelL32F, resampleAffineKernelRgba8,
                                   resampleAffineKernelRgba32F});
    for (uint32_t slot = 4; slot < imageKernelSlotCount(ImageKernelKind_Resample); ++slot)
        setImageKernel(ImageKernelKind_Resample, slot, noopImageKernel);
}

} // namespace korvalith::engine
