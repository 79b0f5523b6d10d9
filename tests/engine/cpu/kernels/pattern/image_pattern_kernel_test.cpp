// The kind 12 image-pattern kernel (slots 8-15): every format, filter and
// blend variant against the scalar reference, bit for bit, with mip levels;
// and the cases a reader can check by hand (band clipping, wrapping, the
// image border, level selection, saturation and replacement).
#include "engine/cpu/kernels/pattern/pattern_kernels.h"
#include "tests/engine/cpu/kernels/pattern/pattern_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

// Stamps small tiled images with the image-pattern kernels and checks the pixels they leave
// behind. The random test starts two images from the same bytes, runs the kernel on one and the
// scalar reference on the other band by band, and compares them whole. The other tests mostly use
// stamps of one constant value, so that a single pixel shows whether the kernel drew there and
// from which level. A job holds plain pointers to the records and to the level table, so both must
// outlive the run; jobs run inline, which lets the tests pass locals.
ImageKernelId imageKernel(uint32_t format, bool nearest) {
    return (nearest ? kPatternImageNearestKernels : kPatternImageKernels) + formatVariant(format);
}

// A pattern image and its levels, each half the size of the one before
// (down to 16), with random texels.
struct Levels {
    // Held through unique_ptr so that an OwnedImage keeps its address when push_back reallocates
    // the vector: the constructor stores pointers from get() while the vector is still growing.
    std::vector<std::unique_ptr<OwnedImage>> images;
    // Entries past the last level stay null. The images belong to this struct, so it must live as
    // long as any job that uses the table.
    TiledImage* pointers[kPatternImageLevels] = {};
    // The count is the index of the last level, not the number of images: a count of 3 builds
    // four. It must stay below kPatternImageLevels, or the writes to the table run past its end.
    Levels(uint32_t log2Width, uint32_t log2Height, uint8_t format, uint32_t count, uint32_t seed) {
        for (uint32_t level = 0; level <= count; ++level) {
            // The inner min keeps the unsigned subtraction from wrapping once the level exceeds
            // the log2 size; the outer max stops at 16 texels. Sizes 6 and 5 with a count of 3
            // give 64x32, 32x16, 16x16 and 16x16.
            images.push_back(std::make_unique<OwnedImage>(std::max(4u, log2Width - std::min(log2Width, level)),
                                                          std::max(4u, log2Height - std::min(log2Height, level)),
                                                          format));
            // A different seed per level gives levels of equal size different texels, so sampling
            // the wrong one shows up in the comparison.
            images.back()->fillRandom(seed + level);
            pointers[level] = images.back()->get();
        }
    }
};

// Writes in storage order without regard to the tiling, which works because the pixels all get the
// same value. The byte count must be the pixel size of the image's format.
void fillPixels(OwnedImage& image, const void* pixel, uint32_t bytes) {
    for (size_t i = 0; i < image.size() / bytes; ++i) std::memcpy(image.bytes() + bytes * i, pixel, bytes);
}

} // namespace

TEST(ImagePatternKernel, EveryFormatFilterAndVariantMatchesTheReference) {
    // The seed is fixed so that a failure repeats; the generator runs on through the loops, so the
    // combinations get different records.
    std::mt19937 random(11);
    for (uint8_t format : kPatternFormats) {
        const Levels levels(6, 5, format, 3, format * 10);
        for (bool nearest : {true, false}) {
            for (uint32_t variant = 0; variant < 4; ++variant) {
                for (uint32_t levelCount : {0u, 3u}) {
                    // Small and large footprints, so that every level is chosen.
                    auto records = randomRecords(random, 40, 64, 64, format != ImageFormat_Rgba8);
                    // Every third record has its u step along x enlarged and its v step along y
                    // reduced. The origins stay as they were, so the image no longer fits its box,
                    // but both kernels receive the same altered records and the comparison still
                    // holds.
                    for (size_t i = 0; i < records.size(); i += 3) {
                        records[i].dudx *= 8.0f;
                        records[i].dvdy *= 0.125f;
                    }
                    OwnedImage actual(6, 6, format), expected(6, 6, format);
                    actual.fillRandom(variant, format != ImageFormat_Rgba8);
                    // Blending reads the destination, so both images must start from identical
                    // bytes.
                    std::memcpy(expected.bytes(), actual.bytes(), actual.size());
                    // The zero column range is a placeholder: runPatternBands sets it for each
                    // band.
                    const PatternJobWords words{records.data(), records.data() + records.size(), 0,
                                                0,              levelCount,     variant,
                                                levels.pointers};
                    // Width 64 gives bands 0 to 3 of 16 columns. The second call keeps the same
                    // kernel id and job words but swaps in the reference function before the job
                    // runs.
                    runPatternBands(imageKernel(format, nearest), actual.get(), words, bandsInOrder(64));
                    runPatternBands(imageKernel(format, nearest), expected.get(), words, bandsInOrder(64),
                                    imagePatternReferenceKernel);
                    ASSERT_EQ(firstDifference(actual, expected), -1)
                        << "format " << int(format) << " nearest " << nearest << " variant " << variant << " levels "
                        << levelCount;
                }
            }
        }
    }
}

TEST(ImagePatternKernel, OnlyColumnsInsideTheBandChange) {
    OwnedImage image(5, 5, ImageFormat_L32F), stamp(4, 4, ImageFormat_L32F);
    std::memset(image.bytes(), 0, image.size());
    const float one = 1.0f;
    fillPixels(stamp, &one, 4);
    TiledImage* levels[kPatternImageLevels] = {stamp.get()};
    // The first record spans columns 8 to 23, of which the band 16 to 31 holds 16 to 23. The
    // second ends at column 15, just before the band. They use different rows, so row 8 tests the
    // one and row 20 the other.
    const PatternSplatRecord records[2] = {squareRecord(8, 0, 24, 16, 0, {1, 1, 1, 1}, 0),
                                           squareRecord(0, 16, 16, 32, 0, {1, 1, 1, 1}, 0)};
    runPatternJob(imageKernel(ImageFormat_L32F, true), image.get(), {records, records + 2, 16, 32, 0, 0, levels});
    for (uint32_t x = 0; x < 32; ++x) {
        EXPECT_EQ(pixelOf<float>(image, x, 8), x >= 16 && x < 24 ? 1.0f : 0.0f) << x;
        EXPECT_EQ(pixelOf<float>(image, x, 20), 0.0f) << "the second record lies outside the band";
    }
}

TEST(ImagePatternKernel, RectanglesPastTheRightOrBottomEdgeWrap) {
    OwnedImage image(5, 5, ImageFormat_L32F), stamp(4, 4, ImageFormat_L32F);
    std::memset(image.bytes(), 0, image.size());
    const float one = 1.0f;
    fillPixels(stamp, &one, 4);
    TiledImage* levels[kPatternImageLevels] = {stamp.get()};
    // Covers columns and rows 24 to 39 of a 32x32 image. The band 32 to 47 takes columns 32 to 39,
    // which land on 0 to 7; rows 32 to 39 land on 0 to 7 as well.
    const PatternSplatRecord r = squareRecord(24, 24, 40, 40, 0, {1, 1, 1, 1}, 0);
    runPatternJob(imageKernel(ImageFormat_L32F, true), image.get(), {&r, &r + 1, 32, 48, 0, 0, levels});
    EXPECT_EQ(pixelOf<float>(image, 3, 3), 1.0f) << "column 35, row 35";
    EXPECT_EQ(pixelOf<float>(image, 3, 28), 1.0f) << "column 35, row 28";
    // Column 12 is column 44 of the band, past the record's last column 39, so it stays 0.
    EXPECT_EQ(pixelOf<float>(image, 12, 3), 0.0f);
}

// Just outside the image the bilinear sample fades towards 0 (the border
// texels blend with zeros); the nearest sample there is 0.
TEST(ImagePatternKernel, TheImageDoesNotWrapAndItsBorderFades) {
    OwnedImage stamp(4, 4, ImageFormat_L32F);
    const float one = 1.0f;
    fillPixels(stamp, &one, 4);
    TiledImage* levels[kPatternImageLevels] = {stamp.get()};
    // The stamp mapped 1:1 onto pixels 8.5..24.5 of a 32-pixel image: the
    // first texel's centre lies on pixel 9's left edge.
    PatternSplatRecord r = squareRecord(8.5f, 8, 24.5f, 24, 0, {1, 1, 1, 1}, 0);
    r.x0 = 4; // four more columns on the left, where the image has no texels
    r.x1 = 27;
    // uOrigin is u at the centre of pixel x0, so moving x0 four pixels left must take four steps
    // off it: with dudx = 2/16 it goes from -1 to -1.5, and pixel 8 still has u = -1. vOrigin
    // needs no change because the angle is 0 and v does not vary along x.
    r.uOrigin -= 4 * r.dudx;
    for (bool nearest : {true, false}) {
        OwnedImage image(5, 5, ImageFormat_L32F);
        std::memset(image.bytes(), 0, image.size());
        // The record now spans columns 4 to 27, so it takes both bands to draw it whole.
        runPatternJob(imageKernel(ImageFormat_L32F, nearest), image.get(), {&r, &r + 1, 0, 16, 0, 0, levels});
        runPatternJob(imageKernel(ImageFormat_L32F, nearest), image.get(), {&r, &r + 1, 16, 32, 0, 0, levels});
        EXPECT_EQ(pixelOf<float>(image, 6, 15), 0.0f);
        EXPECT_EQ(pixelOf<float>(image, 12, 15), 1.0f);
        // At pixel 8, u = -1 is exactly the image's left edge. Nearest picks the first texel, 1;
        // bilinear lies halfway between that texel and the zero outside, 0.5. One pixel further
        // left both of its neighbours are outside, hence 0.
        EXPECT_EQ(pixelOf<float>(image, 8, 15), nearest ? 1.0f : 0.5f);
        EXPECT_EQ(pixelOf<float>(image, 7, 15), 0.0f) << nearest;
    }
}

// The level comes from the footprint: 4 texels per pixel along x (n = 16)
// selects level 2, limited by the level count; a count of 0 always level 0.
TEST(ImagePatternKernel, TheFootprintSelectsTheMipLevel) {
    OwnedImage level0(6, 6, ImageFormat_L32F), level1(5, 5, ImageFormat_L32F), level2(4, 4, ImageFormat_L32F);
    // One constant per level, so the pixel value names the level that was sampled.
    const float values[3] = {1.0f, 2.0f, 4.0f};
    fillPixels(level0, &values[0], 4);
    fillPixels(level1, &values[1], 4);
    fillPixels(level2, &values[2], 4);
    TiledImage* levels[kPatternImageLevels] = {level0.get(), level1.get(), level2.get()};
    // 64 texels over 16 pixels: dsdx W = 4.
    const PatternSplatRecord r = squareRecord(0, 0, 16, 64, 0, {1, 1, 1, 1}, 0);
    // Down the image 64 texels fall on 64 pixels, so x alone sets the footprint. It asks for level
    // 2: a count of 1 limits that to level 1 (value 2), while counts of 2 and 3 both allow it
    // (value 4).
    const float expected[4][2] = {{1, 1}, {1, 2}, {1, 4}, {1, 4}}; // by level count: count 0, 1, 2, 3
    for (uint32_t count = 0; count < 4; ++count) {
        // A count of 3 makes entry 3 part of the chain, so it gets an image instead of null.
        if (count == 3) levels[3] = level2.get();
        OwnedImage image(4, 6, ImageFormat_L32F);
        std::memset(image.bytes(), 0, image.size());
        runPatternJob(imageKernel(ImageFormat_L32F, false), image.get(), {&r, &r + 1, 0, 16, count, 0, levels});
        EXPECT_EQ(pixelOf<float>(image, 8, 30), expected[count][count == 0 ? 0 : 1]) << count;
        OwnedImage nearest(4, 6, ImageFormat_L32F);
        std::memset(nearest.bytes(), 0, nearest.size());
        runPatternJob(imageKernel(ImageFormat_L32F, true), nearest.get(), {&r, &r + 1, 0, 16, count, 0, levels});
        EXPECT_EQ(pixelOf<float>(nearest, 8, 30), 1.0f) << "nearest always samples level 0";
    }
}

TEST(ImagePatternKernel, GreyMaxKeepsTheLargerAndGreyAddSaturates) {
    OwnedImage stamp(4, 4, ImageFormat_L16), image(4, 4, ImageFormat_L16);
    const int16_t texel = 20000;
    fillPixels(stamp, &texel, 2);
    TiledImage* levels[kPatternImageLevels] = {stamp.get()};
    const int16_t start = 25000;
    fillPixels(image, &start, 2);
    // One pixel below the texel value, so that the max run has a pixel where the sample wins as
    // well as pixels where the destination does.
    setPixel<int16_t>(image, 5, 5, 100);
    const PatternSplatRecord r = squareRecord(0, 0, 16, 16, 0, {1, 1, 1, 1}, 0);
    runPatternJob(imageKernel(ImageFormat_L16, true), image.get(), {&r, &r + 1, 0, 16, 0, 1, levels});
    EXPECT_EQ(pixelOf<int16_t>(image, 4, 4), 25000);
    EXPECT_EQ(pixelOf<int16_t>(image, 5, 5), 20000);
    // Variant 0 adds: 25000 + 20000 = 45000 does not fit in 16 bits and must stop at 32767 instead
    // of turning negative.
    runPatternJob(imageKernel(ImageFormat_L16, true), image.get(), {&r, &r + 1, 0, 16, 0, 0, levels});
    EXPECT_EQ(pixelOf<int16_t>(image, 4, 4), 32767);
}

TEST(ImagePatternKernel, FloatColourOverWithAnOpaqueSampleReplacesTheDestination) {
    OwnedImage stamp(4, 4, ImageFormat_Rgba32F), image(4, 4, ImageFormat_Rgba32F);
    const float texel[4] = {0.5f, 0.25f, 1.0f, 1.0f}, start[4] = {0.9f, 0.8f, 0.7f, 0.6f};
    fillPixels(stamp, texel, 16);
    fillPixels(image, start, 16);
    TiledImage* levels[kPatternImageLevels] = {stamp.get()};
    // The record's colour multiplies the texel channel by channel: 0.5 x 0.5, 0.25 x 1, 1 x 0.5.
    // Alpha and intensity are both 1, so nothing of the start colour may remain. The products are
    // exact in binary, which allows EXPECT_EQ.
    const PatternSplatRecord r = squareRecord(0, 0, 16, 16, 0, {0.5f, 1.0f, 0.5f, 1.0f}, 0);
    runPatternJob(imageKernel(ImageFormat_Rgba32F, true), image.get(), {&r, &r + 1, 0, 16, 0, 3, levels});
    float out[4];
    // Pixels are stored in tiles, so the offset comes from tiledPixelIndex and not from row times
    // width.
    std::memcpy(out, image.bytes() + 16 * tiledPixelIndex(6, 6, 4), 16);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 0.25f);
    EXPECT_EQ(out[2], 0.5f);
    EXPECT_EQ(out[3], 1.0f);
}

TEST(ImagePatternKernel, LevelsOfAnotherFormatStampNothing) {
    OwnedImage stamp(4, 4, ImageFormat_L32F), image(4, 4, ImageFormat_Rgba8), before(4, 4, ImageFormat_Rgba8);
    stamp.fillRandom(1);
    image.fillRandom(2);
    std::memcpy(before.bytes(), image.bytes(), image.size());
    TiledImage* levels[kPatternImageLevels] = {stamp.get()};
    const PatternSplatRecord r = squareRecord(0, 0, 16, 16, 0, {1, 1, 1, 1}, 0);
    runPatternJob(imageKernel(ImageFormat_Rgba8, false), image.get(), {&r, &r + 1, 0, 16, 0, 0, levels});
    // A null level table must be accepted too. It runs on the same image, so the one comparison
    // below covers both jobs.
    runPatternJob(imageKernel(ImageFormat_Rgba8, false), image.get(), {&r, &r + 1, 0, 16, 0, 0, nullptr});
    EXPECT_EQ(firstDifference(image, before), -1);
}
