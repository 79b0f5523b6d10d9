/*
 * Checks the image core without a worker pool: how tiled pixels are addressed and sized, how
 * kernel ids resolve to table entries, which dispatch flags a job gets, and what a job run on the
 * calling thread does. The inline runs swap in a kernel that computes nothing and logs its calls
 * to a shared list, so that list has to be cleared before each run. The remaining cases compare
 * returned values or filled buffers directly.
 */
#include "engine/core/image_job.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvalith::engine;

TEST(TiledImage, PixelIndexFollowsTilesThenStripsThenRows) {
    struct Case {
        uint32_t x, y, log2Width;
        uint64_t index;
    };
    // A tile is 16 x 16 pixels, stored as four strips 4 pixels wide and 16 rows high, 64 pixels
    // each. In the last case (21, 18) of a 32-wide image lies in tile (1, 1) at (5, 2): 512 for
    // the tile row above, 256 for the tile to the left, 64 for the first strip, 8 for two strip
    // rows, plus 1, making 841.
    const Case cases[] = {
        {0, 0, 6, 0},
        {3, 0, 6, 3},
        {4, 0, 6, 64},        // second strip
        {0, 1, 6, 4},         // next row of the strip
        {15, 15, 6, 255},     // last pixel of the first tile
        {16, 0, 6, 256},      // second tile
        {0, 16, 6, 16 * 64},  // second tile row of a 64-wide image
        {21, 18, 5, 2 * 16 * 32 / 2 + 256 + 64 + 2 * 4 + 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tiledPixelIndex(c.x, c.y, c.log2Width), c.index) << c.x << "," << c.y;
}

TEST(TiledImage, ByteSizesByFormat) {
    TiledImage image;
    image.log2Width = 4;
    image.log2Height = 4;
    image.format = ImageFormat_Rgba32F;
    EXPECT_EQ(imageByteSize(image), 4096u);
    image.log2Width = 12;
    image.log2Height = 12;
    image.format = ImageFormat_L16;
    EXPECT_EQ(imageByteSize(image), 32u << 20);
    // BC1 takes half a byte a pixel, so 8 MiB here; the Linear bit must not affect the size.
    image.format = ImageFormat_BC1 | ImageFormat_Linear;
    EXPECT_EQ(imageByteSize(image), (4096u * 4096u) / 2);
}

TEST(ImageKernels, LookupRefusesMissingKindsAndSlots) {
    EXPECT_EQ(findImageKernel(imageKernelId(3, 0)), nullptr);
    EXPECT_EQ(findImageKernel(imageKernelId(18, 0)), nullptr);
    EXPECT_EQ(findImageKernel(imageKernelId(30, 0)), nullptr);
    EXPECT_EQ(findImageKernel(kNoImageKernel), nullptr);
    // Slot 51 is the last of the Blend table, so the two checks pin its bound from both sides.
    EXPECT_NE(findImageKernel(imageKernelId(ImageKernelKind_Blend, 51)), nullptr);
    EXPECT_EQ(findImageKernel(imageKernelId(ImageKernelKind_Blend, 52)), nullptr);
    // Bit 15 is not part of the kind.
    EXPECT_EQ(findImageKernel(0x8000 | imageKernelId(ImageKernelKind_Hsl, 1)),
              findImageKernel(imageKernelId(ImageKernelKind_Hsl, 1)));
}

TEST(ImageKernels, FormatVariantOfEachCode) {
    // Codes pair up, and the Linear bit is ignored: codes 2 and 3 give variant 2, codes 4 and 5
    // give 1.
    const uint32_t expected[8] = {0, 0, 2, 2, 1, 1, 3, 3};
    for (uint32_t code = 0; code < 8; ++code) EXPECT_EQ(formatVariant(code | ImageFormat_Linear), expected[code]);
}

TEST(ImageJobs, DispatchFlagsByKernel) {
    struct Case {
        uint32_t kind, slot;
        bool wide;
        uint8_t flags;
    };
    // Bit 1 marks tile-wise, 2 fusable, 4 a split by rows and 8 a split by columns. Emboss follows
    // the image's shape, while box blur keeps to columns and JPEG decode to rows.
    const Case cases[] = {
        {ImageKernelKind_Emboss, 0, true, 8},      {ImageKernelKind_Emboss, 0, false, 4},
        {ImageKernelKind_BoxBlur, 4, false, 8},    {ImageKernelKind_ShearedBoxBlur, 0, false, 8},
        {ImageKernelKind_Levels, 0, true, 3},      {ImageKernelKind_Curves, 0, true, 3},
        {ImageKernelKind_Blend, 9, true, 1},       {ImageKernelKind_Resample, 31, true, 1},
        {ImageKernelKind_Resample, 32, true, 3},   {ImageKernelKind_Resample, 36, true, 1},
        {ImageKernelKind_Convert, 8, true, 1},     {ImageKernelKind_Convert, 0, true, 8},
        {ImageKernelKind_JpegDecode, 0, true, 4},  {ImageKernelKind_Reserved21, 0, false, 4},
    };
    TiledImage wide{nullptr, 0, 6, 5, ImageFormat_L16, 1};
    // This one is square, 32 x 32: only an image wider than it is high counts as wide.
    TiledImage tall{nullptr, 0, 5, 5, ImageFormat_L16, 1};
    for (const Case& c : cases) {
        ImageJob job;
        initImageJob(job, imageKernelId(c.kind, c.slot), c.wide ? &wide : &tall, nullptr, nullptr, nullptr);
        computeDispatchFlags(job);
        EXPECT_EQ(job.dispatchFlags, c.flags) << c.kind << "/" << c.slot;
        // A null input is replaced by the shared empty image.
        EXPECT_EQ(job.inputs[0], emptyImage());
    }
}

namespace {
std::vector<std::pair<uint32_t, uint64_t>> calls;

void recordingKernel(TileCursor* cursor) {
    const auto* base = static_cast<uint8_t*>(cursor->job->output->pixels);
    const uint64_t offset = cursor->outputTile != nullptr ? uint64_t(cursor->outputTile - base) : ~0ull;
    // Tile calls log the byte offset of their output tile, other phases their range end as x * 100
    // + y, so 2 x 2 tiles read 202.
    calls.emplace_back(cursor->phase, cursor->phase == TilePhase_Tile ? offset : cursor->rangeX1 * 100 + cursor->rangeY1);
}
} // namespace

TEST(ImageJobs, InlineRunOfTileWiseAndWholeImageJobs) {
    std::vector<float> pixels(32 * 32 * 4);
    TiledImage output{pixels.data(), 0, 5, 5, ImageFormat_Rgba32F, 1};
    ImageJob job;
    initImageJob(job, imageKernelId(ImageKernelKind_Blend, 0), &output, &output, nullptr, nullptr);
    job.kernel = recordingKernel;
    computeDispatchFlags(job);
    calls.clear();
    runImageJobInline(job);
    // Setup, then the four tiles row by row at 16 bytes a pixel.
    const std::vector<std::pair<uint32_t, uint64_t>> tileWise = {
        {1, 202}, {4, 0}, {4, 256 * 16}, {4, 512 * 16}, {4, 768 * 16}};
    EXPECT_EQ(calls, tileWise);

    initImageJob(job, imageKernelId(ImageKernelKind_Emboss, 0), &output, nullptr, nullptr, nullptr);
    job.kernel = recordingKernel;
    computeDispatchFlags(job);
    calls.clear();
    runImageJobInline(job);
    // A whole-image job gets one range call over all tiles, with no setup before it.
    EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint64_t>>{{3, 202}}));
}

TEST(ImageJobs, FillImageWritesEveryWord) {
    std::vector<uint16_t> grey(16 * 16, 0);
    TiledImage l16{grey.data(), 0, 4, 4, ImageFormat_L16, 1};
    fillImage(l16, 0x7FFF);
    for (uint16_t value : grey) ASSERT_EQ(value, 0x7FFF);
    std::vector<uint32_t> colour(16 * 32, 0);
    TiledImage rgba{colour.data(), 0, 5, 4, ImageFormat_Rgba8, 1};
    // The two halves of this value differ, so a fill by 16-bit words would fail here.
    fillImage(rgba, 0xFF0000FF);
    for (uint32_t value : colour) ASSERT_EQ(value, 0xFF0000FFu);
}
