/*
 * Builds one small test graph in two matching forms: blendAssembly() writes the binary nodes,
 * outputs and inputs, and blendDescription() writes the XML for the same outputs and inputs. The
 * local helpers each produce one node record, and the order in which blendAssembly() lists them
 * gives the indices that the blend and the outputs use. Neither function calls the other, so a
 * UID, format or default changed in one must be changed in the other.
 */
#include "tests/framework/render/blend_package.h"

#include "korvalith/engine_api.h"
#include "tests/framework/description_fixture.h"

namespace Vantorel::fixtures {

using namespace korvalith::testing;

namespace {

constexpr uint32_t kUniformColour = 13, kColourBlend = 3, kColourBitmap = 33;
constexpr uint32_t kFloatDepth = 3, kLog2Size = 5, kHostImage = 0;

NodeSpec colour(float r, float g, float b, float a) {
    // Value mode 1 (inline) in the high bits.
    return {assemblyNodeWord(kUniformColour, kLog2Size, kLog2Size, kFloatDepth, 1),
            words({f32Bits(r), f32Bits(g), f32Bits(b), f32Bits(a)})};
}

// Blend mode 0 (copy) at a constant opacity (value mode 1 in bits 4-5).
NodeSpec copyBlend(uint32_t background, uint32_t foreground, float opacity) {
    return {assemblyNodeWord(kColourBlend, kLog2Size, kLog2Size, kFloatDepth),
            words({1u << 4, background, foreground, f32Bits(opacity)})};
}

// The data word is an image input's UID, unlike the node indices copyBlend() takes.
NodeSpec hostBitmap(uint32_t inputUid) {
    return {assemblyNodeWord(kColourBitmap, kLog2Size, kLog2Size, 0, kHostImage), words({inputUid})};
}

} // namespace

Bytes blendAssembly() {
    GraphSpec graph;
    // Nodes are numbered 0 to 3 in this order. Node 2 mixes nodes 0 and 1 by halves: red is 0.5 *
    // 0.25 + 0.5 * 0.75 = 0.5, as kBlendPixel expects.
    graph.states = {StateSpec{0,
                              0xFFFFFFFF,
                              {colour(kFirstColour[0], kFirstColour[1], kFirstColour[2], kFirstColour[3]),
                               colour(0.75f, 0.5f, 0.0f, 1.0f), copyBlend(0, 1, 0.5f),
                               hostBitmap(kPictureInput)}}};
    // The last number of each entry is a node index, so reordering the nodes means renumbering
    // here.
    graph.outputs = {{kBlendOutput, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 2},
                     {kFirstOutput, imageOutput(KorvalithPixelFormat_RGBA8, 1), 0},
                     {kPictureOutput, imageOutput(KorvalithPixelFormat_RGBA8, 1), 3}};
    graph.inputs = {{kAmountInput, KorvalithIOType_Float, {f32Bits(0.5f)}},
                    {kPictureInput, KorvalithIOType_Image, {0, 0, 0, 0}},
                    {11, KorvalithIOType_Integer2, {0, 0}}};
    return writeAssembly(AssemblySpec{9, 0, {graph}});
}

std::string blendDescription() {
    auto output = [](unsigned int uid, const char* identifier, int format) {
        return XmlElement("output").attr("uid", std::to_string(uid)).attr("identifier", identifier)
            .attr("format", std::to_string(format)).attr("type", "5");
    };
    XmlElement outputs("outputs");
    outputs.child(output(kBlendOutput, "blend", KorvalithPixelFormat_RGBA32F))
        .child(output(kFirstOutput, "first", KorvalithPixelFormat_RGBA8))
        .child(output(kPictureOutput, "picture", KorvalithPixelFormat_RGBA8));
    XmlElement inputs("inputs");
    // The fourth argument lists the output UIDs an input alters; amount names output 1 although
    // the blend's opacity is a separate constant.
    inputs.child(inputElement(kAmountInput, KorvalithIOType_Float, "amount", "1", "0.5"))
        .child(inputElement(kPictureInput, KorvalithIOType_Image, "picture", "3"))
        .child(inputElement(11, KorvalithIOType_Integer2, "$outputsize", "1,2,3", "0,0"));
    XmlElement graph("graph");
    graph.attr("label", "Blend").attr("pkgurl", "pkg://blend").child(outputs).child(inputs);
    return description({graph}, "1").str();
}

} // namespace Vantorel::fixtures
