// The kind 1 column blurs against their scalar reference, bit for bit, over
// radii on both sides of every threshold (one pixel, 128 taps, windows
// longer than the column), every working format, clamped and wrapped
// columns and sizes that are not square; then the behaviours a reader can
// check by hand.
#include "engine/cpu/builders/blur_node.h"
#include "engine/cpu/kernels/blur_kernels.h"
#include "tests/engine/cpu/kernels/blur_test_support.h"
#include "tests/support/sampling_reference/blur_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

const uint8_t kWorkingFormats[] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};

// Runs the kernel the radius selects and its reference on the same source.
long compareWithReference(OwnedImage& source, uint32_t radius, uint32_t tiling) {
    // Both outputs and the kernel variant take the source's format and size, so a caller chooses
    // these through the source image alone.
    const uint8_t format = source.image().format;
    const BlurJobSetup setup = boxBlurJob(radius, formatVariant(format));
    const BlurJobWords words = jobWordsOf(setup, tiling);
    OwnedImage actual(source.image().log2Width, source.image().log2Height, format);
    OwnedImage expected(source.image().log2Width, source.image().log2Height, format);
    runBlurKernel(setup.kernel, actual, source, words);
    // Below 256, one whole pixel, the blur uses the subpixel kernel, so the reference must switch
    // at the same radius as boxBlurJob. The result is -1 when the images are equal.
    if (radius < 256) referenceBoxBlurSubpixel(*expected.get(), source.image(), words);
    else referenceBoxBlur(*expected.get(), source.image(), words);
    return firstDifference(actual, expected);
}

// Reads one channel of a float image at x, y through the tiled pixel index. Any format but Rgba32F
// is taken as one float per pixel, so it must not be used on L16 or Rgba8.
float floatAt(const OwnedImage& image, uint32_t x, uint32_t y, uint32_t channel = 0) {
    const uint32_t channels = formatCode(image.image().format) == ImageFormat_Rgba32F ? 4 : 1;
    float value;
    std::memcpy(&value,
                image.bytes() + (tiledPixelIndex(x, y, image.image().log2Width) * channels + channel) * sizeof(float),
                sizeof value);
    return value;
}

} // namespace

TEST(BoxBlurKernels, MatchTheReferenceForEveryFormatRadiusAndEdge) {
    // 255 and 256 lie on either side of one pixel, and 32767 and 32768 on either side of 128 taps
    // (128 * 256 = 32768). 70000 is over 273 rows, more than the tallest column of 64.
    const uint32_t radii[] = {0, 37, 255, 256, 300, 511, 1000, 2432, 32767, 32768, 33000, 70000};
    const uint32_t sizes[][2] = {{4, 4}, {5, 6}, {6, 4}};
    for (uint8_t format : kWorkingFormats) {
        for (const auto& size : sizes) {
            OwnedImage source(size[0], size[1], format);
            source.fillRandom(size[0] * 31 + size[1] + format, true);
            for (uint32_t radius : radii) {
                // 0 wraps the columns, 2 clamps them, and ~0u sets every bit of the word, the
                // clamp bit among them.
                for (uint32_t tiling : {0u, 2u, ~0u}) {
                    EXPECT_EQ(compareWithReference(source, radius, tiling), -1)
                        << "format " << int(format) << " radius " << radius << " tiling " << tiling << " size "
                        << size[0] << "x" << size[1];
                }
            }
        }
    }
}

TEST(BoxBlurKernels, ClampedConstantColumnsStayConstant) {
    for (uint32_t radius : {256u, 700u, 5000u, 40000u}) {
        OwnedImage bytes(4, 5, ImageFormat_Rgba8), blurredBytes(4, 5, ImageFormat_Rgba8);
        std::memset(bytes.bytes(), 255, bytes.size());
        const BlurJobSetup setup = boxBlurJob(radius, FormatVariant_Rgba8);
        runBlurKernel(setup.kernel, blurredBytes, bytes, jobWordsOf(setup, 2));
        // The byte result must be exactly 255, since a weight slightly too small would already
        // darken white to 254.
        for (size_t i = 0; i < blurredBytes.size(); ++i) ASSERT_EQ(blurredBytes.bytes()[i], 255) << radius;

        for (uint8_t format : {ImageFormat_L32F, ImageFormat_Rgba32F}) {
            OwnedImage floats(4, 5, format), blurred(4, 5, format);
            // These bytes are the 0.75f expected below, lowest byte first. The length is given
            // explicitly because the literal contains zero bytes.
            for (size_t i = 0; i < floats.size() / 4; ++i) std::memcpy(floats.bytes() + 4 * i, "\x00\x00\x40\x3F", 4);
            const BlurJobSetup floatSetup = boxBlurJob(radius, formatVariant(format));
            runBlurKernel(floatSetup.kernel, blurred, floats, jobWordsOf(floatSetup, 2));
            // The running float sums may round, so the check allows 2^-22, which is four steps
            // between neighbouring floats at 0.75.
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 16; ++x)
                    ASSERT_NEAR(floatAt(blurred, x, y), 0.75f, 0x1p-22f) << radius << " row " << y;
        }
    }
}

TEST(BoxBlurKernels, AWrappedBrightRowSpreadsOverTheWindowOnBothSides) {
    // A radius of 3 rows gives a window of 3 + 1 + 3 = 7 rows, so the bright value 7 averages to
    // exactly 1 wherever the window reaches row 0.
    const uint32_t taps = 3;
    OwnedImage source(4, 5, ImageFormat_L32F), blurred(4, 5, ImageFormat_L32F);
    std::memset(source.bytes(), 0, source.size());
    for (uint32_t x = 0; x < 16; ++x) setPixel<float>(source, x, 0, 7.0f);
    const BlurJobSetup setup = boxBlurJob(taps << 8, FormatVariant_L32F);
    runBlurKernel(setup.kernel, blurred, source, jobWordsOf(setup, 0));
    for (uint32_t y = 0; y < 32; ++y) {
        // With wrapping, the rows that see row 0 are 0 to 3 and 29 to 31, seven in all. Every
        // other row must be exactly zero, so no residue may stay behind once the bright row has
        // left the window.
        const bool inWindow = y <= taps || y >= 32 - taps;
        EXPECT_EQ(floatAt(blurred, 5, y) != 0.0f, inWindow) << y;
        if (inWindow) {
            EXPECT_FLOAT_EQ(floatAt(blurred, 5, y), 1.0f) << y;
        }
    }
}

TEST(BoxBlurKernels, RadiusZeroReturnsTheInput) {
    for (uint8_t format : kWorkingFormats) {
        OwnedImage source(5, 4, format), output(5, 4, format);
        source.fillRandom(3);
        if (format == ImageFormat_L16) // 0xFFFF + 1 wraps in 16 bits; real pixels stay in 15 bits
            for (size_t i = 1; i < source.size(); i += 2) source.bytes()[i] &= 0x7F;
        const BlurJobSetup setup = boxBlurJob(0, formatVariant(format));
        // A radius of 0 is below one pixel, so it must select the subpixel kernels, which then
        // have to act as a plain copy.
        EXPECT_EQ(setup.kernel, kBoxBlurSubpixelKernels + formatVariant(format));
        runBlurKernel(setup.kernel, output, source, jobWordsOf(setup, 0));
        EXPECT_EQ(firstDifference(output, source), -1) << int(format);
    }
}

TEST(BoxBlurKernels, ClampedColumnEdgeRepeatsTheFirstRow) {
    // r = 1: rows 0, 1, 2 of a column whose row 0 is 1 and the rest 0 are
    // 2/3, 1/3 and 0.
    OwnedImage source(4, 4, ImageFormat_L32F), blurred(4, 4, ImageFormat_L32F);
    std::memset(source.bytes(), 0, source.size());
    for (uint32_t x = 0; x < 16; ++x) setPixel<float>(source, x, 0, 1.0f);
    // With the ends clamped, the window of row 0 is row 0 twice and row 1 once, hence 2/3; row 1
    // sees row 0 once, hence 1/3.
    const BlurJobSetup setup = boxBlurJob(256, FormatVariant_L32F);
    runBlurKernel(setup.kernel, blurred, source, jobWordsOf(setup, 2));
    EXPECT_FLOAT_EQ(floatAt(blurred, 3, 0), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(floatAt(blurred, 3, 1), 1.0f / 3.0f);
    EXPECT_EQ(floatAt(blurred, 3, 2), 0.0f);
    // The last row shows that the column is not wrapped: if it were, its window would reach row 0
    // and give 1/3.
    EXPECT_EQ(floatAt(blurred, 3, 15), 0.0f);
}

TEST(BoxBlurKernels, Rgba8SumsDropTheRemainderOfTheirHighProducts) {
    // r = 1, f = 0: W1 = 43862; 3 x 100 x 43862 >> 16 = 200, halved to 100;
    // 3 x 255 gives 511 >> 1 = 255.
    OwnedImage source(4, 4, ImageFormat_Rgba8), blurred(4, 4, ImageFormat_Rgba8);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<uint32_t>(source, x, y, 0xFF000064u);
    const BlurJobSetup setup = boxBlurJob(256, FormatVariant_Rgba8);
    // The weight lies slightly above 2^17 / 3 = 43690.7 to make up for the dropped remainders.
    // With 43690, the 100 would give 300 x 43690 >> 16 = 199, halved to 99.
    EXPECT_EQ(setup.words[BoxBlurWord_CentreWeight], 43862u);
    runBlurKernel(setup.kernel, blurred, source, jobWordsOf(setup, 2));
    EXPECT_EQ(pixelOf<uint32_t>(blurred, 7, 9), 0xFF000064u);
}
