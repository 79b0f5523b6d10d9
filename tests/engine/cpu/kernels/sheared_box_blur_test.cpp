// The kind 4 sheared blurs against their scalar reference, bit for bit:
// radii below and above one pixel and longer than the column, shears of
// both signs and several pixels, every tiling (the double-width frame with
// its edge values included); then the cases a reader can work out by hand.
#include "engine/cpu/builders/blur_node.h"
#include "engine/cpu/kernels/blur_kernels.h"
#include "tests/engine/cpu/kernels/blur_test_support.h"
#include "tests/support/sampling_reference/blur_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

const uint8_t kWorkingFormats[] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};

BlurJobWords shearedWords(uint32_t radius, int32_t shear, uint32_t variant, uint32_t tiling) {
    return jobWordsOf(shearedBlurJob(radius, shear, variant), tiling);
}

ImageKernelId kernelOf(uint32_t radius, uint32_t variant) {
    return (radius < 256 ? kShearedBoxBlurSubpixelKernels : kShearedBoxBlurKernels) + variant;
}

// The output of a running-sum job without horizontal wrap is twice as wide.
uint32_t outputLog2Width(const OwnedImage& source, uint32_t radius, uint32_t tiling) {
    return source.image().log2Width + (radius >= 256 && (tiling & 1) ? 1 : 0);
}

float floatAt(const OwnedImage& image, uint32_t x, uint32_t y) { return pixelOf<float>(image, x, y); }

} // namespace

TEST(ShearedBoxBlurKernels, MatchTheReferenceForEveryFormatRadiusShearAndTiling) {
    const uint32_t radii[] = {0, 100, 255, 256, 300, 777, 2000, 9000};
    const int32_t shears[] = {0, 1, -1, 32768, -32768, 65536, -65536, 100000, -7 * 65536 - 5, 2 * 65536 + 77};
    const uint32_t sizes[][2] = {{4, 4}, {5, 4}, {4, 5}};
    for (uint8_t format : kWorkingFormats) {
        const uint32_t variant = formatVariant(format);
        for (const auto& size : sizes) {
            OwnedImage source(size[0], size[1], format);
            source.fillRandom(size[0] * 13 + size[1] + format, true);
            for (uint32_t radius : radii) {
                for (int32_t shear : shears) {
                    for (uint32_t tiling = 0; tiling < 4; ++tiling) {
                        const BlurJobWords words = shearedWords(radius, shear, variant, tiling);
                        const uint32_t log2Width = outputLog2Width(source, radius, tiling);
                        OwnedImage actual(log2Width, size[1], format), expected(log2Width, size[1], format);
                        runBlurKernel(kernelOf(radius, variant), actual, source, words);
                        if (radius < 256) referenceShearedBoxBlurSubpixel(*expected.get(), source.image(), words);
                        else referenceShearedBoxBlur(*expected.get(), source.image(), words);
                        ASSERT_EQ(firstDifference(actual, expected), -1)
                            << "format " << int(format) << " radius " << radius << " shear " << shear << " tiling "
                            << tiling << " size " << size[0] << "x" << size[1];
                    }
                }
            }
        }
    }
}

TEST(ShearedBoxBlurKernels, WithoutShearTheRunningSumIsAColumnBoxBlur) {
    // Whole-number floats and no fraction: both kinds sum exactly, so the
    // sheared blur equals the plain column blur bit for bit.
    OwnedImage source(5, 4, ImageFormat_L32F);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x) setPixel<float>(source, x, y, float((x * 7 + y * 3) % 5));
    for (uint32_t tiling : {0u, 2u}) {
        OwnedImage sheared(5, 4, ImageFormat_L32F), column(5, 4, ImageFormat_L32F);
        runBlurKernel(kShearedBoxBlurKernels + FormatVariant_L32F, sheared, source,
                  shearedWords(3 << 8, 0, FormatVariant_L32F, tiling));
        const BlurJobSetup plain = boxBlurJob(3 << 8, FormatVariant_L32F);
        InlineJob job(plain.kernel, column.get(), source.get());
        for (uint32_t i = 0; i < 3; ++i) job.word(i, plain.words[i]);
        job.tiling(tiling).run();
        EXPECT_EQ(firstDifference(sheared, column), -1) << tiling;
    }
}

TEST(ShearedBoxBlurKernels, HandWorkedValues) {
    // Rgba8, r = 1, f = 0, no shear: 3 x 255 x 21845 >> 16 stays 255, 3 x 100
    // x 21845 x 2^-16 = 99.998 truncates to 99.
    OwnedImage bytes(4, 4, ImageFormat_Rgba8), blurredBytes(4, 4, ImageFormat_Rgba8);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<uint32_t>(bytes, x, y, 0x64FF64FFu);
    const BlurJobWords byteWords = shearedWords(256, 0, FormatVariant_Rgba8, 0);
    EXPECT_EQ(byteWords.word[ShearedBlurWord_CentreWeight], 21845u);
    EXPECT_EQ(byteWords.word[ShearedBlurWord_EndWeight], 256u);
    runBlurKernel(kShearedBoxBlurKernels + FormatVariant_Rgba8, blurredBytes, bytes, byteWords);
    EXPECT_EQ(pixelOf<uint32_t>(blurredBytes, 9, 4), 0x63FF63FFu);

    // A clamped column whose row 0 is 1: rows 0, 1, 2 give 2/3, 1/3, 0.
    OwnedImage edge(4, 4, ImageFormat_L32F), blurredEdge(4, 4, ImageFormat_L32F);
    std::memset(edge.bytes(), 0, edge.size());
    for (uint32_t x = 0; x < 16; ++x) setPixel<float>(edge, x, 0, 1.0f);
    runBlurKernel(kShearedBoxBlurKernels + FormatVariant_L32F, blurredEdge, edge,
              shearedWords(256, 0, FormatVariant_L32F, 2));
    EXPECT_FLOAT_EQ(floatAt(blurredEdge, 6, 0), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(floatAt(blurredEdge, 6, 1), 1.0f / 3.0f);
    EXPECT_EQ(floatAt(blurredEdge, 6, 2), 0.0f);

    // One pixel per row, wrapping: output (X, 0) is the mean of (X - 1, 15),
    // (X, 0) and (X + 1, 1), columns modulo the width.
    OwnedImage line(4, 4, ImageFormat_L32F), blurredLine(4, 4, ImageFormat_L32F);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<float>(line, x, y, float(x + 16 * y));
    runBlurKernel(kShearedBoxBlurKernels + FormatVariant_L32F, blurredLine, line,
              shearedWords(256, 65536, FormatVariant_L32F, 0));
    for (uint32_t x : {0u, 5u, 15u}) {
        const float mean =
            (floatAt(line, (x + 15) & 15, 15) + floatAt(line, x, 0) + floatAt(line, (x + 1) & 15, 1)) / 3.0f;
        EXPECT_NEAR(floatAt(blurredLine, x, 0), mean, 1e-4f) << x;
    }
}

TEST(ShearedBoxBlurKernels, TheDoubleWidthFrameStartsWhereLinesCanMeetTheImage) {
    // H = 16, one pixel per row: the lines that meet a 64-wide image start
    // at column -16, so the double-width output is written from 64 - 16.
    OwnedImage source(6, 4, ImageFormat_L32F), output(7, 4, ImageFormat_L32F);
    source.fillRandom(17);
    EXPECT_EQ(shearedBlurFirstColumn(65536, 64, 16), 48);
    runBlurKernel(kShearedBoxBlurKernels + FormatVariant_L32F, output, source,
              shearedWords(512, 65536, FormatVariant_L32F, 3));
    const uint32_t untouched = 0xCDCDCDCD;
    for (uint32_t y = 0; y < 16; ++y) {
        EXPECT_EQ(pixelOf<uint32_t>(output, 47, y), untouched) << y;
        EXPECT_NE(pixelOf<uint32_t>(output, 48, y), untouched) << y;
    }
}

TEST(ShearedBoxBlurKernels, LanesBeyondASideTakeTheValueWhereTheirLineCrossesIt) {
    // s = -65536 (one pixel left per row), no horizontal wrap, clamped rows:
    // column X = W + 3 (X_rel = 67 on a 64-wide image) meets the right side
    // (x = 63) at row 4 and stays right of the image above that row, so its
    // samples on rows 0-3 are the pixel (63, 4).
    OwnedImage source(6, 4, ImageFormat_L32F), output(7, 4, ImageFormat_L32F);
    std::memset(source.bytes(), 0, source.size());
    setPixel<float>(source, 63, 4, 64.0f);
    const BlurJobWords words = shearedWords(256, -65536, FormatVariant_L32F, 3);
    runBlurKernel(kShearedBoxBlurKernels + FormatVariant_L32F, output, source, words);
    // Rows 0 and 1 average three samples of rows -1..2 (clamped to row 0's
    // sample), all right of the image: 64 each.
    EXPECT_FLOAT_EQ(floatAt(output, 67, 0), 64.0f);
    EXPECT_FLOAT_EQ(floatAt(output, 67, 1), 64.0f);

    // Without shear a lane beyond the side never crosses it: a defined
    // value, no fault (the line counts as the smallest negative shear).
    OwnedImage flat(7, 4, ImageFormat_L32F), expected(7, 4, ImageFormat_L32F);
    const BlurJobWords still = shearedWords(256, 0, FormatVariant_L32F, 1);
    runBlurKernel(kShearedBoxBlurKernels + FormatVariant_L32F, flat, source, still);
    referenceShearedBoxBlur(*expected.get(), source.image(), still);
    EXPECT_EQ(firstDifference(flat, expected), -1);
}
