// The filter nodes over images that vary, on both kinds of engine: each
// package is linked for the CPU engine (id 19) and the OpenGL engine (id
// 12) and rendered through the exported C interface. The images are drawn
// by program nodes, which both engines render alike (hard steps across one
// axis over smooth ramps), at the node's own bit depth. The nodes and the
// bounds each is held to are those of the node-harness comparison
// (filter_agreement.h), known differences named there: warps, emboss and
// sharpen at 8 bits, slope blur at 8 bits, the 8-bit normal encoding, the
// float sharpen's floor and the distance node's PSNR. Two more differences
// show over these images and are named below: the CPU engine's 8-bit
// truncation (truncatedByTheCpu), and the share of displaced reads that
// land across a step, which grows with the steps' length.
// Grey nodes read grey images only: the engines bring a colour image to
// grey differently. The grey images of 8-bit graphs are drawn at 16 bits:
// an 8-bit grey node result is 8-bit on the OpenGL engine and 15-bit on the
// CPU engine, and nodes that read slopes of a grey image or look positions
// up from it magnify that rounding (measured with 8-bit grey images: warps
// 2.2 to 3.1% of components beyond 3 steps, emboss and sharpen means of 0.7
// to 1.5 steps, axis lookups up to 9 steps off).
#include "korvalith/engine_binary.h"
#include "tests/e2e/filter_agreement.h"
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/e2e/program_packages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace korvalith::testing {
namespace {

// The lossless output format of a node of the layout's depth and the
// given channel count.
uint32_t formatOf(bool colour, uint32_t bitDepth) {
    switch (bitDepth) {
    case 0: return colour ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_L8;
    case 1: return colour ? KorvalithPixelFormat_RGBA16 : KorvalithPixelFormat_L16;
    default: return colour ? KorvalithPixelFormat_RGBA32F : KorvalithPixelFormat_L32F;
    }
}

// Nodes 0 to 10 of a filter graph (warp_test_nodes.h): the colour source
// at node 4 (grey in a grey layout, steps along y there) and the grey
// source at node 9 are program nodes of the layout's size and depth; the
// others are uniform fillers.
struct SourceGraph {
    std::vector<NodeSpec> nodes;
    programs::Functions functions;
};

// The bit depth of the grey sources (16-bit in 8-bit graphs) and of the
// colour source.
uint32_t greyDepthOf(const Layout& layout) { return layout.bitDepth == 0 ? 1 : layout.bitDepth; }
uint32_t colourDepthOf(const Layout& layout) { return layout.colour ? layout.bitDepth : greyDepthOf(layout); }

SourceGraph sourcesOf(const Layout& layout) {
    SourceGraph graph;
    const uint32_t colourKind = layout.colour ? programs::kColourProgram : programs::kGreyProgram;
    const uint32_t colourPattern = graph.functions.add(programs::steppedPattern(layout.colour, !layout.colour));
    const uint32_t greyPattern = graph.functions.add(programs::steppedPattern(false));
    const Layout grey{false, layout.log2Width, layout.log2Height, layout.bitDepth};
    for (uint32_t i = 0; i < 4; ++i) graph.nodes.push_back(uniform(layout, {0.2f * float(i), 0.5f, 0.3f, 1.0f}));
    graph.nodes.push_back(programs::program(colourKind, layout.log2Width, colourDepthOf(layout), {}, colourPattern));
    for (uint32_t i = 0; i < 4; ++i) graph.nodes.push_back(uniform(grey, {0.2f * float(i), 0, 0, 1}));
    graph.nodes.push_back(programs::program(programs::kGreyProgram, layout.log2Width, greyDepthOf(layout), {}, greyPattern));
    graph.nodes.push_back(uniform(grey, {0.5f, 0, 0, 1}));
    return graph;
}

// The bound of the node-harness comparison, with the differences these
// images show: the CPU engine's 8-bit truncation, and displaced reads
// across the steps, which run through the whole image (five lines of 64
// pixels, where the harness's rectangles have short edges): up to 3.1% of
// the 8-bit components of a warp land across one (measured).
Expectation overProgramImages(Expectation expectation, const Layout& layout) {
    expectation = truncatedByTheCpu(expectation, layout);
    if (expectation.edgeShare > 0) expectation.edgeShare = std::max(expectation.edgeShare, 0.04);
    return expectation;
}

const Layout kLayouts[] = {{true, 6, 6, 3}, {false, 6, 6, 3}, {true, 6, 6, 0}, {false, 6, 6, 0}};

class GlFilterAgreementTest : public GpuAgreementTest {
protected:
    void linkBoth(const std::vector<NodeSpec>& nodes, const std::vector<OutputSpec>& outputs, const Bytes& blobs) {
        const Bytes assembly = writeAssembly(AssemblySpec{9, 0, {graphOf(nodes, outputs)}, blobs});
        ASSERT_NO_FATAL_FAILURE(cpu->link(assembly));
        ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assembly));
    }
    // Handles and linkers made anew for the next package; the contexts stay.
    void relink() {
        gpuEngine->closeLinked();
        cpu->closeLinked();
        ASSERT_NO_FATAL_FAILURE(cpu->open());
        ASSERT_NO_FATAL_FAILURE(gpuEngine->open());
    }

    // Links the sources and the tested nodes for both engines; the sources
    // agree as program nodes do (8-bit within 1, float within 1e-5), each
    // tested node as its expectation says.
    void renderAndCompare(const Layout& layout, const TestedCases& tested) {
        SourceGraph graph = sourcesOf(layout);
        std::vector<OutputSpec> outputs = {
            {1, imageOutput(formatOf(layout.colour, colourDepthOf(layout)), 1), ColourPattern},
            {2, imageOutput(formatOf(false, greyDepthOf(layout)), 1), GreyPattern}};
        for (const auto& [node, expectation] : tested) {
            const bool colour = (node.params.kind & 1) != 0;
            outputs.push_back({uint32_t(outputs.size() + 1), imageOutput(formatOf(colour, layout.bitDepth), 1),
                               uint32_t(graph.nodes.size())});
            graph.nodes.push_back(node.assemblyNode);
        }
        ASSERT_NO_FATAL_FAILURE(linkBoth(graph.nodes, outputs, graph.functions.blobs));
        for (uint32_t i = 0; i < outputs.size(); ++i) {
            const std::string name =
                (i < 2 ? std::string(i == 0 ? "colour source" : "grey source") : tested[i - 2].first.name) +
                " at depth " + std::to_string(layout.bitDepth);
            SCOPED_TRACE(name);
            RenderedOutput expected, actual;
            ASSERT_NO_FATAL_FAILURE(renderOnBoth(i, name, expected, actual));
            if (i < 2) {
                expectAgreement(expected, actual, toleranceOf(expected.texture.pixelFormat, 0.0), name);
                continue;
            }
            const Expectation expectation = overProgramImages(tested[i - 2].second, layout);
            expectHeldTo(agreementOf(DeliveredImage(actual), DeliveredImage(expected), expectation,
                                     layout.bitDepth == 0),
                         expectation);
        }
        relink();
    }
};

} // namespace

TEST_P(GlFilterAgreementTest, WarpsAndSlopeBlursOverProgramImages) {
    for (const Layout& layout : kLayouts) renderAndCompare(layout, warpAndSlopeBlurCases(layout));
}

TEST_P(GlFilterAgreementTest, EmbossSharpenAndNormalMapsOverProgramImages) {
    for (const Layout& layout : kLayouts) renderAndCompare(layout, embossSharpenAndNormalMapCases(layout));
}

TEST_P(GlFilterAgreementTest, AxisLookupsAndDistancesOverProgramImages) {
    for (const Layout& layout : kLayouts) renderAndCompare(layout, axisLookupAndDistanceCases(layout));
}

// Pixel-exact mappings of a program image, which both engines draw alike,
// are permutations of it on both: class A (8-bit within 1, 16-bit within
// 3, float within 1e-5), filtered and not, wrapped and not.
TEST_P(GlFilterAgreementTest, PixelExactTransformsOfProgramImagesAreClassA) {
    constexpr std::array<float, 4> kBackground{0.25f, 0.5f, 0.75f, 1.0f};
    const Transform mappings[] = {{{-1, 0, 0, 1}, {0, 0}, 0, true, kBackground},
                                  {{1, 0, 0, -1}, {0, 0}, 3, false, kBackground},
                                  {{0, 1, 1, 0}, {0, 0}, 0, false, kBackground},
                                  {{0, -1, 1, 0}, {0, 0}, 3, true, kBackground},
                                  {{0, 1, -1, 0}, {0, 0}, 1, true, kBackground},
                                  {{1, 0, 0, 1}, {0, 0}, 2, false, kBackground}};
    for (const uint32_t depth : {0u, 1u, 3u}) {
        // Node 0 draws the colour image, node 1 the grey one.
        programs::Functions functions;
        std::vector<NodeSpec> nodes;
        for (const bool colour : {true, false})
            nodes.push_back(programs::program(colour ? programs::kColourProgram : programs::kGreyProgram, 6, depth, {},
                                              functions.add(programs::steppedPattern(colour))));
        std::vector<OutputSpec> outputs;
        std::vector<std::string> names;
        for (const bool colour : {true, false})
            for (const Transform& t : mappings) {
                const Layout layout{colour, 6, 6, depth};
                outputs.push_back({uint32_t(outputs.size() + 1), imageOutput(formatOf(colour, depth), 1),
                                   uint32_t(nodes.size())});
                nodes.push_back({layout.word(binary::FilterKind_Transform2D, t.tiling),
                                 transformParameters(colour, t, colour ? 0 : 1)});
                names.push_back("mapping " + std::to_string(names.size() % std::size(mappings)) +
                                (colour ? " colour" : " grey") + " depth " + std::to_string(depth));
            }
        ASSERT_NO_FATAL_FAILURE(linkBoth(nodes, outputs, functions.blobs));
        for (uint32_t i = 0; i < outputs.size(); ++i) {
            SCOPED_TRACE(names[i]);
            RenderedOutput expected, actual;
            ASSERT_NO_FATAL_FAILURE(renderOnBoth(i, names[i], expected, actual));
            expectAgreement(expected, actual, toleranceOf(expected.texture.pixelFormat, 0.0), names[i]);
        }
        relink();
    }
}

} // namespace korvalith::testing

namespace korvalith::testing {
KORVALITH_GPU_AGREEMENT_SUITE(GlFilterAgreementTest);
} // namespace korvalith::testing
