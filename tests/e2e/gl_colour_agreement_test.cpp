// Colour graphs on both kinds of engine in one process: each package is
// linked for the CPU engine (id 19) and for the OpenGL engine (id 12), both
// engine libraries are loaded as a host loads them, and the outputs are
// taken through the exported C interface. After each output's channel
// order, the OpenGL engine's pixels agree with the CPU engine's: 8-bit
// within 1, 16-bit within 3 in the last place, float within 1e-5; its 8-bit
// mip levels are exact 2x2 reductions of the level above, and its 8-bit
// colour outputs carry channel order 198 (B, G, R, A).
// Two kinds of node are measured more loosely, because the two engines do
// not compute them the same way: a levels node with a power (the driver's
// pow is accurate to a few 1e-4 relative at large exponents), and HSL, whose
// GPU program keeps guard terms of 1/4096 in hue and saturation (up to 1e-3
// in the result), while the CPU engine
// passes an unchanged float image through and shifts 8-bit colours with
// its own packed integer kernel (so 8-bit HSL is not compared here).
#include "korvalith/engine_binary.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/e2e/warp_test_nodes.h"
#include "tests/support/gpu_harness/driver_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace korvalith::testing {
namespace {

constexpr uint32_t kDepths[] = {0, 1, 3}; // 8-bit, 16-bit, float
constexpr uint32_t kMipLevels = 3;
constexpr uint8_t kNaturalOrder = 0xE4;
constexpr uint8_t kBgraOrder = 198;

using Four = std::array<float, 4>;

uint32_t nodeWord(uint32_t kind, uint32_t bitDepth, uint32_t high = 0) {
    return assemblyNodeWord(kind, 5, 4, bitDepth, high); // 32 x 16
}

bool isGreyKind(uint32_t kind) {
    return kind == binary::FilterKind_Grayscale || kind == binary::FilterKind_UniformColor ||
           kind == binary::FilterKind_Levels;
}

uint32_t formatOf(uint32_t kind, uint32_t bitDepth) {
    const bool grey = isGreyKind(kind);
    switch (bitDepth) {
    case 0: return grey ? KorvalithPixelFormat_L8 : KorvalithPixelFormat_RGBA8;
    case 1: return grey ? KorvalithPixelFormat_L16 : KorvalithPixelFormat_RGBA16;
    default: return grey ? KorvalithPixelFormat_L32F : KorvalithPixelFormat_RGBA32F;
    }
}

// A graph of colour nodes, every node shown by an output of its own
// lossless format; 8-bit outputs ask for mip levels.
class ColourGraph {
public:
    uint32_t add(uint32_t kind, uint32_t bitDepth, uint32_t high, Bytes parameters, std::string name,
                 double slack = 0.0) {
        nodes_.push_back({nodeWord(kind, bitDepth, high), std::move(parameters)});
        const uint32_t node = uint32_t(nodes_.size() - 1);
        outputs_.push_back({node + 1, imageOutput(formatOf(kind, bitDepth), bitDepth == 0 ? kMipLevels : 1), node});
        names_.push_back(std::move(name));
        slack_.push_back(slack);
        return node;
    }
    // A node written whole, shown in the given format.
    uint32_t add(const NodeSpec& node, uint32_t format, uint32_t bitDepth, std::string name, double slack) {
        nodes_.push_back(node);
        const uint32_t index = uint32_t(nodes_.size() - 1);
        outputs_.push_back({index + 1, imageOutput(format, bitDepth == 0 ? kMipLevels : 1), index});
        names_.push_back(std::move(name));
        slack_.push_back(slack);
        return index;
    }
    uint32_t colour(uint32_t bitDepth, const Four& rgba) {
        return add(binary::FilterKind_UniformColor + 1, bitDepth, 1,
                   words({f32Bits(rgba[0]), f32Bits(rgba[1]), f32Bits(rgba[2]), f32Bits(rgba[3])}),
                   "uniform colour depth " + std::to_string(bitDepth));
    }
    uint32_t grey(uint32_t bitDepth, float value) {
        return add(binary::FilterKind_UniformColor, bitDepth, 1, words({f32Bits(value)}), "uniform grey depth " + std::to_string(bitDepth));
    }
    Bytes assembly() const {
        AssemblySpec assembly{9, 0, {graphOf(nodes_, outputs_)}};
        return writeAssembly(assembly);
    }
    const std::vector<OutputSpec>& outputs() const { return outputs_; }
    const std::string& name(uint32_t output) const { return names_[output]; }
    // Above zero: the tolerance of 16-bit and float outputs of the node.
    double slack(uint32_t output) const { return slack_[output]; }

private:
    std::vector<NodeSpec> nodes_;
    std::vector<OutputSpec> outputs_;
    std::vector<std::string> names_;
    std::vector<double> slack_;
};

uint32_t addGrayscale(ColourGraph& graph, uint32_t bitDepth, const float* weights, float background,
                      uint32_t input) {
    Bytes parameters = words({input});
    uint32_t high = 0;
    if (weights != nullptr) {
        high = 1 | 1 << 2; // weights and background inline
        for (uint32_t c = 0; c < 4; ++c) appendU32(parameters, f32Bits(weights[c]));
        appendU32(parameters, f32Bits(background));
    }
    return graph.add(binary::FilterKind_Grayscale, bitDepth, high, parameters,
                     "grayscale depth " + std::to_string(bitDepth));
}

uint32_t addShuffle(ColourGraph& graph, uint32_t bitDepth, const std::array<uint8_t, 4>& selectors, uint32_t a,
                    uint32_t b) {
    const uint32_t word = selectors[0] | selectors[1] << 8 | selectors[2] << 16 | uint32_t(selectors[3]) << 24;
    return graph.add(binary::FilterKind_ChannelShuffle, bitDepth, 0, words({word, a, b}),
                     "shuffle depth " + std::to_string(bitDepth));
}

uint32_t addLevels(ColourGraph& graph, bool colour, uint32_t bitDepth, const std::array<Four, 5>& groups, bool clamp,
                   uint32_t input) {
    const uint32_t inline5 = 1 | 1 << 2 | 1 << 4 | 1 << 6 | 1 << 8;
    Bytes parameters = words({inline5 | (clamp ? 0u : 1u << 10), input});
    bool power = false;
    for (uint32_t c = 0; c < (colour ? 4u : 1u); ++c) power |= groups[2][c] != 0.5f;
    for (const Four& group : groups)
        for (uint32_t c = 0; c < (colour ? 4u : 1u); ++c) appendU32(parameters, f32Bits(group[c]));
    return graph.add(binary::FilterKind_Levels + (colour ? 1 : 0), bitDepth, 0, parameters,
                     std::string(colour ? "colour" : "grey") + " levels depth " + std::to_string(bitDepth) +
                         (power ? " with a power" : ""),
                     power ? 5e-4 : 0.0);
}

uint32_t addHsl(ColourGraph& graph, uint32_t bitDepth, float hue, float saturation, float lightness, uint32_t input) {
    return graph.add(binary::FilterKind_Hsl, bitDepth, 1 | 1 << 2 | 1 << 4,
                     words({input, f32Bits(hue), f32Bits(saturation), f32Bits(lightness)}),
                     "hsl depth " + std::to_string(bitDepth), 2e-3);
}

// The channel values of one pixel in logical order (R, G, B, A or grey),
// as doubles on the 0..1 scale of fixed-point formats.
std::vector<double> pixelOf(const RenderedOutput& output, uint32_t level, uint32_t pixel) {
    const RenderedLevel& image = output.levels[level];
    const uint8_t* bytes = image.bytes.data() + uint64_t(pixel) * image.unitBytes;
    const uint32_t format = output.texture.pixelFormat;
    const bool grey = format == KorvalithPixelFormat_L8 || format == KorvalithPixelFormat_L16 ||
                      format == KorvalithPixelFormat_L32F;
    const uint32_t channels = grey ? 1 : 4;
    const uint32_t channelBytes = image.unitBytes / channels;
    const uint8_t order = output.texture.channelOrder == 0 ? kNaturalOrder : output.texture.channelOrder;
    std::vector<double> values(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t* at = bytes + (grey ? 0 : (order >> (2 * c) & 3)) * channelBytes;
        if (channelBytes == 1) {
            values[c] = *at / 255.0;
        } else if (channelBytes == 2) {
            uint16_t word;
            std::memcpy(&word, at, 2);
            values[c] = word / 65535.0;
        } else {
            float value;
            std::memcpy(&value, at, 4);
            values[c] = value;
        }
    }
    return values;
}

// On the 0..1 scale; float tolerances relative above 1.
double toleranceOf(uint32_t format, double slack) {
    const bool grey = format == KorvalithPixelFormat_L8 || format == KorvalithPixelFormat_L16 ||
                      format == KorvalithPixelFormat_L32F;
    switch (deliveredUnitBytes(format) / (grey ? 1 : 4)) {
    case 1: return 1.0 / 255.0 + 1e-9;
    case 2: return std::max(slack, 3.0 / 65535.0 + 1e-9);
    default: return std::max(slack, 1e-5);
    }
}

// Each byte of every lower 8-bit level is the rounded mean of the 2 x 2
// (or 2 x 1, 1 x 2) block above it.
void expectExactReductions(const RenderedOutput& output, const std::string& name) {
    for (uint32_t level = 1; level < output.levels.size(); ++level) {
        const RenderedLevel& above = output.levels[level - 1];
        const RenderedLevel& below = output.levels[level];
        const uint32_t unit = below.unitBytes;
        const uint32_t stepX = above.width > below.width ? 2 : 1, stepY = above.height > below.height ? 2 : 1;
        for (uint32_t y = 0; y < below.height; ++y)
            for (uint32_t x = 0; x < below.width; ++x)
                for (uint32_t b = 0; b < unit; ++b) {
                    uint32_t sum = 0;
                    for (uint32_t dy = 0; dy < stepY; ++dy)
                        for (uint32_t dx = 0; dx < stepX; ++dx)
                            sum += above.bytes[((y * stepY + dy) * above.width + x * stepX + dx) * unit + b];
                    const uint32_t count = stepX * stepY;
                    const uint32_t expected = count == 4 ? (sum + 1) >> 2 : count == 2 ? sum >> 1 : sum;
                    ASSERT_EQ(below.bytes[(y * below.width + x) * unit + b], expected)
                        << name << " level " << level << " at " << x << "," << y << " byte " << b;
                }
    }
}

// Both engine libraries stay loaded, and the OpenGL engine keeps one
// context, for the whole process: releasing the context would close the
// display and unload Mesa's driver, whose own blocks LeakSanitizer could
// then no longer attribute to it.
class GlColourAgreementTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gpu::useSoftwareDriverDefaults();
        xServerUp = gpu::useTestXServer();
    }
    void SetUp() override {
        ASSERT_TRUE(xServerUp) << "the run's Xvfb is not up";
        static const EngineLibrary* const cpuLibrary = new EngineLibrary("libkorvalith_sse2_blend.so");
        static const EngineLibrary* const glLibrary = new EngineLibrary("libkorvalith_ogl3_blend.so");
        ASSERT_TRUE(cpuLibrary->loaded()) << cpuLibrary->error();
        ASSERT_TRUE(glLibrary->loaded()) << glLibrary->error();
        static KorvalithDevice_ platform{};
        static LinkedEngine* const glEngine = new LinkedEngine(glLibrary->functions(), KorvalithEngineID_ogl3);
        cpu = std::make_unique<LinkedEngine>(cpuLibrary->functions(), KorvalithEngineID_sse2);
        gl = glEngine;
        ASSERT_NO_FATAL_FAILURE(cpu->open());
        ASSERT_NO_FATAL_FAILURE(gl->open(&platform));
    }
    void TearDown() override {
        if (gl != nullptr) gl->closeLinked();
        if (cpu != nullptr) cpu->close();
    }

    // Links and renders the graph on both engines and compares every output.
    void renderAndCompare(const ColourGraph& graph) {
        const Bytes assembly = graph.assembly();
        ASSERT_NO_FATAL_FAILURE(cpu->link(assembly));
        ASSERT_NO_FATAL_FAILURE(gl->link(assembly));
        for (uint32_t i = 0; i < graph.outputs().size(); ++i) {
            const std::string& name = graph.name(i);
            ASSERT_EQ(cpu->host->render(cpu->handle, {i}), 0u) << name;
            ASSERT_EQ(gl->host->render(gl->handle, {i}), 0u) << name;
            const RenderedOutput expected = cpu->host->takeOutput(cpu->handle, i);
            const RenderedOutput actual = gl->host->takeOutput(gl->handle, i);
            ASSERT_FALSE(expected.levels.empty()) << name;
            ASSERT_EQ(actual.levels.size(), expected.levels.size()) << name << ": the OpenGL engine gave no output";
            EXPECT_EQ(actual.texture.width, expected.texture.width) << name;
            EXPECT_EQ(actual.texture.height, expected.texture.height) << name;
            EXPECT_EQ(actual.texture.pixelFormat, expected.texture.pixelFormat) << name;
            if (actual.texture.pixelFormat == KorvalithPixelFormat_RGBA8) {
                EXPECT_EQ(actual.texture.channelOrder, kBgraOrder) << name;
            }
            expectAgreement(expected, actual, toleranceOf(expected.texture.pixelFormat, graph.slack(i)), name);
            if (deliveredUnitBytes(actual.texture.pixelFormat) <= 4 &&
                actual.texture.pixelFormat != KorvalithPixelFormat_L16 &&
                actual.texture.pixelFormat != KorvalithPixelFormat_L32F)
                expectExactReductions(actual, name);
        }
    }

    static void expectAgreement(const RenderedOutput& expected, const RenderedOutput& actual, double tolerance,
                                const std::string& name) {
        for (uint32_t level = 0; level < expected.levels.size(); ++level) {
            ASSERT_EQ(actual.levels[level].bytes.size(), expected.levels[level].bytes.size()) << name;
            const uint32_t pixels = expected.levels[level].width * expected.levels[level].height;
            for (uint32_t p = 0; p < pixels; ++p) {
                const std::vector<double> want = pixelOf(expected, level, p), got = pixelOf(actual, level, p);
                for (uint32_t c = 0; c < want.size(); ++c) {
                    const double allowed = tolerance * std::max(1.0, std::fabs(want[c]));
                    ASSERT_LE(std::fabs(got[c] - want[c]), allowed)
                        << name << " level " << level << " pixel " << p << " channel " << c << ": " << got[c]
                        << " against " << want[c];
                }
            }
        }
    }

    static inline bool xServerUp = false;
    std::unique_ptr<LinkedEngine> cpu;
    LinkedEngine* gl = nullptr;
};

} // namespace

TEST_F(GlColourAgreementTest, UniformColoursAndGreys) {
    ColourGraph graph;
    for (const uint32_t depth : kDepths) {
        graph.colour(depth, {0.9f, 0.1f, 0.3f, 1.0f});
        graph.colour(depth, {0.2f, 0.75f, 0.5f, 0.6f});
        graph.colour(depth, {0.0f, 1.0f, 0.25f, 0.0f});
        graph.grey(depth, 0.5f);
        graph.grey(depth, 0.123f);
    }
    renderAndCompare(graph);
}

TEST_F(GlColourAgreementTest, GrayscaleShuffleLevelsAndHsl) {
    const float weights[4] = {0.5f, 0.3f, 0.15f, 0.25f};
    ColourGraph graph;
    for (const uint32_t depth : kDepths) {
        const uint32_t a = graph.colour(depth, {0.9f, 0.1f, 0.3f, 1.0f});
        const uint32_t b = graph.colour(depth, {0.2f, 0.75f, 0.5f, 0.6f});
        const uint32_t grey = graph.grey(depth, 0.4f);
        addGrayscale(graph, depth, nullptr, 0.0f, a);
        addGrayscale(graph, depth, weights, 0.2f, b);
        addShuffle(graph, depth, {0, 5, 2, 7}, a, b);
        addShuffle(graph, depth, {6, 1, 4, 3}, a, b);
        for (const bool clamp : {true, false}) {
            addLevels(graph, false, depth, {Four{0.2f}, Four{0.8f}, Four{0.5f}, Four{0.1f}, Four{0.9f}}, clamp, grey);
            addLevels(graph, false, depth, {Four{0.1f}, Four{0.7f}, Four{0.3f}, Four{0.0f}, Four{1.0f}}, clamp, grey);
            addLevels(graph, true, depth,
                      {Four{0.1f, 0.8f, 0.0f, 0.2f}, Four{0.9f, 0.3f, 1.0f, 0.6f}, Four{0.35f, 0.6f, 0.5f, 0.9f},
                       Four{0.0f, 0.1f, -0.2f, 0.0f}, Four{1.0f, 0.9f, 1.4f, 1.0f}},
                      clamp, a);
        }
        if (depth != 0) {
            addHsl(graph, depth, 0.5f, 0.5f, 0.5f, a);
            addHsl(graph, depth, 0.25f, 0.8f, 0.3f, b);
            addHsl(graph, depth, 0.9f, 0.1f, 0.7f, a);
        }
    }
    renderAndCompare(graph);
}


namespace {

// The filter nodes linked for both engines, over uniform inputs (the only
// images the OpenGL engine makes from a package so far): no slope, so the
// warps, emboss, sharpen and slope blur give their image input back, the
// normal map is flat, the axis lookup reads one colour and every pixel of
// a grey above one half is its own distance seed. The pattern sources of
// the test nodes are uniform here: node 4 a colour, node 9 a grey. Grey
// nodes that take the colour source are left out: the engines bring a
// colour image to grey differently (the CPU engine by its conversion, a
// GPU pass by its channel selection).
ColourGraph filterGraph(uint32_t depth) {
    ColourGraph graph;
    for (uint32_t i = 0; i < 5; ++i) graph.colour(depth, {0.9f, 0.1f + 0.1f * float(i), 0.3f, 0.8f});
    for (uint32_t i = 0; i < 6; ++i) graph.grey(depth, 0.3f + 0.1f * float(i));
    const Layout colour{true, 5, 4, depth}, grey{false, 5, 4, depth};
    const TestedNode nodes[] = {warpNode(colour, 0.02f, 1, 1, 3, false),
                                slopeBlurNode(colour, 0.03f, 0.3f, 0),
                                directionalWarpNode(colour, 12.0f, 0.1f, 0.2f, 3, false),
                                embossNode(colour, 5.0f, 0.1f, {0.9f, 0.8f, 0.7f, 1}, {0.1f, 0.2f, 0.3f, 1}, 3),
                                sharpenNode(colour, 1.5f, false, 3),
                                axisLookupNode(colour, 0, 0.3f, false),
                                distanceNode(colour, 15.0f, 0, true, ColourPattern, 2),
                                normalMapNode(grey, 1.0f, 3, false, 3),
                                distanceNode(grey, 10.0f, 0, false, NotNamed, 3)};
    for (const TestedNode& node : nodes) {
        const uint32_t kind = binary::FilterKind_Grayscale + (node.params.kind & 1);
        // The distance node is held to a PSNR in general; here, to the CPU
        // engine's float falloff, which carries the rounding of its 16-bit
        // seed coordinates (1 + 2^-16 at a seed).
        const double slack = binary::kindPair(node.params.kind) == binary::FilterKind_Distance ? 1e-4 : 0.0;
        graph.add(node.assemblyNode, formatOf(kind, depth), depth, node.name, slack);
    }
    return graph;
}

} // namespace

TEST_F(GlColourAgreementTest, FilterNodesOverUniformInputs8Bit) { renderAndCompare(filterGraph(0)); }

TEST_F(GlColourAgreementTest, FilterNodesOverUniformInputsFloat) { renderAndCompare(filterGraph(3)); }

} // namespace korvalith::testing
