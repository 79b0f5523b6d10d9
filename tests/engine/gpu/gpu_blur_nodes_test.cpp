// The blur passes and the blur nodes over the mock backend: the values of
// their uniform blocks, the strip's level layout and draw sequence, and
// the route a directional blur takes.
#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/blur_nodes.h"
#include "engine/gpu/nodes/blur_passes.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/transformed_copy.h"
#include "tests/engine/gpu/gpu_layer_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using namespace korvalith::testing;
namespace binary = korvalith::binary;

namespace {

// Copies count floats out of the uniform block recorded with a draw. The member index is looked up
// in the layout of that draw's own fragment program, so the same index can name different members
// in two programs. Nothing is checked here: the program must have a layout, and the member must
// hold at least count floats.
std::vector<float> memberOf(const MockDraw& draw, uint32_t member, uint32_t count) {
    const uint16_t offset = builtinProgramLayout(draw.fragment)->members[member].offset;
    std::vector<float> values(count);
    std::memcpy(values.data(), draw.block.data() + offset, 4 * count);
    return values;
}

// Compares within the few-ulp tolerance of EXPECT_FLOAT_EQ, since the wanted values are quotients
// such as 1 / 20. The size check comes first because got is indexed by the wanted list. A failed
// ASSERT leaves this helper but not the test that called it.
void expectFloats(const std::vector<float>& got, std::initializer_list<float> want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    uint32_t i = 0;
    for (const float value : want) {
        EXPECT_FLOAT_EQ(got[i], value) << what << " component " << i;
        ++i;
    }
}

// --- The values of the passes ---

TEST(BlurPassValues, ThreeTapWeightsAndOffsets) {
    struct Case {
        float radius;
        float weights[2];
        float reach; // offset in pixels
    };
    // The centre weighs 1 / (2r + 1) and a side tap r / (2r + 1), so the centre and its two sides
    // sum to 1: r = 2 gives 0.2 + 2 * 0.4. Side taps sit one pixel away up to r = 1 and at 1.5 for
    // r = 2. Zero, negative and NaN radii leave the centre alone with weight 1.
    const Case cases[] = {{0.5f, {0.5f, 0.25f}, 1.0f},  {2.0f, {0.2f, 0.4f}, 1.5f}, {0.3f, {1 / 1.6f, 0.3f / 1.6f}, 1.0f},
                          {1.0f, {1 / 3.0f, 1 / 3.0f}, 1.0f}, {0.0f, {1.0f, 0.0f}, 1.0f}, {-3.0f, {1.0f, 0.0f}, 1.0f},
                          {NAN, {1.0f, 0.0f}, 1.0f}};
    for (const Case& c : cases) {
        const SmallBlurValues values = smallBlurValues(c.radius, 6);
        EXPECT_FLOAT_EQ(values.weights[0], c.weights[0]) << c.radius;
        EXPECT_FLOAT_EQ(values.weights[1], c.weights[1]) << c.radius;
        // The taps step along v and not along u. Blurring rows therefore needs the picture turned
        // a quarter first, as the blur node does. The size argument 6 is a log2, which is why the
        // reach is divided by 64.
        EXPECT_EQ(values.offset[0], 0.0f) << c.radius;
        EXPECT_FLOAT_EQ(values.offset[1], c.reach / 64.0f) << c.radius;
    }
}

TEST(BlurPassValues, ReducedBlurBlocksAndLevels) {
    constexpr float H = 64.0f;
    struct Case {
        float radius;
        uint8_t flags;
        uint32_t levels;
        float bk0[4];
        float bk1[4];
    };
    // The blur splits radius r into e whole pixels and a rest f above 0 and up to 1, so r = 3
    // gives e = 2, f = 1, not e = 3, f = 0. bk0 holds e / H, 2e + 1, (e + f / (1 + f)) / H and f;
    // for 2.5 that is 2, 5, 2 + 1/3 and 0.5. bk1 ends with 1 / (2r + 1), here 1/6. A radius of 200
    // is held to 64, giving e = 63 and 1/129. Flag 2 turns the sign of bk1[0] positive.
    const Case cases[] = {
        {2.5f, 0, 2, {2 / H, 5, (2 + 1 / 3.0f) / H, 0.5f}, {-H, 1 / H, 2, 1 / 6.0f}},
        {3.0f, 2, 2, {2 / H, 5, 2.5f / H, 1}, {H, 1 / H, 2, 1 / 7.0f}},
        {9.5f, 0, 4, {9 / H, 19, (9 + 1 / 3.0f) / H, 0.5f}, {-H, 1 / H, 4, 1 / 20.0f}},
        // Longer than the axis: e = H.
        {200.0f, 2, 6, {63 / H, 127, 63.5f / H, 1}, {H, 1 / H, 6, 1 / 129.0f}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stripLevelsFor(c.radius, 6), c.levels) << c.radius;
        const ReducedBlurValues values = reducedBlurValues(c.radius, 6, c.levels, c.flags);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(values.bk0[i], c.bk0[i]) << c.radius << " bk0 " << i;
            EXPECT_FLOAT_EQ(values.bk1[i], c.bk1[i]) << c.radius << " bk1 " << i;
        }
    }
}

// The level count is log2 of the radius rounded up, so 4 needs two levels and 4.01 already three.
// It is held to the log2 size in the second argument, which bounds an infinite radius. NaN and
// negative radii give 0 levels.
TEST(BlurPassValues, StripLevelsOfAnyRadius) {
    EXPECT_EQ(stripLevelsFor(NAN, 8), 0u);
    EXPECT_EQ(stripLevelsFor(-1.0f, 8), 0u);
    EXPECT_EQ(stripLevelsFor(INFINITY, 8), 8u);
    EXPECT_EQ(stripLevelsFor(4.0f, 8), 2u);
    EXPECT_EQ(stripLevelsFor(4.01f, 8), 3u);
    EXPECT_EQ(stripLevelsFor(256.0f, 10), 8u);
}

// Levels count from 1, and each takes half the rows still left: of 64 rows, level 1 has 32, level
// 2 the next 16, level 3 the next 8. Since the halves never add up to the whole, the levels fit in
// a strip as high as the axis.
TEST(BlurPassValues, StripLevelsLieInSuccessiveRows) {
    const RowRange expected[] = {{0, 32}, {32, 48}, {48, 56}, {56, 60}};
    for (uint32_t level = 1; level <= 4; ++level) {
        EXPECT_EQ(stripLevelRows(level, 6).first, expected[level - 1].first) << level;
        EXPECT_EQ(stripLevelRows(level, 6).end, expected[level - 1].end) << level;
    }
}

TEST(BlurPassValues, DirectionalBlurBiasAndWrap) {
    // The arguments after the format are length, log2 of the axis, levels, tile flags, slope and
    // the offset that marks an extra pass. Length 3 splits like a radius in the reduced blur: e =
    // 2, f = 1.
    const DirectionalBlurValues byte = directionalBlurValues(GpuFormat_RGBA8, 3.0f, 6, 2, 3, 0.25f, 0.0f);
    EXPECT_FLOAT_EQ(byte.bk0[0], 2 / 64.0f);
    EXPECT_EQ(byte.bk0[1], 5.0f);
    EXPECT_EQ(byte.bk0[3], 1.0f);
    EXPECT_EQ(byte.bk1[0], 64.0f); // both axes tile: the window wraps
    EXPECT_EQ(byte.bk2[0], 0.25f);
    EXPECT_EQ(byte.bk2[1], 1.0f);
    // bk2[2] depends on the pixel format: 1/512 for RGBA8, about 6.1e-6 for R16 and 0 for RGBA32F.
    // The R16 value is compared by its bits, so a change in how it is rounded shows up too.
    EXPECT_EQ(byte.bk2[2], 0.001953125f);
    const DirectionalBlurValues half = directionalBlurValues(GpuFormat_R16, 2.5f, 6, 2, 2, 0.25f, 1.0f);
    EXPECT_EQ(half.bk0[2], 1.0f);
    // Flag 2 alone does not make the window wrap here, unlike in reducedBlurValues, where it is
    // enough for a positive bk1[0]. A directional blur needs both tile flags for that.
    EXPECT_EQ(half.bk1[0], -64.0f);
    EXPECT_EQ(half.bk2[0], 0.0f);
    EXPECT_EQ(half.bk2[1], 0.0f); // the wrapped parts come from the extra passes
    EXPECT_EQ(std::bit_cast<uint32_t>(half.bk2[2]), 0x36CCCCCDu);
    EXPECT_EQ(directionalBlurValues(GpuFormat_RGBA32F, 2.5f, 6, 2, 1, 0.25f, 0.0f).bk2[2], 0.0f);
}

// --- The routes of the directional blur ---

DirectionalBlurParams directional(float intensity, float angle, uint32_t tiling, float xf = 1.0f, float yf = 1.0f) {
    // Value initialisation zeroes whatever is not set below. The angle counts in turns, so 0.25
    // points straight down or up an axis.
    DirectionalBlurParams params{};
    params.axisScale[0] = xf;
    params.axisScale[1] = yf;
    params.tiling = tiling;
    params.intensity = intensity;
    params.angle = angle;
    return params;
}

TEST(DirectionalBlurRoutes, RouteByLengthDirectionAndTiling) {
    struct Case {
        const char* what;
        DirectionalBlurParams params;
        uint32_t log2Width, log2Height;
        DirectionalBlurRouteKind kind;
        bool xDominant;
        // These are the tile flags as the blur pass sees them, not as the node gives them. An
        // x-dominant blur runs on a turned picture, so the two bits change places: tiling 1
        // becomes 2 and 2 becomes 1. In the y-dominant and the zero or non-finite cases they stay
        // as given.
        uint8_t flags;
    };
    // For slanted blurs the choice between Tiled and Folded follows bit 0 of the resulting flags,
    // the tiling across the blur. At angle 0.1, tiling 2 turns into 1 and is Tiled, while tiling 1
    // turns into 2 and is Folded. A zero, infinite or NaN intensity goes to Short before a
    // direction matters.
    const Case cases[] = {
        {"defaults: horizontal", directional(10, 0, 0), 8, 8, DirectionalBlurRouteKind::Axis, true, 0},
        {"a quarter turn on 1024: vertical", directional(10, 0.25f, 1), 10, 10, DirectionalBlurRouteKind::Axis, false,
         1},
        {"a quarter turn on 8192 wide: sheared", directional(10, 0.25f, 3), 13, 10, DirectionalBlurRouteKind::Tiled,
         false, 3},
        {"intensity 0", directional(0, 0.1f, 3), 8, 8, DirectionalBlurRouteKind::Short, false, 3},
        {"infinite intensity", directional(INFINITY, 0.0f, 3), 8, 8, DirectionalBlurRouteKind::Short, false, 3},
        {"intensity not a number", directional(NAN, 0.3f, 0), 8, 8, DirectionalBlurRouteKind::Short, false, 0},
        {"within a pixel", directional(0.6f, 0.1f, 0), 8, 8, DirectionalBlurRouteKind::Short, true, 0},
        {"angle 0.1, tiling 1: folded", directional(10, 0.1f, 1), 8, 8, DirectionalBlurRouteKind::Folded, true, 2},
        {"angle 0.1, tiling 2: tiled", directional(10, 0.1f, 2), 8, 8, DirectionalBlurRouteKind::Tiled, true, 1},
        {"angle 0.2, tiling 3", directional(10, 0.2f, 3), 8, 8, DirectionalBlurRouteKind::Tiled, false, 3},
        {"angle 0.2, no tiling", directional(10, 0.2f, 0), 8, 8, DirectionalBlurRouteKind::Folded, false, 0},
        {"angle 0.2, tiling 2", directional(10, 0.2f, 2), 8, 8, DirectionalBlurRouteKind::Folded, false, 2},
    };
    for (const Case& c : cases) {
        const DirectionalBlurRoute route = directionalBlurRoute(c.params, c.log2Width, c.log2Height);
        EXPECT_EQ(route.kind, c.kind) << c.what;
        EXPECT_EQ(route.xDominant, c.xDominant) << c.what;
        EXPECT_EQ(route.flags, c.flags) << c.what;
    }
    // The float cosine of a quarter turn is about -4.37e-8.
    const DirectionalBlurRoute wide = directionalBlurRoute(directional(10, 0.25f, 3), 13, 10);
    // The slope is pure rounding residue of the cosine, so it is checked to a tolerance rather
    // than exactly.
    EXPECT_NEAR(wide.slope, -4.4e-8f, 0.1e-8f);
    const DirectionalBlurRoute square = directionalBlurRoute(directional(10, 0.25f, 3), 10, 10);
    // The same residue is scaled by the picture's width. At 1024 pixels lengthX stays below 1e-5
    // and the blur counts as vertical; at 8192 it passes 1e-5 and the sheared route is taken, as
    // the table above expects.
    EXPECT_LT(square.lengthX, 1e-5f);
    EXPECT_GT(wide.lengthX, 1e-5f);
}

TEST(DirectionalBlurRoutes, ShearsInvertEachOther) {
    for (const float angle : {0.1f, 0.2f, 0.35f, 0.6f, 0.9f}) {
        const DirectionalBlurRoute route = directionalBlurRoute(directional(10, angle, 0), 7, 7);
        // The shears are tested for routes that have a dominant axis, so an angle that fell into
        // the Short route would make the checks below pointless.
        ASSERT_NE(route.kind, DirectionalBlurRouteKind::Short);
        CopyTransform forward, inverse;
        directionalShears(route, forward, inverse);
        // The matrices are stored by columns, with the translation in m[6] and m[7]. Three points
        // off one line already fix an affine map, so these six samples cover scale, shear and
        // translation together.
        for (const float u : {0.0f, 0.3f, 1.0f})
            for (const float v : {0.0f, 0.7f}) {
                const float x = forward.m[0] * u + forward.m[3] * v + forward.m[6];
                const float y = forward.m[1] * u + forward.m[4] * v + forward.m[7];
                EXPECT_NEAR(inverse.m[0] * x + inverse.m[3] * y + inverse.m[6], u, 1e-5f) << angle;
                EXPECT_NEAR(inverse.m[1] * x + inverse.m[4] * y + inverse.m[7], v, 1e-5f) << angle;
            }
        // A vertical line of the copy runs along (dx, dy) in the input.
        const float alongX = forward.m[3], alongY = forward.m[4];
        // A zero cross product means the two directions are parallel. Their lengths may differ,
        // since the copy can be scaled along the blur.
        EXPECT_NEAR(alongX * route.dy - alongY * route.dx, 0.0f, 1e-6f) << angle;
    }
}

// --- Passes and nodes over the mock ---

class BlurNodeTest : public GpuLayerTest {
protected:
    // The graph borrows this fixture's node array instead of owning one, so evaluateNode leaves
    // its result where the tests can read it. The base SetUp has to run first because handle is
    // used right after it.
    void SetUp() override {
        GpuLayerTest::SetUp();
        handle->graph.nodes = nodes;
        handle->graph.nodeCount = 4;
        job.handle = handle.get();
    }
    // Results hold leases on pool textures, so they go back before the base class takes its part
    // down. Nodes that never got a result are passed as well.
    void TearDown() override {
        for (NodeState& state : nodes) releaseNodeResult(*handle, state);
        GpuLayerTest::TearDown();
    }

    // Leases a texture and hands the lease to the node, so a test must not release it itself;
    // TearDown does. The assignment replaces an earlier result without returning it, so call this
    // once per node.
    GpuTextureRef* giveResult(uint32_t node, GpuPixelFormat format, uint8_t log2Width, uint8_t log2Height) {
        GpuTextureDesc desc{log2Width, log2Height, 2, format, 0x42, 1, 0, 0};
        GpuTextureRef* lease = acquireTexture(pool(), desc, channelCountOf(format), nullptr, 0);
        nodes[node].result = korvalith::engine::gpu::resultOf(lease);
        return lease;
    }

    // Prepares node 3 with node 1 as its input. The result of node 1 is copied at this point, so
    // giveResult must come first; without it the input is null. params points into the frame
    // itself, so the frame must not be copied. In sizeLog2 the high four bits are the width and
    // the low four the height: 0x68 is 64 x 256.
    NodeEvalFrame& frameOf(uint32_t kind, uint8_t sizeLog2) {
        std::memset(static_cast<void*>(&frame), 0, sizeof(frame));
        frame.node = 3;
        frame.singleLevel = 1;
        frame.params = &frame.paramsBlock;
        frame.paramsBlock.kind = uint8_t(kind);
        frame.paramsBlock.sizeLog2 = sizeLog2;
        frame.paramsBlock.formatFlags = uint16_t(BitDepth_8);
        frame.inputs[0].kind = FrameInput_Cached;
        frame.inputs[0].node = 1;
        frame.inputs[0].result = nodes[1].result;
        return frame;
    }

    void evaluate(NodeEvalFrame& node) { evaluateNode(job, node, node.node); }
    const std::vector<MockDraw>& draws() { return mockGpuBackend().draws; }
    std::vector<uint32_t> programsDrawn() {
        std::vector<uint32_t> programs;
        for (const MockDraw& draw : draws()) programs.push_back(draw.fragment);
        return programs;
    }

    NodeState nodes[4]{};
    ComputeJob job{};
    NodeEvalFrame frame{};
};

TEST_F(BlurNodeTest, FourLevelsOnSixtyFourRowsTakeSixReductionDraws) {
    GpuTextureRef* source = giveResult(1, GpuFormat_RGBA8, 5, 6);
    PassInput input;
    setupTexturePass(input, gpu(), source, defaultSamplerState(0));
    const GpuTextureDesc desc{5, 6, 2, GpuFormat_RGBA8, 0x42, 1, 0, 0};
    GpuTextureRef* result = blurTexture(gpu(), desc, input, kIdentityTransform, 0, 9.5f);
    ASSERT_NE(result, nullptr);
    // Six program 1 draws build the four levels, and program 14 then blurs with them.
    EXPECT_EQ(programsDrawn(), (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 14}));
    // The first draw already goes into the strip, so its target serves to tell the strip from the
    // temporaries.
    GpuTexture* strip = draws()[0].target;
    struct Expected {
        bool intoStrip;
        int32_t y0, y1; // scissor rows (y1 = 0: the whole target)
        float scaleV, startV; // second column and v of the third of in0tr
    };
    // Into the strip, v = scaleV * y / 64 spans one whole period over the level's rows: level 2
    // has 4 * 32 / 64 = 2 up to 4 * 48 / 64 = 3, so the read relies on v wrapping. Out of the
    // strip, the transform picks one level's rows: 0.5 from 0 is rows 0 to 32, and 0.125 from 0.75
    // is rows 48 to 56.
    const Expected expected[] = {{true, 0, 32, 2, 0},         {false, 0, 0, 0.5f, 0},  {true, 32, 48, 4, 0},
                                 {true, 48, 56, 8, 0},        {false, 0, 0, 0.125f, 0.75f}, {true, 56, 60, 16, 0}};
    for (uint32_t i = 0; i < 6; ++i) {
        const MockDraw& draw = draws()[i];
        EXPECT_EQ(draw.target == strip, expected[i].intoStrip) << i;
        EXPECT_EQ(draw.scissor[1], expected[i].y0) << i;
        EXPECT_EQ(draw.scissor[3], expected[i].y1) << i;
        if (expected[i].intoStrip) {
            EXPECT_EQ(draw.scissor[2], 32) << i;
            EXPECT_EQ(draw.channelMask, 15u) << i;
        }
        const std::vector<float> transform = memberOf(draw, 1, 12);
        EXPECT_FLOAT_EQ(transform[5], expected[i].scaleV) << i;
        EXPECT_FLOAT_EQ(transform[9], expected[i].startV) << i;
    }
    // The temporaries hold one level's rows: 16, then 4.
    EXPECT_EQ(draws()[1].target->desc.log2Height, 4);
    EXPECT_EQ(draws()[4].target->desc.log2Height, 2);
    const MockDraw& blur = draws()[6];
    ASSERT_EQ(blur.inputs.size(), 2u);
    EXPECT_EQ(blur.inputs[0].lease, source);
    EXPECT_EQ(blur.inputs[1].lease->texture, strip);
    EXPECT_EQ(blur.inputs[1].sampler.filters, 0x00); // the strip is fetched texel by texel
    EXPECT_EQ(blur.inputs[1].slot, 1u);
    // These are the values of radius 9.5 in the reduced blur table. bk1[0] is negative because no
    // tile flag was passed.
    expectFloats(memberOf(blur, 2, 4), {9 / 64.0f, 19, (9 + 1 / 3.0f) / 64.0f, 0.5f}, "bk0");
    expectFloats(memberOf(blur, 3, 4), {-64, 1 / 64.0f, 4, 1 / 20.0f}, "bk1");
    // Only the result is still leased: strip and temporaries went back.
    EXPECT_EQ(strip->channelsInUse, 0);
    // The result of blurTexture belongs to the caller. The source does not: its lease is node 1's
    // and goes back in TearDown.
    releaseTexture(pool(), result);
    releaseInputSampler(backend(), input);
}

TEST_F(BlurNodeTest, BlurNodeTurnsBlursAndTurnsBack) {
    giveResult(1, GpuFormat_R8, 6, 8);
    NodeEvalFrame& node = frameOf(binary::FilterKind_Blur, 0x68);
    // The 1 after the axis scales is the tiling, horizontal only, and the 10 is the intensity.
    // Both radii fit intensity * size / 256 - 0.5: 2.5 - 0.5 = 2 across 64 pixels and 10 - 0.5 =
    // 9.5 along 256.
    node.paramsBlock.blur = BlurParams{{1.0f, 1.0f}, 1, 1, 10.0f};
    evaluate(node);
    ASSERT_NE(nodes[3].result, nullptr);
    // 64 x 256 with I = 10: rx = 2 (three taps), ry = 9.5 (four levels).
    EXPECT_EQ(programsDrawn(), (std::vector<uint32_t>{13, 1, 1, 1, 1, 1, 1, 14}));
    const MockDraw& rows = draws()[0];
    EXPECT_EQ(rows.target->desc.log2Width, 8); // quarter-turned: sides swapped
    EXPECT_EQ(rows.target->desc.log2Height, 6);
    // Read by columns, this samples the input at (1 - v, u). The reverse turn below samples at (v,
    // 1 - u), so the two together give back (u, v) and the result stands upright.
    expectFloats(memberOf(rows, 1, 12), {0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 1, 0}, "quarter turn");
    expectFloats(memberOf(rows, 2, 2), {0.2f, 0.4f}, "wgh");
    expectFloats(memberOf(rows, 3, 2), {0, 1.5f / 64}, "ofs");
    EXPECT_EQ(rows.inputs[0].sampler.addressFlags, 1); // tiles horizontally
    const MockDraw& columns = draws().back();
    expectFloats(memberOf(columns, 1, 12), {0, -1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0}, "reverse turn");
    // Here H is 256, the height of the picture, while the level count stays 4 because it follows
    // the radius and not the size.
    expectFloats(memberOf(columns, 3, 4), {-256, 1 / 256.0f, 4, 1 / 20.0f}, "bk1: clamped vertically");
    EXPECT_EQ(columns.inputs[0].sampler.addressFlags, 0); // the turned image's u is the vertical axis
    EXPECT_EQ(leaseOf(nodes[3].result)->texture->desc.log2Width, 6);
    EXPECT_EQ(leaseOf(nodes[3].result)->texture->desc.log2Height, 8);
}

TEST_F(BlurNodeTest, FoldedRouteBlursTwoCopiesAndJoinsThem) {
    giveResult(1, GpuFormat_RGBA8, 6, 6);
    NodeEvalFrame& node = frameOf(binary::FilterKind_DirectionalBlur + 1, 0x66);
    node.paramsBlock.directionalBlur = directional(10, 0.1f, 1); // x-dominant, f = 2
    evaluate(node);
    ASSERT_NE(nodes[3].result, nullptr);
    const float length = directionalBlurRoute(node.paramsBlock.directionalBlur, 6, 6).length;
    // Above 1 the blur is not a short one, and below 32 the rows drawn by the extra passes cover
    // less than half of the 64-row target.
    ASSERT_GT(length, 1.0f);
    ASSERT_LT(length, 32.0f);
    const std::vector<uint32_t> programs = programsDrawn();
    ASSERT_GE(programs.size(), 6u);
    EXPECT_EQ(programs.front(), 24u);
    EXPECT_EQ(programs.back(), 22u);
    uint32_t directional = 0, extra = 0;
    for (const MockDraw& draw : draws()) {
        // Each of the two sheared copies gets a main pass and an extra pass for what wraps around,
        // four draws of program 23 in all. A nonzero bk0[2] marks the extra ones.
        if (draw.fragment != 23) continue;
        ++directional;
        const float d = memberOf(draw, 1, 4)[2];
        if (d == 0.0f) continue;
        ++extra;
        // Drawn only in the rows its windows reach, the rest cleared first.
        EXPECT_NE(draw.scissor[3], 0);
        // A window of this length reaches past the edge by at most ceil(length) rows, so the extra
        // pass fills just that band, at the first or the last rows of the target.
        EXPECT_EQ(draw.scissor[3] - draw.scissor[1], int32_t(std::ceil(length)));
        EXPECT_TRUE(draw.scissor[1] == 0 || draw.scissor[3] == 64);
    }
    EXPECT_EQ(directional, 4u);
    EXPECT_EQ(extra, 2u);
    EXPECT_EQ(mockGpuBackend().clears.size(), 2u);
    const MockDraw& join = draws().back();
    // One input for each of the four program 23 draws. They are sampled without tiling because the
    // wrapped parts arrive as pictures of their own.
    ASSERT_EQ(join.inputs.size(), 4u);
    const std::vector<float> bk0 = memberOf(join, 5, 4);
    EXPECT_EQ(bk0[1], 1.0f); // the wrapped parts are added
    EXPECT_EQ(bk0[2], 64.0f);
    EXPECT_EQ(bk0[3], 1.0f); // x-dominant
    for (const PassInput& input : join.inputs) EXPECT_EQ(input.sampler.addressFlags, 0);
}

TEST_F(BlurNodeTest, AxisRouteTurnsBackInsideTheRegion) {
    giveResult(1, GpuFormat_RGBA8, 6, 6);
    NodeEvalFrame& node = frameOf(binary::FilterKind_DirectionalBlur + 1, 0x66);
    node.paramsBlock.directionalBlur = directional(10, 0.0f, 3);
    // The flag is added with an or, since frameOf has already put the bit depth in the same field.
    node.paramsBlock.formatFlags |= FormatFlag_WithRegion;
    const uint32_t region[4] = {0, 0, 16, 8};
    std::memcpy(node.paramsBlock.region, region, sizeof region);
    evaluate(node);
    ASSERT_NE(nodes[3].result, nullptr);
    const MockDraw& last = draws().back();
    EXPECT_EQ(last.fragment, 1u);
    // The region is given in the upright picture's pixels, so it is checked on the last draw, the
    // one that turns the blurred picture back.
    EXPECT_EQ(last.scissor[2], 16);
    EXPECT_EQ(last.scissor[3], 8);
    expectFloats(memberOf(last, 1, 12), {0, -1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0}, "reverse turn");
    EXPECT_EQ(last.inputs[0].sampler.addressFlags, 3);
}

TEST_F(BlurNodeTest, HostileIntensitiesGiveBoundedPasses) {
    giveResult(1, GpuFormat_RGBA8, 6, 6);
    for (const float intensity : {INFINITY, -INFINITY, NAN, 1e30f}) {
        for (const uint32_t kind : {binary::FilterKind_Blur + 1u, binary::FilterKind_DirectionalBlur + 1u}) {
            // Draws are cleared for each case so that the bound below counts a single evaluation.
            mockGpuBackend().draws.clear();
            NodeEvalFrame& node = frameOf(kind, 0x66);
            if (kind == binary::FilterKind_Blur + 1u) node.paramsBlock.blur = BlurParams{{1.0f, 1.0f}, 3, 1, intensity};
            else node.paramsBlock.directionalBlur = directional(intensity, 0.1f, 1);
            evaluate(node);
            EXPECT_NE(nodes[3].result, nullptr) << intensity;
            // Strips of at most six levels (a 64-pixel axis): nine draws
            // each, two strips per node, plus the copies and blurs.
            EXPECT_LE(draws().size(), 26u) << intensity;
            // Six levels take nine draws: level 1, then a temporary before levels 2 and 3, another
            // before 4 and 5, and one before 6. The level count sits in bk1[2], and bk1 is member
            // 3 of program 14 but member 2 of program 23.
            for (const MockDraw& draw : draws()) {
                if (draw.fragment == 14 || draw.fragment == 23) {
                    EXPECT_LE(memberOf(draw, draw.fragment == 14 ? 3 : 2, 4)[2], 6.0f) << intensity;
                }
            }
        }
    }
}

TEST_F(BlurNodeTest, ATransformedPassKeepsItsTargetOpenWhenAsked) {
    GpuTextureRef* source = giveResult(1, GpuFormat_R8, 4, 4);
    PassInput input;
    setupTexturePass(input, gpu(), source, defaultSamplerState(0));
    PassTarget target{};
    ASSERT_TRUE(acquirePassTarget(target, backend(), GpuTextureDesc{4, 4, 2, GpuFormat_RGBA8, 0x42, 1, 0, 0}, nullptr, 0));
    // The keep-open request lasts for one draw. The first draw uses it up and leaves just the open
    // flag; the second finds no request and closes the pass, so a caller that wants a longer pass
    // must set the flag again before each draw.
    target.flags |= PassFlag_KeepOpen;
    // A null transform means the identity, as the block checked below shows.
    ASSERT_TRUE(drawTransformedPass(gpu(), target, input, nullptr));
    EXPECT_EQ(target.flags, PassFlag_Open);
    ASSERT_TRUE(drawTransformedPass(gpu(), target, input, &kQuarterTurn));
    EXPECT_EQ(target.flags, 0);
    ASSERT_EQ(draws().size(), 2u);
    EXPECT_TRUE(draws()[0].openedPass);
    EXPECT_FALSE(draws()[1].openedPass);
    // A one-channel input is copied as grey with alpha 1: weights e_0.
    expectFloats(memberOf(draws()[0], 0, 4), {1, 0, 0, 0}, "in0m");
    expectFloats(memberOf(draws()[0], 1, 12), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, "identity");
    // The target was acquired by this test, so its lease is returned here and not by TearDown.
    releaseTexture(pool(), target.lease);
    releaseInputSampler(backend(), input);
}

TEST_F(BlurNodeTest, NoInputNoResult) {
    // No result was given to node 1, so frameOf copies a null input. The node must then stop
    // before its first draw, not merely drop the result.
    NodeEvalFrame& node = frameOf(binary::FilterKind_Blur, 0x66);
    node.paramsBlock.blur = BlurParams{{1.0f, 1.0f}, 0, 1, 10.0f};
    evaluate(node);
    EXPECT_EQ(nodes[3].result, nullptr);
    EXPECT_TRUE(draws().empty());
}

} // namespace
