// Slope blur kernels (kind 20): the mean of six samples of input 1 on a
// short line through each pixel along the intensity map's slope rotated by
// the node's angle: u = (cos dx - sin dy) fx, v = (sin dx + cos dy) fy.
// The float kernels take bilinear samples at t = +-0.5, +-1.5, +-2.5 times
// (u, v) from (x << 8) + 1 and scale their sum by 0.16666667; the integer
// kernels take whole pixels at (x << 4) + 9 + (U, V) + k (sU, sV), k = 0..5,
// with U = trunc(u) saturated to 16 bits and sU = U x -26214 >> 16 (about
// -0.4 U), and divide by six with shifts and a high product.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/warp/warp_setup.h"

namespace korvalith::engine {

namespace {

using namespace sse2;

// The rotated, scaled slope of a row pair.
struct RotatedSlope {
    // Index j is the row of the pair and each lane is one pixel. The values are in units of the
    // position fraction, 1/256 pixel in the float tiles and 1/16 in the integer ones, because they
    // are added to fixed-point positions unscaled.
    __m128 u[2], v[2];
};

RotatedSlope rotatedSlope(const ImageJob& job, const SlopePair& slope, const WarpSetup& setup) {
    // The job's words are raw 32-bit patterns, so the float is recovered by its bits; a numeric
    // conversion would give a different value.
    const __m128 cosine = _mm_set1_ps(std::bit_cast<float>(job.params[SlopeBlurWord_Cos]));
    const __m128 sine = _mm_set1_ps(std::bit_cast<float>(job.params[SlopeBlurWord_Sin]));
    RotatedSlope r;
    for (int j = 0; j < 2; ++j) {
        // Rotation comes before scaling, so factorX and factorY act on the image's axes and not on
        // the slope's. With cosine 0, sine 1, dx = 3 and dy = 5, u is -5 factorX and v is 3
        // factorY.
        r.u[j] = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(cosine, slope.dx[j]), _mm_mul_ps(sine, slope.dy[j])),
                            _mm_set1_ps(setup.factorX));
        r.v[j] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(sine, slope.dx[j]), _mm_mul_ps(cosine, slope.dy[j])),
                            _mm_set1_ps(setup.factorY));
    }
    return r;
}

// Float addition depends on order, so the samples are summed in this sequence; slopeBlurPixel in
// the reference uses the same one, and reordering only one of them can change the last bits.
constexpr float kFloatSteps[6] = {0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f};

// These overloads of add and scale hide the two block layouts, two rows of four values or eight
// pixels of four channels, so slopeBlurTileFloat is written once for both formats.
FloatSamples::Block add(const FloatSamples::Block& a, const FloatSamples::Block& b) {
    return {{_mm_add_ps(a.row[0], b.row[0]), _mm_add_ps(a.row[1], b.row[1])}};
}
FloatSamples::Block scale(const FloatSamples::Block& a, __m128 factor) {
    return {{_mm_mul_ps(factor, a.row[0]), _mm_mul_ps(factor, a.row[1])}};
}
Rgba32FSamples::Block add(const Rgba32FSamples::Block& a, const Rgba32FSamples::Block& b) {
    Rgba32FSamples::Block sum;
    for (int i = 0; i < 8; ++i) sum.pixel[i] = _mm_add_ps(a.pixel[i], b.pixel[i]);
    return sum;
}
Rgba32FSamples::Block scale(const Rgba32FSamples::Block& a, __m128 factor) {
    Rgba32FSamples::Block scaled;
    for (int i = 0; i < 8; ++i) scaled.pixel[i] = _mm_mul_ps(factor, a.pixel[i]);
    return scaled;
}

// Bounded is also passed on, inverted, as the sampler's flag that both axes wrap, so the unbounded
// variant may run only when setup.clampPositions is zero.
template <class Samples, bool Bounded>
void slopeBlurTileFloat(const ImageJob& job, const WarpSetup& setup, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &intensity = *job.inputs[1];
    // Samples are addressed in the image, while the walk below and the slopes follow the intensity
    // map.
    const TileAddressingLanes at(setup.image);
    forEachRowPair(setup.intensity, tx, ty, [&](const RowPairParts& p) {
        const RotatedSlope slope = rotatedSlope(job, slopesOf(intensity, p), setup);
        typename Samples::Block sum{};
        for (float t : kFloatSteps) {
            const __m128 step = _mm_set1_ps(t);
            PositionPair position;
            for (int j = 0; j < 2; ++j) {
                // Each product is truncated on its own, toward zero. For x = 10, u = 100 and t =
                // 2.5 the position is 2560 + 1 + 250 = 2811, which is pixel 10 with fraction 251.
                position.x[j] = _mm_add_epi32(columnPositions<8>(p.x0, 1), _mm_cvttps_epi32(_mm_mul_ps(slope.u[j], step)));
                position.y[j] =
                    _mm_add_epi32(rowPositions<8>(p.y0 + uint32_t(j), 1), _mm_cvttps_epi32(_mm_mul_ps(step, slope.v[j])));
                if constexpr (Bounded) {
                    // The limits apply to each sample after its displacement is added, since one
                    // end of the line can leave the image while the other stays inside.
                    position.x[j] = boundPositions(position.x[j], setup.lowX, setup.highX);
                    position.y[j] = boundPositions(position.y[j], setup.lowY, setup.highY);
                }
            }
            sum = add(sum, Samples::template bilinear<8, !Bounded>(image, at, position));
        }
        // Scaling once after the sum, instead of weighting each sample, keeps the rounding the
        // same as in the reference.
        Samples::store(out, p.tileOffset, scale(sum, _mm_set1_ps(0.16666667f)));
    });
}

// trunc of four floats saturated to signed 16 bits, back in 32-bit lanes.
__m128i saturatedTrunc16(__m128 value) {
    // Packing does the saturation: 40000 becomes 32767. A NaN or a value beyond 32 bits truncates
    // to 0x80000000 and so ends at -32768, even when it was a large positive number.
    const __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(value), _mm_setzero_si128());
    // Doubling each 16-bit value fills the upper half of its lane, and the arithmetic shift then
    // brings it down with its sign.
    return _mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16);
}
// v x -26214 >> 16 of signed 16-bit values in 32-bit lanes.
__m128i stepOf(__m128i value) {
    // The input must already fit 16 bits, as saturatedTrunc16 ensures, so this pack changes
    // nothing. The high product rounds down, not toward zero: 100 gives -40, 5 gives -2 and -5
    // gives 1.
    const __m128i product = _mm_mulhi_epi16(_mm_packs_epi32(value, value), _mm_set1_epi16(-26214));
    return _mm_srai_epi32(_mm_unpacklo_epi16(product, product), 16);
}

// The six whole-pixel sample indexes of a row, k = 0..5, one vector each.
struct IntegerLine {
    // x and y hold the position of the coming sample and change with each call of next, so a line
    // serves one pass of six samples and is built anew for each row pair.
    __m128i x, y, stepX, stepY;
    template <bool BothWrap> __m128i next(const TileAddressingLanes& at) {
        // The shift is arithmetic, so position -1 belongs to pixel -1 and not to pixel 0. Column
        // and row indexes occupy separate bits, which is why an OR joins them. Edges are handled
        // here, as the integer tiles do not call boundPositions.
        const __m128i index = _mm_or_si128(wrapColumns<BothWrap>(at, _mm_srai_epi32(x, 4)),
                                           wrapRows<BothWrap>(at, _mm_srai_epi32(y, 4)));
        x = _mm_add_epi32(x, stepX);
        y = _mm_add_epi32(y, stepY);
        return index;
    }
};

IntegerLine integerLine(const RotatedSlope& slope, const RowPairParts& p, int j) {
    const __m128i u = saturatedTrunc16(slope.u[j]), v = saturatedTrunc16(slope.v[j]);
    // With no slope all six positions stay at fraction 9 of the pixel itself. With U = 100 the
    // offsets from x << 4 are 109, 69, 29, -11, -51 and -91, so the samples lie 6, 4, 1, -1, -4
    // and -6 pixels away.
    return {_mm_add_epi32(columnPositions<4>(p.x0, 9), u), _mm_add_epi32(rowPositions<4>(p.y0 + uint32_t(j), 9), v), stepOf(u),
            stepOf(v)};
}

template <bool BothWrap> void slopeBlurTileL16(const ImageJob& job, const WarpSetup& setup, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &intensity = *job.inputs[1];
    const TileAddressingLanes at(setup.image);
    const __m128i zero = _mm_setzero_si128();
    forEachRowPair(setup.intensity, tx, ty, [&](const RowPairParts& p) {
        const RotatedSlope slope = rotatedSlope(job, slopesOf(intensity, p), setup);
        IntegerLine line[2] = {integerLine(slope, p, 0), integerLine(slope, p, 1)};
        __m128i sum[2] = {zero, zero};
        for (int k = 0; k < 6; ++k) {
            // Eight 16-bit values fill one vector, so both rows are gathered together. Each row
            // advances its own line, so the order in which the two arguments are evaluated does
            // not matter.
            const __m128i values =
                sampling::gatherQ15(image, line[0].template next<BothWrap>(at), line[1].template next<BothWrap>(at));
            // Six 16-bit values can add up to 393210, so the sums need 32-bit lanes.
            sum[0] = _mm_add_epi32(sum[0], _mm_unpacklo_epi16(values, zero));
            sum[1] = _mm_add_epi32(sum[1], _mm_unpackhi_epi16(values, zero));
        }
        // A quarter of the sum fits 16 bits for samples up to 43690, which lets the unsigned
        // 16-bit product finish the division. Both steps round down: six samples of 1000 give
        // 6000, then 1500, then 999.
        const __m128i quarter = packLow16(_mm_srli_epi32(sum[0], 2), _mm_srli_epi32(sum[1], 2));
        storeBytes(out + p.tileOffset * 2, _mm_mulhi_epu16(quarter, _mm_set1_epi16(short(43690))));
    });
}

template <bool BothWrap> void slopeBlurTileRgba8(const ImageJob& job, const WarpSetup& setup, uint32_t tx, uint32_t ty, uint8_t* out) {
    const TiledImage &image = *job.inputs[0], &intensity = *job.inputs[1];
    const TileAddressingLanes at(setup.image);
    // The product with 10923, shifted by 16, equals the sum divided by six and rounded down over
    // the whole range of six bytes, 0 to 1530; six times 255 gives 255 again.
    const __m128i zero = _mm_setzero_si128(), sixth = _mm_set1_epi16(10923);
    forEachRowPair(setup.intensity, tx, ty, [&](const RowPairParts& p) {
        const RotatedSlope slope = rotatedSlope(job, slopesOf(intensity, p), setup);
        for (int j = 0; j < 2; ++j) {
            IntegerLine line = integerLine(slope, p, j);
            __m128i low = zero, high = zero;
            for (int k = 0; k < 6; ++k) {
                const __m128i pixels = sampling::gatherWords(image, line.template next<BothWrap>(at));
                // Channel sums reach at most 1530, so 16-bit lanes are enough here, unlike in the
                // L16 tile.
                low = _mm_add_epi16(low, _mm_unpacklo_epi8(pixels, zero));
                high = _mm_add_epi16(high, _mm_unpackhi_epi8(pixels, zero));
            }
            // Four pixels of four bytes fill a vector, so row j starts four pixels after the
            // pair's offset. The quotients do not exceed 255, and the pack does not saturate.
            storeBytes(out + (p.tileOffset + 4 * j) * 4,
                       _mm_packus_epi16(_mm_mulhi_epu16(low, sixth), _mm_mulhi_epu16(high, sixth)));
        }
    });
}

template <class Samples> WarpTile chooseFloatTile(const WarpSetup& setup) {
    return setup.clampPositions ? slopeBlurTileFloat<Samples, true> : slopeBlurTileFloat<Samples, false>;
}
// The argument order matters: the tile instantiated with BothWrap true comes first and is returned
// only when no position needs clamping.
template <WarpTile Wrapping, WarpTile Limited> WarpTile integerTile(const WarpSetup& setup) {
    return setup.clampPositions ? Limited : Wrapping;
}

} // namespace

void slopeBlurKernelL16(TileCursor* cursor) {
    // The 4 is the number of fraction bits and must agree with the columnPositions<4> and
    // rowPositions<4> of integerLine; the float kernels pass 8 for the same reason.
    warpRangeKernel<warpImagesFit<ImageFormat_L16, ImageFormat_L16>, 4,
                    integerTile<slopeBlurTileL16<true>, slopeBlurTileL16<false>>>(cursor);
}
void slopeBlurKernelL32F(TileCursor* cursor) {
    warpRangeKernel<warpImagesFit<ImageFormat_L32F, ImageFormat_L32F>, 8, chooseFloatTile<FloatSamples>>(cursor);
}
void slopeBlurKernelRgba8(TileCursor* cursor) {
    warpRangeKernel<warpImagesFit<ImageFormat_Rgba8, ImageFormat_L16>, 4,
                    integerTile<slopeBlurTileRgba8<true>, slopeBlurTileRgba8<false>>>(cursor);
}
void slopeBlurKernelRgba32F(TileCursor* cursor) {
    warpRangeKernel<warpImagesFit<ImageFormat_Rgba32F, ImageFormat_L32F>, 8, chooseFloatTile<Rgba32FSamples>>(cursor);
}

void registerSlopeBlurKernels(uint32_t features) {
    // Returning here keeps the SSE2 kernels out of the tables on a processor without them, while
    // the kind's slots still hold a callable function.
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_SlopeBlur, noopImageKernel);
        return;
    }
    // The order of the list is the slot order L16, L32F, Rgba8, Rgba32F, which the costs below
    // follow too.
    setImageKernelGroup(ImageKernelKind_SlopeBlur, 0,
                        {slopeBlurKernelL16, slopeBlurKernelL32F, slopeBlurKernelRgba8, slopeBlurKernelRgba32F});
    // Measured (bench_tile_costs, one worker, 256 x 256, random slope map):
    // a slope-blur tile costs about 15, 33, 16 and 37 cast tiles (L16,
    // L32F, Rgba8, Rgba32F).
    setImageKernelGroupTileCosts(ImageKernelKind_SlopeBlur, 0, {15, 33, 16, 37});
}

} // namespace korvalith::engine
