// The blend node over the mock backend: which passes it draws with which
// program, inputs and block values, the crop's coverage pass, and that
// every texture it makes on the way is given back.
#include "engine/core/blend_mode.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/blend_node.h"
#include "engine/gpu/nodes/node_render.h"
#include "tests/engine/gpu/gpu_node_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using namespace korvalith::testing;
namespace binary = korvalith::binary;

namespace {

using Floats = std::vector<float>;

constexpr uint8_t kSeparateAlpha = 0x40;
constexpr uint8_t kPremultiplied = 0x60;

class BlendNodeTest : public GpuNodeTest {
protected:
    // A blend node (node 5) of background node 1 and foreground node 2,
    // both 8 x 8 of the node's format; with a mask, node 3 (R8) is input 2.
    BlendParams& blendNode(bool colour, uint32_t mode, uint8_t flags = 0, float opacity = 1.0f) {
        for (NodeState& state : nodes) releaseNodeResult(*handle, state);
        mockGpuBackend().draws.clear();
        mockGpuBackend().clears.clear();
        mockGpuBackend().shapeStrips.clear();
        const GpuPixelFormat format = colour ? GpuFormat_RGBA8 : GpuFormat_R8;
        giveResult(1, format);
        giveResult(2, format);
        NodeEvalFrame& node = frameOf(binary::FilterKind_Blend + (colour ? 1 : 0));
        if ((flags & BlendNodeFlag_Mask) != 0) {
            giveResult(3, GpuFormat_R8);
            node.inputs[2] = {FrameInput_Cached, 3, nullptr, nodes[3].result};
        }
        BlendParams& blend = node.paramsBlock.blend;
        blend.blendMode = mode;
        blend.blendFlags = flags;
        blend.opacity = opacity;
        return blend;
    }

    const std::vector<MockDraw>& evaluateBlend() {
        evaluate(frame);
        return mockGpuBackend().draws;
    }
};

// Every mode of both node kinds draws one pass with the mode's program;
// the coefficient row reaches programs 7 and 8, the opacity flags0.x.
TEST_F(BlendNodeTest, EachModeDrawsItsProgram) {
    struct Case {
        uint32_t mode;
        uint32_t program;
        Floats flags1;
    };
    const Case cases[] = {
        {BlendMode_Copy, 7, {1, 0, 0, 0}},      {BlendMode_Add, 7, {1, 1, 0, 0}},
        {BlendMode_Subtract, 7, {-1, 1, 0, 0}}, {BlendMode_Multiply, 7, {0, 0, 1, 0}},
        {BlendMode_AddSub, 7, {2, 1, 0, -1}},   {BlendMode_Max, 8, {1}},
        {BlendMode_Min, 8, {-1}},               {BlendMode_AlphaBlend, 6, {0}},
        {BlendMode_Divide, 9, {}},              {BlendMode_Overlay, 10, {}},
        {BlendMode_Screen, 7, {1, 1, -1, 0}},   {BlendMode_SoftLight, 11, {}},
    };
    for (const bool colour : {false, true}) {
        for (const Case& c : cases) {
            blendNode(colour, c.mode, 0, 0.25f);
            const std::vector<MockDraw>& draws = evaluateBlend();
            ASSERT_EQ(draws.size(), 1u) << c.mode;
            const MockDraw& draw = draws.front();
            EXPECT_EQ(draw.fragment, c.program) << c.mode;
            EXPECT_EQ(draw.vertex, 0u);
            ASSERT_EQ(draw.inputs.size(), 3u);
            EXPECT_EQ(draw.inputs[0].lease, resultOfNode(1));
            EXPECT_EQ(draw.inputs[1].lease, resultOfNode(2));
            EXPECT_EQ(draw.inputs[2].lease, resultOfNode(2)) << "without a mask the third input is the foreground";
            EXPECT_EQ(member(draw, 0, 4), colour ? (Floats{0, 0, 0, 1}) : (Floats{1, 0, 0, 0}));
            if (!c.flags1.empty()) {
                EXPECT_EQ(member(draw, 4, uint32_t(c.flags1.size())), c.flags1) << c.mode;
            }
            const Floats flags0 = c.program == 6 ? Floats{0.25f, 0} : Floats{0.25f, 0, colour ? 1.0f : 0.0f, 0};
            EXPECT_EQ(member(draw, 3, uint32_t(flags0.size())), flags0) << c.mode << " colour " << colour;
            EXPECT_EQ(draw.scissor[3], 0) << "the node's region is not applied";
            ASSERT_NE(resultOfNode(5), nullptr);
            EXPECT_EQ(resultOfNode(5)->texture, draw.target);
        }
    }
}

// flags0.zw of a colour node: the foreground's alpha weighs the colour only
// in alpha mode 0; flag bit 0 makes the alpha accumulate.
TEST_F(BlendNodeTest, AlphaFlagsOfColourNodes) {
    struct Case {
        uint8_t flags;
        Floats zw;
    };
    const Case cases[] = {{0x00, {1, 0}}, {0x01, {1, 1}}, {0x20, {0, 0}}, {0x21, {0, 1}}, {0x61, {0, 1}}};
    for (const Case& c : cases) {
        blendNode(true, BlendMode_Multiply, c.flags);
        const std::vector<MockDraw>& draws = evaluateBlend();
        ASSERT_EQ(draws.size(), 1u);
        const Floats flags0 = member(draws[0], 3, 4);
        EXPECT_EQ(Floats(flags0.begin() + 2, flags0.end()), c.zw) << int(c.flags);
    }
}

TEST_F(BlendNodeTest, OpacityIsClamped) {
    struct Case {
        float opacity, blended;
    };
    const Case cases[] = {{1.7f, 1.0f},
                          {-0.2f, 0.0f},
                          {0.5f, 0.5f},
                          {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                          {std::numeric_limits<float>::infinity(), 1.0f}};
    for (const Case& c : cases) {
        blendNode(false, BlendMode_Add, 0, c.opacity);
        const std::vector<MockDraw>& draws = evaluateBlend();
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(member(draws[0], 3, 1)[0], c.blended) << c.opacity;
    }
}

// A grey Copy with alpha bits 0x60 is premultiplied "over" (program 6,
// flags1 = 1); mode 7 is a plain mix (flags1 = 0) whatever the alpha bits,
// and never composites.
TEST_F(BlendNodeTest, PremultipliedCopyAndAlphaBlend) {
    struct Case {
        bool colour;
        uint32_t mode;
        uint8_t flags;
        float flags1;
    };
    const Case cases[] = {{false, BlendMode_Copy, kPremultiplied, 1.0f},
                          {true, BlendMode_Copy, kPremultiplied, 1.0f},
                          {true, BlendMode_AlphaBlend, kSeparateAlpha, 0.0f},
                          {true, BlendMode_AlphaBlend, kPremultiplied, 0.0f}};
    for (const Case& c : cases) {
        blendNode(c.colour, c.mode, c.flags, 0.75f);
        const std::vector<MockDraw>& draws = evaluateBlend();
        ASSERT_EQ(draws.size(), 1u) << c.mode;
        EXPECT_EQ(draws[0].fragment, BuiltinProgram_BlendMix);
        EXPECT_EQ(member(draws[0], 4, 1)[0], c.flags1);
        EXPECT_EQ(member(draws[0], 3, 2), (Floats{0.75f, 0}));
    }
}

// A colour node in the separate-alpha mode blends at full strength, then
// composites (program 12) with the opacity and mask, keeping the
// background's alpha unless the alpha is "over"; a Copy composites the
// foreground itself. The blended texture is given back.
TEST_F(BlendNodeTest, SeparateAlphaComposites) {
    for (const bool over : {false, true}) {
        for (const uint32_t mode : {uint32_t(BlendMode_Overlay), uint32_t(BlendMode_Copy)}) {
            blendNode(true, mode, uint8_t(kSeparateAlpha | BlendNodeFlag_Mask | (over ? 1 : 0)), 0.5f);
            const std::vector<MockDraw>& draws = evaluateBlend();
            const bool copy = mode == BlendMode_Copy;
            ASSERT_EQ(draws.size(), copy ? 1u : 2u);
            if (!copy) {
                EXPECT_EQ(draws[0].fragment, BuiltinProgram_BlendOverlay);
                EXPECT_EQ(member(draws[0], 3, 4), (Floats{1, 0, 0, over ? 1.0f : 0.0f}));
                EXPECT_EQ(draws[0].target->leases, nullptr) << "the blended texture is released";
            }
            const MockDraw& composite = draws.back();
            EXPECT_EQ(composite.fragment, BuiltinProgram_BlendComposite);
            ASSERT_EQ(composite.inputs.size(), 4u);
            EXPECT_EQ(composite.inputs[2].lease, resultOfNode(3));
            EXPECT_EQ(composite.inputs[3].lease->texture, copy ? resultOfNode(2)->texture : draws[0].target);
            EXPECT_EQ(composite.inputs[3].sampler.filters, 0x00) << "the blended colour is read texel by texel";
            EXPECT_EQ(member(composite, 4, 3), (Floats{0.5f, 1, over ? 1.0f : 0.0f}));
            EXPECT_EQ(member(composite, 3, 4), (Floats{0, 0, 0, 1}));
            EXPECT_EQ(resultOfNode(5)->texture, composite.target);
        }
    }
}

// A crop rectangle draws a one-channel coverage texture first: cleared to 0,
// then 1 (program 3) or the mask (program 2) inside the scissor, which is
// the rectangle in pixels. The blend pass reads it as its mask.
TEST_F(BlendNodeTest, CropRectangleDrawsCoverage) {
    struct Case {
        uint32_t rect[4];
        int32_t scissor[4];
        bool mask;
    };
    const Case cases[] = {
        {{4096, 8192, 20480, 32768}, {1, 2, 5, 8}, false},
        {{4096, 8192, 20480, 32768}, {1, 2, 5, 8}, true},
        {{0, 0, 32768, 4095}, {0, 0, 0, 0}, false},      // the bottom bound shifts to 0: no rectangle
        {{0, 0, 65535, 65535}, {0, 0, 8, 8}, false},     // held to the level
        {{16384, 24576, 8192, 8192}, {4, 6, 4, 6}, false}, // upside down: empty
    };
    for (const Case& c : cases) {
        BlendParams& blend = blendNode(false, BlendMode_Add, uint8_t(0x04 | (c.mask ? BlendNodeFlag_Mask : 0)));
        std::copy(std::begin(c.rect), std::end(c.rect), blend.cropRect);
        const std::vector<MockDraw>& draws = evaluateBlend();
        ASSERT_EQ(draws.size(), 2u);
        const MockDraw& coverage = draws[0];
        EXPECT_EQ(coverage.fragment, c.mask ? BuiltinProgram_ChannelSelect : BuiltinProgram_Fill);
        EXPECT_EQ(coverage.target->desc.format, GpuFormat_R8);
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(coverage.scissor[i], c.scissor[i]) << i;
        if (c.mask) {
            ASSERT_EQ(coverage.inputs.size(), 1u);
            EXPECT_EQ(coverage.inputs[0].lease, resultOfNode(3));
            EXPECT_EQ(member(coverage, 0, 4), (Floats{1, 0, 0, 0}));
        } else {
            EXPECT_EQ(member(coverage, 0, 4), (Floats{1, 1, 1, 1}));
        }
        ASSERT_EQ(mockGpuBackend().clears.size(), 1u);
        EXPECT_EQ(mockGpuBackend().clears[0].target, coverage.target);
        EXPECT_FALSE(coverage.openedPass) << "the clear opened the pass the draw continues";

        const MockDraw& blendPass = draws[1];
        EXPECT_EQ(blendPass.inputs[2].lease->texture, coverage.target);
        EXPECT_EQ(blendPass.inputs[2].sampler.filters, 0x11);
        EXPECT_EQ(member(blendPass, 3, 2), (Floats{1, 1})) << "a crop always weighs by its coverage";
        EXPECT_EQ(coverage.target->leases, nullptr) << "the coverage is released";
    }
}

// Crop shapes: the coverage is cleared, then the list's strips are drawn
// with program 3 (or 2 over the mask) built for shape vertices, in the pass
// the clear opened. A list without shapes, or one that breaks off, covers
// what it drew before (here nothing).
TEST_F(BlendNodeTest, CropShapesDrawTheCoverageThroughShapeVertices) {
    const auto bits = [](float value) { return std::bit_cast<uint32_t>(value); };
    const uint32_t triangle[] = {1, 3, bits(0.1f), bits(0.2f), bits(0.9f), bits(0.2f), bits(0.5f), bits(0.8f), 0};
    const uint32_t filled[] = {3 | 0xFFFFFF00u, 1, 3, 0, 0, 0, 0, 0, 0, 0}; // a fill under the node's program
    const uint32_t unknown[] = {7, 0};
    struct Case {
        const uint32_t* list;
        bool mask;
        size_t strips;
    };
    const Case cases[] = {{triangle, false, 1}, {triangle, true, 1}, {nullptr, false, 0},
                          {filled, false, 0},   {unknown, true, 0}};
    for (const Case& c : cases) {
        BlendParams& blend = blendNode(true, BlendMode_Screen, uint8_t(0x08 | (c.mask ? BlendNodeFlag_Mask : 0)));
        blend.cropData = c.list;
        const std::vector<MockDraw>& draws = evaluateBlend();
        const std::vector<MockShapeStrip>& strips = mockGpuBackend().shapeStrips;
        ASSERT_EQ(strips.size(), c.strips);
        ASSERT_EQ(mockGpuBackend().clears.size(), 1u);
        GpuTexture* coverage = mockGpuBackend().clears[0].target;
        EXPECT_EQ(coverage->desc.format, GpuFormat_R8);
        if (c.strips != 0) {
            const MockShapeStrip& strip = strips[0];
            EXPECT_EQ(strip.fragment, c.mask ? BuiltinProgram_ChannelSelect : BuiltinProgram_Fill);
            EXPECT_EQ(strip.vertex, 1u);
            EXPECT_TRUE(strip.passWasOpen);
            EXPECT_FALSE(strip.lines);
            EXPECT_EQ(strip.points, (Floats{0.1f, 0.2f, 0.9f, 0.2f, 0.5f, 0.8f}));
            Floats block(4);
            std::memcpy(block.data(), strip.block.data(), 16);
            EXPECT_EQ(block, c.mask ? (Floats{1, 0, 0, 0}) : (Floats{1, 1, 1, 1}));
            ASSERT_EQ(strip.inputs.size(), c.mask ? 1u : 0u);
            if (c.mask) {
                EXPECT_EQ(strip.inputs[0].lease, resultOfNode(3));
            }
        }
        ASSERT_EQ(draws.size(), 1u) << "only the blend pass is a full-target draw";
        EXPECT_EQ(draws[0].fragment, BuiltinProgram_BlendCoefficients);
        EXPECT_EQ(draws[0].inputs[2].lease->texture, coverage);
        EXPECT_EQ(member(draws[0], 3, 2), (Floats{1, 1}));
        EXPECT_EQ(coverage->leases, nullptr) << "the coverage is released";
        ASSERT_NE(resultOfNode(5), nullptr);
    }
}

// Modes past the node modes, and missing inputs, give no result and draw
// nothing that stays leased.
TEST_F(BlendNodeTest, NoResultWithoutAModeOrInputs) {
    blendNode(true, 12);
    EXPECT_TRUE(evaluateBlend().empty());
    EXPECT_EQ(resultOfNode(5), nullptr);

    blendNode(true, BlendMode_Add, 0x04 | BlendNodeFlag_Mask);
    releaseNodeResult(*handle, nodes[3]);
    frame.inputs[2].result = nullptr;
    EXPECT_TRUE(evaluateBlend().empty());
    EXPECT_EQ(resultOfNode(5), nullptr);

    blendNode(false, BlendMode_Add);
    releaseNodeResult(*handle, nodes[2]);
    frame.inputs[1].result = nullptr;
    EXPECT_TRUE(evaluateBlend().empty());
    EXPECT_EQ(resultOfNode(5), nullptr);
}

} // namespace
