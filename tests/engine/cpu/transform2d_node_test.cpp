// The transform node's arithmetic against hand-worked figures (levels from
// the footprint, mappings, border words), the route the builder takes on a
// real CPU engine context (the input itself, a whole-tile shift, a
// resample), and the mip chain against its model.
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/builders/transform2d_node.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/support/sampling_reference/node_reference.h"
#include "tests/support/sampling_reference/resample_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

// Exercises the transform node at three depths. The level, mapping and border tests call plain
// functions and need no engine. The route test wraps an input image in a node frame, runs the
// builder and reads the kernel off the job queue, so it must look at the queue before the jobs are
// finished. The mip chain test builds its levels through the engine, then compares them byte for
// byte with a chain worked out by the reference samplers. Images taken from the fixture are
// counted references, which the tests hand back themselves.
TEST(TransformLevels, TheFootprintGivesTheNearestOctave) {
    // Sizes are passed as log2, so 10 means 1024 pixels. The matrix is a plain scale and both
    // images are square, which leaves one step length to reason about.
    auto level = [](float scale, uint32_t source, uint32_t result) {
        return automaticMipLevel({scale, 0, 0, scale}, source, source, result, result);
    };
    // The message counts in 1024ths of an octave: adding 512 before the shift rounds to the
    // nearest level, and the shift rounds down, so -1535 becomes -2 and is then raised to level 0.
    EXPECT_EQ(level(0.25f, 10, 10), std::optional<uint32_t>(0)) << "(-2047 + 512) >> 10 = -2, clamped";
    // With equal sizes the scale is itself the step in source pixels: 4 pixels per result pixel is
    // two octaves.
    EXPECT_EQ(level(4.0f, 8, 8), std::optional<uint32_t>(2));
    EXPECT_EQ(level(2.0f, 8, 8), std::optional<uint32_t>(1));
    EXPECT_EQ(level(1.0f, 10, 8), std::optional<uint32_t>(2)) << "a source four times the result";
    // A footprint of no size has no logarithm. The answer is an empty optional, which callers must
    // keep apart from level 0.
    EXPECT_EQ(level(0.0f, 8, 8), std::nullopt);
    EXPECT_EQ(automaticMipLevel({std::numeric_limits<float>::quiet_NaN(), 0, 0, 1}, 8, 8, 8, 8), std::nullopt);
    // An infinite step, unlike NaN, still yields a level: it is capped at 15.
    EXPECT_EQ(level(std::numeric_limits<float>::infinity(), 8, 8), std::optional<uint32_t>(15));
    // The larger of the two rows of the footprint: x steps 1 and 3 per pixel.
    EXPECT_EQ(automaticMipLevel({1, 0, 3, 0}, 8, 8, 8, 8), std::optional<uint32_t>(2));
}

TEST(TransformMapping, OffsetsAreFractionsOfTheImage) {
    // Offsets are given per axis as a share of the image. Sizes passed to this function are in
    // pixels, not log2 as in the level test.
    const float zero[2] = {0, 0}, quarter[2] = {0.25f, 0}, tenth[2] = {0.1f, 0};
    const AffineMatrix identity = transformMapping({1, 0, 0, 1}, zero, 256, 256, 256, 256);
    EXPECT_EQ(identity.a, 1.0f);
    EXPECT_EQ(identity.c, 0.0f);
    EXPECT_EQ(identity.f, 0.0f);
    EXPECT_EQ(transformMapping({1, 0, 0, 1}, quarter, 256, 256, 256, 256).c, 64.0f);
    // 0.1 has no exact binary form, so this product is compared within a few units of rounding,
    // whereas 0.25 x 256 = 64 above is exact.
    EXPECT_FLOAT_EQ(transformMapping({1, 0, 0, 1}, tenth, 256, 256, 256, 256).c, 25.6f);
    // A quarter turn: column 1 (M01, M11) = (-1, 0) is the step per output v.
    const AffineMatrix turn = transformMapping({0, 1, -1, 0}, zero, 64, 32, 32, 64);
    // Source and result swap their sides here, so a quarter turn still moves one source pixel per
    // result pixel: b = -1 x 64 / 64 and d = 1 x 32 / 32. The matrix is stored column by column,
    // which is why its second entry ends up in d.
    EXPECT_EQ(turn.a, 0.0f);
    EXPECT_EQ(turn.b, -1.0f);
    EXPECT_EQ(turn.d, 1.0f);
    EXPECT_EQ(turn.e, 0.0f);
}

TEST(TransformBorder, WordsByFormat) {
    uint32_t words[4];
    const float grey[4] = {0.5f, 0, 0, 0};
    transformBorderWords(grey, ImageFormat_L16, words);
    // 0.5 x 32767 = 16383.5 is cut to 16383 = 0x3FFF rather than rounded up, and the grey is
    // repeated in both halves of the word.
    EXPECT_EQ(words[0], 0x3FFF3FFFu);
    // A grey outside 0..1 stays in its half of the word.
    for (float outside : {3.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        const float value[4] = {outside, 0, 0, 0};
        transformBorderWords(value, ImageFormat_L16, words);
        // NaN fails the comparison with 1, so it shares the expected 0 with the negative grey; 3.0
        // saturates at 0x7FFF.
        EXPECT_EQ(words[0], outside > 1.0f ? 0x7FFF7FFFu : 0u) << outside;
    }
    const float colour[4] = {1.5f, -0.2f, 0.5f, 1.0f};
    transformBorderWords(colour, ImageFormat_Rgba8, words);
    // Nothing is clamped for bytes: 1.5 x 255 = 382 after truncation, less 256 is 126; -0.2 x 255
    // = -51, plus 256 is 205; 127.5 is cut to 127.
    EXPECT_EQ(words[0], 126u | 205u << 8 | 127u << 16 | 255u << 24) << "each channel modulo 256";
    transformBorderWords(colour, ImageFormat_Rgba32F, words);
    EXPECT_EQ(words[1], std::bit_cast<uint32_t>(-0.2f));
    transformBorderWords(colour, ImageFormat_L32F, words);
    EXPECT_EQ(words[0], std::bit_cast<uint32_t>(1.5f));
    // The Rgba32F call before left the bits of -0.2 in this word, so reading 0 shows that the grey
    // format clears what it does not use.
    EXPECT_EQ(words[1], 0u);
}

namespace {

// Adds a frame maker to the engine fixture, which supplies the context, the handle, the images and
// the job queue.
class TransformBuilderTest : public CpuEngineTest {
protected:
    // The size byte holds log2 width in its high half and log2 height in its low half, so 0x88
    // asks for a 256 x 256 result.
    NodeEvalFrame frameOf(uint8_t sizeLog2, TiledImage* input, std::array<float, 4> matrix, std::array<float, 2> offset,
                          uint32_t tiling, bool bilinear) {
        NodeEvalFrame frame{};
        frame.params = &frame.paramsBlock;
        frame.paramsBlock.kind = korvalith::binary::FilterKind_Transform2D;
        frame.paramsBlock.sizeLog2 = sizeLog2;
        // A 32-bit float depth matches the L32F input of the route test. The input can stand in
        // for the result just when the formats agree.
        frame.paramsBlock.formatFlags = BitDepth_32F;
        Transform2DParams& t = frame.paramsBlock.transform2D;
        std::copy(matrix.begin(), matrix.end(), t.matrix);
        t.offset[0] = offset[0];
        t.offset[1] = offset[1];
        t.tiling = tiling;
        t.transformFlag = bilinear ? 1 : 0;
        // This is the setting the route test calls the automatic level, where the level comes from
        // the footprint.
        t.filterLevel = 31;
        frame.inputs[0] = {FrameInput_Cached, 0, nullptr, resultOf(input)};
        return frame;
    }
};

} // namespace

TEST_F(TransformBuilderTest, TheRouteFollowsTheMapping) {
    TiledImage* input = newImage(8, 8, ImageFormat_L32F);
    // Identity, same size and format, automatic level: the input itself.
    NodeEvalFrame identity = frameOf(0x88, input, {1, 0, 0, 1}, {0, 0}, 3, true);
    TiledImage* same = buildTransform2DNode(*context, *handle, identity);
    EXPECT_EQ(same, input);
    // The builder returns the input with one more reference, so the result and the input are each
    // released once.
    EXPECT_EQ(input->refCount, 2u);
    EXPECT_EQ(cpu().queue.count, 0u);
    release(same);

    // The last field is the expected horizontal shift in pixels and is checked for shift rows
    // alone; resample rows carry a 0 that nothing reads. A shift to the left is stored in two's
    // complement, hence the cast of -16.
    struct Case {
        std::array<float, 2> offset;
        bool bilinear;
        ImageKernelId kernel;
        uint32_t word0;
    };
    const Case cases[] = {
        {{0.25f, 0}, false, kShiftTilesKernels + FormatVariant_L32F, 64},
        {{0.25f, 0}, true, kShiftTilesKernels + FormatVariant_L32F, 64}, // exact taps: nearest
        {{-0.0625f, 0.125f}, false, kShiftTilesKernels + FormatVariant_L32F, uint32_t(-16)},
        {{0.1f, 0}, false, kResampleAffineKernels + FormatVariant_L32F, 0},
        // c = 63.6: nearest sampling reads pixel 64 (c + 1/2), so the whole
        // tile shift of 64 is taken.
        {{63.6f / 256, 0}, false, kShiftTilesKernels + FormatVariant_L32F, 64},
        {{63.4f / 256, 0}, false, kResampleAffineKernels + FormatVariant_L32F, 0},
    };
    // Offsets become pixels by multiplying with 256: 0.25 gives 64, -0.0625 gives -16 and 0.125
    // gives 32, all whole tiles. 0.1 gives 25.6, and 63.4 + 0.5 falls short of 64, so those two
    // must resample.
    for (const Case& c : cases) {
        NodeEvalFrame frame = frameOf(0x88, input, {1, 0, 0, 1}, c.offset, 3, c.bilinear);
        TiledImage* result = buildTransform2DNode(*context, *handle, frame);
        ASSERT_NE(result, nullptr);
        // Stops the test before the tail of an empty queue is followed.
        ASSERT_GT(cpu().queue.count, 0u);
        EXPECT_EQ(cpu().queue.tail->kernelId, c.kernel) << c.offset[0];
        if (c.kernel == kShiftTilesKernels + FormatVariant_L32F) {
            EXPECT_EQ(cpu().queue.tail->params[kShiftOffsetXWord], c.word0) << c.offset[0];
        }
        // Jobs must be finished before their result is released, and an emptied queue means the
        // next case sees a tail of its own.
        finishImageJobs(*handle);
        release(result);
    }
    release(input);
}

namespace {

// The mip chain as written: a halving step where the image really halves,
// else a squeeze into a scratch image and a spread over the new level.
std::vector<std::unique_ptr<OwnedImage>> modelMipChain(const OwnedImage& top, uint32_t levels) {
    std::vector<std::unique_ptr<OwnedImage>> chain;
    // These are the true log2 sides of the level, which go on shrinking to 0, while stored images
    // never drop below 16 pixels a side. The two differ once a side is padded.
    int32_t d = top.image().log2Width, c = top.image().log2Height;
    const OwnedImage* previous = &top;
    const uint32_t noBorder[4] = {};
    for (uint32_t level = 1; level <= levels; ++level) {
        const int32_t nd = std::max(d - 1, 0), nc = std::max(c - 1, 0);
        const uint32_t w = uint32_t(std::max(nd, 4)), h = uint32_t(std::max(nc, 4));
        const int32_t pw = previous->image().log2Width, ph = previous->image().log2Height;
        // Both stored sides have to halve. A 64 x 16 top fails this at level 1: the width goes
        // from 6 to 5, but the height stays at 4.
        if (int32_t(w) + 1 == pw && int32_t(h) + 1 == ph) {
            chain.push_back(korvalith::test::referenceResize(previous->image(), w, h, 7));
        } else {
            OwnedImage scratch(w, h, top.image().format);
            // Steps in stored pixels that take two true pixels at once. For a 64 x 16 top both are
            // 2; one level on, 8 true rows lie spread over 16 stored ones, so the row step is 2^(4
            // + 1 - 3) = 4. A side already one pixel long is not halved again.
            const float a = std::ldexp(1.0f, pw + (d > 0) - d), e = std::ldexp(1.0f, ph + (c > 0) - c);
            korvalith::test::referenceResampleAffine(*scratch.get(), previous->image(), {a, 0, 0, 0, e, 0}, 7, noBorder);
            auto next = std::make_unique<OwnedImage>(w, h, top.image().format);
            // Spreads the squeezed pixels over the whole stored level. At level 1 of a 64 x 16
            // top, 32 columns fill 32 (step 1), while 8 rows must fill 16 (step 1/2).
            const float sa = std::ldexp(1.0f, -(int32_t(w) + (d > 0) - d));
            const float se = std::ldexp(1.0f, -(int32_t(h) + (c > 0) - c));
            korvalith::test::referenceResampleAffine(*next->get(), scratch.image(), {sa, 0, 0, 0, se, 0}, 7, noBorder);
            chain.push_back(std::move(next));
        }
        // Each level is made from the one just above it, not from the top, so rounding builds up
        // as it does in a real chain. The pointer survives growth of the vector because the images
        // live on the heap.
        previous = chain.back().get();
        d = nd;
        c = nc;
    }
    return chain;
}

} // namespace

TEST_F(TransformBuilderTest, MipChainMatchesItsModel) {
    for (uint8_t format : {ImageFormat_Rgba8, ImageFormat_L32F}) {
        OwnedImage topPixels(6, 4, format);
        topPixels.fillRandom(format);
        TiledImage* levels[8] = {newImage(6, 4, format)};
        std::memcpy(levels[0]->pixels, topPixels.bytes(), topPixels.size());
        // Eight slots are offered but a 64-pixel side has six halvings, so the image and not the
        // array ends the chain.
        EXPECT_EQ(buildMipChain(*context, *handle, levels, 8), 6u) << "as many levels as the larger side's octaves";
        const auto model = modelMipChain(topPixels, 6);
        for (uint32_t level = 1; level <= 6; ++level) {
            ASSERT_NE(levels[level], nullptr);
            const OwnedImage& expected = *model[level - 1];
            EXPECT_EQ(levels[level]->log2Width, expected.image().log2Width) << level;
            EXPECT_EQ(levels[level]->log2Height, expected.image().log2Height) << level;
            // Float levels must agree to the last bit too, so a changed order of operations in a
            // kernel can show up here.
            EXPECT_EQ(std::memcmp(levels[level]->pixels, expected.bytes(), expected.size()), 0)
                << "format " << int(format) << " level " << level;
        }
        // The last slot was never filled and stays null.
        for (TiledImage* image : levels)
            if (image != nullptr) release(image);
        // One slot is taken up by the top itself, which leaves no room for a further level.
        TiledImage* single[1] = {newImage(5, 5, format)};
        EXPECT_EQ(buildMipChain(*context, *handle, single, 1), 0u);
        release(single[0]);
    }
}
