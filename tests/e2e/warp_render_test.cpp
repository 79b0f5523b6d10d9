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
#include "tests/e2e/warp_test_nodes.h"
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
