// Transforms and gradient maps on llvmpipe through the node harness: a
// pixel-exact mapping moves every texel unchanged, and stepped gradients
// pick keys as their formula says.
#include "tests/support/gl_node_harness.h"

#include "engine/core/node_params.h"
#include "korvalith/engine_binary.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::gl::GlNodeTest;
using korvalith::testing::gl::HostImage;
namespace binary = korvalith::binary;

namespace {

class GlLookupTransformTest : public GlNodeTest {};

// Components that differ from texel to texel and channel to channel.
std::vector<float> distinctComponents(uint32_t count) {
    std::vector<float> components;
    for (uint32_t i = 0; i < count; ++i) components.push_back(float((i * 89 + 7) % 256) / 255.0f);
    return components;
}

struct Permutation {
    const char* name;
    std::array<float, 4> matrix; // A, B, C, D
};

// The input texel a pixel-exact mapping reads for result pixel (x, y) of a
// W x H input: u' = A (u - 0.5) + C (v - 0.5) + 0.5 with u, v at pixel
// centres, so each coordinate is x, y, or one of them mirrored.
std::array<uint32_t, 2> sourceOf(const Permutation& p, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    const auto axis = [](float alongX, float alongY, uint32_t x, uint32_t y, uint32_t size) {
        if (alongX != 0.0f) return alongX > 0.0f ? x : size - 1 - x;
        return alongY > 0.0f ? y : size - 1 - y;
    };
    return {axis(p.matrix[0], p.matrix[2], x, y, width), axis(p.matrix[1], p.matrix[3], x, y, height)};
}

} // namespace

TEST_F(GlLookupTransformTest, PixelExactTransformsArePermutations) {
    const Permutation permutations[] = {{"identity", {1, 0, 0, 1}},        {"mirror in x", {-1, 0, 0, 1}},
                                        {"mirror in y", {1, 0, 0, -1}},    {"half turn", {-1, 0, 0, -1}},
                                        {"transpose", {0, 1, 1, 0}},       {"quarter turn", {0, 1, -1, 0}},
                                        {"other quarter", {0, -1, 1, 0}},  {"anti-transpose", {0, -1, -1, 0}}};
    struct Format {
        GpuPixelFormat format;
        uint32_t bitDepth;
        bool colour;
    };
    const Format formats[] = {{GpuFormat_RGBA8, BitDepth_8, true},
                              {GpuFormat_R8, BitDepth_8, false},
                              {GpuFormat_RGBA16, BitDepth_16, true},
                              {GpuFormat_RGBA32F, BitDepth_32F, true}};
    constexpr uint8_t kLog2Width = 4, kLog2Height = 3; // 16 x 8
    for (const Format& f : formats) {
        const HostImage input = HostImage::fromFloats(f.format, kLog2Width, kLog2Height,
                                                      distinctComponents(channelCountOf(f.format) << 7));
        ASSERT_TRUE(putImage(1, input));
        for (const Permutation& p : permutations)
            for (const bool filtering : {false, true}) {
                SCOPED_TRACE(std::string(p.name) + (filtering ? ", bilinear" : ", nearest") + ", format " +
                             std::to_string(f.format));
                const bool swapped = p.matrix[0] == 0.0f;
                const uint8_t width = swapped ? kLog2Height : kLog2Width, height = swapped ? kLog2Width : kLog2Height;
                NodeEvalFrame& node =
                    frameOf(2, binary::FilterKind_Transform2D + (f.colour ? 1 : 0), width, height, f.bitDepth);
                Transform2DParams& transform = node.paramsBlock.transform2D;
                std::copy(p.matrix.begin(), p.matrix.end(), transform.matrix);
                transform.transformFlag = filtering ? 1 : 0;
                transform.background[0] = 0.5f; // never shows
                connect(node, 0, 1);
                ASSERT_TRUE(render(node));
                const HostImage result = readImage(2);
                ASSERT_EQ(result.format, f.format);
                ASSERT_EQ(result.width(), 1u << width);
                ASSERT_EQ(result.height(), 1u << height);
                for (uint32_t y = 0; y < result.height(); ++y)
                    for (uint32_t x = 0; x < result.width(); ++x) {
                        const auto [sx, sy] = sourceOf(p, x, y, input.width(), input.height());
                        for (uint32_t c = 0; c < result.channels(); ++c)
                            ASSERT_EQ(result.raw(x, y, c), input.raw(sx, sy, c)) << x << "," << y << " channel " << c;
                    }
            }
    }
}

// Keys at 0.3 and 0.7 (an implicit key at 0 takes the first one's value):
// each input value maps to the last key not above it, wrapped into 0..1
// when the gradient repeats.
TEST_F(GlLookupTransformTest, SteppedGradientsPickTheLastKeyNotAbove) {
    const std::vector<float> keys = {0.3f, 0.25f, 0.7f, 0.75f};
    const std::vector<float> values = {-0.5f, 0.0f, 0.29f, 0.3f, 0.5f, 0.7f, 0.99f, 1.25f};
    struct Case {
        bool repeat;
        std::vector<float> expected;
    };
    const Case cases[] = {{false, {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.75f, 0.75f, 0.75f}},
                          {true, {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.75f, 0.75f, 0.25f}}};
    ASSERT_TRUE(putImage(1, HostImage::fromFloats(GpuFormat_R32F, 3, 0, values)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repeat ? "repeating" : "clamped");
        NodeEvalFrame& node = frameOf(2, binary::FilterKind_GradientMap, 3, 0, BitDepth_32F);
        GradientMapParams& gradient = node.paramsBlock.gradientMap;
        gradient.gradientMode = 3;
        gradient.floatKeys = 1;
        gradient.keyCount = 2;
        gradient.gradientFlag = c.repeat ? 1 : 0;
        gradient.gradientKeys = reinterpret_cast<const uint8_t*>(keys.data());
        connect(node, 0, 1);
        ASSERT_TRUE(render(node));
        const HostImage result = readImage(2);
        ASSERT_EQ(result.format, GpuFormat_R32F);
        for (uint32_t x = 0; x < values.size(); ++x) EXPECT_EQ(result.at(x, 0, 0), c.expected[x]) << values[x];
    }
}

// A grey node writes the table's value into every channel, and an 8-bit
// node's 256 entries take inputs 0 and 1 to the first and last key.
TEST_F(GlLookupTransformTest, LinearGradientEndsAndGreyTables) {
    const std::vector<float> keys = {0.0f, 0.2f, 1.0f, 0.6f};
    ASSERT_TRUE(putImage(1, HostImage::fromFloats(GpuFormat_R8, 1, 0, {0.0f, 1.0f})));
    NodeEvalFrame& node = frameOf(2, binary::FilterKind_GradientMap, 1, 0, BitDepth_8);
    GradientMapParams& gradient = node.paramsBlock.gradientMap;
    gradient.floatKeys = 1;
    gradient.keyCount = 2;
    gradient.gradientKeys = reinterpret_cast<const uint8_t*>(keys.data());
    connect(node, 0, 1);
    ASSERT_TRUE(render(node));
    const HostImage result = readImage(2);
    ASSERT_EQ(result.format, GpuFormat_R8);
    EXPECT_EQ(result.raw(0, 0, 0), 51u);  // 0.2
    EXPECT_EQ(result.raw(1, 0, 0), 153u); // 0.6
}
