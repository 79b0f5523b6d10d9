// The differences the two GPU engines have by definition, each rendered on
// purpose on the Vulkan engine and on the OpenGL engine, both loaded in one
// process, each package linked for both engines' ids and every output
// taken through the exported C interface; each entry checks the size of
// its difference. The suites hold every other output of the two engines
// to one step of its format (gpu_engine_twin.h).
#include "korvalith/engine_binary.h"
#include "tests/e2e/filter_agreement.h"
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/e2e/stamp_ties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace korvalith::testing {
namespace {

constexpr uint32_t kUniform = binary::FilterKind_UniformColor;
constexpr uint32_t kInline = 1;

NodeSpec uniformNode(bool colour, uint32_t log2Width, uint32_t log2Height, uint32_t bitDepth,
                     const std::array<float, 4>& c) {
    return {assemblyNodeWord(kUniform + (colour ? 1 : 0), log2Width, log2Height, bitDepth, kInline),
            colour ? words({f32Bits(c[0]), f32Bits(c[1]), f32Bits(c[2]), f32Bits(c[3])}) : words({f32Bits(c[0])})};
}

// Level 0 of an output: every component in logical order, on the 0..1
// scale.
std::vector<double> componentsOf(const RenderedOutput& output) {
    std::vector<double> components;
    if (output.levels.empty()) return components;
    for (uint32_t p = 0; p < output.levels[0].width * output.levels[0].height; ++p) {
        const std::vector<double> pixel = pixelOf(output, 0, p);
        components.insert(components.end(), pixel.begin(), pixel.end());
    }
    return components;
}

void expectEveryComponent(const RenderedOutput& output, double value, const char* engine) {
    const std::vector<double> components = componentsOf(output);
    ASSERT_FALSE(components.empty()) << engine << " gave no output";
    for (size_t i = 0; i < components.size(); ++i)
        ASSERT_EQ(components[i], value) << engine << " component " << i;
}

// Every pixel is `pixel`, channel by channel.
void expectEveryPixel(const RenderedOutput& output, const std::vector<double>& pixel, const char* engine) {
    ASSERT_FALSE(output.levels.empty()) << engine << " gave no output";
    for (uint32_t p = 0; p < output.levels[0].width * output.levels[0].height; ++p)
        ASSERT_EQ(pixelOf(output, 0, p), pixel) << engine << " pixel " << p;
}

struct Rendered {
    RenderedOutput vulkan, openGl;
};

// How far the two engines' deliveries of one output lie apart, on the 0..1
// scale, and the pixels more than one 8-bit step apart: how many, and their
// columns.
struct Apart {
    double largest = 0;
    uint32_t pixelsBeyond = 0;
    std::vector<uint32_t> columnsBeyond;
};

Apart apartOf(const Rendered& rendered) {
    Apart apart;
    const RenderedLevel& level = rendered.vulkan.levels.at(0);
    for (uint32_t p = 0; p < level.width * level.height; ++p) {
        const std::vector<double> vulkan = pixelOf(rendered.vulkan, 0, p), openGl = pixelOf(rendered.openGl, 0, p);
        bool beyond = false;
        for (size_t c = 0; c < vulkan.size(); ++c) {
            const double d = std::fabs(vulkan[c] - openGl[c]);
            apart.largest = std::max(apart.largest, d);
            beyond |= d > 1.0 / 255 + 1e-6;
        }
        apart.pixelsBeyond += beyond ? 1 : 0;
        const uint32_t column = p % level.width;
        if (beyond && std::find(apart.columnsBeyond.begin(), apart.columnsBeyond.end(), column) == apart.columnsBeyond.end())
            apart.columnsBeyond.push_back(column);
    }
    std::sort(apart.columnsBeyond.begin(), apart.columnsBeyond.end());
    return apart;
}

// One listed difference: its package (one graph) and the check of each
// output as the two engines deliver it.
struct ListedDifference {
    const char* name;
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    void (*check)(uint32_t output, const Rendered& rendered);
    Bytes blobs = {}; // the assembly's data: function graphs, pattern trees
};

// The Vulkan engine stores a clear's tie of the scaled value one step lower;
// the OpenGL engine hands the colour to glClear, and llvmpipe rounds an
// 8-bit tie to even and a 16-bit tie up: 0.5 gives 127 against 128 at 8
// bits and 32767 against 32768 at 16 bits, 0.3 and 0.7 give 76 and 178 on
// both; float targets keep the colour. A later node
// widens the step where it mixes channels or neighbours the rule moved by
// different amounts: a hue turn of (0.1, 0.6, 0.9) by a quarter to 2
// steps, at 8 bits and in float, and a sharpen of intensity 1.5 across the
// edges of a band of (0.2, 0.5, 0.8) over (0.9, 0.2, 0.5) to 3, on the
// columns beside the band's edges only.
ListedDifference clearTie() {
    const Layout band{true, 6, 6, 0};
    const auto hsl = [](uint32_t bitDepth) -> NodeSpec {
        return {assemblyNodeWord(binary::FilterKind_Hsl, 4, 4, bitDepth, 1 | 1 << 2 | 1 << 4),
                words({8, f32Bits(0.25f), f32Bits(0.5f), f32Bits(0.5f)})};
    };
    // Nodes 0 to 4 are the sources the sharpen node reads at node 4
    // (warp_test_nodes.h).
    return {"clear tie",
            {uniformNode(true, 6, 6, 0, {0.9f, 0.2f, 0.5f, 1.0f}), uniformNode(true, 6, 6, 0, {0.2f, 0.5f, 0.8f, 1.0f}),
             uniformNode(true, 4, 4, 0, {0.5f, 0.5f, 0.5f, 0.5f}), uniformNode(false, 4, 4, 1, {0.5f, 0, 0, 0}),
             rectangle(band, 0, 1, {0x2000, 0, 0x6000, 0x8000}), sharpenNode(band, 1.5f, false, 3).assemblyNode,
             uniformNode(true, 4, 4, 3, {0.5f, 0.5f, 0.5f, 0.5f}), uniformNode(true, 4, 4, 0, {0.1f, 0.3f, 0.7f, 0.9f}),
             uniformNode(true, 4, 4, 0, {0.1f, 0.6f, 0.9f, 1.0f}), hsl(0), hsl(3)},
            {{1, imageOutput(KorvalithPixelFormat_RGBA8, 1), 2},
             {2, imageOutput(KorvalithPixelFormat_L16, 1), 3},
             {3, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 6},
             {4, imageOutput(KorvalithPixelFormat_RGBA8, 1), 7},
             {5, imageOutput(KorvalithPixelFormat_RGBA8, 1), 9},
             {6, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 10},
             {7, imageOutput(KorvalithPixelFormat_RGBA8, 1), 5}},
            [](uint32_t output, const Rendered& rendered) {
                if (output < 3) {
                    const double vulkan[] = {127.0 / 255, 32767.0 / 65535, 0.5};
                    const double openGl[] = {128.0 / 255, 32768.0 / 65535, 0.5};
                    expectEveryComponent(rendered.vulkan, vulkan[output], "Vulkan");
                    expectEveryComponent(rendered.openGl, openGl[output], "OpenGL");
                    return;
                }
                if (output == 3) {
                    expectEveryPixel(rendered.vulkan, {25.0 / 255, 76.0 / 255, 178.0 / 255, 229.0 / 255}, "Vulkan");
                    expectEveryPixel(rendered.openGl, {26.0 / 255, 76.0 / 255, 178.0 / 255, 230.0 / 255}, "OpenGL");
                    return;
                }
                const Apart apart = apartOf(rendered);
                std::printf("clear tie output %u: largest %.3f steps of 8 bits, %zu columns beyond one\n", output,
                            apart.largest * 255, apart.columnsBeyond.size());
                if (output == 6) {
                    EXPECT_EQ(apart.columnsBeyond, (std::vector<uint32_t>{15, 16, 47, 48}));
                    EXPECT_NEAR(apart.largest * 255, 3.0, 1e-6);
                } else {
                    EXPECT_EQ(apart.columnsBeyond.size(), 16u);
                    EXPECT_NEAR(apart.largest * 255, 2.0, output == 4 ? 1e-6 : 0.05);
                }
            }};
}

// Node sizes are clamped to the largest texture side: 2^13 on the Vulkan
// engine, whatever the device; on the OpenGL engine the driver's
// GL_MAX_TEXTURE_SIZE, at most 2^14 (16384 on llvmpipe). A node 2^14 wide
// and one pixel high is that wide on OpenGL and half as wide on Vulkan,
// with the same pixels.
ListedDifference sizeClamp() {
    return {"size clamp", {uniformNode(false, 14, 0, 0, {0.25f, 0, 0, 0})},
            {{1, imageOutput(KorvalithPixelFormat_L8, 1), 0}}, [](uint32_t, const Rendered& rendered) {
                EXPECT_EQ(rendered.vulkan.texture.width, 8192u);
                EXPECT_EQ(rendered.openGl.texture.width, 16384u);
                EXPECT_EQ(rendered.vulkan.texture.height, 1u);
                EXPECT_EQ(rendered.openGl.texture.height, 1u);
                expectEveryComponent(rendered.vulkan, 64.0 / 255, "Vulkan");
                expectEveryComponent(rendered.openGl, 64.0 / 255, "OpenGL");
            }};
}

// A transform that leaves its input shows the background colour: the
// Vulkan program mixes the node's background colour in after the input's
// channel selection, the OpenGL engine samples it as the border colour,
// which then goes through the selection. Over a grey input a colour node
// shows the background's red in every channel on OpenGL and the whole
// background on Vulkan, where the turned image does not reach (the
// corners); inside, both show the grey.
ListedDifference transformBackground() {
    const float turn = 0.5235988f; // 30 degrees
    const Transform t{{std::cos(turn), std::sin(turn), -std::sin(turn), std::cos(turn)},
                      {0, 0},
                      0,
                      true,
                      {0.2f, 0.4f, 0.6f, 0.8f}};
    const Layout colour{true, 6, 6, 3};
    return {"transform background",
            {uniformNode(false, 6, 6, 3, {0.3f, 0, 0, 0}),
             {colour.word(binary::FilterKind_Transform2D, t.tiling), transformParameters(true, t, 0)}},
            {{1, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 1}},
            [](uint32_t, const Rendered& rendered) {
                ASSERT_EQ(rendered.vulkan.levels.size(), 1u);
                ASSERT_EQ(rendered.openGl.levels.size(), 1u);
                const std::vector<double> cornerVulkan = pixelOf(rendered.vulkan, 0, 0);
                const std::vector<double> cornerOpenGl = pixelOf(rendered.openGl, 0, 0);
                const std::vector<double> centreVulkan = pixelOf(rendered.vulkan, 0, 32 * 64 + 32);
                const std::vector<double> centreOpenGl = pixelOf(rendered.openGl, 0, 32 * 64 + 32);
                const double background[] = {0.2, 0.4, 0.6, 0.8};
                for (uint32_t c = 0; c < 4; ++c) {
                    EXPECT_NEAR(cornerVulkan[c], background[c], 1e-6) << "Vulkan corner channel " << c;
                    EXPECT_NEAR(cornerOpenGl[c], background[0], 1e-6) << "OpenGL corner channel " << c;
                    EXPECT_NEAR(centreVulkan[c], 0.3, 1e-6) << "Vulkan centre channel " << c;
                    EXPECT_NEAR(centreOpenGl[c], 0.3, 1e-6) << "OpenGL centre channel " << c;
                }
            }};
}

// Two-channel textures (the distance node's seeds, 16-bit) are R16G16 on
// the Vulkan engine and four-channel 16-bit on the OpenGL engine, which
// offers no two-channel formats; the seeds' two channels carry the same
// values, so no output shows it: the distances agree within one step.
ListedDifference twoChannelPromotion() {
    const Layout grey{false, 6, 6, 1};
    std::vector<NodeSpec> nodes;
    // Node 9 is the distance node's input (warp_test_nodes.h): grey 0.7
    // (node 7) moved right by half the image over a background of 0.
    for (uint32_t i = 0; i < 8; ++i) nodes.push_back(uniformNode(false, 6, 6, 1, {0.1f * float(i), 0, 0, 0}));
    const Transform shift{{1, 0, 0, 1}, {0.5f, 0}, 0, false, {0, 0, 0, 0}};
    nodes.push_back({grey.word(binary::FilterKind_Transform2D, shift.tiling), transformParameters(false, shift, 7)});
    nodes.push_back({grey.word(binary::FilterKind_Transform2D, shift.tiling), transformParameters(false, shift, 7)});
    nodes.push_back(uniformNode(false, 6, 6, 1, {0.5f, 0, 0, 0}));
    nodes.push_back(distanceNode(grey, 0.25f, 0, false, NotNamed, 0).assemblyNode);
    return {"two-channel promotion", std::move(nodes),
            {{1, imageOutput(KorvalithPixelFormat_L16, 1), 9}, {2, imageOutput(KorvalithPixelFormat_L16, 1), 11}},
            [](uint32_t output, const Rendered& rendered) {
                const std::vector<double> vulkan = componentsOf(rendered.vulkan), openGl = componentsOf(rendered.openGl);
                ASSERT_EQ(vulkan.size(), openGl.size());
                ASSERT_FALSE(vulkan.empty());
                double largest = 0;
                for (size_t i = 0; i < vulkan.size(); ++i) largest = std::max(largest, std::fabs(vulkan[i] - openGl[i]));
                EXPECT_LE(largest * 65535, 1.0 + 1e-6) << "output " << output;
                std::printf("two-channel promotion output %u: largest %.3g steps\n", output, largest * 65535);
            }};
}

// Image stamps sampled nearest, their edges and their texels' edges
// exactly on pixel centres (stamp_ties.h): both engines leave the pixels
// on the left and top edges and read either texel at every other tie,
// each by the last bits of its own interpolated coordinate, so they
// differ at some of those ties: where Vulkan reads them the other way from
// OpenGL, which reads them as the CPU engine does. Moved by an eighth of a
// pixel either way, both read the texels under the pixels.
ListedDifference stampTies() {
    stamps::StampGraph graph = stamps::stampGraph();
    return {"image stamp ties", std::move(graph.nodes), std::move(graph.outputs),
            [](uint32_t output, const Rendered& rendered) {
                const double shift = stamps::kShifts.at(output);
                stamps::expectRule(rendered.vulkan, stamps::Reader::Gpu, shift, "Vulkan");
                stamps::expectRule(rendered.openGl, stamps::Reader::Gpu, shift, "OpenGL");
                const Apart apart = apartOf(rendered);
                const stamps::TieReads reads = stamps::tieReadsOf(rendered.vulkan, rendered.openGl);
                std::printf("image stamps moved by %g: %u pixels beyond one step, the largest %.0f/255; %u drawn by "
                            "Vulkan only, %u by OpenGL only, %u read from another texel\n",
                            shift, apart.pixelsBeyond, apart.largest * 255, reads.firstOnly, reads.secondOnly,
                            reads.otherTexel);
                if (shift != 0) {
                    EXPECT_LE(apart.largest, 1.0 / 255 + 1e-6) << "stamps moved by " << shift;
                    return;
                }
                EXPECT_EQ(apart.pixelsBeyond, reads.firstOnly + reads.secondOnly + reads.otherTexel);
                stamps::expectTieCount(reads.firstOnly, stamps::kVulkanOnlyOnTheEdges, "edge ties drawn by Vulkan only");
                stamps::expectTieCount(reads.secondOnly, 0, "edge ties drawn by OpenGL only");
                stamps::expectTieCount(reads.otherTexel, stamps::kVulkanOtherTexel, "ties read from other texels");
                EXPECT_NEAR(apart.largest, stamps::kBrightest, 1.0 / 255 + 1e-6);
            },
            std::move(graph.blobs)};
}

class GpuEngineDifferenceTest : public GlAgreementTest {
protected:
    GpuEngineKind engineKind() const override { return GpuEngineKind::Vulkan; }
    // Both engines render each package here; the twin follows nothing.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(GlAgreementTest::SetUp());
        gpuEngine->setObserver(nullptr);
    }
    void TearDown() override {
        if (openGlTwin != nullptr) openGlTwin->engine().closeLinked();
        GlAgreementTest::TearDown();
    }
};

TEST_F(GpuEngineDifferenceTest, EachListedDifferenceShowsAsSpecified) {
    LinkedEngine& openGl = openGlTwin->engine();
    for (const ListedDifference& difference :
         {clearTie(), sizeClamp(), transformBackground(), twoChannelPromotion(), stampTies()}) {
        SCOPED_TRACE(difference.name);
        AssemblySpec written{9, 0, {graphOf(difference.nodes, difference.outputs)}};
        written.blobs = difference.blobs;
        const Bytes assembly = writeAssembly(written);
        ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assembly));
        ASSERT_NO_FATAL_FAILURE(openGl.linkPackage(gpuEngine->package));
        for (uint32_t i = 0; i < difference.outputs.size(); ++i) {
            SCOPED_TRACE("output " + std::to_string(i));
            Rendered rendered;
            ASSERT_EQ(gpuEngine->host->render(gpuEngine->handle, {i}), 0u);
            ASSERT_EQ(openGl.host->render(openGl.handle, {i}), 0u);
            rendered.vulkan = gpuEngine->host->takeOutput(gpuEngine->handle, i);
            rendered.openGl = openGl.host->takeOutput(openGl.handle, i);
            ASSERT_EQ(rendered.vulkan.levels.size(), 1u) << "Vulkan";
            ASSERT_EQ(rendered.openGl.levels.size(), 1u) << "OpenGL";
            difference.check(i, rendered);
        }
        gpuEngine->closeLinked();
        openGl.closeLinked();
        ASSERT_NO_FATAL_FAILURE(gpuEngine->open());
        ASSERT_NO_FATAL_FAILURE(openGl.open());
    }
}

} // namespace
} // namespace korvalith::testing
