// Warp and directional warp kernels (kinds 16, 17): the kernel tables; every
// slot against its scalar reference on random images and intensity maps of
// every shape, every tiling, nearest and bilinear, with node parameter sets
// from gentle to far beyond the image (inline and in bands); then the
// values the kernels are defined by at edges and fractions.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/warp/warp_kernels.h"
#include "tests/engine/cpu/kernels/filter/filter_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;
using korvalith::test::pixelOf;
using korvalith::test::setPixel;

namespace {

TEST(WarpKernelTables, SlotsHoldTheNamedKernels) {
    korvalith::test::registerKernelsOnce();
    const struct {
        ImageKernelId base;
        ImageKernelFn kernels[4];
        void (*filler)(uint32_t);
    } tables[] = {
        {kWarpKernels, {warpKernelL16, warpKernelL32F, warpKernelRgba8, warpKernelRgba32F}, registerWarpKernels},
        {kDirectionalWarpKernels,
         {directionalWarpKernelL16, directionalWarpKernelL32F, directionalWarpKernelRgba8, directionalWarpKernelRgba32F},
         registerDirectionalWarpKernels},
        {kSlopeBlurKernels, {slopeBlurKernelL16, slopeBlurKernelL32F, slopeBlurKernelRgba8, slopeBlurKernelRgba32F},
         registerSlopeBlurKernels},
        {kAxisLookupKernels, {axisLookupKernelL16, axisLookupKernelL32F, axisLookupKernelRgba8, axisLookupKernelRgba32F},
         registerAxisLookupKernels},
    };
    for (const auto& table : tables) {
        for (uint32_t slot = 0; slot < 4; ++slot)
            EXPECT_EQ(findImageKernel(table.base + slot)->kernel.load(), table.kernels[slot]) << table.base + slot;
        table.filler(0);
        for (uint32_t slot = 0; slot < 4; ++slot)
            EXPECT_EQ(findImageKernel(table.base + slot)->kernel.load(), noopImageKernel);
        table.filler(kFeatureSse2);
        EXPECT_EQ(findImageKernel(table.base + 3)->kernel.load(), table.kernels[3]);
    }
}

struct WarpSet {
    float intensity, scaleX, scaleY;
};
// Gentle, uneven, reversed, and far past the image on both axes.
constexpr WarpSet kWarpSets[] = {{1.0f, 1, 1}, {0.05f, 2.0f, 0.5f}, {-0.3f, 1, 1}, {400.0f, 3, -5}};

NodeParams warpParams(const WarpSet& set, uint8_t format, uint32_t lw, uint32_t lh, uint32_t tiling, bool nearest) {
    NodeParams params = nodeParamsFor(14, format, lw, lh);
    WarpParams& w = params.warp;
    w.tiling = tiling;
    w.intensity = set.intensity;
    w.axisScale[0] = set.scaleX;
    w.axisScale[1] = set.scaleY;
    w.warpMode = nearest ? 1 : 0;
    return params;
}

class WarpKernelTest : public FilterKernelTest {};

TEST_F(WarpKernelTest, WarpMatchesTheReference) {
    uint32_t seed = 10;
    for (uint8_t format : kWorkingFormats) {
        for (const KernelShape& shape : kFilterShapes) {
            const OwnedImage image = randomImage(shape.log2Width, shape.log2Height, format, ++seed, true);
            const OwnedImage intensity =
                randomImage(shape.log2Width, shape.log2Height, greyFormatOf(format), ++seed, true);
            for (uint32_t tiling = 0; tiling < 4; ++tiling) {
                for (bool nearest : {false, true}) {
                    for (const WarpSet& set : kWarpSets) {
                        const NodeParams params =
                            warpParams(set, format, shape.log2Width, shape.log2Height, tiling, nearest);
                        const KernelJobSetup setup =
                            jobSetup(warpJobOf(params, format, {shape.log2Width, shape.log2Height}),
                                     {shape.log2Width, shape.log2Height, format}, {&image, &intensity});
                        expectMatchesReference(setup, warpReferenceKernel, "warp", &set == kWarpSets);
                    }
                }
            }
        }
    }
}

// A constant intensity map moves nothing: nearest and the integer blends
// give the input back; the float blends mix in 1/256 of the right, lower
// and lower-right neighbours (the one fraction unit every position has).
TEST_F(WarpKernelTest, ConstantIntensityKeepsTheImage) {
    for (uint8_t format : kWorkingFormats) {
        const OwnedImage image = randomImage(5, 4, format, 21);
        const bool floatFormat = (formatVariant(format) & 1) != 0;
        const OwnedImage flat = uniformGrey(5, 4, floatFormat, floatFormat ? 0.3f : 9000.0f);
        for (bool nearest : {true, false}) {
            const std::vector<uint8_t> out = run(jobSetup(warpJobOf(warpParams({5.0f, 1, 1}, format, 5, 4, 3, nearest), format, {5, 4}),
                                                          {5, 4, format}, {&image, &flat}));
            if (nearest || !floatFormat) {
                EXPECT_EQ(firstDifference(out, std::vector<uint8_t>(image.bytes(), image.bytes() + image.size()), format), "")
                    << int(format) << " nearest " << nearest;
                continue;
            }
            const uint32_t channels = formatCode(format) == ImageFormat_Rgba32F ? 4 : 1;
            const auto at = [&](const uint8_t* bytes, uint32_t x, uint32_t y, uint32_t c) {
                float v;
                std::memcpy(&v, bytes + (tiledPixelIndex(x & 31, y & 15, 5) * channels + c) * 4, 4);
                return v;
            };
            for (uint32_t c = 0; c < channels; ++c) {
                const float a = at(image.bytes(), 7, 3, c), b = at(image.bytes(), 8, 3, c);
                const float cc = at(image.bytes(), 7, 4, c), d = at(image.bytes(), 8, 4, c);
                const float w = 1.0f / 256.0f;
                const float top = (b - a) * w + a, bottom = (d - cc) * w + cc;
                EXPECT_EQ(at(out.data(), 7, 3, c), (bottom - top) * w + top);
            }
        }
    }
}

// L16 samples 0 and 32767 blended at the fraction 15 give 28672: the
// cascade's 7/8 point, each mean rounded up. Column 0 of a tiling image
// moves by trunc(f x (I(0) - I(31))) = 14 sixteenths, plus the one
// sixteenth every position has.
TEST_F(WarpKernelTest, IntegerBlendOfTheFractionFifteen) {
    OwnedImage image(5, 4, ImageFormat_L16), intensity(5, 4, ImageFormat_L16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            setPixel<uint16_t>(image, x, y, x == 1 ? 32767 : 0);
            setPixel<uint16_t>(intensity, x, y, x == 0 ? 14 : 0);
        }
    FilterJob job = warpJobOf(warpParams({1.0f, 1, 1}, ImageFormat_L16, 5, 4, 3, false), ImageFormat_L16, {5, 4});
    job.words[WarpWord_FactorX] = std::bit_cast<uint32_t>(1.0f);
    job.words[WarpWord_FactorY] = std::bit_cast<uint32_t>(0.0f);
    const std::vector<uint8_t> out = run(jobSetup(job, {5, 4, ImageFormat_L16}, {&image, &intensity}));
    uint16_t value;
    std::memcpy(&value, out.data() + tiledPixelIndex(0, 5, 5) * 2, 2);
    EXPECT_EQ(value, 28672);
}

// A displacement far past the right edge: without tiling, nearest samples
// read the last column; with tiling a move of exactly one width (here 16
// pixels, 256 sixteenths minus the one every position has) comes back to
// the same column.
TEST_F(WarpKernelTest, PositionsPastTheEdgeClampOrWrap) {
    OwnedImage image = randomImage(4, 4, ImageFormat_Rgba8, 31), intensity(4, 4, ImageFormat_L16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<uint16_t>(intensity, x, y, uint16_t(x == 5 ? 255 : 0));
    FilterJob job = warpJobOf(warpParams({1.0f, 1, 1}, ImageFormat_Rgba8, 4, 4, 0, true), ImageFormat_Rgba8, {4, 4});
    job.words[WarpWord_FactorX] = std::bit_cast<uint32_t>(1.0f);
    job.words[WarpWord_FactorY] = 0;
    const std::vector<uint8_t> clamped = run(jobSetup(job, {4, 4, ImageFormat_Rgba8}, {&image, &intensity}));
    const auto pixel = [](const std::vector<uint8_t>& bytes, uint32_t x, uint32_t y) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + tiledPixelIndex(x, y, 4) * 4, 4);
        return v;
    };
    EXPECT_EQ(pixel(clamped, 5, 7), pixelOf<uint32_t>(image, 15, 7));
    job.tiling = 0;
    const std::vector<uint8_t> wrapped = run(jobSetup(job, {4, 4, ImageFormat_Rgba8}, {&image, &intensity}));
    EXPECT_EQ(pixel(wrapped, 5, 7), pixelOf<uint32_t>(image, 5, 7));
}

struct DirectionalSet {
    float intensity, angle, scaleX, scaleY, bias;
};
constexpr DirectionalSet kDirectionalSets[] = {
    {10.0f, 0.0f, 1, 1, 0.0f}, {3.0f, 0.3f, 2.0f, 0.5f, 0.5f}, {-25.0f, 0.7f, 1, 1, 0.2f}, {5000.0f, 0.125f, 1, 1, 0.0f}};

NodeParams directionalParams(const DirectionalSet& set, uint8_t format, uint32_t lw, uint32_t lh, uint32_t tiling,
                             bool nearest) {
    NodeParams params = nodeParamsFor(24, format, lw, lh);
    DirectionalWarpParams& w = params.directionalWarp;
    w.tiling = tiling;
    w.intensity = set.intensity;
    w.angle = set.angle;
    w.axisScale[0] = set.scaleX;
    w.axisScale[1] = set.scaleY;
    w.warpMode = nearest ? 1 : 0;
    w.warpValue = set.bias;
    return params;
}

TEST_F(WarpKernelTest, DirectionalWarpMatchesTheReference) {
    uint32_t seed = 40;
    for (uint8_t format : kWorkingFormats) {
        for (const KernelShape& shape : kFilterShapes) {
            const OwnedImage image = randomImage(shape.log2Width, shape.log2Height, format, ++seed, true);
            const OwnedImage intensity = randomImage(shape.log2Width, shape.log2Height, ImageFormat_L32F, ++seed, true);
            for (uint32_t tiling = 0; tiling < 4; ++tiling) {
                for (bool nearest : {false, true}) {
                    for (const DirectionalSet& set : kDirectionalSets) {
                        const NodeParams params =
                            directionalParams(set, format, shape.log2Width, shape.log2Height, tiling, nearest);
                        const KernelJobSetup setup =
                            jobSetup(directionalWarpJobOf(params, format, {shape.log2Width, shape.log2Height}),
                                     {shape.log2Width, shape.log2Height, format}, {&image, &intensity});
                        expectMatchesReference(setup, directionalWarpReferenceKernel, "directional warp",
                                               &set == kDirectionalSets);
                    }
                }
            }
        }
    }
}

// An intensity map equal to the bias moves nothing, nearest or bilinear.
TEST_F(WarpKernelTest, DirectionalWarpAtTheBiasIsACopy) {
    for (uint8_t format : kWorkingFormats) {
        const OwnedImage image = randomImage(4, 5, format, 51);
        const OwnedImage biased = uniformGrey(4, 5, true, 0.5f);
        for (bool nearest : {true, false}) {
            const NodeParams params = directionalParams({3.0f, 0.3f, 1, 1, 0.5f}, format, 4, 5, 0, nearest);
            const std::vector<uint8_t> out =
                run(jobSetup(directionalWarpJobOf(params, format, {4, 5}), {4, 5, format}, {&image, &biased}));
            EXPECT_EQ(firstDifference(out, std::vector<uint8_t>(image.bytes(), image.bytes() + image.size()), format), "")
                << int(format);
        }
    }
}

// Angle 0 moves along x only. With x tiling a move of exactly the width
// comes back to the same pixel; without it, every move past the edge
// repeats the edge pixel.
TEST_F(WarpKernelTest, DirectionalWarpWrapsOrRepeatsTheEdge) {
    const OwnedImage image = randomImage(5, 4, ImageFormat_L16, 61);
    const OwnedImage one = uniformGrey(5, 4, true, 1.0f), three = uniformGrey(5, 4, true, 3.0f);
    // Intensity 1/8 of the image size per unit: intensity 32 (x 1/256 of the
    // size per unit above the bias) is one width per 8 units.
    const NodeParams params = directionalParams({256.0f, 0.0f, 1, 1, 0.0f}, ImageFormat_L16, 5, 4, 1, true);
    const std::vector<uint8_t> wrapped =
        run(jobSetup(directionalWarpJobOf(params, ImageFormat_L16, {5, 4}), {5, 4, ImageFormat_L16}, {&image, &one}));
    EXPECT_EQ(firstDifference(wrapped, std::vector<uint8_t>(image.bytes(), image.bytes() + image.size()), ImageFormat_L16), "");
    const NodeParams clampedParams = directionalParams({256.0f, 0.0f, 1, 1, 0.0f}, ImageFormat_L16, 5, 4, 0, true);
    const std::vector<uint8_t> clamped =
        run(jobSetup(directionalWarpJobOf(clampedParams, ImageFormat_L16, {5, 4}), {5, 4, ImageFormat_L16}, {&image, &three}));
    for (uint32_t y = 0; y < 16; ++y) {
        uint16_t v;
        std::memcpy(&v, clamped.data() + tiledPixelIndex(4, y, 5) * 2, 2);
        ASSERT_EQ(v, pixelOf<uint16_t>(image, 31, y)) << y;
    }
}

} // namespace
