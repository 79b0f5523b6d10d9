// Warp, slope blur, directional warp, emboss, sharpen, normal map, axis
// lookup and distance nodes end to end: packages made with Debian's 7z from
// assemblies the test writer produces, linked by the real linker and
// rendered on the real CPU engine. Each graph draws a colour pattern and a
// grey pattern (overlapping rectangles, the grey one with seeds above one
// half) and feeds them to the nodes; both patterns are rendered as outputs
// in their working formats, and the scalar model of each node run on them
// must give the node's delivered bytes exactly, in every working format.
#include "engine/cpu/builders/node_builder_helpers.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/e2e/pattern_nodes.h"
#include "tests/support/sampling_reference/output_encoding_reference.h"
#include "tests/support/warp_node_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvalith::testing;
using korvalith::engine::NodeParams;
using korvalith::test::OwnedImage;
namespace binary = korvalith::binary;

namespace {

// The images a node reads: the two patterns, or a node without a result;
// NotNamed: the node names no such input.
enum Source : uint32_t { ColourPattern = 4, GreyPattern = 9, NoImage = 10, NotNamed = 0xFFFF };

struct TestedNode {
    NodeSpec assemblyNode; // as the assembly writer writes it
    NodeParams params;
    std::vector<Source> inputs;
    std::string name;
};

NodeParams headOf(uint32_t kind, const Layout& layout) {
    NodeParams params{};
    params.kind = uint8_t(kind);
    params.sizeLog2 = uint8_t(layout.log2Width << 4 | layout.log2Height);
    params.formatFlags = uint16_t(layout.bitDepth);
    return params;
}

uint32_t kindOf(uint32_t pair, const Layout& layout) { return pair + (layout.colour ? 1 : 0); }

TestedNode warpNode(const Layout& layout, float intensity, float scaleX, float scaleY, uint32_t tiling, bool nearest,
                    Source intensityMap = GreyPattern) {
    const uint32_t kind = kindOf(binary::FilterKind_Warp, layout);
    NodeParams params = headOf(kind, layout);
    params.warp = {{scaleX, scaleY}, tiling, 0, 0, 0, intensity, nearest ? 1u : 0u};
    return {{layout.word(binary::FilterKind_Warp, tiling | kValueInline << 2 | kValueInline << 5),
             words({nearest ? 1u : 0u, ColourPattern, intensityMap, f32Bits(scaleX), f32Bits(scaleY), f32Bits(intensity)})},
            params, {ColourPattern, intensityMap}, "warp " + std::to_string(intensity) + (nearest ? " nearest" : "")};
}

TestedNode slopeBlurNode(const Layout& layout, float intensity, float angle, uint32_t tiling) {
    const uint32_t kind = kindOf(binary::FilterKind_SlopeBlur, layout);
    NodeParams params = headOf(kind, layout);
    params.slopeBlur = {{1.0f, 1.0f}, tiling, 0, 0, intensity, angle};
    return {{layout.word(binary::FilterKind_SlopeBlur, tiling | kValueInline << 2),
             words({kValueInline | kValueInline << 2, ColourPattern, GreyPattern, f32Bits(1.0f), f32Bits(1.0f),
                    f32Bits(intensity), f32Bits(angle)})},
            params, {ColourPattern, GreyPattern}, "slope blur " + std::to_string(intensity)};
}

TestedNode directionalWarpNode(const Layout& layout, float intensity, float angle, float bias, uint32_t tiling,
                               bool nearest) {
    const uint32_t kind = kindOf(binary::FilterKind_DirectionalWarp, layout);
    NodeParams params = headOf(kind, layout);
    params.directionalWarp = {{1.0f, 1.0f}, tiling, 0, 0, 0, intensity, angle, nearest ? 1u : 0u, bias};
    const uint32_t t = kValueInline << 1 | kValueInline << 3 | (nearest ? 1u : 0u) << 5 | kValueInline << 7;
    return {{layout.word(binary::FilterKind_DirectionalWarp, tiling | kValueInline << 2),
             words({t, ColourPattern, GreyPattern, f32Bits(1.0f), f32Bits(1.0f), f32Bits(intensity), f32Bits(angle),
                    f32Bits(bias)})},
            params, {ColourPattern, GreyPattern}, "directional warp " + std::to_string(angle)};
}

TestedNode embossNode(const Layout& layout, float intensity, float angle, const std::array<float, 4>& highlight,
                      const std::array<float, 4>& shadow, uint32_t tiling) {
    const uint32_t kind = kindOf(binary::FilterKind_Emboss, layout);
    NodeParams params = headOf(kind, layout);
    params.emboss.axisScale[0] = params.emboss.axisScale[1] = 1.0f;
    params.emboss.tiling = tiling;
    params.emboss.intensity = intensity;
    params.emboss.lightAngle = angle;
    for (uint32_t c = 0; c < 4; ++c) {
        params.emboss.highlightColor[c] = layout.colour ? highlight[c] : highlight[0];
        params.emboss.shadowColor[c] = layout.colour ? shadow[c] : shadow[0];
    }
    if (layout.colour) params.emboss.highlightColor[3] = 0.0f; // the node's highlight never lights alpha
    const uint32_t t = kValueInline << 1 | kValueInline << 3 | kValueInline << 5 | kValueInline << 7;
    Bytes definition = words({t, ColourPattern, GreyPattern, f32Bits(1.0f), f32Bits(1.0f), f32Bits(intensity), f32Bits(angle)});
    for (const auto* colour : {&highlight, &shadow})
        for (uint32_t c = 0; c < (layout.colour ? 4u : 1u); ++c) appendU32(definition, f32Bits((*colour)[c]));
    return {{layout.word(binary::FilterKind_Emboss, tiling | kValueInline << 2), definition}, params,
            {ColourPattern, GreyPattern}, "emboss " + std::to_string(intensity)};
}

TestedNode sharpenNode(const Layout& layout, float intensity, bool keepAlpha, uint32_t tiling) {
    const uint32_t kind = kindOf(binary::FilterKind_Sharpen, layout);
    NodeParams params = headOf(kind, layout);
    params.sharpen = {{1.0f, 0.5f}, tiling, 0, intensity, keepAlpha ? 1u : 0u};
    return {{layout.word(binary::FilterKind_Sharpen, tiling | kValueInline << 2 | kValueInline << 4 | (keepAlpha ? 1u : 0u) << 6),
             words({ColourPattern, f32Bits(1.0f), f32Bits(0.5f), f32Bits(intensity)})},
            params, {ColourPattern}, "sharpen " + std::to_string(intensity)};
}

// flipMode: 0 not flipped, 1 flipped, 3 unset.
TestedNode normalMapNode(const Layout& layout, float intensity, uint32_t flipMode, bool toAlpha, uint32_t tiling) {
    NodeParams params = headOf(binary::FilterKind_NormalMap, layout);
    params.normalMap = {{1.0f, 1.0f}, tiling, 0, intensity, flipMode == 1 ? 1u : 0u, flipMode != 3 ? 1u : 0u,
                        toAlpha ? 1u : 0u};
    return {{assemblyNodeWord(binary::FilterKind_NormalMap, layout.log2Width, layout.log2Height, layout.bitDepth,
                              tiling | kValueInline << 2),
             words({kValueInline | flipMode << 2 | (toAlpha ? 1u : 0u) << 4, GreyPattern, f32Bits(1.0f), f32Bits(1.0f),
                    f32Bits(intensity)})},
            params, {GreyPattern}, "normal map " + std::to_string(intensity)};
}

TestedNode axisLookupNode(const Layout& layout, uint32_t axis, float position, bool wrap) {
    const uint32_t kind = kindOf(binary::FilterKind_AxisLookup, layout);
    NodeParams params = headOf(kind, layout);
    params.axisLookup = {0, 0, wrap ? 0x40u : 0u, axis, position};
    return {{layout.word(binary::FilterKind_AxisLookup, (wrap ? 1u : 0u) | kValueInline << 1 | axis << 3),
             words({GreyPattern, ColourPattern, f32Bits(position)})},
            params, {GreyPattern, ColourPattern}, "axis lookup " + std::to_string(axis)};
}

TestedNode distanceNode(const Layout& layout, float distance, uint32_t metric, bool fade, Source colour, uint32_t tiling) {
    const uint32_t kind = kindOf(binary::FilterKind_Distance, layout);
    NodeParams params = headOf(kind, layout);
    const bool second = colour != NotNamed;
    params.distance = {{1.0f, 0.5f}, tiling, 0, 0, second ? 4u : 0u, fade ? 8u : 0u, metric, distance};
    const uint32_t t = (second ? 1u : 0u) | (fade ? 1u : 0u) << 1 | kValueInline << 2 | metric << 4;
    Bytes definition = words({t, GreyPattern});
    if (second) appendU32(definition, colour);
    for (float value : {1.0f, 0.5f, distance}) appendU32(definition, f32Bits(value));
    std::vector<Source> inputs = {GreyPattern};
    if (second) inputs.push_back(colour);
    return {{layout.word(binary::FilterKind_Distance, tiling | kValueInline << 2), definition}, params, inputs,
            "distance " + std::to_string(distance) + " metric " + std::to_string(metric)};
}

class WarpRenderTest : public LinkedRenderTest {
protected:
    // Links the two patterns, a node without a result and the tested nodes,
    // renders every output and compares each tested node with its model.
    void renderAndCompare(const Layout& layout, const std::vector<TestedNode>& tested) {
        const Layout colourLayout{true, layout.log2Width, layout.log2Height, layout.bitDepth};
        const Layout greyLayout{false, layout.log2Width, layout.log2Height, layout.bitDepth};
        std::vector<NodeSpec> nodes = patternNodes(colourLayout, 0);
        for (const NodeSpec& node : patternNodes(greyLayout, 5, {{{0.1f, 0, 0, 1}, {0.9f, 0, 0, 1}, {0.35f, 0, 0, 1}}}))
            nodes.push_back(node);
        // A gradient map without keys: a node that has no result.
        nodes.push_back({assemblyNodeWord(binary::FilterKind_GradientMap, layout.log2Width, layout.log2Height,
                                          layout.bitDepth),
                         words({GreyPattern, 0, 0})});
        std::vector<OutputSpec> outputs = {{1, imageOutput(colourLayout.exactFormat(), 1), ColourPattern},
                                           {2, imageOutput(greyLayout.exactFormat(), 1), GreyPattern}};
        for (const TestedNode& node : tested) {
            const Layout result{(korvalith::engine::nodeImageFormat(node.params) & 2) != 0, layout.log2Width,
                                layout.log2Height, layout.bitDepth};
            outputs.push_back({uint32_t(outputs.size() + 1), imageOutput(result.exactFormat(), 1), uint32_t(nodes.size())});
            nodes.push_back(node.assemblyNode);
        }
        linkPackage(writeAssembly(AssemblySpec{9, 0, {graphOf(nodes, outputs)}}));
        ASSERT_NE(handle, nullptr);
        std::vector<uint32_t> all;
        for (uint32_t i = 0; i < outputs.size(); ++i) all.push_back(i);
        ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, all.data(), uint32_t(all.size()), 1), 0u);
        ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
        const RenderedOutput colourOut = host->takeOutput(handle, 0), greyOut = host->takeOutput(handle, 1);
        ASSERT_EQ(colourOut.levels.size(), 1u);
        ASSERT_EQ(greyOut.levels.size(), 1u);
        EXPECT_GE(distinctPixels(colourOut.levels[0]), 3u);
        EXPECT_GE(distinctPixels(greyOut.levels[0]), 3u);
        const auto colour = tiledFromDelivered(colourOut.levels[0], colourLayout);
        const auto grey = tiledFromDelivered(greyOut.levels[0], greyLayout);
        for (size_t i = 0; i < tested.size(); ++i) {
            const TestedNode& node = tested[i];
            std::vector<const OwnedImage*> inputs;
            for (Source source : node.inputs)
                inputs.push_back(source == ColourPattern ? colour.get() : source == GreyPattern ? grey.get() : nullptr);
            const ModelImage model = modelWarpNode(node.params, inputs);
            const RenderedOutput out = host->takeOutput(handle, uint32_t(i + 2));
            const std::string what = node.name + " in format " + std::to_string(layout.workingCode());
            if (model == nullptr) {
                EXPECT_TRUE(out.levels.empty()) << what;
                continue;
            }
            ASSERT_EQ(out.levels.size(), 1u) << what;
            EXPECT_TRUE(out.levels[0].bytes == korvalith::test::deliveredLevel(model->image(), model->width(),
                                                                                 model->height(), outputs[i + 2].word >> 4))
                << what;
        }
        korvalithHandleRelease(handle);
        handle = nullptr;
    }
};

const Layout kLayouts[] = {{true, 6, 5, 0}, {false, 5, 6, 3}, {false, 6, 6, 0}, {true, 6, 6, 1}, {true, 5, 5, 2}};

} // namespace

TEST_F(WarpRenderTest, WarpsSlopeBlursAndDirectionalWarpsMatchTheModel) {
    for (const Layout& layout : kLayouts) {
        renderAndCompare(layout, {warpNode(layout, 0.02f, 1, 1, 3, false), warpNode(layout, 0.05f, 2, 0.5f, 0, true),
                                  warpNode(layout, -0.01f, 1, 1, 1, false), warpNode(layout, 0.0f, 1, 1, 3, false, NoImage),
                                  slopeBlurNode(layout, 0.03f, 0.0f, 3), slopeBlurNode(layout, 0.02f, 0.3f, 0),
                                  directionalWarpNode(layout, 12.0f, 0.1f, 0.2f, 3, false),
                                  directionalWarpNode(layout, -30.0f, 0.6f, 0.0f, 2, true)});
    }
}

TEST_F(WarpRenderTest, EmbossSharpenAndNormalMapsMatchTheModel) {
    for (const Layout& layout : kLayouts) {
        renderAndCompare(layout, {embossNode(layout, 5.0f, 0.1f, {0.9f, 0.8f, 0.7f, 1}, {0.1f, 0.2f, 0.3f, 1}, 3),
                                  embossNode(layout, 20.0f, 0.6f, {1.2f, 0.5f, 0.0f, 1}, {-0.1f, 0.4f, 0.9f, 1}, 0),
                                  embossNode(layout, 0.0f, 0.3f, {1, 1, 1, 1}, {0, 0, 0, 0}, 1),
                                  sharpenNode(layout, 1.5f, false, 3), sharpenNode(layout, 0.4f, true, 0),
                                  sharpenNode(layout, 0.0f, false, 3), normalMapNode(layout, 1.0f, 3, false, 3),
                                  normalMapNode(layout, 4.0f, 1, true, 0), normalMapNode(layout, -2.0f, 0, false, 2)});
    }
}

TEST_F(WarpRenderTest, AxisLookupsAndDistancesMatchTheModel) {
    for (const Layout& layout : kLayouts) {
        renderAndCompare(layout, {axisLookupNode(layout, 0, 0.3f, false), axisLookupNode(layout, 1, 0.75f, true),
                                  distanceNode(layout, 10.0f, 0, false, NotNamed, 3),
                                  distanceNode(layout, 30.0f, 1, true, NotNamed, 0),
                                  distanceNode(layout, 25.0f, 2, false, ColourPattern, 1),
                                  distanceNode(layout, 15.0f, 0, true, ColourPattern, 2)});
    }
}

// Nodes whose second image comes from a node without a result: no result
// (the distance node falls back to its grey form).
TEST_F(WarpRenderTest, ASecondInputWithoutImage) {
    const Layout layout{true, 5, 5, 0};
    TestedNode warp = warpNode(layout, 0.02f, 1, 1, 3, false, NoImage);
    TestedNode distance = distanceNode(layout, 10.0f, 0, true, NoImage, 3);
    TestedNode emboss = embossNode(layout, 5.0f, 0.1f, {1, 1, 1, 1}, {0, 0, 0, 0}, 3);
    emboss.assemblyNode.parameters[8] = NoImage; // the height
    emboss.inputs[1] = NoImage;
    TestedNode lookup = axisLookupNode(layout, 0, 0.5f, false);
    lookup.assemblyNode.parameters[4] = NoImage;
    lookup.inputs[1] = NoImage;
    renderAndCompare(layout, {warp, distance, emboss, lookup});
}
