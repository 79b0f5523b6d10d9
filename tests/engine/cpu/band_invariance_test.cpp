// The band-invariance harness on kernels whose band invariance is known:
// tile copies and layout kernels in every working format and both layouts,
// a blend with three inputs; and on kernels made to depend on their band,
// which it must catch.
#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "tests/support/band_invariance.h"
#include "tests/support/test_image_kernels.h"

#include <gtest/gtest.h>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

constexpr uint8_t kWorkingFormats[4] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};

struct Shape {
    uint32_t log2Width, log2Height;
};
constexpr Shape kShapes[] = {{4, 4}, {5, 7}, {9, 8}, {6, 4}, {4, 6}};

class BandInvarianceHarnessTest : public BandInvarianceTest {};

TEST_F(BandInvarianceHarnessTest, ComparesOneTwoAndAllWorkers) {
    EXPECT_EQ(bandWorkerCounts(1), (std::vector<uint32_t>{1}));
    EXPECT_EQ(bandWorkerCounts(2), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(bandWorkerCounts(8), (std::vector<uint32_t>{1, 2, 8}));
}

TEST_F(BandInvarianceHarnessTest, TileCopiesAreBandInvariantInEveryWorkingFormat) {
    for (uint32_t variant = 0; variant < 4; ++variant) {
        for (const Shape shape : kShapes) {
            OwnedImage source(shape.log2Width, shape.log2Height, kWorkingFormats[variant]);
            source.fillRandom(variant * 31 + shape.log2Width, true);
            const JobImageShape output{shape.log2Width, shape.log2Height, kWorkingFormats[variant]};
            KernelJobSetup setup(kCopyTileKernels + variant, output);
            setup.inputs[0] = &source;
            const std::vector<uint8_t> copied = runKernelJobInline(setup);
            EXPECT_EQ(std::vector<uint8_t>(source.bytes(), source.bytes() + source.size()), copied);
            EXPECT_TRUE(bandInvariant(setup)) << "variant " << variant << " " << shape.log2Width << "x"
                                              << shape.log2Height;
        }
    }
}

// Whole-image kernels between the tiled and the linear row layout: the
// linear image is the output of one and the input of the other.
TEST_F(BandInvarianceHarnessTest, LayoutKernelsAreBandInvariantBothWays) {
    for (uint32_t variant = 0; variant < 4; ++variant) {
        const uint8_t tiled = kWorkingFormats[variant];
        const uint8_t linear = tiled | ImageFormat_Linear;
        for (const Shape shape : {Shape{9, 8}, Shape{5, 7}}) {
            OwnedImage source(shape.log2Width, shape.log2Height, linear);
            source.fillRandom(7 + variant);
            KernelJobSetup toTiled(imageKernelId(ImageKernelKind_Convert, variant),
                                   {shape.log2Width, shape.log2Height, tiled});
            toTiled.inputs[0] = &source;
            EXPECT_TRUE(bandInvariant(toTiled)) << "to tiled, variant " << variant;

            OwnedImage tiledSource(shape.log2Width, shape.log2Height, tiled);
            tiledSource.fillRandom(9 + variant);
            KernelJobSetup toLinear(imageKernelId(ImageKernelKind_Convert, 4 + variant),
                                    {shape.log2Width, shape.log2Height, linear});
            toLinear.inputs[0] = &tiledSource;
            EXPECT_TRUE(bandInvariant(toLinear)) << "to linear, variant " << variant;
        }
    }
}

TEST_F(BandInvarianceHarnessTest, ABlendWithThreeInputsIsBandInvariant) {
    OwnedImage background(9, 8, ImageFormat_Rgba8), foreground(9, 8, ImageFormat_Rgba8), mask(9, 8, ImageFormat_L16);
    background.fillRandom(1);
    foreground.fillRandom(2);
    for (uint32_t i = 0; i < mask.size() / 2; ++i)
        setPixel<uint16_t>(mask, i & 511, i >> 9, uint16_t((i * 7) & 0x7FFF));
    KernelJobSetup setup(blendKernelId(BlendMode_Overlay, FormatVariant_Rgba8), {9, 8, ImageFormat_Rgba8});
    setup.inputs = {&background, &foreground, &mask};
    setup.words = {0x80008000, BlendFlag_Mask | BlendFlag_AlphaWeight, 0x3F000000, 0, 0, 0, 512, 256};
    EXPECT_TRUE(bandInvariant(setup));
}

// Writes the first tile column of the call's range into every byte of
// each tile it computes: the same bytes only while one band covers all.
void bandStartKernel(TileCursor* cursor) {
    forEachCursorTile(cursor, [first = cursor->rangeX0 + cursor->rangeY0](const TileCursor& at) {
        std::memset(at.outputTile, int(first), tileBytes(*at.job->output));
    });
}

TEST_F(BandInvarianceHarnessTest, CatchesAKernelThatDependsOnItsBand) {
    if (context->workerCount < 2) GTEST_SKIP() << "one worker: every run is one band";
    const ImageKernelId kinds[] = {imageKernelId(ImageKernelKind_ChannelShuffle, 0), // tile-wise
                                   imageKernelId(ImageKernelKind_Emboss, 0)};        // whole image
    for (const ImageKernelId id : kinds) {
        KernelJobSetup setup(id, {9, 8, ImageFormat_Rgba8});
        setup.kernelOverride = bandStartKernel;
        EXPECT_EQ(runKernelJobInBands(setup, 1), runKernelJobInline(setup));
        const ::testing::AssertionResult result = bandInvariant(setup);
        EXPECT_FALSE(result);
        EXPECT_NE(std::string(result.message()).find("with 2 workers"), std::string::npos) << result.message();
    }
}

// A kernel that leaves a tile unwritten in only some runs is caught too:
// each run starts from the same 0xCD output.
void skipsLastBandKernel(TileCursor* cursor) {
    forEachCursorTile(cursor, [cursor](const TileCursor& at) {
        if (cursor->rangeX0 == 0 && cursor->rangeY0 == 0) std::memset(at.outputTile, 1, tileBytes(*at.job->output));
    });
}

TEST_F(BandInvarianceHarnessTest, CatchesAKernelThatSkipsTilesOfSomeBands) {
    if (context->workerCount < 2) GTEST_SKIP() << "one worker: every run is one band";
    KernelJobSetup setup(imageKernelId(ImageKernelKind_ChannelShuffle, 0), {6, 6, ImageFormat_L32F});
    setup.kernelOverride = skipsLastBandKernel;
    EXPECT_FALSE(bandInvariant(setup));
}

} // namespace
