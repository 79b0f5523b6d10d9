// Directional warp kernels (kind 17): every pixel of input 1 moved along one
// fixed direction by a length proportional to the intensity map's value at
// that pixel: p = (x << 16) + trunc(factor x (v - bias)), sampled nearest
// or bilinear in 16.16 with the arithmetic of the output's format, each
// axis wrapping or clamped to the edge by the job's clampBits.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/warp/warp_setup.h"

namespace korvalith::engine {

namespace {

// Built once in the setup phase and kept as raw bytes in the job's parameter words, so it must
// stay trivially copyable.
struct DirectionalWarpSetup {
    uint32_t fits;
    // Exactly 0 or 1, as is bothWrap, because both index the table of tile functions.
    uint32_t nearest;
    uint32_t bothWrap; // no clampBits
    TileAddressing image;  // input 1
    TileAddressing output; // the layout the row pairs walk
};
static_assert(kWarpSetupWord * 4 + sizeof(DirectionalWarpSetup) <= kImageJobParamWords * 4);

// Computes eight positions per row pair, samples the image there and stores the result. Nearest
// and BothWrap are template parameters so that the choice is made once per tile, not inside the
// loop; BothWrap must agree with the clamp bits setup.image was built from.
template <class Samples, bool Nearest, bool BothWrap>
void directionalWarpTile(const ImageJob& job, const DirectionalWarpSetup& setup, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &intensity = *job.inputs[1];
    const TileAddressingLanes at(setup.image);
    const __m128 factorX = _mm_set1_ps(std::bit_cast<float>(job.params[DirectionalWarpWord_FactorX]));
    const __m128 factorY = _mm_set1_ps(std::bit_cast<float>(job.params[DirectionalWarpWord_FactorY]));
    const __m128 bias = _mm_set1_ps(std::bit_cast<float>(job.params[DirectionalWarpWord_Bias]));
    forEachRowPair(setup.output, tx, ty, [&](const RowPairParts& p) {
        PositionPair position;
        for (int j = 0; j < 2; ++j) {
            // The intensity map is read with offsets from the output's layout, so it must have the
            // output's size and 4-byte float pixels.
            const __m128 value = _mm_loadu_ps(reinterpret_cast<const float*>(pixelBytes(intensity, p.column | p.rows[j + 1], 4)));
            const __m128 length = _mm_sub_ps(value, bias);
            // Only the offset is truncated, towards zero, before it joins the whole-pixel
            // position. The factor is in 16.16 units: 65536 with a value 0.5 above the bias gives
            // 32768, a shift of half a pixel. A product that is NaN or outside 32 bits converts to
            // 0x80000000, and the addition wraps.
            position.x[j] = _mm_add_epi32(columnPositions<16>(p.x0, 0), _mm_cvttps_epi32(_mm_mul_ps(factorX, length)));
            position.y[j] = _mm_add_epi32(rowPositions<16>(p.y0 + uint32_t(j), 0), _mm_cvttps_epi32(_mm_mul_ps(factorY, length)));
        }
        if constexpr (Nearest) {
            Samples::store(out, p.tileOffset, Samples::template nearest<16, BothWrap>(image, at, position));
        } else {
            Samples::store(out, p.tileOffset, Samples::template bilinear<16, BothWrap>(image, at, position));
        }
    });
}

// One call may carry the setup bit, the tile bit or both, so setup comes first. Setup must have
// finished before any tile call reads the parameter words; tile calls leave them unchanged.
template <uint32_t Code, class Samples> void directionalWarpKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    constexpr uint32_t kWord = kWarpSetupWord;
    if (cursor->phase & TilePhase_Setup) {
        const TiledImage& image = *job.inputs[0];
        // A misfit is recorded rather than reported, and each tile call then acts on it.
        const DirectionalWarpSetup setup{warpImagesFit<Code, ImageFormat_L32F>(job) ? 1u : 0u,
                                         job.params[DirectionalWarpWord_Nearest] != 0 ? 1u : 0u,
                                         clampBits(job) == 0 ? 1u : 0u,
                                         makeTileAddressing(image.log2Width, image.log2Height, clampBits(job)),
                                         makeTileAddressing(job.output->log2Width, job.output->log2Height, 0)};
        std::memcpy(&job.params[kWord], &setup, sizeof setup);
    }
    // A call for setup alone, or one without a destination tile, ends here.
    if ((cursor->phase & TilePhase_Tile) == 0 || cursor->outputTile == nullptr) return;
    DirectionalWarpSetup setup;
    std::memcpy(&setup, &job.params[kWord], sizeof setup);
    // Images that do not fit are not sampled; the tile is cleared instead.
    if (setup.fits == 0) return clearOutputTile(*cursor);
    using Tile = void (*)(const ImageJob&, const DirectionalWarpSetup&, uint32_t, uint32_t, uint8_t*);
    // The first index is nearest, the second bothWrap: 0 and 1 select bilinear sampling with
    // wrapping on both axes.
    static constexpr Tile kTiles[2][2] = {{directionalWarpTile<Samples, false, false>, directionalWarpTile<Samples, false, true>},
                                          {directionalWarpTile<Samples, true, false>, directionalWarpTile<Samples, true, true>}};
    kTiles[setup.nearest][setup.bothWrap](job, setup, cursor->tileX, cursor->tileY, cursor->outputTile);
}

} // namespace

// The format code and the sample type must name the same format: the code drives the fit check,
// while the sample type sets the pixel size read and written.
void directionalWarpKernelL16(TileCursor* cursor) { directionalWarpKernel<ImageFormat_L16, Q15Samples>(cursor); }
void directionalWarpKernelL32F(TileCursor* cursor) { directionalWarpKernel<ImageFormat_L32F, FloatSamples>(cursor); }
void directionalWarpKernelRgba8(TileCursor* cursor) { directionalWarpKernel<ImageFormat_Rgba8, ByteSamples>(cursor); }
void directionalWarpKernelRgba32F(TileCursor* cursor) {
    directionalWarpKernel<ImageFormat_Rgba32F, Rgba32FSamples>(cursor);
}

// The kernels use SSE2 instructions, so without that feature the whole kind is filled with the
// no-op kernel and no tile costs are set.
void registerDirectionalWarpKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_DirectionalWarp, noopImageKernel);
        return;
    }
    // The order is L16, L32F, Rgba8, Rgba32F, the same as in the cost list below; change both
    // together.
    setImageKernelGroup(ImageKernelKind_DirectionalWarp, 0,
                        {directionalWarpKernelL16, directionalWarpKernelL32F, directionalWarpKernelRgba8,
                         directionalWarpKernelRgba32F});
    // Measured (bench_tile_costs, one worker, 256 x 256, random intensity
    // map): a directional warp tile costs about 6.0, 5.8, 7.7 and 6.6 cast
    // tiles (L16, L32F, Rgba8, Rgba32F).
    setImageKernelGroupTileCosts(ImageKernelKind_DirectionalWarp, 0, {6, 6, 8, 7});
}

} // namespace korvalith::engine
