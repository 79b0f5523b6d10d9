// The kind 15 table: ten groups of four slots, one kernel per FormatVariant
// (L16, L32F, Rgba8, Rgba32F); upsampleX and upsampleY serve all four slots
// of their group with one body.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/resample_kernels.h"

namespace korvalith::engine {

namespace {

// Measured (bench_tile_costs, one worker, output 256 x 256), per output
// tile in cast tiles, L16, L32F, Rgba8 and Rgba32F: halving both axes
// 1.7, 1.6, 1.5 and 4.1; halving one axis 0.7 to 1.1, and 1.4 (columns)
// and 2.3 (rows) in Rgba32F; doubling 0.3 to 0.7, and 1.9 (both axes), 2.0
// (columns) and 1.2 (rows) in Rgba32F; a transpose 0.2 to 0.3, and 1.2 in
// Rgba32F. Tile copies and shifts move a tile as a cast does.
void setResizeStepTileCosts() {
    setImageKernelGroupTileCosts(ImageKernelKind_Resample, kDownsample2xKernels & 0xFF, {2, 2, 1, 4});
    setImageKernelGroupTileCosts(ImageKernelKind_Resample, kDownsampleYKernels & 0xFF, {1, 1, 1, 2});
    setImageKernelGroupTileCosts(ImageKernelKind_Resample, kUpsample2xKernels & 0xFF, {1, 1, 1, 2});
    setImageKernelGroupTileCosts(ImageKernelKind_Resample, kUpsampleXKernels & 0xFF, {1, 1, 1, 2});
}

} // namespace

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
    // A bilinear affine tile gathers four taps a pixel: on one worker it
    // takes about four times a cast's tile (512 x 512 RGBA8: 702 us against
    // 160 us), so a single affine job of 1024 tiles still spreads.
    setImageKernelTileCost(kResampleAffineKernels, 4, kAffineTileCost);
    group(kUpsample2xKernels, {upsample2xKernelL16, upsample2xKernelL32F, upsample2xKernelRgba8,
                               upsample2xKernelRgba32F});
    group(kUpsampleXKernels, {upsampleXKernel, upsampleXKernel, upsampleXKernel, upsampleXKernel});
    group(kUpsampleYKernels, {upsampleYKernel, upsampleYKernel, upsampleYKernel, upsampleYKernel});
    const ImageKernelFn quadHalving = quadDownsample2xKernelRgba32F();
    group(kDownsample2xKernels, {downsample2xKernelL16, downsample2xKernelL32F, downsample2xKernelRgba8,
                                 quadHalving != nullptr ? quadHalving : downsample2xKernelRgba32F});
    group(kDownsampleXKernels, {downsampleXKernelL16, downsampleXKernelL32F, downsampleXKernelRgba8,
                                downsampleXKernelRgba32F});
    group(kDownsampleYKernels, {downsampleYKernelL16, downsampleYKernelL32F, downsampleYKernelRgba8,
                                downsampleYKernelRgba32F});
    group(kTransposeKernels, {transposeKernelL16, transposeKernelL32F, transposeKernelRgba8, transposeKernelRgba32F});
    group(kCopyTileKernels, {copyTileKernelL16, copyTileKernelL32F, copyTileKernelRgba8, copyTileKernelRgba32F});
    group(kShiftTilesKernels, {shiftTilesKernelL16, shiftTilesKernelL32F, shiftTilesKernelRgba8,
                               shiftTilesKernelRgba32F});
    setResizeStepTileCosts();
}

} // namespace korvalith::engine
