// The node harness on llvmpipe: colour nodes rendered through the core's
// node hook, checked texel by texel against their formulas written here;
// input images keep their texels, rows and channels through upload and
// read-back.
#include "tests/support/gl_node_harness.h"

#include "engine/core/node_params.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "korvalith/engine_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::gl::GlNodeTest;
using korvalith::testing::gl::HostImage;
namespace binary = korvalith::binary;

namespace {

class GlNodeHarnessTest : public GlNodeTest {};

// A 4 x 2 colour image with a distinct value in every component, each a
// multiple of 1/255 (so that every format holds what 8-bit holds).
std::vector<float> distinctColours() {
    std::vector<float> components;
    for (int i = 0; i < 32; ++i) components.push_back(float((i * 53 + 11) % 256) / 255.0f);
    return components;
}

// One component of the expected result from the input texels (R, G, B, A of
// input 0, then of input 1) and the result channel.
using Formula = std::function<float(const float* in0, const float* in1, uint32_t channel)>;

struct NodeCase {
    std::string name;
    uint32_t kind;
    uint32_t bitDepth;
    GpuPixelFormat inputFormat;
    uint32_t inputs;
    std::function<void(NodeParams&)> fill;
    GpuPixelFormat resultFormat;
    Formula formula;
    float tolerance;
};

float clamp01(float value) { return std::clamp(value, 0.0f, 1.0f); }

constexpr std::array kColour{0.2f, 1.5f, 0.75f, -1.0f};
constexpr std::array kWeights{0.25f, 0.5f, 0.125f, 0.125f};
// Output R from input 1's B, G from input 0's R, B from input 1's A, A
// from input 0's G: bit 2 names the input, bits 0-1 its channel.
constexpr std::array<uint8_t, 4> kSelectors{6, 0, 7, 1};

std::vector<NodeCase> colourNodeCases() {
    constexpr float k8 = 1.0f / 255, k16 = 1.0f / 65535;
    return {
        {"uniform colour, 8-bit", binary::FilterKind_UniformColor + 1, BitDepth_8, GpuFormat_None, 0,
         [](NodeParams& p) { std::copy_n(kColour.begin(), 4, p.uniformColor.color); }, GpuFormat_RGBA8,
         [](const float*, const float*, uint32_t c) { return clamp01(kColour[c]); },
         0.5f * k8 + 1e-6f},
        {"uniform grey, float", binary::FilterKind_UniformColor, BitDepth_32F, GpuFormat_None, 0,
         [](NodeParams& p) { p.uniformColor.color[0] = -2.5f; }, GpuFormat_R32F,
         [](const float*, const float*, uint32_t) { return -2.5f; }, 0},
        {"grayscale, 16-bit", binary::FilterKind_Grayscale, BitDepth_16, GpuFormat_RGBA8, 1,
         [](NodeParams& p) { std::copy_n(kWeights.begin(), 4, p.grayscale.channelWeights); },
         GpuFormat_R16,
         [](const float* in, const float*, uint32_t) {
             return 0.25f * in[0] + 0.5f * in[1] + 0.125f * in[2] + 0.125f * in[3];
         },
         0.5f * k16 + 1e-6f},
        {"channel shuffle of two inputs, float", binary::FilterKind_ChannelShuffle, BitDepth_32F,
         GpuFormat_RGBA32F, 2,
         [](NodeParams& p) { std::copy_n(kSelectors.begin(), 4, p.channelShuffle.channelSource); },
         GpuFormat_RGBA32F,
         [](const float* in0, const float* in1, uint32_t c) { return std::array{in1[2], in0[0], in1[3], in0[1]}[c]; },
         0},
        {"levels, clamped, 8-bit", binary::FilterKind_Levels + 1, BitDepth_8, GpuFormat_RGBA16, 1,
         [](NodeParams& p) {
             std::fill_n(p.levels.inputLow, 4, 0.2f);
             std::fill_n(p.levels.inputHigh, 4, 0.8f);
             std::fill_n(p.levels.inputMid, 4, 0.5f);
             std::fill_n(p.levels.outputLow, 4, 0.1f);
             std::fill_n(p.levels.outputHigh, 4, 0.9f);
             p.levels.clamp = 1;
         },
         GpuFormat_RGBA8,
         [](const float* in, const float*, uint32_t c) { return 0.1f + 0.8f * clamp01((in[c] - 0.2f) / 0.6f); },
         0.5f * k8 + 1e-5f},
        // A third of a turn of hue: each primary becomes the next, each
        // secondary too; lightness and saturation stay.
        {"HSL, a third of a turn, half", binary::FilterKind_Hsl, BitDepth_16F, GpuFormat_RGBA16F, 1,
         [](NodeParams& p) { p.hsl = {0, 0.5f + 1.0f / 6, 0.5f, 0.5f}; }, GpuFormat_RGBA16F,
         [](const float* in, const float*, uint32_t c) { return c == 3 ? in[3] : in[(c + 2) % 3]; }, 2e-3f},
    };
}

// Saturated primaries and secondaries at two lightnesses, for the HSL case.
std::vector<float> primaries() {
    return {1, 0, 0, 1, 0, 1, 0, 0.5f, 0, 0, 1, 1, 1, 1, 0, 1,
            0.5f, 0, 0, 1, 0, 0.5f, 0, 1, 0, 0, 0.5f, 0.25f, 0, 0.5f, 0.5f, 1};
}

} // namespace

TEST_F(GlNodeHarnessTest, ColourNodesFollowTheirFormulas) {
    for (const NodeCase& c : colourNodeCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<float> texels[2] = {c.kind == binary::FilterKind_Hsl ? primaries() : distinctColours(),
                                              [] {
                                                  std::vector<float> reversed = distinctColours();
                                                  std::reverse(reversed.begin(), reversed.end());
                                                  return reversed;
                                              }()};
        HostImage inputs[2];
        for (uint32_t i = 0; i < c.inputs; ++i) {
            inputs[i] = HostImage::fromFloats(c.inputFormat, 2, 1, texels[i]);
            ASSERT_TRUE(putImage(1 + i, inputs[i]));
        }
        NodeEvalFrame& node = frameOf(4, c.kind, 2, 1, c.bitDepth);
        c.fill(node.paramsBlock);
        for (uint32_t i = 0; i < c.inputs; ++i) connect(node, i, 1 + i);
        ASSERT_TRUE(render(node));
        const HostImage result = readImage(4);
        ASSERT_EQ(result.format, c.resultFormat);
        ASSERT_EQ(result.width(), 4u);
        ASSERT_EQ(result.height(), 2u);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
                float in[2][4] = {};
                for (uint32_t i = 0; i < c.inputs; ++i)
                    for (uint32_t k = 0; k < 4; ++k) in[i][k] = inputs[i].at(x, y, k);
                for (uint32_t k = 0; k < result.channels(); ++k)
                    EXPECT_NEAR(result.at(x, y, k), c.formula(in[0], in[1], k), c.tolerance)
                        << "texel " << x << ", " << y << " channel " << k;
            }
    }
}

// What goes in comes back: every format of the harness, 1 and 4 channels.
TEST_F(GlNodeHarnessTest, AnInputImageReadsBackAsItWasGiven) {
    for (GpuPixelFormat format : {GpuFormat_R8, GpuFormat_RGBA8, GpuFormat_R16, GpuFormat_RGBA16, GpuFormat_R16F,
                                  GpuFormat_RGBA16F, GpuFormat_R32F, GpuFormat_RGBA32F}) {
        SCOPED_TRACE(int(format));
        std::vector<float> components = distinctColours();
        components.resize(channelCountOf(format) * 8);
        const HostImage image = HostImage::fromFloats(format, 2, 1, components);
        ASSERT_TRUE(putImage(3, image));
        const HostImage back = readImage(3);
        EXPECT_EQ(back.format, format);
        EXPECT_EQ(back.bytes, image.bytes);
        // Row 1, column 1: halfs keep 11 significant bits.
        EXPECT_NEAR(back.at(1, 1, 0), components[5 * channelCountOf(format)], 2e-4f);
    }
}

// A node without a render function (yet) leaves no result, and the
// harness reads nothing.
TEST_F(GlNodeHarnessTest, AKindWithoutARenderFunctionGivesNoResult) {
    NodeEvalFrame& node = frameOf(5, 28, 2, 2, BitDepth_8);
    EXPECT_FALSE(render(node));
    EXPECT_TRUE(readImage(5).bytes.empty());
}
