/*
 * Runs the kernels that move pixels between the tiled and the linear layout and checks what they
 * write. The first two tests fill a source with seeded random pixels, run one kernel as an inline
 * job and compare the output with a scalar reference. The others use hand-made values for the grey
 * range change and a hand-filled cursor for the tile range. Jobs take the output image first and
 * the input second.
 */
#include "engine/cpu/pixel_convert.h"

#include "tests/support/sampling_reference/pixel_convert_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

const uint8_t kWorkingFormats[] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};
// Log2 of width and height, so {5, 4} is 32x16; square, wide and tall shapes catch swapped axes.
const uint32_t kSizes[][2] = {{4, 4}, {5, 4}, {6, 6}, {4, 6}};

// The index counts pixels, so the caller chooses the layout: tiledPixelIndex for tiled images, y *
// width + x for linear ones.
uint16_t grey16At(const OwnedImage& image, uint64_t index) {
    uint16_t value;
    std::memcpy(&value, image.bytes() + 2 * index, 2);
    return value;
}

} // namespace

TEST(LayoutKernels, TiledToLinearMatchesTheReference) {
    for (uint8_t format : kWorkingFormats) {
        for (const auto& size : kSizes) {
            OwnedImage tiled(size[0], size[1], format), linear(size[0], size[1], format | ImageFormat_Linear),
                expected(size[0], size[1], format | ImageFormat_Linear);
            tiled.fillRandom(size[0] * 7 + format, true);
            InlineJob(kLinearLayoutKernels + formatVariant(format), linear.get(), tiled.get()).run();
            referenceTiledToLinear(*expected.get(), tiled.image());
            EXPECT_EQ(firstDifference(linear, expected), -1) << int(format) << " " << size[0] << "x" << size[1];
        }
    }
}

TEST(LayoutKernels, LinearToTiledMatchesTheReference) {
    for (uint8_t format : kWorkingFormats) {
        for (const auto& size : kSizes) {
            OwnedImage linear(size[0], size[1], format | ImageFormat_Linear), tiled(size[0], size[1], format),
                expected(size[0], size[1], format);
            linear.fillRandom(size[1] * 13 + format, true);
            InlineJob(kTileLayoutKernels + formatVariant(format), tiled.get(), linear.get()).run();
            referenceLinearToTiled(*expected.get(), linear.image());
            EXPECT_EQ(firstDifference(tiled, expected), -1) << int(format) << " " << size[0] << "x" << size[1];
        }
    }
}

TEST(LayoutKernels, SixteenBitGreyChangesRange) {
    OwnedImage tiled(5, 4, ImageFormat_L16), linear(5, 4, ImageFormat_L16 | ImageFormat_Linear);
    const uint16_t values[] = {0x7FFF, 0x4000, 0, 1};
    // 15-bit grey is stretched to 16 bits, not just doubled: 0x4000 * 65535 / 32767 is just over
    // 32768.5 and rounds to 0x8001.
    const uint16_t widened[] = {0xFFFF, 0x8001, 0, 2};
    // Pixels (17, 3), (0, 15), (31, 0), (4, 8) of a 32x16 image.
    const uint32_t at[][2] = {{17, 3}, {0, 15}, {31, 0}, {4, 8}};
    for (int i = 0; i < 4; ++i) std::memcpy(tiled.bytes() + 2 * tiledPixelIndex(at[i][0], at[i][1], 5), &values[i], 2);
    InlineJob(kLinearLayoutKernels, linear.get(), tiled.get()).run();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(grey16At(linear, at[i][1] * 32 + at[i][0]), widened[i]);

    const uint16_t full = 0xFFFF;
    std::memcpy(linear.bytes() + 2 * (7 * 32 + 9), &full, 2);
    InlineJob(kTileLayoutKernels, tiled.get(), linear.get()).run();
    EXPECT_EQ(grey16At(tiled, tiledPixelIndex(9, 7, 5)), 0x7FFF);
    // The second value from above makes the round trip: 0x4000 became 0x8001 and must come back as
    // 0x4000.
    EXPECT_EQ(grey16At(tiled, tiledPixelIndex(0, 15, 5)), 0x4000);
}

TEST(LayoutKernels, WorkOnlyOnTheGivenTileRange) {
    OwnedImage tiled(5, 5, ImageFormat_Rgba8), linear(5, 5, ImageFormat_Rgba8 | ImageFormat_Linear);
    tiled.fillRandom(3);
    InlineJob job(kLinearLayoutKernels + FormatVariant_Rgba8, linear.get(), tiled.get());
    TileCursor cursor{};
    cursor.job = &job.job();
    cursor.phase = TilePhase_Range;
    // The range counts tiles of 16x16 pixels: x 1..2 and y 0..2 cover the right half of the 32x32
    // image.
    cursor.rangeX0 = 1;
    cursor.rangeX1 = 2;
    cursor.rangeY0 = 0;
    cursor.rangeY1 = 2;
    job.job().kernel(&cursor);
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            uint32_t actual, source;
            std::memcpy(&actual, linear.bytes() + 4 * (y * 32 + x), 4);
            std::memcpy(&source, tiled.bytes() + 4 * tiledPixelIndex(x, y, 5), 4);
            if (x >= 16) ASSERT_EQ(actual, source) << x << "," << y;
            else ASSERT_EQ(actual, 0xCDCDCDCDu) << x << "," << y;
        }
    }
    // A setup-only call does nothing.
    cursor.phase = TilePhase_Setup;
    // Zeroed so that a write to pixel (16, 0), which lies inside the range, would show up.
    std::memset(linear.bytes(), 0, linear.size());
    job.job().kernel(&cursor);
    EXPECT_EQ(linear.bytes()[4 * 16], 0);
}
