// What the warp and slope blur kernels share: the per-job state the setup
// phase derives (addressing of both inputs, position bounds, factors), the
// slope of the intensity map over a row pair, and the frame of a range call.
//
// The intensity map's left neighbour wraps around the map, except that on a
// non-tiling axis the first column's left neighbour is the pixel itself
// (dx = 0), and likewise the first row's upper neighbour: exactly what the
// map's addressing under the job's clampBits gives for one step back.
#pragma once

#include "engine/cpu/kernels/filter_tiles.h"
#include "engine/cpu/kernels/neighbourhood/neighbour_rows.h"
#include "engine/cpu/kernels/tiled_sampling.h"
#include "engine/cpu/kernels/warp/sample_blocks.h"
#include "engine/cpu/kernels/warp/warp_kernels.h"

#include <bit>
#include <cstring>
#include <limits>

namespace korvalith::engine {

struct WarpSetup {
    uint32_t fits;
    uint32_t nearest;        // warp: nearest samples
    uint32_t clampPositions; // some axis does not tile
    TileAddressing image;    // input 1
    TileAddressing intensity; // input 2
    // Bounds of the sample positions: [0, (N - 1) x 2^F - 1] on an axis
    // that does not tile, so that x0 + 1 of a bilinear footprint stays
    // inside; no bounds on one that does.
    int32_t lowX, highX, lowY, highY;
    float factorX, factorY;
};

constexpr uint32_t kWarpSetupBytes = sizeof(WarpSetup);
static_assert(kWarpSetupWord * 4 + kWarpSetupBytes <= kImageJobParamWords * 4);

inline void boundsOf(uint32_t clampAxis, uint32_t log2Size, uint32_t fractionBits, int32_t& low, int32_t& high) {
    low = clampAxis != 0 ? 0 : std::numeric_limits<int32_t>::min();
    high = clampAxis != 0 ? int32_t((((1u << log2Size) - 1) << fractionBits) - 1) : std::numeric_limits<int32_t>::max();
}

inline WarpSetup makeWarpSetup(const ImageJob& job, uint32_t fractionBits, bool fits) {
    const TiledImage &image = *job.inputs[0], &intensity = *job.inputs[1];
    const uint32_t clamp = clampBits(job);
    WarpSetup setup{};
    setup.fits = fits ? 1 : 0;
    setup.nearest = job.params[WarpWord_Nearest] != 0 ? 1 : 0;
    setup.clampPositions = clamp != 0 ? 1 : 0;
    setup.image = makeTileAddressing(image.log2Width, image.log2Height, clamp);
    setup.intensity = makeTileAddressing(intensity.log2Width, intensity.log2Height, clamp);
    boundsOf(clamp & TilingBit_ClampX, image.log2Width, fractionBits, setup.lowX, setup.highX);
    boundsOf(clamp & TilingBit_ClampY, image.log2Height, fractionBits, setup.lowY, setup.highY);
    setup.factorX = std::bit_cast<float>(job.params[WarpWord_FactorX]);
    setup.factorY = std::bit_cast<float>(job.params[WarpWord_FactorY]);
    return setup;
}

inline WarpSetup loadWarpSetup(const ImageJob& job) {
    WarpSetup setup;
    std::memcpy(&setup, &job.params[kWarpSetupWord], sizeof setup);
    return setup;
}

// Output and input 1 of the output's code, input 2 of intensityCode, all of
// the output's size.
template <uint32_t OutputCode, uint32_t IntensityCode> bool warpImagesFit(const ImageJob& job) {
    return isOutputSized(job, *job.output, OutputCode) && isOutputSized(job, *job.inputs[0], OutputCode) &&
           isOutputSized(job, *job.inputs[1], IntensityCode);
}

// Backward differences of the intensity map over a row pair, as floats:
// [0] the upper row, [1] the lower.
struct SlopePair {
    __m128 dx[2], dy[2];
};

inline SlopePair slopesOf(const TiledImage& intensity, const RowPairParts& p) {
    SlopePair s;
    if (formatCode(intensity.format) == ImageFormat_L16) {
        const Q15Pair q = readQ15Pair(intensity, p);
        const __m128i dx = _mm_sub_epi16(q.centre, q.left), dy = _mm_sub_epi16(q.centre, q.up);
        s.dx[0] = lowQ15Floats(dx);
        s.dx[1] = highQ15Floats(dx);
        s.dy[0] = lowQ15Floats(dy);
        s.dy[1] = highQ15Floats(dy);
        return s;
    }
    const WordPair w = readWordPair(intensity, p);
    for (int j = 0; j < 2; ++j) {
        const __m128 centre = _mm_castsi128_ps(w.centre[j]);
        s.dx[j] = _mm_sub_ps(centre, _mm_castsi128_ps(w.left[j]));
        s.dy[j] = _mm_sub_ps(centre, _mm_castsi128_ps(w.up[j]));
    }
    return s;
}

// Pixel coordinates of a row pair shifted into F fraction bits plus a
// constant: x lanes x0 .. x0 + 3, y the row's.
template <uint32_t F> __m128i columnPositions(uint32_t x0, int32_t plus) {
    return _mm_add_epi32(_mm_slli_epi32(_mm_add_epi32(_mm_set1_epi32(int(x0)), _mm_setr_epi32(0, 1, 2, 3)), F),
                         _mm_set1_epi32(plus));
}
template <uint32_t F> __m128i rowPositions(uint32_t y, int32_t plus) { return _mm_set1_epi32(int((y << F) + plus)); }

// A position held inside its bounds.
inline __m128i boundPositions(__m128i p, int32_t low, int32_t high) {
    return minLanes(maxLanes(p, _mm_set1_epi32(low)), _mm_set1_epi32(high));
}

using WarpTile = void (*)(const ImageJob&, const WarpSetup&, uint32_t, uint32_t, uint8_t*);

// The frame of the range kernels: the setup phase stores the WarpSetup;
// a range call runs the tile body chosen for the job over every tile of
// its range, or writes zeros when the job does not fit.
template <bool (*Fits)(const ImageJob&), uint32_t F, WarpTile (*Choose)(const WarpSetup&)>
void warpRangeKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) {
        const WarpSetup setup = makeWarpSetup(job, F, Fits(job));
        std::memcpy(&job.params[kWarpSetupWord], &setup, sizeof setup);
    }
    if ((cursor->phase & TilePhase_Range) == 0 || job.output->pixels == nullptr) return;
    const WarpSetup setup = loadWarpSetup(job);
    if (setup.fits == 0) return clearRange(*cursor);
    const WarpTile tile = Choose(setup);
    forEachRangeTile(*cursor, [&](uint32_t tx, uint32_t ty, uint8_t* out) { tile(job, setup, tx, ty, out); });
}

} // namespace korvalith::engine
