// Where the CPU engine and the GPU engines differ by definition: the CPU
// kernels and the GPU programs specify different arithmetic for a few
// nodes, so one package gives different images there. Each difference is
// rendered on purpose, on a small graph linked for the CPU engine and for
// a GPU engine (the OpenGL engine on llvmpipe, the Vulkan engine on
// lavapipe), and checked for its size both ways: the test fails when the
// difference disappears (an engine changed its arithmetic) and when it
// grows past what the definitions give. Everywhere else in these graphs
// the engines agree within one step of the output format. The table of
// docs/engines.md lists the same rows.
#include "korvalith/engine_binary.h"
#include "tests/e2e/blend_nodes.h"
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/e2e/gradient_keys.h"
#include "tests/e2e/program_packages.h"
#include "tests/e2e/stamp_ties.h"
#include "tests/e2e/warp_test_nodes.h"
#include "tests/support/pattern_definition_writer.h"
#include "tests/support/test_fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace korvalith::testing {
namespace {

using Four = std::array<float, 4>;

constexpr double kStep8 = 1.0 / 255.0;
constexpr double kEpsilon = 1e-6;

// How two deliveries of one output lie apart, on the 0..1 scale.
struct Difference {
    double largest = 0;
    uint32_t pixelsBeyond = 0;              // pixels with a component more than `bound` apart
    std::vector<uint32_t> columnsBeyond;    // the columns those pixels lie in, each once
    std::vector<uint32_t> rowsBeyond;       // likewise rows
    double mean = 0;
};

Difference differenceOf(const RenderedOutput& cpu, const RenderedOutput& gpu, double bound) {
    Difference difference;
    const uint32_t width = cpu.levels.at(0).width, height = cpu.levels.at(0).height;
    double sum = 0;
    uint64_t components = 0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const std::vector<double> a = pixelOf(cpu, 0, y * width + x), b = pixelOf(gpu, 0, y * width + x);
            bool beyond = false;
            for (size_t c = 0; c < a.size(); ++c) {
                const double d = std::fabs(a[c] - b[c]);
                difference.largest = std::max(difference.largest, d);
                sum += d;
                ++components;
                beyond |= d > bound + kEpsilon;
            }
            if (!beyond) continue;
            ++difference.pixelsBeyond;
            if (std::find(difference.columnsBeyond.begin(), difference.columnsBeyond.end(), x) ==
                difference.columnsBeyond.end())
                difference.columnsBeyond.push_back(x);
            if (std::find(difference.rowsBeyond.begin(), difference.rowsBeyond.end(), y) ==
                difference.rowsBeyond.end())
                difference.rowsBeyond.push_back(y);
        }
    difference.mean = components != 0 ? sum / double(components) : 0;
    std::sort(difference.columnsBeyond.begin(), difference.columnsBeyond.end());
    std::sort(difference.rowsBeyond.begin(), difference.rowsBeyond.end());
    return difference;
}

std::string describe(const Difference& d) {
    char text[160];
    std::snprintf(text, sizeof text, "largest %.6f (%.2f steps of 8 bits), mean %.6f, %u pixels beyond",
                  d.largest, d.largest / kStep8, d.mean, d.pixelsBeyond);
    return text;
}

// The measured size goes to the log, next to the test, for the table of
// differences in docs/engines.md.
void report(const std::string& what, const Difference& d) { std::printf("[cpu-gpu] %s: %s\n", what.c_str(), describe(d).c_str()); }

void expectPixel(const RenderedOutput& output, uint32_t x, uint32_t y, const std::vector<double>& want, double bound,
                 const char* engine) {
    const std::vector<double> got = pixelOf(output, 0, y * output.levels.at(0).width + x);
    ASSERT_EQ(got.size(), want.size());
    for (size_t c = 0; c < want.size(); ++c)
        EXPECT_NEAR(got[c], want[c], bound + kEpsilon)
            << engine << " pixel (" << x << ", " << y << ") channel " << c;
}

uint32_t formatOf(bool colour, uint32_t bitDepth) {
    switch (bitDepth) {
    case 0: return colour ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_L8;
    case 1: return colour ? KorvalithPixelFormat_RGBA16 : KorvalithPixelFormat_L16;
    default: return colour ? KorvalithPixelFormat_RGBA32F : KorvalithPixelFormat_L32F;
    }
}

// Appends bytes to the assembly's blobs, the next blob starting 16-byte
// aligned, and returns the data reference that names them.
uint32_t appendBlob(Bytes& blobs, const Bytes& bytes) {
    const uint32_t at = kBlobOffset + uint32_t(blobs.size());
    blobs.insert(blobs.end(), bytes.begin(), bytes.end());
    while (blobs.size() % 16 != 0) blobs.push_back(0);
    return at;
}

// Crop rectangles in 1/32768 of the size.
constexpr uint16_t columnEdge(uint32_t column, uint32_t log2Width) { return uint16_t(column << (15 - log2Width)); }

// The inputs of the filter nodes of warp_test_nodes.h, which read the
// colour image at node 4 and the grey image at node 9: each a rectangle of
// a second value over a first one (nodes 0 and 1, 5 and 6).
std::vector<NodeSpec> rectangleSources(const Layout& layout, const Four& colourOutside, const Four& colourInside,
                                       float greyOutside, float greyInside, std::array<uint16_t, 4> crop) {
    const Layout colour{true, layout.log2Width, layout.log2Height, layout.bitDepth};
    const Layout grey{false, layout.log2Width, layout.log2Height, layout.bitDepth};
    return {uniform(colour, colourOutside),
            uniform(colour, colourInside),
            uniform(colour, {0, 0, 0, 1}),
            uniform(colour, {0, 0, 0, 1}),
            rectangle(colour, 0, 1, crop),
            uniform(grey, {greyOutside, 0, 0, 1}),
            uniform(grey, {greyInside, 0, 0, 1}),
            uniform(grey, {0, 0, 0, 1}),
            uniform(grey, {0, 0, 0, 1}),
            rectangle(grey, 5, 6, crop),
            uniform(grey, {0.5f, 0, 0, 1})};
}

class CpuGpuDifferenceTest : public GpuAgreementTest {
protected:
    struct Both {
        RenderedOutput cpu, gpu;
    };

    // Every output of the graph, rendered on both engines.
    std::vector<Both> renderGraph(const std::vector<NodeSpec>& nodes, const std::vector<OutputSpec>& outputs,
                                  const Bytes& blobs = {}, const std::vector<InputSpec>& inputs = {}) {
        AssemblySpec written{9, 0, {graphOf(nodes, outputs, inputs)}};
        written.blobs = blobs;
        const Bytes assembly = writeAssembly(written);
        std::vector<Both> rendered;
        cpu->link(assembly);
        gpuEngine->link(assembly);
        if (::testing::Test::HasFatalFailure()) return rendered;
        for (uint32_t i = 0; i < outputs.size(); ++i) {
            Both both;
            renderOnBoth(i, "output " + std::to_string(i), both.cpu, both.gpu);
            if (::testing::Test::HasFatalFailure()) return {};
            rendered.push_back(std::move(both));
        }
        gpuEngine->closeLinked();
        cpu->closeLinked();
        cpu->open();
        gpuEngine->open();
        return rendered;
    }

    static OutputSpec outputOf(uint32_t index, uint32_t node, bool colour, uint32_t bitDepth) {
        return {index + 1, imageOutput(formatOf(colour, bitDepth), 1), node};
    }
};

// The distance node with the colour of the nearest seed, at exactly its
// maximum distance. A stripe of seed columns 28 to 35 of a 64 x 64 image;
// with the node's x scale 1 a pixel step is 4 distance units, so columns
// 18 and 45 lie exactly 10 steps, the maximum distance of 40, from the
// nearest seed. The CPU falloff there is 32767.5 - 40 x (32767 / 40) = 0.5,
// not 0, so the pixel takes the seed's colour; the GPU falloff is 0, so the
// pixel keeps its own colour. Nearer pixels take the seed's colour and
// farther ones keep their own on both.
TEST_P(CpuGpuDifferenceTest, DistanceAtExactlyTheMaximumTakesTheSeedsColourOnlyOnTheCpu) {
    const Layout layout{true, 6, 6, 0};
    const Four own = {0.2f, 0.6f, 0.8f, 1.0f}, seed = {1.0f, 0.4f, 0.0f, 1.0f};
    std::vector<NodeSpec> nodes =
        rectangleSources(layout, own, seed, 0.0f, 1.0f, {columnEdge(28, 6), 0, columnEdge(36, 6), 0x8000});
    nodes.push_back(distanceNode(layout, 40.0f, 0, false, ColourPattern, 0).assemblyNode);
    const std::vector<Both> rendered = renderGraph(nodes, {outputOf(0, 11, true, 0)});
    ASSERT_EQ(rendered.size(), 1u);
    const Difference d = differenceOf(rendered[0].cpu, rendered[0].gpu, kStep8);
    report("distance at the maximum", d);
    SCOPED_TRACE(describe(d));
    EXPECT_EQ(d.columnsBeyond, (std::vector<uint32_t>{18, 45}));
    EXPECT_EQ(d.pixelsBeyond, 2u * 64u);
    EXPECT_NEAR(d.largest, 204 * kStep8, kStep8 + kEpsilon);
    for (const uint32_t y : {0u, 31u, 63u})
        for (const uint32_t x : {18u, 45u}) {
            expectPixel(rendered[0].cpu, x, y, {1.0, 0.4, 0.0, 1.0}, kStep8, "CPU");
            expectPixel(rendered[0].gpu, x, y, {0.2, 0.6, 0.8, 1.0}, kStep8, "GPU");
        }
}

// HSL at 8 bits: the CPU engine's packed kernel takes the saturation and
// lightness offsets as s - 0.5 and l - 0.5, the float kernel and the GPU
// programs as 2 s - 1 and 2 l - 1. Lightness 0.3 on (51, 102, 153) gives
// (26, 51, 75) on the CPU at 8 bits and black on the GPU; the CPU engine's
// own float output of the same node agrees with the GPU.
TEST_P(CpuGpuDifferenceTest, EightBitHslTakesHalfTheLightnessOffsetOnTheCpu) {
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    for (const uint32_t depth : {0u, 3u}) {
        const Layout layout{true, 4, 4, depth};
        const uint32_t input = uint32_t(nodes.size());
        nodes.push_back(uniform(layout, {51.0f / 255, 102.0f / 255, 153.0f / 255, 1.0f}));
        nodes.push_back({assemblyNodeWord(binary::FilterKind_Hsl, 4, 4, depth, 1 | 1 << 2 | 1 << 4),
                         words({input, f32Bits(0.5f), f32Bits(0.5f), f32Bits(0.3f)})});
        outputs.push_back(outputOf(uint32_t(outputs.size()), input + 1, true, depth));
    }
    const std::vector<Both> rendered = renderGraph(nodes, outputs);
    ASSERT_EQ(rendered.size(), 2u);
    expectPixel(rendered[0].cpu, 5, 5, {26 / 255.0, 51 / 255.0, 75 / 255.0, 1.0}, kStep8, "CPU at 8 bits");
    expectPixel(rendered[0].gpu, 5, 5, {0.0, 0.0, 0.0, 1.0}, kStep8, "GPU at 8 bits");
    const Difference eightBit = differenceOf(rendered[0].cpu, rendered[0].gpu, kStep8);
    report("HSL at 8 bits", eightBit);
    EXPECT_NEAR(eightBit.largest, 75 / 255.0, kStep8 + kEpsilon) << describe(eightBit);
    // Float: the float kernel and the GPU program compute alike, and both
    // take the lightness to 0 here.
    const Difference floats = differenceOf(rendered[1].cpu, rendered[1].gpu, kFloatBound);
    report("HSL in float", floats);
    EXPECT_LE(floats.largest, kFloatBound) << describe(floats);
    expectPixel(rendered[1].cpu, 5, 5, {0.0, 0.0, 0.0, 1.0}, kFloatBound, "CPU in float");
}

// The packed kernel is an approximation besides: it turns hue in 1/256 of
// a turn, steps within a sector by about q x 21/128 for q / 6, and builds
// the channels from ramps of those steps. Where the offsets no longer
// differ, saturation 1 over colours saturated 0.52 or more (the packed
// kernel's S + 127 and the float kernel's S + 1 both reach full
// saturation), its 8-bit result still lies up to 9/255 from the float
// kernel's result, and from the GPU engines', on the stepped program
// image's colours.
TEST_P(CpuGpuDifferenceTest, EightBitHslApproximatesHueOnTheCpuWhereTheOffsetsSaturate) {
    programs::Functions functions;
    std::vector<NodeSpec> nodes = {
        programs::program(programs::kColourProgram, 6, 0, {}, functions.add(programs::steppedPattern(true)))};
    for (const uint32_t depth : {0u, 3u})
        nodes.push_back({assemblyNodeWord(binary::FilterKind_Hsl, 6, 6, depth, 1 | 1 << 2 | 1 << 4),
                         words({0, f32Bits(0.5f), f32Bits(1.0f), f32Bits(0.5f)})});
    const std::vector<Both> rendered = renderGraph(
        nodes, {outputOf(0, 0, true, 0), outputOf(1, 1, true, 0), outputOf(2, 2, true, 3)}, functions.blobs);
    ASSERT_EQ(rendered.size(), 3u);
    double fromFloat = 0, fromGpu = 0;
    uint32_t saturated = 0;
    for (uint32_t p = 0; p < 64 * 64; ++p) {
        const std::vector<double> in = pixelOf(rendered[0].cpu, 0, p);
        const double most = std::max({in[0], in[1], in[2]}), least = std::min({in[0], in[1], in[2]});
        const double lightness = (most + least) / 2;
        if (most - least < 0.52 * (1 - std::fabs(1 - 2 * lightness))) continue;
        ++saturated;
        const std::vector<double> packed = pixelOf(rendered[1].cpu, 0, p), gpu = pixelOf(rendered[1].gpu, 0, p),
                                  floats = pixelOf(rendered[2].cpu, 0, p);
        for (size_t c = 0; c < 4; ++c) {
            fromFloat = std::max(fromFloat, std::fabs(packed[c] - std::round(std::clamp(floats[c], 0.0, 1.0) * 255) / 255));
            fromGpu = std::max(fromGpu, std::fabs(packed[c] - gpu[c]));
        }
    }
    std::printf("[cpu-gpu] 8-bit HSL where the offsets saturate (%u pixels): %.2f steps from the float kernel, %.2f "
                "from the GPU\n",
                saturated, fromFloat / kStep8, fromGpu / kStep8);
    EXPECT_GT(saturated, 1500u);
    EXPECT_NEAR(fromFloat, 9 * kStep8, kStep8 + kEpsilon);
    EXPECT_NEAR(fromGpu, 9 * kStep8, kStep8 + kEpsilon);
}

// Emboss at 8 bits: the CPU kernel's slope is a 16-bit high multiply of
// the 15-bit height difference by Fx = 256 fx, and its colour term a
// second high multiply, both truncating; the GPU program adds the float
// slope and rounds once. A light from the left (angle 0) with intensity 1
// gives fx = 1/4 at 64 pixels: a height step of n/255 then adds n/4 on the
// GPU, and ((2 ((L x 64) >> 16)) x 257 x 255) >> 16 on the CPU, L the
// 15-bit height step (floor of the shift for a falling step). The CPU's
// highlight comes out up to 3/255 lower and its shadow up to 1/255
// shallower; only the two edge columns differ.
TEST_P(CpuGpuDifferenceTest, EightBitEmbossHighlightsUpToThreeStepsLessOnTheCpu) {
    const Layout layout{true, 6, 6, 0};
    const uint32_t base = 102; // 0.4: no conversion tie on any engine
    double largest = 0;
    for (const uint32_t n : {64u, 128u, 191u, 255u}) {
        std::vector<NodeSpec> graph =
            rectangleSources(layout, {0.4f, 0.4f, 0.4f, 1}, {0.4f, 0.4f, 0.4f, 1}, 0.0f, float(n) / 255,
                             {columnEdge(16, 6), 0, columnEdge(48, 6), 0x8000});
        graph.push_back(embossNode(layout, 1.0f, 0.0f, {1, 1, 1, 1}, {0, 0, 0, 1}, 0).assemblyNode);
        const std::vector<Both> rendered = renderGraph(graph, {outputOf(0, 11, true, 0)});
        ASSERT_EQ(rendered.size(), 1u);
        const Difference d = differenceOf(rendered[0].cpu, rendered[0].gpu, 0);
        report("emboss, height step " + std::to_string(n) + "/255", d);
        SCOPED_TRACE("height step " + std::to_string(n) + "/255: " + describe(d));
        const int32_t rise = int32_t(std::lround(n * 32767.0 / 255)), fall = -rise;
        const auto cpuTerm = [](int32_t step) {
            const int32_t s = (step * 64) >> 16;
            return (2 * std::abs(s) * 257 * 255) >> 16;
        };
        const double gpuTerm = std::round(n / 4.0);
        const auto grey = [](double byte) { return std::vector<double>{byte / 255, byte / 255, byte / 255, 1.0}; };
        for (const uint32_t y : {0u, 37u, 63u}) {
            expectPixel(rendered[0].cpu, 16, y, grey(base + cpuTerm(rise)), 0, "CPU highlight");
            expectPixel(rendered[0].gpu, 16, y, grey(base + gpuTerm), 0, "GPU highlight");
            expectPixel(rendered[0].cpu, 48, y, grey(base - cpuTerm(fall)), 0, "CPU shadow");
            expectPixel(rendered[0].gpu, 48, y, grey(base - gpuTerm), 0, "GPU shadow");
            expectPixel(rendered[0].cpu, 30, y, grey(base), 0, "CPU flat");
            expectPixel(rendered[0].gpu, 30, y, grey(base), 0, "GPU flat");
        }
        for (const uint32_t column : d.columnsBeyond) EXPECT_TRUE(column == 16 || column == 48) << column;
        largest = std::max(largest, d.largest);
    }
    EXPECT_NEAR(largest, 3 * kStep8, kEpsilon);
}

// Pattern shapes 15 and 16 add a level p to their profile. The CPU's colour
// kernels add it to the profile before the colour applies, so the level is
// coloured; the GPU programs add it after. Shape 16 (hemisphere) adds it
// over the instance's whole box on the CPU, only inside the disc on the
// GPU.
TEST_P(CpuGpuDifferenceTest, PatternShapeOffsetsAreColouredOnTheCpu) {
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    Bytes blobs;
    const float level = 0.25f;
    // Node 0: shape 15 in colour (0.2, 0.5, 1, 1); node 1: shape 16 in grey
    // of intensity 0.5. One instance each, half the image wide, centred.
    PatternTestNode colour;
    colour.colour = true;
    colour.bitDepth = 0;
    colour.background = {0, 0, 0, 1};
    const PatternTestTree ramp{{shapePlacement(15, false, patternParameters({0.2f, 0.5f, 1.0f, 1.0f}, 0.5f, 0, level))}};
    nodes.push_back(patternDefinition(colour, &ramp, blobs));
    outputs.push_back(outputOf(0, 0, true, 0));
    PatternTestNode grey;
    grey.bitDepth = 0;
    const PatternTestTree hemisphere{{shapePlacement(16, false, patternParameters({0.5f, 0.5f, 0.5f, 0.5f}, 0.5f, 0, level))}};
    nodes.push_back(patternDefinition(grey, &hemisphere, blobs));
    outputs.push_back(outputOf(1, 1, false, 0));
    const std::vector<Both> rendered = renderGraph(nodes, outputs, blobs);
    ASSERT_EQ(rendered.size(), 2u);

    // Shape 15 inside the square: the CPU gives min(P + p, 1) c, the GPU
    // P c + p; where P + p stays below 1 they differ by p (1 - c) per
    // channel: 0.2, 0.125 and 0 here. Where the CPU's sum reaches 1 the
    // difference grows towards p.
    const Difference ramped = differenceOf(rendered[0].cpu, rendered[0].gpu, kStep8);
    report("pattern shape 15", ramped);
    const std::vector<double> cpuRamp = pixelOf(rendered[0].cpu, 0, 24 * 64 + 22);
    const std::vector<double> gpuRamp = pixelOf(rendered[0].gpu, 0, 24 * 64 + 22);
    const std::array<double, 3> ink = {0.2, 0.5, 1.0};
    for (uint32_t c = 0; c < 3; ++c)
        EXPECT_NEAR(gpuRamp[c] - cpuRamp[c], level * (1 - ink[c]), kStep8 + kEpsilon) << "channel " << c;
    EXPECT_NEAR(ramped.largest, 63 * kStep8, kStep8 + kEpsilon) << describe(ramped);
    EXPECT_EQ(ramped.pixelsBeyond, 32u * 32u) << describe(ramped);
    // Shape 16: outside the disc and inside its box the CPU has lifted the
    // background by p, the GPU not at all. The box's corners show it.
    const Difference lifted = differenceOf(rendered[1].cpu, rendered[1].gpu, kStep8);
    report("pattern shape 16", lifted);
    EXPECT_NEAR(lifted.largest, 64 * kStep8, kStep8 + kEpsilon) << describe(lifted);
    // The box (32 x 32) less the disc (about 804 pixels), less the rim
    // where the profile is already near 0: 212 pixels, held within 4.
    EXPECT_NEAR(double(lifted.pixelsBeyond), 212.0, 4.0) << describe(lifted);
    const std::vector<double> cpuCorner = pixelOf(rendered[1].cpu, 0, 17 * 64 + 17);
    const std::vector<double> gpuCorner = pixelOf(rendered[1].gpu, 0, 17 * 64 + 17);
    EXPECT_NEAR(cpuCorner[0], level, 2 * kStep8);
    EXPECT_NEAR(gpuCorner[0], 0.0, kStep8);
    // Away from every box both are the background.
    expectPixel(rendered[1].cpu, 2, 2, {0.0}, 0, "CPU");
    expectPixel(rendered[1].gpu, 2, 2, {0.0}, 0, "GPU");
}

// A pattern instance crossing the left or top edge of a pattern that does
// not wrap: the CPU engine writes its rows above row 0 at their places
// modulo the height, at the bottom of the image, as its splat kernels
// address rows; it writes the columns left of column 0 at their places
// modulo the width, on the right, by its own choice of how to schedule
// them (its kernels address columns modulo the width too). The GPU clips
// both. Everything else agrees.
TEST_P(CpuGpuDifferenceTest, PatternInstancesPastTheLeftAndTopEdgesReappearOnlyOnTheCpu) {
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    Bytes blobs;
    PatternTestNode node;
    node.bitDepth = 0;
    // A square (shape 0) a quarter of the image wide, centred 0.45 to the
    // left of the image's centre: it covers x from -0.075 to 0.175 of the
    // width. The second node moves it up instead.
    for (const bool up : {false, true}) {
        const PatternTestTree square{{shapePlacement(0, false, patternParameters({1, 1, 1, 1}, 0.25f, 0, 0,
                                                                                  up ? 0.0f : -0.45f, up ? -0.45f : 0.0f))}};
        outputs.push_back(outputOf(uint32_t(outputs.size()), uint32_t(nodes.size()), false, 0));
        nodes.push_back(patternDefinition(node, &square, blobs));
    }
    const std::vector<Both> rendered = renderGraph(nodes, outputs, blobs);
    ASSERT_EQ(rendered.size(), 2u);
    for (const bool up : {false, true}) {
        const Both& both = rendered[up ? 1 : 0];
        const Difference d = differenceOf(both.cpu, both.gpu, kStep8);
        report(up ? "pattern past the top edge" : "pattern past the left edge", d);
        SCOPED_TRACE(std::string(up ? "up: " : "left: ") + describe(d));
        EXPECT_NEAR(d.largest, 1.0, kStep8);
        EXPECT_NEAR(double(d.pixelsBeyond), 64.0, 2.0);
        // The part past the edge (0.075 of 64 pixels: 4.8, the square's
        // edge at -4.8 rounding to -4) lands in the last 4 lines.
        const std::vector<uint32_t>& lines = up ? d.rowsBeyond : d.columnsBeyond;
        EXPECT_EQ(lines, (std::vector<uint32_t>{60, 61, 62, 63}));
        // On the GPU those lines are the background.
        const uint32_t x = up ? 32 : 63, y = up ? 63 : 32;
        EXPECT_NEAR(pixelOf(both.gpu, 0, y * 64 + x)[0], 0.0, kStep8);
        EXPECT_NEAR(pixelOf(both.cpu, 0, y * 64 + x)[0], 1.0, kStep8);
    }
}

// The axis lookup reading an 8-bit grey image the graph computed: the GPU
// holds that image in 8 bits, the CPU in 15, and the lookup multiplies the
// difference by the rows (or columns) it steps across, up to 63 on 64
// pixels. Drawn at 16 bits the same grey image gives agreeing lookups.
TEST_P(CpuGpuDifferenceTest, AxisLookupsOfAnEightBitGreyImageReadWiderPositionsOnTheCpu) {
    std::vector<Difference> differences;
    for (const uint32_t greyDepth : {0u, 1u}) {
        const Layout layout{true, 6, 6, 0};
        const Layout grey{false, 6, 6, greyDepth};
        programs::Functions functions;
        std::vector<NodeSpec> nodes;
        for (uint32_t i = 0; i < 4; ++i) nodes.push_back(uniform(layout, {0.2f * float(i), 0.5f, 0.3f, 1.0f}));
        nodes.push_back(programs::program(programs::kColourProgram, 6, 0, {},
                                          functions.add(programs::steppedPattern(true))));
        for (uint32_t i = 0; i < 4; ++i) nodes.push_back(uniform(grey, {0.2f * float(i), 0, 0, 1}));
        nodes.push_back(programs::program(programs::kGreyProgram, 6, greyDepth, {},
                                          functions.add(programs::steppedPattern(false))));
        nodes.push_back(uniform(grey, {0.5f, 0, 0, 1}));
        std::vector<OutputSpec> outputs;
        for (const auto& [axis, position] : {std::pair{0u, 0.3f}, std::pair{1u, 0.75f}}) {
            outputs.push_back(outputOf(uint32_t(outputs.size()), uint32_t(nodes.size()), true, 0));
            nodes.push_back(axisLookupNode(layout, axis, position, false).assemblyNode);
        }
        const std::vector<Both> rendered = renderGraph(nodes, outputs, functions.blobs);
        ASSERT_EQ(rendered.size(), 2u);
        Difference widest;
        for (const Both& both : rendered) {
            const Difference d = differenceOf(both.cpu, both.gpu, kStep8);
            if (d.largest > widest.largest) widest = d;
        }
        differences.push_back(widest);
    }
    report("axis lookup of 8-bit grey", differences[0]);
    report("axis lookup of 16-bit grey", differences[1]);
    SCOPED_TRACE("8-bit grey: " + describe(differences[0]) + "; 16-bit grey: " + describe(differences[1]));
    EXPECT_NEAR(differences[0].largest, 7 * kStep8, kStep8 + kEpsilon);
    EXPECT_NEAR(double(differences[0].pixelsBeyond), 184.0, 4.0);
    EXPECT_LE(differences[1].largest, kStep8 + kEpsilon);
}

// Slope blur at 8 bits: the CPU kernel takes its six samples at the
// nearest pixel of rounded positions, the GPU program (and the CPU's float
// kernel) filters them bilinearly. Across the program image's hard steps
// one sample can move by the step's whole height, a sixth of it in the
// mean. In float both filter, the CPU with 8-bit weights at 1/256 pixel
// positions, and lie up to 1.77 steps of 8 bits apart.
TEST_P(CpuGpuDifferenceTest, EightBitSlopeBlurSamplesTheNearestPixelOnTheCpu) {
    std::vector<Difference> differences;
    for (const uint32_t depth : {0u, 3u}) {
        const Layout layout{true, 6, 6, depth};
        const Layout grey{false, 6, 6, depth};
        programs::Functions functions;
        std::vector<NodeSpec> nodes;
        for (uint32_t i = 0; i < 4; ++i) nodes.push_back(uniform(layout, {0.2f * float(i), 0.5f, 0.3f, 1.0f}));
        nodes.push_back(programs::program(programs::kColourProgram, 6, depth, {},
                                          functions.add(programs::steppedPattern(true))));
        for (uint32_t i = 0; i < 4; ++i) nodes.push_back(uniform(grey, {0.2f * float(i), 0, 0, 1}));
        nodes.push_back(programs::program(programs::kGreyProgram, 6, depth == 0 ? 1 : depth, {},
                                          functions.add(programs::steppedPattern(false))));
        nodes.push_back(uniform(grey, {0.5f, 0, 0, 1}));
        nodes.push_back(slopeBlurNode(layout, 0.03f, 0.0f, 3).assemblyNode);
        const std::vector<Both> rendered = renderGraph(nodes, {outputOf(0, 11, true, depth)}, functions.blobs);
        ASSERT_EQ(rendered.size(), 1u);
        differences.push_back(differenceOf(rendered[0].cpu, rendered[0].gpu, kStep8));
    }
    report("slope blur at 8 bits", differences[0]);
    report("slope blur in float", differences[1]);
    SCOPED_TRACE("8-bit: " + describe(differences[0]) + "; float: " + describe(differences[1]));
    EXPECT_NEAR(differences[0].largest, 18 * kStep8, kStep8 + kEpsilon);
    EXPECT_NEAR(differences[0].mean, 0.17 * kStep8, 0.01 * kStep8);
    EXPECT_NEAR(double(differences[0].pixelsBeyond), 127.0, 4.0);
    EXPECT_NEAR(differences[1].largest, 1.77 * kStep8, 0.05 * kStep8);
}

// Vector drawing: the CPU rasteriser skips line strips (command 2), the GPU
// draws them; both fill triangle strips, deciding pixels whose centres lie
// exactly on an edge each by its own rule (the CPU's 16.16 pixel-centre
// rule, the graphics API's tie rule and sub-pixel snapping).
TEST_P(CpuGpuDifferenceTest, LineStripsAreDrawnOnlyOnTheGpuAndEdgeTiesFallApart) {
    const Layout layout{false, 6, 6, 0};
    const auto point = [](Bytes& list, double x, double y) {
        appendU16(list, uint16_t(std::lround(x * 65535)));
        appendU16(list, uint16_t(std::lround(y * 65535)));
    };
    const auto command = [](Bytes& list, uint32_t type, uint32_t operand) { appendU32(list, type | operand << 3); };
    // Drawing 0: a white horizontal line strip a quarter pixel below the
    // centres of row 20, from x = 6.3 to 57.3 pixels (no end on a tie, so
    // that both graphics APIs' line rules give columns 6 to 56). Drawing 1:
    // a triangle whose
    // two edges run exactly through pixel centres (x = 16.5 / 64 and
    // y = 40.5 / 64).
    Bytes blobs;
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    for (uint32_t drawing = 0; drawing < 2; ++drawing) {
        Bytes list;
        command(list, 3, 0xFFFFFF);
        if (drawing == 0) {
            command(list, 2, 2);
            point(list, 6.3 / 64, 20.75 / 64);
            point(list, 57.3 / 64, 20.75 / 64);
        } else {
            command(list, 1, 3);
            point(list, 16.5 / 64, 8.5 / 64);
            point(list, 16.5 / 64, 40.5 / 64);
            point(list, 52.25 / 64, 40.5 / 64);
        }
        command(list, 0, 0);
        const uint32_t at = appendBlob(blobs, list);
        outputs.push_back(outputOf(drawing, uint32_t(nodes.size()), false, 0));
        nodes.push_back({assemblyNodeWord(binary::FilterKind_VectorDrawing, 6, 6, 0, kValueInline << 1),
                         concat({words({at}), colourWords(layout, {0.2f, 0, 0, 1})})});
    }
    const std::vector<Both> rendered = renderGraph(nodes, outputs, blobs);
    ASSERT_EQ(rendered.size(), 2u);
    // The line: the CPU leaves the background everywhere, the GPU draws one
    // pixel per column it crosses: 51 pixels of row 20.
    const Difference line = differenceOf(rendered[0].cpu, rendered[0].gpu, kStep8);
    report("line strip", line);
    SCOPED_TRACE("line: " + describe(line));
    for (uint32_t p = 0; p < 64 * 64; ++p) ASSERT_NEAR(pixelOf(rendered[0].cpu, 0, p)[0], 0.2, kStep8) << p;
    EXPECT_NEAR(line.largest, 0.8, kStep8);
    EXPECT_EQ(line.pixelsBeyond, 51u);
    EXPECT_EQ(line.rowsBeyond, (std::vector<uint32_t>{20}));
    // The triangle: only pixels on its edges may differ, and some do.
    const Difference ties = differenceOf(rendered[1].cpu, rendered[1].gpu, kStep8);
    report("triangle edge ties", ties);
    SCOPED_TRACE("triangle: " + describe(ties));
    EXPECT_NEAR(double(ties.pixelsBeyond), 31.0, 3.0);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            if (x != 16 && y != 40) {
                EXPECT_NEAR(pixelOf(rendered[1].cpu, 0, y * 64 + x)[0], pixelOf(rendered[1].gpu, 0, y * 64 + x)[0],
                            kStep8 + kEpsilon)
                    << "off the tie lines, pixel (" << x << ", " << y << ")";
            }
}

// Gradient fills: the CPU rasteriser skips them (command 5) as it skips
// gradients (command 4), so a strip after one is painted in the current
// colour; the GPU fills it with the gradient. White, then a gradient from
// blue (0, 0, 255) to yellow (255, 255, 0) filling along x, and one strip
// over the whole output: white on the CPU engine, the ramp (r, r, 1 - r)
// on the GPU engines, so that every pixel differs, by 1 - r or r.
TEST_P(CpuGpuDifferenceTest, GradientFillsAreDrawnOnlyOnTheGpu) {
    const Layout layout{true, 6, 6, 0};
    Bytes list;
    appendU32(list, 3 | 0xFFFFFFu << 3);
    appendU32(list, 4 | 2u << 3); // two keys of 8 bytes: position, red, green, blue, alpha, padding
    appendU16(list, 0);
    list.insert(list.end(), {0, 0, 255, 255, 0, 0});
    appendU16(list, 65535);
    list.insert(list.end(), {255, 255, 0, 255, 0, 0});
    appendU32(list, 5); // gradient 0, spread mode 0; s = 1 x + 0 y + 0
    for (const float term : {1.0f, 0.0f, 0.0f}) appendU32(list, f32Bits(term));
    appendU32(list, 1 | 4u << 3);
    for (const uint16_t corner : {0, 0, 65535, 0, 0, 65535, 65535, 65535}) appendU16(list, corner);
    appendU32(list, 0);
    const Bytes blobs = list;
    const std::vector<Both> rendered =
        renderGraph({{assemblyNodeWord(binary::FilterKind_VectorDrawing + 1, 6, 6, 0, kValueInline << 1),
                      concat({words({kBlobOffset}), colourWords(layout, {0.2f, 0.2f, 0.2f, 1.0f})})}},
                    {outputOf(0, 0, true, 0)}, blobs);
    ASSERT_EQ(rendered.size(), 1u);
    const Difference d = differenceOf(rendered[0].cpu, rendered[0].gpu, kStep8);
    report("gradient fill", d);
    SCOPED_TRACE(describe(d));
    EXPECT_EQ(d.pixelsBeyond, 64u * 64u);
    EXPECT_NEAR(d.largest, 253 * kStep8, kStep8 + kEpsilon);
    for (const uint32_t y : {0u, 29u, 63u})
        for (uint32_t x = 0; x < 64; ++x) {
            // The 256-entry table sampled bilinearly at the pixel's centre.
            const double r = std::clamp((x + 0.5) / 64 * 256 - 0.5, 0.0, 255.0) / 255;
            expectPixel(rendered[0].cpu, x, y, {1.0, 1.0, 1.0, 1.0}, 0, "CPU");
            expectPixel(rendered[0].gpu, x, y, {r, r, 1 - r, 1.0}, 2 * kStep8, "GPU");
        }
}

// Node sizes are clamped on each engine to a range of its own: every side
// to 16 to 16384 pixels on the CPU engine (2^4 to 2^14), to 1 to the
// driver's largest texture side, at most 16384, on the OpenGL engine (16384
// on llvmpipe), to 1 to 8192 on the Vulkan engine whatever the device. Grey
// nodes one pixel high and 2^13, 2^14 and 2^15 wide (the largest the host
// sets), each one colour.
TEST_P(CpuGpuDifferenceTest, NodeSizesAreClampedToEachEnginesRange) {
    // The OpenGL twin's nodes are as wide as the OpenGL engine's, which
    // GpuEngineDifferenceTest holds against the Vulkan engine's.
    if (openGlTwin != nullptr) gpuEngine->setObserver(nullptr);
    struct Sizes {
        uint32_t log2Width;
        std::array<uint32_t, 2> cpu, openGl, vulkan; // width, height
    };
    const Sizes sizes[] = {{13, {8192, 16}, {8192, 1}, {8192, 1}},
                           {14, {16384, 16}, {16384, 1}, {8192, 1}},
                           {15, {16384, 16}, {16384, 1}, {8192, 1}}};
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    for (const Sizes& size : sizes) {
        outputs.push_back({uint32_t(outputs.size() + 1), imageOutput(KorvalithPixelFormat_L8, 1), uint32_t(nodes.size())});
        nodes.push_back(uniform(Layout{false, size.log2Width, 0, 0}, {0.25f, 0, 0, 1}));
    }
    const Bytes assembly = writeAssembly(AssemblySpec{9, 0, {graphOf(nodes, outputs)}});
    ASSERT_NO_FATAL_FAILURE(cpu->link(assembly));
    ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assembly));
    for (uint32_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE("a node 2^" + std::to_string(sizes[i].log2Width) + " pixels wide");
        ASSERT_EQ(cpu->host->render(cpu->handle, {i}), 0u);
        ASSERT_EQ(gpuEngine->host->render(gpuEngine->handle, {i}), 0u);
        const RenderedOutput onCpu = cpu->host->takeOutput(cpu->handle, i);
        const RenderedOutput onGpu = gpuEngine->host->takeOutput(gpuEngine->handle, i);
        const std::array<uint32_t, 2>& gpuSize = onOpenGl() ? sizes[i].openGl : sizes[i].vulkan;
        for (const auto& [output, size, engine] :
             {std::tuple{&onCpu, sizes[i].cpu, "CPU"}, std::tuple{&onGpu, gpuSize, onOpenGl() ? "OpenGL" : "Vulkan"}}) {
            ASSERT_EQ(output->levels.size(), 1u) << engine;
            EXPECT_EQ(output->texture.width, size[0]) << engine;
            EXPECT_EQ(output->texture.height, size[1]) << engine;
            const RenderedLevel& level = output->levels[0];
            ASSERT_EQ(level.bytes.size(), size_t(size[0]) * size[1]) << engine;
            EXPECT_EQ(std::count(level.bytes.begin(), level.bytes.end(), uint8_t(64)), ptrdiff_t(level.bytes.size()))
                << engine << ": every pixel 0.25";
        }
    }
}

// Clears at an exact tie. A clear's channel c is scaled to c x 255 at 8
// bits and c x 65535 at 16 bits and in half floats, in single precision;
// every (k + 0.5)/255 and (k + 0.5)/65535 scales to exactly k + 0.5, and so
// do 0.1, 0.3, 0.5, 0.7 and 0.9 at both depths. The Vulkan engine stores
// such a channel as k, one step lower, wherever it clears: uniform
// colours, backgrounds (pattern, vector drawing) and a bitmap node's fill.
// The CPU engine rounds a colour's tie up (c x 255 + 0.5, truncated) and
// holds grey in 15 bits (0.5 is 16384, delivered as 32769 at 16 bits).
// llvmpipe's clears round an 8-bit tie to even and a 16-bit tie up; an
// 8-bit pattern node clears a 16-bit target first, so its background
// rounds up. In half floats the Vulkan rule takes 0.5 to the half below
// it, and both drivers' clears truncate to a half (0.7 gives 0.69971),
// where the CPU engine keeps 32-bit floats. Every other channel agrees.
// Steps of a format with `full` steps, on the 0..1 scale.
std::vector<double> scaled(double full, std::initializer_list<uint32_t> values) {
    std::vector<double> steps;
    for (const uint32_t value : values) steps.push_back(value / full);
    return steps;
}

// One clear of the table (its node is the graph's node of the same index):
// the output format it is delivered in and what each engine stores in
// every pixel.
struct ClearTie {
    const char* name;
    uint32_t format;
    std::vector<double> cpu, openGl, vulkan;
};

TEST_P(CpuGpuDifferenceTest, ClearTiesStoreOneStepLowerOnlyOnVulkan) {
    const Layout colour8{true, 4, 4, 0}, colour16{true, 4, 4, 1}, grey16{false, 4, 4, 1}, half{true, 4, 4, 2};
    const Four ties = {0.1f, 0.3f, 0.5f, 0.7f};
    std::vector<NodeSpec> nodes;
    std::vector<InputSpec> inputs;
    Bytes blobs;
    std::vector<ClearTie> table;
    const auto add = [&](NodeSpec node, ClearTie tie) {
        nodes.push_back(std::move(node));
        table.push_back(std::move(tie));
    };
    add(uniform(colour8, ties),
        {"uniform colour, 8 bits", KorvalithPixelFormat_RGBA8, scaled(255, {26, 77, 128, 179}),
         scaled(255, {26, 76, 128, 178}), scaled(255, {25, 76, 127, 178})});
    add(uniform(colour8, {0.9f, 0.5f, 0.2f, 1.0f}),
        {"uniform colour with channels that are no tie, 8 bits", KorvalithPixelFormat_RGBA8,
         scaled(255, {230, 128, 51, 255}), scaled(255, {230, 128, 51, 255}), scaled(255, {229, 127, 51, 255})});
    add(uniform(colour16, ties),
        {"uniform colour, 16 bits", KorvalithPixelFormat_RGBA16, scaled(65535, {6554, 19661, 32768, 45875}),
         scaled(65535, {6554, 19661, 32768, 45875}), scaled(65535, {6553, 19660, 32767, 45874})});
    add(uniform(colour16, {0.9f, 0.2f, float(1000.5 / 65535), 1.0f}),
        {"uniform colour with channels that are no tie, 16 bits", KorvalithPixelFormat_RGBA16,
         scaled(65535, {58982, 13107, 1001, 65535}), scaled(65535, {58982, 13107, 1001, 65535}),
         scaled(65535, {58981, 13107, 1000, 65535})});
    add(uniform(grey16, {0.5f, 0, 0, 1}),
        {"uniform grey, 16 bits", KorvalithPixelFormat_L16, scaled(65535, {32769}), scaled(65535, {32768}),
         scaled(65535, {32767})});
    add(uniform(half, {0.5f, 0.7f, 0.1f, 0.25f}),
        {"uniform colour in half floats", KorvalithPixelFormat_RGBA32F, {0.5, double(0.7f), double(0.1f), 0.25},
         {0.5, 0.69970703125, 0.0999755859375, 0.25}, {0.499755859375, 0.69970703125, 0.0999755859375, 0.25}});
    PatternTestNode pattern;
    pattern.colour = true;
    pattern.bitDepth = 0;
    pattern.log2Width = pattern.log2Height = 4;
    pattern.background = ties;
    add(patternDefinition(pattern, nullptr, blobs), {"pattern background", KorvalithPixelFormat_RGBA8,
                                                     scaled(255, {26, 77, 128, 179}), scaled(255, {26, 77, 128, 179}),
                                                     scaled(255, {25, 76, 127, 178})});
    // A drawing of no command over its background.
    const uint32_t list = appendBlob(blobs, Bytes(16, 0));
    add({assemblyNodeWord(binary::FilterKind_VectorDrawing + 1, 4, 4, 0, kValueInline << 1),
         concat({words({list}), colourWords(colour8, {0.9f, 0.5f, 0.1f, 0.3f})})},
        {"vector drawing background", KorvalithPixelFormat_RGBA8, scaled(255, {230, 128, 26, 77}),
         scaled(255, {230, 128, 26, 76}), scaled(255, {229, 127, 25, 76})});
    // A host image input with no image pushed: the bitmap node is its
    // input's default colour.
    inputs.push_back({100, KorvalithIOType_Image, {f32Bits(ties[0]), f32Bits(ties[1]), f32Bits(ties[2]), f32Bits(ties[3])}});
    add({assemblyNodeWord(binary::FilterKind_Bitmap + 1, 4, 4, 0, 0), words({100})},
        {"bitmap fill", KorvalithPixelFormat_RGBA8, scaled(255, {26, 77, 128, 179}), scaled(255, {26, 76, 128, 178}),
         scaled(255, {25, 76, 127, 178})});
    std::vector<OutputSpec> outputs;
    for (uint32_t i = 0; i < table.size(); ++i) outputs.push_back({i + 1, imageOutput(table[i].format, 1), i});

    const std::vector<Both> rendered = renderGraph(nodes, outputs, blobs, inputs);
    ASSERT_EQ(rendered.size(), table.size());
    for (uint32_t i = 0; i < table.size(); ++i) {
        const ClearTie& tie = table[i];
        SCOPED_TRACE(tie.name);
        const std::vector<double>& gpuWants = onOpenGl() ? tie.openGl : tie.vulkan;
        for (uint32_t p = 0; p < 16 * 16; ++p) {
            const std::vector<double> cpuHas = pixelOf(rendered[i].cpu, 0, p), gpuHas = pixelOf(rendered[i].gpu, 0, p);
            ASSERT_EQ(cpuHas.size(), tie.cpu.size());
            ASSERT_EQ(gpuHas.size(), gpuWants.size());
            for (size_t c = 0; c < tie.cpu.size(); ++c) {
                ASSERT_NEAR(cpuHas[c], tie.cpu[c], 1e-9) << "CPU pixel " << p << " channel " << c;
                ASSERT_NEAR(gpuHas[c], gpuWants[c], 1e-9)
                    << (onOpenGl() ? "OpenGL" : "Vulkan") << " pixel " << p << " channel " << c;
            }
        }
    }
}

// A hue turn widens Vulkan's step: the turned channels follow the
// differences between the input's channels, of which Vulkan's clear moved
// two of three. An 8-bit clear of (0.1, 0.6, 0.9) is (26, 153, 230) on the
// CPU engine and on OpenGL (both round these ties up) and (25, 153, 229)
// on Vulkan; an HSL node turning its hue by a quarter, in float, gives
// the same result on the CPU engine and on OpenGL, and one 2/255 away on
// Vulkan. (At 8 bits the CPU engine's packed HSL kernel has differences of
// its own.)
TEST_P(CpuGpuDifferenceTest, AHueTurnWidensVulkansClearTieToTwoSteps) {
    const Layout colour8{true, 4, 4, 0};
    const std::vector<Both> rendered =
        renderGraph({uniform(colour8, {0.1f, 0.6f, 0.9f, 1.0f}),
                     {assemblyNodeWord(binary::FilterKind_Hsl, 4, 4, 3, 1 | 1 << 2 | 1 << 4),
                      words({0, f32Bits(0.25f), f32Bits(0.5f), f32Bits(0.5f)})}},
                    {outputOf(0, 0, true, 0), outputOf(1, 1, true, 3)});
    ASSERT_EQ(rendered.size(), 2u);
    const double step = onOpenGl() ? 0.0 : kStep8;
    expectPixel(rendered[0].cpu, 7, 7, {26 / 255.0, 153 / 255.0, 230 / 255.0, 1.0}, 0, "CPU");
    expectPixel(rendered[0].gpu, 7, 7, {26 / 255.0 - step, 153 / 255.0, 230 / 255.0 - step, 1.0}, 0,
                onOpenGl() ? "OpenGL" : "Vulkan");
    const Difference turned = differenceOf(rendered[1].cpu, rendered[1].gpu, kStep8);
    report(onOpenGl() ? "hue turn after a clear tie, OpenGL" : "hue turn after a clear tie, Vulkan", turned);
    if (onOpenGl()) {
        EXPECT_LE(turned.largest, 1e-5) << describe(turned);
    } else {
        EXPECT_NEAR(turned.largest, 2 * kStep8, 0.05 * kStep8) << describe(turned);
        EXPECT_EQ(turned.pixelsBeyond, 16u * 16u) << describe(turned);
    }
}

// Image stamps sampled nearest, their edges and their texels' edges
// exactly on pixel centres (stamp_ties.h). At the tie every engine keeps
// to its own rule, pixel by pixel: the CPU engine draws the left column
// and top row of the first stamp and the top row of the second (78
// pixels), which the GPU engines leave, and reads the texel right of or
// below every other tie, where the GPU engines read either: OpenGL on
// llvmpipe as the CPU engine does, Vulkan on lavapipe 669 of them the
// other way (measured; each kind of pixel is counted apart and held within
// kTieSlack). Moved by an eighth of a pixel either way, all read the
// texels under the pixels and agree within one step.
TEST_P(CpuGpuDifferenceTest, ImageStampsOnPixelCentresReadTiesByEachEnginesRuleAndAgreeOffThem) {
    const stamps::StampGraph graph = stamps::stampGraph();
    const std::vector<Both> rendered = renderGraph(graph.nodes, graph.outputs, graph.blobs);
    ASSERT_EQ(rendered.size(), stamps::kShifts.size());
    const char* gpuName = onOpenGl() ? "OpenGL" : "Vulkan";
    for (uint32_t k = 0; k < stamps::kShifts.size(); ++k) {
        const double shift = stamps::kShifts[k];
        SCOPED_TRACE("stamps moved by " + std::to_string(shift) + " pixels");
        stamps::expectRule(rendered[k].cpu, stamps::Reader::Cpu, shift, "CPU");
        stamps::expectRule(rendered[k].gpu, stamps::Reader::Gpu, shift, gpuName);
        const Difference d = differenceOf(rendered[k].cpu, rendered[k].gpu, kStep8);
        report("image stamps moved by " + std::to_string(shift), d);
        if (shift != 0) {
            EXPECT_LE(d.largest, kStep8 + kEpsilon) << describe(d);
            continue;
        }
        const stamps::TieReads reads = stamps::tieReadsOf(rendered[k].cpu, rendered[k].gpu);
        std::printf("[cpu-gpu] image stamp ties on %s: %u pixels drawn by the CPU engine only (largest %.0f/255), %u "
                    "by the GPU engine only (%.0f/255), %u read from another texel (%.0f/255)\n",
                    gpuName, reads.firstOnly, reads.firstOnlyLargest * 255, reads.secondOnly,
                    reads.secondOnlyLargest * 255, reads.otherTexel, reads.otherTexelLargest * 255);
        // Every pixel apart is one of those, each a texel against the
        // background (up to the ramp's brightest channel) or against a
        // neighbouring texel (up to 30/255, the ramp's steepest step: blue
        // from texel (14, 14) to (15, 15)).
        EXPECT_EQ(d.pixelsBeyond, reads.firstOnly + reads.secondOnly + reads.otherTexel) << describe(d);
        EXPECT_EQ(reads.firstOnly, stamps::kCpuOnlyOnTheEdges);
        EXPECT_NEAR(reads.firstOnlyLargest, stamps::kBrightest, kStep8);
        if (onOpenGl()) {
            stamps::expectTieCount(reads.secondOnly, 0, "edge ties drawn by OpenGL only");
            stamps::expectTieCount(reads.otherTexel, 0, "ties OpenGL reads from another texel");
        } else {
            stamps::expectTieCount(reads.secondOnly, stamps::kVulkanOnlyOnTheEdges, "edge ties drawn by Vulkan only");
            stamps::expectTieCount(reads.otherTexel, stamps::kVulkanOtherTexel, "ties Vulkan reads from another texel");
            EXPECT_NEAR(reads.secondOnlyLargest, stamps::kBrightest, kStep8);
            EXPECT_NEAR(reads.otherTexelLargest, 30 * kStep8, kStep8 + kEpsilon);
        }
    }
}

// A colour transform of a grey input: grey 0.3, turned 30 degrees, over
// the background (0.2, 0.4, 0.6, 0.8). The CPU engine converts the grey
// image to colour, (g, g, g, 1), and writes the background colour where
// the turned image does not reach. The GPU programs read a one-channel
// input in image form, (g, g, g, g), alpha included. Outside it, the
// Vulkan program mixes in the background colour; the OpenGL engine samples
// the background as the sampler's border colour, which then passes the
// same channel selection: the background's red in all four components.
TEST_P(CpuGpuDifferenceTest, ColourTransformsOfAGreyInputKeepItsAlphaAndShowTheBackgroundByEngine) {
    const float turn = 0.5235988f; // 30 degrees
    const Transform t{{std::cos(turn), std::sin(turn), -std::sin(turn), std::cos(turn)},
                      {0, 0},
                      0,
                      true,
                      {0.2f, 0.4f, 0.6f, 0.8f}};
    const Layout colour{true, 6, 6, 3}, grey{false, 6, 6, 3};
    const std::vector<Both> rendered =
        renderGraph({uniform(grey, {0.3f, 0, 0, 1}),
                     {colour.word(binary::FilterKind_Transform2D, t.tiling), transformParameters(true, t, 0)}},
                    {outputOf(0, 1, true, 3)});
    ASSERT_EQ(rendered.size(), 1u);
    const char* gpuName = onOpenGl() ? "OpenGL" : "Vulkan";
    const std::vector<double> background = {0.2, 0.4, 0.6, 0.8}, cpuGrey = {0.3, 0.3, 0.3, 1.0},
                              gpuGrey = {0.3, 0.3, 0.3, 0.3};
    const std::vector<double> gpuBackground = onOpenGl() ? std::vector<double>{0.2, 0.2, 0.2, 0.2} : background;
    const auto near = [](const std::vector<double>& a, const std::vector<double>& b) {
        for (size_t c = 0; c < a.size(); ++c)
            if (std::fabs(a[c] - b[c]) > kEpsilon) return false;
        return true;
    };
    // The CPU engine's pixels are the turned image, the background, or
    // the rim between them, where the image fades into the background.
    uint32_t inside = 0, outside = 0, rim = 0;
    for (uint32_t p = 0; p < 64 * 64; ++p) {
        const std::vector<double> cpuPixel = pixelOf(rendered[0].cpu, 0, p), gpuPixel = pixelOf(rendered[0].gpu, 0, p);
        if (near(cpuPixel, cpuGrey)) {
            ++inside;
            EXPECT_TRUE(near(gpuPixel, gpuGrey)) << gpuName << " pixel " << p << " inside";
        } else if (near(cpuPixel, background)) {
            ++outside;
            EXPECT_TRUE(near(gpuPixel, gpuBackground)) << gpuName << " pixel " << p << " outside";
        } else {
            ++rim;
        }
    }
    std::printf("[cpu-gpu] colour transform of a grey input: %u pixels inside, %u outside, %u on the rim\n", inside,
                outside, rim);
    // Corners and centre, as the GPU engines' own comparison holds them.
    expectPixel(rendered[0].cpu, 0, 0, background, kEpsilon, "CPU");
    expectPixel(rendered[0].gpu, 0, 0, gpuBackground, kEpsilon, gpuName);
    expectPixel(rendered[0].cpu, 32, 32, cpuGrey, kEpsilon, "CPU");
    expectPixel(rendered[0].gpu, 32, 32, gpuGrey, kEpsilon, gpuName);
    EXPECT_EQ(inside, 3404u);
    EXPECT_EQ(outside, 584u);
    EXPECT_EQ(rim, 108u);
    const Difference d = differenceOf(rendered[0].cpu, rendered[0].gpu, kStep8);
    report("colour transform of a grey input", d);
    // Alpha 1 against 0.3 inside; on OpenGL the background's 0.8 against
    // 0.2 outside; the rim differs on both.
    EXPECT_NEAR(d.largest, 0.7, kEpsilon) << describe(d);
    EXPECT_EQ(d.pixelsBeyond, onOpenGl() ? 64u * 64u : inside + rim) << describe(d);
}

// Colour nodes reading a grey input. The CPU engine converts the grey
// image to colour before the node, (g, g, g, 1); the GPU passes read a
// one-channel input in image form, (g, g, g, g), so the grey is carried
// into alpha: levels and curves then map g where the CPU engine maps 1,
// and a text over the input keeps c + g (1 - c) at coverage c. A blur
// longer than two pixels sums blocks of its reduction strip, which the
// copy program fills with alpha 1, between edge taps in image form: its
// alpha lies between g and 1 by the taps' weights. A sheared directional
// blur over an image that tiles along the shear copies the input with alpha
// 1 first and agrees. Nodes that read the input with alpha 1 (blends),
// as a scalar (gradient and normal maps), through the copy program
// (drawings and patterns over the input) or as a program's colour sample
// agree, and neither engine stamps a grey image on a colour pattern. Each
// node reads the grey 0.3 (node 4) in float; the warps, emboss, slope blur,
// distance, axis lookup and shuffle take a grey rectangle (node 9) as their
// other input. The colour channels agree within a float step everywhere.
TEST_P(CpuGpuDifferenceTest, ColourNodesReadingAGreyInputCarryItIntoAlphaOnlyOnTheGpu) {
    constexpr float kGrey = 0.3f;
    const Layout colour{true, 6, 6, 3}, grey{false, 6, 6, 3};
    // The node numbers of warp_test_nodes.h: the image read at 4, the
    // second input at 9; the others only keep those numbers.
    std::vector<NodeSpec> nodes = {uniform(grey, {0, 0, 0, 1}),     uniform(grey, {1, 0, 0, 1}),
                                   uniform(grey, {0, 0, 0, 1}),     uniform(grey, {0, 0, 0, 1}),
                                   uniform(grey, {kGrey, 0, 0, 1}), uniform(grey, {0, 0, 0, 1}),
                                   uniform(grey, {0, 0, 0, 1}),     uniform(grey, {0, 0, 0, 1}),
                                   uniform(grey, {0, 0, 0, 1}),
                                   rectangle(grey, 0, 1, {columnEdge(20, 6), columnEdge(16, 6), columnEdge(44, 6),
                                                          columnEdge(40, 6)}),
                                   uniform(grey, {0.5f, 0, 0, 1})};
    constexpr uint32_t kImage = ColourPattern, kRectangle = GreyPattern;
    Bytes blobs;
    const auto blob = [&](const Bytes& bytes) { return appendBlob(blobs, bytes); };
    // What each engine's alpha is over the whole output: the CPU engine's
    // one value, the GPU's lowest and highest (the same where it is one
    // value); `alphaIsRed`: the GPU's alpha equals its red at every pixel.
    struct GreyRead {
        std::string name;
        NodeSpec node;
        double cpuAlpha, gpuLowest, gpuHighest;
        bool alphaIsRed = false;
    };
    constexpr double g = kGrey;
    std::vector<GreyRead> reads;
    const auto carried = [&](std::string name, NodeSpec node) {
        reads.push_back({std::move(name), std::move(node), 1, g, g});
    };
    const auto agreeing = [&](std::string name, NodeSpec node, double alpha) {
        reads.push_back({std::move(name), std::move(node), alpha, alpha, alpha});
    };
    const auto blur = [&](float intensity) {
        return NodeSpec{colour.word(binary::FilterKind_Blur, kValueInline << 2 | kValueInline << 4),
                        words({kImage, f32Bits(1.0f), f32Bits(1.0f), f32Bits(intensity)})};
    };
    const auto directionalBlur = [&](float intensity, float angle, uint32_t tiling) {
        return NodeSpec{colour.word(binary::FilterKind_DirectionalBlur, tiling | kValueInline << 2),
                        words({kValueInline | kValueInline << 2, kImage, f32Bits(1.0f), f32Bits(1.0f),
                               f32Bits(intensity), f32Bits(angle)})};
    };
    // Radius 2 pixels: one three-tap pass. Radius 4.5: each pixel sums 10
    // weights, of which the edge taps carry 2 (inside) to 6 (at the edge
    // columns, where the clamped window's part beyond the edge goes to
    // them): alpha (w g + 10 - w) / 10, 0.86 to 0.58.
    carried("blur of radius 2", blur(10.0f));
    reads.push_back({"blur of radius 4.5", blur(20.0f), 1, 0.58, 0.86});
    carried("directional blur shorter than a pixel", directionalBlur(1.0f, 0.1f, 0));
    reads.push_back({"directional blur along an axis", directionalBlur(20.0f, 0.0f, 0), 1, 0.58, 0.86});
    carried("sheared directional blur", directionalBlur(20.0f, 0.1f, 0));
    agreeing("sheared directional blur of a tiling image", directionalBlur(20.0f, 0.1f, 3), 1);
    carried("warp", warpNode(colour, 0.02f, 1, 1, 0, false).assemblyNode);
    carried("directional warp", directionalWarpNode(colour, 12.0f, 0.1f, 0.2f, 0, false).assemblyNode);
    carried("slope blur", slopeBlurNode(colour, 0.03f, 0.0f, 0).assemblyNode);
    carried("emboss", embossNode(colour, 5.0f, 0.1f, {0.9f, 0.8f, 0.7f, 1}, {0.1f, 0.2f, 0.3f, 1}, 0).assemblyNode);
    carried("sharpen keeping alpha", sharpenNode(colour, 1.5f, true, 0).assemblyNode);
    carried("axis lookup", axisLookupNode(colour, 0, 0.3f, false).assemblyNode);
    carried("distance with the seeds' colour", distanceNode(colour, 25.0f, 0, false, ColourPattern, 0).assemblyNode);
    {
        // Input 0 to 1 onto output 0.1 to 0.9: 0.1 + 0.8 g on the GPU.
        Bytes parameters = words({1 | 1 << 2 | 1 << 4 | 1 << 6 | 1 << 8, kImage});
        for (const float level : {0.0f, 1.0f, 0.5f, 0.1f, 0.9f})
            for (uint32_t c = 0; c < 4; ++c) appendU32(parameters, f32Bits(level));
        reads.push_back({"levels", {colour.word(binary::FilterKind_Levels), parameters}, 0.9, 0.1 + 0.8 * g,
                         0.1 + 0.8 * g});
    }
    {
        Bytes identity; // master, red, green, blue and alpha curves without keys
        for (uint32_t curve = 0; curve < 5; ++curve) appendU32(identity, 0);
        carried("curve", {colour.word(binary::FilterKind_Curve), words({kImage, 0, blob(identity)})});
    }
    carried("HSL", {assemblyNodeWord(binary::FilterKind_Hsl, 6, 6, 3, 1 | 1 << 2 | 1 << 4),
                    words({kImage, f32Bits(0.25f), f32Bits(0.5f), f32Bits(0.5f)})});
    // Red and blue from the grey image, green from the rectangle, alpha
    // from the grey image's fourth channel.
    carried("channel shuffle", {assemblyNodeWord(binary::FilterKind_ChannelShuffle, 6, 6, 3),
                                words({0 | 5u << 8 | 2u << 16 | 3u << 24, kImage, kRectangle})});
    {
        const std::vector<uint8_t> font = readTestFont();
        ASSERT_FALSE(font.empty());
        Bytes text, fontData;
        appendU32(text, 2);
        for (const unsigned char c : std::string("AV")) appendU32(text, c);
        appendU32(fontData, 0xF0F0);
        appendU32(fontData, uint32_t(font.size()));
        fontData.insert(fontData.end(), font.begin(), font.end());
        // Over node 4, text colour, position and size inline, centred; white
        // text, so that the GPU's alpha c + g (1 - c) equals its red.
        const uint32_t overInput = 3u << 2 | kValueInline << 4 | kValueInline << 6 | kValueInline << 8 | 1u << 12;
        reads.push_back({"text over the input",
                         {colour.word(binary::FilterKind_Text),
                          words({overInput, 0, blob(text), blob(fontData), kImage, f32Bits(1.0f), f32Bits(1.0f),
                                 f32Bits(1.0f), f32Bits(1.0f), f32Bits(0.0f), f32Bits(0.0f), f32Bits(0.5f)})},
                         1, g, 1, true});
    }
    const LinkedBlend add{true, 1, 0, false, 0.5f};
    agreeing("blend", {colour.word(binary::FilterKind_Blend), blendParameters(add, kImage, kRectangle)}, 1);
    {
        const std::vector<GradientKey> keys = {{0.1f, {0.2f, 0.3f, 0.4f, 1.0f}}, {0.9f, {0.5f, 0.6f, 0.1f, 0.7f}}};
        const uint32_t floatKeys = 4;
        agreeing("gradient map",
                 {colour.word(binary::FilterKind_GradientMap, floatKeys),
                  words({kImage, uint32_t(keys.size()), blob(gradientKeyBytes(keys, true, true, 0))})},
                 1.0 - 0.2 * 0.3 / 0.8);
    }
    agreeing("normal map", normalMapNode(colour, 1.0f, 3, false, 0).assemblyNode, 1);
    agreeing("vector drawing over the input",
             {colour.word(binary::FilterKind_VectorDrawing, 3u << 1), words({blob(Bytes(4, 0)), kImage})}, 1);
    {
        PatternTestNode over;
        over.colour = true;
        over.startNode = kImage;
        const PatternTestTree square{{shapePlacement(0, false, patternParameters({0.2f, 0.5f, 1.0f, 1.0f}, 0.25f))}};
        agreeing("pattern over the input", patternDefinition(over, &square, blobs), 1);
        PatternTestNode stamped;
        stamped.colour = true;
        stamped.background = {0.2f, 0.4f, 0.6f, 0.8f};
        stamped.images = {kImage};
        const PatternTestTree stamp{{imagePlacement(0, 0, patternParameters({1, 1, 1, 1}, 0.5f))}};
        agreeing("grey image stamped on a pattern", patternDefinition(stamped, &stamp, blobs, {kImage}), 0.8);
    }
    const uint32_t sampleColour = appendFunctionGraph(
        blobs, programs::sampler(programs::FunctionNodeType_SampleColor, false, 1, programs::FunctionValueType_Float4));
    agreeing("program sampling colour", programs::program(programs::kColourProgram, 6, 3, {kImage}, sampleColour), 1);

    std::vector<OutputSpec> outputs;
    for (const GreyRead& read : reads) {
        outputs.push_back(outputOf(uint32_t(outputs.size()), uint32_t(nodes.size()), true, 3));
        nodes.push_back(read.node);
    }
    const std::vector<Both> rendered = renderGraph(nodes, outputs, blobs);
    ASSERT_EQ(rendered.size(), reads.size());
    const char* gpuName = onOpenGl() ? "OpenGL" : "Vulkan";
    for (size_t i = 0; i < reads.size(); ++i) {
        const GreyRead& read = reads[i];
        SCOPED_TRACE(read.name);
        double colourApart = 0, alphaApart = 0, lowest = 2, highest = -1;
        uint32_t cpuOff = 0, redOff = 0;
        for (uint32_t p = 0; p < 64 * 64; ++p) {
            const std::vector<double> cpuPixel = pixelOf(rendered[i].cpu, 0, p),
                                      gpuPixel = pixelOf(rendered[i].gpu, 0, p);
            for (size_t c = 0; c < 3; ++c)
                colourApart = std::max(colourApart, std::fabs(cpuPixel[c] - gpuPixel[c]) /
                                                        std::max(1.0, std::fabs(cpuPixel[c])));
            alphaApart = std::max(alphaApart, std::fabs(cpuPixel[3] - gpuPixel[3]));
            lowest = std::min(lowest, gpuPixel[3]);
            highest = std::max(highest, gpuPixel[3]);
            cpuOff += std::fabs(cpuPixel[3] - read.cpuAlpha) > kEpsilon;
            redOff += read.alphaIsRed && std::fabs(gpuPixel[3] - gpuPixel[0]) > kFloatBound;
        }
        std::printf("[cpu-gpu] grey input, %s, on %s: colour %.2e apart; alpha CPU %.4f, GPU %.4f to %.4f, up to "
                    "%.4f apart\n",
                    read.name.c_str(), gpuName, colourApart, read.cpuAlpha, lowest, highest, alphaApart);
        EXPECT_LE(colourApart, kFloatBound);
        EXPECT_EQ(cpuOff, 0u) << "CPU pixels whose alpha is not " << read.cpuAlpha;
        EXPECT_NEAR(lowest, read.gpuLowest, kFloatBound) << gpuName;
        EXPECT_NEAR(highest, read.gpuHighest, kFloatBound) << gpuName;
        EXPECT_EQ(redOff, 0u) << gpuName << " pixels whose alpha is not their red";
    }
}

} // namespace

KORVALITH_GPU_AGREEMENT_SUITE(CpuGpuDifferenceTest);

} // namespace korvalith::testing
