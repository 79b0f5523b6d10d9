// Warp kernels (kind 16): every pixel of input 1 moved by the local slope of
// the intensity map, p = (x << F) + 1 + trunc(factor x d). The float kernels
// (F = 8) sample bilinear with float lerps; L16 and Rgba8 (F = 4) blend by
// rounding averages driven by the bits of the 4-bit fraction. Tiles whose
// axes both tile run without the position bounds and the pixel limits.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/warp/warp_setup.h"

namespace korvalith::engine {

namespace {

template <class Samples, uint32_t F, bool Averaged, bool Nearest, bool Bounded>
void warpTile(const ImageJob& job, const WarpSetup& setup, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &intensity = *job.inputs[1];
    const TileAddressingLanes at(setup.image);
    const __m128 factorX = _mm_set1_ps(setup.factorX), factorY = _mm_set1_ps(setup.factorY);
    forEachRowPair(setup.intensity, tx, ty, [&](const RowPairParts& p) {
        const SlopePair slope = slopesOf(intensity, p);
        PositionPair position;
        for (int j = 0; j < 2; ++j) {
            position.x[j] = _mm_add_epi32(columnPositions<F>(p.x0, 1), _mm_cvttps_epi32(_mm_mul_ps(factorX, slope.dx[j])));
            position.y[j] = _mm_add_epi32(rowPositions<F>(p.y0 + uint32_t(j), 1), _mm_cvttps_epi32(_mm_mul_ps(factorY, slope.dy[j])));
            if constexpr (Bounded) {
                position.x[j] = boundPositions(position.x[j], setup.lowX, setup.highX);
                position.y[j] = boundPositions(position.y[j], setup.lowY, setup.highY);
            }
        }
        // Positions are bounded exactly when some axis does not wrap.
        if constexpr (Nearest) {
            Samples::store(out, p.tileOffset, Samples::template nearest<F, !Bounded>(image, at, position));
        } else if constexpr (Averaged) {
            Samples::store(out, p.tileOffset, Samples::template averaged<!Bounded>(image, at, position));
        } else {
            Samples::store(out, p.tileOffset, Samples::template bilinear<F, !Bounded>(image, at, position));
        }
    });
}

// The tile body of a job: nearest or blended, with or without bounds.
template <class Samples, uint32_t F, bool Averaged> WarpTile chooseWarpTile(const WarpSetup& setup) {
    if (setup.nearest != 0)
        return setup.clampPositions ? warpTile<Samples, F, Averaged, true, true> : warpTile<Samples, F, Averaged, true, false>;
    return setup.clampPositions ? warpTile<Samples, F, Averaged, false, true> : warpTile<Samples, F, Averaged, false, false>;
}

} // namespace

void warpKernelL16(TileCursor* cursor) {
    warpRangeKernel<warpImagesFit<ImageFormat_L16, ImageFormat_L16>, 4, chooseWarpTile<Q15Samples, 4, true>>(cursor);
}
void warpKernelL32F(TileCursor* cursor) {
    warpRangeKernel<warpImagesFit<ImageFormat_L32F, ImageFormat_L32F>, 8, chooseWarpTile<FloatSamples, 8, false>>(cursor);
}
void warpKernelRgba8(TileCursor* cursor) {
    warpRangeKernel<warpImagesFit<ImageFormat_Rgba8, ImageFormat_L16>, 4, chooseWarpTile<ByteSamples, 4, true>>(cursor);
}
void warpKernelRgba32F(TileCursor* cursor) {
    warpRangeKernel<warpImagesFit<ImageFormat_Rgba32F, ImageFormat_L32F>, 8, chooseWarpTile<Rgba32FSamples, 8, false>>(
        cursor);
}

void registerWarpKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Warp, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_Warp, 0, {warpKernelL16, warpKernelL32F, warpKernelRgba8, warpKernelRgba32F});
    // Measured (bench_tile_costs, one worker, 256 x 256, random intensity
    // map): a bilinear warp tile costs about 8.7, 6.3, 10.9 and 7.1 cast
    // tiles (L16, L32F, Rgba8, Rgba32F), a nearest one 3.1 to 3.7; a slot
    // serves both, so it takes the dearer.
    setImageKernelGroupTileCosts(ImageKernelKind_Warp, 0, {9, 6, 11, 7});
}

} // namespace korvalith::engine
