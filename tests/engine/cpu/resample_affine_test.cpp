#include "engine/cpu/kernels/affine_window.h"
#include "engine/cpu/kernels/param_image.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/kernels/tile_order.h"

#include "tests/support/sampling_reference/resample_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

const uint8_t kWorkingFormats[] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};

uint32_t floatBits(float value) { return std::bit_cast<uint32_t>(value); }

// Border words by format: L16 takes the low 16 bits (and reads them as at
// most 0x7FFF), Rgba8 one packed pixel, the float formats floats.
void borderWords(uint8_t format, uint32_t (&words)[4]) {
    switch (formatCode(format)) {
    case ImageFormat_L16: words[0] = 0x1ABCD; break;
    case ImageFormat_Rgba8: words[0] = 0x80FF1020; break;
    case ImageFormat_L32F: words[0] = floatBits(0.25f); break;
    default:
        words[0] = floatBits(0.25f);
        words[1] = floatBits(-1.0f);
        words[2] = floatBits(2.5f);
        words[3] = floatBits(1.0f);
    }
    if (formatCode(format) != ImageFormat_Rgba32F) words[1] = words[2] = words[3] = 0xDEAD;
}

// Runs the registered kernel of the format on a fresh output.
void runResample(OwnedImage& output, OwnedImage& source, const AffineMatrix& matrix, uint32_t tiling,
                 const uint32_t (&border)[4]) {
    OwnedImage params(kParamImageLog2Size, kParamImageLog2Size, kParamImageFormat);
    writeParamImage(*params.get(), matrix);
    InlineJob job(kResampleAffineKernels + formatVariant(output.image().format), output.get(), source.get(),
                  params.get());
    for (uint32_t i = 0; i < 4; ++i) job.word(i, border[i]);
    job.tiling(tiling).run();
}

// Every matrix on every bilinear edge mode (tilings 4-7) gives the
// reference's 32x32 output from the source.
void expectBilinearTilesMatchReference(OwnedImage& source, uint8_t format, const std::vector<AffineMatrix>& matrices,
                                       const std::string& label) {
    uint32_t border[4] = {};
    borderWords(format, border);
    for (size_t m = 0; m < matrices.size(); ++m) {
        for (uint32_t tiling = 4; tiling < 8; ++tiling) {
            OwnedImage actual(5, 5, format), expected(5, 5, format);
            runResample(actual, source, matrices[m], tiling, border);
            referenceResampleAffine(*expected.get(), source.image(), matrices[m], tiling, border);
            ASSERT_EQ(firstDifference(actual, expected), -1)
                << label << " format " << int(format) << " matrix " << m << " tiling " << tiling;
        }
    }
}

} // namespace

TEST(TileOrder, EncodedCoordinatesComposeThePixelIndex) {
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        const uint32_t log2Width = 4 + random() % 10;
        const uint32_t x = random() & ((1u << log2Width) - 1), y = random() & 0x3FFF;
        ASSERT_EQ(encodeTileX(x) | encodeTileY(y, log2Width), tiledPixelIndex(x, y, log2Width));
    }
}

TEST(TileOrder, WalkerWrapsOrMarksTheOutside) {
    const TileWalker wrapping = makeTileWalker(5, 4, 0);
    EXPECT_EQ(walkerPixelIndex(wrapping, uint32_t(-1), 0), tiledPixelIndex(31, 0, 5));
    EXPECT_EQ(walkerPixelIndex(wrapping, 32, 16), tiledPixelIndex(0, 0, 5));
    EXPECT_EQ(walkerPixelIndex(wrapping, 40, uint32_t(-3)), tiledPixelIndex(8, 13, 5));
    EXPECT_EQ(wrapping.xPlusOne, 0x3Du);
    EXPECT_EQ(wrapping.yPlusOne, encodeTileX(31) | 4);

    const TileWalker clamping = makeTileWalker(5, 4, TilingBit_ClampX | TilingBit_ClampY);
    auto inside = [&](uint32_t x, uint32_t y) {
        return ((encodeTileX(x) & clamping.xMask) & ~uint32_t(clamping.xLimit)) == 0 &&
               ((encodeTileY(y, 5) & clamping.yMask) & ~uint32_t(clamping.yLimit)) == 0;
    };
    EXPECT_TRUE(inside(0, 0));
    EXPECT_TRUE(inside(31, 15));
    EXPECT_FALSE(inside(32, 0));
    EXPECT_FALSE(inside(uint32_t(-1), 0));
    EXPECT_FALSE(inside(0, 16));
    EXPECT_FALSE(inside(0, uint32_t(-1)));
    // Stepping one column or row in encoded form carries across strips and
    // tiles.
    EXPECT_EQ((encodeTileX(3) + wrapping.xPlusOne) & wrapping.xMask, encodeTileX(4));
    EXPECT_EQ((encodeTileX(15) + wrapping.xPlusOne) & wrapping.xMask, encodeTileX(16));
    const TileWalker tall = makeTileWalker(5, 6, 0);
    EXPECT_EQ((encodeTileY(15, 5) + tall.yPlusOne) & tall.yMask, encodeTileY(16, 5));
}

TEST(ResampleAffineSetup, FixedPointKeepsAnEvenFraction) {
    struct Case {
        float value;
        int64_t fixed;
    };
    const Case cases[] = {
        {1.0f, int64_t(1) << 32},
        {0.5f, 0x80000000},
        {-0.75f, -int64_t(0xC0000000)},
        {2.25f, (int64_t(2) << 32) | 0x40000000},
        {0.1f, int64_t(uint32_t(0.1f * 0x1p31f)) * 2},
        {-1234.5f, -((int64_t(1234) << 32) | 0x80000000)},
        {0.0f, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(toFixed32x32(c.value), c.fixed) << c.value;
    EXPECT_EQ(toFixed32x32(0.1f) & 1, 0);
    // Out of the format: any value, but no trap.
    (void)toFixed32x32(std::numeric_limits<float>::quiet_NaN());
    (void)toFixed32x32(std::numeric_limits<float>::infinity());
    (void)toFixed32x32(3.0e9f);
}

TEST(ResampleAffineSetup, OriginIsHalfAStepPlusTheOffset) {
    OwnedImage source(5, 4, ImageFormat_L32F), output(4, 4, ImageFormat_L32F);
    OwnedImage params(kParamImageLog2Size, kParamImageLog2Size, kParamImageFormat);
    writeParamImage(*params.get(), {2.0f, 1.0f, 3.0f, -1.0f, 0.5f, 0.25f});
    InlineJob job(kResampleAffineKernels + FormatVariant_L32F, output.get(), source.get(), params.get());
    job.word(0, 0x11).word(1, 0x22).tiling(TilingBit_Bilinear | TilingBit_ClampY);
    setupResampleAffine(job.job());
    const ResampleAffineState state = loadResampleAffineState(job.job());
    // x: 3 + (2 + 1) / 2 - 0.5 = 4.0; y: 0.25 + (-1 + 0.5) / 2 - 0.5 = -0.5.
    EXPECT_EQ(state.originQ[0], int64_t(4) << 32);
    EXPECT_EQ(state.originQ[1], -(int64_t(1) << 31));
    EXPECT_EQ(state.flags, uint32_t(TilingBit_Bilinear | TilingBit_ClampY));
    EXPECT_EQ(state.laneLimits[0], -1);
    EXPECT_EQ(state.laneLimits[1], int32_t(encodeTileY(15, 5) | kTileRowBits));
    EXPECT_EQ(state.border[0], 0x11u);
    EXPECT_EQ(state.border[1], 0x22u);
    // The kernel's own setup adds its format bits.
    job.run();
    EXPECT_EQ(loadResampleAffineState(job.job()).flags,
              uint32_t(TilingBit_Bilinear | TilingBit_ClampY | ResampleFormatBits_L32F));
}

TEST(ResampleAffine, MatchesTheReferenceForEveryFormatFilterAndEdge) {
    const AffineMatrix matrices[] = {
        {1, 0, 0, 0, 1, 0},                 // identity
        {2, 0, 0, 0, 2, 0},                 // halving
        {0.5f, 0, 3.25f, 0, 0.5f, -1.75f},  // magnification with an offset
        {0.8660254f, -0.5f, 7.3f, 0.5f, 0.8660254f, -3.1f}, // rotation by 30 degrees
        {-1, 0, 16, 0, 1, 0},               // mirror
        {0, -1, 16, 1, 0, 0},               // rotation by 90 degrees
        {1, 0.37f, -5.5f, 0.2f, 1, 2.25f},  // shear
        {1, 0, 3.25f, 0, 1, -2.75f},        // fractional translation
        {3.7f, 0.1f, -40, -0.2f, 2.9f, 100}, // strong minification far outside
        {-0.3f, -1.1f, 0.0f, 0.9f, -0.05f, 9.0f},
    };
    const uint32_t sizes[][4] = {{4, 4, 4, 4}, {5, 4, 4, 5}, {6, 6, 5, 4}};
    for (uint8_t format : kWorkingFormats) {
        uint32_t border[4] = {};
        borderWords(format, border);
        for (const auto& size : sizes) {
            OwnedImage source(size[0], size[1], format);
            source.fillRandom(size[0] + format * 17, true);
            for (size_t m = 0; m < std::size(matrices); ++m) {
                for (uint32_t tiling = 0; tiling < 8; ++tiling) {
                    OwnedImage actual(size[2], size[3], format), expected(size[2], size[3], format);
                    runResample(actual, source, matrices[m], tiling, border);
                    referenceResampleAffine(*expected.get(), source.image(), matrices[m], tiling, border);
                    ASSERT_EQ(firstDifference(actual, expected), -1)
                        << "format " << int(format) << " matrix " << m << " tiling " << tiling << " source "
                        << size[0] << "x" << size[1];
                }
            }
        }
    }
}

// RGBA8 and RGBA32F bilinear tiles whose taps span up to 32 source pixels
// a side are read through a copied window of the source: minifications by
// about two with offsets that move the span across that limit and across
// the source's edges, and translations that put a tile's taps just
// outside, across and just inside the left and top edges (a tile whose taps
// are all outside takes the border value from its window), on every edge
// mode.
TEST(ResampleAffine, BilinearColourAroundTheWindowLimit) {
    std::vector<AffineMatrix> matrices;
    const float scales[][2] = {{2.0f, 0.0f}, {1.9f, 0.1f}, {2.0f, -0.0625f}, {1.0f, 0.0f}};
    for (const auto& scale : scales)
        for (float offset = -2.0f; offset <= 4.0f; offset += 0.5f)
            matrices.push_back({scale[0], scale[1], offset, -scale[1], scale[0], 3.0f - offset});
    for (float offset = -18.0f; offset <= -13.0f; offset += 0.25f) {
        matrices.push_back({1, 0, offset, 0, 1, 2.5f});
        matrices.push_back({1, 0, 1.5f, 0, 1, offset});
        matrices.push_back({1, 0, offset + 80.0f, 0, 1, offset});
    }
    for (uint8_t format : {ImageFormat_Rgba8, ImageFormat_Rgba32F}) {
        OwnedImage source(6, 6, format);
        source.fillRandom(41, true);
        expectBilinearTilesMatchReference(source, format, matrices, "source 64x64");
    }
}

// RGBA8 and RGBA32F bilinear tiles through their windows on every edge
// mode: rotations whose steps are negative on either axis or both, scalings
// up and down, and offsets that put a tile's taps across source tiles and
// across the source's right and bottom edges (where a wrapping window's rows
// go on from the source's first column, and its rows from the first row), on
// a square source and a wide one.
TEST(ResampleAffine, BilinearColourWindowsAcrossEdgesAndSteps) {
    std::vector<AffineMatrix> matrices;
    for (float degrees : {30.0f, 150.0f, 210.0f, -60.0f, 95.0f})
        for (float scale : {0.45f, 1.0f, 1.6f})
            for (float offset : {-7.25f, 29.5f, 61.75f}) {
                const float radians = degrees * 0.017453292f;
                const float c = scale * std::cos(radians), s = scale * std::sin(radians);
                matrices.push_back({c, -s, offset, s, c, 48.0f - 0.5f * offset});
            }
    const uint32_t sources[][2] = {{6, 6}, {7, 5}};
    for (uint8_t format : {ImageFormat_Rgba8, ImageFormat_Rgba32F}) {
        for (const auto& size : sources) {
            OwnedImage source(size[0], size[1], format);
            source.fillRandom(size[0] * 7 + format, true);
            expectBilinearTilesMatchReference(source, format, matrices,
                                              "source log2 " + std::to_string(size[0]) + "x" + std::to_string(size[1]));
        }
    }
}

TEST(ResampleAffine, IdentityWithNearestFilteringCopiesTheSource) {
    for (uint8_t format : kWorkingFormats) {
        OwnedImage source(5, 4, format), output(5, 4, format);
        source.fillRandom(11, true);
        if (format == ImageFormat_L16) // keep values within 15 bits: larger ones read as 0x7FFF
            for (size_t i = 1; i < source.size(); i += 2) source.bytes()[i] &= 0x7F;
        uint32_t border[4] = {};
        for (uint32_t tiling : {0u, 3u}) {
            runResample(output, source, {1, 0, 0, 0, 1, 0}, tiling, border);
            EXPECT_EQ(std::memcmp(output.bytes(), source.bytes(), source.size()), 0) << int(format);
        }
    }
}

TEST(ResampleAffine, HalvingWithBilinearFilteringAveragesBlocks) {
    OwnedImage source(5, 5, ImageFormat_Rgba8), output(4, 4, ImageFormat_Rgba8);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) setPixel<uint32_t>(source, x, y, (x & 1) ? 0xFFFFFFFFu : 0u);
    uint32_t border[4] = {};
    runResample(output, source, {2, 0, 0, 0, 2, 0}, TilingBit_Bilinear, border);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(pixelOf<uint32_t>(output, x, y), 0x80808080u) << x << "," << y;

    OwnedImage grey(5, 5, ImageFormat_L32F), greyOut(4, 4, ImageFormat_L32F);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) setPixel<float>(grey, x, y, float(x % 2 + 2 * (y % 2)));
    runResample(greyOut, grey, {2, 0, 0, 0, 2, 0}, TilingBit_Bilinear, border);
    EXPECT_EQ(pixelOf<float>(greyOut, 5, 9), 1.5f);
}

TEST(ResampleAffine, WholePixelTranslationShiftsOrShowsTheBorder) {
    OwnedImage source(5, 4, ImageFormat_L32F), output(5, 4, ImageFormat_L32F);
    source.fillRandom(21);
    const uint32_t border[4] = {floatBits(-7.0f), 0, 0, 0};
    runResample(output, source, {1, 0, 5, 0, 1, -3}, 0, border);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            ASSERT_EQ(pixelOf<uint32_t>(output, x, y), pixelOf<uint32_t>(source, (x + 5) & 31, (y - 3) & 15));
    runResample(output, source, {1, 0, 5, 0, 1, -3}, TilingBit_ClampX | TilingBit_ClampY, border);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            const bool inside = x + 5 < 32 && y >= 3;
            const float expected = inside ? pixelOf<float>(source, x + 5, y - 3) : -7.0f;
            ASSERT_EQ(pixelOf<float>(output, x, y), expected) << x << "," << y;
        }
}

TEST(ResampleAffine, SamplesJustOutsideTheSource) {
    OwnedImage source(4, 4, ImageFormat_Rgba8), output(4, 4, ImageFormat_Rgba8);
    source.fillRandom(5);
    const uint32_t border[4] = {0x11223344, 0, 0, 0};
    // x = -1: the border on a non-wrapping axis, column 15 on a wrapping one.
    runResample(output, source, {1, 0, -1, 0, 1, 0}, TilingBit_ClampX, border);
    EXPECT_EQ(pixelOf<uint32_t>(output, 0, 6), 0x11223344u);
    runResample(output, source, {1, 0, -1, 0, 1, 0}, 0, border);
    EXPECT_EQ(pixelOf<uint32_t>(output, 0, 6), pixelOf<uint32_t>(source, 15, 6));
    // x = width on a wrapping axis reads column 0.
    runResample(output, source, {1, 0, 1, 0, 1, 0}, TilingBit_ClampY, border);
    EXPECT_EQ(pixelOf<uint32_t>(output, 15, 9), pixelOf<uint32_t>(source, 0, 9));
}

TEST(ResampleAffine, BilinearLastColumnBlendsTowardTheBorder) {
    OwnedImage source(4, 4, ImageFormat_L16), output(4, 4, ImageFormat_L16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<uint16_t>(source, x, y, 0x7FFF);
    const uint32_t border[4] = {0, 0, 0, 0};
    // Half a pixel to the right: every sample sits between two columns.
    runResample(output, source, {1, 0, 0.5f, 0, 1, 0}, TilingBit_ClampX | TilingBit_Bilinear, border);
    // lerp(0x7FFF, 0x7FFF, w) = 0x7FFF inside; lerp(0x7FFF, 0, 32768) = 0x3FFF
    // at the edge: (0x8000 x 32767) >> 16 + (1 x 32768) >> 16.
    EXPECT_EQ(pixelOf<uint16_t>(output, 14, 3), 0x7FFF);
    EXPECT_EQ(pixelOf<uint16_t>(output, 15, 3), 0x3FFF);
}

TEST(ResampleAffine, MirrorAndQuarterTurnAreExactCopies) {
    OwnedImage source(4, 4, ImageFormat_Rgba32F), output(4, 4, ImageFormat_Rgba32F);
    source.fillRandom(9);
    const uint32_t border[4] = {};
    auto texel = [](const OwnedImage& image, uint32_t x, uint32_t y) {
        std::array<uint32_t, 4> value;
        std::memcpy(value.data(), image.bytes() + 16 * tiledPixelIndex(x, y, 4), 16);
        return value;
    };
    runResample(output, source, {-1, 0, 16, 0, 1, 0}, 0, border);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(texel(output, x, y), texel(source, 15 - x, y));
    runResample(output, source, {0, -1, 16, 1, 0, 0}, 0, border);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(texel(output, x, y), texel(source, 15 - y, x));
}

TEST(ResampleAffine, SixteenBitSamplesAboveOneReadAsOne) {
    OwnedImage source(4, 4, ImageFormat_L16), output(4, 4, ImageFormat_L16);
    std::memset(source.bytes(), 0xFF, source.size());
    const uint32_t border[4] = {0xFFFF, 0, 0, 0};
    runResample(output, source, {1, 0, 0, 0, 1, 0}, 0, border);
    EXPECT_EQ(pixelOf<uint16_t>(output, 7, 7), 0x7FFF);
    runResample(output, source, {1, 0, -4, 0, 1, 0}, TilingBit_ClampX, border);
    EXPECT_EQ(pixelOf<uint16_t>(output, 0, 0), 0x7FFF); // border 0xFFFF read as 0x7FFF
}

// Outputs of 64 MiB and more are streamed past the caches, and the tiles
// sampled through a window stream their own stores: the first 64x64 pixels
// of such an output are those of a small output made through the caches.
TEST(ResampleAffine, StreamedBilinearColourOutputMatchesTheReference) {
    const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);
    const AffineMatrix matrix{c, -s, 20.5f, s, c, -11.25f};
    const struct {
        uint8_t format;
        uint32_t log2Size;
    } cases[] = {{ImageFormat_Rgba8, 12}, {ImageFormat_Rgba32F, 11}};
    for (const auto& each : cases) {
        OwnedImage source(6, 6, each.format);
        source.fillRandom(77, true);
        uint32_t border[4] = {};
        borderWords(each.format, border);
        OwnedImage streamed(each.log2Size, each.log2Size, each.format), expected(6, 6, each.format);
        ASSERT_GE(streamed.size(), size_t(64) << 20);
        for (uint32_t tiling : {4u, 7u}) {
            runResample(streamed, source, matrix, tiling, border);
            referenceResampleAffine(*expected.get(), source.image(), matrix, tiling, border);
            for (uint32_t y = 0; y < 64; ++y)
                for (uint32_t x = 0; x < 64; ++x) {
                    const bool same = each.format == ImageFormat_Rgba8
                                          ? pixelOf<uint32_t>(streamed, x, y) == pixelOf<uint32_t>(expected, x, y)
                                          : pixelOf<std::array<uint32_t, 4>>(streamed, x, y) ==
                                                pixelOf<std::array<uint32_t, 4>>(expected, x, y);
                    ASSERT_TRUE(same) << "format " << int(each.format) << " tiling " << tiling << " at " << x
                                      << ", " << y;
                }
        }
    }
}

// An RGBA8 tile whose taps all lie outside the source on a clamping axis,
// with a zero border, is written as zeros without blending: it and the
// tiles beside it give the reference's bytes on every bilinear edge mode.
TEST(ResampleAffine, ZeroBorderTilesOutsideTheSourceMatchTheReference) {
    OwnedImage source(6, 6, ImageFormat_Rgba8);
    source.fillRandom(23, true);
    const uint32_t border[4] = {0, 0xDEAD, 0xDEAD, 0xDEAD};
    uint32_t zeroTiles = 0;
    for (float degrees : {0.0f, 30.0f, 120.0f})
        for (float offset : {-40.5f, 20.25f, 70.75f}) {
            const float radians = degrees * 0.017453292f, c = std::cos(radians), s = std::sin(radians);
            const AffineMatrix matrix{c, -s, offset, s, c, 0.5f * offset - 10.0f};
            for (uint32_t tiling = 4; tiling < 8; ++tiling) {
                OwnedImage actual(6, 6, ImageFormat_Rgba8), expected(6, 6, ImageFormat_Rgba8);
                runResample(actual, source, matrix, tiling, border);
                referenceResampleAffine(*expected.get(), source.image(), matrix, tiling, border);
                ASSERT_EQ(firstDifference(actual, expected), -1)
                    << "degrees " << degrees << " offset " << offset << " tiling " << tiling;
                for (size_t tile = 0; tile < expected.size() / 1024; ++tile) {
                    const uint8_t* bytes = expected.bytes() + 1024 * tile;
                    zeroTiles += std::all_of(bytes, bytes + 1024, [](uint8_t b) { return b == 0; }) ? 1 : 0;
                }
            }
        }
    EXPECT_GT(zeroTiles, 20u); // tiles wholly outside the source
}

// Sets up the RGBA8 affine kernel from `source` into a 32x64 output (2 x 4
// tiles) with the matrix in `params`, under `tiling` and an opaque border,
// and calls check(state, cursor) at each tile with its addresses computed.
template <class Check>
void forEachRgba8AffineTile(OwnedImage& source, OwnedImage& params, uint32_t tiling, Check check) {
    OwnedImage output(5, 6, ImageFormat_Rgba8);
    ImageJob job{};
    initImageJob(job, kResampleAffineKernels + FormatVariant_Rgba8, output.get(), source.get(), nullptr, params.get());
    job.edgeMode = tiling;
    job.params[0] = 0x80FF1020; // the border
    TileCursor cursor{};
    cursor.job = &job;
    cursor.phase = TilePhase_Setup;
    job.kernel(&cursor);
    const ResampleAffineState state = loadResampleAffineState(job);
    cursor.phase = TilePhase_Tile;
    for (uint32_t tileY = 0; tileY < 4; ++tileY)
        for (uint32_t tileX = 0; tileX < 2; ++tileX) {
            cursor.tileX = tileX;
            cursor.tileY = tileY;
            computeTileAddresses(cursor);
            check(state, cursor);
        }
}

// The RGBA8 window is sampled sixteen samples at a time in 512-bit vectors
// where the processor has AVX-512 (BW), four at a time in 256-bit vectors
// where it has AVX2 (the kernel takes the widest in the tests above) and
// two at a time in 128-bit vectors elsewhere: every wider form the
// processor has gives the 128-bit form's bytes for every tile whose taps
// fit a window, on every bilinear edge mode, for rotations, scalings and
// offsets across the source's edges.
// A tile whose taps span less than a window takes a window whether it lies
// inside the source, outside it, or across its edge on a non-wrapping axis
// (where the window holds the border value); what it writes is checked
// against the reference by the tests above.
TEST(ResampleAffine, TilesAcrossTheEdgeOfTheSourceTakeAWindow) {
    registerKernelsOnce();
    OwnedImage source(6, 6, ImageFormat_Rgba8), params(kParamImageLog2Size, kParamImageLog2Size, kParamImageFormat);
    source.fillRandom(23, true);
    for (float degrees : {30.0f, 150.0f, -60.0f})
        for (float offset : {-7.25f, 29.5f, 61.75f}) {
            const float radians = degrees * 0.017453292f, c = std::cos(radians), s = std::sin(radians);
            writeParamImage(*params.get(), AffineMatrix{c, -s, offset, s, c, 48.0f - 0.5f * offset});
            for (uint32_t tiling : {5u, 6u, 7u}) { // at least one axis does not wrap
                const auto takesAWindow = [&](const ResampleAffineState& state, TileCursor& cursor) {
                    alignas(64) uint8_t tile[1024];
                    cursor.outputTile = tile;
                    EXPECT_TRUE(resampleTileFromWindowRgba8(state, cursor, false, WindowSampling::Sse2))
                        << "tile " << cursor.tileX << ", " << cursor.tileY << " tiling " << tiling << " at " << degrees
                        << " degrees, offset " << offset;
                };
                forEachRgba8AffineTile(source, params, tiling, takesAWindow);
            }
        }
}

TEST(ResampleAffine, WideAndNarrowWindowSamplingAgree) {
    std::vector<WindowSampling> wider;
    if (fastestWindowSampling() != WindowSampling::Sse2) wider.push_back(WindowSampling::Avx2);
    if (fastestWindowSampling() == WindowSampling::Avx512) wider.push_back(WindowSampling::Avx512);
    if (wider.empty()) GTEST_SKIP() << "the processor has no AVX2";
    registerKernelsOnce();
    std::vector<AffineMatrix> matrices;
    for (float degrees : {0.0f, 30.0f, 150.0f, 210.0f, -60.0f, 95.0f})
        for (float scale : {0.45f, 1.0f, 1.6f})
            for (float offset : {-7.25f, 0.5f, 29.5f, 61.75f}) {
                const float radians = degrees * 0.017453292f;
                const float c = scale * std::cos(radians), s = scale * std::sin(radians);
                matrices.push_back({c, -s, offset, s, c, 48.0f - 0.5f * offset});
            }
    OwnedImage source(6, 6, ImageFormat_Rgba8), params(kParamImageLog2Size, kParamImageLog2Size, kParamImageFormat);
    source.fillRandom(17, true);
    uint32_t windows = 0;
    for (const AffineMatrix& matrix : matrices) {
        writeParamImage(*params.get(), matrix);
        for (uint32_t tiling = 4; tiling < 8; ++tiling) {
            forEachRgba8AffineTile(source, params, tiling, [&](const ResampleAffineState& state, TileCursor& cursor) {
                alignas(64) uint8_t narrow[1024], wide[1024];
                std::memset(narrow, 0x11, sizeof narrow);
                cursor.outputTile = narrow;
                const bool narrowFits = resampleTileFromWindowRgba8(state, cursor, false, WindowSampling::Sse2);
                for (const WindowSampling sampling : wider)
                    for (const bool stream : {false, true}) {
                        std::memset(wide, 0x77, sizeof wide);
                        cursor.outputTile = wide;
                        const bool wideFits = resampleTileFromWindowRgba8(state, cursor, stream, sampling);
                        ASSERT_EQ(narrowFits, wideFits);
                        if (!narrowFits) return;
                        ++windows;
                        ASSERT_EQ(std::memcmp(narrow, wide, sizeof narrow), 0)
                            << "sampling " << int(sampling) << " stream " << stream << " tile " << cursor.tileX
                            << ", " << cursor.tileY << " tiling " << tiling << " matrix " << matrix.a << " "
                            << matrix.b << " " << matrix.c;
                    }
            });
        }
    }
    EXPECT_GT(windows, 1000u); // most tiles fit a window
}

// Bilinear RGBA8 tiles through their windows over many shapes of matrix:
// rotations at every 7.5 degrees, scalings, shears, flips and
// near-degenerate steps (a row or column step almost or wholly along one
// axis, both steps almost or wholly parallel, a zero step), at offsets
// inside the source, across its edges and past them, on every bilinear
// edge mode: each gives the reference's output.
TEST(ResampleAffine, BilinearColourWindowsOverManyShapesOfMatrix) {
    std::vector<AffineMatrix> matrices;
    const float offsets[][2] = {{0.5f, 48.0f}, {29.5f, 33.25f}, {61.75f, 17.0f}, {-7.25f, 52.5f}, {100.3f, -70.6f}};
    for (float degrees = 0.0f; degrees < 360.0f; degrees += 7.5f)
        for (float scale : {0.45f, 1.0f, 1.3f})
            for (const auto& offset : offsets) {
                const float radians = degrees * 0.017453292f;
                const float c = scale * std::cos(radians), s = scale * std::sin(radians);
                matrices.push_back({c, -s, offset[0], s, c, offset[1] - 0.5f * offset[0]});
            }
    const AffineMatrix shapes[] = {
        {1, 0.9f, 0, 0, 1, 0},
        {1, 0, 0, -0.95f, 1, 0},
        {-1, 0, 0, 0, 1, 0},
        {1, 0, 0, 0, -1, 0},
        {-0.7f, 0.3f, 0, 0.2f, -1.1f, 0},
        {1, 1e-6f, 0, 1e-6f, 1, 0},
        {1, 0, 0, 3e-5f, 1, 0},
        {1e-5f, 1, 0, 1, -2e-5f, 0},
        {1, 1, 0, 1, 1.0001f, 0},
        {1, 1, 0, 1, 1, 0},
        {0.5f, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 1.5f, 0},
        {1.9f, 0.01f, 0, -0.01f, 0.02f, 0},
        {0.02f, 1.9f, 0, 1.9f, 0.001f, 0},
    };
    for (const AffineMatrix& shape : shapes)
        for (const auto& offset : offsets) {
            AffineMatrix matrix = shape;
            matrix.c = offset[0];
            matrix.f = offset[1];
            matrices.push_back(matrix);
        }
    OwnedImage source(6, 6, ImageFormat_Rgba8);
    source.fillRandom(61, true);
    expectBilinearTilesMatchReference(source, ImageFormat_Rgba8, matrices, "source 64x64");
}
