// Emboss, normal map and sharpen kernels (kinds 2, 13, 19): the kernel
// tables; every slot against its scalar reference on random tiled images
// of every shape, every tiling and several node parameter sets (inline and
// in bands); then the edge values the kernels are defined by.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/neighbourhood/neighbourhood_kernels.h"
#include "tests/engine/cpu/kernels/filter/filter_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;
using korvalith::test::pixelOf;
using korvalith::test::setPixel;

namespace {

// The registry is shared by the whole process, so the order matters: the slots are read as
// registered, then emptied, then refilled. The last call leaves kernels in place; stopping after
// the empty fill would leave the no-op there for whatever runs next.
TEST(NeighbourhoodKernelTables, SlotsHoldTheNamedKernels) {
    korvalith::test::registerKernelsOnce();
    const struct {
        ImageKernelId base;
        std::vector<ImageKernelFn> kernels;
        void (*filler)(uint32_t);
    } tables[] = {
        {kEmbossKernels, {embossKernelL16, embossKernelL32F, embossKernelRgba8, embossKernelRgba32F}, registerEmbossKernels},
        {kNormalMapKernels, {normalMapKernelInt, normalMapKernelFloat}, registerNormalMapKernels},
        {kSharpenKernels, {sharpenKernelL16, sharpenKernelL32F, sharpenKernelRgba8, sharpenKernelRgba32F},
         registerSharpenKernels},
    };
    for (const auto& table : tables) {
        // A kernel's place in its list is its offset from the base id. The four-slot tables run
        // L16, L32F, Rgba8, Rgba32F, the order of kWorkingFormats, and the normal map table has
        // the integer kernel at 0 and the float one at 1.
        for (uint32_t slot = 0; slot < table.kernels.size(); ++slot)
            EXPECT_EQ(findImageKernel(table.base + slot)->kernel.load(), table.kernels[slot]) << table.base + slot;
        // With no feature bits the filler must overwrite its slots with the no-op rather than
        // leave the earlier kernels in them.
        table.filler(0);
        for (uint32_t slot = 0; slot < table.kernels.size(); ++slot)
            EXPECT_EQ(findImageKernel(table.base + slot)->kernel.load(), noopImageKernel);
        // SSE2 alone is enough to bring the kernels back. Slot 0 stands for its table here.
        table.filler(kFeatureSse2);
        EXPECT_EQ(findImageKernel(table.base)->kernel.load(), table.kernels[0]);
    }
}

struct EmbossSet {
    float intensity, angle, scaleX, scaleY, highlight[4], shadow[4];
};
// The first set is also the one run in bands. The second has unequal fractional scales, the third
// has colours outside 0..1, and the fourth has a negative intensity with highlight equal to
// shadow.
constexpr EmbossSet kEmbossSets[] = {
    {5.0f, 0.0f, 1.0f, 1.0f, {1, 1, 1, 0}, {0, 0, 0, 0}},
    {2.5f, 0.375f, 1.5f, 0.5f, {0.9f, 0.6f, 0.3f, 0}, {0.2f, 0.1f, 0.4f, 0.5f}},
    {40.0f, 0.8f, 1.0f, 2.0f, {1.2f, -0.1f, 0.5f, 0}, {-0.3f, 1.4f, 0.5f, 0}},
    {-7.0f, 0.125f, 1.0f, 1.0f, {0.5f, 0.5f, 0.5f, 0}, {0.5f, 0.5f, 0.5f, 0}},
};

// Kind 16 is the grey node and nodeParamsFor moves to 17 for the colour formats, so L16 and L32F
// give 16, Rgba8 and Rgba32F give 17.
NodeParams embossParams(const EmbossSet& set, uint8_t format, uint32_t lw, uint32_t lh, uint32_t tiling,
                        uint32_t bitDepth = 3) {
    NodeParams params = nodeParamsFor(16, format, lw, lh);
    // bitDepth counts for Rgba32F only, since both 16-bit and float nodes work in that format. For
    // the others the depth chosen by nodeParamsFor stands and the argument is ignored.
    if (formatVariant(format) == FormatVariant_Rgba32F) params.formatFlags = uint16_t(bitDepth);
    EmbossParams& e = params.emboss;
    e.tiling = tiling;
    e.intensity = set.intensity;
    e.lightAngle = set.angle;
    e.axisScale[0] = set.scaleX;
    e.axisScale[1] = set.scaleY;
    std::copy(std::begin(set.highlight), std::end(set.highlight), e.highlightColor);
    std::copy(std::begin(set.shadow), std::end(set.shadow), e.shadowColor);
    return params;
}

// Rgba32F results of 16-bit nodes are limited to 0..1, of float nodes not.
std::vector<uint32_t> bitDepthsOf(uint8_t format) {
    // The single entry for the other formats must be 3, although embossParams and sharpenParams
    // ignore it there: the callers run bands only when bitDepth is 3, so another value would drop
    // the band check for those formats.
    return formatVariant(format) == FormatVariant_Rgba32F ? std::vector<uint32_t>{1, 3} : std::vector<uint32_t>{3};
}

class NeighbourhoodKernelTest : public FilterKernelTest {};

// Rgba32F runs at two bit depths and the other three formats at one, so there are 5 x 4 shapes x 4
// tilings x 4 sets = 320 comparisons, 64 of them also in bands.
TEST_F(NeighbourhoodKernelTest, EmbossMatchesTheReference) {
    uint32_t seed = 1;
    for (uint8_t format : kWorkingFormats) {
        for (const KernelShape& shape : kFilterShapes) {
            // The seed moves on before each image, so no two images share one and a failure
            // repeats with the same pixels.
            const OwnedImage image = randomImage(shape.log2Width, shape.log2Height, format, ++seed, true);
            const OwnedImage height = randomImage(shape.log2Width, shape.log2Height, greyFormatOf(format), ++seed, true);
            for (uint32_t tiling = 0; tiling < 4; ++tiling) {
                // The set must be bound by reference: the band check below compares its address
                // with the start of the array, and a copy would never match.
                for (const EmbossSet& set : kEmbossSets) {
                    for (uint32_t bitDepth : bitDepthsOf(format)) {
                        const NodeParams params = embossParams(set, format, shape.log2Width, shape.log2Height, tiling, bitDepth);
                        const KernelJobSetup setup =
                            jobSetup(embossJobOf(params, format, {shape.log2Width, shape.log2Height}),
                                     {shape.log2Width, shape.log2Height, format}, {&image, &height});
                        expectMatchesReference(setup, embossReferenceKernel, "emboss",
                                               &set == kEmbossSets && bitDepth == 3);
                    }
                }
            }
        }
    }
}

TEST_F(NeighbourhoodKernelTest, EmbossOfAConstantHeightOrNoIntensityIsItsInput) {
    for (uint8_t format : kWorkingFormats) {
        // Specials stay off, so float pixels lie in -0.5..1.5 and the comparison with the input is
        // on ordinary values.
        const OwnedImage image = randomImage(5, 4, format, 7);
        const bool floatHeight = (formatVariant(format) & 1) != 0;
        const OwnedImage flat = uniformGrey(5, 4, floatHeight, floatHeight ? 0.7f : 20000.0f);
        const OwnedImage varied = randomImage(5, 4, greyFormatOf(format), 8);
        // Two separate reasons for no change: a real intensity (2.5) over a height without slopes,
        // and intensity 0 over a height full of them.
        for (const auto& [set, height] : {std::pair{kEmbossSets[1], &flat}, std::pair{EmbossSet{0.0f, 0.3f, 1, 1, {1, 1, 1, 0}, {0, 0, 0, 0}}, &varied}}) {
            // The default bit depth 3 is needed here. At depth 1 an Rgba32F result is limited to
            // 0..1, and input pixels below 0 or above 1 would no longer come back unchanged.
            // Tiling 3 wraps both axes, which adds no slope to a constant height.
            const NodeParams params = embossParams(set, format, 5, 4, 3);
            const FilterJob job = embossJobOf(params, format, {5, 4});
            const std::vector<uint8_t> out = run(jobSetup(job, {5, 4, format}, {&image, height}));
            // The output has the same tiled layout as the image, so the raw bytes can be compared
            // without mapping coordinates.
            EXPECT_EQ(firstDifference(out, std::vector<uint8_t>(image.bytes(), image.bytes() + image.size()), format), "")
                << "format " << int(format) << " intensity " << set.intensity;
        }
    }
}

// A height rising along x only: with x not tiling, column 0 has no slope
// (its left neighbour is itself) and keeps its value; with x tiling its
// left neighbour is the last column, a large step down.
TEST_F(NeighbourhoodKernelTest, EmbossFirstColumnFollowsTheTiling) {
    for (uint8_t format : kWorkingFormats) {
        const bool floatHeight = (formatVariant(format) & 1) != 0;
        OwnedImage height(4, 4, greyFormatOf(format));
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                // Both ramps stay in range: the float one ends at 15 / 16 = 0.9375, the integer
                // one at 15 x 2000 = 30000, below the 15-bit limit of 32767.
                if (floatHeight) setPixel<float>(height, x, y, float(x) / 16.0f);
                else setPixel<uint16_t>(height, x, y, uint16_t(x * 2000));
            }
        const OwnedImage image = randomImage(4, 4, format, 9);
        const EmbossSet light{5.0f, 0.0f, 1, 1, {0.5f, 0.5f, 0.5f, 0}, {0.5f, 0.5f, 0.5f, 0}};
        // Bit 0 of the tiling word is the x axis. The y axis stays clamped in both runs, and as
        // the rows are all alike it adds no slope either way.
        for (uint32_t tiling : {0u, 1u}) {
            const std::vector<uint8_t> out =
                run(jobSetup(embossJobOf(embossParams(light, format, 4, 4, tiling), format, {4, 4}), {4, 4, format}, {&image, &height}));
            // A 16 x 16 image has 256 pixels, which gives 2 bytes for L16, 4 for L32F and Rgba8,
            // and 16 for Rgba32F.
            const size_t pixelBytes = out.size() / 256;
            bool columnZeroKept = true;
            for (uint32_t y = 0; y < 16; ++y) {
                // Pixels are stored tile by tile, so the offset must come from tiledPixelIndex; y
                // * 16 would land on other columns.
                const size_t at = korvalith::engine::tiledPixelIndex(0, y, 4) * pixelBytes;
                columnZeroKept &= std::memcmp(out.data() + at, image.bytes() + at, pixelBytes) == 0;
            }
            // Without tiling all 16 rows of the column must be unchanged. With tiling one changed
            // row is enough to meet the expectation.
            EXPECT_EQ(columnZeroKept, tiling == 0) << "format " << int(format) << " tiling " << tiling;
        }
    }
}

struct NormalSet {
    float intensity, scaleX, scaleY;
    uint32_t flip, toAlpha;
};
// The first set is also the one run in bands. The others vary the sign and size of the intensity,
// the axis scales, the flip and the height copied to alpha.
constexpr NormalSet kNormalSets[] = {{1.0f, 1, 1, 0, 0}, {3.0f, 0.5f, 2.0f, 1, 1}, {-12.0f, 1, 1, 0, 1}, {0.2f, 4, 4, 1, 0}};

// A normal map is a colour result even though its input is grey, so the odd kind 37 is given
// directly and the format decides only the bit depth: 0 for Rgba8, 3 for Rgba32F.
NodeParams normalParams(const NormalSet& set, uint8_t format, uint32_t lw, uint32_t lh, uint32_t tiling) {
    NodeParams params = nodeParams(37, lw, lh, formatCode(format) == ImageFormat_Rgba8 ? 0 : 3);
    NormalMapParams& n = params.normalMap;
    n.tiling = tiling;
    n.intensity = set.intensity;
    n.axisScale[0] = set.scaleX;
    n.axisScale[1] = set.scaleY;
    // Both fields take the same value, so a set has the flip wholly on or wholly off.
    n.flipY = n.flipYSet = set.flip;
    n.heightToAlpha = set.toAlpha;
    return params;
}

TEST_F(NeighbourhoodKernelTest, NormalMapMatchesTheReference) {
    uint32_t seed = 100;
    for (uint8_t format : {ImageFormat_Rgba8, ImageFormat_Rgba32F}) {
        for (const KernelShape& shape : kFilterShapes) {
            // The height follows the result's precision: L16 for the Rgba8 kernel, L32F for the
            // Rgba32F one.
            const OwnedImage height = randomImage(shape.log2Width, shape.log2Height, greyFormatOf(format), ++seed, true);
            for (uint32_t tiling = 0; tiling < 4; ++tiling) {
                for (const NormalSet& set : kNormalSets) {
                    const NodeParams params = normalParams(set, format, shape.log2Width, shape.log2Height, tiling);
                    const KernelJobSetup setup = jobSetup(normalMapJobOf(params, format, {shape.log2Width, shape.log2Height}),
                                                          {shape.log2Width, shape.log2Height, format}, {&height});
                    expectMatchesReference(setup, normalMapReferenceKernel, "normal map", &set == kNormalSets);
                }
            }
        }
    }
}

// Without slopes, intensity, scale and flip have nothing to act on, so all the sets must give the
// same red, green and blue; only alpha depends on the set.
TEST_F(NeighbourhoodKernelTest, NormalMapOfAFlatHeightPointsUp) {
    const OwnedImage flatQ15 = uniformGrey(4, 5, false, 12345.0f), flatFloat = uniformGrey(4, 5, true, 0.25f);
    for (const NormalSet& set : kNormalSets) {
        const std::vector<uint8_t> bytes = run(jobSetup(normalMapJobOf(normalParams(set, ImageFormat_Rgba8, 4, 5, 0), ImageFormat_Rgba8, {4, 5}),
                                                        {4, 5, ImageFormat_Rgba8}, {&flatQ15}));
        // The 15-bit height drops 7 bits to become a byte: 12345 >> 7 = 96. Without the height in
        // alpha the pixel is opaque, 255.
        const uint32_t alpha = set.toAlpha ? 12345 >> 7 : 255;
        // A zero slope is the middle of the range, 127.5 of 255, and the integer kernel yields
        // 127, not 128. Packing the four bytes into one word checks the pixel at once, and the
        // assert stops at the first bad one.
        for (size_t i = 0; i < bytes.size(); i += 4)
            ASSERT_EQ(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | uint32_t(bytes[i + 3]) << 24,
                      127u | 127u << 8 | 255u << 16 | alpha << 24);
        const std::vector<uint8_t> floats = run(jobSetup(normalMapJobOf(normalParams(set, ImageFormat_Rgba32F, 4, 5, 0), ImageFormat_Rgba32F, {4, 5}),
                                                         {4, 5, ImageFormat_Rgba32F}, {&flatFloat}));
        for (size_t i = 0; i < floats.size(); i += 16) {
            float pixel[4];
            std::memcpy(pixel, floats.data() + i, 16);
            // Exact comparison is meant: 0.5, 1 and 0.25 are all representable, so a flat height
            // leaves no rounding to allow for.
            ASSERT_EQ(pixel[0], 0.5f);
            ASSERT_EQ(pixel[1], 0.5f);
            ASSERT_EQ(pixel[2], 1.0f);
            ASSERT_EQ(pixel[3], set.toAlpha ? 0.25f : 1.0f);
        }
    }
}

// A height rising downwards: the green channel of the flipped map mirrors
// the plain one around 0.5.
TEST_F(NeighbourhoodKernelTest, NormalMapFlipMirrorsGreen) {
    OwnedImage height(4, 4, ImageFormat_L32F);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<float>(height, x, y, float(y) / 32.0f);
    NormalSet plain{1.0f, 1, 1, 0, 0}, flipped{1.0f, 1, 1, 1, 0};
    // Pixel (3, 5) is away from the borders, so the wrap of tiling 3 does not reach it and its
    // slope is the plain 1/32 per row.
    const auto green = [&](const NormalSet& set) {
        const std::vector<uint8_t> out = run(jobSetup(normalMapJobOf(normalParams(set, ImageFormat_Rgba32F, 4, 4, 3), ImageFormat_Rgba32F, {4, 4}),
                                                      {4, 4, ImageFormat_Rgba32F}, {&height}));
        float value;
        // Rgba32F takes 16 bytes a pixel and green is the second float, hence the 4.
        std::memcpy(&value, out.data() + tiledPixelIndex(3, 5, 4) * 16 + 4, 4);
        return value;
    };
    // This guards the next check: if the slope were ignored, both maps would give 0.5 and their
    // sum would still be 1.
    EXPECT_LT(green(plain), 0.5f);
    EXPECT_NEAR(green(plain) + green(flipped), 1.0f, 1e-6f);
}

struct SharpenSet {
    float intensity, scaleX, scaleY;
    uint32_t keepAlpha;
};
// The first set is also the one run in bands. The rest cover unequal scales, a negative intensity,
// the alpha flag on and off, and an intensity of 300 that drives results far out of range.
constexpr SharpenSet kSharpenSets[] = {{1.0f, 1, 1, 0}, {0.35f, 2.0f, 0.5f, 1}, {6.0f, 1, 1, 1}, {-0.7f, 1, 3, 0}, {300.0f, 1, 1, 0}};

NodeParams sharpenParams(const SharpenSet& set, uint8_t format, uint32_t lw, uint32_t lh, uint32_t tiling,
                         uint32_t bitDepth = 3) {
    NodeParams params = nodeParamsFor(26, format, lw, lh);
    if (formatVariant(format) == FormatVariant_Rgba32F) params.formatFlags = uint16_t(bitDepth);
    SharpenParams& s = params.sharpen;
    s.tiling = tiling;
    s.intensity = set.intensity;
    s.axisScale[0] = set.scaleX;
    s.axisScale[1] = set.scaleY;
    s.alphaFlag = set.keepAlpha;
    return params;
}

// As for emboss, Rgba32F counts twice: 5 x 4 shapes x 4 tilings x 5 sets = 400 comparisons, 64 of
// them also in bands.
TEST_F(NeighbourhoodKernelTest, SharpenMatchesTheReference) {
    uint32_t seed = 200;
    for (uint8_t format : kWorkingFormats) {
        for (const KernelShape& shape : kFilterShapes) {
            const OwnedImage image = randomImage(shape.log2Width, shape.log2Height, format, ++seed, true);
            for (uint32_t tiling = 0; tiling < 4; ++tiling) {
                for (const SharpenSet& set : kSharpenSets) {
                    for (uint32_t bitDepth : bitDepthsOf(format)) {
                        const NodeParams params = sharpenParams(set, format, shape.log2Width, shape.log2Height, tiling, bitDepth);
                        const KernelJobSetup setup = jobSetup(sharpenJobOf(params, format),
                                                              {shape.log2Width, shape.log2Height, format}, {&image});
                        expectMatchesReference(setup, sharpenReferenceKernel, "sharpen",
                                               &set == kSharpenSets && bitDepth == 3);
                    }
                }
            }
        }
    }
}

// One bright pixel on a dark L32F image, at the corner: without tiling its
// missing neighbours are itself, so only its right and lower neighbours
// pull it down: y = 1 + 2 (1 - 0.5) + 2 (1 - 0.5) = 3; the right neighbour
// goes below 0 and stays at 0. With tiling all four neighbours count.
TEST_F(NeighbourhoodKernelTest, SharpenEdgesFollowTheTiling) {
    OwnedImage image(4, 4, ImageFormat_L32F);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<float>(image, x, y, 0.0f);
    setPixel<float>(image, 0, 0, 1.0f);
    // The result is a plain byte vector in tiled order, so the float is copied out from its tiled
    // index times 4 bytes.
    const auto at = [](const std::vector<uint8_t>& bytes, uint32_t x, uint32_t y) {
        float value;
        std::memcpy(&value, bytes.data() + tiledPixelIndex(x, y, 4) * 4, 4);
        return value;
    };
    const SharpenSet set{1.0f, 1, 1, 0};
    const std::vector<uint8_t> clamped = run(jobSetup(sharpenJobOf(sharpenParams(set, ImageFormat_L32F, 4, 4, 0), ImageFormat_L32F), {4, 4, ImageFormat_L32F}, {&image}));
    EXPECT_EQ(at(clamped, 0, 0), 3.0f);
    EXPECT_EQ(at(clamped, 1, 0), 0.0f);
    // The far corner column has only dark neighbours when x is clamped, so it stays at 0 by having
    // nothing to react to.
    EXPECT_EQ(at(clamped, 15, 0), 0.0f);
    const std::vector<uint8_t> tiled = run(jobSetup(sharpenJobOf(sharpenParams(set, ImageFormat_L32F, 4, 4, 3), ImageFormat_L32F), {4, 4, ImageFormat_L32F}, {&image}));
    // All four neighbours are dark now, each adding 2 (1 - 0.5) = 1 to the pixel's own 1, which
    // makes 5. Values above 1 are kept in this float result.
    EXPECT_EQ(at(tiled, 0, 0), 5.0f);
    // Here the 0 has another cause than in the clamped run: the bright pixel is now the right
    // neighbour across the wrap, pulls this one below 0, and the result is held at 0.
    EXPECT_EQ(at(tiled, 15, 0), 0.0f);
}

TEST(SharpenJob, IntensityZeroQueuesNothing) {
    for (uint8_t format : kWorkingFormats)
        EXPECT_EQ(sharpenJobOf(sharpenParams({0.0f, 1, 1, 0}, format, 5, 5, 3), format).kernel, kNoImageKernel);
    // Minus zero has the sign bit set, so its word is not 0. The builder has to compare it as a
    // float to see that there is nothing to do.
    EXPECT_EQ(sharpenJobOf(sharpenParams({-0.0f, 1, 1, 0}, ImageFormat_L16, 5, 5, 3), ImageFormat_L16).kernel,
              kNoImageKernel);
}

// Words that no builder writes, and images with NaN, infinities and values
// above 15 bits: the kernels still equal their references (and read
// nothing outside their images, which the sanitizer tree checks).
TEST_F(NeighbourhoodKernelTest, HostileWordsAndPixelsStayInBounds) {
    // Read as floats these are NaN, both infinities, minus zero, a NaN, 2^31 and a NaN. Read as
    // signed integers they include the smallest (0x80000000), the largest (0x7FFFFFFF) and -1, and
    // 2^31 is the first positive float too large for a 32-bit signed integer.
    const uint32_t hostile[] = {0x7FC00000, 0x7F800000, 0xFF800000, 0x80000000, 0x7FFFFFFF, 0x4F000000, 0xFFFFFFFF};
    uint32_t seed = 300;
    struct Family {
        ImageKernelId base;
        ImageKernelFn reference;
        uint32_t slots;
    };
    for (const Family& family : {Family{kEmbossKernels, embossReferenceKernel, 4}, Family{kNormalMapKernels, normalMapReferenceKernel, 2},
                                 Family{kSharpenKernels, sharpenReferenceKernel, 4}}) {
        for (uint32_t slot = 0; slot < family.slots; ++slot) {
            const uint8_t format =
                family.base == kNormalMapKernels ? uint8_t(slot ? ImageFormat_Rgba32F : ImageFormat_Rgba8) : kWorkingFormats[slot];
            // Sharpen samples the image it changes, while emboss and normal map sample a grey
            // height in the matching precision.
            const uint8_t sampled = family.base == kSharpenKernels ? format : greyFormatOf(format);
            // For a normal map the first input is the height itself. The raw flag keeps the top
            // bit of L16 pixels, so values above 32767 reach the kernels.
            const OwnedImage first = randomImage(5, 4, family.base == kNormalMapKernels ? sampled : format, ++seed, true, true);
            const OwnedImage second = randomImage(5, 4, sampled, ++seed, true, true);
            for (uint32_t value : hostile) {
                // The job is put together by hand because the builders would never produce these
                // words.
                KernelJobSetup setup(family.base + slot, {5, 4, format});
                setup.inputs = {&first, &second, nullptr};
                setup.words.assign(12, value);
                // The tiling word is hostile too. Its low two bits are 3 for 0x7FFFFFFF and
                // 0xFFFFFFFF and 0 for the other values, so both the wrapped and the clamped paths
                // are taken.
                setup.tilingWord = value;
                expectMatchesReference(setup, family.reference, "hostile words");
            }
        }
    }
}

// A job whose images are not what its slot reads (a missing height, the
// wrong format, another size) writes zeros.
TEST_F(NeighbourhoodKernelTest, JobsThatDoNotFitWriteZeros) {
    const OwnedImage image = randomImage(5, 5, ImageFormat_Rgba8, 5), height = randomImage(5, 5, ImageFormat_L16, 6);
    const OwnedImage smallHeight = randomImage(4, 5, ImageFormat_L16, 6), floatHeight = randomImage(5, 5, ImageFormat_L32F, 6);
    // The height is in turn absent, 16 x 32 instead of 32 x 32, and L32F where the Rgba8 slot
    // reads L16. The cast gives the list one element type; a bare nullptr beside the pointers
    // would not compile.
    for (const OwnedImage* wrong : {static_cast<const OwnedImage*>(nullptr), &smallHeight, &floatHeight}) {
        KernelJobSetup setup(kEmbossKernels + FormatVariant_Rgba8, {5, 5, ImageFormat_Rgba8});
        setup.inputs = {&image, wrong, nullptr};
        setup.words = {100, 200, 0xFFFFFF, 0xFFFFFF};
        const std::vector<uint8_t> out = run(setup);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), long(out.size()));
    }
    // The fitting job comes first as a control: it must give something other than zeros, so that
    // the zeros further down can be put down to the image alone.
    KernelJobSetup sharpen(kSharpenKernels + FormatVariant_L16, {5, 5, ImageFormat_L16});
    sharpen.inputs = {&height, nullptr, nullptr};
    // The one word given is the bit pattern of 2.0f.
    sharpen.words = {0x40000000};
    const std::vector<uint8_t> fits = run(sharpen);
    EXPECT_NE(std::count(fits.begin(), fits.end(), 0), long(fits.size()));
    // Only the input changes, to an Rgba8 image of the same size, so the format is the single
    // thing that does not fit the L16 slot.
    sharpen.inputs = {&image, nullptr, nullptr};
    const std::vector<uint8_t> out = run(sharpen);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), long(out.size()));
}

} // namespace
