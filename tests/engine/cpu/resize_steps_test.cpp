/*
 * Checks the kernels that double or halve an image along one or both axes, against a reference
 * implementation and against small cases worked out by hand. A table ties each step to its first
 * kernel id and its size change, and a helper adds the format's variant to that id and runs the
 * job on tiled images. Image sizes are log2 values, so a step changes a size by one. Some tests
 * pick table rows by index and so depend on the row order.
 */
#include "engine/cpu/kernels/resample_kernels.h"

#include "tests/support/processor_features.h"
#include "tests/support/sampling_reference/resample_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace korvalith::engine;
using namespace korvalith::test;
using namespace korvalith::testing;

namespace {

const uint8_t kWorkingFormats[] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};

struct StepCase {
    ResizeStep step;
    ImageKernelId base;
    int dx, dy; // octaves of the output relative to the source
};
// Tests index this table: 1 is UpsampleX, 3 is Downsample2x, 4 is DownsampleX and 5 is
// DownsampleY. Append new rows rather than insert them.
const StepCase kSteps[] = {
    {ResizeStep::Upsample2x, kUpsample2xKernels, 1, 1},     {ResizeStep::UpsampleX, kUpsampleXKernels, 1, 0},
    {ResizeStep::UpsampleY, kUpsampleYKernels, 0, 1},       {ResizeStep::Downsample2x, kDownsample2xKernels, -1, -1},
    {ResizeStep::DownsampleX, kDownsampleXKernels, -1, 0},  {ResizeStep::DownsampleY, kDownsampleYKernels, 0, -1},
};

// The output's format selects the kernel variant, so source and output must share a format.
// Halving steps get the edge word as well, which lets one loop drive the whole table.
void runStep(const StepCase& step, OwnedImage& output, OwnedImage& source, uint32_t edge) {
    InlineJob(step.base + formatVariant(output.image().format), output.get(), source.get()).word(kResizeEdgeWord, edge).run();
}

} // namespace

TEST(ResizeSteps, MatchTheReferenceForEveryFormatAndEdgeWord) {
    // Source log2 sizes; the output follows from the step. The last gives
    // every step an output of at least 4 x 4 tiles, most of which read
    // source tiles away from every edge.
    const uint32_t sizes[][2] = {{5, 5}, {5, 6}, {6, 5}, {6, 6}, {7, 7}};
    for (const StepCase& step : kSteps) {
        for (uint8_t format : kWorkingFormats) {
            for (const auto& size : sizes) {
                OwnedImage source(size[0], size[1], format);
                source.fillRandom(size[0] * 3 + size[1] + format, true);
                // Zero to seven runs through each combination of the word's three low bits.
                for (uint32_t edge = 0; edge < 8; ++edge) {
                    // A dx of -1 converts to unsigned and wraps back: 5 + 0xFFFFFFFF is 4, so a
                    // side of 32 pixels halves to 16.
                    const uint32_t width = size[0] + step.dx, height = size[1] + step.dy;
                    // Fresh images for each edge word keep pixels of an earlier run from hiding a
                    // tile the kernel failed to write.
                    OwnedImage actual(width, height, format), expected(width, height, format);
                    runStep(step, actual, source, edge);
                    referenceResizeStep(step.step, *expected.get(), source.image(), edge);
                    ASSERT_EQ(firstDifference(actual, expected), -1)
                        << "step " << int(step.step) << " format " << int(format) << " source " << size[0] << "x"
                        << size[1] << " edge " << edge;
                }
            }
        }
    }
}

// The four-float halving in each form the processor has (the 128-bit
// kernel, and the 512-bit one, present exactly where the processor has
// AVX-512F, where the table takes it in its place) against the reference,
// on outputs from one tile to 4 x 4 tiles.
TEST(ResizeSteps, FourFloatHalvingsOfEveryFormMatchTheReference) {
    // Null where the processor lacks AVX-512F; the loop skips that form, and the last check then
    // expects the 128-bit kernel in the table.
    const ImageKernelFn quads = quadDownsample2xKernelRgba32F();
    EXPECT_EQ(quads != nullptr, processorHasAvx512f());
    const ImageKernelFn forms[] = {downsample2xKernelRgba32F, quads};
    const uint32_t sizes[][2] = {{5, 5}, {5, 7}, {7, 6}, {7, 7}};
    for (const ImageKernelFn form : forms) {
        if (form == nullptr) continue;
        for (const auto& size : sizes) {
            OwnedImage source(size[0], size[1], ImageFormat_Rgba32F);
            source.fillRandom(size[0] * 5 + size[1], true);
            OwnedImage actual(size[0] - 1, size[1] - 1, ImageFormat_Rgba32F);
            OwnedImage expected(size[0] - 1, size[1] - 1, ImageFormat_Rgba32F);
            InlineJob job(kDownsample2xKernels + FormatVariant_Rgba32F, actual.get(), source.get());
            // The job is built from the table's id and its kernel replaced before the run, so the
            // 128-bit form is tested even where the table holds the 512-bit one.
            job.job().kernel = form;
            job.run();
            referenceResizeStep(ResizeStep::Downsample2x, *expected.get(), source.image(), 0);
            ASSERT_EQ(firstDifference(actual, expected), -1)
                << (form == quads ? "512-bit" : "128-bit") << " source " << size[0] << "x" << size[1];
        }
    }
    EXPECT_EQ(findImageKernel(kDownsample2xKernels + FormatVariant_Rgba32F)->kernel.load(),
              quads != nullptr ? quads : downsample2xKernelRgba32F);
}

TEST(ResizeSteps, ConstantImagesStayConstant) {
    const uint32_t constants[] = {0x7FFF, 0x80FF2001, 0x3EAAAAAB, 0x3F19999A};
    for (const StepCase& step : kSteps) {
        for (uint8_t format : kWorkingFormats) {
            // Each constant is a 4-byte pattern: two L16 pixels (0x7FFF * 0x10001 is 0x7FFF7FFF),
            // one Rgba8 or L32F pixel, or one channel of Rgba32F, whose four channels then hold
            // the same value.
            const uint32_t value = formatCode(format) == ImageFormat_L16 ? constants[0] * 0x10001u
                                   : formatCode(format) == ImageFormat_Rgba8 ? constants[1]
                                   : formatCode(format) == ImageFormat_L32F  ? constants[2]
                                                                             : constants[3];
            OwnedImage source(5, 5, format), output(5 + step.dx, 5 + step.dy, format);
            for (size_t i = 0; i < source.size(); i += 4) std::memcpy(source.bytes() + i, &value, 4);
            runStep(step, output, source, 4);
            for (size_t i = 0; i < output.size(); i += 4)
                ASSERT_EQ(std::memcmp(output.bytes() + i, &value, 4), 0) << int(step.step) << " " << int(format);
        }
    }
}

TEST(ResizeSteps, HalvingRoundsUpAndOrdersItsMeans) {
    OwnedImage grey(5, 5, ImageFormat_L16), greyOut(5, 4, ImageFormat_L16);
    setPixel<uint16_t>(grey, 6, 4, 255);
    setPixel<uint16_t>(grey, 6, 5, 257);
    runStep(kSteps[5], greyOut, grey, 0);
    // Rows 4 and 5 feed output row 2, and (255 + 257) / 2 is 256, which needs a carry from the low
    // byte into the high one.
    EXPECT_EQ(pixelOf<uint16_t>(greyOut, 6, 2), 256);

    // p00 = 0, p10 = 2, p01 = 1, p11 = 1: vertical pairs first on L16
    // (avg(1, 2) = 2), horizontal pairs first on Rgba8 (avg(1, 1) = 1).
    OwnedImage half(4, 4, ImageFormat_L16);
    setPixel<uint16_t>(grey, 0, 0, 0);
    setPixel<uint16_t>(grey, 1, 0, 2);
    setPixel<uint16_t>(grey, 0, 1, 1);
    setPixel<uint16_t>(grey, 1, 1, 1);
    runStep(kSteps[3], half, grey, 0);
    // Horizontal pairs first would give avg(avg(0, 2), avg(1, 1)) = 1, so a 2 needs the vertical
    // order with each mean rounded up.
    EXPECT_EQ(pixelOf<uint16_t>(half, 0, 0), 2);
    OwnedImage colour(5, 5, ImageFormat_Rgba8), colourHalf(4, 4, ImageFormat_Rgba8);
    setPixel<uint32_t>(colour, 0, 0, 0x00000000);
    setPixel<uint32_t>(colour, 1, 0, 0x02020202);
    setPixel<uint32_t>(colour, 0, 1, 0x01010101);
    setPixel<uint32_t>(colour, 1, 1, 0x01010101);
    runStep(kSteps[3], colourHalf, colour, 0);
    // Vertical pairs first would give 2 in each byte here.
    EXPECT_EQ(pixelOf<uint32_t>(colourHalf, 0, 0), 0x01010101u);
}

TEST(ResizeSteps, SixteenBitSamplesAboveOneCountAsOneWhenHalvingAcross) {
    OwnedImage source(5, 5, ImageFormat_L16), across(4, 5, ImageFormat_L16), both(4, 4, ImageFormat_L16);
    std::memset(source.bytes(), 0xFF, source.size());
    runStep(kSteps[4], across, source, 0);
    runStep(kSteps[3], both, source, 0);
    EXPECT_EQ(pixelOf<uint16_t>(across, 3, 17), 0x7FFF);
    EXPECT_EQ(pixelOf<uint16_t>(both, 9, 2), 0x7FFF);
    // A sample above 0x7FFF beside 0: 0x7FFF and 0 average to 0x4000.
    setPixel<uint16_t>(source, 0, 0, 0);
    runStep(kSteps[4], across, source, 0);
    // Unclamped, 0xFFFF and 0 would average to 0x8000.
    EXPECT_EQ(pixelOf<uint16_t>(across, 0, 0), 0x4000);
}

TEST(ResizeSteps, UpsampleXWrapsOrClampsAtTheEdges) {
    OwnedImage source(4, 4, ImageFormat_Rgba8), output(5, 4, ImageFormat_Rgba8);
    // Only row 0 is set, and just that row is read below; columns 1 and 15 hold 100 and 200 in
    // each channel, the rest 0.
    for (uint32_t x = 0; x < 16; ++x) setPixel<uint32_t>(source, x, 0, x == 1 ? 0x64646464u : x == 15 ? 0xC8C8C8C8u : 0u);
    // Wrap: output column 0 is 3/4 of column 0 and 1/4 of column 15:
    // avg(0, avg(0, 200)) = 50.
    runStep(kSteps[1], output, source, TilingBit_Bilinear);
    EXPECT_EQ(pixelOf<uint32_t>(output, 0, 0), 0x32323232u);
    EXPECT_EQ(pixelOf<uint32_t>(output, 31, 0), 0x96969696u); // avg(200, avg(200, 0)) with column 0 beyond
    EXPECT_EQ(pixelOf<uint32_t>(output, 1, 0), 0x19191919u); // avg(0, avg(0, 100)) = 25
    // Clamp: the missing neighbours are the edge columns themselves.
    runStep(kSteps[1], output, source, TilingBit_Bilinear | TilingBit_ClampX);
    EXPECT_EQ(pixelOf<uint32_t>(output, 0, 0), pixelOf<uint32_t>(source, 0, 0));
    EXPECT_EQ(pixelOf<uint32_t>(output, 31, 0), pixelOf<uint32_t>(source, 15, 0));
    // Without interpolation each source column is repeated.
    runStep(kSteps[1], output, source, 0);
    for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(pixelOf<uint32_t>(output, x, 0), pixelOf<uint32_t>(source, x / 2, 0));
}

TEST(ResizeSteps, UpsampleKernelsTakeTheFormatFromTheOutput) {
    // upsampleX and upsampleY are one body in all four slots.
    OwnedImage source(4, 4, ImageFormat_Rgba32F), output(4, 5, ImageFormat_Rgba32F);
    source.fillRandom(3);
    for (uint32_t slot = 0; slot < 4; ++slot) {
        // Cleared for each slot, or the pixels left by the slot before would pass for this one's.
        std::memset(output.bytes(), 0, output.size());
        InlineJob(kUpsampleYKernels + slot, output.get(), source.get()).word(kResizeEdgeWord, 0).run();
        // Output row 7 comes from source row 7 / 2 = 3. A pixel is 16 bytes, and both images are
        // 16 pixels wide, hence the same log2 width of 4.
        EXPECT_EQ(std::memcmp(output.bytes() + 16 * tiledPixelIndex(3, 7, 4), source.bytes() + 16 * tiledPixelIndex(3, 3, 4), 16), 0);
    }
    // Not a working format: nothing is written.
    OwnedImage bytes(5, 4, ImageFormat_L8), byteSource(4, 4, ImageFormat_L8);
    InlineJob(kUpsampleXKernels, bytes.get(), byteSource.get()).word(kResizeEdgeWord, 4).run();
    // A new image holds 0xCD in every byte, so an output that was not written still has nothing
    // else.
    EXPECT_TRUE(std::all_of(bytes.bytes(), bytes.bytes() + bytes.size(), [](uint8_t b) { return b == 0xCD; }));
}
