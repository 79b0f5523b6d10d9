// Blur, directional blur and transform 2D nodes in packages made by the test
// fixtures, linked by the real linker and rendered by the CPU engine. Each
// graph draws two overlapping rectangles by blends of uniform colours and
// feeds them to the nodes under test; the rectangles are rendered as an
// output too, in their working format, and the scalar model of each node
// run on them must give the node's delivered bytes exactly.
#include "engine/core/image_job.h"
#include "engine/cpu/builders/blur_node.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/e2e/pattern_nodes.h"
#include "tests/support/linked_binary_reader.h"
#include "tests/support/sampling_reference/node_reference.h"
#include "tests/support/sampling_reference/output_encoding_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

using namespace korvalith::testing;
using namespace korvalith::engine;
using korvalith::test::OwnedImage;

namespace {

constexpr uint32_t kTransform = 4, kBlur = 20, kDirectionalBlur = 22;
constexpr uint32_t kNoLevel = 31;

constexpr uint32_t kPatternNode = 4;

// High node-word bits of the blurs: tiling (24-25), axis-scale mode
// (26-27) and, for the blur, the intensity mode (28-29).
NodeSpec blurNode(const Layout& layout, const BlurParams& p) {
    const uint32_t high = p.tiling | kValueInline << 2 | kValueInline << 4;
    return {layout.word(kBlur, high),
            words({kPatternNode, f32Bits(p.axisScale[0]), f32Bits(p.axisScale[1]), f32Bits(p.intensity)})};
}

NodeSpec directionalBlurNode(const Layout& layout, const DirectionalBlurParams& p) {
    const uint32_t high = p.tiling | kValueInline << 2;
    return {layout.word(kDirectionalBlur, high),
            words({kValueInline | kValueInline << 2, kPatternNode, f32Bits(p.axisScale[0]), f32Bits(p.axisScale[1]),
                   f32Bits(p.intensity), f32Bits(p.angle)})};
}

// Definition word: level (bits 0-4, 31 automatic), bilinear (bit 5), inline
// matrix (bits 6-8), inline offset (25-27) and background (28-30).
NodeSpec transformNode(const Layout& layout, const Transform2DParams& p, uint32_t log2Width, uint32_t log2Height) {
    const uint32_t level = p.hasFilterLevel ? p.filterLevel : kNoLevel;
    const uint32_t definition =
        level | uint32_t(p.transformFlag) << 5 | kValueInline << 6 | kValueInline << 25 | kValueInline << 28;
    Bytes parameters = words({definition, kPatternNode});
    for (float m : p.matrix) appendU32(parameters, f32Bits(m));
    for (float o : p.offset) appendU32(parameters, f32Bits(o));
    for (uint32_t c = 0; c < (layout.colour ? 4u : 1u); ++c) appendU32(parameters, f32Bits(p.background[c]));
    return {assemblyNodeWord(kTransform + (layout.colour ? 1 : 0), log2Width, log2Height, layout.bitDepth, p.tiling),
            parameters};
}

class BlurTransformRenderTest : public LinkedRenderTest {
protected:
    // Links the pattern and the nodes under test (one output each, after
    // the pattern's own output), renders everything and returns the pattern
    // in tiled form.
    std::unique_ptr<OwnedImage> render(const Layout& layout, const std::vector<NodeSpec>& tested,
                                       const std::vector<uint32_t>& formats) {
        std::vector<NodeSpec> nodes = patternNodes(layout, 0);
        std::vector<OutputSpec> outputs = {{1, imageOutput(layout.exactFormat(), 1), kPatternNode}};
        for (size_t i = 0; i < tested.size(); ++i) {
            outputs.push_back({uint32_t(i + 2), imageOutput(formats[i], 1), uint32_t(nodes.size())});
            nodes.push_back(tested[i]);
        }
        linkPackage(writeAssembly(AssemblySpec{9, 0, {graphOf(nodes, outputs)}}));
        if (handle == nullptr) return nullptr;
        std::vector<uint32_t> all;
        for (uint32_t i = 0; i < outputs.size(); ++i) all.push_back(i);
        EXPECT_EQ(korvalithHandlePushOutputs(handle, 0, all.data(), uint32_t(all.size()), 1), 0u);
        EXPECT_EQ(korvalithHandleStart(handle, 0), 0u);
        const RenderedOutput pattern = host->takeOutput(handle, 0);
        if (pattern.levels.size() != 1) return nullptr;
        // Background and two overlapping rectangles: at least three values.
        EXPECT_GE(distinctPixels(pattern.levels[0]), 3u);
        return tiledFromDelivered(pattern.levels[0], layout);
    }

    void expectOutput(uint32_t output, const OwnedImage& model, uint32_t format, const std::string& what) {
        const RenderedOutput out = host->takeOutput(handle, output);
        ASSERT_EQ(out.levels.size(), 1u) << what;
        const std::vector<uint8_t> expected =
            korvalith::test::deliveredLevel(model.image(), model.width(), model.height(), format);
        EXPECT_EQ(out.levels[0].bytes.size(), expected.size()) << what;
        EXPECT_TRUE(out.levels[0].bytes == expected) << what;
    }
};

BlurParams blurParams(float intensity, float scaleX, float scaleY, uint32_t tiling) {
    BlurParams p{};
    p.axisScale[0] = scaleX;
    p.axisScale[1] = scaleY;
    p.tiling = tiling;
    p.intensity = intensity;
    return p;
}

DirectionalBlurParams directionalParams(float intensity, float angle, uint32_t tiling, float scaleX = 1.0f,
                                        float scaleY = 1.0f) {
    DirectionalBlurParams p{};
    p.axisScale[0] = scaleX;
    p.axisScale[1] = scaleY;
    p.tiling = tiling;
    p.intensity = intensity;
    p.angle = angle;
    return p;
}

} // namespace

TEST_F(BlurTransformRenderTest, BlursOfSeveralIntensitiesAndScalesMatchTheModel) {
    const Layout layouts[] = {{true, 6, 5, 0}, {false, 5, 6, 3}, {false, 6, 6, 0}, {true, 7, 4, 2}};
    const BlurParams blurs[] = {blurParams(0.0f, 1, 1, 3),  blurParams(0.5f, 1, 1, 0),   blurParams(3.0f, 1, 1, 1),
                                blurParams(10.0f, 2, 0.5f, 2), blurParams(40.0f, 1, 0, 3), blurParams(7.0f, 0, 3, 0),
                                blurParams(300.0f, 1, 1, 1)};
    for (const Layout& layout : layouts) {
        std::vector<NodeSpec> nodes;
        std::vector<uint32_t> formats;
        for (const BlurParams& blur : blurs) {
            nodes.push_back(blurNode(layout, blur));
            formats.push_back(layout.exactFormat());
        }
        // One more delivery: the 8-bit grey output of the strongest blur.
        nodes.push_back(blurNode(layout, blurs[3]));
        formats.push_back(KorvalithPixelFormat_L8);
        const auto pattern = render(layout, nodes, formats);
        ASSERT_TRUE(pattern) << layout.log2Width << "x" << layout.log2Height;
        for (size_t i = 0; i < nodes.size(); ++i) {
            const BlurParams& blur = blurs[i < std::size(blurs) ? i : 3];
            expectOutput(uint32_t(i + 1), *korvalith::test::referenceBlurNode(pattern->image(), blur), formats[i],
                         "layout " + std::to_string(layout.workingCode()) + " blur " + std::to_string(i));
        }
        korvalithHandleRelease(handle);
        handle = nullptr;
    }
}

TEST_F(BlurTransformRenderTest, DirectionalBlursTakeEveryPathAndMatchTheModel) {
    struct Case {
        Layout layout;
        DirectionalBlurParams params;
    };
    const Case cases[] = {
        {{false, 6, 6, 0}, directionalParams(0.0f, 0.3f, 3)},     // no length: the input itself
        {{false, 6, 6, 0}, directionalParams(10.0f, 0.0f, 3)},    // horizontal, axis-aligned
        {{true, 6, 5, 0}, directionalParams(12.0f, 0.25f, 1)},    // vertical, axis-aligned
        {{false, 6, 6, 3}, directionalParams(10.0f, 0.125f, 3)},  // diagonal, whole pixels
        {{true, 6, 6, 2}, directionalParams(10.0f, 0.125f, 3)},   // the same direction in colour: sheared
        {{true, 6, 5, 0}, directionalParams(14.0f, 0.1f, 3)},     // sheared, horizontal major axis
        {{false, 5, 6, 0}, directionalParams(9.0f, 0.2f, 1)},     // sheared, vertical major axis
        {{false, 6, 6, 3}, directionalParams(10.0f, 0.1f, 2)},    // non-wrapping minor axis
        {{true, 6, 5, 0}, directionalParams(10.0f, 0.125f, 0)},   // non-wrapping, whole pixels per row
        {{true, 6, 6, 2}, directionalParams(10.0f, 0.4f, 1)},     // non-wrapping, horizontal major axis
        {{false, 6, 6, 0}, directionalParams(2.2f, 0.07f, 3)},    // below one pixel
        {{true, 5, 6, 3}, directionalParams(2.1f, 0.31f, 0, 1.0f, 0.8f)}, // below one pixel, vertical
    };
    std::set<DirectionalBlurPath> paths;
    for (const Case& c : cases) {
        const bool grey = !c.layout.colour;
        const DirectionalBlurPlan plan =
            korvalith::test::modelDirectionalBlurPlan(c.params, c.layout.log2Width, c.layout.log2Height, grey);
        paths.insert(plan.path);
        const std::string what = "angle " + std::to_string(c.params.angle) + " path " + std::to_string(int(plan.path)) +
                                 " tiling " + std::to_string(c.params.tiling);
        const auto pattern = render(c.layout, {directionalBlurNode(c.layout, c.params)}, {c.layout.exactFormat()});
        ASSERT_TRUE(pattern) << what;
        expectOutput(1, *korvalith::test::referenceDirectionalBlurNode(pattern->image(), c.params),
                     c.layout.exactFormat(), what);
        korvalithHandleRelease(handle);
        handle = nullptr;
    }
    EXPECT_EQ(paths.size(), 6u) << "every path of the builder";
}

namespace {

Transform2DParams transformParams(std::array<float, 4> matrix, std::array<float, 2> offset, uint32_t tiling,
                                  bool bilinear, uint32_t level = kNoLevel) {
    Transform2DParams p{};
    p.tiling = tiling;
    p.hasFilterLevel = level != kNoLevel;
    p.transformFlag = bilinear ? 1 : 0;
    p.filterLevel = uint16_t(level);
    std::copy(matrix.begin(), matrix.end(), p.matrix);
    p.offset[0] = offset[0];
    p.offset[1] = offset[1];
    const float background[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::copy(std::begin(background), std::end(background), p.background);
    return p;
}

} // namespace

TEST_F(BlurTransformRenderTest, TransformsMatchTheModel) {
    const float c30 = 0.8660254f, s30 = 0.5f;
    struct Case {
        const char* name;
        Transform2DParams params;
        uint32_t log2Width, log2Height;
    };
    const Case cases[] = {
        {"identity", transformParams({1, 0, 0, 1}, {0, 0}, 3, true), 6, 5},
        {"identity at a fixed level", transformParams({1, 0, 0, 1}, {0, 0}, 3, false, 2), 6, 5},
        {"whole-tile offset", transformParams({1, 0, 0, 1}, {0.25f, 0.5f}, 3, false), 6, 5},
        {"fractional offset, bilinear", transformParams({1, 0, 0, 1}, {0.1f, -0.07f}, 3, true), 6, 5},
        {"fractional offset, nearest, no tiling", transformParams({1, 0, 0, 1}, {0.1f, 0.2f}, 0, false), 6, 5},
        {"rotation, bilinear, tiled", transformParams({c30, s30, -s30, c30}, {0, 0}, 3, true), 6, 5},
        {"rotation, bilinear, border", transformParams({c30, s30, -s30, c30}, {0.05f, 0}, 0, true), 6, 5},
        {"rotation, nearest, x tiled", transformParams({c30, -s30, s30, c30}, {0, 0.1f}, 1, false), 6, 5},
        {"shear", transformParams({1, 0, 0.5f, 1}, {0, 0}, 3, true), 6, 5},
        {"quarter turn to the swapped size", transformParams({0, 1, -1, 0}, {0, 0}, 3, true), 5, 6},
        {"mirror into a smaller result", transformParams({-1, 0, 0, 1}, {0, 0}, 3, true), 5, 4},
        {"identity into a smaller result", transformParams({1, 0, 0, 1}, {0, 0}, 3, true), 5, 5},
        {"scale down by 4 (automatic level 2)", transformParams({4, 0, 0, 4}, {0, 0}, 3, true), 6, 5},
        {"scale down by 16, border", transformParams({16, 0, 0, 12}, {0.1f, 0}, 0, true), 6, 5},
        {"level beyond the 16-pixel floor", transformParams({8, 0, 0, 8}, {0, 0}, 3, true, 5), 6, 5},
        {"scale up", transformParams({0.25f, 0, 0, 0.5f}, {0.3f, 0}, 2, true), 6, 5},
    };
    for (const Layout& layout : {Layout{true, 6, 5, 0}, Layout{false, 6, 5, 3}}) {
        std::vector<NodeSpec> nodes;
        std::vector<uint32_t> formats;
        for (const Case& c : cases) {
            nodes.push_back(transformNode(layout, c.params, c.log2Width, c.log2Height));
            formats.push_back(layout.exactFormat());
        }
        const auto pattern = render(layout, nodes, formats);
        ASSERT_TRUE(pattern);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const uint8_t size = uint8_t(c.log2Width << 4 | c.log2Height);
            expectOutput(uint32_t(i + 1), *korvalith::test::referenceTransform2DNode(pattern->image(), c.params, size),
                         formats[i], std::string(c.name) + (layout.colour ? " colour" : " grey"));
        }
        korvalithHandleRelease(handle);
        handle = nullptr;
    }
}

// The matrix words are column-major: M00, M10, M01, M11. The linker writes
// them as the assembly holds them, and the engine reads M01 = 0.5 as half a
// source pixel along x per output row: a horizontal shear that grows
// downwards. Pinned here without the engine's own mapping arithmetic.
TEST_F(BlurTransformRenderTest, MatrixWordsAreColumnMajorThroughLinkerAndEngine) {
    const Layout layout{false, 6, 6, 3};
    const Transform2DParams shear = transformParams({1, 0, 0.5f, 1}, {0, 0}, 3, false);
    const auto pattern = render(layout, {transformNode(layout, shear, 6, 6)}, {KorvalithPixelFormat_L32F});
    ASSERT_TRUE(pattern);

    const LinkedBinary linked = readLinkedBinary(std::span<const uint8_t>(binary.data(), binary.size()));
    bool found = false;
    for (size_t node = 0; node < linked.nodeCount(); ++node) {
        if (linked.kind(node) != kTransform) continue;
        found = true;
        EXPECT_EQ(linked.recordWord(node, 12), f32Bits(1.0f)); // M00
        EXPECT_EQ(linked.recordWord(node, 16), f32Bits(0.0f)); // M10
        EXPECT_EQ(linked.recordWord(node, 20), f32Bits(0.5f)); // M01
        EXPECT_EQ(linked.recordWord(node, 24), f32Bits(1.0f)); // M11
    }
    EXPECT_TRUE(found);

    // Source pixel x = (X + 0.5) + 0.5 ((Y + 0.5) - 32) - 0.5 ... of the
    // formula source u = M (u - 0.5, v - 0.5) + 0.5, nearest: never on a
    // pixel boundary here (fractions .25 and .75).
    const RenderedOutput out = host->takeOutput(handle, 1);
    ASSERT_EQ(out.levels.size(), 1u);
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            const double sourceX = (x + 0.5) + 0.5 * ((y + 0.5) - 32.0);
            const uint32_t column = uint32_t(int64_t(std::floor(sourceX))) & 63;
            float actual;
            std::memcpy(&actual, out.levels[0].bytes.data() + 4 * (uint64_t(y) * 64 + x), 4);
            ASSERT_EQ(actual, korvalith::test::pixelOf<float>(*pattern, column, y)) << x << "," << y;
        }
    }
}
