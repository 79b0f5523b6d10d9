// Axis lookup kernels (kind 26): each output pixel is input 2 sampled
// bilinear in 16.16 at a position whose coordinate along one axis is the
// value of input 1 at the pixel (0 the first, 1.0 the last column or row),
// and along the other axis a fixed position. Input 2 has its own size and
// wraps on both axes. Integer sources (L16) reach at most the last column;
// float sources are clamped to it or wrapped, by the job's wrap word.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"
#include "engine/cpu/kernels/warp/warp_setup.h"

namespace korvalith::engine {

namespace {

using namespace sse2;

struct AxisLookupSetup {
    uint32_t fits;
    float scale;        // source value to 16.16 along the lookup axis
    uint32_t axisMask;  // all ones: the value gives x; 0: it gives y
    int32_t fixed;      // 16.16 coordinate along the other axis
    int32_t upper;      // float sources: (N - 1) << 16
    int32_t wrapMask;   // float sources: (N << 16) - 1
    uint32_t clamp;     // float sources: clamp rather than wrap
    TileAddressing lookedUp; // input 2, wrapping both axes
    TileAddressing output;
};
static_assert(kWarpSetupWord * 4 + sizeof(AxisLookupSetup) <= kImageJobParamWords * 4);

// The setup shared by the integer and float kernels: N and M are input 2's
// sizes along the lookup axis and the other one.
AxisLookupSetup axisLookupSetup(const ImageJob& job, bool fits, float scale) {
    const TiledImage& lookedUp = *job.inputs[1];
    const uint32_t axisY = job.params[AxisLookupWord_Axis] != 0;
    const uint32_t m = 1u << (axisY ? lookedUp.log2Width : lookedUp.log2Height);
    AxisLookupSetup setup{};
    setup.fits = fits ? 1 : 0;
    setup.scale = scale;
    setup.axisMask = axisY ? 0 : ~0u;
    const float position = std::bit_cast<float>(job.params[AxisLookupWord_Position]);
    setup.fixed = laneTruncate((65536.0f * position) * float(m - 1) + 0.5f);
    setup.lookedUp = makeTileAddressing(lookedUp.log2Width, lookedUp.log2Height, 0);
    setup.output = makeTileAddressing(job.output->log2Width, job.output->log2Height, 0);
    return setup;
}

uint32_t lookupSize(const ImageJob& job) {
    const TiledImage& lookedUp = *job.inputs[1];
    return 1u << (job.params[AxisLookupWord_Axis] != 0 ? lookedUp.log2Height : lookedUp.log2Width);
}

// L16 and Rgba8: 2.00006103515625 is 65536/32767 as a float, so that a
// source of 32767 gives (N - 1) << 16.
AxisLookupSetup axisLookupSetupInt(const ImageJob& job, bool fits) {
    return axisLookupSetup(job, fits, 2.00006103515625f * float(lookupSize(job) - 1));
}

AxisLookupSetup axisLookupSetupFloat(const ImageJob& job, bool fits) {
    const uint32_t n = lookupSize(job);
    AxisLookupSetup setup = axisLookupSetup(job, fits, float(n - 1) * 65536.0f);
    setup.upper = int32_t((n - 1) << 16);
    setup.wrapMask = int32_t((n << 16) - 1);
    setup.clamp = job.params[AxisLookupWord_Wrap] == 0 ? 1 : 0;
    return setup;
}

// The source values of a row pair as floats: [0] the upper row.
void sourceValues(const TiledImage& source, const RowPairParts& p, __m128 (&value)[2]) {
    if (formatCode(source.format) == ImageFormat_L16) {
        const __m128i q = loadBytes(pixelBytes(source, p.column | p.rows[1], 2));
        value[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(q, _mm_setzero_si128()));
        value[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(q, _mm_setzero_si128()));
        return;
    }
    for (int j = 0; j < 2; ++j)
        value[j] = _mm_loadu_ps(reinterpret_cast<const float*>(pixelBytes(source, p.column | p.rows[j + 1], 4)));
}

template <class Samples, bool FloatSource>
void axisLookupTile(const ImageJob& job, const AxisLookupSetup& setup, uint8_t* out, uint32_t tx, uint32_t ty) {
    const TiledImage &source = *job.inputs[0], &lookedUp = *job.inputs[1];
    const TileAddressingLanes at(setup.lookedUp);
    const __m128 scale = _mm_set1_ps(setup.scale);
    const __m128i axisMask = _mm_set1_epi32(int(setup.axisMask)), fixed = _mm_set1_epi32(setup.fixed);
    forEachRowPair(setup.output, tx, ty, [&](const RowPairParts& p) {
        __m128 value[2];
        sourceValues(source, p, value);
        PositionPair position;
        for (int j = 0; j < 2; ++j) {
            __m128i q = _mm_cvttps_epi32(_mm_mul_ps(value[j], scale));
            if constexpr (FloatSource) {
                q = setup.clamp != 0 ? boundPositions(q, 0, setup.upper) : _mm_and_si128(q, _mm_set1_epi32(setup.wrapMask));
            }
            position.x[j] = selectBits(axisMask, q, fixed);
            position.y[j] = selectBits(axisMask, fixed, q);
        }
        Samples::store(out, p.tileOffset, Samples::template bilinear<16, true>(lookedUp, at, position));
    });
}

template <uint32_t Code, bool FloatSource> bool axisLookupFits(const ImageJob& job) {
    return isOutputSized(job, *job.output, Code) &&
           isOutputSized(job, *job.inputs[0], FloatSource ? ImageFormat_L32F : ImageFormat_L16) &&
           isTiledImage(*job.inputs[1], Code);
}

template <uint32_t Code, class Samples, bool FloatSource> void axisLookupKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) {
        const bool fits = axisLookupFits<Code, FloatSource>(job);
        const AxisLookupSetup setup = FloatSource ? axisLookupSetupFloat(job, fits) : axisLookupSetupInt(job, fits);
        std::memcpy(&job.params[kWarpSetupWord], &setup, sizeof setup);
    }
    if ((cursor->phase & TilePhase_Tile) == 0 || cursor->outputTile == nullptr) return;
    AxisLookupSetup setup;
    std::memcpy(&setup, &job.params[kWarpSetupWord], sizeof setup);
    if (setup.fits == 0) return clearOutputTile(*cursor);
    axisLookupTile<Samples, FloatSource>(job, setup, cursor->outputTile, cursor->tileX, cursor->tileY);
}

} // namespace

void axisLookupKernelL16(TileCursor* cursor) { axisLookupKernel<ImageFormat_L16, Q15Samples, false>(cursor); }
void axisLookupKernelL32F(TileCursor* cursor) { axisLookupKernel<ImageFormat_L32F, FloatSamples, true>(cursor); }
void axisLookupKernelRgba8(TileCursor* cursor) { axisLookupKernel<ImageFormat_Rgba8, ByteSamples, false>(cursor); }
void axisLookupKernelRgba32F(TileCursor* cursor) { axisLookupKernel<ImageFormat_Rgba32F, Rgba32FSamples, true>(cursor); }

void registerAxisLookupKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_AxisLookup, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_AxisLookup, 0,
                        {axisLookupKernelL16, axisLookupKernelL32F, axisLookupKernelRgba8, axisLookupKernelRgba32F});
    // Measured (bench_tile_costs, one worker, 256 x 256, random positions):
    // an axis lookup tile costs about 6.7, 6.0, 8.4 and 6.3 cast tiles (L16,
    // L32F, Rgba8, Rgba32F).
    setImageKernelGroupTileCosts(ImageKernelKind_AxisLookup, 0, {7, 6, 8, 6});
}

} // namespace korvalith::engine
