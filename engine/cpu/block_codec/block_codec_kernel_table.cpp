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
    // Measured (bench_tile_costs, one worker, a 256 x 256 synthetic picture),
    // in cast tiles per tile: encoding BC1 to BC5 about 8.7, 8.7, 10.3, 1.9
    // and 4.2; decoding 4.6, 6.8, 7.3, 2.7 and 4.6.
    constexpr uint8_t kEncodeCosts[5] = {9, 9, 10, 2, 4}, kDecodeCosts[5] = {5, 7, 7, 3, 5};
    for (uint32_t n = 0; n < 5; ++n) {
        setImageKernelTileCost(kEncodeBc1Kernel + n, 1, kEncodeCosts[n]);
        setImageKernelTileCost(decodeBlockKernelId(ImageFormat_BC1 + n), 1, kDecodeCosts[n]);
    }
}

} // namespace korvalith::engine
