// The blur builders' arithmetic against hand-worked figures (pass radii,
// the weight words of every format on both sides of each threshold, the
// directional plans), and the builders on a real CPU engine context where
// their result is not an image of their own: an unchanged input, and a
// frame too wide to be made.
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/blur_node.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/kernels/blur_kernels.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

using namespace korvalith::engine;
using namespace korvalith::testing;

namespace {

// Float words are compared as raw bits, so an expected value must round exactly as the builder's
// arithmetic does; a result one unit off in the last place fails.
uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }

} // namespace

TEST(BlurJobWords, PassRadiiFollowIntensityScaleAndSize) {
    // 256 x 64 at intensity 10: 640 - 127.5 and 2560 - 127.5 pixels/256.
    EXPECT_EQ(blurPassRadius(10.0f, 1.0f, 6), 512u);
    // The size is passed as a log2. 10 x 256 = 2560 is 10 pixels in 1/256 steps, and less 127.5 it
    // leaves 2432.5, which drops to 2432.
    EXPECT_EQ(blurPassRadius(10.0f, 1.0f, 8), 2432u);
    // The scale multiplies the intensity before the fixed 127.5 comes off: 0.5 x 2560 - 127.5 =
    // 1152.5, not half of 2432.
    EXPECT_EQ(blurPassRadius(10.0f, 0.5f, 8), 1152u);
    // Half of 64 pixels is 32, and 32 x 256 = 8192. Infinity is held to the same limit below,
    // while NaN and negative intensities give 0.
    EXPECT_EQ(blurPassRadius(1000.0f, 1.0f, 6), 8192u) << "at most half the size";
    EXPECT_EQ(blurPassRadius(0.0f, 1.0f, 6), 0u);
    EXPECT_EQ(blurPassRadius(-3.0f, 1.0f, 6), 0u);
    EXPECT_EQ(blurPassRadius(std::numeric_limits<float>::quiet_NaN(), 1.0f, 6), 0u);
    EXPECT_EQ(blurPassRadius(std::numeric_limits<float>::infinity(), 1.0f, 6), 8192u);
}

TEST(BlurJobWords, KindOneWordsByFormatAndRadius) {
    struct Case {
        const char* name;
        uint32_t radius, variant;
        ImageKernelId kernel;
        // Word 0 is the count of whole pixels, radius / 256. Words 1 and 2 are the centre and end
        // weights, held as integers or as float bits depending on format and radius.
        uint32_t words[3];
    };
    // The full width in 1/256 pixels is 256 + 2 x radius. Radius 2432 gives 5120: 9 whole pixels,
    // a centre weight of 256/5120 and an end weight of 128/5120 for the half pixel left over. At
    // radius 100 the L16 end word, 65535 - 36792, is the share of both sides together, while the
    // L32F one is halved per side. Rgba8 keeps kernel 0x106 at 128 taps although its weights turn
    // from integers into float bits, 1/257 for 2 x 128 + 1 taps.
    const Case cases[] = {
        {"radius 0, integer", 0, FormatVariant_L16, 0x108, {0, 65535, 0}},
        {"radius 0, float", 0, FormatVariant_Rgba32F, 0x10B, {0, bitsOf(1.0f), bitsOf(0.0f)}},
        {"below a pixel, L16", 100, FormatVariant_L16, 0x108, {0, 36792, 65535 - 36792}},
        {"below a pixel, L32F", 100, FormatVariant_L32F, 0x109,
         {0, bitsOf(1.0f / 1.78125f), bitsOf((1.0f - 1.0f / 1.78125f) / 2.0f)}},
        {"two pixels, L16", 512, FormatVariant_L16, 0x104, {2, bitsOf(256.0f / 1280.0f), bitsOf(0.0f)}},
        {"9.5 pixels, L32F", 2432, FormatVariant_L32F, 0x105, {9, bitsOf(256.0f / 5120.0f), bitsOf(64.0f / 2560.0f)}},
        {"Rgba8 integer weights", 300, FormatVariant_Rgba8, 0x106, {1, 39353, 6764}},
        {"Rgba8 from 128 taps", 33000, FormatVariant_Rgba8, 0x106, {128, bitsOf(1.0f / 257.0f), 0}},
        {"Rgba32F from 128 taps drops the fraction", 33000, FormatVariant_Rgba32F, 0x107,
         {128, bitsOf(1.0f / 257.0f), bitsOf(116.0f / 33128.0f)}},
        {"L32F from 128 taps keeps it", 33000, FormatVariant_L32F, 0x105,
         {128, bitsOf(256.0f / 66256.0f), bitsOf(116.0f / 33128.0f)}},
    };
    for (const Case& c : cases) {
        const BlurJobSetup setup = boxBlurJob(c.radius, c.variant);
        EXPECT_EQ(setup.kernel, c.kernel) << c.name;
        // The case name and word index in the message tell which weight of which format moved,
        // since the loop goes on after a failure.
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(setup.words[i], c.words[i]) << c.name << " word " << i;
    }
}

TEST(BlurJobWords, ShearedWordsCarryTheShear) {
    // Radius 300 is one whole pixel and 44/256 of the next. The centre weight is 65536 x 256 /
    // 856, cut to 19599.
    const BlurJobSetup bytes = shearedBlurJob(300, -40000, FormatVariant_Rgba8);
    EXPECT_EQ(bytes.kernel, 0x402u);
    EXPECT_EQ(bytes.words[ShearedBlurWord_Radius], 1u);
    EXPECT_EQ(bytes.words[ShearedBlurWord_CentreWeight], 19599u);
    // The byte kernel's end word is (fraction + 1) << 8, here 44 + 1. The added 1 lets the largest
    // fraction, 255, reach exactly 65536, as the last check of this test shows.
    EXPECT_EQ(bytes.words[ShearedBlurWord_EndWeight], 45u << 8);
    // The shear is signed but travels in an unsigned word, so it is cast back before comparing.
    EXPECT_EQ(int32_t(bytes.words[ShearedBlurWord_Shear]), -40000);
    const BlurJobSetup below = shearedBlurJob(255, 7, FormatVariant_L32F);
    EXPECT_EQ(below.kernel, 0x405u);
    EXPECT_EQ(below.words[ShearedBlurWord_Radius], 0u);
    EXPECT_EQ(below.words[ShearedBlurWord_CentreWeight], bitsOf(256.0f / 766.0f));
    // The float end word is the plain fraction 255/256, without the 1 that the byte format adds.
    EXPECT_EQ(below.words[ShearedBlurWord_EndWeight], bitsOf(255.0f / 256.0f));
    EXPECT_EQ(shearedBlurJob(255, 7, FormatVariant_Rgba8).words[ShearedBlurWord_EndWeight], 65536u);
}

namespace {

// Angles are in turns, so 0.125 is 45 degrees. Tiling bit 0 stands for x and bit 1 for y; 3 tiles
// both. Unit axis scales leave the intensity as the length.
DirectionalBlurParams directional(float intensity, float angle, uint32_t tiling) {
    DirectionalBlurParams p{};
    p.axisScale[0] = p.axisScale[1] = 1.0f;
    p.intensity = intensity;
    p.angle = angle;
    p.tiling = tiling;
    return p;
}

} // namespace

TEST(DirectionalBlurPlan, EachDirectionTakesItsPath) {
    struct Case {
        const char* name;
        DirectionalBlurParams params;
        uint32_t log2Width, log2Height;
        bool grey;
        DirectionalBlurPath path;
        bool horizontal;
    };
    // The longer extent picks the major axis: 0.1 turn (36 degrees) leans to x, 0.2 turn (72
    // degrees) to y. The diagonal path needs 45 degrees, a square image and grey together;
    // changing the shape or the colour alone falls back to the sheared path. Intensity 3 on 64
    // pixels is 0.75 - 0.5 = 0.25 pixel, hence the subpixel case.
    const Case cases[] = {
        {"no intensity", directional(0.0f, 0.3f, 3), 6, 6, true, DirectionalBlurPath::Unchanged, false},
        {"angle 0 is horizontal", directional(10.0f, 0.0f, 3), 8, 8, true, DirectionalBlurPath::AxisAligned, true},
        {"a quarter turn is vertical", directional(10.0f, 0.25f, 3), 8, 8, false, DirectionalBlurPath::AxisAligned,
         false},
        {"45 degrees on tiled square grey", directional(10.0f, 0.125f, 3), 6, 6, true, DirectionalBlurPath::Diagonal,
         false},
        {"45 degrees in colour", directional(10.0f, 0.125f, 3), 6, 6, false, DirectionalBlurPath::Sheared, false},
        // In fractions of a 128 x 64 image the x extent is the longer one.
        {"45 degrees on a non-square image", directional(10.0f, 0.125f, 3), 7, 6, true, DirectionalBlurPath::Sheared,
         true},
        {"minor axis (y) not tiled", directional(10.0f, 0.1f, 1), 6, 6, true, DirectionalBlurPath::Unwrapped, true},
        {"minor axis (x) not tiled", directional(10.0f, 0.2f, 2), 6, 6, true, DirectionalBlurPath::Unwrapped, false},
        {"below one pixel", directional(3.0f, 0.1f, 3), 6, 6, true, DirectionalBlurPath::Subpixel, true},
    };
    for (const Case& c : cases) {
        const DirectionalBlurPlan plan = planDirectionalBlur(c.params, c.log2Width, c.log2Height, c.grey);
        EXPECT_EQ(plan.path, c.path) << c.name;
        // The axis flag is not compared for these two paths, so the value in their cases is a
        // filler.
        if (c.path != DirectionalBlurPath::Unchanged && c.path != DirectionalBlurPath::Diagonal) {
            EXPECT_EQ(plan.horizontal, c.horizontal) << c.name;
        }
    }
    // A horizontal major axis swaps the tiling bits: bit 1 is its own.
    const DirectionalBlurPlan horizontal = planDirectionalBlur(directional(10.0f, 0.0f, 1), 8, 8, true);
    // Tiling 1 means x tiles and y does not. After the swap the plan's bit 0 describes the minor
    // axis, here y, and so is clear.
    EXPECT_EQ(horizontal.tiling, 2u);
    // 45 degrees: one pixel sideways per row, and 1.41 pixels long.
    const DirectionalBlurPlan diagonal = planDirectionalBlur(directional(10.0f, 0.125f, 3), 6, 6, true);
    EXPECT_EQ(diagonal.shear, 65536);
    // 10/256 - 0.5/64 of 64 pixels is 2 pixels; times cos 45 degrees that is 1.414, or 362 in
    // 1/256 pixels.
    EXPECT_EQ(diagonal.radius, 362u);
    // The slope is in pixels: on a 128 x 64 image the extents are 4.5 and
    // 2 pixels (x scale 10/256 - 0.5/128, y 10/256 - 0.5/64), so y moves 4/9
    // of a pixel per pixel along x.
    EXPECT_NEAR(planDirectionalBlur(directional(10.0f, 0.125f, 3), 7, 6, true).slope, 4.0f / 9.0f, 1e-6f);
}

TEST(DirectionalBlurPlan, ParametersThatAreNotNumbersBlurNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), infinity = std::numeric_limits<float>::infinity();
    EXPECT_EQ(planDirectionalBlur(directional(nan, 0.1f, 3), 6, 6, true).path, DirectionalBlurPath::Unchanged);
    EXPECT_EQ(planDirectionalBlur(directional(10.0f, nan, 3), 6, 6, true).path, DirectionalBlurPath::Unchanged);
    // An infinite intensity gives no blur here, unlike blurPassRadius, which holds it to half the
    // size.
    const DirectionalBlurPlan endless = planDirectionalBlur(directional(infinity, 0.1f, 3), 6, 6, true);
    EXPECT_EQ(endless.path, DirectionalBlurPath::Unchanged);
}

namespace {

class BlurBuilderTest : public CpuEngineTest {
protected:
    // The two nibbles of sizeLog2 are the log2 width and height, so 0x55 is 32 x 32. The input
    // goes in as an already cached result, so a builder can take it without evaluating another
    // node.
    NodeEvalFrame frameOf(uint8_t kind, uint8_t sizeLog2, TiledImage* input) {
        NodeEvalFrame frame{};
        frame.params = &frame.paramsBlock;
        frame.paramsBlock.kind = kind;
        frame.paramsBlock.sizeLog2 = sizeLog2;
        frame.inputs[0] = {FrameInput_Cached, 0, nullptr, resultOf(input)};
        return frame;
    }
};

} // namespace

TEST_F(BlurBuilderTest, ADirectionalBlurWithoutLengthIsItsInput) {
    TiledImage* input = newImage(5, 5, ImageFormat_L16);
    NodeEvalFrame frame = frameOf(korvalith::binary::FilterKind_DirectionalBlur, 0x55, input);
    frame.paramsBlock.directionalBlur = directional(0.0f, 0.3f, 3);
    TiledImage* result = buildDirectionalBlurNode(*context, *handle, frame);
    EXPECT_EQ(result, input);
    // The builder hands back the input itself with one more reference, so the test must release
    // both the result and its own. The empty queue shows that no copy was scheduled.
    EXPECT_EQ(input->refCount, 2u);
    EXPECT_EQ(cpu().queue.count, 0u);
    release(result);
    release(input);
}

// The double-width frame of a 16384-pixel minor axis would be larger than
// any image the engine makes: the node has no result and nothing stays
// referenced.
TEST_F(BlurBuilderTest, AFrameWiderThanTheLargestImageIsRefused) {
    TiledImage* input = newImage(14, 4, ImageFormat_L16);
    NodeEvalFrame frame = frameOf(korvalith::binary::FilterKind_DirectionalBlur, 0xE4, input);
    // At exactly 0.25 the plan would be axis aligned. The slightly smaller angle keeps a little
    // movement along x, and with x not tiled that calls for the unwrapped path.
    frame.paramsBlock.directionalBlur = directional(5000.0f, 0.2499f, 0); // vertical in fractions, x not tiled
    const DirectionalBlurPlan plan = planDirectionalBlur(frame.paramsBlock.directionalBlur, 14, 4, true);
    // The path is checked first because a null result proves the size limit only if the builder
    // really goes through the unwrapped frame.
    ASSERT_EQ(plan.path, DirectionalBlurPath::Unwrapped);
    ASSERT_FALSE(plan.horizontal);
    EXPECT_EQ(buildDirectionalBlurNode(*context, *handle, frame), nullptr);
    // Jobs that were queued before the refusal may hold the input, so they are finished before its
    // count is read.
    finishImageJobs(*handle);
    EXPECT_EQ(input->refCount, 1u);
    release(input);
}

TEST_F(BlurBuilderTest, ABlurWithoutInputHasNoResult) {
    NodeEvalFrame frame = frameOf(korvalith::binary::FilterKind_Blur, 0x55, nullptr);
    // Replaces the cached entry with a zeroed one, which is how the builders see a node with no
    // input. The intensity is set so that a zero-length blur cannot be the reason for the null
    // result.
    frame.inputs[0] = {};
    frame.paramsBlock.blur.intensity = 10.0f;
    EXPECT_EQ(buildBlurNode(*context, *handle, frame), nullptr);
    EXPECT_EQ(buildDirectionalBlurNode(*context, *handle, frame), nullptr);
}
