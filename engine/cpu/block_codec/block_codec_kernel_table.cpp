// The kind 5 table: encoders in slots 0-4, decoders in slots 11-15; the
// other slots keep noopImageKernel (the row-layout and base-relative
// encoders are reached by name only).
#include "engine/cpu/block_codec/block_codec.h"
#include "engine/cpu/kernel_tables.h"

namespace korvalith::engine {

void registerBlockCodecKernels(uint32_t features) {
    const bool sse2 = (features & kFeatureSse2) != 0;
    constexpr ImageKernelFn kEncoders[5] = {encodeBc1Kernel, encodeBc2Kernel, encodeBc3Kernel, encodeBc4Kernel,
                                            encodeBc5Kernel};
    constexpr ImageKernelFn kDecoders[5] = {decodeBc1Kernel, decodeBc2Kernel, decodeBc3Kernel, decodeBc4Kernel,
                                            decodeBc5Kernel};
    // Each slot is written once with its final kernel: other contexts may be
    // creating jobs from the table meanwhile.
    for (uint32_t slot = 0; slot < imageKernelSlotCount(ImageKernelKind_BlockCodec); ++slot) {
        ImageKernelFn kernel = noopImageKernel;
        if (sse2 && slot < 5) kernel = kEncoders[slot];
        if (sse2 && slot >= 11 && slot < 16) kernel = kDecoders[slot - 11];
        setImageKernel(ImageKernelKind_BlockCodec, slot, kernel);
    }
}

} // namespace korvalith::engine
