// The warp and neighbourhood nodes, slope blur, axis lookup and distance
// over the mock backend: the program each pass draws, its inputs' sampling
// and the values of its block, and the passes of the distance search.
#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_render.h"
#include "tests/engine/gpu/gpu_node_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using namespace korvalith::testing;
namespace binary = korvalith::binary;

namespace {

using Floats = std::vector<float>;

// The shared mock-node fixture, with sizes given per node and frame.
class FilterNodeTest : public GpuNodeTest {
protected:
    // Hides the base function of the same name so that sizes can be given directly. It passes 0
    // for the argument that would let results share a texture by channel.
    GpuTextureRef* giveResult(uint32_t node, GpuPixelFormat format, uint8_t log2Width = 3, uint8_t log2Height = 3) {
        return GpuNodeTest::giveResult(node, format, 0, log2Width, log2Height);
    }

    // sizeLog2 packs the log2 of the width into the high hex digit and that of the height into the
    // low one: 0x33 is 8 x 8 and 0x58 is 32 x 256. The reference leads into the fixture's own
    // frame, which evaluateOnePass renders, so parameters are filled in before that call.
    NodeParams& frameOf(uint32_t kind, uint8_t sizeLog2 = 0x33, uint32_t bitDepth = BitDepth_8) {
        NodeParams& params = *GpuNodeTest::frameOf(kind, bitDepth).params;
        params.sizeLog2 = sizeLog2;
        return params;
    }

    // The returned reference points into the mock's list of draws and ends when that list is
    // cleared or grows. The count must be exactly 1, so a test with several cases clears the list
    // before each.
    const MockDraw& evaluateOnePass() {
        evaluateNode(job, frame, frame.node);
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_NE(leaseOf(nodes[5].result), nullptr);
        EXPECT_EQ(mockGpuBackend().draws.size(), 1u);
        return mockGpuBackend().draws.back();
    }
};

// Angles are given in turns: 0.25 becomes (0.25 + 0.25) * pi, a quarter circle, with a cosine near
// 0 and a sine of 1.
float cosTurn(float turns) { return std::cos((turns + turns) * 3.1415927f); }
float sinTurn(float turns) { return std::sin((turns + turns) * 3.1415927f); }

// --- Warp and neighbourhood nodes ---

// The warp's strength follows the intensity input's size: a 1024-pixel
// intensity texture makes `a` four times larger and `d` four times smaller
// than a 256-pixel one.
TEST_F(FilterNodeTest, WarpStrengthFollowsTheIntensityTexture) {
    struct Case {
        uint8_t log2Width, log2Height;
        Floats a, d;
    };
    // `a` is the intensity 0.5 times the axis factor (1 or 4) times 2^(log2 size - 8), taken per
    // axis. For 32 x 512 that is 0.5 * 1 / 8 = 0.0625 and 0.5 * 4 * 2 = 4. `d` is one texel of the
    // intensity texture.
    const Case cases[] = {{8, 8, {0.5f, 2.0f}, {1.0f / 256, 1.0f / 256}},
                          {10, 10, {2.0f, 8.0f}, {1.0f / 1024, 1.0f / 1024}},
                          {5, 9, {0.0625f, 4.0f}, {1.0f / 32, 1.0f / 512}}};
    for (const Case& c : cases) {
        mockGpuBackend().draws.clear();
        // The results of the previous case are released first, so that the inputs can be given in
        // new sizes and node 5 is rendered again.
        for (NodeState& state : nodes) releaseNodeResult(*handle, state);
        GpuTextureRef* image = giveResult(1, GpuFormat_RGBA8);
        GpuTextureRef* intensity = giveResult(2, GpuFormat_R16, c.log2Width, c.log2Height);
        NodeParams& params = frameOf(binary::FilterKind_Warp + 1);
        // In order: the factor of each axis, the address flags, the two input nodes, a member left
        // at 0, the intensity and the point-sampling flag.
        params.warp = {{1.0f, 4.0f}, 3, 1, 2, 0, 0.5f, 0};
        const MockDraw& draw = evaluateOnePass();
        EXPECT_EQ(draw.fragment, BuiltinProgram_Warp);
        ASSERT_EQ(draw.inputs.size(), 2u);
        EXPECT_EQ(draw.inputs[0].lease, image);
        EXPECT_EQ(draw.inputs[1].lease, intensity);
        EXPECT_EQ(member(draw, 0, 4), (Floats{0, 0, 0, 1}));
        EXPECT_EQ(member(draw, 1, 4), (Floats{1, 0, 0, 0}));
        EXPECT_EQ(member(draw, 2, 2), c.a) << int(c.log2Width);
        EXPECT_EQ(member(draw, 3, 2), c.d) << int(c.log2Width);
    }
}

// Tiling reaches both inputs; point sampling only the image's filters.
TEST_F(FilterNodeTest, WarpSamplersFollowTilingAndPointSampling) {
    giveResult(1, GpuFormat_RGBA8);
    giveResult(2, GpuFormat_R8);
    for (const uint32_t kind : {binary::FilterKind_Warp, binary::FilterKind_DirectionalWarp}) {
        for (const uint32_t point : {0u, 1u}) {
            mockGpuBackend().draws.clear();
            NodeParams& params = frameOf(kind);
            // The two parameter blocks are not laid out alike: the directional warp has its angle
            // before the point flag and its offset after it.
            if (kind == binary::FilterKind_Warp) params.warp = {{1, 1}, 2, 1, 2, 0, 1.0f, point};
            else params.directionalWarp = {{1, 1}, 2, 1, 2, 0, 1.0f, 0.0f, point, 0.0f};
            const MockDraw& draw = evaluateOnePass();
            EXPECT_EQ(draw.inputs[0].sampler.addressFlags, 2);
            EXPECT_EQ(draw.inputs[1].sampler.addressFlags, 2);
            // 0x11 filters linearly and 0x00 takes the nearest texel. The intensity input keeps
            // 0x11 in both cases, so the warp vectors stay smooth while the image is picked texel
            // by texel.
            EXPECT_EQ(draw.inputs[0].sampler.filters, point != 0 ? 0x00 : 0x11) << kind;
            EXPECT_EQ(draw.inputs[1].sampler.filters, 0x11) << kind;
            EXPECT_EQ(draw.inputs[0].sampler.mipMode, 2);
        }
    }
}

// Directional warp moves by I / 256 of the image per unit of intensity
// less the offset, whatever the image size.
TEST_F(FilterNodeTest, DirectionalWarpBlock) {
    struct Case {
        float angle;
        uint8_t sizeLog2;
    };
    giveResult(1, GpuFormat_RGBA16);
    giveResult(2, GpuFormat_R16, 10, 10);
    // Three angles on three image sizes, 8 x 8, 1024 x 1024 and 32 x 256, with the intensity
    // texture fixed at 1024 x 1024. The expected values below use neither size, so scaling by one
    // of them would show.
    for (const Case& c : {Case{0.0f, 0x33}, Case{0.25f, 0xAA}, Case{0.1f, 0x58}}) {
        mockGpuBackend().draws.clear();
        NodeParams& params = frameOf(binary::FilterKind_DirectionalWarp + 1, c.sizeLog2);
        // An intensity of 256 cancels the division by 256, which leaves the cosine and sine times
        // the axis factors 1 and 0.5.
        params.directionalWarp = {{1.0f, 0.5f}, 0, 1, 2, 0, 256.0f, c.angle, 0, 0.3f};
        const MockDraw& draw = evaluateOnePass();
        EXPECT_EQ(draw.fragment, BuiltinProgram_DirectionalWarp);
        const Floats a = member(draw, 2, 2);
        EXPECT_FLOAT_EQ(a[0], cosTurn(c.angle));
        EXPECT_FLOAT_EQ(a[1], 0.5f * sinTurn(c.angle));
        // The offset goes into the block unscaled; it is taken from the intensity sample and not
        // from the movement.
        EXPECT_EQ(member(draw, 3, 1)[0], 0.3f);
    }
}

TEST_F(FilterNodeTest, EmbossBlock) {
    giveResult(1, GpuFormat_RGBA8);
    giveResult(2, GpuFormat_R8, 9, 7);
    NodeParams& params = frameOf(binary::FilterKind_Emboss + 1);
    // Both axes carry the size factor F(L) = 2^(L - 8) of the second input, which is 512 x 128.
    // The angle of 0.125 turns is 45 degrees, so cosine and sine are equal and the two results
    // differ only by axis factor and F.
    params.emboss = {{1.0f, 2.0f}, 1, 1, 2, 0, 5.0f, 0.125f, {1.0f, 0.9f, 0.8f, 0.0f}, {0.1f, 0.2f, 0.3f, 0.4f}};
    const MockDraw& draw = evaluateOnePass();
    EXPECT_EQ(draw.fragment, BuiltinProgram_Emboss);
    EXPECT_EQ(draw.inputs[0].sampler.addressFlags, 1);
    EXPECT_EQ(draw.inputs[1].sampler.addressFlags, 1);
    const Floats a = member(draw, 2, 2);
    EXPECT_FLOAT_EQ(a[0], cosTurn(0.125f) * 5.0f * 2.0f);   // F(9) = 2
    EXPECT_FLOAT_EQ(a[1], sinTurn(0.125f) * 10.0f * 0.5f); // F(7) = 1/2
    // One texel of the second input on each axis, not of the image.
    EXPECT_EQ(member(draw, 3, 2), (Floats{1.0f / 512, 1.0f / 128}));
    // One minus the second colour, channel by channel, except that the fourth is 0 although 0.4
    // was given. The member after it holds the first colour as it is.
    EXPECT_EQ(member(draw, 4, 4), (Floats{1.0f - 0.1f, 1.0f - 0.2f, 1.0f - 0.3f, 0.0f}));
    EXPECT_EQ(member(draw, 5, 4), (Floats{1.0f, 0.9f, 0.8f, 0.0f}));
}

TEST_F(FilterNodeTest, SharpenBlock) {
    // 64 x 16, so the two axes have different texel sizes and a swap would show.
    GpuTextureRef* image = giveResult(1, GpuFormat_RGBA8, 6, 4);
    for (const uint32_t keep : {0u, 1u}) {
        mockGpuBackend().draws.clear();
        NodeParams& params = frameOf(binary::FilterKind_Sharpen + 1);
        params.sharpen = {{1.0f, 0.5f}, 3, 1, 1.5f, keep};
        const MockDraw& draw = evaluateOnePass();
        EXPECT_EQ(draw.fragment, BuiltinProgram_Sharpen);
        ASSERT_EQ(draw.inputs.size(), 1u);
        EXPECT_EQ(draw.inputs[0].lease, image);
        EXPECT_EQ(draw.inputs[0].sampler.addressFlags, 3);
        // The intensity is multiplied by the axis factors alone: 1.5 * 1 and 1.5 * 0.5. The
        // texture size, which scales the warp and the emboss, plays no part here; it appears only
        // as the texel size in the next member.
        EXPECT_EQ(member(draw, 1, 2), (Floats{1.5f, 0.75f}));
        EXPECT_EQ(member(draw, 2, 2), (Floats{1.0f / 64, 1.0f / 16}));
        EXPECT_EQ(member(draw, 3, 1)[0], float(keep));
    }
}

// A zero intensity still draws the pass.
TEST_F(FilterNodeTest, ZeroIntensityStillDraws) {
    giveResult(1, GpuFormat_RGBA8);
    giveResult(2, GpuFormat_R8);
    NodeParams& params = frameOf(binary::FilterKind_Sharpen);
    params.sharpen = {{1, 1}, 0, 1, 0.0f, 0};
    // The block holds zeros and the draw is still recorded, so the node gets a result of its own
    // instead of handing on its input.
    EXPECT_EQ(member(evaluateOnePass(), 1, 2), (Floats{0, 0}));
}

TEST_F(FilterNodeTest, NormalMapFlipAndAlpha) {
    giveResult(1, GpuFormat_R16, 10, 8);
    struct Case {
        uint32_t flip, flipSet, toAlpha;
        float y, alpha;
    };
    // The y strength changes sign only when both flip members are set; either one alone leaves it
    // positive. Alpha is 1 for a toAlpha of 1 and stays 0 for 0 and for 2.
    const Case cases[] = {{1, 1, 1, -0.5f, 1}, {1, 0, 0, 0.5f, 0}, {0, 1, 2, 0.5f, 0}};
    for (const Case& c : cases) {
        mockGpuBackend().draws.clear();
        NodeParams& params = frameOf(binary::FilterKind_NormalMap);
        params.normalMap = {{1.0f, 0.25f}, 0, 1, 2.0f, c.flip, c.flipSet, c.toAlpha};
        const MockDraw& draw = evaluateOnePass();
        EXPECT_EQ(draw.fragment, BuiltinProgram_NormalMap);
        EXPECT_EQ(member(draw, 0, 4), (Floats{1, 0, 0, 0}));
        // Intensity 2 times the axis factor times 2^(log2 size - 8) for a 1024 x 256 input: 2 * 1
        // * 4 = 8 in x and 2 * 0.25 * 1 = 0.5 in y, before the flip.
        EXPECT_EQ(member(draw, 1, 2), (Floats{8.0f, c.y}));
        EXPECT_EQ(member(draw, 2, 2), (Floats{1.0f / 1024, 1.0f / 256}));
        EXPECT_EQ(member(draw, 3, 1)[0], c.alpha);
    }
}

TEST_F(FilterNodeTest, AMissingSecondInputGivesNoResult) {
    // Only the first input gets a result, so each kind below stops at its second.
    giveResult(1, GpuFormat_RGBA8);
    for (const uint32_t kind : {binary::FilterKind_Warp, binary::FilterKind_Emboss, binary::FilterKind_SlopeBlur,
                                binary::FilterKind_AxisLookup, binary::FilterKind_DirectionalWarp}) {
        frameOf(kind);
        evaluateNode(job, frame, frame.node);
        EXPECT_EQ(leaseOf(nodes[5].result), nullptr) << kind;
    }
    // Checked once after the loop, as the list is not cleared between kinds: none of the five may
    // draw before finding the input missing.
    EXPECT_TRUE(mockGpuBackend().draws.empty());
}

// --- Slope blur and axis lookup ---

TEST_F(FilterNodeTest, SlopeBlurBlock) {
    giveResult(1, GpuFormat_RGBA8);
    // The slope input is 512 x 1024, so its size factors are 2 and 4 and its texels differ per
    // axis.
    giveResult(2, GpuFormat_R8, 9, 10);
    for (const float angle : {0.0f, 0.25f, 0.3f}) {
        mockGpuBackend().draws.clear();
        NodeParams& params = frameOf(binary::FilterKind_SlopeBlur + 1);
        params.slopeBlur = {{2.0f, 0.5f}, 6, 1, 2, 3.0f, angle};
        const MockDraw& draw = evaluateOnePass();
        EXPECT_EQ(draw.fragment, BuiltinProgram_SlopeBlur);
        EXPECT_EQ(draw.inputs[0].sampler.addressFlags, 6);
        EXPECT_EQ(draw.inputs[1].sampler.addressFlags, 6);
        // Axis factor times intensity times size factor: 2 * 3 * 2 = 12 in x and 0.5 * 3 * 4 = 6
        // in y. The angle is kept out of this member and passed as cosine and sine in member 4.
        EXPECT_EQ(member(draw, 2, 2), (Floats{2.0f * 3.0f * 2.0f, 3.0f * 0.5f * 4.0f}));
        EXPECT_EQ(member(draw, 3, 2), (Floats{1.0f / 512, 1.0f / 1024}));
        const Floats s = member(draw, 4, 2);
        EXPECT_FLOAT_EQ(s[0], cosTurn(angle));
        EXPECT_FLOAT_EQ(s[1], sinTurn(angle));
    }
}

// grm maps the value range onto the texel centres of the looked-up texture
// along the axis, the position along the other; repeat only on that axis.
TEST_F(FilterNodeTest, AxisLookupMapping) {
    giveResult(1, GpuFormat_R8);
    // The texture looked up is 16 x 8, which gives the sixteenths and eighths in the table.
    giveResult(2, GpuFormat_RGBA8, 4, 3);
    struct Case {
        uint32_t axis, flag;
        float position;
        Floats grm;
        uint8_t address;
    };
    // grm holds the scale for x and y, then the offset for x and y. Along x a value of 0 lands on
    // 0.5 / 16, the first texel centre, and 1 on 15.5 / 16, the last. The other axis has scale 0
    // and takes its offset from the position: 0.5 gives 7/8 * 0.5 + 1/16 = 0.5. Flag 0x40 sets
    // address bit 1 for axis 0 and bit 2 for axis 1.
    const Case cases[] = {
        {0, 0, 0.5f, {1.0f - 1.0f / 16, 0, 0.5f / 16, (1.0f - 1.0f / 8) * 0.5f + 0.5f / 8}, 0},
        {0, 0x40, 0.0f, {1.0f - 1.0f / 16, 0, 0.5f / 16, 0.5f / 8}, 1},
        {1, 0x40, 1.0f, {0, 1.0f - 1.0f / 8, (1.0f - 1.0f / 16) + 0.5f / 16, 0.5f / 8}, 2},
    };
    for (const Case& c : cases) {
        mockGpuBackend().draws.clear();
        NodeParams& params = frameOf(binary::FilterKind_AxisLookup + 1);
        params.axisLookup = {1, 2, c.flag, c.axis, c.position};
        const MockDraw& draw = evaluateOnePass();
        EXPECT_EQ(draw.fragment, BuiltinProgram_AxisLookup);
        // The first input supplies the values to look up and does not repeat, whatever the flag
        // says.
        EXPECT_EQ(draw.inputs[0].sampler.addressFlags, 0);
        EXPECT_EQ(draw.inputs[1].sampler.addressFlags, c.address);
        EXPECT_EQ(draw.inputs[1].sampler.filters, 0x11);
        EXPECT_EQ(member(draw, 2, 4), c.grm) << c.axis;
    }
}

// --- Distance ---

// One seed pass, N = L - 2 step passes (none at 4 pixels and below) and the
// final pass, whose stride is one texel of the longer side.
TEST_F(FilterNodeTest, DistancePassCounts) {
    struct Case {
        uint8_t sizeLog2;
        uint32_t steps;
        float finalStride;
    };
    // L is the log2 of the longer side, so 0x83 and 0x38 both give 8 - 2 = 6 steps. 0x22 and 0x21
    // have L = 2 and go from the seed pass straight to the final one.
    const Case cases[] = {{0xAA, 8, 1.0f / 1024}, {0x22, 0, 0.25f}, {0x21, 0, 0.25f},
                          {0x83, 6, 1.0f / 256},  {0x38, 6, 1.0f / 256}, {0x33, 1, 0.125f}};
    for (const Case& c : cases) {
        const GpuTextureDesc desc{uint8_t(c.sizeLog2 >> 4), uint8_t(c.sizeLog2 & 15), 2, GpuFormat_R8, 0x42, 1, 0, 0};
        EXPECT_EQ(distanceStepPassCount(desc), c.steps) << int(c.sizeLog2);
        mockGpuBackend().draws.clear();
        // Each case has another image size, so results left from the previous one must go before
        // the new image is given.
        for (NodeState& state : nodes) releaseNodeResult(*handle, state);
        giveResult(1, GpuFormat_R8, uint8_t(c.sizeLog2 >> 4), uint8_t(c.sizeLog2 & 15));
        NodeParams& params = frameOf(binary::FilterKind_Distance, c.sizeLog2);
        params.distance = {{1.0f, 1.0f}, 0, 1, 0, 0, 0, 0, 10.0f};
        evaluateNode(job, frame, frame.node);
        const std::vector<MockDraw>& draws = mockGpuBackend().draws;
        ASSERT_EQ(draws.size(), c.steps + 2) << int(c.sizeLog2);
        EXPECT_EQ(draws.front().fragment, BuiltinProgram_DistanceSeed);
        // The stride starts at a quarter of the image and halves with each step. At 1024 the
        // eighth step uses 1/512, and the final pass goes on with 1/1024, one texel.
        float stride = 0.25f;
        for (uint32_t k = 1; k <= c.steps; ++k, stride *= 0.5f) {
            EXPECT_EQ(draws[k].fragment, BuiltinProgram_DistanceStep);
            EXPECT_EQ(member(draws[k], 0, 2), (Floats{stride, stride})) << k;
        }
        EXPECT_EQ(draws.back().fragment, BuiltinProgram_DistanceFalloff);
        EXPECT_EQ(member(draws.back(), 0, 2), (Floats{c.finalStride, c.finalStride}));
        // Every seed texture is released; the result is the last target.
        for (uint32_t k = 0; k + 1 < draws.size(); ++k) {
            // Seed textures have two 16-bit channels, whatever the format of the node's result.
            EXPECT_EQ(draws[k].target->desc.format, GpuFormat_RG16);
            // With no lease left the texture is free for reuse; a pass that kept its seeds would
            // hold a texture after the node is done.
            EXPECT_EQ(draws[k].target->leases, nullptr) << k;
        }
        ASSERT_NE(leaseOf(nodes[5].result), nullptr);
        EXPECT_EQ(leaseOf(nodes[5].result)->texture, draws.back().target);
    }
}

// The 1024 x 1024 search: the seed pass reads the image repeating on both
// axes, every later pass reads the previous seeds texel by texel with the
// node's address flags and writes a texture other than the one it reads.
TEST_F(FilterNodeTest, DistanceSearchAt1024) {
    GpuTextureRef* image = giveResult(1, GpuFormat_R16, 10, 10);
    NodeParams& params = frameOf(binary::FilterKind_Distance, 0xAA);
    // The second axis factor is 0 and the address flags are 5, which repeats along x alone, so the
    // two axes take different branches in the values checked below.
    params.distance = {{2.0f, 0.0f}, 5, 1, 0, 0, 0, 1, 40.0f};
    evaluateNode(job, frame, frame.node);
    const std::vector<MockDraw>& draws = mockGpuBackend().draws;
    ASSERT_EQ(draws.size(), 10u);
    const MockDraw& seed = draws.front();
    ASSERT_EQ(seed.inputs.size(), 1u);
    EXPECT_EQ(seed.inputs[0].lease, image);
    // The seed pass repeats on both axes although the node's own flags are 5; those apply from the
    // next pass on.
    EXPECT_EQ(seed.inputs[0].sampler.addressFlags, 3);
    EXPECT_EQ(member(seed, 0, 4), (Floats{1, 0, 0, 0}));
    // The first two are 256 divided by the axis factor: 256 / 2 = 128, and for the factor 0 the
    // reciprocal is replaced by 10000, giving 2560000. The last two are 0.5 on an axis that
    // repeats and 0 on one that does not.
    const Floats pxsizetile{128.0f, 2560000.0f, 0.5f, 0.0f};
    EXPECT_EQ(member(seed, 1, 4), pxsizetile);
    EXPECT_EQ(member(seed, 2, 1)[0], 1.0f);
    for (uint32_t k = 1; k < draws.size(); ++k) {
        const MockDraw& pass = draws[k];
        ASSERT_EQ(pass.inputs.size(), 1u);
        EXPECT_NE(pass.target, draws[k - 1].target); // the texture the pass reads
        EXPECT_EQ(pass.inputs[0].sampler.addressFlags, 5);
        EXPECT_EQ(pass.inputs[0].sampler.filters, 0x00);
        EXPECT_EQ(pass.inputs[0].weights[3], 1.0f);
        // The falloff program has one more member ahead of the search values than the step
        // program, so they sit one index later there.
        const uint32_t search = pass.fragment == BuiltinProgram_DistanceFalloff ? 2 : 1;
        EXPECT_EQ(member(pass, search, 4), pxsizetile) << k;
        EXPECT_EQ(member(pass, search + 1, 1)[0], 1.0f) << k;
    }
    // Read as slope and offset, these give a line that is 1 at distance 0 and falls to 0 at 40,
    // the distance set above.
    EXPECT_EQ(member(draws.back(), 1, 2), (Floats{-1.0f / 40.0f, 1.0f}));
}

// With colour from input 1 the final pass reads it nearest, without
// wrapping, and the attenuation picks grey or alpha; a named colour input
// without a result gives the falloff instead.
TEST_F(FilterNodeTest, DistanceColourFinalPass) {
    giveResult(1, GpuFormat_R8);
    GpuTextureRef* colour = giveResult(2, GpuFormat_RGBA8);
    struct Case {
        uint32_t kind, attenuate;
        Floats mask;
    };
    // The mask picks the channel that the falloff attenuates: alpha for a colour result, the first
    // channel for a grey one, and none when the attenuate member is 0.
    const Case cases[] = {{binary::FilterKind_Distance + 1, 8, {0, 0, 0, 1}},
                          {binary::FilterKind_Distance, 8, {1, 0, 0, 0}},
                          {binary::FilterKind_Distance + 1, 0, {0, 0, 0, 0}}};
    for (const Case& c : cases) {
        mockGpuBackend().draws.clear();
        NodeParams& params = frameOf(c.kind);
        params.distance = {{1.0f, 1.0f}, 3, 1, 2, 4, c.attenuate, 2, 8.0f};
        evaluateNode(job, frame, frame.node);
        const MockDraw& last = mockGpuBackend().draws.back();
        EXPECT_EQ(last.fragment, BuiltinProgram_DistanceColour);
        ASSERT_EQ(last.inputs.size(), 2u);
        EXPECT_EQ(last.inputs[1].lease, colour);
        EXPECT_EQ(last.inputs[1].slot, 1u);
        // The colour image keeps address flags 0 although the node was given 3; those flags apply
        // to the search.
        EXPECT_EQ(last.inputs[1].sampler.addressFlags, 0);
        EXPECT_EQ(last.inputs[1].sampler.filters, 0x00);
        EXPECT_EQ(member(last, 0, 4), (Floats{0, 0, 0, 1}));
        EXPECT_EQ(member(last, 1, 2), (Floats{0.125f, 0.125f}));
        EXPECT_EQ(member(last, 2, 2), (Floats{-0.125f, 1.0f}));
        // Both axis factors are 1 and flags 3 repeat on both axes, so this is 256 / 1 twice and
        // 0.5 twice.
        EXPECT_EQ(member(last, 3, 4), (Floats{256.0f, 256.0f, 0.5f, 0.5f}));
        EXPECT_EQ(member(last, 4, 4), c.mask);
        EXPECT_EQ(member(last, 5, 1)[0], 2.0f);
    }
    // Takes the colour result away while the parameters below still name input 2, so the choice of
    // final program has to follow the result and not the parameter.
    releaseNodeResult(*handle, nodes[2]);
    mockGpuBackend().draws.clear();
    NodeParams& params = frameOf(binary::FilterKind_Distance + 1);
    params.distance = {{1.0f, 1.0f}, 0, 1, 2, 4, 0, 0, 8.0f};
    evaluateNode(job, frame, frame.node);
    EXPECT_EQ(mockGpuBackend().draws.back().fragment, BuiltinProgram_DistanceFalloff);
    EXPECT_NE(leaseOf(nodes[5].result), nullptr);
}

// No texture for the seeds: no result, and nothing drawn.
TEST_F(FilterNodeTest, DistanceWithoutSeedTexturesGivesNoResult) {
    // Given before failures are switched on, because the image needs a texture of its own.
    giveResult(1, GpuFormat_R8);
    NodeParams& params = frameOf(binary::FilterKind_Distance, 0x66);
    params.distance = {{1.0f, 1.0f}, 0, 1, 0, 0, 0, 0, 8.0f};
    mockGpuBackend().failTextureObjects = true;
    evaluateNode(job, frame, frame.node);
    // The mock is shared, so the failure is switched off right after the evaluation, ahead of the
    // checks.
    mockGpuBackend().failTextureObjects = false;
    EXPECT_EQ(leaseOf(nodes[5].result), nullptr);
    EXPECT_TRUE(mockGpuBackend().draws.empty());
}

// Without an image there is nothing to seed the search from, so the node stops before its first
// pass instead of producing an empty result.
TEST_F(FilterNodeTest, DistanceWithoutSeedImageGivesNoResult) {
    NodeParams& params = frameOf(binary::FilterKind_Distance);
    params.distance = {{1.0f, 1.0f}, 0, 1, 0, 0, 0, 0, 8.0f};
    evaluateNode(job, frame, frame.node);
    EXPECT_EQ(leaseOf(nodes[5].result), nullptr);
    EXPECT_TRUE(mockGpuBackend().draws.empty());
}

} // namespace
