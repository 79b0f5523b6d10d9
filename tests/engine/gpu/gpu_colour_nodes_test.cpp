// Node pass set-up and the colour nodes over the mock backend: what each
// render function binds, writes into its program's block and draws into.
#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "tests/engine/gpu/gpu_node_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using namespace korvalith::testing;
namespace binary = korvalith::binary;

namespace {

// Stands for an unbounded side of an output range: the Levels test expects minus and plus this
// value when the node does not clamp.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

using ColourNodeTest = GpuNodeTest;

// --- Pass set-up ---

TEST_F(ColourNodeTest, WeightsFollowTheLeasedChannels) {
    // The third argument of 1 places the results of nodes 1 and 2 in channels of one RGBA8
    // texture, so their leases differ only by channel mask: mask 2 is bit 1, that is channel 1.
    giveResult(1, GpuFormat_RGBA8, 1);
    GpuTextureRef* second = giveResult(2, GpuFormat_RGBA8, 1); // channel 1 of the same texture
    giveResult(3, GpuFormat_RGBA8);
    ASSERT_EQ(second->channelMask, 2);
    NodeEvalFrame& node = frameOf(binary::FilterKind_Grayscale);
    struct Case {
        uint64_t inputNode;
        float weights[4];
    };
    // A pass reduces its input to one value by a dot product with these weights. A one-channel
    // lease puts the 1 on its own channel; the RGBA8 result of node 3, given without the sharing
    // argument, puts it on the fourth.
    const Case cases[] = {{1, {1, 0, 0, 0}}, {2, {0, 1, 0, 0}}, {3, {0, 0, 0, 1}}};
    for (const Case& c : cases) {
        node.inputs[0].node = c.inputNode;
        PassInput input;
        setupDefaultNodePass(input, gpu(), node.inputs[0], 0);
        ASSERT_EQ(input.lease, resultOfNode(uint32_t(c.inputNode)));
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(input.weights[i], c.weights[i]) << c.inputNode;
    }
}

// The caller's sampler state is not used as given: the set-up normalises the address flags and
// derives the mip mode from the level members. The table pairs each given state with the address
// flags and mip mode expected after that.
TEST_F(ColourNodeTest, SamplingStatesAreSettled) {
    giveResult(1, GpuFormat_RGBA8);
    NodeEvalFrame& node = frameOf(binary::FilterKind_Grayscale);
    struct Case {
        SamplerState given;
        uint8_t address, mipMode;
    };
    // Bits 0 and 1 of the address flags repeat along one axis each, and bit 2 is the border bit. 7
    // has both repeat bits, so no border can be reached and it settles to 3; 5 repeats on one axis
    // only and keeps the border bit for the other.
    const Case cases[] = {{{7, 0x11, 1, 0, {}}, 3, 2},   // repeat both ways drops the border bit
                          {{5, 0x11, 2, 255, {}}, 5, 0}, // every level: nearest-level mips
                          {{4, 0x00, 0, 0, {}}, 4, 2}};  // level 0 only
    for (const Case& c : cases) {
        PassInput input;
        setupNodePass(input, gpu(), node.inputs[0], c.given);
        EXPECT_EQ(input.sampler.addressFlags, c.address);
        EXPECT_EQ(input.sampler.mipMode, c.mipMode);
        EXPECT_EQ(input.deviceSampler, 1u); // the backend made its sampler
        // Set-up had the backend make a device sampler for this input, so it is given back before
        // the PassInput goes out of scope and the next case starts with a new one.
        releaseInputSampler(backend(), input);
    }
}

TEST_F(ColourNodeTest, AnInlineInputIsItsNodesResult) {
    GpuTextureRef* child = giveResult(4, GpuFormat_R16);
    NodeEvalFrame childFrame{};
    childFrame.node = 4;
    // The entry carries the child's frame, but the pass must take the lease already stored for
    // node 4; childFrame has no params from which anything could be rendered.
    FrameInput entry{FrameInput_Inline, 4, &childFrame, nullptr};
    PassInput input;
    setupDefaultNodePass(input, gpu(), entry, 0);
    EXPECT_EQ(input.lease, child);
    // A result the host cache holds is no texture.
    nodes[4].flags |= NodeFlag_HostHeld;
    // The same PassInput is set up a second time, so the lease left by the first call has to be
    // overwritten with null rather than kept.
    setupDefaultNodePass(input, gpu(), entry, 0);
    EXPECT_EQ(input.lease, nullptr);
    nodes[4].flags = 0;
}

// --- The dispatcher ---

TEST_F(ColourNodeTest, ResultDescriptionsFollowDepthColourAndLevels) {
    struct Case {
        uint32_t kind, bitDepth;
        uint8_t singleLevel;
        GpuPixelFormat format;
        uint8_t usage;
    };
    // Adding 1 to the kind asks for the four-channel form of the node and the plain kind for the
    // grey one, so 16 bits give RGBA16 while 8 bits without the 1 give R8. A result with more than
    // one level also needs usage bit 0x04, hence 0x46 against 0x42.
    const Case cases[] = {{binary::FilterKind_UniformColor + 1, BitDepth_16, 1, GpuFormat_RGBA16, 0x42},
                          {binary::FilterKind_UniformColor + 1, BitDepth_16, 0, GpuFormat_RGBA16, 0x46},
                          {binary::FilterKind_UniformColor, BitDepth_8, 1, GpuFormat_R8, 0x42},
                          {binary::FilterKind_UniformColor, BitDepth_16F, 1, GpuFormat_R16F, 0x42},
                          {binary::FilterKind_UniformColor + 1, BitDepth_32F, 1, GpuFormat_RGBA32F, 0x42}};
    for (const Case& c : cases) {
        NodeEvalFrame& node = frameOf(c.kind, c.bitDepth);
        node.singleLevel = c.singleLevel;
        evaluate(node);
        ASSERT_NE(resultOfNode(5), nullptr);
        const GpuTextureDesc& desc = resultOfNode(5)->texture->desc;
        EXPECT_EQ(desc.format, c.format) << c.kind << " " << c.bitDepth;
        // Compares just the expected bits, so further usage bits in the description do not fail
        // the case.
        EXPECT_EQ(desc.usage & c.usage, c.usage);
        // A mip count of 0 is what the description holds when the result is not limited to one
        // level; it is not a counted number of levels.
        EXPECT_EQ(desc.mipCount, c.singleLevel != 0 ? 1 : 0);
    }
}

// A forwarding node with one inline input renders that input's node with
// its own description; the result is its own.
TEST_F(ColourNodeTest, ForwardingRendersTheInlineInput) {
    NodeEvalFrame child{};
    child.node = 4;
    // The value-initialised frame starts with a null params pointer, so it has to be aimed at the
    // child's own block before that block can be found through it.
    child.params = &child.paramsBlock;
    child.paramsBlock.kind = binary::FilterKind_UniformColor + 1;
    // The child asks for a 4 x 4 colour image, one hex digit for each side's log2. The forwarding
    // node's result is grey and 8 wide, so the checks below can tell whose description was used.
    child.paramsBlock.sizeLog2 = 0x22;
    std::fill_n(child.paramsBlock.uniformColor.color, 4, 0.25f);
    NodeEvalFrame& node = frameOf(binary::FilterKind_Blend, BitDepth_32F);
    node.flags = FrameFlag_Forwarding;
    node.inputs[0] = FrameInput{FrameInput_Inline, 4, &child, nullptr};
    node.inputs[1] = FrameInput{};
    evaluate(node);
    ASSERT_NE(resultOfNode(5), nullptr);
    EXPECT_EQ(resultOfNode(5)->texture->desc.format, GpuFormat_R32F); // the forwarding node's description
    EXPECT_EQ(resultOfNode(5)->texture->desc.log2Width, 3);
    ASSERT_EQ(mockGpuBackend().clears.size(), 1u);
    // 0.25 is set in the child's block alone, so finding it in the clear shows that the child's
    // parameters were rendered and not those of the Blend kind.
    EXPECT_EQ(mockGpuBackend().clears[0].colour[0], 0.25f);
    // The child is rendered straight into node 5's result and leaves nothing stored under its own
    // node.
    EXPECT_EQ(nodes[4].result, nullptr);
}

// --- The colour nodes ---

TEST_F(ColourNodeTest, GrayscaleWritesClampedWeightsForIntegerResults) {
    GpuTextureRef* input = giveResult(1, GpuFormat_RGBA8);
    for (uint32_t bitDepth : {BitDepth_8, BitDepth_32F}) {
        // onlyDraw needs a single recorded draw, so the draw of the previous depth must go first.
        mockGpuBackend().draws.clear();
        NodeEvalFrame& node = frameOf(binary::FilterKind_Grayscale, bitDepth);
        // One value inside the range, one above, one below and one at its edge: an integer target
        // clamps them to 0.3, 1, 0 and 0, while a float target keeps them as they are.
        const float weights[4] = {0.3f, 1.5f, -0.5f, 0.0f};
        std::copy_n(weights, 4, node.params->grayscale.channelWeights);
        node.params->grayscale.grayscaleFlag = 1;
        node.params->grayscale.extraWeight = 2.0f;
        evaluate(node);
        const MockDraw& draw = onlyDraw();
        EXPECT_EQ(draw.fragment, BuiltinProgram_Grayscale);
        EXPECT_EQ(draw.vertex, 0u);
        ASSERT_EQ(draw.inputs.size(), 1u);
        EXPECT_EQ(draw.inputs[0].lease, input);
        // member reads a number of floats from the draw's program block, starting at the given
        // member. Member 0 holds the input's channel weights, here the fourth channel of an RGBA8
        // texture.
        EXPECT_EQ(member(draw, 0, 4), (std::vector<float>{0, 0, 0, 1}));
        if (bitDepth == BitDepth_8) {
            EXPECT_EQ(member(draw, 1, 4), (std::vector<float>{0.3f, 1.0f, 0.0f, 0.0f}));
            EXPECT_EQ(member(draw, 2, 1)[0], 1.0f);
        } else {
            EXPECT_EQ(member(draw, 1, 4), (std::vector<float>{0.3f, 1.5f, -0.5f, 0.0f}));
            EXPECT_EQ(member(draw, 2, 1)[0], 2.0f);
        }
        // The integer flag of the node reaches the program as a float.
        EXPECT_EQ(member(draw, 3, 1)[0], 1.0f);
        EXPECT_TRUE(draw.openedPass);
    }
}

TEST_F(ColourNodeTest, GrayscaleWithoutFlattenIgnoresTheBackground) {
    giveResult(1, GpuFormat_RGBA8);
    NodeEvalFrame& node = frameOf(binary::FilterKind_Grayscale);
    node.params->grayscale.extraWeight = 0.7f;
    evaluate(node);
    // grayscaleFlag is not set here, so the 0.7 is replaced by 0 in the block instead of being
    // passed on for the program to ignore.
    EXPECT_EQ(member(onlyDraw(), 2, 2), (std::vector<float>{0.0f, 0.0f}));
}

// Grey results can share a texture by channel, as the first test shows. Here that would make the
// pass sample the texture it draws into, which graphics APIs leave undefined, so the result must
// get another one.
TEST_F(ColourNodeTest, AOneChannelResultNeverSharesItsInputsTexture) {
    GpuTextureRef* input = giveResult(1, GpuFormat_R8);
    evaluate(frameOf(binary::FilterKind_Grayscale));
    ASSERT_NE(resultOfNode(5), nullptr);
    EXPECT_NE(resultOfNode(5)->texture, input->texture);
}

TEST_F(ColourNodeTest, ARegionBecomesTheScissor) {
    giveResult(1, GpuFormat_RGBA8);
    NodeEvalFrame& node = frameOf(binary::FilterKind_Grayscale);
    node.params->formatFlags |= FormatFlag_WithRegion;
    // Four different numbers, so that swapped or converted members would show. They must reach the
    // scissor unchanged and in the same order.
    const uint32_t region[4] = {1, 2, 5, 7};
    std::copy_n(region, 4, node.params->region);
    evaluate(node);
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.scissor[0], 1);
    EXPECT_EQ(draw.scissor[1], 2);
    EXPECT_EQ(draw.scissor[2], 5);
    EXPECT_EQ(draw.scissor[3], 7);
}

TEST_F(ColourNodeTest, NoInputNoResult) {
    evaluate(frameOf(binary::FilterKind_Levels + 1));
    EXPECT_EQ(resultOfNode(5), nullptr);
    // With node 1 present, the second input is the one that stops the shuffle.
    giveResult(1, GpuFormat_RGBA8);
    evaluate(frameOf(binary::FilterKind_ChannelShuffle)); // the second input is missing
    EXPECT_EQ(resultOfNode(5), nullptr);
    // The list is not cleared between the two evaluations, so this covers both: a missing input is
    // noticed before anything is drawn.
    EXPECT_TRUE(mockGpuBackend().draws.empty());
}

TEST_F(ColourNodeTest, ChannelShuffleRoutesBySelector) {
    GpuTextureRef* first = giveResult(1, GpuFormat_RGBA8);
    GpuTextureRef* second = giveResult(2, GpuFormat_R8);
    NodeEvalFrame& node = frameOf(binary::FilterKind_ChannelShuffle);
    // A selector below 4 takes that channel of the first input, and from 4 on it takes channel
    // selector - 4 of the second. Here 4, 5 and 6 route channels 0, 1 and 2 of the second input to
    // red, green and blue, and 3 routes the first input's alpha.
    const uint8_t selectors[4] = {4, 5, 6, 3};
    std::copy_n(selectors, 4, node.params->channelShuffle.channelSource);
    evaluate(node);
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.fragment, BuiltinProgram_ChannelShuffle);
    ASSERT_EQ(draw.inputs.size(), 2u);
    EXPECT_EQ(draw.inputs[0].lease, first);
    EXPECT_EQ(draw.inputs[1].lease, second);
    EXPECT_EQ(draw.inputs[1].slot, 1u);
    EXPECT_EQ(member(draw, 1, 4), (std::vector<float>{1, 0, 0, 0})); // in1m: the grey channel
    // The routing is split over two 4 x 4 matrices, one per input. An output channel has its 1 in
    // the matrix of the input it comes from and zeros in the other.
    std::vector<float> mux0(16, 0.0f), mux1(16, 0.0f);
    mux0[3 * 4 + 3] = 1; // alpha from channel 3 of the first input
    mux1[0 * 4 + 0] = 1;
    mux1[1 * 4 + 1] = 1;
    mux1[2 * 4 + 2] = 1;
    EXPECT_EQ(member(draw, 2, 16), mux0);
    EXPECT_EQ(member(draw, 3, 16), mux1);
}

TEST_F(ColourNodeTest, LevelsExponentsRangesAndClamp) {
    giveResult(1, GpuFormat_RGBA16);
    for (uint32_t bitDepth : {BitDepth_16, BitDepth_32F}) {
        mockGpuBackend().draws.clear();
        NodeEvalFrame& node = frameOf(binary::FilterKind_Levels + 1, bitDepth);
        LevelsParams& levels = node.params->levels;
        // The exponent is 1 at a mid of 0.5 and grows by 8 times the distance |2 * mid - 1|,
        // inverted below one half. So 0.75 gives 1 + 8 * 0.5 = 5, 0.25 gives 1/5, and 1.0 gives 9.
        const float mids[4] = {0.75f, 0.25f, 0.5f, 1.0f};
        for (uint32_t i = 0; i < 4; ++i) {
            levels.inputLow[i] = 0.2f;
            levels.inputHigh[i] = 0.6f;
            levels.inputMid[i] = mids[i];
            levels.outputLow[i] = -0.5f;
            levels.outputHigh[i] = 1.0f;
        }
        // High equals low in this channel, so the reciprocal of the range would divide by zero;
        // the block must hold 10000 instead.
        levels.inputHigh[3] = 0.2f; // range 0
        // An integer input low is clamped to 0 before the range is taken, which gives 1 / 0.6; at
        // float depth the low stays -1 and the range is 0.6 + 1 = 1.6.
        levels.inputLow[2] = -1.0f;
        levels.clamp = bitDepth == BitDepth_16;
        evaluate(node);
        const MockDraw& draw = onlyDraw();
        EXPECT_EQ(draw.fragment, BuiltinProgram_Levels);
        const bool integer = bitDepth == BitDepth_16;
        EXPECT_EQ(member(draw, 1, 4), (std::vector<float>{0.2f, 0.2f, integer ? 0.0f : -1.0f, 0.2f}));
        EXPECT_EQ(member(draw, 2, 4), (std::vector<float>{5.0f, 1.0f / 5.0f, 1.0f, 9.0f}));
        const std::vector<float> reciprocals = member(draw, 3, 4);
        EXPECT_FLOAT_EQ(reciprocals[0], 1.0f / (0.6f - 0.2f));
        EXPECT_FLOAT_EQ(reciprocals[2], integer ? 1.0f / 0.6f : 1.0f / 1.6f);
        EXPECT_EQ(reciprocals[3], 10000.0f);
        EXPECT_EQ(member(draw, 4, 1)[0], integer ? 0.0f : -0.5f);
        // Without clamping the bounds are infinite, so limiting a value to them leaves it
        // unchanged and the block needs no separate flag for it.
        EXPECT_EQ(member(draw, 6, 2), integer ? (std::vector<float>{0, 1}) : (std::vector<float>{-kInfinity, kInfinity}));
    }
}

// One half means no change. 1.0 becomes (1.0 - 0.5) * 12 = 6 in the first shift and 0.25 becomes
// (0.25 - 0.5) * 2 = -0.5 in the third; the 0.5 between them gives 0.
TEST_F(ColourNodeTest, HslShiftsAreCentredOnOneHalf) {
    giveResult(1, GpuFormat_RGBA8);
    NodeEvalFrame& node = frameOf(binary::FilterKind_Hsl);
    node.params->hsl = {1, 1.0f, 0.5f, 0.25f};
    evaluate(node);
    const MockDraw& draw = onlyDraw();
    EXPECT_EQ(draw.fragment, BuiltinProgram_Hsl);
    EXPECT_EQ(member(draw, 1, 3), (std::vector<float>{6.0f, 0.0f, -0.5f}));
}

TEST_F(ColourNodeTest, UniformColourClampsIntegerDepthsAndClears) {
    struct Case {
        uint32_t bitDepth;
        float expected[4];
    };
    // The same colour goes to both depths: 8 bits clamp 1.5 to 1 and -0.2 to 0, while the float
    // target must receive both unclamped.
    const Case cases[] = {{BitDepth_8, {1.0f, 0.0f, 0.5f, 1.0f}}, {BitDepth_32F, {1.5f, -0.2f, 0.5f, 1.0f}}};
    for (const Case& c : cases) {
        mockGpuBackend().clears.clear();
        NodeEvalFrame& node = frameOf(binary::FilterKind_UniformColor + 1, c.bitDepth);
        const float colour[4] = {1.5f, -0.2f, 0.5f, 1.0f};
        std::copy_n(colour, 4, node.params->uniformColor.color);
        evaluate(node);
        ASSERT_EQ(mockGpuBackend().clears.size(), 1u);
        const MockClear& clear = mockGpuBackend().clears[0];
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(clear.colour[i], c.expected[i]) << i;
            // The clamped colour replaces the one in the node's parameters, so the block no longer
            // holds the values that were put in.
            EXPECT_EQ(node.params->uniformColor.color[i], c.expected[i]) << i; // written back
        }
        EXPECT_EQ(clear.target, resultOfNode(5)->texture);
        // 15 has the bits of all four channels set, so the clear covers the whole colour.
        EXPECT_EQ(clear.channelMask, 15u);
    }
    // A uniform colour is made by the clear alone; no program is drawn at either depth.
    EXPECT_TRUE(mockGpuBackend().draws.empty());
}

} // namespace
