// Distance field kernels (kind 27): the pass offsets; every slot against the
// scalar reference on random seeds and seed images of every shape, weights,
// metric and tiling (inline and in bands); whole nodes (seed pass, step
// passes, output pass) at the values they are defined by; and the jump
// flooding's result against a brute-force nearest seed, with the fraction
// of pixels that keep a farther seed and the largest error bounded.
#include "engine/cpu/kernels/distance/distance_field_kernels.h"
#include "tests/engine/cpu/kernels/filter/filter_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;
using korvalith::test::pixelOf;
using korvalith::test::setPixel;

namespace {

TEST(DistancePassOffsets, HalveFromHalfTheImageDownToTwo) {
    // 256 x 64: count 8.
    const DistancePassOffsets expected[] = {{128, 32}, {64, 16}, {32, 8}, {16, 4}, {8, 4}, {4, 4}, {2, 2}, {1, 1}};
    for (uint32_t k = 1; k <= 8; ++k) {
        const DistancePassOffsets offsets = distancePassOffsets(8, 6, k);
        EXPECT_EQ(offsets.x, expected[k - 1].x) << k;
        EXPECT_EQ(offsets.y, expected[k - 1].y) << k;
    }
    for (uint32_t n = 4; n <= 14; ++n)
        for (uint32_t k = 1; k < n; ++k) {
            const DistancePassOffsets offsets = distancePassOffsets(n, n, k);
            EXPECT_EQ(offsets.x, 1u << (n - k));
            EXPECT_EQ(offsets.y, 1u << (n - k));
        }
    // A tall image: the narrow axis is raised to 4 while the other is larger.
    EXPECT_EQ(distancePassOffsets(4, 14, 4).x, 4u);
    EXPECT_EQ(distancePassOffsets(4, 14, 4).y, 1024u);
    EXPECT_EQ(distancePassOffsets(4, 14, 13).x, 2u);
    EXPECT_EQ(distancePassOffsets(4, 14, 13).y, 2u);
}

struct DistanceSet {
    float scaleX, scaleY, maxDistance;
    uint32_t fade, metric, tiling;
};
constexpr DistanceSet kDistanceSets[] = {
    {1, 1, 10, 0, DistanceMetric_Euclidean, 3}, {1, 1, 40, 8, DistanceMetric_Manhattan, 0},
    {2, 0.5f, 25, 8, DistanceMetric_Chebyshev, 1}, {0, 1, 300, 0, DistanceMetric_Euclidean, 2},
    {-1, 3, 0, 8, DistanceMetric_Euclidean, 3},    {1, 1, 1e9f, 8, DistanceMetric_Chebyshev, 0},
};

NodeParams distanceParams(const DistanceSet& set, uint8_t format, uint32_t lw, uint32_t lh) {
    NodeParams params = nodeParamsFor(42, format, lw, lh);
    DistanceParams& d = params.distance;
    d.axisScale[0] = set.scaleX;
    d.axisScale[1] = set.scaleY;
    d.distance = set.maxDistance;
    d.distanceFlag = set.fade;
    d.distanceMode = set.metric;
    d.tiling = set.tiling;
    return params;
}

std::vector<uint32_t> wordsOf(const NodeParams& params, uint32_t lw, uint32_t lh, uint32_t stepIndex) {
    const DistanceWords words = distanceWordsOf(params, {lw, lh});
    std::vector<uint32_t> out(std::begin(words.words), std::end(words.words));
    out[DistanceWord_StepIndex] = stepIndex;
    return out;
}

// Sparse seeds: about one pixel in `spacing` squared above one half, the
// others below; values near the threshold on both sides.
OwnedImage sparseSeeds(uint32_t lw, uint32_t lh, bool floatFormat, uint32_t seed, uint32_t spacing) {
    OwnedImage grey(lw, lh, floatFormat ? ImageFormat_L32F : ImageFormat_L16);
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < grey.height(); ++y)
        for (uint32_t x = 0; x < grey.width(); ++x) {
            const bool inside = random() % (spacing * spacing) == 0;
            if (floatFormat) setPixel<float>(grey, x, y, inside ? 0.5001f + float(random() % 100) / 100.0f : 0.5f - float(random() % 100) / 100.0f);
            else setPixel<uint16_t>(grey, x, y, uint16_t(inside ? 0x4000 + random() % 0x4000 : random() % 0x4000));
        }
    return grey;
}

// A seed image of random coordinates, some lanes the no-seed marker.
OwnedImage randomSeedImage(uint32_t lw, uint32_t lh, uint32_t seed) {
    OwnedImage seeds(lw, lh, ImageFormat_Rgba8);
    std::mt19937 random(seed);
    auto* lanes = reinterpret_cast<uint16_t*>(seeds.bytes());
    for (size_t block = 0; block < seeds.size() / 32; ++block)
        for (uint32_t lane = 0; lane < 8; ++lane) {
            const bool none = random() % 5 == 0;
            lanes[block * 16 + lane] = none ? kNoSeed : uint16_t(random() % seeds.width());
            lanes[block * 16 + 8 + lane] = none ? kNoSeed : uint16_t(random() % seeds.height());
        }
    return seeds;
}

class DistanceFieldTest : public FilterKernelTest {
protected:
    // One pass with the node's words into an image of the output's shape.
    OwnedImage pass(ImageKernelId kernel, const std::vector<uint32_t>& words, const JobImageShape& output,
                    const OwnedImage& input1, const OwnedImage* input2 = nullptr) {
        KernelJobSetup setup(kernel, output);
        setup.inputs = {&input1, input2, nullptr};
        setup.words = words;
        const std::vector<uint8_t> bytes = run(setup);
        OwnedImage image(output.log2Width, output.log2Height, output.format);
        std::memcpy(image.bytes(), bytes.data(), bytes.size());
        return image;
    }

    // The whole node: seed pass, step passes, then the output pass of the
    // slot into an image of the given format.
    OwnedImage node(const NodeParams& params, const OwnedImage& grey, ImageKernelId output, uint8_t format,
                    const OwnedImage* colour = nullptr) {
        const uint32_t lw = grey.image().log2Width, lh = grey.image().log2Height;
        const JobImageShape seedShape{lw, lh, ImageFormat_Rgba8};
        OwnedImage seeds = pass(kDistanceSeedKernel, wordsOf(params, lw, lh, 1), seedShape, grey);
        const uint32_t count = std::max(lw, lh);
        for (uint32_t k = 2; k < count; ++k) seeds = pass(kDistanceStepKernel, wordsOf(params, lw, lh, k), seedShape, seeds);
        return pass(output, wordsOf(params, lw, lh, count), {lw, lh, format}, seeds, colour);
    }
};

TEST_F(DistanceFieldTest, SeedPassMatchesTheReference) {
    uint32_t seed = 1;
    for (const KernelShape& shape : kFilterShapes) {
        for (bool floatGrey : {false, true}) {
            const OwnedImage grey = sparseSeeds(shape.log2Width, shape.log2Height, floatGrey, ++seed, 5);
            for (const DistanceSet& set : kDistanceSets) {
                KernelJobSetup setup(kDistanceSeedKernel, {shape.log2Width, shape.log2Height, ImageFormat_Rgba8});
                setup.inputs = {&grey, nullptr, nullptr};
                setup.words = wordsOf(distanceParams(set, ImageFormat_L16, shape.log2Width, shape.log2Height),
                                      shape.log2Width, shape.log2Height, 1);
                expectMatchesReference(setup, distanceFieldReferenceKernel, "seed pass", &set == kDistanceSets);
            }
        }
    }
}

// Every step index of every shape: offsets of 4 pixels and more compared
// as integers (equal weights) or floats, and the two-pixel form.
TEST_F(DistanceFieldTest, StepPassesMatchTheReference) {
    uint32_t seed = 20;
    for (const KernelShape& shape : kFilterShapes) {
        const OwnedImage seeds = randomSeedImage(shape.log2Width, shape.log2Height, ++seed);
        for (const DistanceSet& set : kDistanceSets) {
            const NodeParams params = distanceParams(set, ImageFormat_L16, shape.log2Width, shape.log2Height);
            for (uint32_t k = 2; k < std::max(shape.log2Width, shape.log2Height); ++k) {
                KernelJobSetup setup(kDistanceStepKernel, {shape.log2Width, shape.log2Height, ImageFormat_Rgba8});
                setup.inputs = {&seeds, nullptr, nullptr};
                setup.words = wordsOf(params, shape.log2Width, shape.log2Height, k);
                expectMatchesReference(setup, distanceFieldReferenceKernel, "step pass " + std::to_string(k),
                                       &set == kDistanceSets && k == 2);
            }
        }
    }
}

TEST_F(DistanceFieldTest, OutputPassesMatchTheReference) {
    uint32_t seed = 40;
    const uint8_t slotFormat[6] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8,
                                   ImageFormat_Rgba32F};
    for (const KernelShape& shape : kFilterShapes) {
        const OwnedImage seeds = randomSeedImage(shape.log2Width, shape.log2Height, ++seed);
        for (uint32_t slot = 2; slot < 8; ++slot) {
            const uint8_t format = slotFormat[slot - 2];
            const OwnedImage colour = randomImage(shape.log2Width, shape.log2Height, format, ++seed, true, true);
            for (const DistanceSet& set : kDistanceSets) {
                KernelJobSetup setup(kDistanceSeedKernel + slot, {shape.log2Width, shape.log2Height, format});
                setup.inputs = {&seeds, slot >= 4 ? &colour : nullptr, nullptr};
                const uint32_t count = std::max(shape.log2Width, shape.log2Height);
                setup.words = wordsOf(distanceParams(set, format, shape.log2Width, shape.log2Height), shape.log2Width,
                                      shape.log2Height, count);
                expectMatchesReference(setup, distanceFieldReferenceKernel, "output pass", &set == kDistanceSets);
            }
        }
    }
}

uint16_t q15At(const OwnedImage& image, uint32_t x, uint32_t y) { return pixelOf<uint16_t>(image, x, y); }
float floatAt(const OwnedImage& image, uint32_t x, uint32_t y) { return pixelOf<float>(image, x, y); }

// One seed in 256 x 256 with the default unit scale and distance 10: the
// pixel 5 columns to its right is 5 units away, its falloff 32767.5 - 5 x
// 3276.7 = 16384.
TEST_F(DistanceFieldTest, OneSeedFallsOffLinearly) {
    const DistanceSet set{1, 1, 10, 0, DistanceMetric_Euclidean, 3};
    OwnedImage grey = uniformGrey(8, 8, false, 0.0f);
    setPixel<uint16_t>(grey, 100, 60, 0x4000);
    const OwnedImage q15 = node(distanceParams(set, ImageFormat_L16, 8, 8), grey, kDistanceOutputL16Kernel, ImageFormat_L16);
    EXPECT_EQ(q15At(q15, 105, 60), 16384);
    EXPECT_EQ(q15At(q15, 100, 60), 32767);
    EXPECT_EQ(q15At(q15, 100, 80), 0); // 20 units: beyond the distance
    const OwnedImage floats =
        node(distanceParams(set, ImageFormat_L32F, 8, 8), grey, kDistanceOutputL32FKernel, ImageFormat_L32F);
    EXPECT_EQ(floatAt(floats, 105, 60), 16384.0f * (1.0f / 32767.0f));
    EXPECT_FLOAT_EQ(floatAt(floats, 105, 60), 0.5000153f);
    EXPECT_EQ(floatAt(floats, 100, 60), 32767.5f * (1.0f / 32767.0f));
}

TEST_F(DistanceFieldTest, SeedThresholds) {
    for (bool floatGrey : {false, true}) {
        OwnedImage grey = uniformGrey(5, 5, floatGrey, 0.0f);
        if (floatGrey) {
            setPixel<float>(grey, 3, 3, 0.5f);
            setPixel<float>(grey, 20, 20, 0.50001f);
        } else {
            setPixel<uint16_t>(grey, 3, 3, 0x3FFF);
            setPixel<uint16_t>(grey, 20, 20, 0x4000);
        }
        const DistanceSet set{1, 1, 1000, 0, DistanceMetric_Euclidean, 0};
        const OwnedImage out = node(distanceParams(set, ImageFormat_L32F, 5, 5), grey, kDistanceOutputL32FKernel, ImageFormat_L32F);
        EXPECT_EQ(floatAt(out, 20, 20), 32767.5f * (1.0f / 32767.0f));
        EXPECT_LT(floatAt(out, 3, 3), floatAt(out, 20, 20));
    }
}

TEST_F(DistanceFieldTest, NoSeedsAndOnlySeeds) {
    const DistanceSet set{1, 1, 10, 0, DistanceMetric_Euclidean, 3};
    const OwnedImage none = uniformGrey(6, 5, false, 100.0f), all = uniformGrey(6, 5, true, 0.9f);
    const OwnedImage empty = node(distanceParams(set, ImageFormat_L16, 6, 5), none, kDistanceOutputL16Kernel, ImageFormat_L16);
    EXPECT_EQ(std::count(empty.bytes(), empty.bytes() + empty.size(), 0), long(empty.size()));
    const OwnedImage full = node(distanceParams(set, ImageFormat_L16, 6, 5), all, kDistanceOutputL16Kernel, ImageFormat_L16);
    const OwnedImage fullFloat = node(distanceParams(set, ImageFormat_L32F, 6, 5), all, kDistanceOutputL32FKernel, ImageFormat_L32F);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            ASSERT_EQ(q15At(full, x, y), 32767);
            ASSERT_EQ(floatAt(fullFloat, x, y), 32767.5f * (1.0f / 32767.0f));
        }
}

// A 16384-pixel tiling side puts the no-seed marker one image width past
// the last column; its distance is still measured as far, so an image
// without seeds is 0 everywhere, the last columns too.
TEST_F(DistanceFieldTest, NoSeedsOnATilingSideOf16384) {
    const DistanceSet set{1, 1, 10, 8, DistanceMetric_Euclidean, 3};
    const OwnedImage none = uniformGrey(14, 4, false, 0.0f);
    const OwnedImage out = node(distanceParams(set, ImageFormat_L16, 14, 4), none, kDistanceOutputL16Kernel, ImageFormat_L16);
    EXPECT_EQ(std::count(out.bytes(), out.bytes() + out.size(), 0), long(out.size()));
}

// A seed in column 0: with x tiling column 255 is 1 unit from it, without
// it 255 units (the wrapped neighbours are still offered as candidates).
TEST_F(DistanceFieldTest, TilingDecidesTheDistanceAcrossTheEdge) {
    OwnedImage grey = uniformGrey(8, 4, false, 0.0f);
    for (uint32_t y = 0; y < 16; ++y) setPixel<uint16_t>(grey, 0, y, 0x7FFF);
    for (uint32_t tiling : {1u, 0u}) {
        const DistanceSet set{1, 1, 1000, 0, DistanceMetric_Euclidean, tiling};
        const OwnedImage out = node(distanceParams(set, ImageFormat_L32F, 8, 4), grey, kDistanceOutputL32FKernel, ImageFormat_L32F);
        const float distance = (32767.5f - floatAt(out, 255, 7) * 32767.0f) / 32.767f;
        EXPECT_NEAR(distance, tiling ? 1.0f : 255.0f, 0.01f) << tiling;
    }
}

// Chebyshev measures the larger axis distance, Manhattan their sum.
TEST_F(DistanceFieldTest, MetricsMeasureTheirOwnWay) {
    OwnedImage grey = uniformGrey(6, 6, false, 0.0f);
    setPixel<uint16_t>(grey, 20, 20, 0x7FFF);
    const auto distanceAt = [&](uint32_t metric, uint32_t x, uint32_t y) {
        const DistanceSet set{1, 1, 1000, 0, metric, 0};
        const OwnedImage out = node(distanceParams(set, ImageFormat_L32F, 6, 6), grey, kDistanceOutputL32FKernel, ImageFormat_L32F);
        // 4 units a pixel: 256 units over 64 pixels.
        return (32767.5f - floatAt(out, x, y) * 32767.0f) / 32.767f / 4.0f;
    };
    EXPECT_NEAR(distanceAt(DistanceMetric_Chebyshev, 26, 20), 6.0f, 1e-3f);
    EXPECT_NEAR(distanceAt(DistanceMetric_Chebyshev, 26, 26), 6.0f, 1e-3f);
    EXPECT_NEAR(distanceAt(DistanceMetric_Manhattan, 26, 23), 9.0f, 1e-3f);
    EXPECT_NEAR(distanceAt(DistanceMetric_Euclidean, 23, 24), 5.0f, 1e-3f);
}

// maxDistance 0: no falloff anywhere, seeds included; every colour kernel
// samples each pixel's own position. Without fading the L16 kernel gives
// 2 floor(32767 v / 65536) and the Rgba8 kernel the sampled alpha exactly.
TEST_F(DistanceFieldTest, ColourOutputsAtTheirEdges) {
    OwnedImage grey = sparseSeeds(5, 5, false, 3, 4);
    const NodeParams zero = distanceParams({1, 1, 0, 8, DistanceMetric_Euclidean, 3}, ImageFormat_L16, 5, 5);
    const OwnedImage none = node(zero, grey, kDistanceOutputL16Kernel, ImageFormat_L16);
    EXPECT_EQ(std::count(none.bytes(), none.bytes() + none.size(), 0), long(none.size()));
    const OwnedImage colour = randomImage(5, 5, ImageFormat_Rgba8, 4);
    const NodeParams keep = distanceParams({1, 1, 0, 0, DistanceMetric_Euclidean, 3}, ImageFormat_Rgba8, 5, 5);
    const OwnedImage own = node(keep, grey, kDistanceColorKernels + FormatVariant_Rgba8, ImageFormat_Rgba8, &colour);
    EXPECT_EQ(std::memcmp(own.bytes(), colour.bytes(), colour.size()), 0);

    OwnedImage values(5, 5, ImageFormat_L16);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) setPixel<uint16_t>(values, x, y, uint16_t(x < 16 ? 0x7FFF : 100));
    const NodeParams keepGrey = distanceParams({1, 1, 0, 0, DistanceMetric_Euclidean, 3}, ImageFormat_L16, 5, 5);
    const OwnedImage kept = node(keepGrey, grey, kDistanceColorKernels + FormatVariant_L16, ImageFormat_L16, &values);
    EXPECT_EQ(q15At(kept, 3, 3), 0x7FFE);
    EXPECT_EQ(q15At(kept, 20, 3), 98);
}

// No seed anywhere and a distance larger than the no-seed marker's: the
// colour kernels sample each pixel's own position, never the marker's.
TEST_F(DistanceFieldTest, UnseededPixelsSampleThemselves) {
    const OwnedImage none = uniformGrey(5, 4, true, 0.0f);
    for (uint32_t variant = 0; variant < 4; ++variant) {
        const uint8_t format = kWorkingFormats[variant];
        const OwnedImage colour = randomImage(5, 4, format, 5 + variant);
        const NodeParams far = distanceParams({1, 1, 1e9f, 0, DistanceMetric_Euclidean, 0}, format, 5, 4);
        const OwnedImage out = node(far, none, kDistanceColorKernels + variant, format, &colour);
        if (variant != FormatVariant_L16) { // L16 is rescaled: 2 floor(32767 v / 65536)
            EXPECT_EQ(std::memcmp(out.bytes(), colour.bytes(), colour.size()), 0) << variant;
        }
        // The output pass alone, on seeds that are all the marker.
        OwnedImage markers(5, 4, ImageFormat_Rgba8);
        std::memset(markers.bytes(), 0, markers.size());
        for (size_t i = 0; i < markers.size(); i += 2) std::memcpy(markers.bytes() + i, &kNoSeed, 2);
        KernelJobSetup setup(kDistanceColorKernels + variant, {5, 4, format});
        setup.inputs = {&markers, &colour, nullptr};
        setup.words = wordsOf(far, 5, 4, 5);
        expectMatchesReference(setup, distanceFieldReferenceKernel, "no seeds");
    }
}

// Seed coordinates no pass writes (the top bit set) lie outside the image
// too: the colour kernels sample each pixel's own position.
TEST_F(DistanceFieldTest, SeedsOutsideTheImageAreNeverSampled) {
    OwnedImage garbage(5, 4, ImageFormat_Rgba8);
    std::memset(garbage.bytes(), 0xFF, garbage.size());
    const OwnedImage colour = randomImage(5, 4, ImageFormat_Rgba8, 12);
    const NodeParams far = distanceParams({1, 1, 1e9f, 0, DistanceMetric_Euclidean, 3}, ImageFormat_Rgba8, 5, 4);
    const OwnedImage out = pass(kDistanceColorKernels + FormatVariant_Rgba8, wordsOf(far, 5, 4, 5), {5, 4, ImageFormat_Rgba8},
                                garbage, &colour);
    EXPECT_EQ(std::memcmp(out.bytes(), colour.bytes(), colour.size()), 0);
}

// The exact nearest seed of every pixel by brute force, against the jump
// flooding's distance (read back from the L32F falloff). Jump flooding is
// approximate: a few pixels keep a slightly farther seed.
struct FloodingError {
    double mismatchFraction;
    double largestError; // in pixels
};

TEST_F(DistanceFieldTest, JumpFloodingIsCloseToTheNearestSeed) {
    const struct {
        uint32_t lw, lh, spacing, tiling, metric;
    } cases[] = {{8, 8, 12, 3, DistanceMetric_Euclidean}, {8, 6, 6, 0, DistanceMetric_Euclidean},
                 {7, 7, 20, 1, DistanceMetric_Manhattan}, {7, 8, 9, 2, DistanceMetric_Chebyshev},
                 {8, 8, 40, 3, DistanceMetric_Euclidean}};
    uint64_t pixels = 0, mismatches = 0;
    double largest = 0.0;
    uint32_t seed = 500;
    for (const auto& c : cases) {
        const OwnedImage grey = sparseSeeds(c.lw, c.lh, false, ++seed, c.spacing);
        const uint32_t width = 1u << c.lw, height = 1u << c.lh;
        // Unit scale so that one pixel is one unit on both axes.
        const DistanceSet set{256.0f / float(width), 256.0f / float(height), 1e5f, 0, c.metric, c.tiling};
        const OwnedImage out =
            node(distanceParams(set, ImageFormat_L32F, c.lw, c.lh), grey, kDistanceOutputL32FKernel, ImageFormat_L32F);
        std::vector<std::pair<int32_t, int32_t>> seeds;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if (q15At(grey, x, y) >= 0x4000) seeds.push_back({int32_t(x), int32_t(y)});
        ASSERT_FALSE(seeds.empty());
        const auto axis = [](int32_t a, int32_t b, int32_t period) {
            const int32_t d = std::abs(a - b);
            return double(period != 0 ? std::min(d, period - d) : d);
        };
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                double exact = std::numeric_limits<double>::max();
                for (const auto& [sx, sy] : seeds) {
                    const double dx = axis(int32_t(x), sx, (c.tiling & 1) ? int32_t(width) : 0);
                    const double dy = axis(int32_t(y), sy, (c.tiling & 2) ? int32_t(height) : 0);
                    const double d = c.metric == DistanceMetric_Manhattan ? dx + dy
                                     : c.metric == DistanceMetric_Chebyshev ? std::max(dx, dy)
                                                                            : std::sqrt(dx * dx + dy * dy);
                    exact = std::min(exact, d);
                }
                const double found = (32767.5 - double(floatAt(out, x, y)) * 32767.0) / (32767.0 / 1e5);
                const double error = found - exact;
                ASSERT_GT(error, -0.05) << "nearer than the nearest seed at " << x << "," << y;
                ++pixels;
                if (error > 0.05) ++mismatches;
                largest = std::max(largest, error);
            }
    }
    const FloodingError measured{double(mismatches) / double(pixels), largest};
    std::printf("jump flooding: %llu of %llu pixels (%.4f%%) keep a farther seed, largest error %.3f pixels\n",
                static_cast<unsigned long long>(mismatches), static_cast<unsigned long long>(pixels),
                100.0 * measured.mismatchFraction, measured.largestError);
    // Measured: 19 of 196608 pixels (0.01 %), at most 1.001 pixels farther.
    EXPECT_LT(measured.mismatchFraction, 0.001);
    EXPECT_LT(measured.largestError, 2.0);
}

} // namespace
