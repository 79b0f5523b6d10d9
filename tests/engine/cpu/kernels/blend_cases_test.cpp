// Hand-computed blend results: the whole-tile shortcuts, each working
// format's arithmetic at its edges, and the alpha compositing stage. Every
// case also runs the scalar reference, which must agree with the kernel.
#include "engine/cpu/kernels/blend_composite.h"
#include "engine/cpu/kernels/blend_plain_wide.h"
#include "engine/cpu/kernels/blend_stages.h"
#include "tests/engine/cpu/kernels/blend_test_support.h"
#include "tests/support/processor_features.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

using namespace korvalith::engine;
using namespace korvalith::engine::test;
using korvalith::testing::processorHasAvx2;

namespace {

using Bytes = std::vector<uint8_t>;
using Floats = std::vector<float>;
using Words = std::vector<uint16_t>;

// A 16x16 tile whose pixel 0 is (a0, b0) and every other pixel (aRest,
// bRest), or (a0, b0) when those are empty; returns the kernel's output
// after checking that the reference gives the same bytes.
template <class T> TestImage blendTile(uint32_t mode, uint32_t variant, const BlendSettings& settings,
                                       const std::vector<T>& a0, const std::vector<T>& b0,
                                       const std::vector<T>& aRest = {}, const std::vector<T>& bRest = {},
                                       TestImage* mask = nullptr) {
    // The tile side is given as a power of two: 4 means 16x16, or 256 pixels, which is why the
    // fill loop below stops at 256.
    const uint8_t format = kVariantFormats[variant];
    TestImage out(4, format), expected(4, format), background(4, format), foreground(4, format);
    // Pixel 0 carries the case under test. The rest values decide what the tile as a whole looks
    // like, such as opaque or translucent, and so whether a whole-tile shortcut can apply.
    for (uint32_t i = 0; i < 256; ++i) {
        background.set(i, i == 0 || aRest.empty() ? a0 : aRest);
        foreground.set(i, i == 0 || bRest.empty() ? b0 : bRest);
    }
    // Both runs get the same settings, images and mask; the final true picks the scalar reference.
    // A failed comparison is recorded without ending the test, so the caller still receives the
    // kernel's output and checks it against the hand-computed values.
    runBlend(mode, variant, settings, out, background, foreground, mask);
    runBlend(mode, variant, settings, expected, background, foreground, mask, true);
    // Whole tiles are compared as raw bytes, so a zero of the other sign or a NaN with other bits
    // counts as a disagreement even where a float comparison would be lenient or impossible.
    EXPECT_EQ(out.bytes, expected.bytes) << "reference disagrees, mode " << mode << " variant " << variant;
    return out;
}

// Settings that are not passed here keep the defaults of BlendSettings; tests that need a crop or
// a clamp set those fields on the result or on their own object.
BlendSettings withOpacity(float opacity, uint32_t flags = 0) {
    BlendSettings settings;
    settings.opacity = opacity;
    settings.flags = flags;
    return settings;
}

// A mask tile: element 0 is first, the others rest (15-bit or float by variant).
TestImage maskTile(uint32_t variant, float first, float rest) {
    TestImage mask(4, maskFormat(variant));
    // Odd variants take float elements, even ones 15-bit words where 0x7FFF stands for one. The
    // cast to a word truncates: 0.5 gives 16383.5 and is stored as 0x3FFF, 0.25 gives 8191.75 and
    // is stored as 0x1FFF, while 1.0 gives exactly 0x7FFF. Tests of a full mask depend on that
    // last value being exact.
    for (uint32_t i = 0; i < 256; ++i) {
        const float value = i == 0 ? first : rest;
        if (variant & 1)
            mask.set<float>(i, {value});
        else
            mask.set<uint16_t>(i, {static_cast<uint16_t>(value * 0x7FFF)});
    }
    return mask;
}

// Images whose every byte differs, for flow tests that compare whole tiles.
struct PatternedImages {
    TestImage background, foreground, mask;
    // The mask tile has 256 elements whatever log2Size is, and holds 0.25 in element 0 and 0.5 in
    // the others, so it is neither all zero nor all one and cannot trigger the shortcuts for
    // uniform masks.
    PatternedImages(uint32_t variant, uint32_t log2Size)
        : background(log2Size, kVariantFormats[variant]), foreground(log2Size, kVariantFormats[variant]),
          mask(maskTile(variant, 0.25f, 0.5f)) {
        for (uint32_t i = 0; i < background.pixelCount(); ++i) {
            // The casts wrap at 256. Because 7 and 13 are odd, both sequences pass through all 256
            // byte values before repeating, which brings alpha values from 0 to 255 into the tile.
            const auto pattern = static_cast<uint8_t>(i * 7 + 3), other = static_cast<uint8_t>(i * 13 + 5);
            switch (variant) {
            case FormatVariant_L16:
                // The product is taken first and then masked, which keeps grey words within 15
                // bits: at i = 338 the product 32786 wraps to 18.
                background.set<uint16_t>(i, {static_cast<uint16_t>(i * 97 & 0x7FFF)});
                foreground.set<uint16_t>(i, {static_cast<uint16_t>(i * 31 & 0x7FFF)});
                break;
            case FormatVariant_L32F:
                // The values are multiples of 0.125 and exact in binary: the background runs from
                // 0.25 to 1.0 and the foreground from 0 to 0.875. Periods of 7 and 8 make the
                // pairs of values repeat only after 56 pixels.
                background.set<float>(i, {0.25f + 0.125f * (i % 7)});
                foreground.set<float>(i, {0.125f * (i % 8)});
                break;
            case FormatVariant_Rgba8:
                background.set<uint8_t>(i, {pattern, other, uint8_t(pattern ^ other), uint8_t(other + 1)});
                foreground.set<uint8_t>(i, {other, pattern, uint8_t(pattern + other), uint8_t(pattern ^ 0x55)});
                break;
            default:
                background.set<float>(i, {0.25f, 0.5f + 0.125f * (i % 3), 0.75f, 0.5f});
                // Foreground alpha steps through 0, 0.25, 0.5, 0.75 and 1.0, so the tile is
                // neither wholly opaque nor wholly transparent. Tests that need a uniform alpha
                // overwrite it.
                foreground.set<float>(i, {0.125f * (i % 8), 0.5f, 1.0f, 0.25f * (i % 5)});
                break;
            }
        }
    }
};

// A slot is mode * 4 + variant. Slots 28 and 29 are mode 7 and slots 48 and 49 mode 12, both with
// the two grey variants; the loop over the slots leaves these combinations out.
bool isEmptySlot(uint32_t slot) { return slot == 28 || slot == 29 || slot == 48 || slot == 49; }

// --- tile flow ---

TEST(BlendFlow, OpacityZeroGivesTheBackgroundWhateverMaskAndCrop) {
    // The 52 slots are 13 modes times 4 variants; slot 27, for instance, splits into mode 6 and
    // variant 3. Without the four skipped ones, 48 combinations are run.
    for (uint32_t slot = 0; slot < 52; ++slot) {
        if (isEmptySlot(slot)) continue;
        const uint32_t variant = slot % 4;
        PatternedImages images(variant, 5);
        TestImage out(5, kVariantFormats[variant]);
        // Compositing is requested only for the two colour variants, since the grey formats have
        // no alpha to composite with.
        BlendSettings settings = withOpacity(0.0f, BlendFlag_Mask | (variant >= 2 ? BlendFlag_Composite : 0u));
        settings.crop = true;
        // The rectangle is left, top, right, bottom, with the last two exclusive. Its edges at 3
        // and 20 are off any 8-pixel boundary and it reaches across the middle of the 32x32 tile,
        // so a blend that ran despite zero opacity would meet partly covered blocks.
        settings.rect[0] = 3, settings.rect[1] = 3, settings.rect[2] = 20, settings.rect[3] = 20;
        runBlend(slot / 4, variant, settings, out, images.background, images.foreground, &images.mask);
        EXPECT_EQ(out.bytes, images.background.bytes) << "slot " << slot;
    }
}

TEST(BlendFlow, OpacityOfOneStepCountsAsZeroExceptForGreyFloat) {
    // q = 1: o15 = 0, so only the L32F kernel (which tests the float word) weighs.
    for (uint32_t variant = 0; variant < 4; ++variant) {
        PatternedImages images(variant, 4);
        TestImage out(4, kVariantFormats[variant]);
        runBlend(BlendMode_Add, variant, withOpacity(1.6e-5f), out, images.background, images.foreground, nullptr);
        // Two truth values are compared, so this demands a change in grey float as well as no
        // change elsewhere. A grey foreground of 0.125 adds 0.125 x 1.6e-5 = 2e-6, well above the
        // spacing of floats near 1.0, so the difference cannot round away.
        EXPECT_EQ(out.bytes == images.background.bytes, variant != FormatVariant_L32F) << variant;
    }
}

TEST(BlendFlow, NearlyOpaqueOpacityCountsAsOneExceptForGreyFloat) {
    const TestImage colour = blendTile<float>(BlendMode_Add, FormatVariant_Rgba32F, withOpacity(0.99999f),
                                              {0.5f, 0.5f, 0.5f, 1.0f}, {0.5f, 0.25f, 0.0f, 1.0f});
    // With opacity taken as one, 0.5 + 0.5 and 0.5 + 0.25 come out exact. Weighing by 0.99999
    // would leave both slightly low, and the exact comparisons would fail.
    EXPECT_EQ(colour.at<float>(0, 0), 1.0f);
    EXPECT_EQ(colour.at<float>(0, 1), 0.75f);
    const TestImage grey = blendTile<float>(BlendMode_Add, FormatVariant_L32F, withOpacity(0.99999f), {0.5f}, {0.5f});
    // The expected value follows the weighing itself: the mode result 1.0 differs from the
    // background by 0.5, that difference is scaled by the opacity, and the background is added
    // back. Writing it as a float expression reproduces the rounding, and the next check makes
    // sure it did not round up to 1.0.
    EXPECT_EQ(grey.at<float>(0), (0.5f * 0.99999f) + 0.5f);
    EXPECT_NE(grey.at<float>(0), 1.0f);
}

// Word 2 keeps a NaN opacity: grey float weighs with it, while word 0 makes
// it 0 for every other format, which then keeps the background.
TEST(BlendFlow, ANanOpacityWeighsOnlyInGreyFloat) {
    const BlendSettings nan = withOpacity(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(blendTile<float>(BlendMode_Copy, FormatVariant_L32F, nan, {0.25f}, {0.75f}).at<float>(0)));
    const TestImage colour = blendTile<float>(BlendMode_Copy, FormatVariant_Rgba32F, nan, {0.25f, 0.5f, 0.75f, 1.0f},
                                              {0.75f, 0.0f, 0.25f, 1.0f});
    // The checked channels have a foreground different from the background, so an unchanged value
    // shows that no share of the foreground came in.
    EXPECT_EQ(colour.at<float>(0, 0), 0.25f);
    EXPECT_EQ(colour.at<float>(0, 2), 0.75f);
}

TEST(BlendFlow, MaskOfAllOneIsNoMaskAndAllZeroIsTheBackground) {
    for (uint32_t variant = 0; variant < 4; ++variant) {
        for (uint32_t mode : {BlendMode_Add, BlendMode_Subtract, BlendMode_Screen}) {
            PatternedImages images(variant, 4);
            TestImage unmasked(4, kVariantFormats[variant]), masked(4, kVariantFormats[variant]);
            // Both masks are uniform across the tile, which is the condition for the shortcuts;
            // maskTile stores a full 0x7FFF for one in the 15-bit variants.
            TestImage ones = maskTile(variant, 1.0f, 1.0f), zeros = maskTile(variant, 0.0f, 0.0f);
            // A fractional opacity keeps the blend weighted in both runs, so equal bytes mean the
            // mask of ones brought no extra rounding into the weights.
            const BlendSettings half = withOpacity(0.5f);
            runBlend(mode, variant, half, unmasked, images.background, images.foreground, nullptr);
            runBlend(mode, variant, withOpacity(0.5f, BlendFlag_Mask), masked, images.background, images.foreground,
                     &ones);
            EXPECT_EQ(masked.bytes, unmasked.bytes) << variant << "/" << mode;
            // Opacity is one here, so the zero mask alone must hold the background. The output
            // image is reused and still contains the previous blend, so a kernel that returned
            // without writing would be noticed.
            runBlend(mode, variant, withOpacity(1.0f, BlendFlag_Mask), masked, images.background, images.foreground,
                     &zeros);
            EXPECT_EQ(masked.bytes, images.background.bytes) << variant << "/" << mode;
        }
    }
}

TEST(BlendFlow, CropKeepsTheBackgroundOutsideTheRectangle) {
    // Pixels are kept as raw bytes so that one loop can serve formats of 2, 4 and 16 bytes per
    // pixel and compare them exactly.
    struct Format {
        uint32_t variant;
        std::vector<uint8_t> a, b, blended; // one pixel's bytes
    };
    auto floats = [](std::initializer_list<float> values) {
        std::vector<uint8_t> bytes(values.size() * 4);
        std::memcpy(bytes.data(), values.begin(), bytes.size());
        return bytes;
    };
    // The L16 entry is little-endian: bytes 00 10 are 0x1000, and adding 0x2000 gives 0x3000,
    // stored as 00 30. The sums of all four formats stay within range, so no clamping enters the
    // expected bytes.
    const Format formats[] = {
        {FormatVariant_L16, {0x00, 0x10}, {0x00, 0x20}, {0x00, 0x30}},
        {FormatVariant_L32F, floats({0.25f}), floats({0.5f}), floats({0.75f})},
        {FormatVariant_Rgba8, {10, 20, 30, 255}, {1, 2, 3, 255}, {11, 22, 33, 255}},
        {FormatVariant_Rgba32F, floats({0.25f, 0.5f, 0.0f, 1.0f}), floats({0.5f, 0.25f, 1.0f, 1.0f}),
         floats({0.75f, 0.75f, 1.0f, 1.0f})},
    };
    // Three shapes of rectangle: one with odd edges reaching into all four 16x16 quarters, one
    // wholly inside the first quarter, and one that covers that quarter exactly and leaves the
    // other three untouched.
    const uint32_t rects[][4] = {{5, 3, 27, 30}, {2, 2, 10, 10}, {0, 0, 16, 16}};
    for (const Format& format : formats) {
        for (const auto& rect : rects) {
            TestImage a(5, kVariantFormats[format.variant]), b(5, kVariantFormats[format.variant]);
            TestImage out(5, kVariantFormats[format.variant]);
            for (uint32_t i = 0; i < 1024; ++i) {
                a.set(i, format.a);
                b.set(i, format.b);
            }
            BlendSettings settings;
            settings.crop = true;
            std::copy(rect, rect + 4, settings.rect);
            runBlend(BlendMode_Add, format.variant, settings, out, a, b, nullptr);
            for (uint32_t y = 0; y < 32; ++y) {
                for (uint32_t x = 0; x < 32; ++x) {
                    // Left and top are inclusive, right and bottom exclusive: for the second
                    // rectangle x = 2 is blended and x = 10 is background.
                    const bool inside = x >= rect[0] && x < rect[2] && y >= rect[1] && y < rect[3];
                    // Pixels are stored in tiled order, not row by row, so the coordinates must go
                    // through tiledPixelIndex before the image is read. The assertion ends the
                    // test at the first wrong pixel, which avoids a flood of up to 1024 messages
                    // per tile.
                    ASSERT_EQ(out.pixelAt(static_cast<uint32_t>(tiledPixelIndex(x, y, 5))),
                              inside ? format.blended : format.a)
                        << "variant " << format.variant << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(BlendFlow, TransparentForegroundWithAlphaOptionsGivesTheBackground) {
    for (uint32_t variant : {FormatVariant_Rgba8, FormatVariant_Rgba32F}) {
        for (uint32_t option : {BlendFlag_AlphaWeight, BlendFlag_Composite}) {
            PatternedImages images(variant, 4);
            // Only alpha is cleared in the 8-bit case and the patterned colours stay, so a colour
            // that leaked into the output in spite of zero alpha would be visible.
            for (uint32_t i = 0; i < 256; ++i) { // every foreground alpha 0
                if (variant == FormatVariant_Rgba8)
                    images.foreground.bytes[4 * i + 3] = 0;
                else
                    images.foreground.set<float>(i, {0.5f, 0.5f, 0.5f, 0.0f});
            }
            TestImage out(4, kVariantFormats[variant]);
            // Multiply at half opacity would darken much of the background if it ran. The bytes
            // can match only if the transparent foreground gets no weight inside the crop and the
            // background is copied outside it.
            BlendSettings settings = withOpacity(0.5f, option | BlendFlag_BackgroundAlpha);
            settings.crop = true;
            settings.rect[0] = 4, settings.rect[1] = 4, settings.rect[2] = 12, settings.rect[3] = 12;
            runBlend(BlendMode_Multiply, variant, settings, out, images.background, images.foreground, nullptr);
            EXPECT_EQ(out.bytes, images.background.bytes) << variant << "/" << option;
        }
    }
}

TEST(BlendFlow, OpaqueForegroundCopyIsTheForegroundTile) {
    PatternedImages images(FormatVariant_Rgba8, 4);
    // The pattern's own alpha varies, so it is forced to 255; a single translucent pixel would
    // make the tile a blend instead of a plain copy.
    for (uint32_t i = 0; i < 256; ++i) images.foreground.bytes[4 * i + 3] = 255;
    TestImage out(4, ImageFormat_Rgba8);
    runBlend(BlendMode_Copy, FormatVariant_Rgba8, BlendSettings{}, out, images.background, images.foreground, nullptr);
    EXPECT_EQ(out.bytes, images.foreground.bytes);

    // One foreground pixel of alpha 0.5: the tile is blended, alpha over the background.
    const TestImage blended =
        blendTile<float>(BlendMode_Copy, FormatVariant_Rgba32F, BlendSettings{}, {0.0f, 0.0f, 0.0f, 0.25f},
                         {0.5f, 0.25f, 1.0f, 0.5f}, {0.0f, 0.0f, 0.0f, 0.25f}, {0.5f, 0.25f, 1.0f, 1.0f});
    // The colour is the foreground's 0.5 unscaled: without AlphaWeight or Composite, foreground
    // alpha does not weigh the colour.
    EXPECT_EQ(blended.at<float>(0, 0), 0.5f);
    // Alpha is (1 - 0.5) x 0.25 + 0.5 = 0.625. Pixel 1 has foreground alpha 1.0, which gives (1 -
    // 1) x 0.25 + 1 = 1.
    EXPECT_EQ(blended.at<float>(0, 3), 0.625f);
    EXPECT_EQ(blended.at<float>(1, 3), 1.0f);
}

// --- float formats ---

TEST(BlendFloat, GreyModeResults) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        uint32_t mode;
        float a, b, expected;
    };
    // A divisor of zero, of either sign, gives 16777216 instead of infinity or NaN, even for 0 /
    // 0. Max and Min return the foreground when either side is NaN, so operand order matters:
    // (0.3, NaN) gives NaN but (NaN, 0.3) gives 0.3. Screen is 1 - 0.5 x 0.5 = 0.75, and AddSub
    // adds 2b - 1, here 0.25 + 0.5 = 0.75.
    const Case cases[] = {
        {BlendMode_Add, 0.75f, 0.5f, 1.25f},
        {BlendMode_Subtract, 0.2f, 0.5f, 0.2f - 0.5f}, // grey floats are never clamped
        {BlendMode_Divide, 0.3f, 0.0f, 16777216.0f},
        {BlendMode_Divide, 0.0f, -0.0f, 16777216.0f},
        {BlendMode_Divide, 0.5f, 0.25f, 2.0f},
        {BlendMode_Overlay, 0.5f, 0.25f, 0.25f}, // a = 0.5 takes the upper branch
        {BlendMode_SoftLight, 0.3f, 0.5f, 0.3f},
        {BlendMode_SoftLight, -0.5f, 0.75f, -0.25f}, // no square root of a negative background
        {BlendMode_Max, 0.3f, nan, nan},
        {BlendMode_Max, nan, 0.3f, 0.3f},
        {BlendMode_Min, 0.3f, nan, nan},
        {BlendMode_Min, nan, 0.3f, 0.3f},
        {BlendMode_Screen, 0.5f, 0.5f, 0.75f},
        {BlendMode_AddSub, 0.25f, 0.75f, 0.75f},
    };
    for (const Case& c : cases) {
        const float out = blendTile<float>(c.mode, FormatVariant_L32F, BlendSettings{}, {c.a}, {c.b}).at<float>(0);
        // NaN compares unequal to itself, so an expected NaN needs its own test; EXPECT_EQ would
        // fail on a correct result.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(out)) << c.mode;
        else
            EXPECT_EQ(out, c.expected) << c.mode << " " << c.a << " " << c.b;
    }
}

TEST(BlendFloat, ColourClampSelectors) {
    struct Case {
        uint32_t mode;
        float a, b;
        uint32_t clamp;
        float expected;
    };
    // Selector 0 leaves results alone and 1 limits them to 0..1 at both ends: 0.75 + 0.5 drops
    // from 1.25 to 1.0, and 0.25 - 0.5 rises from -0.25 to 0. The large quotient of a zero divisor
    // is limited as well, to 1.0.
    const Case cases[] = {
        {BlendMode_Add, 0.75f, 0.5f, 0, 1.25f},         {BlendMode_Add, 0.75f, 0.5f, 1, 1.0f},
        {BlendMode_Divide, 0.5f, 0.0f, 0, 16777216.0f}, {BlendMode_Divide, 0.5f, -0.0f, 1, 1.0f},
        {BlendMode_Divide, 0.5f, 0.25f, 0, 2.0f},       {BlendMode_Subtract, 0.25f, 0.5f, 1, 0.0f},
        {BlendMode_Subtract, 0.25f, 0.5f, 0, -0.25f},   {BlendMode_AddSub, 0.75f, 1.0f, 1, 1.0f},
        {BlendMode_Multiply, 2.0f, 2.0f, 1, 4.0f}, // Multiply never clamps
    };
    for (const Case& c : cases) {
        BlendSettings settings;
        settings.clamp = c.clamp;
        const TestImage out =
            blendTile<float>(c.mode, FormatVariant_Rgba32F, settings, {c.a, c.a, c.a, 1.0f}, {c.b, c.b, c.b, 1.0f});
        EXPECT_EQ(out.at<float>(0, 0), c.expected) << c.mode << " clamp " << c.clamp;
        EXPECT_EQ(out.at<float>(0, 3), 1.0f);
    }
    // Copied pixels (outside the crop) keep values above 1.0.
    BlendSettings settings;
    settings.clamp = 1;
    settings.crop = true;
    settings.rect[2] = 8, settings.rect[3] = 16;
    const TestImage cropped = blendTile<float>(BlendMode_Add, FormatVariant_Rgba32F, settings, {1.5f, 1.5f, 1.5f, 1.0f},
                                               {0.5f, 0.5f, 0.5f, 1.0f});
    // Inside the crop 1.5 + 0.5 = 2.0 is clamped to 1.0. At x = 12, past the right edge of 8, the
    // background's 1.5 must survive, so the clamp may touch blended pixels but not copied ones.
    EXPECT_EQ(cropped.at<float>(static_cast<uint32_t>(tiledPixelIndex(2, 2, 4)), 0), 1.0f);
    EXPECT_EQ(cropped.at<float>(static_cast<uint32_t>(tiledPixelIndex(12, 2, 4)), 0), 1.5f);
}

TEST(BlendFloat, ColourWeightsAndAlpha) {
    const TestImage half = blendTile<float>(BlendMode_Copy, FormatVariant_Rgba32F, withOpacity(0.5f),
                                            {0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 1.0f});
    // Half of the way from 0 to 1 gives colour 0.5. Alpha is the foreground's 1.0 times the
    // opacity, laid over a background alpha of 0, which is also 0.5.
    EXPECT_EQ(half.at<float>(0, 0), 0.5f);
    EXPECT_EQ(half.at<float>(0, 3), 0.5f);

    const TestImage weighed =
        blendTile<float>(BlendMode_Copy, FormatVariant_Rgba32F, withOpacity(0.5f, BlendFlag_AlphaWeight),
                         {0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 0.5f});
    // The weight is opacity times foreground alpha, 0.5 x 0.5 = 0.25. The result alpha is 0.25
    // too, so foreground alpha counts once; multiplying it in again would give 0.125.
    EXPECT_EQ(weighed.at<float>(0, 0), 0.25f);
    EXPECT_EQ(weighed.at<float>(0, 3), 0.25f);

    const TestImage over = blendTile<float>(BlendMode_PremultipliedOver, FormatVariant_Rgba32F, BlendSettings{},
                                            {1.0f, 1.0f, 1.0f, 1.0f}, {0.2f, 0.2f, 0.2f, 0.5f});
    // A premultiplied foreground is added without scaling and only the background is reduced: (1 -
    // 0.5) x 1.0 + 0.2. The sum is left as an expression so that it rounds as the kernel's
    // addition does.
    EXPECT_EQ(over.at<float>(0, 0), 0.5f + 0.2f);
    EXPECT_EQ(over.at<float>(0, 3), 1.0f);

    const TestImage alphaBlend = blendTile<float>(BlendMode_AlphaBlend, FormatVariant_Rgba32F, withOpacity(0.5f),
                                                  {0.0f, 0.5f, 1.0f, 1.0f}, {1.0f, 0.5f, 0.0f, 0.0f});
    // AlphaBlend moves alpha linearly like the colours, from 1.0 to 0.0 at half weight, giving
    // 0.5. Laying a foreground of alpha 0 over an opaque background would have left 1.0.
    EXPECT_EQ(alphaBlend.at<float>(0, 0), 0.5f);
    EXPECT_EQ(alphaBlend.at<float>(0, 3), 0.5f);
}

TEST(BlendFloat, AlphaBlendWithoutWeightIsTheForeground) {
    PatternedImages images(FormatVariant_Rgba32F, 4);
    TestImage out(4, ImageFormat_Rgba32F);
    // At full weight the linear mix reaches the foreground in all four channels, alpha included.
    // The patterned alpha runs from 0 to 1, so this also shows that a transparent foreground pixel
    // is still taken over.
    runBlend(BlendMode_AlphaBlend, FormatVariant_Rgba32F, BlendSettings{}, out, images.background, images.foreground,
             nullptr);
    EXPECT_EQ(out.bytes, images.foreground.bytes);
}

// --- 16-bit grey ---

TEST(BlendL16, ModeResults) {
    struct Case {
        uint32_t mode;
        float opacity;
        uint16_t a, b, expected;
    };
    // 0x7FFF stands for one. Half of it is 16383.5, and Copy moves 0x4000 in both directions: up
    // from 0 to 0x4000, down from 0x7FFF to 0x3FFF. Add stops at 0x7FFF and Subtract at 0. A zero
    // divisor gives 0x7FFF, even for 0 / 0, which half opacity then brings to 0x4000. Overlay is
    // tried at 0x3FFF and 0x4000, the neighbours on either side of one half.
    const Case cases[] = {
        {BlendMode_Copy, 0.5f, 0, 0x7FFF, 0x4000},
        {BlendMode_Copy, 0.5f, 0x7FFF, 0, 0x3FFF},
        {BlendMode_Add, 1, 0x6000, 0x6000, 0x7FFF},
        {BlendMode_Subtract, 1, 0x1000, 0x2000, 0},
        {BlendMode_Multiply, 1, 0x7FFF, 0x7FFF, 0x7FFF},
        {BlendMode_Multiply, 1, 0, 0x5123, 0},
        {BlendMode_Multiply, 1, 0x5123, 0, 0},
        {BlendMode_Divide, 1, 0x1234, 0, 0x7FFF},
        {BlendMode_Divide, 1, 0x1000, 0x2000, 0x4000},
        {BlendMode_Divide, 0.5f, 0, 0, 0x4000},
        {BlendMode_Overlay, 1, 0x3FFF, 0x7FFF, 0x7FFF},
        {BlendMode_Overlay, 1, 0x4000, 0, 0},
        {BlendMode_SoftLight, 1, 0, 0x3FFF, 0},
        {BlendMode_SoftLight, 1, 0, 0x1234, 0},
        {BlendMode_SoftLight, 1, 0x7FFF, 0x7FFF, 0x7FFF},
        {BlendMode_AddSub, 1, 0x2000, 0, 0},
        {BlendMode_AddSub, 1, 0x7000, 0x7FFF, 0x7FFF},
        {BlendMode_Screen, 1, 0x7FFF, 0x7FFF, 0x7FFF},
    };
    for (const Case& c : cases) {
        const TestImage out = blendTile<uint16_t>(c.mode, FormatVariant_L16, withOpacity(c.opacity), {c.a}, {c.b});
        EXPECT_EQ(out.at<uint16_t>(0), c.expected) << "mode " << c.mode << " a " << c.a << " b " << c.b;
    }
}

// --- 8-bit colour ---

TEST(BlendRgba8, ModeResults) {
    struct Case {
        uint32_t mode;
        float opacity;
        Bytes a, b, expected;
    };
    // Fractions are dropped: the halfway Copy gives 127 from 127.5 in both directions, and 128 x
    // 128 / 255 = 64.25 gives 64. A zero divisor gives 255 even at opacity 0.25, whereas 16-bit
    // grey weighs it down. AlphaBlend takes alpha from 255 halfway to 0, while the other modes
    // keep it at 255 because both inputs are opaque.
    const Case cases[] = {
        {BlendMode_Copy, 0.5f, {0, 255, 0, 255}, {255, 0, 255, 255}, {127, 127, 127, 255}},
        {BlendMode_Add, 1, {200, 100, 0, 255}, {100, 200, 0, 255}, {255, 255, 0, 255}},
        {BlendMode_Subtract, 1, {100, 200, 0, 255}, {200, 100, 0, 255}, {0, 100, 0, 255}},
        {BlendMode_Multiply, 1, {255, 128, 0, 255}, {255, 128, 77, 255}, {255, 64, 0, 255}},
        {BlendMode_Divide, 1, {37, 128, 200, 255}, {0, 255, 100, 255}, {255, 128, 255, 255}},
        {BlendMode_Divide, 0.25f, {37, 0, 0, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}},
        {BlendMode_AlphaBlend, 0.5f, {0, 0, 0, 255}, {255, 255, 255, 0}, {127, 127, 127, 127}},
        {BlendMode_Overlay, 1, {0, 255, 64, 255}, {200, 10, 255, 255}, {0, 255, 129, 255}},
        {BlendMode_Screen, 1, {0, 255, 128, 255}, {255, 0, 0, 255}, {255, 255, 128, 255}},
    };
    for (const Case& c : cases) {
        const TestImage out = blendTile<uint8_t>(c.mode, FormatVariant_Rgba8, withOpacity(c.opacity), c.a, c.b);
        EXPECT_EQ(out.pixelAt(0), c.expected) << "mode " << c.mode;
    }
}

TEST(BlendRgba8, MultiplyAtFullMaskWeight) {
    // Mask 0x7FFF on pixel 0 only, so the tile stays weighted: 255 x 128 gives 128.
    TestImage mask = maskTile(FormatVariant_Rgba8, 1.0f, 0.5f);
    // The empty rest lists repeat pixel 0's colours over the tile, so the mask alone sets pixel 0
    // apart from its neighbours.
    const TestImage out = blendTile<uint8_t>(BlendMode_Multiply, FormatVariant_Rgba8, withOpacity(1, BlendFlag_Mask),
                                             {255, 255, 255, 255}, {128, 128, 128, 255}, {}, {}, &mask);
    EXPECT_EQ(out.at<uint8_t>(0, 0), 128);
    EXPECT_EQ(out.at<uint8_t>(0, 3), 255);
}

TEST(BlendRgba8, TranslucentForegroundAlpha) {
    // Case 8 (no weights): colour F, alpha OA(aA, bA).
    const TestImage copy = blendTile<uint8_t>(BlendMode_Copy, FormatVariant_Rgba8, BlendSettings{}, {9, 9, 9, 0},
                                              {40, 50, 60, 255}, {9, 9, 9, 128}, {40, 50, 60, 128});
    // Pixel 0 lays alpha 255 over 0 and becomes opaque. Its neighbours' alpha of 128 keeps the
    // tile from being treated as an opaque copy.
    EXPECT_EQ(copy.pixelAt(0), (Bytes{40, 50, 60, 255}));
    // Alpha 128 over 128 is 128 + 128 x 127 / 255 = 191.75, stored as 191. The colour is the
    // foreground's own, with none of the background's 9 mixed in.
    EXPECT_EQ(copy.pixelAt(1), (Bytes{40, 50, 60, 191}));

    // AlphaWeight on an opaque foreground changes nothing.
    PatternedImages images(FormatVariant_Rgba8, 4);
    for (uint32_t i = 0; i < 256; ++i) images.foreground.bytes[4 * i + 3] = 255;
    TestImage plain(4, ImageFormat_Rgba8), weighed(4, ImageFormat_Rgba8);
    // An opacity of 0.4 with mask values 0.25 and 0.5 gives fractional weights, where a rounding
    // step added by the alpha factor could show. With alpha 255 that factor has to be exactly one
    // for the two tiles to match.
    runBlend(BlendMode_Add, FormatVariant_Rgba8, withOpacity(0.4f, BlendFlag_Mask), plain, images.background,
             images.foreground, &images.mask);
    runBlend(BlendMode_Add, FormatVariant_Rgba8, withOpacity(0.4f, BlendFlag_Mask | BlendFlag_AlphaWeight), weighed,
             images.background, images.foreground, &images.mask);
    EXPECT_EQ(weighed.bytes, plain.bytes);
}

// --- compositing stage ---

TEST(BlendComposite, Rgba8Copy) {
    const BlendSettings composite = withOpacity(1, BlendFlag_Composite);
    // Transparent background: the foreground's colour and alpha.
    const TestImage clear =
        blendTile<uint8_t>(BlendMode_Copy, FormatVariant_Rgba8, composite, {200, 10, 30, 0}, {40, 50, 60, 128});
    // The background's 200, 10, 30 must not show through, because a pixel of alpha 0 contributes
    // no colour to the composite.
    EXPECT_EQ(clear.pixelAt(0), (Bytes{40, 50, 60, 128}));
    // An opaque foreground pixel in a translucent tile.
    const TestImage opaque = blendTile<uint8_t>(BlendMode_Copy, FormatVariant_Rgba8, composite, {200, 10, 30, 77},
                                                {40, 50, 60, 255}, {200, 10, 30, 77}, {40, 50, 60, 100});
    // The background alpha of 77 drops out under an opaque foreground. The neighbours' alpha of
    // 100 makes sure this pixel goes through the blend for translucent tiles.
    EXPECT_EQ(opaque.pixelAt(0), (Bytes{40, 50, 60, 255}));
}

TEST(BlendComposite, OpaqueForegroundMixesByBackgroundAlpha) {
    const BlendSettings composite = withOpacity(1, BlendFlag_Composite);
    // Background alpha 255: the mode result m; 0: the foreground's colour. Alpha 255.
    const TestImage solid = blendTile<uint8_t>(BlendMode_Multiply, FormatVariant_Rgba8, composite, {255, 128, 100, 255},
                                               {128, 128, 255, 255});
    // The three products with one are 255 x 128 giving 128 and 100 x 255 giving 100; in between,
    // 128 x 128 / 255 gives 64.
    EXPECT_EQ(solid.pixelAt(0), (Bytes{128, 64, 100, 255}));
    const TestImage clear = blendTile<uint8_t>(BlendMode_Multiply, FormatVariant_Rgba8, composite, {255, 128, 100, 0},
                                               {128, 128, 255, 255});
    EXPECT_EQ(clear.pixelAt(0), (Bytes{128, 128, 255, 255}));

    const TestImage solidF = blendTile<float>(BlendMode_Multiply, FormatVariant_Rgba32F, composite,
                                              {1.0f, 0.5f, 0.25f, 1.0f}, {0.5f, 0.5f, 1.0f, 1.0f});
    // Channel 1 shows the product, 0.5 x 0.5 = 0.25, where the foreground alone would have given
    // 0.5.
    EXPECT_EQ(solidF.at<float>(0, 1), 0.25f);
    EXPECT_EQ(solidF.at<float>(0, 3), 1.0f);
    const TestImage clearF = blendTile<float>(BlendMode_Multiply, FormatVariant_Rgba32F, composite,
                                              {1.0f, 0.5f, 0.25f, 0.0f}, {0.5f, 0.5f, 1.0f, 1.0f});
    // Channel 2 tells the two apart: the foreground is 1.0 while the product would be 0.25.
    EXPECT_EQ(clearF.at<float>(0, 2), 1.0f);
}

TEST(BlendComposite, TransparentPixelInTranslucentTile) {
    const BlendSettings composite = withOpacity(1, BlendFlag_Composite);
    // The other pixels have foreground alpha 128, so the tile is not wholly transparent and cannot
    // be handed back as the background; pixel 0 has to pass through the compositing arithmetic.
    const TestImage bytes = blendTile<uint8_t>(BlendMode_Add, FormatVariant_Rgba8, composite, {90, 80, 70, 0},
                                               {10, 20, 30, 0}, {90, 80, 70, 0}, {10, 20, 30, 128});
    EXPECT_EQ(bytes.pixelAt(0), (Bytes{90, 80, 70, 0})); // the background's colour
    const TestImage floats =
        blendTile<float>(BlendMode_Add, FormatVariant_Rgba32F, composite, {0.75f, 0.5f, 0.25f, 0.0f},
                         {0.1f, 0.2f, 0.3f, 0.0f}, {0.75f, 0.5f, 0.25f, 0.0f}, {0.1f, 0.2f, 0.3f, 0.5f});
    // Both alphas are 0, so nothing is left to give a colour. The float format yields zero in all
    // channels where the 8-bit format keeps the background's colour, a difference that callers
    // comparing the two must expect.
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(floats.at<float>(0, c), 0.0f) << c;
}

TEST(BlendComposite, WeightStrideZeroServesTheWholeTile) {
    TestImage a(4, ImageFormat_Rgba8), b(4, ImageFormat_Rgba8);
    for (uint32_t i = 0; i < 256; ++i) {
        // Background alpha falls as foreground alpha rises, so the tile runs from an opaque
        // background under a transparent foreground to the reverse, with a different pair at each
        // pixel.
        a.set<uint8_t>(i, {static_cast<uint8_t>(i), 100, 200, static_cast<uint8_t>(255 - i)});
        b.set<uint8_t>(i, {50, static_cast<uint8_t>(i), 150, static_cast<uint8_t>(i)});
    }
    // With stride 0 the same eight words are read again for the whole tile; with stride 1 the
    // pointer advances, so a full 256 words must be present. Filling both with one value makes the
    // two forms comparable.
    alignas(16) uint16_t vector[8], perPixel[256];
    std::fill(vector, vector + 8, uint16_t(0x2345));
    std::fill(perPixel, perPixel + 256, uint16_t(0x2345));
    for (int32_t mode : {0, 1}) {
        TestImage shared(4, ImageFormat_Rgba8), advancing(4, ImageFormat_Rgba8);
        compositeBlendAlphaRgba8(0xA, mode, shared.bytes.data(), a.bytes.data(), b.bytes.data(), vector, 0);
        compositeBlendAlphaRgba8(0xA, mode, advancing.bytes.data(), a.bytes.data(), b.bytes.data(), perPixel, 1);
        EXPECT_EQ(shared.bytes, advancing.bytes) << mode;
        // With stride 1 each pixel has its own weight.
        perPixel[8] = 0;
        TestImage varied(4, ImageFormat_Rgba8);
        compositeBlendAlphaRgba8(0xA, mode, varied.bytes.data(), a.bytes.data(), b.bytes.data(), perPixel, 1);
        // The shared value is put back so that the second mode starts from uniform weights again.
        perPixel[8] = 0x2345;
        EXPECT_NE(Bytes(varied.pixel(8), varied.pixel(9)), Bytes(advancing.pixel(8), advancing.pixel(9)));
        // The range covers pixels 9 to 255, with pixel 256 as the end pointer, and shows that the
        // changed weight did not spill into later pixels.
        EXPECT_EQ(Bytes(varied.pixel(9), varied.pixel(256)), Bytes(advancing.pixel(9), advancing.pixel(256)));
    }
}

// Equal bits, or NaN on both sides: where two NaNs meet in an operation,
// which one the result carries depends on the order the compiler gives the
// operands of a commutative instruction, so NaN payloads and signs are not
// held to one form.
bool sameBitsOrBothNan(float x, float y) {
    // Comparing bits keeps 0 and -0 apart, which a float comparison would treat as equal.
    return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y) || (std::isnan(x) && std::isnan(y));
}

// The Copy compositing of RGBA32F tiles in 256-bit vectors gives the bits
// of the 128-bit loop in every case, for weights per pixel and one weight
// vector for the tile (four different weights), into cached and streamed
// stores, over tiles whose channels and alphas take the edges: 0, -0, 1,
// NaN, infinities, subnormals and values past 0..1.
TEST(BlendComposite, WideAndNarrowCopyLoopsAgree) {
    if (!processorHasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
    // The check comes before the direct calls below, so on a processor with AVX2 the test cannot
    // pass while the wide path reports itself as not in use.
    ASSERT_TRUE(compositesWide());
    constexpr uint32_t kFloats = 4 * kBlendTilePixels;
    const float edges[] = {0.0f, -0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           1e-40f, 1e-8f, 2.5f, -0.75f};
    // A fixed seed makes a failing trial repeat in the same build. The trial and float indices in
    // the message are then enough to find the inputs again.
    std::mt19937 random(44);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<size_t> pick(0, std::size(edges) - 1);
    // One in five values an edge, the rest in 0..1.
    const auto value = [&] { return random() % 5 == 0 ? edges[pick(random)] : unit(random); };
    // The 32-byte alignment is required: aligned and streaming 256-bit stores fault on an address
    // that is not a multiple of 32.
    alignas(32) float background[kFloats], foreground[kFloats], weights[kBlendTilePixels];
    alignas(32) float narrow[kFloats], wide[kFloats];
    // Copy has no mode result to compute, so the callback the narrow loop asks for leaves its
    // output argument untouched.
    const auto none = [](uint32_t, const Sse2Lanes::Channels&, const Sse2Lanes::Channels&, Sse2Lanes::Channels&) {};
    uint64_t tilesCompared = 0;
    for (int trial = 0; trial < 40; ++trial) {
        for (uint32_t i = 0; i < kFloats; ++i) {
            background[i] = value();
            foreground[i] = value();
        }
        for (float& weight : weights) weight = value();
        // Four cases, two strides and two kinds of store make 16 comparisons per trial on the same
        // random inputs.
        for (const uint32_t caseFlags : {0u, 2u, 8u, 0xAu})
            for (const uint32_t stride : {0u, 1u})
                for (const bool stream : {false, true}) {
                    // The two outputs start with different values, so a float that either loop
                    // fails to write shows up as a mismatch instead of matching by chance.
                    std::fill(std::begin(narrow), std::end(narrow), 7.0f);
                    std::fill(std::begin(wide), std::end(wide), 9.0f);
                    // The narrow loop takes its case as a template argument. This helper turns the
                    // runtime flags into a type whose value is a compile-time constant, which the
                    // generic lambda reads back through decltype.
                    withCompositeCase(caseFlags, [&](auto compositeCase) {
                        constexpr uint32_t Case = decltype(compositeCase)::value;
                        compositePixelsRgba32F<Sse2Lanes, true, Case>(CachedStores{}, narrow, background,
                                                                      foreground, weights, stride, none);
                    });
                    compositeCopyRgba32FWide(caseFlags, stream, wide, background, foreground, weights, stride);
                    // Streaming stores are weakly ordered, so the fence completes them before the
                    // output is read.
                    _mm_sfence();
                    for (uint32_t i = 0; i < kFloats; ++i)
                        ASSERT_TRUE(sameBitsOrBothNan(narrow[i], wide[i]))
                            << "trial " << trial << ", case " << caseFlags << ", stride " << stride << ", stream "
                            << stream << ", float " << i << ": " << narrow[i] << " against " << wide[i] << " (0x"
                            << std::hex << std::bit_cast<uint32_t>(narrow[i]) << " against 0x"
                            << std::bit_cast<uint32_t>(wide[i]) << std::dec << ")";
                    ++tilesCompared;
                }
    }
    // 40 trials of 16 comparisons are 640 tiles. The count guards against a loop that runs fewer
    // times than intended and passes without having compared anything.
    EXPECT_EQ(tilesCompared, 40u * 4 * 2 * 2);
}

// The same loop with every per-pixel weight different shows that the wide
// loop reads each pixel's own weight (not a neighbour's) in its lane order.
TEST(BlendComposite, WideCopyLoopTakesEachPixelsOwnWeight) {
    if (!processorHasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
    ASSERT_TRUE(compositesWide());
    constexpr uint32_t kFloats = 4 * kBlendTilePixels;
    alignas(32) float background[kFloats], foreground[kFloats], weights[kBlendTilePixels], out[kFloats];
    for (uint32_t i = 0; i < kBlendTilePixels; ++i) {
        for (uint32_t c = 0; c < 4; ++c) {
            // A black opaque background under a white opaque foreground turns the output colour
            // into a direct readout of the weight.
            background[4 * i + c] = c == 3 ? 1.0f : 0.0f;
            foreground[4 * i + c] = 1.0f;
        }
        // Neighbouring weights differ by 1/256, so the value found at a pixel names the weight
        // that was read: pixel 5 must show 0.01953125, and 0.0234375 would mean it took pixel 6's.
        weights[i] = float(i) / 256.0f; // exact in binary
    }
    compositeCopyRgba32FWide(CompositeCase_Weight, false, out, background, foreground, weights, 1);
    // Opaque background under an opaque foreground of weight w: colour
    // (1 w + 0) / 1 = w, alpha (1 - 1) w + 1 = 1.
    for (uint32_t i = 0; i < kBlendTilePixels; ++i) {
        EXPECT_EQ(out[4 * i], weights[i]) << i;
        EXPECT_EQ(out[4 * i + 3], 1.0f) << i;
    }
}

// Float add (clamped and not) and multiply of RGBA32F tiles without
// weights in 256-bit vectors give the bits of the 128-bit body, into cached
// and streamed stores, over channels and alphas at the edges (0, -0, 1,
// NaN, infinities, subnormals, values past 0..1); and pixel 0, set by
// hand, holds the values worked out below.
TEST(BlendPlain, WideAndNarrowAddAndMultiplyAgree) {
    if (!processorHasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
    ASSERT_TRUE(plainBlendsWide());
    constexpr uint32_t kFloats = 4 * kBlendTilePixels;
    const float edges[] = {0.0f, -0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           1e-40f, 1e-8f, 2.5f, -0.75f};
    std::mt19937 random(45);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<size_t> pick(0, std::size(edges) - 1);
    const auto value = [&] { return random() % 5 == 0 ? edges[pick(random)] : unit(random); };
    alignas(32) float background[kFloats], foreground[kFloats], narrow[kFloats], wide[kFloats];
    struct Case {
        int32_t mode;
        bool clamp;
        float pixel0[4]; // (0.25, 0.5, 0.75, 0.5) with (0.5, 0.25, 0.5, 0.5); alpha (1 - 0.5) 0.5 + 0.5
    };
    // The channel sums are 0.75, 0.75 and 1.25, so the clamp changes only the third. The products
    // 0.125, 0.125 and 0.375 are below one and the same with the flag on or off. Foreground alpha
    // 0.5 does not scale the colours, since these tiles are blended without weights.
    const Case cases[] = {{BlendMode_Add, false, {0.75f, 0.75f, 1.25f, 0.75f}},
                          {BlendMode_Add, true, {0.75f, 0.75f, 1.0f, 0.75f}},
                          {BlendMode_Multiply, false, {0.125f, 0.125f, 0.375f, 0.75f}},
                          {BlendMode_Multiply, true, {0.125f, 0.125f, 0.375f, 0.75f}}};
    uint64_t tilesCompared = 0;
    for (int trial = 0; trial < 40; ++trial) {
        for (uint32_t i = 0; i < kFloats; ++i) {
            background[i] = value();
            foreground[i] = value();
        }
        const float a0[4] = {0.25f, 0.5f, 0.75f, 0.5f}, b0[4] = {0.5f, 0.25f, 0.5f, 0.5f};
        // Pixel 0 is overwritten after the random fill in each trial, so its inputs are known
        // while the rest of the tile stays random.
        std::copy(a0, a0 + 4, background);
        std::copy(b0, b0 + 4, foreground);
        for (const Case& blend : cases)
            for (const bool stream : {false, true}) {
                std::fill(std::begin(narrow), std::end(narrow), 7.0f);
                std::fill(std::begin(wide), std::end(wide), 9.0f);
                // The narrow body writes with cached stores for both values of stream, and so
                // serves as the fixed point that both kinds of wide store are compared with.
                blendPlainRgba32FNarrow(blend.mode, blend.clamp, false, narrow, background, foreground);
                blendPlainRgba32FWide(blend.mode, blend.clamp, stream, wide, background, foreground);
                _mm_sfence();
                // The wide result is checked against the hand-computed numbers first. The bitwise
                // comparison that follows includes pixel 0, so the narrow body is held to the same
                // numbers, and the two cannot pass by sharing one mistake there.
                for (uint32_t c = 0; c < 4; ++c)
                    ASSERT_EQ(wide[c], blend.pixel0[c]) << "mode " << blend.mode << ", channel " << c;
                for (uint32_t i = 0; i < kFloats; ++i)
                    ASSERT_TRUE(sameBitsOrBothNan(narrow[i], wide[i]))
                        << "trial " << trial << ", mode " << blend.mode << ", clamp " << blend.clamp << ", stream "
                        << stream << ", float " << i << ": " << narrow[i] << " against " << wide[i] << " (0x"
                        << std::hex << std::bit_cast<uint32_t>(narrow[i]) << " against 0x"
                        << std::bit_cast<uint32_t>(wide[i]) << std::dec << ")";
                ++tilesCompared;
            }
    }
    // 40 trials of four cases and two kinds of store give 320 compared tiles.
    EXPECT_EQ(tilesCompared, 40u * 4 * 2);
}

} // namespace
