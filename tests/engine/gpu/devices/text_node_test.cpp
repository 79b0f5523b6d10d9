// The text node on each GPU engine, node by node: the coverage the engine
// core rasterises for the text's box (raised to powers of two) is placed
// where the text lies in the output and composited over the background
// colour or over input 0. The coverage expected at each pixel is the core's
// raster of the same layout into a buffer of the whole output, without the
// node's raster region, so that where the region starts, its size, the
// coverage texture's sides and the texels beyond the region are all the
// node's to get right.
#include "engine/core/context.h"
#include "engine/core/handle.h"
#include "engine/core/node_params.h"
#include "engine/core/text/text_layout.h"
#include "korvalith/engine_binary.h"
#include "tests/support/gpu_node_harness.h"
#include "tests/support/test_fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::nodes::GpuNodeTest;
using korvalith::testing::nodes::HostImage;
namespace binary = korvalith::binary;

namespace {

// Float results: the composite's own arithmetic on coverage values of
// 1/255 steps, no rounding of the output.
constexpr float kBound = 2e-6f;

struct TextCase {
    std::string name;
    std::string text;
    uint8_t log2Width, log2Height;
    float size;
    std::array<float, 2> position; // of the text origin, -0.5 .. 0.5 of the output
    uint32_t alignment;            // 0 left, 1 centre, 2 right
    bool overInput;
    std::array<float, 4> textColour;
};

class TextNodeTest : public GpuNodeTest {
protected:
    void SetUp() override {
        GpuNodeTest::SetUp();
        initFontCache(handle().caches.fontCache);
        font_ = korvalith::testing::readTestFont();
        ASSERT_FALSE(font_.empty());
    }
    void TearDown() override {
        releaseFontCache(handle().caches.fontCache, context());
        GpuNodeTest::TearDown();
    }

    // A colour float text node of the case; input 0 (node 1) is its
    // background when the case says so.
    NodeEvalFrame& textNode(uint32_t node, const TextCase& c) {
        codePoints_.assign(c.text.begin(), c.text.end());
        NodeEvalFrame& frame = frameOf(node, binary::FilterKind_Text + 1, c.log2Width, c.log2Height, BitDepth_32F);
        TextParams& text = frame.paramsBlock.text;
        std::copy(kBackground.begin(), kBackground.end(), text.background);
        std::copy(c.textColour.begin(), c.textColour.end(), text.textColor);
        text.text = codePoints_.data();
        text.textLength = uint32_t(codePoints_.size());
        text.fontData = font_.data();
        text.fontLength = uint32_t(font_.size());
        text.fontKey = 1;
        text.textSize = c.size;
        const float identity[4] = {1, 0, 0, 1};
        std::copy(std::begin(identity), std::end(identity), text.textTransform);
        text.textPosition[0] = c.position[0];
        text.textPosition[1] = c.position[1];
        text.textFlags = uint8_t(c.alignment << TextFlag_AlignmentShift);
        if (c.overInput) {
            text.textFlags |= TextFlag_BackgroundNode;
            connect(frame, 0, 1);
        }
        return frame;
    }

    // The core's coverage of the node's text over the whole output.
    std::vector<uint8_t> wholeCoverage(const NodeEvalFrame& frame) {
        const TextParams& text = frame.paramsBlock.text;
        const uint32_t log2Width = frame.paramsBlock.sizeLog2 >> 4, log2Height = frame.paramsBlock.sizeLog2 & 15;
        const uint32_t width = 1u << log2Width, height = 1u << log2Height;
        std::vector<uint8_t> coverage(size_t(width) * height, 0);
        const FontCacheEntry* font =
            lookupFont(handle(), text.fontData, text.fontLength, text.fontKey, text.fontFace);
        EXPECT_NE(font, nullptr);
        if (font == nullptr) return coverage;
        TextLayout layout;
        textTransformInverse(layout, text, width, height);
        TextBox box = layoutText(*font, layout, text.text, text.textLength);
        clipTextBox(box, layout, log2Width, log2Height, text.tiling);
        const TextTarget target{coverage.data(), width, width, height, width, height};
        EXPECT_EQ(rasterizeText(context(), *font, target, box, layout, text.text, text.textLength),
                  TextRasterResult::Drawn);
        return coverage;
    }

    static constexpr std::array<float, 4> kBackground = {0.125f, 0.25f, 0.75f, 1.0f};
    std::vector<uint8_t> font_;
    std::vector<uint32_t> codePoints_;
};

// Pixels the text covers fully and not at all, and the mix between them,
// over the background colour (program 36: background x (1 - c) + text x c)
// and over an input image (program 35: the text colour's alpha scales c,
// alpha = c + background alpha x (1 - c)).
TEST_F(TextNodeTest, CoverageLandsWhereTheTextLiesOverEitherBackground) {
    const TextCase cases[] = {
        {"one line in the middle", "Korvalith AVWa", 7, 6, 0.25f, {0.0f, 0.1f}, 1, false, {1.0f, 0.5f, 0.0f, 1.0f}},
        {"left-aligned near the right edge", "gh", 6, 6, 0.3f, {0.3f, -0.2f}, 0, false, {0.0f, 1.0f, 0.5f, 1.0f}},
        {"wider than the output", "wider than the output", 6, 5, 0.5f, {0.0f, 0.0f}, 1, false,
         {1.0f, 1.0f, 1.0f, 1.0f}},
        {"half-transparent over an input", "Text", 6, 6, 0.35f, {0.0f, 0.05f}, 1, true, {0.9f, 0.1f, 0.2f, 0.5f}},
        {"opaque over an input", "Qy", 5, 6, 0.4f, {-0.1f, 0.0f}, 1, true, {0.0f, 0.0f, 0.0f, 1.0f}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t width = 1u << c.log2Width, height = 1u << c.log2Height;
        std::vector<float> input;
        if (c.overInput) {
            // An input of the node's size, sampled at its texel centres.
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x)
                    for (float v : {float(x) / float(width), float(y) / float(height), 0.5f, 0.25f + 0.5f * float(x % 2)})
                        input.push_back(v);
            ASSERT_TRUE(putImage(1, HostImage::fromFloats(GpuFormat_RGBA32F, c.log2Width, c.log2Height, input)));
        }
        NodeEvalFrame& node = textNode(2, c);
        const std::vector<uint8_t> coverage = wholeCoverage(node);
        ASSERT_TRUE(render(node));
        const HostImage result = readImage(2);
        ASSERT_EQ(result.format, GpuFormat_RGBA32F);
        ASSERT_EQ(result.width(), width);
        ASSERT_EQ(result.height(), height);
        uint32_t full = 0, none = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t covered = coverage[size_t(y) * width + x];
                full += covered == 255 ? 1 : 0;
                none += covered == 0 ? 1 : 0;
                const float t = float(covered) / 255.0f;
                for (uint32_t channel = 0; channel < 4; ++channel) {
                    float expected;
                    if (!c.overInput) {
                        expected = kBackground[channel] * (1.0f - t) + c.textColour[channel] * t;
                    } else {
                        const float a = t * c.textColour[3];
                        const float background = input[(size_t(y) * width + x) * 4 + channel];
                        expected = channel == 3 ? a + background * (1.0f - a)
                                                : c.textColour[channel] * a + background * (1.0f - a);
                    }
                    ASSERT_NEAR(result.at(x, y, channel), expected, kBound)
                        << "pixel " << x << "," << y << " channel " << channel << ", coverage " << int(covered);
                }
            }
        EXPECT_GT(full, 0u) << "the text must cover some pixels fully";
        EXPECT_GT(none, 0u) << "the text must leave some pixels";
    }
}

// A text whose box lies outside the output, and an empty text: the
// background alone, the colour or the input unchanged.
TEST_F(TextNodeTest, NoCoverageLeavesTheBackground) {
    const std::vector<float> input = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f,
                                      0.9f, 1.0f, 0.0f, 0.5f, 0.25f, 0.75f, 0.125f, 1.0f};
    ASSERT_TRUE(putImage(1, HostImage::fromFloats(GpuFormat_RGBA32F, 1, 1, input)));
    const TextCase cases[] = {
        {"outside the output", "Far", 4, 4, 0.3f, {3.0f, 3.0f}, 0, false, {1, 1, 1, 1}},
        {"empty", "", 4, 4, 0.3f, {0.0f, 0.0f}, 1, false, {1, 1, 1, 1}},
        {"empty over an input", "", 1, 1, 0.3f, {0.0f, 0.0f}, 1, true, {1, 1, 1, 1}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        NodeEvalFrame& node = textNode(2, c);
        ASSERT_TRUE(render(node));
        const HostImage result = readImage(2);
        ASSERT_EQ(result.format, GpuFormat_RGBA32F);
        for (uint32_t y = 0; y < result.height(); ++y)
            for (uint32_t x = 0; x < result.width(); ++x)
                for (uint32_t channel = 0; channel < 4; ++channel) {
                    const float expected =
                        c.overInput ? input[(size_t(y) * 2 + x) * 4 + channel] : kBackground[channel];
                    ASSERT_EQ(result.at(x, y, channel), expected) << "pixel " << x << "," << y << " channel " << channel;
                }
    }
}

} // namespace
