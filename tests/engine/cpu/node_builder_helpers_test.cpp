// The node builder helpers on a real CPU engine context: result format and
// size of a node, input fetching from frames, and conformed images whose
// pixels are compared with the scalar references of the conversion and
// resize-step kernels applied in the order the helpers must queue them.
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/kernels/param_image.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/support/sampling_reference/pixel_convert_reference.h"
#include "tests/support/sampling_reference/resample_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;
using korvalith::test::ResizeStep;

namespace {

// The size byte holds log2 width in its high nibble and log2 height in its low one, so 0x9A is
// 512x1024. The bit depth goes into formatFlags as it is, and the other fields stay zero.
NodeParams paramsOf(uint32_t kind, uint8_t sizeLog2, uint32_t bitDepth) {
    NodeParams params{};
    params.kind = uint8_t(kind);
    params.sizeLog2 = sizeLog2;
    params.formatFlags = uint16_t(bitDepth);
    return params;
}

} // namespace

TEST(NodeResult, FormatFollowsKindAndBitDepthSizeIsClamped) {
    // Both tables are indexed by bit depth. Kind 20 gives grey, which turns to floats from depth
    // 2, while kind 21 gives colour, which does so from depth 1.
    const uint8_t grey[4] = {ImageFormat_L16, ImageFormat_L16, ImageFormat_L32F, ImageFormat_L32F};
    const uint8_t colour[4] = {ImageFormat_Rgba8, ImageFormat_Rgba32F, ImageFormat_Rgba32F, ImageFormat_Rgba32F};
    for (uint32_t depth = 0; depth < 4; ++depth) {
        EXPECT_EQ(nodeImageFormat(paramsOf(20, 0x88, depth)), grey[depth]) << depth;
        EXPECT_EQ(nodeImageFormat(paramsOf(21, 0x88, depth)), colour[depth]) << depth;
    }
    struct Case {
        uint8_t sizeLog2;
        uint32_t width, height;
    };
    // Each nibble is clamped to 4..14 on its own: 0x2F has width 2, raised to 4, and height 15,
    // lowered to 14.
    const Case cases[] = {{0x2F, 4, 14}, {0x00, 4, 4}, {0xEE, 14, 14}, {0xF3, 14, 4}, {0x9A, 9, 10}};
    // A node that tiles horizontally only: jobs clamp y, and bit 2 comes out set.
    EXPECT_EQ(jobTilingWord(1) & 7, 6u);
    for (const Case& c : cases) {
        const Log2Size size = nodeLog2Size(paramsOf(12, c.sizeLog2, 0));
        EXPECT_EQ(size.width, c.width) << int(c.sizeLog2);
        EXPECT_EQ(size.height, c.height) << int(c.sizeLog2);
    }
}

TEST(PackColorRgba8, ClampsRoundsAndMapsNaNToZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Red lands in the lowest byte and alpha in the highest. 0.5 * 255 = 127.5 rounds up to 0x80,
    // and values outside 0..1 are clamped first.
    EXPECT_EQ(packColorRgba8({1.5f, -0.2f, 0.5f, 1.0f}), 0xFF8000FFu);
    EXPECT_EQ(packColorRgba8({nan, 0.25f, 0.75f, 0.0f}), 0x00BF4000u);
    // These two inputs lie on either side of the rounding step: 0.00196 * 255 is just under 0.5
    // and gives 0, while 0.00197 * 255 is just over it and gives 1.
    EXPECT_EQ(packColorRgba8({0.00196f, 0.00197f, 1.0f, 0.99999f}), 0xFFFF0100u);
}

namespace {

// Gives the tests engine images with known pixels and a comparison that first drains the job
// queue. Images made here are counted by reference, so each test releases what it creates and what
// the helpers return.
class BuilderHelpersTest : public CpuEngineTest {
protected:
    // The pixels are copied byte for byte, so the source must already be in the layout its format
    // names. The caller holds the one reference and has to release it.
    TiledImage* imageOf(const OwnedImage& pixels) {
        TiledImage* image = newImage(pixels.image().log2Width, pixels.image().log2Height, pixels.image().format);
        std::memcpy(image->pixels, pixels.bytes(), pixels.size());
        return image;
    }
    // Finishes the queued jobs and compares the image's pixels.
    void expectPixels(TiledImage* image, const OwnedImage& expected) {
        // The helpers queue work instead of doing it at once, so the pixels can be read only after
        // this call. The asserts that follow check format and size before any bytes are copied. A
        // failed assert leaves just this method, and the calling test goes on.
        finishImageJobs(*handle);
        ASSERT_NE(image->pixels, nullptr);
        ASSERT_EQ(image->format, expected.image().format);
        ASSERT_EQ(image->log2Width, expected.image().log2Width);
        ASSERT_EQ(image->log2Height, expected.image().log2Height);
        OwnedImage actual(image->log2Width, image->log2Height, image->format);
        std::memcpy(actual.bytes(), image->pixels, actual.size());
        EXPECT_EQ(firstDifference(actual, expected), -1);
    }
    // Both places are checked, because waiting work may sit in the queue or on the pending list.
    bool queueEmpty() { return cpu().queue.count == 0 && cpu().pendingHead == nullptr; }
};

// L16 holds 15-bit grey, so the high byte of each pixel, at the odd offsets, loses its top bit and
// no value exceeds 0x7FFF.
OwnedImage randomPixels(uint32_t log2Width, uint32_t log2Height, uint8_t format, uint32_t seed) {
    OwnedImage image(log2Width, log2Height, format);
    image.fillRandom(seed);
    if (formatCode(format) == ImageFormat_L16)
        for (size_t i = 1; i < image.size(); i += 2) image.bytes()[i] &= 0x7F;
    return image;
}

// Converts in runs of 256 pixels, in storage order, so the tiled layout carries over without
// remapping. A 64x16 image has 4 runs; from L16 to Rgba32F each one reads 512 bytes and writes
// 4096. The pixel count has to be a multiple of 256, which 16x16 just meets.
std::unique_ptr<OwnedImage> referenceConvert(const OwnedImage& source, uint8_t format) {
    auto out = std::make_unique<OwnedImage>(source.image().log2Width, source.image().log2Height, format);
    const size_t runs = (source.width() * source.height()) / 256;
    const size_t inRun = source.size() / runs, outRun = out->size() / runs;
    for (size_t run = 0; run < runs; ++run)
        korvalith::test::referenceConvertRun(formatCode(source.image().format), formatCode(format),
                                             out->bytes() + run * outRun, source.bytes() + run * inRun, 0);
    return out;
}

// One reference resize step; the step follows from the two sizes.
std::unique_ptr<OwnedImage> referenceStep(const OwnedImage& source, int32_t sx, int32_t sy, uint32_t edge) {
    // sx and sy are changes in log2 size, normally -1, 0 or 1. Steps on both axes are tested
    // before steps on one, and UpsampleY is what remains, so callers must pass a change on at
    // least one axis.
    const TiledImage& in = source.image();
    auto out = std::make_unique<OwnedImage>(in.log2Width + sx, in.log2Height + sy, in.format);
    const ResizeStep step = sx < 0 && sy < 0   ? ResizeStep::Downsample2x
                            : sx < 0           ? ResizeStep::DownsampleX
                            : sy < 0           ? ResizeStep::DownsampleY
                            : sx > 0 && sy > 0 ? ResizeStep::Upsample2x
                            : sx > 0           ? ResizeStep::UpsampleX
                                               : ResizeStep::UpsampleY;
    korvalith::test::referenceResizeStep(step, *out->get(), in, edge);
    return out;
}

} // namespace

TEST_F(BuilderHelpersTest, AnImageThatAlreadyConformsIsSharedAndQueuesNothing) {
    TiledImage* image = newImage(5, 6, ImageFormat_L32F);
    TiledImage* conformed = conformImage(*handle, image, ImageFormat_L32F, 5, 6, kNodeInputEdgeWord);
    EXPECT_EQ(conformed, image);
    // One reference belongs to the test and one to the conformed result, so the same image has to
    // be released twice.
    EXPECT_EQ(image->refCount, 2u);
    EXPECT_TRUE(queueEmpty());
    release(conformed);
    release(image);
    // A null source gives null instead of a new image.
    EXPECT_EQ(conformImage(*handle, nullptr, ImageFormat_L16, 4, 4, 7), nullptr);
}

// 64x16 L16 to a 16x64 Rgba32F node: convert at 64x16 (Rgba32F has the
// larger code), then downsampleX twice (y waits), then upsampleY twice.
TEST_F(BuilderHelpersTest, ConformConvertsUpwardFirstThenResizesStepByStep) {
    const OwnedImage source = randomPixels(6, 4, ImageFormat_L16, 1);
    TiledImage* image = imageOf(source);
    TiledImage* conformed = conformImage(*handle, image, ImageFormat_Rgba32F, 4, 6, kNodeInputEdgeWord);
    ASSERT_NE(conformed, nullptr);
    auto expected = referenceConvert(source, ImageFormat_Rgba32F);
    // The references are given 7 as their edge word and must treat edges as the helper does with
    // kNodeInputEdgeWord. The sizes go 64x16, 32x16, 16x16, 16x32, 16x64.
    expected = referenceStep(*expected, -1, 0, 7);
    expected = referenceStep(*expected, -1, 0, 7);
    expected = referenceStep(*expected, 0, 1, 7);
    expected = referenceStep(*expected, 0, 1, 7);
    expectPixels(conformed, *expected);
    // With the queue drained, no job may still hold a reference to the result or to the source.
    EXPECT_EQ(conformed->refCount, 1u);
    EXPECT_EQ(image->refCount, 1u);
    release(conformed);
    release(image);
}

// Rgba32F to a smaller code: resize in Rgba32F first, then convert.
TEST_F(BuilderHelpersTest, ConformResizesFirstWhenTheWantedCodeIsSmaller) {
    const OwnedImage source = randomPixels(4, 4, ImageFormat_Rgba32F, 2);
    TiledImage* image = imageOf(source);
    TiledImage* conformed = conformImage(*handle, image, ImageFormat_L16, 5, 5, 4);
    ASSERT_NE(conformed, nullptr);
    // The order shows in the pixels: converting first would round to 15 bits before the filter
    // runs, so the results could differ from filtering floats and rounding once at the end.
    const auto grown = referenceStep(source, 1, 1, 4);
    expectPixels(conformed, *referenceConvert(*grown, ImageFormat_L16));
    release(conformed);
    release(image);
}

// 16x16 to 64x32: upsampleX (x needs more octaves), then upsample2x.
TEST_F(BuilderHelpersTest, GrowthRunsOnTheAxisThatNeedsMoreOctavesFirst) {
    const OwnedImage source = randomPixels(4, 4, ImageFormat_Rgba8, 3);
    TiledImage* image = imageOf(source);
    TiledImage* grown = newImage(6, 5, ImageFormat_Rgba8, false);
    ASSERT_TRUE(resizeImage(*handle, *grown, *image, kNodeInputEdgeWord));
    // The sizes go 16x16, 32x16, 64x32. X needs two doublings and y one, so the single-axis step
    // comes first and both axes finish together.
    expectPixels(grown, *referenceStep(*referenceStep(source, 1, 0, 7), 1, 1, 7));
    // Equal sizes are a copy.
    TiledImage* copy = newImage(4, 4, ImageFormat_Rgba8, false);
    ASSERT_TRUE(resizeImage(*handle, *copy, *image, kNodeInputEdgeWord));
    expectPixels(copy, source);
    // Released only now, after expectPixels has drained the queue that works on these images.
    for (TiledImage* made : {grown, copy, image}) release(made);
}

TEST_F(BuilderHelpersTest, LinearizeMakesALinearImageOfTheSourcesCode) {
    const OwnedImage source = randomPixels(5, 4, ImageFormat_L16, 4);
    TiledImage* image = imageOf(source);
    image->format |= 0x40; // bits 6-7 are not carried into the linear copy
    TiledImage* linear = linearizeImage(*handle, nullptr, *image);
    ASSERT_NE(linear, nullptr);
    // The expected format has no 0x40 bit, so the format check in expectPixels fails if the flag
    // set above leaks into the copy.
    OwnedImage expected(5, 4, ImageFormat_L16 | ImageFormat_Linear);
    korvalith::test::referenceTiledToLinear(*expected.get(), source.image());
    expectPixels(linear, expected);
    release(linear);
    release(image);
}

TEST_F(BuilderHelpersTest, ParamImagesAreEightByEightRgba8WithPixels) {
    TiledImage* params = createParamImage(*handle);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->log2Width, 3u);
    EXPECT_EQ(params->log2Height, 3u);
    EXPECT_EQ(params->format, ImageFormat_Rgba8);
    EXPECT_EQ(params->refCount, 1u);
    ASSERT_NE(params->pixels, nullptr);
    writeParamImage(*params, {2.0f, 0.0f, 1.5f, 0.0f, 2.0f, -1.0f});
    // Reading back the last of the six values shows that the whole set was stored, not just its
    // start.
    EXPECT_EQ(readParamImage(*params).f, -1.0f);
    release(params);
}

// Inputs come from a child frame's result (inline node) or from a cached
// result; any other entry is no input.
TEST_F(BuilderHelpersTest, FetchedInputsTakeTheNodesFormatAndSize) {
    NodeEvalFrame frame{};
    // The frame points into itself, so it must stay where it is while the helpers use it.
    frame.params = &frame.paramsBlock;
    frame.paramsBlock = paramsOf(3, 0x55, BitDepth_8); // a 32x32 Rgba8 node
    NodeEvalFrame child{};
    const OwnedImage cachedPixels = randomPixels(5, 5, ImageFormat_L16, 5);
    TiledImage* cached = imageOf(cachedPixels);
    TiledImage* inlineResult = newImage(5, 5, ImageFormat_Rgba8);
    child.result = resultOf(inlineResult);
    frame.inputs[0] = {FrameInput_Inline, 0, &child, nullptr};
    frame.inputs[1] = {FrameInput_Cached, 1, nullptr, resultOf(cached)};
    // This entry carries a usable result on purpose: the entry's kind decides, so it must still
    // count as no input.
    frame.inputs[2] = {FrameInput_Unresolved, 2, nullptr, resultOf(cached)};

    EXPECT_EQ(nodeInputImage(frame, 0), inlineResult);
    EXPECT_EQ(nodeInputImage(frame, 1), cached);
    EXPECT_EQ(nodeInputImage(frame, 2), nullptr);
    // The inline result is already a 32x32 Rgba8 image, so it is shared and not converted. The
    // cached one is L16 and needs a new image.
    TiledImage* first = fetchNodeInput(*handle, frame, 0);
    EXPECT_EQ(first, inlineResult);
    TiledImage* second = fetchNodeInput(*handle, frame, 1);
    expectPixels(second, *referenceConvert(cachedPixels, ImageFormat_Rgba8));
    EXPECT_EQ(fetchNodeInput(*handle, frame, 2), nullptr);
    // The flag asks for float grey: the result is L32F although the node itself has 8-bit depth.
    TiledImage* grey = fetchNodeGreyInput(*handle, frame, 1, true);
    expectPixels(grey, *referenceConvert(cachedPixels, ImageFormat_L32F));
    // The cached image is already L16, so the fetch hands back the same image with one more
    // reference.
    TiledImage* ownSize = fetchNodeInputOwnSize(*handle, frame, 1, ImageFormat_L16);
    EXPECT_EQ(ownSize, cached);
    EXPECT_EQ(fetchNodeInputOwnSize(*handle, frame, 2, ImageFormat_L16), nullptr);
    // Each successful fetch holds its own reference, so cached and inlineResult are each released
    // twice, once under the name of the fetched input.
    for (TiledImage* made : {first, second, grey, ownSize, cached, inlineResult}) release(made);
}
