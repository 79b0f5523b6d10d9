// Tiled sampling: the index of a pixel, wrapping and clamping by clampBits,
// steps to neighbours, nearest rounding and the bilinear blends of the four
// working formats, with their defined values; and the four-lane forms
// against the scalar ones on random positions.
#include "engine/cpu/kernels/tiled_sampling.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace korvalith::engine;
using korvalith::test::OwnedImage;

namespace {

// An axis wraps when its clamp bit is absent, so wrapping on both axes is simply 0.
constexpr uint32_t kWrap = 0, kClamp = TilingBit_ClampX | TilingBit_ClampY;

// The column and row parts occupy separate bits, which lets the samplers wrap or step each axis
// alone and then join the two with a plain OR.
TEST(TiledSampling, PixelIndexesSplitIntoColumnAndRowParts) {
    // With 64 columns, four 16 x 16 tiles make a tile row, so row 17 starts at 4 * 256 = 1024.
    // Inside the tile, column 5 gives 64 for the second four-column strip plus 1, and row 1 gives
    // 4: 1024 + 64 + 4 + 1 = 1093.
    EXPECT_EQ(tiledIndex(5, 17, 6), 1093);
    for (int32_t y = 0; y < 64; y += 7)
        for (int32_t x = 0; x < 128; x += 5) {
            EXPECT_EQ(tiledIndex(x, y, 7), columnPart(x) | rowPart(y, 7));
            EXPECT_EQ(uint64_t(tiledIndex(x, y, 7)), tiledPixelIndex(uint32_t(x), uint32_t(y), 7));
        }
    // A part keeps the sign of its coordinate, so a position left of or above the image can still
    // be told from one inside it.
    EXPECT_LT(columnPart(-1), 0);
    EXPECT_LT(rowPart(-1, 5), 0);
}

TEST(TiledSampling, WrappingAxesRepeatTheImage) {
    const TileAddressing at = makeTileAddressing(6, 5, kWrap); // 64 x 32
    for (int32_t x : {0, 3, 17, 63}) {
        // Wrapping must hold for whole widths on both sides; 17 + 64 = 81 and 17 - 128 = -111 both
        // read column 17.
        EXPECT_EQ(wrapColumn(at, x + 64), columnPart(x));
        EXPECT_EQ(wrapColumn(at, x - 128), columnPart(x));
    }
    for (int32_t y : {0, 15, 16, 31}) EXPECT_EQ(wrapRow(at, y + 32), rowPart(y, 6));
    EXPECT_EQ(wrapColumn(at, -1), columnPart(63));
    EXPECT_EQ(wrapRow(at, -1), rowPart(31, 6));
}

TEST(TiledSampling, ClampingAxesStopAtTheEdges) {
    const TileAddressing at = makeTileAddressing(6, 5, kClamp);
    // Column 0 and row 0 have part 0, so any negative coordinate must clamp to exactly 0, however
    // far out it lies.
    for (int32_t x : {-1, -4, -100000}) EXPECT_EQ(wrapColumn(at, x), 0);
    for (int32_t x : {64, 65, 1 << 20}) EXPECT_EQ(wrapColumn(at, x), columnPart(63));
    for (int32_t y : {-1, -17}) EXPECT_EQ(wrapRow(at, y), 0);
    for (int32_t y : {32, 1000}) EXPECT_EQ(wrapRow(at, y), rowPart(31, 6));
    // One axis each way.
    const TileAddressing mixed = makeTileAddressing(6, 5, TilingBit_ClampY);
    // Only y clamps here: column -1 wraps to 63 while row -1 stays at 0.
    EXPECT_EQ(wrapColumn(mixed, -1), columnPart(63));
    EXPECT_EQ(wrapRow(mixed, -1), 0);
}

TEST(TiledSampling, StepsEqualThePartsOfTheNeighbours) {
    // The two values set both clamp bits or neither, which is why readX and readY may test clamp
    // as a whole; a single-axis value would need each lambda to test its own bit.
    for (const uint32_t clamp : {kWrap, kClamp}) {
        const TileAddressing at = makeTileAddressing(5, 6, clamp); // 32 x 64
        // A step goes from the pixel a coordinate reads (the clamped one on
        // a clamping axis).
        const auto readX = [&](int32_t x) { return clamp ? std::clamp(x, 0, 31) : x; };
        const auto readY = [&](int32_t y) { return clamp ? std::clamp(y, 0, 63) : y; };
        // The range passes both edges of the 32 columns. On a clamping axis x = -3 reads column 0,
        // so its next column is 1, not the clamped -2, and x = 35 reads 31, whose next column
        // stays 31.
        for (int32_t x = -3; x < 36; ++x) {
            EXPECT_EQ(nextColumn(at, wrapColumn(at, x)), wrapColumn(at, readX(x) + 1)) << x;
            EXPECT_EQ(previousColumn(at, wrapColumn(at, x)), wrapColumn(at, readX(x) - 1)) << x;
        }
        for (int32_t y = -3; y < 68; ++y) {
            EXPECT_EQ(nextRow(at, wrapRow(at, y)), wrapRow(at, readY(y) + 1)) << y;
            EXPECT_EQ(previousRow(at, wrapRow(at, y)), wrapRow(at, readY(y) - 1)) << y;
        }
    }
}

// The template argument is the number of fraction bits. Adding half and shifting down
// arithmetically sends ties upward for negative positions too: -0.5 becomes 0, and one unit below
// it becomes -1.
TEST(TiledSampling, NearestRoundsHalfUp) {
    EXPECT_EQ(roundPosition<16>(0x8000), 1);
    EXPECT_EQ(roundPosition<16>(-0x8000), 0);
    EXPECT_EQ(roundPosition<16>(-0x8001), -1);
    EXPECT_EQ(roundPosition<8>(-129), -1);
    EXPECT_EQ(roundPosition<4>(0x17), 1);
    EXPECT_EQ(roundPosition<4>(0x18), 2);
}

TEST(TiledSampling, BilinearBlendsOfThePart) {
    // A fraction of 255 never reaches the second pixel in full. Widened to 255 * 257 = 65535 of
    // 65536, it takes 32767 to 32766.5, cut to 32766; the byte blend below gives 255 * 255 / 256,
    // cut to 254.
    EXPECT_EQ(bilinearQ15(0, 0x7FFF, 0, 0x7FFF, 255, 0), 32766);
    EXPECT_EQ(bilinearByte(0, 255, 0, 255, 255, 0), 254);
    // Four equal corners must come back unchanged for every fraction tried, so flat areas do not
    // darken through truncation.
    for (uint32_t f = 0; f < 256; f += 15) EXPECT_EQ(bilinearByte(255, 255, 255, 255, f, 255 - f), 255);
    EXPECT_EQ(bilinearFloat(1.0f, 3.0f, 5.0f, 7.0f, 128, 64), 1.0f + 2.0f * 0.5f + 4.0f * 0.25f);
    // The fraction is the top eight bits below the point: 0x56 out of 0x5678. With only four
    // fraction bits they move up, so 0xB becomes 0xB0, eleven sixteenths of 256.
    EXPECT_EQ(bilinearFraction<16>(0x12345678), 0x56u);
    EXPECT_EQ(bilinearFraction<8>(-1), 255u);
    EXPECT_EQ(bilinearFraction<4>(0x2B), 0xB0u);
}

// At the right edge of a clamped image both columns of the footprint are
// the last one; on a wrapping one the second is column 0.
TEST(TiledSampling, BilinearAtTheLastColumnClampsOrWraps) {
    OwnedImage image(4, 4, ImageFormat_L32F);
    // Each pixel holds its own column number, so a sampled value tells directly which columns were
    // blended.
    for (int32_t x = 0; x < 16; ++x)
        for (int32_t y = 0; y < 16; ++y) korvalith::test::setPixel<float>(image, uint32_t(x), uint32_t(y), float(x));
    const int32_t px = (15 << 8) | 128, py = 3 << 8; // x 15.5 in 24.8
    EXPECT_EQ((sampleBilinear<float, 8>(image.image(), makeTileAddressing(4, 4, kClamp), px, py)), 15.0f);
    // Halfway between column 15 and the wrapped column 0: (15 + 0) / 2 = 7.5.
    EXPECT_EQ((sampleBilinear<float, 8>(image.image(), makeTileAddressing(4, 4, kWrap), px, py)), 7.5f);
    EXPECT_EQ((sampleNearest<float, 8>(image.image(), makeTileAddressing(4, 4, kWrap), px, py)), 0.0f); // rounds to 16
    EXPECT_EQ((sampleNearest<float, 8>(image.image(), makeTileAddressing(4, 4, kClamp), px, py)), 15.0f);
}

// --- four lanes against the scalar forms ---

template <uint32_t F> void checkLanes(uint32_t clamp, uint32_t seed) {
    OwnedImage grey(6, 5, ImageFormat_L16), colour(6, 5, ImageFormat_Rgba8), floats(6, 5, ImageFormat_L32F);
    grey.fillRandom(seed);
    colour.fillRandom(seed + 1);
    floats.fillRandom(seed + 2);
    // The grey blend works on values from 0 to 0x7FFF, so the top bit of the random pixels is
    // cleared first.
    for (uint32_t i = 0; i < grey.size() / 2; ++i) reinterpret_cast<uint16_t*>(grey.bytes())[i] &= 0x7FFF;
    const TileAddressing at = makeTileAddressing(6, 5, clamp);
    const TileAddressingLanes lanes(at);
    std::mt19937 random(seed);
    // Positions reach 200 pixels either way, over three widths and six heights of the 64 x 32
    // images, so most fall outside; 200 << 16 still fits in 32 bits.
    std::uniform_int_distribution<int32_t> position(-(200 << F), 200 << F);
    for (int trial = 0; trial < 500; ++trial) {
        // The aligned loads and stores need 16-byte alignment; the arrays without it further down
        // go through unaligned loads.
        alignas(16) int32_t xs[4], ys[4];
        for (int k = 0; k < 4; ++k) xs[k] = position(random), ys[k] = position(random);
        const __m128i px = _mm_load_si128(reinterpret_cast<const __m128i*>(xs));
        const __m128i py = _mm_load_si128(reinterpret_cast<const __m128i*>(ys));
        alignas(16) int32_t nearest[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(nearest), nearestIndexes<F>(lanes, px, py));
        const BilinearFootprint footprint = bilinearFootprint<F>(lanes, px, py);
        alignas(16) int32_t corner[4][4], fx[4], fy[4];
        for (int q = 0; q < 4; ++q) _mm_store_si128(reinterpret_cast<__m128i*>(corner[q]), footprint.index[q]);
        _mm_store_si128(reinterpret_cast<__m128i*>(fx), footprint.fx);
        _mm_store_si128(reinterpret_cast<__m128i*>(fy), footprint.fy);
        float a[4], b[4], c[4], d[4];
        uint16_t ga[8] = {}, gb[8] = {}, gc[8] = {}, gd[8] = {}, wx[8] = {}, wy[8] = {};
        for (int k = 0; k < 4; ++k) {
            // A failed ASSERT leaves only this call of checkLanes; the test goes on with the next
            // fraction width.
            ASSERT_EQ(nearest[k], wrapColumn(at, roundPosition<F>(xs[k])) | wrapRow(at, roundPosition<F>(ys[k])));
            ASSERT_EQ(uint32_t(fx[k]), bilinearFraction<F>(xs[k]));
            ASSERT_EQ(uint32_t(fy[k]), bilinearFraction<F>(ys[k]));
            a[k] = readPixel<float>(floats.image(), corner[0][k]),
            b[k] = readPixel<float>(floats.image(), corner[1][k]);
            c[k] = readPixel<float>(floats.image(), corner[2][k]),
            d[k] = readPixel<float>(floats.image(), corner[3][k]);
            ga[k] = readPixel<uint16_t>(grey.image(), corner[0][k]),
            gb[k] = readPixel<uint16_t>(grey.image(), corner[1][k]);
            gc[k] = readPixel<uint16_t>(grey.image(), corner[2][k]),
            gd[k] = readPixel<uint16_t>(grey.image(), corner[3][k]);
            // Multiplying by 257 spreads 0 to 255 over the full 16 bits, and 255 * 257 = 65535
            // just fits.
            wx[k] = uint16_t(fx[k] * 257), wy[k] = uint16_t(fy[k] * 257);
        }
        alignas(16) float blended[4];
        _mm_store_ps(blended, bilinearFloatLanes(_mm_loadu_ps(a), _mm_loadu_ps(b), _mm_loadu_ps(c), _mm_loadu_ps(d),
                                                 footprint.fx, footprint.fy));
        alignas(16) uint16_t greyBlend[8];
        const auto load8 = [](const uint16_t* v) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); };
        _mm_store_si128(reinterpret_cast<__m128i*>(greyBlend),
                        bilinearQ15Lanes(load8(ga), load8(gb), load8(gc), load8(gd), load8(wx), load8(wy)));
        for (int k = 0; k < 4; ++k) {
            // The comparison is exact, so the lane form has to round as the scalar one does. It
            // also checks the footprint's corner indexes, which are not compared on their own.
            EXPECT_EQ(blended[k], (sampleBilinear<float, F>(floats.image(), at, xs[k], ys[k])));
            EXPECT_EQ(greyBlend[k], (sampleBilinear<uint16_t, F>(grey.image(), at, xs[k], ys[k])));
            // One colour pixel: its four channels in lanes 0-3.
            uint16_t ca[8] = {}, cb[8] = {}, cc[8] = {}, cd[8] = {}, fxs[8], wys[8];
            for (int ch = 0; ch < 4; ++ch) {
                ca[ch] = readPixel<uint32_t>(colour.image(), corner[0][k]) >> (8 * ch) & 255;
                cb[ch] = readPixel<uint32_t>(colour.image(), corner[1][k]) >> (8 * ch) & 255;
                cc[ch] = readPixel<uint32_t>(colour.image(), corner[2][k]) >> (8 * ch) & 255;
                cd[ch] = readPixel<uint32_t>(colour.image(), corner[3][k]) >> (8 * ch) & 255;
            }
            // All channels of a pixel share its fractions, so they fill every lane. The byte blend
            // takes the x fraction as it is and only the y fraction widened by 257.
            for (int lane = 0; lane < 8; ++lane) fxs[lane] = uint16_t(fx[k]), wys[lane] = uint16_t(fy[k] * 257);
            alignas(16) uint16_t byteBlend[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(byteBlend),
                            bilinearByteLanes(load8(ca), load8(cb), load8(cc), load8(cd), load8(fxs), load8(wys)));
            const uint32_t expected = sampleBilinear<uint32_t, F>(colour.image(), at, xs[k], ys[k]);
            for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(byteBlend[ch], expected >> (8 * ch) & 255);
        }
    }
}

TEST(TiledSampling, FourLanesEqualTheScalarForms) {
    // The third mode clamps x and wraps y, which catches lanes that treat both axes alike. Seeds
    // depend on the fraction width only, so all three modes see the same pixels and positions.
    for (const uint32_t clamp : {kWrap, kClamp, uint32_t(TilingBit_ClampX)}) {
        checkLanes<16>(clamp, 1);
        checkLanes<8>(clamp, 2);
        checkLanes<4>(clamp, 3);
    }
}

} // namespace
