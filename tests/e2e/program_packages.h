// The program-node packages the end-to-end tests link: their nodes, outputs,
// inputs and function graphs, shared by the CPU engine's tests and by the
// comparison of the same packages drawn from their shader records.
#pragma once

#include "korvalith/engine_api.h"
#include "linker/dyncl/function_graph.h"
#include "tests/support/assembly_writer.h"
#include "tests/support/function_graph_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

namespace korvalith::testing::programs {

using namespace korvalith::linker::dyncl;

inline constexpr uint32_t kFloatDepth = 3, kWordDepth = 1, kByteDepth = 0;
inline constexpr uint32_t kValueInline = 1, kValueComputed = 2;
inline constexpr uint32_t kGreyProgram = 40, kColourProgram = 41, kColourUniform = 13;

inline Bytes floatWords(std::initializer_list<float> values) {
    Bytes bytes;
    for (float value : values) appendU32(bytes, f32Bits(value));
    return bytes;
}

inline std::vector<uint32_t> floatWords32(std::initializer_list<float> values) {
    std::vector<uint32_t> words;
    for (float value : values) words.push_back(f32Bits(value));
    return words;
}

// Function graphs in the assembly's data: each added one's reference.
class Functions {
public:
    uint32_t add(const FunctionGraphWriter& graph) { return appendFunctionGraph(blobs, graph); }
    Bytes blobs;
};

inline NodeSpec colourUniform(const std::array<float, 4>& c) {
    return {assemblyNodeWord(kColourUniform, 5, 5, kFloatDepth, kValueInline), floatWords({c[0], c[1], c[2], c[3]})};
}

// A program node: the node table, then the program; output form 0 draws
// an image, n > 0 computes n values.
inline NodeSpec program(uint32_t kind, uint32_t log2Size, uint32_t bitDepth, const std::vector<uint32_t>& table,
                        uint32_t reference, uint32_t outputForm = 0) {
    Bytes definition = words({uint32_t(table.size()) | outputForm << 16});
    for (uint32_t node : table) appendU32(definition, node);
    appendU32(definition, reference);
    return {assemblyNodeWord(kind, log2Size, log2Size, bitDepth), definition};
}

// (x, y, x y, 1) of the pixel position.
inline FunctionGraphWriter ramp() {
    FunctionGraphWriter graph;
    const uint32_t position = graph.parameter(8, FunctionValueType_Float2);
    const uint32_t x = graph.swizzle(position, 0, FunctionValueType_Float1);
    const uint32_t y = graph.swizzle(position, 1, FunctionValueType_Float1);
    const uint32_t product = graph.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {x, y});
    graph.node(FunctionNodeType_Compose13, FunctionValueType_Float4, {position, product, graph.constant(1.0f)});
    return graph;
}

// Hard steps across x over smooth ramps, the input of the filter nodes'
// comparisons and benchmarks. Colour: (0.7 s + 0.2 y, 0.8 y + 0.1, x y,
// 0.6 + 0.4 x) with s = floor(3 x + 0.1) / 3; grey: 0.3 floor(2 x + 0.25)
// + 0.35 y + 0.05, above one half (a distance seed) from x = 0.875 on and
// in the middle step where y > 3/7. Every step falls at least 1/30 of a
// pixel from a pixel centre at every power-of-two size up to 1024, so both
// engines step at the same pixels. Transposed: x and y swapped.
inline FunctionGraphWriter steppedPattern(bool colour, bool transposed = false) {
    FunctionGraphWriter graph;
    uint32_t position = graph.parameter(8, FunctionValueType_Float2);
    if (transposed) position = graph.swizzle(position, 1 | 0 << 2, FunctionValueType_Float2);
    const uint32_t x = graph.swizzle(position, 0, FunctionValueType_Float1);
    const uint32_t y = graph.swizzle(position, 1, FunctionValueType_Float1);
    const auto multiply = [&](uint32_t a, float b) {
        return graph.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {a, graph.constant(b)});
    };
    const auto add = [&](uint32_t a, uint32_t b) {
        return graph.node(FunctionNodeType_Add, FunctionValueType_Float1, {a, b});
    };
    const auto step = [&](float scale, float offset) {
        return graph.node(FunctionNodeType_Floor, FunctionValueType_Float1,
                          {add(multiply(x, scale), graph.constant(offset))});
    };
    if (!colour) {
        add(add(multiply(step(2.0f, 0.25f), 0.3f), multiply(y, 0.35f)), graph.constant(0.05f));
        return graph;
    }
    const uint32_t red = add(multiply(step(3.0f, 0.1f), 0.7f / 3.0f), multiply(y, 0.2f));
    const uint32_t green = add(multiply(y, 0.8f), graph.constant(0.1f));
    const uint32_t blue = graph.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {x, y});
    const uint32_t alpha = add(multiply(x, 0.4f), graph.constant(0.6f));
    graph.node(FunctionNodeType_Compose13, FunctionValueType_Float4, {red, green, blue, alpha});
    return graph;
}

// The first component of input `input` (a float2) to the power of the second.
inline FunctionGraphWriter powerOfInputPair(uint32_t input) {
    FunctionGraphWriter graph;
    const uint32_t pair = graph.input(input, FunctionValueType_Float2);
    graph.node(FunctionNodeType_Pow, FunctionValueType_Float1,
               {graph.swizzle(pair, 0, FunctionValueType_Float1), graph.swizzle(pair, 1, FunctionValueType_Float1)});
    return graph;
}

// Samples image `image` of the node table at the pixel position, or at (y, x).
inline FunctionGraphWriter sampler(uint32_t type, bool transposed, uint32_t flags, uint32_t valueType,
                                   uint32_t image = 0) {
    FunctionGraphWriter graph;
    uint32_t position = graph.parameter(8, FunctionValueType_Float2);
    if (transposed) position = graph.swizzle(position, 1 | 0 << 2, FunctionValueType_Float2);
    graph.sample(type, position, image, flags, valueType);
    return graph;
}

// What the fixed-point formats store of a program's result float: limited to
// 0..1 with the minimum taken against 1.0 first, so that NaN becomes 1.0,
// then scaled and rounded by adding 0.5 and truncating.
inline float limitedResult(float f) { return std::isnan(f) ? 1.0f : std::max(std::min(f, 1.0f), 0.0f); }
inline uint8_t storedByte(float f) { return uint8_t(limitedResult(f) * 255.0f + 0.5f); }
inline uint32_t storedWord(float f) { return uint32_t(limitedResult(f) * 32767.0f + 0.5f); }

// A package of one graph: nodes with the outputs that show them.
struct ProgramPackage {
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    std::vector<InputSpec> inputs;
    Functions functions;
};

// Paired node kinds: the even one grey, the odd one colour.
inline bool isGreyKind(uint32_t nodeWord) { return (linker::NodeWord::kind.get(nodeWord) & 1) == 0; }

inline uint32_t floatFormatOf(uint32_t nodeWord) {
    return isGreyKind(nodeWord) ? KorvalithPixelFormat_L32F : KorvalithPixelFormat_RGBA32F;
}

// The package with every node at float depth and shown by an image output
// in the float format of its channel count (nodes no output showed get
// outputs of their own, uid kShownNodeUidBase + node), so that the programs'
// results and the images they sample are kept unrounded.
inline constexpr uint32_t kShownNodeUidBase = 1000;
inline ProgramPackage inFloatShowingEveryNode(ProgramPackage package) {
    for (NodeSpec& node : package.nodes) node.word = linker::NodeWord::bitDepth.set(node.word, kFloatDepth);
    auto isImage = [](const OutputSpec& output) { return linker::OutputWord::typed.get(output.word) == 0; };
    for (OutputSpec& output : package.outputs)
        if (isImage(output)) output.word = imageOutput(floatFormatOf(package.nodes.at(output.node).word), 1);
    for (uint32_t node = 0; node < package.nodes.size(); ++node) {
        const bool shown = std::any_of(package.outputs.begin(), package.outputs.end(),
                                       [&](const OutputSpec& output) { return output.node == node && isImage(output); });
        if (!shown)
            package.outputs.push_back({kShownNodeUidBase + node, imageOutput(floatFormatOf(package.nodes[node].word), 1), node});
    }
    return package;
}

// Programs that compute their pixels and sample earlier nodes, each shown
// as output node + 1:
// 0 (x, y, x y, 1) in floats; 1-3 node 0 sampled nearest, bilinear and at
// (y, x); 4 the ramp in bytes; 5 x in 15-bit fixed point; 6 node 5 sampled
// as grey into floats.
inline ProgramPackage samplingPackage() {
    ProgramPackage p;
    const uint32_t rampFunction = p.functions.add(ramp());
    FunctionGraphWriter greyRamp;
    greyRamp.swizzle(greyRamp.parameter(8, FunctionValueType_Float2), 0, FunctionValueType_Float1);
    const uint32_t greyFunction = p.functions.add(greyRamp);
    const uint32_t nearest =
        p.functions.add(sampler(FunctionNodeType_SampleColor, false, 0, FunctionValueType_Float4));
    const uint32_t bilinear =
        p.functions.add(sampler(FunctionNodeType_SampleColor, false, 1, FunctionValueType_Float4));
    const uint32_t transposed =
        p.functions.add(sampler(FunctionNodeType_SampleColor, true, 2, FunctionValueType_Float4));
    const uint32_t greySample =
        p.functions.add(sampler(FunctionNodeType_SampleGrayscale, false, 0, FunctionValueType_Float1));
    p.nodes = {
        program(kColourProgram, 5, kFloatDepth, {}, rampFunction),
        program(kColourProgram, 5, kFloatDepth, {0}, nearest),
        program(kColourProgram, 5, kFloatDepth, {0}, bilinear),
        program(kColourProgram, 5, kFloatDepth, {0}, transposed),
        program(kColourProgram, 5, kByteDepth, {}, rampFunction),
        program(kGreyProgram, 5, kWordDepth, {}, greyFunction),
        program(kGreyProgram, 5, kFloatDepth, {5}, greySample),
    };
    const uint32_t formats[] = {KorvalithPixelFormat_RGBA32F, KorvalithPixelFormat_RGBA32F, KorvalithPixelFormat_RGBA32F,
                                KorvalithPixelFormat_RGBA32F, KorvalithPixelFormat_RGBA8,   KorvalithPixelFormat_L16,
                                KorvalithPixelFormat_L32F};
    for (uint32_t node = 0; node < p.nodes.size(); ++node)
        p.outputs.push_back({node + 1, imageOutput(formats[node], 1), node});
    return p;
}

// Programs that return graph input kSaturationInput as their pixel: output
// 1 the input in RGBA8 (node 0); output 2 (node 2) node 1, the input's
// first float in L16, read back through a float grey program.
inline constexpr uint32_t kSaturationInput = 40;
inline ProgramPackage saturationPackage() {
    ProgramPackage p;
    FunctionGraphWriter result;
    result.input(kSaturationInput, FunctionValueType_Float4);
    const uint32_t resultFunction = p.functions.add(result);
    const uint32_t greySample =
        p.functions.add(sampler(FunctionNodeType_SampleGrayscale, false, 0, FunctionValueType_Float1));
    p.nodes = {
        program(kColourProgram, 4, kByteDepth, {}, resultFunction),
        program(kGreyProgram, 4, kWordDepth, {}, resultFunction),
        program(kGreyProgram, 4, kFloatDepth, {1}, greySample),
    };
    p.outputs = {{1, imageOutput(KorvalithPixelFormat_RGBA8, 1), 0}, {2, imageOutput(KorvalithPixelFormat_L32F, 1), 2}};
    p.inputs = {{kSaturationInput, KorvalithIOType_Float4, floatWords32({0, 0, 0, 0})}};
    return p;
}

// The values of input kSaturationInput the saturation package is rendered
// with: in range, out of range, infinite and NaN.
inline const std::vector<std::array<float, 4>>& saturationCases() {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), infinity = std::numeric_limits<float>::infinity();
    static const std::vector<std::array<float, 4>> cases = {
        {0.25f, 0.5f, 0.75f, 1.0f},  {1.5f, -0.25f, nan, 0.5f},             {nan, 2.0f, -infinity, infinity},
        {-nan, 1.0f, 0.0f, 1e-30f},  {-3.0f, 0.999f, 0.001f, 1.0f / 255.0f}, {1e30f, -1e30f, 0.3f, 0.7f},
    };
    return cases;
}

// Programs that sample one entry of node tables of several lengths; table
// entries name the uniform colour nodes 0 to kTableUniforms - 1.
struct TableCase {
    std::vector<uint32_t> table;
    uint32_t sampled; // index in the table
};
inline constexpr uint32_t kTableUniforms = 5;
inline const std::vector<TableCase>& tableCases() {
    static const std::vector<TableCase> cases = {
        {{0}, 0}, {{0, 1, 2, 3}, 3}, {{4, 3, 2, 1, 0}, 0}, {{0, 1, 2, 3, 4}, 4}, {{2, 2, 1, 0, 3, 4, 1}, 5},
    };
    return cases;
}
inline std::array<float, 4> tableColour(uint32_t node) {
    return {0.125f * float(node + 1), 0.5f, 1.0f - 0.125f * float(node), 0.25f};
}

// Output i + 1 shows the program of case i; the last output a program
// without inputs that computes the ramp.
inline ProgramPackage tablePackage() {
    ProgramPackage p;
    for (uint32_t node = 0; node < kTableUniforms; ++node) p.nodes.push_back(colourUniform(tableColour(node)));
    auto addProgram = [&](const std::vector<uint32_t>& table, uint32_t function) {
        p.outputs.push_back({uint32_t(p.outputs.size() + 1), imageOutput(KorvalithPixelFormat_RGBA32F, 1),
                             uint32_t(p.nodes.size())});
        p.nodes.push_back(program(kColourProgram, 5, kFloatDepth, table, function));
    };
    for (const TableCase& c : tableCases())
        addProgram(c.table, p.functions.add(sampler(FunctionNodeType_SampleColor, false, 0, FunctionValueType_Float4,
                                                    c.sampled)));
    addProgram({}, p.functions.add(ramp()));
    return p;
}

} // namespace korvalith::testing::programs
