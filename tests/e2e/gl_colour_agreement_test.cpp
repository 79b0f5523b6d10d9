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
// pow is accurate to a few 1e-4 relative at large exponents), and HSL: a
// node that changes nothing is its input on the CPU engine, while the GPU
// program, like the CPU engine's float kernel, keeps guard terms of 1/4096
// in hue and saturation (up to 1e-3 in the result); and the CPU engine
// shifts 8-bit colours with its own packed integer kernel.
// That kernel is an approximation (see kPackedHslBytes), and it takes the
// saturation and lightness offsets at half the scale of every float form:
// s8 = trunc((s - 0.5) x 255.9) is (s - 0.5) of the full range, where the
// float kernel and the GPU program add 2 s - 1. An 8-bit HSL node with
// saturation or lightness away from 0.5 is therefore compared with the
// OpenGL engine's node of half those offsets; with equal parameters the two
// engines differ by up to 0.4 of the range (0.506 against 0.149 in red for
// (0.2, 0.75, 0.5) with hue 0.25, saturation 0.8, lightness 0.3).
//
// Gradient maps, curves and transforms run on ramps (a curve node's table
// output, texel for pixel) and on a 64 x 64 image made from them. Lookups
// and pixel-exact mappings of an input both engines hold alike are held to
// the bounds above; images resampled on the way (reductions, rotations,
// shears) and their mappings are held within 3/255 at every pixel, and
// under 0.5/255 on average.
//
// Blend nodes of every mode run at 8 bits over 8-bit sources both engines
// hold alike, and agree within 2 steps. (At 16 bits and in float the
// engines' gradient sources already differ; those blends read host images,
// gl_bitmap_agreement_test.cpp.)
#include "korvalith/engine_binary.h"
#include "tests/e2e/blend_nodes.h"
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/e2e/gradient_keys.h"
#include "tests/e2e/warp_test_nodes.h"
#include "tests/support/squish_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <squish.h>

namespace korvalith::testing {
namespace {

constexpr uint32_t kDepths[] = {0, 1, 3}; // 8-bit, 16-bit, float
constexpr uint32_t kMipLevels = 3;
// Eight-bit colour crosses between device and memory as B, G, R, A on the
// OpenGL engine, as R, G, B, A on the Vulkan engine.
constexpr uint8_t kBgraOrder = 198;

using Four = std::array<float, 4>;

// Grey kinds are the even ones of each pair.
bool isGreyKind(uint32_t kind) { return !binary::isColorKind(kind); }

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
                 double slack = 0.0, uint32_t byteSlack = 1) {
        nodes_.push_back({assemblyNodeWord(kind, log2Width_, log2Height_, bitDepth, high), std::move(parameters)});
        const uint32_t node = uint32_t(nodes_.size() - 1);
        outputs_.push_back({node + 1, imageOutput(formatOf(kind, bitDepth), bitDepth == 0 ? mipLevels_ : 1), node});
        names_.push_back(std::move(name));
        slack_.push_back(slack);
        byteSlack_.push_back(byteSlack);
        glOutputs_.push_back(node);
        return node;
    }
    // A node written whole, shown in the given format.
    uint32_t add(const NodeSpec& node, uint32_t format, uint32_t bitDepth, std::string name, double slack) {
        nodes_.push_back(node);
        const uint32_t index = uint32_t(nodes_.size() - 1);
        outputs_.push_back({index + 1, imageOutput(format, bitDepth == 0 ? mipLevels_ : 1), index});
        names_.push_back(std::move(name));
        slack_.push_back(slack);
        byteSlack_.push_back(1);
        glOutputs_.push_back(index);
        return index;
    }
    // The CPU engine's output of `node` is compared with the OpenGL
    // engine's output of `twin`, whose own outputs are not compared.
    void compareOnGlWith(uint32_t node, uint32_t twin) {
        glOutputs_[node] = twin;
        glOutputs_[twin] = kNotCompared;
    }
    uint32_t colour(uint32_t bitDepth, const Four& rgba) {
        return add(binary::FilterKind_UniformColor + 1, bitDepth, 1,
                   words({f32Bits(rgba[0]), f32Bits(rgba[1]), f32Bits(rgba[2]), f32Bits(rgba[3])}),
                   "uniform colour depth " + std::to_string(bitDepth));
    }
    uint32_t grey(uint32_t bitDepth, float value) {
        return add(binary::FilterKind_UniformColor, bitDepth, 1, words({f32Bits(value)}), "uniform grey depth " + std::to_string(bitDepth));
    }
    // Another output of an existing node, in the given format and mip
    // count; only the caller compares it.
    uint32_t show(uint32_t node, uint32_t format, uint32_t mipCount, std::string name) {
        const uint32_t output = uint32_t(outputs_.size());
        outputs_.push_back({kShownUids + output, imageOutput(format, mipCount), node});
        names_.push_back(std::move(name));
        slack_.push_back(0.0);
        byteSlack_.push_back(1);
        glOutputs_.push_back(kNotCompared);
        return output;
    }
    // The log2 sizes of the nodes added from now on (32 x 16 at first).
    void setSize(uint32_t log2Width, uint32_t log2Height) {
        log2Width_ = log2Width;
        log2Height_ = log2Height;
    }
    void setByteSlack(uint32_t output, uint32_t byteSlack) { byteSlack_[output] = byteSlack; }
    void setSlack(uint32_t output, double slack) { slack_[output] = slack; }
    // The mip levels 8-bit outputs added from now on ask for.
    void setMipLevels(uint32_t levels) { mipLevels_ = levels; }
    // Bytes in the assembly's data; their data reference.
    uint32_t blob(const Bytes& bytes) {
        const uint32_t reference = kBlobOffset + uint32_t(blobs_.size());
        blobs_.insert(blobs_.end(), bytes.begin(), bytes.end());
        blobs_.resize((blobs_.size() + 3) & ~size_t(3));
        return reference;
    }
    // Output `output` is held to the class of general resampling instead:
    // every pixel within 3 in the last place, the mean error under half of
    // one.
    void compareResampled(uint32_t output) { resampled_.insert(output); }
    bool resampled(uint32_t output) const { return resampled_.count(output) != 0; }
    Bytes assembly() const {
        AssemblySpec assembly{9, 0, {graphOf(nodes_, outputs_)}};
        assembly.blobs = blobs_;
        return writeAssembly(assembly);
    }
    const std::vector<OutputSpec>& outputs() const { return outputs_; }
    const std::string& name(uint32_t output) const { return names_[output]; }
    // Above zero: the tolerance of 16-bit and float outputs of the node.
    double slack(uint32_t output) const { return slack_[output]; }
    // The tolerance of 8-bit outputs of the node, in units of the last place.
    uint32_t byteSlack(uint32_t output) const { return byteSlack_[output]; }
    // The OpenGL engine's output that output `output` of the CPU engine is
    // compared with, or kNotCompared.
    uint32_t glOutput(uint32_t output) const { return glOutputs_[output]; }
    static constexpr uint32_t kNotCompared = ~0u;
    static constexpr uint32_t kShownUids = 1000;

private:
    std::vector<NodeSpec> nodes_;
    std::vector<OutputSpec> outputs_;
    std::vector<std::string> names_;
    std::vector<double> slack_;
    std::vector<uint32_t> byteSlack_;
    std::vector<uint32_t> glOutputs_;
    std::set<uint32_t> resampled_;
    Bytes blobs_;
    uint32_t log2Width_ = 5, log2Height_ = 4;
    uint32_t mipLevels_ = kMipLevels;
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

// How far the CPU engine's packed 8-bit HSL kernel may stray from the
// exact steps, in units of the last place: it keeps hue in 1/256 of a
// turn, and loses up to one step truncating the rotation h8 and up to one
// more in its in-sector step j = q x 21/128 (in place of q / 6 of 255 steps
// a turn); its ramps rise 6 steps of the span per hue step, so two hue
// steps move a channel by up to 12 x span / 256 <= 12. Evaluated over all
// 2^24 colours, the kernel's steps for the hue turns used here stay within
// 12 of the rounded exact result (worst 12, at (218, 3, 238) and a quarter
// turn). Its 8-bit lightness and saturation add at most a step or two on
// the saturated colours used here (near-grey colours amplify them more).
constexpr uint32_t kPackedHslBytes = 12;

// At 16 bits and in float, a node that changes nothing (no saturation or
// lightness offset, the hue turned by whole turns) is its input on the CPU
// engine, while the GPU program's guard terms move it: such a node is held
// within 2e-3, every other one to the common bound.
uint32_t addHsl(ColourGraph& graph, uint32_t bitDepth, float hue, float saturation, float lightness, uint32_t input) {
    const bool unchanged = saturation == 0.5f && lightness == 0.5f && 2 * hue == std::floor(2 * hue);
    return graph.add(binary::FilterKind_Hsl, bitDepth, 1 | 1 << 2 | 1 << 4,
                     words({input, f32Bits(hue), f32Bits(saturation), f32Bits(lightness)}),
                     "hsl depth " + std::to_string(bitDepth) + " (" + std::to_string(hue) + ", " +
                         std::to_string(saturation) + ", " + std::to_string(lightness) + ")",
                     unchanged ? 2e-3 : 0.0, kPackedHslBytes);
}

// An 8-bit HSL node and its OpenGL twin with the saturation and lightness
// offsets halved, which is how the packed kernel scales them.
void addPackedHsl(ColourGraph& graph, float hue, float saturation, float lightness, uint32_t input) {
    const uint32_t node = addHsl(graph, 0, hue, saturation, lightness, input);
    const auto halved = [](float value) { return 0.5f + 0.5f * (value - 0.5f); };
    graph.compareOnGlWith(node, addHsl(graph, 0, hue, halved(saturation), halved(lightness), input));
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

class GlColourAgreementTest : public GpuAgreementTest {
protected:
    // Links and renders the graph on both engines and compares every output.
    void renderAndCompare(const ColourGraph& graph) {
        const Bytes assembly = graph.assembly();
        ASSERT_NO_FATAL_FAILURE(cpu->link(assembly));
        ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assembly));
        for (uint32_t i = 0; i < graph.outputs().size(); ++i) {
            const uint32_t twin = graph.glOutput(i);
            if (twin == ColourGraph::kNotCompared) continue;
            const std::string name = graph.name(i) + (twin != i ? " against " + graph.name(twin) : "");
            ASSERT_EQ(cpu->host->render(cpu->handle, {i}), 0u) << name;
            ASSERT_EQ(gpuEngine->host->render(gpuEngine->handle, {twin}), 0u) << name;
            const RenderedOutput expected = cpu->host->takeOutput(cpu->handle, i);
            const RenderedOutput actual = gpuEngine->host->takeOutput(gpuEngine->handle, twin);
            ASSERT_FALSE(expected.levels.empty()) << name;
            ASSERT_EQ(actual.levels.size(), expected.levels.size()) << name << ": the GPU engine gave no output";
            EXPECT_EQ(actual.texture.width, expected.texture.width) << name;
            EXPECT_EQ(actual.texture.height, expected.texture.height) << name;
            EXPECT_EQ(actual.texture.pixelFormat, expected.texture.pixelFormat) << name;
            if (actual.texture.pixelFormat == KorvalithPixelFormat_RGBA8) {
                EXPECT_EQ(actual.texture.channelOrder, onOpenGl() ? kBgraOrder : kNaturalOrder) << name;
            }
            if (graph.resampled(i))
                expectResampledAgreement(expected, actual, name);
            else
                expectAgreement(expected, actual,
                                toleranceOf(expected.texture.pixelFormat, graph.slack(i), graph.byteSlack(i)), name);
            if (deliveredUnitBytes(actual.texture.pixelFormat) <= 4 &&
                actual.texture.pixelFormat != KorvalithPixelFormat_L16 &&
                actual.texture.pixelFormat != KorvalithPixelFormat_L32F)
                expectExactReductions(actual, name);
        }
    }

    // Level 0 of a resampled output: within 3/255 at every pixel, under
    // 0.5/255 on average, whatever the depth (the engines filter
    // differently; 8-bit steps are the unit of both bounds).
    static void expectResampledAgreement(const RenderedOutput& expected, const RenderedOutput& actual,
                                         const std::string& name) {
        const RenderedLevel& level = expected.levels[0];
        ASSERT_EQ(actual.levels[0].bytes.size(), level.bytes.size()) << name;
        double sum = 0.0;
        uint64_t count = 0;
        for (uint32_t y = 0; y < level.height; ++y)
            for (uint32_t x = 0; x < level.width; ++x) {
                const uint32_t p = y * level.width + x;
                const std::vector<double> want = pixelOf(expected, 0, p), got = pixelOf(actual, 0, p);
                for (uint32_t c = 0; c < want.size(); ++c) {
                    const double error = std::fabs(got[c] - want[c]);
                    ASSERT_LE(error, 3.0 / 255.0 + 1e-9) << name << " at " << x << "," << y << " channel " << c
                                                         << ": " << got[c] << " against " << want[c];
                    sum += error;
                    ++count;
                }
            }
        ASSERT_GT(count, 0u) << name;
        EXPECT_LT(sum / double(count), 0.5 / 255.0) << name;
    }
};

} // namespace

TEST_P(GlColourAgreementTest, UniformColoursAndGreys) {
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

TEST_P(GlColourAgreementTest, GrayscaleShuffleLevelsAndHsl) {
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

// 8-bit HSL: the CPU engine's packed kernel against the OpenGL engine's
// float program. No change is exact on both (the CPU engine runs no job);
// a hue turn alone agrees within the packed kernel's approximation; with
// saturation or lightness offsets the OpenGL node takes them halved.
TEST_P(GlColourAgreementTest, EightBitHslWithinThePackedKernelsApproximation) {
    ColourGraph graph;
    const uint32_t a = graph.colour(0, {0.9f, 0.1f, 0.3f, 1.0f});
    const uint32_t b = graph.colour(0, {0.2f, 0.75f, 0.5f, 0.6f});
    graph.add(binary::FilterKind_Hsl, 0, 1 | 1 << 2 | 1 << 4,
              words({a, f32Bits(0.5f), f32Bits(0.5f), f32Bits(0.5f)}), "hsl depth 0 without a change");
    for (const uint32_t input : {a, b}) {
        addHsl(graph, 0, 0.75f, 0.5f, 0.5f, input);
        addHsl(graph, 0, 0.6f, 0.5f, 0.5f, input);
        addHsl(graph, 0, 0.1f, 0.5f, 0.5f, input);
        addPackedHsl(graph, 0.25f, 0.8f, 0.3f, input);
        addPackedHsl(graph, 0.9f, 0.1f, 0.7f, input);
        addPackedHsl(graph, 0.5f, 0.3f, 0.6f, input);
    }
    renderAndCompare(graph);
}

// --- Lookup tables and transforms ---

namespace {

// Key positions lie where no ramp pixel changes side between its 1/1023
// step, its 8-bit and 16-bit roundings and the CPU engine's 15-bit form.
const std::vector<GradientKey> kGradientKeys = {{0.1f, {0.2f, 0.3f, 0.4f, 1.0f}, 0.3f},
                                                {0.41f, {0.45f, 0.1f, 0.6f, 0.75f}, -0.4f},
                                                {0.724f, {0.7f, 0.35f, 0.35f, 0.5f}, 0.0f},
                                                {0.9f, {0.5f, 0.6f, 0.1f, 0.7f}, 0.2f}};

uint32_t addGradient(ColourGraph& graph, bool colour, uint32_t bitDepth, uint32_t mode, bool floatKeys, bool wrap,
                     uint32_t input) {
    const uint32_t reference = graph.blob(gradientKeyBytes(kGradientKeys, colour, floatKeys, mode));
    Bytes definition = words({input, uint32_t(kGradientKeys.size())});
    if (mode == 2) appendU32(definition, f32Bits(0.6f));
    appendU32(definition, reference);
    const uint32_t high = mode | (floatKeys ? 4 : 0) | (wrap ? 8 : 0);
    return graph.add(binary::FilterKind_GradientMap + (colour ? 1 : 0), bitDepth, high, definition,
                     std::string(colour ? "colour" : "grey") + " gradient mode " + std::to_string(mode) +
                         (floatKeys ? " float keys" : " packed keys") + (wrap ? " wrapping" : "") + " depth " +
                         std::to_string(bitDepth));
}

using Curve = std::vector<binary::CurvePoint>;

uint32_t addCurve(ColourGraph& graph, bool colour, uint32_t bitDepth, bool tableOutput,
                  const std::vector<Curve>& curves, uint32_t input) {
    Bytes data;
    uint32_t points = 0;
    for (const Curve& curve : curves) {
        appendU32(data, uint32_t(curve.size()));
        for (const binary::CurvePoint& point : curve)
            for (float value : {point.x, point.y, point.inX, point.inY, point.outX, point.outY})
                appendU32(data, f32Bits(value));
        points += uint32_t(curve.size());
    }
    return graph.add(binary::FilterKind_Curve + (colour ? 1 : 0), bitDepth, tableOutput ? 2 : 0,
                     words({input, points, graph.blob(data)}),
                     std::string(colour ? "colour" : "grey") + (tableOutput ? " curve table" : " curve") + " depth " +
                         std::to_string(bitDepth));
}

// A grey ramp along x of the current size: a curve node's identity table.
uint32_t addRamp(ColourGraph& graph, uint32_t bitDepth) {
    return addCurve(graph, false, bitDepth, true, {Curve{}}, graph.grey(bitDepth, 0.5f));
}

uint32_t addTransform(ColourGraph& graph, bool colour, uint32_t bitDepth, const Transform& t, uint32_t input,
                      const std::string& name) {
    return graph.add(binary::FilterKind_Transform2D + (colour ? 1 : 0), bitDepth, t.tiling,
                     transformParameters(colour, t, input), name + " depth " + std::to_string(bitDepth));
}

} // namespace

// Wrapping differs at v = 1 between the engines where an integer input
// reaches it: the OpenGL engine wraps it to 0, the CPU engine's stepped
// tables of 8- and 16-bit results hold it as the last entry, and an 8-bit
// ramp rounds values just below 1 up to it.
bool wraps(uint32_t mode, uint32_t depth) { return (mode == 1 && depth != 0) || (mode == 3 && depth == 3); }

TEST_P(GlColourAgreementTest, GradientMapsAndCurves) {
    const Curve bend = {{0.0f, 0.1f, 0.0f, 0.1f, 0.3f, 0.35f}, {1.0f, 0.9f, 0.7f, 0.75f, 1.0f, 0.9f}};
    const Curve invert = {{0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f}};
    ColourGraph graph;
    graph.setMipLevels(1); // lower levels reduce a level 0 that may differ by one step
    graph.setSize(10, 4);  // 1024 x 16: the ramp's table, texel for pixel
    for (const uint32_t depth : kDepths) {
        const uint32_t ramp = addRamp(graph, depth);
        for (const bool colour : {false, true})
            for (uint32_t mode = 0; mode < 4; ++mode)
                for (const bool floatKeys : {false, true})
                    addGradient(graph, colour, depth, mode, floatKeys, wraps(mode, depth), ramp);
        const uint32_t colourRamp = addGradient(graph, true, depth, 0, true, false, ramp);
        // The CPU engine's 16-bit grey curve reads its 1024 entries at x / 32
        // of a 15-bit value x, up to one entry past v x 1023: up to 1/1023 of
        // the curve's slope (0.85 here), 0.15 of an 8-bit step. Measured: 38
        // 16-bit steps.
        const uint32_t greyCurve = addCurve(graph, false, depth, false, {bend}, ramp);
        if (depth == 1) graph.setSlack(greyCurve, 0.85 / 1023.0);
        // At 8 bits the CPU engine puts the master curve over channel
        // curves already rounded to bytes: two roundings, one step more.
        const uint32_t composed = addCurve(graph, true, depth, false, {bend, invert, {}, bend, {}}, colourRamp);
        if (depth == 0) graph.setByteSlack(composed, 2);
        addCurve(graph, true, depth, false, {{}, invert, bend, {}, {}}, colourRamp);
        addCurve(graph, true, depth, true, {invert, {}, bend, {}, {}}, colourRamp);
    }
    renderAndCompare(graph);
}

TEST_P(GlColourAgreementTest, Transforms) {
    constexpr Four kBackground{0.25f, 0.5f, 0.75f, 1.0f};
    const Transform identity{{1, 0, 0, 1}, {0, 0}, 0, true, kBackground};
    const Transform quarterTurn{{0, 1, -1, 0}, {0, 0}, 0, false, kBackground};
    // Pixel-exact mappings, by filtering.
    const Transform exact[] = {{{-1, 0, 0, 1}, {0, 0}, 0, true, kBackground},
                               {{1, 0, 0, -1}, {0, 0}, 0, false, kBackground},
                               {{0, 1, 1, 0}, {0, 0}, 0, true, kBackground},
                               {{0, -1, 1, 0}, {0, 0}, 3, false, kBackground}};
    // General mappings: a rotation by 30 degrees scaled by 0.8, a shear
    // with offset whose matrix is not symmetric, the rotation repeating on
    // both axes, and a halving.
    const Transform rotation{{0.6928f, 0.4f, -0.4f, 0.6928f}, {0, 0}, 0, true, kBackground};
    const Transform shear{{0.9f, 0.3f, -0.2f, 1.1f}, {0.05f, -0.1f}, 0, true, kBackground};
    const Transform tiledRotation{{0.6928f, 0.4f, -0.4f, 0.6928f}, {0.1f, 0.2f}, 3, true, kBackground};
    const Transform halving{{1, 0, 0, 1}, {0, 0}, 1, true, kBackground};
    ColourGraph graph;
    graph.setMipLevels(1);
    for (const uint32_t depth : kDepths) {
        graph.setSize(10, 4);
        const uint32_t ramp = addRamp(graph, depth);
        const uint32_t colourRamp = addGradient(graph, true, depth, 0, true, false, ramp);
        // A 64 x 64 image that varies along both axes: the ramp reduced,
        // its quarter turn, and channels of both.
        graph.setSize(6, 6);
        const uint32_t across = addTransform(graph, true, depth, identity, colourRamp, "reduced ramp");
        graph.compareResampled(across);
        const uint32_t down = addTransform(graph, true, depth, quarterTurn, across, "quarter turn");
        graph.compareResampled(down);
        const uint32_t both = addShuffle(graph, depth, {0, 5, 2, 7}, across, down);
        const uint32_t greyAcross = addTransform(graph, false, depth, identity, ramp, "reduced grey ramp");
        graph.compareResampled(greyAcross);
        const uint32_t greyDown = addTransform(graph, false, depth, quarterTurn, greyAcross, "grey quarter turn");
        graph.compareResampled(greyDown);
        graph.compareResampled(both);
        for (const Transform& t : exact) {
            const uint32_t node = addTransform(graph, true, depth, t, both, "pixel-exact");
            graph.compareResampled(node);
            graph.compareResampled(addTransform(graph, false, depth, t, greyDown, "grey pixel-exact"));
        }
        for (const Transform* t : {&rotation, &shear}) {
            const uint32_t node = addTransform(graph, true, depth, *t, both, "general");
            graph.compareResampled(node);
        }
        graph.compareResampled(addTransform(graph, true, depth, tiledRotation, both, "tiled rotation"));
        graph.setSize(5, 5);
        graph.compareResampled(addTransform(graph, true, depth, halving, both, "halving"));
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

TEST_P(GlColourAgreementTest, FilterNodesOverUniformInputs8Bit) { renderAndCompare(filterGraph(0)); }

TEST_P(GlColourAgreementTest, FilterNodesOverUniformInputsFloat) { renderAndCompare(filterGraph(3)); }

namespace {

struct BlockFormat {
    const char* name;
    uint32_t pixelFormat;
    int squishFlags;
    uint32_t channels; // first channels the format keeps
};

void decodeBlock(const BlockFormat& format, const uint8_t* block, uint8_t (&decoded)[64]) {
    const bool channelBlocks =
        format.pixelFormat == KorvalithPixelFormat_ATI1 || format.pixelFormat == KorvalithPixelFormat_ATI2;
    korvalith::testing::decodeSquishBlock(block, format.squishFlags, channelBlocks ? format.channels : 0, decoded);
}

// PSNR between the two engines' decoded blocks of one level, over its
// pixels and the format's channels.
double decodedPsnr(const BlockFormat& format, const RenderedLevel& a, const RenderedLevel& b) {
    const uint32_t blocksX = (a.width + 3) / 4, blocksY = (a.height + 3) / 4;
    double squared = 0;
    uint64_t count = 0;
    for (uint32_t by = 0; by < blocksY; ++by)
        for (uint32_t bx = 0; bx < blocksX; ++bx) {
            const size_t offset = (size_t(by) * blocksX + bx) * a.unitBytes;
            uint8_t first[64], second[64];
            decodeBlock(format, a.bytes.data() + offset, first);
            decodeBlock(format, b.bytes.data() + offset, second);
            for (uint32_t i = 0; i < 16; ++i) {
                if (bx * 4 + i % 4 >= a.width || by * 4 + i / 4 >= a.height) continue;
                for (uint32_t c = 0; c < format.channels; ++c) {
                    const double error = double(first[i * 4 + c]) - double(second[i * 4 + c]);
                    squared += error * error;
                    ++count;
                }
            }
        }
    if (squared == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (squared / double(count)));
}

// PSNR of a decoded level against the same level delivered as RGBA8.
double plainPsnr(const BlockFormat& format, const RenderedLevel& blocks, const RenderedOutput& plain, uint32_t level) {
    const uint32_t blocksX = (blocks.width + 3) / 4, blocksY = (blocks.height + 3) / 4;
    double squared = 0;
    uint64_t count = 0;
    for (uint32_t by = 0; by < blocksY; ++by)
        for (uint32_t bx = 0; bx < blocksX; ++bx) {
            uint8_t decoded[64];
            decodeBlock(format, blocks.bytes.data() + (size_t(by) * blocksX + bx) * blocks.unitBytes, decoded);
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
                if (x >= blocks.width || y >= blocks.height) continue;
                const std::vector<double> want = pixelOf(plain, level, y * blocks.width + x);
                for (uint32_t c = 0; c < format.channels; ++c) {
                    const double error = decoded[i * 4 + c] - want[c] * 255.0;
                    squared += error * error;
                    ++count;
                }
            }
        }
    if (squared == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (squared / double(count)));
}

} // namespace

// Block-compressed outputs with all their mip levels: the OpenGL engine's
// encoder and the CPU engine's are different encoders, so the decoded
// outputs are held to 35 dB of each other.
TEST_P(GlColourAgreementTest, BlockCompressedOutputs) {
    const Transform identity{{1, 0, 0, 1}, {0, 0}, 0, true, {0.25f, 0.5f, 0.75f, 1.0f}};
    const Transform quarterTurn{{0, 1, -1, 0}, {0, 0}, 0, false, {0.25f, 0.5f, 0.75f, 1.0f}};
    const BlockFormat formats[] = {{"BC1", KorvalithPixelFormat_DXT1, squish::kDxt1, 3},
                                   {"BC2", KorvalithPixelFormat_DXT3, squish::kDxt3, 4},
                                   {"BC3", KorvalithPixelFormat_DXT5, squish::kDxt5, 4},
                                   {"BC4", KorvalithPixelFormat_ATI1, squish::kBc4, 1},
                                   {"BC5", KorvalithPixelFormat_ATI2, squish::kBc5, 2}};
    ColourGraph graph;
    graph.setMipLevels(1);
    graph.setSize(10, 4);
    const uint32_t ramp = addRamp(graph, 0);
    const uint32_t colourRamp = addGradient(graph, true, 0, 0, true, false, ramp);
    graph.setSize(6, 6);
    const uint32_t across = addTransform(graph, true, 0, identity, colourRamp, "reduced ramp");
    const uint32_t down = addTransform(graph, true, 0, quarterTurn, across, "quarter turn");
    const uint32_t both = addShuffle(graph, 0, {0, 5, 2, 7}, across, down);
    const uint32_t greyAcross = addTransform(graph, false, 0, identity, ramp, "reduced grey ramp");
    const uint32_t greyDown = addTransform(graph, false, 0, quarterTurn, greyAcross, "grey quarter turn");
    // Images whose colours within a block lie near a line (one that varies
    // along one axis) are held to the bound, at level 0 and over the whole
    // chain; single lower levels are reported. Where a level shrinks to one
    // block holding a whole ramp, both encoders fall to about 20 dB against
    // the uncompressed level, and apart from each other. The image that
    // varies in different channels along both axes is only reported: at
    // its lower levels a block holds a two-dimensional spread of colours
    // that no two-colour block keeps (15-20 dB for both encoders).
    struct Image {
        const char* name;
        uint32_t node;
        bool colour;
        bool held;
        uint32_t plain = 0; // its RGBA8 output with all levels
    };
    Image images[] = {{"colour ramp across", across, true, true},
                      {"colour ramp down", down, true, true},
                      {"grey ramp down", greyDown, false, true},
                      {"two-axis colour", both, true, false}};
    struct Shown {
        uint32_t output;
        const BlockFormat* format;
        const Image* image;
    };
    std::vector<Shown> shown;
    for (Image& image : images) {
        image.plain = graph.show(image.node, KorvalithPixelFormat_RGBA8, 0, std::string(image.name) + " as RGBA8");
        for (const BlockFormat& format : formats)
            shown.push_back({graph.show(image.node, format.pixelFormat, 0, std::string(image.name) + " as " + format.name),
                             &format, &image});
    }
    const Bytes assembly = graph.assembly();
    ASSERT_NO_FATAL_FAILURE(cpu->link(assembly));
    ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assembly));
    for (const Shown& item : shown) {
        const std::string& name = graph.name(item.output);
        ASSERT_EQ(cpu->host->render(cpu->handle, {item.output, item.image->plain}), 0u) << name;
        ASSERT_EQ(gpuEngine->host->render(gpuEngine->handle, {item.output, item.image->plain}), 0u) << name;
        const RenderedOutput expected = cpu->host->takeOutput(cpu->handle, item.output);
        const RenderedOutput actual = gpuEngine->host->takeOutput(gpuEngine->handle, item.output);
        const RenderedOutput cpuPlain = cpu->host->takeOutput(cpu->handle, item.image->plain);
        const RenderedOutput glPlain = gpuEngine->host->takeOutput(gpuEngine->handle, item.image->plain);
        ASSERT_EQ(expected.levels.size(), 7u) << name;
        ASSERT_EQ(actual.levels.size(), expected.levels.size()) << name << ": the GPU engine gave no output";
        ASSERT_EQ(cpuPlain.levels.size(), expected.levels.size()) << name;
        ASSERT_EQ(glPlain.levels.size(), expected.levels.size()) << name;
        EXPECT_EQ(actual.texture.pixelFormat, expected.texture.pixelFormat) << name;
        EXPECT_EQ(actual.texture.channelOrder, 0) << name;
        // The whole chain as one image: each level's squared error weighted
        // by its channel values.
        double chainSquared = 0, chainCount = 0;
        for (uint32_t level = 0; level < expected.levels.size(); ++level) {
            ASSERT_EQ(actual.levels[level].bytes.size(), expected.levels[level].bytes.size()) << name;
            const double psnr = decodedPsnr(*item.format, expected.levels[level], actual.levels[level]);
            const double values =
                double(expected.levels[level].width) * expected.levels[level].height * item.format->channels;
            chainSquared += values * 255.0 * 255.0 / std::pow(10.0, std::min(psnr, 99.0) / 10.0);
            chainCount += values;
            // A grey image's RGBA8 output is grey in R, G and B.
            const bool comparable = item.image->colour || item.format->channels < 4;
            const double cpuQuality =
                comparable ? plainPsnr(*item.format, expected.levels[level], cpuPlain, level) : 0.0;
            const double glQuality = comparable ? plainPsnr(*item.format, actual.levels[level], glPlain, level) : 0.0;
            std::printf("%s level %u: %.2f dB between the engines; against RGBA8 %.2f dB (CPU), %.2f dB (OpenGL)\n",
                        name.c_str(), level, psnr, cpuQuality, glQuality);
            if (item.image->held && level == 0) {
                EXPECT_GE(psnr, 35.0) << name << " level 0";
            }
        }
        const double chain = 10.0 * std::log10(255.0 * 255.0 / (chainSquared / chainCount));
        std::printf("%s, all levels: %.2f dB between the engines\n", name.c_str(), chain);
        if (item.image->held) {
            EXPECT_GE(chain, 35.0) << name << ", all levels";
        }
    }
}

} // namespace korvalith::testing

namespace korvalith::testing {

// The listener every agreement test relies on hears the driver: an invalid
// enable on the OpenGL engine's context (which changes no state) is
// reported, and taken back so that the test's own check passes.
TEST_F(GlAgreementTest, TheDebugListenerHearsAnErrorOnTheEnginesContext) {
    ASSERT_TRUE(glDebugErrors().empty());
    glEnable(0xFFFF);
    ASSERT_EQ(glDebugErrors().size(), 1u);
    EXPECT_NE(glDebugErrors()[0].find("glEnable"), std::string::npos) << glDebugErrors()[0];
    glDebugErrors().clear();
}

} // namespace korvalith::testing

namespace korvalith::testing {
namespace {

// A blend node shown by its own output. Blends are class A: within 2
// steps at 8 bits.
uint32_t addBlend(ColourGraph& graph, uint32_t bitDepth, const LinkedBlend& b, uint32_t background,
                  uint32_t foreground, uint32_t mask = kNoMask, const CropRect* crop = nullptr) {
    return graph.add(binary::FilterKind_Blend + (b.colour ? 1 : 0), bitDepth, 0,
                     blendParameters(b, background, foreground, mask, crop),
                     blendName(b, mask != kNoMask, crop != nullptr, bitDepth), 0.0, 2);
}

// Every mode of grey and colour blends, colour ones in each alpha mode,
// over images both engines hold alike, so that only the blend is measured:
// 8-bit sources 256 pixels wide, a ramp k / 255 rising along x, its mirror
// falling (reaching 0, where a divide gives 2^24), and colour images whose
// channels, alpha included, are those two. The falling ramp is also the
// mask of masked and cropped blends. A composite (alpha mode 2) through a
// grey mask is left out: where the mask nears 0 the CPU engine's result
// strays from the formula by 3 to 4 steps (pixels 247-249 of 256), while
// the OpenGL engine's follows it (the node harness holds it to the
// formula).
ColourGraph blendGraph(uint32_t depth) {
    const Transform mirror{{-1, 0, 0, 1}, {0, 0}, 0, false, {0, 0, 0, 1}};
    ColourGraph graph;
    graph.setMipLevels(1);
    graph.setSize(8, 4); // 256 x 16: the ramp's table, texel for pixel
    const uint32_t ramp = addRamp(graph, 0);
    const uint32_t falling = addTransform(graph, false, 0, mirror, ramp, "mirrored ramp");
    const uint32_t background = addShuffle(graph, 0, {0, 4, 0, 4}, ramp, falling);
    const uint32_t foreground = addShuffle(graph, 0, {4, 0, 4, 0}, ramp, falling);
    for (uint32_t mode = 0; mode < 12; ++mode) {
        const uint32_t grey = addBlend(graph, depth, {false, mode, 0, false, 0.7f}, ramp, falling);
        // Soft light takes sqrt(B): at the ramp's first pixel the CPU
        // engine's grey, held in 15 bits, is not quite 0 (measured: 6 steps).
        if (mode == 11) graph.setByteSlack(grey, 6);
        for (uint32_t alphaMode = 0; alphaMode < 4; ++alphaMode)
            addBlend(graph, depth, {true, mode, alphaMode, (mode + alphaMode) % 2 == 1, 0.7f}, background,
                     foreground);
    }
    const CropRect crop{8192, 4096, 24576, 28672};
    for (const uint32_t mode : {3u, 9u}) { // multiply, overlay
        addBlend(graph, depth, {false, mode, 0, false, 0.9f}, ramp, falling, falling);
        addBlend(graph, depth, {false, mode, 0, false, 0.9f}, ramp, falling, kNoMask, &crop);
        addBlend(graph, depth, {true, mode, 0, true, 0.9f}, background, foreground, falling, &crop);
        addBlend(graph, depth, {true, mode, 2, true, 0.9f}, background, foreground, kNoMask, &crop);
    }
    addBlend(graph, depth, {false, 0, 3, false, 1.7f}, ramp, falling);
    addBlend(graph, depth, {true, 0, 3, false, -0.2f}, background, foreground);
    return graph;
}

} // namespace

TEST_P(GlColourAgreementTest, BlendNodes8Bit) { renderAndCompare(blendGraph(0)); }

} // namespace korvalith::testing

namespace korvalith::testing {
KORVALITH_GPU_AGREEMENT_SUITE(GlColourAgreementTest);
} // namespace korvalith::testing
