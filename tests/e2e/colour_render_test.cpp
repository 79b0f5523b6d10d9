// Colour nodes end to end: packages made with Debian's 7z from assemblies
// the test writer produces, linked by the real linker and rendered on the
// real CPU engine through the exported interfaces. Every node reads a ramp
// (the image a curve node draws of its own identity table, 1024 x 16) or a
// colour gradient of it, at the 8-bit, 16-bit and float depths, so the four
// working formats are met; the delivered pixels must equal the scalar model
// of the nodes.
#include "engine/core/node_params.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "tests/e2e/gradient_keys.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/support/colour_node_model.h"
#include "tests/support/function_graph_writer.h"
#include "tests/support/sampling_reference/output_encoding_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <string>

using namespace korvalith::testing;
using korvalith::binary::CurvePoint;
using korvalith::engine::NodeParams;
namespace binary = korvalith::binary;

namespace {

constexpr uint32_t kDepths[] = {0, 1, 3}; // 8-bit, 16-bit, float
// The high nibble is the log2 width and the low nibble the log2 height: 0xA is 10, so 1 << 10 =
// 1024, and 1 << 4 = 16. nodeWordOf passes the same 10 and 4 to the assembly, and renderAndCompare
// asks the model for 1024 x 16 pixels, so the three must change together.
constexpr uint8_t kRampSize = 0xA4;       // 1024 x 16

// Builds the model's half of a node. Everything outside the head starts at zero and the caller
// fills the part for its kind; kind and depth must be those given to nodeWordOf, or the model
// computes a different node from the one that is rendered.
NodeParams headOf(uint32_t kind, uint32_t bitDepth) {
    NodeParams params{};
    params.kind = uint8_t(kind);
    params.sizeLog2 = kRampSize;
    params.formatFlags = uint16_t(bitDepth);
    return params;
}

// `high` carries the bits whose meaning depends on the node kind, such as the gradient's mode or
// the curve's table flag. The add functions below compose it from the same values they put into
// the model's parameters.
uint32_t nodeWordOf(uint32_t kind, uint32_t bitDepth, uint32_t high = 0) {
    return assemblyNodeWord(kind, 10, 4, bitDepth, high);
}

// The pixel format a working image is delivered in without loss.
uint32_t losslessFormat(const NodeParams& params) {
    // The format follows from the working image the engine picks for these parameters, so a
    // comparison is not blurred by a narrowing delivery. A working format without a case of its
    // own goes out as four floats.
    switch (korvalith::engine::nodeImageFormat(params)) {
    case korvalith::engine::ImageFormat_L16: return KorvalithPixelFormat_L16;
    case korvalith::engine::ImageFormat_L32F: return KorvalithPixelFormat_L32F;
    case korvalith::engine::ImageFormat_Rgba8: return KorvalithPixelFormat_RGBA8;
    default: return KorvalithPixelFormat_RGBA32F;
    }
}

// A graph of colour nodes with what the model needs of each: its decoded
// parameters and its inputs. Blobs (keys, curves) stay alive here, so the
// parameters may point into them.
class ColourGraph {
public:
    // Nodes and models grow in step, so the returned index names the same node in both lists and
    // is also the number other nodes write as their input word. Inputs have to be added before
    // their users, which keeps model()'s recursion running towards lower indices.
    uint32_t add(NodeSpec node, const NodeParams& params, std::vector<uint32_t> inputs, std::string name) {
        nodes_.push_back(std::move(node));
        models_.push_back({params, std::move(inputs), std::move(name), false});
        return uint32_t(nodes_.size() - 1);
    }
    // A blob of the assembly's data: its data reference, and the copy the
    // parameters point into.
    std::pair<uint32_t, const uint8_t*> blob(const Bytes& bytes) {
        // The reference is taken before the bytes are appended, so it points at the start of this
        // blob within the assembly's data.
        const uint32_t reference = kBlobOffset + uint32_t(blobs_.size());
        blobs_.insert(blobs_.end(), bytes.begin(), bytes.end());
        // Pads to a multiple of four, so that the next blob starts on a word: a total of 5 bytes
        // becomes (5 + 3) & ~3 = 8, while 8 stays 8.
        blobs_.resize((blobs_.size() + 3) & ~size_t(3));
        // The pointer has to outlive later calls. Appending to a deque leaves its existing
        // elements where they are, whereas blobs_ may move its bytes whenever it grows, so
        // parameters point into this second copy and stay valid as long as the graph does.
        return {reference, kept_.emplace_back(bytes).data()};
    }
    // A function graph of the assembly's data: its data reference.
    uint32_t function(const FunctionGraphWriter& function) { return appendFunctionGraph(blobs_, function); }
    void input(InputSpec input) { inputs_.push_back(std::move(input)); }
    void output(uint32_t node) {
        // Output identifiers count from 1, but the render calls address outputs by their position
        // from 0. The format is fixed here from the node's parameters, so these must already hold
        // the final kind and depth.
        outputs_.push_back({uint32_t(outputs_.size() + 1), imageOutput(losslessFormat(models_[node].params), 1), node});
    }

    // Adds the curve node that draws its own table, and returns it as the grey source for the
    // other nodes. The curve's definition needs an input word, so a small 16 x 16 node is added
    // for it; the model lists no inputs for the ramp and so does not draw that node.
    uint32_t ramp(uint32_t bitDepth) {
        const uint32_t dummy =
            add({assemblyNodeWord(12, 4, 4, bitDepth, 1), words({f32Bits(0.5f)})}, headOf(12, bitDepth), {}, "");
        // A single curve whose point count is 0, with no point data after it. The node's
        // definition repeats the total of 0 points, and the high value 2 is the table output bit
        // that addCurve also uses.
        const auto [reference, data] = blob(words({0}));
        NodeParams params = headOf(binary::FilterKind_Curve, bitDepth);
        params.curve.curveCount = 1;
        params.curve.tableOutput = 1;
        const uint32_t node =
            add({nodeWordOf(binary::FilterKind_Curve, bitDepth, 2), words({dummy, 0, reference})}, params, {}, "ramp");
        // Makes model() take the ramp from modelRamp by depth alone, instead of evaluating the
        // curve parameters with an empty input list.
        models_[node].ramp = true;
        return node;
    }

    AssemblySpec assembly() const {
        GraphSpec graph = graphOf(nodes_, outputs_, inputs_);
        AssemblySpec assembly{9, 0, {graph}};
        assembly.blobs = blobs_;
        return assembly;
    }
    const std::vector<OutputSpec>& outputs() const { return outputs_; }

    // The model's image of a node.
    const korvalith::test::OwnedImage* model(uint32_t node) {
        // Images are kept per node, because a ramp or colour gradient feeds many outputs and would
        // otherwise be modelled again for each of them. The map owns the images, so the pointers
        // collected for the inputs stay valid while further images are inserted.
        if (auto known = images_.find(node); known != images_.end()) return known->second.get();
        const Model& m = models_[node];
        std::vector<const korvalith::test::OwnedImage*> inputs;
        for (uint32_t input : m.inputs) inputs.push_back(model(input));
        ModelImage image = m.ramp ? modelRamp(m.params.formatFlags & 3) : modelColourNode(m.params, inputs);
        return (images_[node] = std::move(image)).get();
    }
    const std::string& name(uint32_t node) const { return models_[node].name; }
    // The parameters the model reads, to follow a changed input; the images
    // modelled before are forgotten.
    NodeParams& params(uint32_t node) {
        // All images go, not just this node's, since nodes downstream were modelled from the old
        // values. The clearing happens before the caller writes, so finish the change before
        // asking for a model again. The reference itself holds until the next add(), which may
        // move the list.
        images_.clear();
        return models_[node].params;
    }

private:
    struct Model {
        NodeParams params;
        std::vector<uint32_t> inputs;
        std::string name;
        bool ramp;
    };
    std::vector<NodeSpec> nodes_;
    std::vector<Model> models_;
    std::vector<OutputSpec> outputs_;
    std::vector<InputSpec> inputs_;
    Bytes blobs_;
    std::deque<Bytes> kept_;
    std::map<uint32_t, ModelImage> images_;
};

// --- node writers: the assembly's definition and the decoded parameters ---

using Key = GradientKey;

// One description from which addGradient writes both the assembly and the model's parameters. The
// smoothness counts in mode 2 alone; in other modes it is left out of the definition and the model
// gets 0.
struct GradientNode {
    bool colour;
    uint32_t bitDepth, mode;
    bool floatKeys, wrap;
    float smoothness;
    std::vector<Key> keys;
};

uint32_t addGradient(ColourGraph& graph, const GradientNode& node, uint32_t input) {
    const auto [reference, keys] = graph.blob(gradientKeyBytes(node.keys, node.colour, node.floatKeys, node.mode));
    const uint32_t kind = binary::FilterKind_GradientMap + (node.colour ? 1 : 0);
    // The mode takes the two low bits, 4 marks float keys and 8 wrapping: mode 3 with float keys
    // and wrapping gives 3 | 4 | 8 = 15.
    const uint32_t high = node.mode | (node.floatKeys ? 4 : 0) | (node.wrap ? 8 : 0);
    Bytes definition = words({input, uint32_t(node.keys.size())});
    // The smoothness word sits between the key count and the data reference and exists in mode 2
    // only. Written in another mode, it would stand where the reference belongs.
    if (node.mode == 2) appendU32(definition, f32Bits(node.smoothness));
    appendU32(definition, reference);
    NodeParams params = headOf(kind, node.bitDepth);
    params.gradientMap = {0,
                          node.mode,
                          node.floatKeys ? 1u : 0u,
                          uint32_t(node.keys.size()),
                          node.wrap ? 1u : 0u,
                          node.mode == 2 ? node.smoothness : 0.0f,
                          keys};
    const std::string name = std::string(node.colour ? "colour" : "grey") + " gradient mode " +
                             std::to_string(node.mode) + (node.floatKeys ? " float keys" : " packed keys") + " depth " +
                             std::to_string(node.bitDepth) + (node.wrap ? " wrapping" : "");
    return graph.add({nodeWordOf(kind, node.bitDepth, high), definition}, params, {input}, name);
}

// A colour gradient of a grey ramp: the colour input of the colour nodes.
uint32_t colourise(ColourGraph& graph, uint32_t bitDepth, uint32_t ramp) {
    // The four channels follow different courses, alpha included (1.0, 0.6, 0.2, 1.0), so a node
    // that mixes up channels or ignores alpha gives other pixels than the model. The keys are
    // packed, the mode is 0 and there is no wrapping.
    const std::vector<Key> keys = {{0.0f, {0.9f, 0.1f, 0.3f, 1.0f}},
                                   {0.35f, {0.2f, 0.8f, 0.5f, 0.6f}},
                                   {0.7f, {0.1f, 0.4f, 1.0f, 0.2f}},
                                   {1.0f, {1.0f, 1.0f, 0.0f, 1.0f}}};
    return addGradient(graph, {true, bitDepth, 0, false, false, 0.0f, keys}, ramp);
}

class ColourRenderTest : public LinkedRenderTest {
protected:
    // Links the graph (unless it is linked already), renders every output
    // and compares each with the model of its node.
    void renderAndCompare(ColourGraph& graph, bool link = true) {
        // Without linking, the existing handle is rendered again with whatever inputs it now has;
        // this is how a test checks changed inputs. The outputs are pushed again in either case,
        // as each start needs its own request here.
        if (link) linkPackage(writeAssembly(graph.assembly()));
        ASSERT_NE(handle, nullptr);
        std::vector<uint32_t> all;
        for (uint32_t i = 0; i < graph.outputs().size(); ++i) all.push_back(i);
        ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, all.data(), uint32_t(all.size()), 3), 0u);
        ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
        for (uint32_t i = 0; i < all.size(); ++i) {
            const OutputSpec& output = graph.outputs()[i];
            const RenderedOutput out = host->takeOutput(handle, i);
            ASSERT_EQ(out.levels.size(), 1u) << graph.name(output.node);
            const korvalith::test::OwnedImage* expected = graph.model(output.node);
            ASSERT_NE(expected, nullptr) << graph.name(output.node);
            // The output word holds the pixel format above its low four bits, so the shift
            // recovers what losslessFormat chose. The model's image is encoded to that format and
            // the bytes must match exactly, with no tolerance.
            EXPECT_EQ(out.levels[0].bytes, korvalith::test::deliveredLevel(expected->image(), 1024, 16, output.word >> 4))
                << graph.name(output.node);
        }
    }
};

} // namespace

TEST_F(ColourRenderTest, GradientMapsOfEveryTypeKeyFormAndWorkingFormat) {
    // Equal positions, values beyond 0..1 (float keys only reach them), a
    // first key past 0 and a last before 1.
    const std::vector<Key> keys = {{0.1f, {0.2f, 0.9f, 0.4f, 1.0f}, 0.5f},
                                   {0.45f, {0.7f, 0.1f, 1.0f, 0.5f}, -0.6f},
                                   {0.45f, {1.0f, 0.3f, 0.0f, 0.8f}, 0.0f},
                                   {0.8f, {0.05f, 0.6f, 0.5f, 0.25f}, 1.0f}};
    std::vector<Key> unbounded = keys;
    unbounded[1].value[0] = 1.25f;
    unbounded[3].value[2] = -0.5f;
    std::vector<Key> unordered = keys;
    // The positions now run 0.1, 0.8, 0.45, 0.45. This list is used for mode 3 in both key forms,
    // while the other modes get their keys in ascending order.
    std::swap(unordered[1], unordered[3]);
    ColourGraph graph;
    for (const uint32_t depth : kDepths) {
        const uint32_t ramp = graph.ramp(depth);
        for (const bool colour : {false, true}) {
            for (uint32_t mode = 0; mode < 4; ++mode) {
                for (const bool floatKeys : {false, true}) {
                    const std::vector<Key>& used = mode == 3 ? unordered : floatKeys ? unbounded : keys;
                    // Alternates wrapping so that each mode is met with and without it, without
                    // doubling the graph: at depth 0 modes 1 and 3 wrap, at depths 1 and 3 modes 0
                    // and 2 do. The loops still give 3 x 2 x 4 x 2 = 48 outputs.
                    const bool wrap = (mode + depth) % 2 == 1;
                    graph.output(addGradient(graph, {colour, depth, mode, floatKeys, wrap, 0.7f, used}, ramp));
                }
            }
        }
    }
    renderAndCompare(graph);
}

namespace {

// The in and out values repeat the point itself, so neither handle bends the curve; compare `bend`
// in the test below, whose handles lie away from its points.
CurvePoint linePoint(float x, float y) { return {x, y, x, y, x, y}; }

// An empty entry in `curves` is valid and is written as a point count of 0. For colour the entries
// must stay in the order given, since position alone tells which channel a curve belongs to.
struct CurveNode {
    bool colour;
    uint32_t bitDepth;
    bool flag, tableOutput;
    std::vector<std::vector<CurvePoint>> curves; // 1 for grey, 5 for colour: master, R, G, B, A
};

// Writes the curves back to back, a count word and then 24 bytes (six floats) per point, and
// builds the model's parameters over the kept copy of the same bytes. The node's definition
// carries the total number of points over all curves, not the number of curves.
uint32_t addCurve(ColourGraph& graph, const CurveNode& node, uint32_t input) {
    Bytes data;
    uint32_t points = 0;
    for (const std::vector<CurvePoint>& curve : node.curves) {
        appendU32(data, uint32_t(curve.size()));
        for (const CurvePoint& point : curve)
            for (float value : {point.x, point.y, point.inX, point.inY, point.outX, point.outY})
                appendU32(data, f32Bits(value));
        points += uint32_t(curve.size());
    }
    const auto [reference, kept] = graph.blob(data);
    const uint32_t kind = binary::FilterKind_Curve + (node.colour ? 1 : 0);
    NodeParams params = headOf(kind, node.bitDepth);
    params.curve.curveCount = uint32_t(node.curves.size());
    params.curve.curveFlag = node.flag;
    params.curve.tableOutput = node.tableOutput;
    // Walks the blob again to find where the points of each curve begin, 4 bytes past its count.
    // With 3, 2, 0, 2 and 3 points the curves start at 0, 76, 128, 132 and 184, so the points
    // start at 4, 80, 132, 136 and 188. The empty curve's pointer lands on the next count, which
    // is harmless only because its own count is 0. This arithmetic must follow the writing loop
    // above.
    for (uint32_t c = 0, offset = 0; c < node.curves.size(); ++c) {
        params.curve.pointCounts[c] = uint32_t(node.curves[c].size());
        params.curve.curvePoints[c] = reinterpret_cast<const float*>(kept + offset + 4);
        offset += 4 + 24 * uint32_t(node.curves[c].size());
    }
    const std::string name = std::string(node.colour ? "colour" : "grey") + " curve depth " +
                             std::to_string(node.bitDepth) + (node.tableOutput ? " table" : "");
    return graph.add({nodeWordOf(kind, node.bitDepth, (node.flag ? 1 : 0) | (node.tableOutput ? 2 : 0)),
                      words({input, points, reference})},
                     params, {input}, name);
}

struct LevelsNode {
    bool colour;
    uint32_t bitDepth;
    std::array<float, 4> inLow, inHigh, mid, outLow, outHigh;
    bool clamp;
};

uint32_t addLevels(ColourGraph& graph, const LevelsNode& node, uint32_t input) {
    const uint32_t kind = binary::FilterKind_Levels + (node.colour ? 1 : 0);
    // Five two-bit fields, one per value group, all set to 1 for inline values: 1 + 4 + 16 + 64 +
    // 256 = 341. Bit 10 on the next line is inverted, being set when the node does not clamp, so
    // the word is 341 with clamping and 1365 without.
    const uint32_t inline5 = 1 | 1 << 2 | 1 << 4 | 1 << 6 | 1 << 8;
    Bytes definition = words({inline5 | (node.clamp ? 0u : 1u << 10), input});
    NodeParams params = headOf(kind, node.bitDepth);
    // The two arrays pair each group with its field in the parameters, and their order is also the
    // order of the words in the definition. Reordering one without the other would compare
    // different settings.
    const std::array<float, 4>* groups[5] = {&node.inLow, &node.inHigh, &node.mid, &node.outLow, &node.outHigh};
    float* fields[5] = {params.levels.inputLow, params.levels.inputHigh, params.levels.inputMid,
                        params.levels.outputLow, params.levels.outputHigh};
    for (uint32_t g = 0; g < 5; ++g) {
        for (uint32_t c = 0; c < (node.colour ? 4u : 1u); ++c) appendU32(definition, f32Bits((*groups[g])[c]));
        // The definition of a grey node has one word per group, five in all against twenty for
        // colour, but the model's fields have four channels. The first value is repeated into
        // them, because the tests set just that one for grey and leave the rest zero.
        for (uint32_t c = 0; c < 4; ++c) fields[g][c] = (*groups[g])[node.colour ? c : 0];
    }
    params.levels.clamp = node.clamp;
    const std::string name = std::string(node.colour ? "colour" : "grey") + " levels depth " +
                             std::to_string(node.bitDepth) + (node.clamp ? " clamped" : "");
    return graph.add({nodeWordOf(kind, node.bitDepth), definition}, params, {input}, name);
}

} // namespace

TEST_F(ColourRenderTest, CurvesOfEveryWorkingFormatAndTheirTables) {
    const std::vector<CurvePoint> bend = {{0.0f, 0.1f, 0.0f, 0.1f, 0.3f, 0.5f},
                                          {0.6f, 0.4f, 0.45f, 0.3f, 0.75f, 0.5f},
                                          {1.0f, 0.95f, 0.8f, 1.0f, 1.0f, 0.95f}};
    const std::vector<CurvePoint> invert = {linePoint(0.0f, 1.0f), linePoint(1.0f, 0.0f)};
    // Begins at 0.2 and ends at 0.9, so the ramp also reaches positions outside the points, and
    // its last value of 1.3 lies beyond the 0..1 range.
    const std::vector<CurvePoint> lift = {linePoint(0.2f, 0.3f), linePoint(0.9f, 1.3f)};
    ColourGraph graph;
    for (const uint32_t depth : kDepths) {
        const uint32_t ramp = graph.ramp(depth);
        const uint32_t colour = colourise(graph, depth, ramp);
        for (const bool flag : {false, true}) {
            graph.output(addCurve(graph, {false, depth, flag, false, {bend}}, ramp));
            // Mixes bent, straight and empty curves over master, R, G, B and A, here with the
            // empty one on green. The next node leaves the master empty instead, so both a missing
            // channel curve and a missing master are met.
            graph.output(addCurve(graph, {true, depth, flag, false, {bend, invert, {}, lift, bend}}, colour));
            graph.output(addCurve(graph, {true, depth, flag, false, {{}, lift, invert, {}, {}}}, colour));
        }
        graph.output(addCurve(graph, {false, depth, false, true, {bend}}, ramp));
        graph.output(addCurve(graph, {true, depth, false, true, {invert, bend, {}, lift, invert}}, colour));
    }
    renderAndCompare(graph);
}

TEST_F(ColourRenderTest, LevelsOfEveryWorkingFormatClampedAndNot) {
    using Four = std::array<float, 4>;
    ColourGraph graph;
    for (const uint32_t depth : kDepths) {
        const uint32_t ramp = graph.ramp(depth);
        const uint32_t colour = colourise(graph, depth, ramp);
        for (const bool clamp : {true, false}) {
            // No power; a power; a falling range; an empty range.
            graph.output(addLevels(graph, {false, depth, {0.2f}, {0.8f}, {0.5f}, {0.1f}, {0.9f}, clamp}, ramp));
            graph.output(addLevels(graph, {false, depth, {0.1f}, {0.7f}, {0.3f}, {0.0f}, {1.0f}, clamp}, ramp));
            graph.output(addLevels(graph, {false, depth, {0.9f}, {0.2f}, {0.8f}, {0.2f}, {0.7f}, clamp}, ramp));
            graph.output(addLevels(graph, {false, depth, {0.5f}, {0.5f}, {0.5f}, {0.0f}, {1.0f}, clamp}, ramp));
            graph.output(addLevels(graph,
                                   {true, depth, Four{0.1f, 0.2f, 0.0f, 0.0f}, Four{0.9f, 0.7f, 1.0f, 1.0f},
                                    Four{0.5f, 0.5f, 0.5f, 0.5f}, Four{0.0f, 0.1f, 0.2f, 0.0f},
                                    Four{1.0f, 0.9f, 0.8f, 1.0f}, clamp},
                                   colour));
            // Varies all channels at once: green has a falling input range (0.8 to 0.3), alpha a
            // narrow one (0.2 to 0.6), and blue's output range from -0.2 to 1.4 leaves 0..1, which
            // gives the clamp setting something to act on.
            graph.output(addLevels(graph,
                                   {true, depth, Four{0.1f, 0.8f, 0.0f, 0.2f}, Four{0.9f, 0.3f, 1.0f, 0.6f},
                                    Four{0.35f, 0.6f, 0.5f, 0.9f}, Four{0.0f, 0.1f, -0.2f, 0.0f},
                                    Four{1.0f, 0.9f, 1.4f, 1.0f}, clamp},
                                   colour));
        }
    }
    renderAndCompare(graph);
}

namespace {

// Null `weights` leaves both weight fields of the node word at 0 and writes the input alone, so
// the linked node has to supply its defaults; `background` is then ignored. With weights, the
// definition goes on with four channel weights and the background weight.
uint32_t addGrayscale(ColourGraph& graph, uint32_t bitDepth, bool flatten, const float* weights, float background,
                      uint32_t input) {
    NodeParams params = headOf(binary::FilterKind_Grayscale, bitDepth);
    params.grayscale.grayscaleFlag = flatten;
    Bytes definition = words({input});
    // Flattening is bit 4, above the two two-bit fields for weights and background. Constant
    // weights with flattening give 1 | 4 | 16 = 21, and default weights with flattening give 16.
    uint32_t high = flatten ? 16 : 0;
    if (weights != nullptr) {
        high |= 1 | 1 << 2; // weights and background inline
        for (uint32_t c = 0; c < 4; ++c) appendU32(definition, f32Bits(weights[c]));
        appendU32(definition, f32Bits(background));
        std::copy_n(weights, 4, params.grayscale.channelWeights);
        params.grayscale.extraWeight = background;
    } else {
        // The assembly holds no weights in this case, so the expected defaults are spelled out for
        // the model: a third for each of red, green and blue, nothing for alpha, and 1 for the
        // background weight.
        const float thirds[4] = {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f, 0.0f};
        std::copy_n(thirds, 4, params.grayscale.channelWeights);
        params.grayscale.extraWeight = 1.0f;
    }
    const std::string name = std::string("grayscale depth ") + std::to_string(bitDepth) +
                             (weights != nullptr ? " constant" : " default") + (flatten ? " flattened" : "");
    return graph.add({nodeWordOf(binary::FilterKind_Grayscale, bitDepth, high), definition}, params, {input}, name);
}

uint32_t addHsl(ColourGraph& graph, uint32_t bitDepth, float hue, float saturation, float lightness, uint32_t input) {
    NodeParams params = headOf(binary::FilterKind_Hsl, bitDepth);
    params.hsl = {0, hue, saturation, lightness};
    const std::string name = "hsl depth " + std::to_string(bitDepth) + " h " + std::to_string(hue) + " s " +
                             std::to_string(saturation) + " l " + std::to_string(lightness);
    // Three two-bit fields mark hue, saturation and lightness as inline, 1 + 4 + 16 = 21, and the
    // three values follow the input in that order.
    return graph.add({nodeWordOf(binary::FilterKind_Hsl, bitDepth, 1 | 1 << 2 | 1 << 4),
                      words({input, f32Bits(hue), f32Bits(saturation), f32Bits(lightness)})},
                     params, {input}, name);
}

uint32_t addShuffle(ColourGraph& graph, uint32_t bitDepth, const std::array<uint8_t, 4>& selectors, uint32_t a,
                    uint32_t b) {
    NodeParams params = headOf(binary::FilterKind_ChannelShuffle, bitDepth);
    params.channelShuffle = {0, 0, {selectors[0], selectors[1], selectors[2], selectors[3]}};
    // One selector per byte, the first in the lowest: {6, 0, 7, 1} becomes 0x01070006. The cast
    // keeps the top byte's shift unsigned.
    const uint32_t word = selectors[0] | selectors[1] << 8 | selectors[2] << 16 | uint32_t(selectors[3]) << 24;
    return graph.add({nodeWordOf(binary::FilterKind_ChannelShuffle, bitDepth), words({word, a, b})}, params, {a, b},
                     "shuffle depth " + std::to_string(bitDepth));
}

} // namespace

TEST_F(ColourRenderTest, GrayscaleWithDefaultAndConstantWeightsFlattenedOrNot) {
    const float weights[4] = {0.5f, 0.3f, 0.15f, 0.25f};
    const float heavy[4] = {1.2f, -0.1f, 0.4f, 0.0f}; // limited to 0..1 except for float results
    ColourGraph graph;
    for (const uint32_t depth : kDepths) {
        const uint32_t colour = colourise(graph, depth, graph.ramp(depth));
        for (const bool flatten : {false, true}) {
            graph.output(addGrayscale(graph, depth, flatten, nullptr, 0.0f, colour));
            graph.output(addGrayscale(graph, depth, flatten, weights, 0.6f, colour));
            graph.output(addGrayscale(graph, depth, flatten, heavy, 1.5f, colour));
        }
    }
    renderAndCompare(graph);
}

// The weights and the background weight of grayscale nodes computed from
// graph inputs: rendered as the model with those weights, and again after
// the inputs change.
TEST_F(ColourRenderTest, GrayscaleWithWeightsFromGraphInputs) {
    // These identifiers tie each function's input to the graph input declared with the same
    // number, so both sides must use the same constant.
    constexpr uint32_t kWeightsInput = 50, kExtraInput = 51;
    // Value of a two-bit field that marks a computed value; the definition then holds a function
    // reference where an inline value would stand. With both fields set the word's high part is 2
    // | 8 = 10, or 26 with flattening.
    constexpr uint32_t kComputed = 2;
    const std::array<std::array<float, 5>, 2> settings = {{{0.5f, 0.3f, 0.15f, 0.25f, 0.6f},
                                                           {1.2f, -0.1f, 0.4f, 0.0f, 1.5f}}};
    ColourGraph graph;
    FunctionGraphWriter weights, extra;
    weights.input(kWeightsInput, korvalith::linker::dyncl::FunctionValueType_Float4);
    extra.input(kExtraInput, korvalith::linker::dyncl::FunctionValueType_Float1);
    const uint32_t weightsFunction = graph.function(weights), extraFunction = graph.function(extra);
    const std::array<float, 5>& first = settings[0];
    graph.input({kWeightsInput, KorvalithIOType_Float4, {f32Bits(first[0]), f32Bits(first[1]), f32Bits(first[2]),
                                                         f32Bits(first[3])}});
    graph.input({kExtraInput, KorvalithIOType_Float, {f32Bits(first[4])}});
    std::vector<uint32_t> greys;
    for (const uint32_t depth : kDepths) {
        const uint32_t colour = colourise(graph, depth, graph.ramp(depth));
        for (const bool flatten : {false, true}) {
            NodeParams params = headOf(binary::FilterKind_Grayscale, depth);
            params.grayscale.grayscaleFlag = flatten;
            const uint32_t high = kComputed | kComputed << 2 | (flatten ? 16 : 0);
            const std::string name = "grayscale depth " + std::to_string(depth) + " computed weights" +
                                     (flatten ? " flattened" : "");
            greys.push_back(graph.add({nodeWordOf(binary::FilterKind_Grayscale, depth, high),
                                       words({colour, weightsFunction, extraFunction})},
                                      params, {colour}, name));
            graph.output(greys.back());
        }
    }
    // Brings the model's parameters in line with the graph inputs. The nodes are added without
    // weights, so this has to run before the first comparison as well as after the inputs change.
    auto modelWeights = [&](const std::array<float, 5>& setting) {
        for (const uint32_t node : greys) {
            NodeParams& params = graph.params(node);
            std::copy_n(setting.begin(), 4, params.grayscale.channelWeights);
            params.grayscale.extraWeight = setting[4];
        }
    };
    modelWeights(settings[0]);
    renderAndCompare(graph);
    const std::array<float, 5>& second = settings[1];
    // Inputs are addressed by their position in the graph, 0 for the weights and 1 for the
    // background weight, in the order of the graph.input() calls above, not by the identifiers 50
    // and 51.
    ASSERT_EQ(host->setInput(handle, 0, KorvalithIOType_Float4, {second[0], second[1], second[2], second[3]}), 0u);
    ASSERT_EQ(host->setInput(handle, 1, KorvalithIOType_Float, {second[4]}), 0u);
    modelWeights(second);
    // Keeps the linked package, since the assembly still declares the first setting as its input
    // values and linking it again would not test the change.
    renderAndCompare(graph, false);
}

TEST_F(ColourRenderTest, HslShiftsAndTheUnchangedNode) {
    ColourGraph graph;
    for (const uint32_t depth : kDepths) {
        const uint32_t colour = colourise(graph, depth, graph.ramp(depth));
        graph.output(addHsl(graph, depth, 0.0f, 0.5f, 0.5f, colour)); // no job: the input itself
        // Hue 1.0 is tested apart from hue 0 with the same 0.5 for the other two values. The later
        // nodes go outside 0..1 on purpose, with hue -1.3, saturation 1.2 and lightness -0.2.
        graph.output(addHsl(graph, depth, 1.0f, 0.5f, 0.5f, colour));
        graph.output(addHsl(graph, depth, 0.25f, 0.5f, 0.5f, colour));
        graph.output(addHsl(graph, depth, 0.6f, 0.8f, 0.35f, colour));
        graph.output(addHsl(graph, depth, -1.3f, 0.1f, 0.9f, colour));
        graph.output(addHsl(graph, depth, 0.5f, 1.2f, -0.2f, colour));
    }
    renderAndCompare(graph);
}

TEST_F(ColourRenderTest, ChannelShufflesOfTwoInputs) {
    // Selectors from 0-3 alone, from 4-7 alone, one value repeated in all four places, and a
    // mixture of both halves out of order.
    const std::array<uint8_t, 4> selectorSets[] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {3, 3, 3, 3}, {6, 0, 7, 1}};
    ColourGraph graph;
    for (const uint32_t depth : kDepths) {
        const uint32_t ramp = graph.ramp(depth);
        const uint32_t first = colourise(graph, depth, ramp);
        const std::vector<Key> keys = {{0.0f, {0.0f, 0.5f, 1.0f, 0.3f}}, {1.0f, {1.0f, 0.25f, 0.0f, 0.9f}}};
        // The second input uses other keys, mode 1 and float keys, so its channels differ from the
        // first input's and a selector that reads the wrong image shows up in the pixels.
        const uint32_t second = addGradient(graph, {true, depth, 1, true, false, 0.0f, keys}, ramp);
        for (const auto& selectors : selectorSets) graph.output(addShuffle(graph, depth, selectors, first, second));
    }
    renderAndCompare(graph);
}
