// The kind 12 shape kernels (slots 0-7): every shape in every format and
// mode against the scalar reference, bit for bit, on random records that
// cross every edge; band splitting; and the values a reader can check by
// hand (shape values at the centre and the rim, saturation, union alpha,
// over).
#include "engine/cpu/kernels/pattern/pattern_kernels.h"
#include "tests/engine/cpu/kernels/pattern/pattern_test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

// Draws analytic shapes with the pattern shape kernels and checks the pixels. The second mode lies
// four slots after the first: the first adds, the second takes the larger value for grey formats
// and lays the sample over the destination for colour ones. One group of tests compares kernel and
// scalar reference on random records, or compares two runs that must agree, by whole-image
// comparison. The others draw one or two simple records and read single pixels; the shape value
// tests go through a helper that draws into a zeroed float image, where the add kernel leaves the
// bare shape value.
ImageKernelId shapeKernel(uint32_t format, bool second) {
    return kPatternShapeKernels + (second ? 4 : 0) + formatVariant(format);
}

// One record at the centre of pixel (x0, y0) of an L32F image of zeros:
// u = uOrigin, v = vOrigin there; returns what the add kernel wrote (P + O
// at intensity 1).
float shapeValueAt(uint32_t shape, float u, float v, float parameter) {
    OwnedImage image(4, 4, ImageFormat_L32F);
    std::memset(image.bytes(), 0, image.size());
    // Zeroed steps make u and v constant over the whole box, so the result does not depend on
    // which of its pixels is read. The red, green and blue left at 0 do not matter for a grey
    // image; colour[3] is the intensity.
    PatternSplatRecord r{};
    r.colour[3] = 1.0f;
    r.x0 = 4;
    r.y0 = 4;
    // The box ends are inclusive: 4 to 7 is one whole 4x4 block, the granularity that squareRecord
    // also widens to.
    r.x1 = 7;
    r.y1 = 7;
    r.uOrigin = u;
    r.vOrigin = v;
    r.shapeParameter = parameter;
    PatternJobWords words{&r, &r + 1, 0, 16, shape};
    runPatternJob(shapeKernel(ImageFormat_L32F, false), image.get(), words);
    // The image started at 0 and float grey is not clamped, so values above 1 or below 0 come back
    // unchanged.
    return pixelOf<float>(image, 4, 4);
}

} // namespace

TEST(PatternShapeKernels, EveryShapeFormatAndModeMatchesTheReference) {
    std::mt19937 random(77);
    for (uint32_t shape = 0; shape < PatternShape_Count; ++shape) {
        for (uint8_t format : kPatternFormats) {
            for (bool second : {false, true}) {
                // Wild records carry intensities and parameters outside 0 to 1. The parity gives
                // each shape one wild and one tame mode, swapped for the next shape; Rgba8 gets
                // tame ones throughout.
                const bool wild = format != ImageFormat_Rgba8 && (shape + second) % 2 == 0;
                // The size matches the 64x32 images below. Boxes start anywhere from 1.5 sizes
                // before the image to 2.5 sizes along it, so many cross an edge or miss the image.
                const auto records = randomRecords(random, 60, 64, 32, wild);
                OwnedImage actual(6, 5, format), expected(6, 5, format);
                actual.fillRandom(shape * 8 + format, true);
                // Both modes read the destination, so the two runs need the same starting bytes.
                std::memcpy(expected.bytes(), actual.bytes(), actual.size());
                const PatternJobWords words{records.data(), records.data() + records.size(), 0, 0, shape};
                runPatternBands(shapeKernel(format, second), actual.get(), words, bandsInOrder(64));
                runPatternBands(shapeKernel(format, second), expected.get(), words, bandsInOrder(64),
                                patternShapeReferenceKernel);
                ASSERT_EQ(firstDifference(actual, expected), -1)
                    << "shape " << shape << " format " << int(format) << " second mode " << second;
            }
        }
    }
}

// Bands are independent: any order of the bands, and bands past the right
// edge (which land on their columns modulo the width), give the same image.
TEST(PatternShapeKernels, BandOrderAndBandsPastTheEdgeDoNotChangeTheResult) {
    std::mt19937 random(5);
    const auto records = randomRecords(random, 80, 64, 64, false);
    for (uint8_t format : kPatternFormats) {
        OwnedImage inOrder(6, 6, format), shuffled(6, 6, format);
        inOrder.fillRandom(format);
        std::memcpy(shuffled.bytes(), inOrder.bytes(), inOrder.size());
        // The second mode is the harder case, since for colour formats the result depends on the
        // order of the records. The order of bands still must not matter: no two of these bands
        // share a column, and each walks the whole list in its own order.
        const PatternJobWords words{records.data(), records.data() + records.size(), 0, 0, PatternShape_Bell};
        runPatternBands(shapeKernel(format, true), inOrder.get(), words, {0, 1, 2, 3});
        runPatternBands(shapeKernel(format, true), shuffled.get(), words, {2, 0, 3, 1});
        EXPECT_EQ(firstDifference(inOrder, shuffled), -1) << int(format);
    }
    // A record at columns 64-79 of a 64-wide image, drawn by the band that
    // covers them, lands on columns 0-15.
    const PatternSplatRecord r = squareRecord(64, 0, 80, 16, 0, {1, 1, 1, 1}, 0);
    OwnedImage past(6, 6, ImageFormat_L32F), wrapped(6, 6, ImageFormat_L32F);
    std::memset(past.bytes(), 0, past.size());
    std::memset(wrapped.bytes(), 0, wrapped.size());
    runPatternJob(shapeKernel(ImageFormat_L32F, false), past.get(), {&r, &r + 1, 64, 80, PatternShape_Square});
    PatternSplatRecord shifted = r;
    // Only the box moves. The origins are relative to x0, so the shape inside the box stays the
    // same.
    shifted.x0 -= 64;
    shifted.x1 -= 64;
    runPatternJob(shapeKernel(ImageFormat_L32F, false), wrapped.get(), {&shifted, &shifted + 1, 0, 16, 0});
    EXPECT_EQ(firstDifference(past, wrapped), -1);
    // Two untouched images would also compare equal; this shows that something was drawn.
    EXPECT_EQ(pixelOf<float>(past, 0, 0), 1.0f);
}

TEST(PatternShapeKernels, AnEmptyListOrARecordOutsideTheBandChangesNothing) {
    const PatternSplatRecord r = squareRecord(20, 4, 28, 12, 0, {1, 1, 1, 1}, 0);
    OwnedImage image(5, 5, ImageFormat_L32F), before(5, 5, ImageFormat_L32F);
    // Random contents instead of zeros, so that a stray write of 0 would show too.
    image.fillRandom(3);
    std::memcpy(before.bytes(), image.bytes(), image.size());
    // The end pointer is exclusive, so equal pointers make an empty list. The job after it has a
    // record at columns 20 to 27, outside the band 0 to 15.
    runPatternJob(shapeKernel(ImageFormat_L32F, false), image.get(), {&r, &r, 0, 32, 0});
    runPatternJob(shapeKernel(ImageFormat_L32F, false), image.get(), {&r, &r + 1, 0, 16, 0});
    EXPECT_EQ(firstDifference(image, before), -1);
    // A shape index outside the table splats nothing either.
    runPatternJob(shapeKernel(ImageFormat_L32F, false), image.get(), {&r, &r + 1, 16, 32, PatternShape_Count});
    // This time the band did cover the record, so the shape index alone kept the image unchanged.
    EXPECT_EQ(firstDifference(image, before), -1);
}

TEST(PatternShapeKernels, ARecordStraddlingTheBandChangesOnlyItsColumnsInside) {
    // Covers columns 8 to 23; the band begins at 16, so 16 to 23 are drawn and 8 to 15 are left
    // for another band.
    const PatternSplatRecord r = squareRecord(8, 0, 24, 16, 0, {1, 1, 1, 1}, 0);
    OwnedImage image(5, 5, ImageFormat_L32F);
    std::memset(image.bytes(), 0, image.size());
    runPatternJob(shapeKernel(ImageFormat_L32F, false), image.get(), {&r, &r + 1, 16, 32, PatternShape_Square});
    for (uint32_t x = 0; x < 32; ++x)
        EXPECT_EQ(pixelOf<float>(image, x, 8), x >= 16 && x < 24 ? 1.0f : 0.0f) << x;
}

TEST(PatternShapeKernels, RowsPastTheBottomOrAboveTheTopWrap) {
    OwnedImage image(4, 5, ImageFormat_L32F);
    std::memset(image.bytes(), 0, image.size());
    // Rows -4 to 3 and 28 to 35 of a 32-row image.
    const PatternSplatRecord records[2] = {squareRecord(0, -4, 4, 4, 0, {1, 1, 1, 1}, 0),
                                           squareRecord(4, 28, 8, 36, 0, {1, 1, 1, 1}, 0)};
    runPatternJob(shapeKernel(ImageFormat_L32F, false), image.get(), {records, records + 2, 0, 16, 0});
    for (uint32_t y = 0; y < 32; ++y) {
        // Modulo 32, rows -4 to -1 become 28 to 31 and rows 32 to 35 become 0 to 3, so both
        // records end up on the same eight rows. Column 1 tests the first, column 5 the second.
        const bool top = y < 4 || y >= 28;
        EXPECT_EQ(pixelOf<float>(image, 1, y), top ? 1.0f : 0.0f) << y;
        EXPECT_EQ(pixelOf<float>(image, 5, y), top ? 1.0f : 0.0f) << y;
    }
}

TEST(PatternShapeValues, AtTheCentre) {
    // A power of two, so that the expected sums below are exact and can be compared with
    // EXPECT_EQ.
    const float p = 0.25f;
    for (uint32_t shape : {0, 1, 2, 3, 5, 6, 10, 11, 13, 14, 9})
        EXPECT_EQ(shapeValueAt(shape, 0, 0, p), 1.0f) << shape;
    // The peak stays 2^-16 short of 1, although the same shape reaches exactly 0 on the rim.
    EXPECT_EQ(shapeValueAt(PatternShape_Gaussian, 0, 0, p), 1.0f - 0x1p-16f);
    EXPECT_EQ(shapeValueAt(PatternShape_SoftSquare, 0, 0, 0.5f), 1.0f);
    // 0.5 - 0.125 = 0.375 here: a larger parameter lowers this shape's centre, while it raises
    // that of the offset ramp (0.75) and the hemisphere (1.25).
    EXPECT_EQ(shapeValueAt(PatternShape_RampSquare, 0, 0, p), 0.5f - 0.5f * p);
    EXPECT_EQ(shapeValueAt(PatternShape_FadingRing, 0, 0, p), 0.0f);
    EXPECT_EQ(shapeValueAt(PatternShape_OffsetRampSquare, 0, 0, p), 0.5f + p);
    EXPECT_EQ(shapeValueAt(PatternShape_Hemisphere, 0, 0, p), 1.0f + p);
}

TEST(PatternShapeValues, OnTheRimAndOutside) {
    for (uint32_t shape : {2, 3, 4, 5, 9, 10, 11, 12, 14, 16})
        EXPECT_EQ(shapeValueAt(shape, 1.0f, 0.0f, 0.0f), 0.0f) << shape;
    EXPECT_EQ(shapeValueAt(PatternShape_Square, 1.0f, 1.0f, 0), 1.0f) << "the rim counts as inside";
    EXPECT_EQ(shapeValueAt(PatternShape_Disc, 0.0f, 1.0f, 0), 1.0f);
    // Paired with the line above: radius 1 is still inside, the smallest step beyond is not.
    EXPECT_EQ(shapeValueAt(PatternShape_Disc, 0.0f, 1.0001f, 0), 0.0f);
    // The offset applies within the square alone, so outside it the value is 0 and not 0.25. The
    // hemisphere below differs: it adds its parameter even in the corner of the box.
    EXPECT_EQ(shapeValueAt(PatternShape_OffsetRampSquare, 1.5f, 0.0f, 0.25f), 0.0f);
    EXPECT_EQ(shapeValueAt(PatternShape_Hemisphere, 1.5f, 1.5f, 0.25f), 0.25f) << "lifts the whole box";
    EXPECT_EQ(shapeValueAt(PatternShape_Capsule, 1.01f, 0.0f, 2.0f), 0.0f) << "cut at |u| > 1";
    EXPECT_GT(shapeValueAt(PatternShape_Capsule, 0.99f, 0.0f, 2.0f), 0.9f);
    // p = 0: a ramp only 2^-11 wide at the edges.
    EXPECT_EQ(shapeValueAt(PatternShape_SoftSquare, 0.0f, 1.0f, 0.0f), 0.0f);
    // The ramp starts at 1 - 2^-11, about 0.99951. 0.9995 lies just before it and keeps the full
    // value, while 0.9998 falls within it and must give something strictly between 0 and 1.
    EXPECT_EQ(shapeValueAt(PatternShape_SoftSquare, 0.0f, 0.9995f, 0.0f), 1.0f);
    const float ramp = shapeValueAt(PatternShape_SoftSquare, 0.0f, 0.9998f, 0.0f);
    EXPECT_GT(ramp, 0.0f);
    EXPECT_LT(ramp, 1.0f);
}

TEST(PatternShapeValues, TheGaussianFallsToZeroAndTheRingPeaksAtAThird) {
    // 0.36 + 0.64 = 1: a point on the rim away from both axes.
    EXPECT_EQ(shapeValueAt(PatternShape_Gaussian, 0.6f, 0.8f, 0), 0.0f);
    // Higher than the shape's peak, so the first sample passes the comparison.
    float previous = 2.0f;
    // 1/64 is exact in binary, so the sum reaches 1 without error and the rim itself is tested.
    for (float r = 0.0f; r <= 1.0f; r += 1.0f / 64) {
        const float value = shapeValueAt(PatternShape_Gaussian, r, 0, 0);
        EXPECT_GE(value, 0.0f);
        EXPECT_LE(value, previous) << r;
        previous = value;
    }
    // With p above 1 the fade keeps the whole ring: 6.75 t (t - 1)^2, 1 at t = 1/3.
    EXPECT_NEAR(shapeValueAt(PatternShape_FadingRing, 0, std::sqrt(1.0f / 3.0f), 2.0f), 1.0f, 1e-5f);
    // Stripes: cos 2 pi f u with f = 1.5 at p = 0: -1 at u = 1/3 (a half
    // period), so the striped paraboloid is 0 there.
    EXPECT_NEAR(shapeValueAt(PatternShape_StripedParaboloid, 1.0f / 3.0f, 0, 0), 0.0f, 1e-6f);
}

TEST(PatternShapeKernels, Grey16BitAddSaturatesAndNeverGoesBelowZero) {
    OwnedImage image(4, 4, ImageFormat_L16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<int16_t>(image, x, y, 30000);
    // Lift and sink use separate halves of the top rows, columns 0 to 7 and 8 to 15, so neither
    // result affects the other. The lift adds full scale to 30000 and must stop at 32767.
    const PatternSplatRecord lift = squareRecord(0, 0, 8, 8, 0, {1, 1, 1, 1}, 0);
    // At the centre this shape is 0.5 + p = -1.5, which takes away more than the 30000 that is
    // there; the sum must stop at 0 although the format is signed.
    PatternSplatRecord sink = squareRecord(8, 0, 16, 8, 0, {1, 1, 1, 1}, -2.0f);
    runPatternJob(shapeKernel(ImageFormat_L16, false), image.get(), {&lift, &lift + 1, 0, 16, PatternShape_Square});
    EXPECT_EQ(pixelOf<int16_t>(image, 3, 3), 32767);
    runPatternJob(shapeKernel(ImageFormat_L16, false), image.get(),
                  {&sink, &sink + 1, 0, 16, PatternShape_OffsetRampSquare});
    EXPECT_EQ(pixelOf<int16_t>(image, 12, 3), 0) << "a negative offset darkens down to 0";
    // Max keeps the larger, signed.
    const PatternSplatRecord half = squareRecord(0, 8, 16, 16, 0, {1, 1, 1, 0.5f}, 0);
    // Uses rows 8 to 15, which the two add jobs left at 30000.
    runPatternJob(shapeKernel(ImageFormat_L16, true), image.get(), {&half, &half + 1, 0, 16, PatternShape_Square});
    EXPECT_EQ(pixelOf<int16_t>(image, 3, 12), 30000);
    setPixel<int16_t>(image, 4, 12, 100);
    runPatternJob(shapeKernel(ImageFormat_L16, true), image.get(), {&half, &half + 1, 0, 16, PatternShape_Square});
    // Half of 32767 is 16383.5 and the fraction is dropped. The same sample lost to 30000 above
    // and wins against 100 here.
    EXPECT_EQ(pixelOf<int16_t>(image, 4, 12), 16383);
}

TEST(PatternShapeKernels, FloatGreyNeitherClampsNorSaturates) {
    OwnedImage image(4, 4, ImageFormat_L32F);
    std::memset(image.bytes(), 0, image.size());
    // An intensity of 3 is added twice: 6 shows that neither the sample nor the sum is cut off at
    // 1.
    const PatternSplatRecord r = squareRecord(0, 0, 16, 16, 0, {1, 1, 1, 3.0f}, 0);
    for (int i = 0; i < 2; ++i)
        runPatternJob(shapeKernel(ImageFormat_L32F, false), image.get(), {&r, &r + 1, 0, 16, PatternShape_Square});
    EXPECT_EQ(pixelOf<float>(image, 7, 7), 6.0f);
    setPixel<float>(image, 2, 2, std::nanf(""));
    // The second mode takes the larger value, but a comparison with NaN is false, so the sample 3
    // does not replace it.
    runPatternJob(shapeKernel(ImageFormat_L32F, true), image.get(), {&r, &r + 1, 0, 16, PatternShape_Square});
    EXPECT_TRUE(std::isnan(pixelOf<float>(image, 2, 2))) << "a NaN on either side leaves the destination";
}

TEST(PatternShapeKernels, Rgba8AddRoundsToNearestAndUnitesAlpha) {
    OwnedImage image(4, 4, ImageFormat_Rgba8);
    std::memset(image.bytes(), 0, image.size());
    // With red in the lowest byte the channels become 0x80, 0xFF and 0x33, and the full intensity
    // gives alpha 0xFF: together 0xFF33FF80.
    const PatternSplatRecord r = squareRecord(0, 0, 16, 16, 0, {0.5f, 1.0f, 0.2f, 1.0f}, 0);
    runPatternJob(shapeKernel(ImageFormat_Rgba8, false), image.get(), {&r, &r + 1, 0, 16, PatternShape_Square});
    // 255 x channel rounded to nearest, halves up: 127.5 -> 128, 51 -> 51.
    EXPECT_EQ(pixelOf<uint32_t>(image, 5, 5), 0xFF33FF80u);
    runPatternJob(shapeKernel(ImageFormat_Rgba8, false), image.get(), {&r, &r + 1, 0, 16, PatternShape_Square});
    // Alphas unite as a + b - ab, here 1 + 1 - 1, so they cannot pass 1.
    EXPECT_EQ(pixelOf<uint32_t>(image, 5, 5) >> 24, 255u) << "a second full splat keeps alpha at 255";
    // Red passes 255 on the second add and must stop there; a wrapped byte would come out near 0
    // or carry into green.
    EXPECT_EQ(pixelOf<uint32_t>(image, 5, 5) & 0xFF, 255u);
}

TEST(PatternShapeKernels, Rgba8OverReplacesAtFullCoverageAndKeepsAtZeroIntensity) {
    OwnedImage image(4, 4, ImageFormat_Rgba8);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<uint32_t>(image, x, y, 0x80402010u);
    // With zero intensity the sample has no weight, so white must leave all four bytes as they
    // were, including the alpha of 0x80.
    const PatternSplatRecord none = squareRecord(0, 0, 16, 16, 0, {1, 1, 1, 0.0f}, 0);
    runPatternJob(shapeKernel(ImageFormat_Rgba8, true), image.get(), {&none, &none + 1, 0, 16, PatternShape_Square});
    EXPECT_EQ(pixelOf<uint32_t>(image, 9, 9), 0x80402010u);
    const PatternSplatRecord full = squareRecord(0, 0, 16, 16, 0, {0.2f, 0.6f, 1.0f, 1.0f}, 0);
    runPatternJob(shapeKernel(ImageFormat_Rgba8, true), image.get(), {&full, &full + 1, 0, 16, PatternShape_Square});
    // 0.2 x 255 = 51 = 0x33 and 0.6 x 255 = 153 = 0x99; blue and alpha are full. Nothing of the
    // old colour or its half alpha remains.
    EXPECT_EQ(pixelOf<uint32_t>(image, 9, 9), 0xFFFF9933u);
}

TEST(PatternShapeKernels, FloatColourAddOverAnOpaqueDestinationKeepsAlphaOne) {
    OwnedImage image(4, 4, ImageFormat_Rgba32F);
    std::vector<float> pixel = {0.1f, 0.2f, 0.3f, 1.0f};
    // 256 is the pixel count of a 16x16 image; with identical pixels the tile order does not
    // matter.
    for (uint32_t i = 0; i < 256; ++i) std::memcpy(image.bytes() + 16 * i, pixel.data(), 16);
    const PatternSplatRecord r = squareRecord(0, 0, 16, 16, 0, {0.5f, 0.5f, 0.5f, 0.5f}, 0);
    runPatternJob(shapeKernel(ImageFormat_Rgba32F, false), image.get(), {&r, &r + 1, 0, 16, PatternShape_Disc});
    float out[4];
    std::memcpy(out, image.bytes() + 16 * tiledPixelIndex(8, 8, 4), 16);
    // Uniting gives 1 + 0.5 - 1 x 0.5 = 1, where a plain sum would give 1.5.
    EXPECT_EQ(out[3], 1.0f);
    // Add leaves the destination's colour at full weight: 0.1 plus colour 0.5 times intensity 0.5.
    // Pixel (8, 8) is near the centre of the disc, so the shape value is 1.
    EXPECT_EQ(out[0], 0.1f + 0.25f);
}

// Over depends on the order of the list: the later record lies on top.
TEST(PatternShapeKernels, OverLaysLaterRecordsOnTop) {
    OwnedImage image(4, 4, ImageFormat_Rgba32F);
    std::memset(image.bytes(), 0, image.size());
    // Red first, then blue, both opaque and covering the whole image. The kernel must go through
    // the list from first to last: reversed, the pixel would end up red.
    const PatternSplatRecord records[2] = {squareRecord(0, 0, 16, 16, 0, {1, 0, 0, 1}, 0),
                                           squareRecord(0, 0, 16, 16, 0, {0, 0, 1, 1}, 0)};
    runPatternJob(shapeKernel(ImageFormat_Rgba32F, true), image.get(), {records, records + 2, 0, 16, 0});
    float out[4];
    std::memcpy(out, image.bytes() + 16 * tiledPixelIndex(3, 3, 4), 16);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_EQ(out[3], 1.0f);
}
