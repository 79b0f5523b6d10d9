/*
 * Builds the packages the server tests load, entirely in memory. Each package pairs a binary
 * assembly, made from node, graph and assembly specs, with an XML description of the same graphs,
 * and makePackage packs the two files together. The halves are written separately, so output and
 * input uids, formats and defaults have to be kept in step by hand. Nodes refer to each other, and
 * outputs to nodes, by position in the node list, so inserting a node shifts the indices after it.
 * Function graphs and pattern trees go into a separate blob buffer, which must be filled before
 * the assembly is written and handed over with it.
 */
#include "tests/server/server_fixture.h"

#include "tests/support/function_graph_writer.h"
#include "tests/support/pattern_definition_writer.h"
#include "tests/support/xml_writer.h"

#include "korvalith/engine_api.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace Korvalith::QVR::testing {

namespace {

using korvalith::testing::XmlElement;
namespace kt = korvalith::testing;

// Node kinds for the low bits of a node word. A grey constant carries one float as its parameter,
// a colour constant four.
constexpr uint32_t kGreyNode = 12, kColourNode = 13;
// Bit depth codes, not bit counts: 16 bits is 1 and float is 3.
constexpr uint32_t kBitDepth8 = 0, kBitDepth16 = 1, kBitDepthFloat = 3;

// A node word: kind, log2 sizes, bit depth, and the value mode 1 (inline
// constant) in bits 24-25.
uint32_t constantNode(uint32_t kind, uint32_t log2Size, uint32_t bitDepth) {
    // A colour node of 32 x 32 at 8 bits is 13 | 5 << 8 | 5 << 12 | 0 << 20 | 1 << 24 =
    // 0x0100550D. Each size has four bits, so log2Size must stay below 16 or it spills into the
    // next field. The same value goes in twice, which makes these nodes square.
    return kind | log2Size << 8 | log2Size << 12 | bitDepth << 20 | 1u << 24;
}

// The channels follow the node word as raw float bits in the order r, g, b, a; a plain integer
// conversion would store a different number.
kt::NodeSpec colour(float r, float g, float b, float a, uint32_t bitDepth, uint32_t log2Size) {
    return {constantNode(kColourNode, log2Size, bitDepth),
            kt::words({kt::f32Bits(r), kt::f32Bits(g), kt::f32Bits(b), kt::f32Bits(a)})};
}

kt::NodeSpec grey(float value, uint32_t bitDepth, uint32_t log2Size) {
    return {constantNode(kGreyNode, log2Size, bitDepth), kt::words({kt::f32Bits(value)})};
}

// The usage text ends up as the channel name inside the output's gui element, and the label is
// derived from the identifier, so "height" is shown as "height map".
XmlElement output(uint32_t uid, const std::string& identifier, int format, const std::string& usage) {
    return XmlElement("output")
        .attr("uid", std::to_string(uid)).attr("identifier", identifier).attr("format", std::to_string(format))
        .attr("type", "5")
        .child(XmlElement("outputgui").attr("label", identifier + " map").attr("group", "Maps")
                   .child(XmlElement("channels").child(XmlElement("channel").attr("names", usage))));
}

XmlElement input(uint32_t uid, int type, const std::string& identifier, const std::string& defaultValue) {
    XmlElement element("input");
    element.attr("uid", std::to_string(uid)).attr("type", std::to_string(type)).attr("identifier", identifier)
        .attr("alteroutputs", "1,2,3");
    // An empty text means that no default attribute is written, which differs from writing an
    // empty one. The mask and picture inputs rely on this; "0" isn't empty and is written.
    if (!defaultValue.empty()) element.attr("default", defaultValue);
    return element;
}

// Must agree with the first graph in fixtureAssembly on uids, formats and defaults. Two inputs,
// label and mask, exist in this description alone and have no entry in the assembly. The combobox
// lists value 1 twice, as "one" and "uno", so a reader of it meets a duplicate key. The detail
// input is shown when roughness is above 0.5, which the default 0.25 doesn't reach.
XmlElement firstGraph(const std::string& label) {
    XmlElement outputs("outputs");
    outputs.child(output(kBaseColorUid, "basecolor", KorvalithPixelFormat_RGBA8, "baseColor"))
        .child(output(kHeightUid, "height", KorvalithPixelFormat_L16, "height"))
        .child(output(kNormalUid, "normal", KorvalithPixelFormat_RGBA32F, "normal"));
    XmlElement inputs("inputs");
    inputs.child(input(kOutputSizeUid, KorvalithIOType_Integer2, "$outputsize", "8,8"))
        .child(input(kNormalFormatUid, KorvalithIOType_Integer, "normal_format", "0"))
        .child(input(kRoughnessUid, KorvalithIOType_Float, "roughness", "0.25")
                   .child(XmlElement("inputgui").attr("label", "Roughness").attr("widget", "slider")
                              .child(XmlElement("slider").attr("min", "0").attr("max", "1").attr("step", "0.5"))))
        .child(input(kTintUid, KorvalithIOType_Float3, "tint", "0.5,0.25,1")
                   .child(XmlElement("inputgui").attr("widget", "color")))
        .child(input(kCountUid, KorvalithIOType_Integer, "count", "2")
                   .child(XmlElement("inputgui").attr("widget", "combobox")
                              .child(XmlElement("combobox")
                                         .child(XmlElement("guicomboboxitem").attr("value", "1").attr("text", "one"))
                                         .child(XmlElement("guicomboboxitem").attr("value", "2").attr("text", "two"))
                                         .child(XmlElement("guicomboboxitem").attr("value", "1").attr("text", "uno")))))
        .child(input(kLabelUid, KorvalithIOType_String, "label", "plank"))
        .child(input(kMaskUid, KorvalithIOType_Image, "mask", "")
                   .child(XmlElement("inputgui").attr("label", "Mask")
                              .child(XmlElement("guiimage").attr("colortype", "color")
                                         .child(XmlElement("channels")
                                                    .child(XmlElement("channel").attr("names", "mask"))))))
        .child(input(kDetailUid, KorvalithIOType_Float, "detail", "0")
                   .child(XmlElement("inputgui").attr("visibleif", "input.roughness > 0.5")));
    // The preset names its input by literal identifier and uid, not through kRoughnessUid, so
    // renumbering that constant doesn't change this text. Its 0.75 lies above the 0.5 in the
    // visibility condition of the detail input, which the default doesn't.
    XmlElement presets("kvxpresets");
    presets.attr("formatversion", "1.1").attr("count", "1");
    presets.child(XmlElement("kvxpreset").attr("pkgurl", "pkg://wood").attr("label", "Rough")
                      .child(XmlElement("presetinput").attr("identifier", "roughness").attr("uid", "102")
                                 .attr("type", "0").attr("value", "0.75")));
    return XmlElement("graph").attr("pkgurl", "pkg://wood").attr("label", label).attr("physicalSize", "1.5,2,3")
        .child(outputs).child(inputs).child(presets);
}

// A graph with one output and no inputs element at all, so a reader has to cope with its absence.
XmlElement secondGraph() {
    return XmlElement("graph").attr("pkgurl", "pkg://second").attr("label", "Second")
        .child(XmlElement("outputs").child(output(kSecondOutputUid, "out", KorvalithPixelFormat_RGBA8, "baseColor")));
}

// Defaults are raw 32-bit words: integers go in as they are, floats must pass through f32Bits
// first.
kt::InputSpec assemblyInput(uint32_t uid, KorvalithIOType type, std::vector<uint32_t> defaults) {
    return {uid, type, std::move(defaults)};
}

// A uniform colour whose size function reads the output size (log2, two
// integers) and adds the offsets.
kt::NodeSpec sizedColour(Bytes& blobs) {
    using namespace korvalith::linker::dyncl;
    // Marks the size as computed. Bit 16 lies in the gap that constantNode leaves between the
    // sizes, which end at bit 15, and the bit depth, which starts at bit 20.
    constexpr uint32_t kSizeComputed = 1u << 16;
    kt::FunctionGraphWriter size;
    // The output size arrives as two integers, while the offsets are floats, so it is cast before
    // the two can be added.
    const uint32_t outputSize = size.node(FunctionNodeType_Cast, FunctionValueType_Float2,
                                          {size.input(kOutputSizeUid, FunctionValueType_Integer2)});
    const uint32_t offsets = size.constant(
        FunctionValueType_Float2, {kt::f32Bits(float(kSizedOffsetLog2[0])), kt::f32Bits(float(kSizedOffsetLog2[1]))});
    // Added after its operands, since it names them by the indices they returned. Its own index
    // isn't kept.
    size.node(FunctionNodeType_Add, FunctionValueType_Float2, {outputSize, offsets});
    kt::NodeSpec node = colour(kSizedColour[0], kSizedColour[1], kSizedColour[2], kSizedColour[3], kBitDepth8, 5);
    node.word |= kSizeComputed;
    // The word for the size function goes in front of the four colour floats. The graph's bytes
    // land in the caller's blob buffer, so that same buffer has to go into the assembly that holds
    // this node.
    node.parameters = kt::concat({kt::words({kt::appendFunctionGraph(blobs, size)}), node.parameters});
    return node;
}

} // namespace

// Pass the same withSecondGraph here and to fixtureAssembly, or one half names a graph that the
// other doesn't have.
std::string fixtureDescription(const std::string& firstLabel, bool withSecondGraph) {
    XmlElement graphs("graphs");
    graphs.child(firstGraph(firstLabel));
    if (withSecondGraph) graphs.child(secondGraph());
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
           XmlElement("kvxdescription").attr("asmuid", "7").child(graphs).str();
}

// log2Size sets the size stored in the nodes, 5 giving 32 x 32. It doesn't touch the $outputsize
// default, which stays at 8, 8.
Bytes fixtureAssembly(uint32_t log2Size, bool withSecondGraph) {
    kt::GraphSpec first;
    first.states = {kt::StateSpec{0, 0xFFFFFFFF,
                                  {colour(1.0f, 0.0f, 0.25f, 1.0f, kBitDepth8, log2Size),
                                   grey(1.0f, kBitDepth16, log2Size),
                                   colour(0.5f, 0.25f, 0.75f, 1.0f, kBitDepthFloat, log2Size)}}};
    // The last number of each output is the index of its node in the list above. The pixel format
    // follows that node's bit depth: 8-bit colour to RGBA8, 16-bit grey to L16, float colour to
    // RGBA32F.
    first.outputs = {{kBaseColorUid, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), 0},
                     {kHeightUid, kt::imageOutput(KorvalithPixelFormat_L16, 1), 1},
                     {kNormalUid, kt::imageOutput(KorvalithPixelFormat_RGBA32F, 1), 2}};
    // These repeat the XML defaults in binary form, so "0.25" there is f32Bits(0.25f) here. The
    // plain 0 for the detail input works because the bits of 0.0f are zero.
    first.inputs = {assemblyInput(kOutputSizeUid, KorvalithIOType_Integer2, {8, 8}),
                    assemblyInput(kNormalFormatUid, KorvalithIOType_Integer, {0}),
                    assemblyInput(kRoughnessUid, KorvalithIOType_Float, {kt::f32Bits(0.25f)}),
                    assemblyInput(kTintUid, KorvalithIOType_Float3,
                                  {kt::f32Bits(0.5f), kt::f32Bits(0.25f), kt::f32Bits(1.0f)}),
                    assemblyInput(kCountUid, KorvalithIOType_Integer, {2}),
                    assemblyInput(kDetailUid, KorvalithIOType_Float, {0})};
    kt::AssemblySpec assembly{9, 0, {first}};
    if (withSecondGraph) {
        // Node indices start again at 0 in each graph, so this output names the second graph's own
        // single node.
        kt::GraphSpec second;
        second.states = {kt::StateSpec{0, 0xFFFFFFFF, {colour(0.0f, 1.0f, 0.0f, 1.0f, kBitDepth8, log2Size)}}};
        second.outputs = {{kSecondOutputUid, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), 0}};
        assembly.graphs.push_back(second);
    }
    return kt::writeAssembly(assembly);
}

// A package whose result size follows the $outputsize input. The default 4, 4 means 16 x 16 before
// the offsets in sizedColour are added, although the node word itself stores 32 x 32.
Bytes sizedPackage() {
    kt::GraphSpec graph;
    Bytes blobs;
    graph.states = {kt::StateSpec{0, 0xFFFFFFFF, {sizedColour(blobs)}}};
    graph.outputs = {{1, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), 0}};
    graph.inputs = {assemblyInput(kOutputSizeUid, KorvalithIOType_Integer2, {4, 4})};
    // Written out instead of using input(), which would list outputs 1, 2 and 3 as affected; this
    // graph has just output 1.
    XmlElement sizeInput("input");
    sizeInput.attr("uid", std::to_string(kOutputSizeUid)).attr("type", std::to_string(KorvalithIOType_Integer2))
        .attr("identifier", "$outputsize").attr("alteroutputs", "1").attr("default", "4,4");
    XmlElement sized("graph");
    sized.attr("pkgurl", "pkg://sized").attr("label", "Sized")
        .child(XmlElement("outputs").child(output(1, "sized", KorvalithPixelFormat_RGBA8, "baseColor")))
        .child(XmlElement("inputs").child(sizeInput));
    const XmlElement root = XmlElement("kvxdescription").attr("asmuid", "8").child(XmlElement("graphs").child(sized));
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root.str();
    // The blobs go in as a further member here. Left out, the node would still refer to a size
    // function that the assembly doesn't contain.
    const Bytes assembly = kt::writeAssembly(kt::AssemblySpec{9, 0, {graph}, blobs});
    return kt::makePackage({{"assemblies/content/0000/sized.kvxasm", assembly},
                            {"assemblies/content/0000/sized.xml", Bytes(xml.begin(), xml.end())}},
                           {"-m0=LZMA2"});
}

// One colour constant feeds a grayscale conversion and a levels node, and all three nodes are
// outputs, so the source can be compared with both results.
Bytes colourGraphPackage() {
    constexpr uint32_t kGrayscaleNode = 6, kColourLevelsNode = 31, kLog2Size = 5;
    kt::GraphSpec graph;
    // Levels: the five parameter groups inline (input low, mid, range, output
    // low, output high), clamped.
    const uint32_t inlineGroups = 1 | 1 << 2 | 1 << 4 | 1 << 6 | 1 << 8;
    Bytes levels = kt::words({inlineGroups, 0});
    // Rows are the groups and columns the channels r, g, b, a, so red uses 0.05, 0.3, 1.1, 0.1 and
    // 0.9. The colour channels differ from each other, so a mix-up of channels changes the result.
    const float groups[5][4] = {
        {0.05f, 0.0f, 0.1f, 0.0f}, {0.3f, 0.7f, 0.5f, 0.5f}, {1.1f, 1.0f, 1.25f, 1.0f}, {0.1f, 0.0f, 0.2f, 0.0f},
        {0.9f, 1.0f, 0.8f, 1.0f}};
    // Row by row is the layout of the parameters: two leading words and 20 floats, 88 bytes in
    // all. Swapping the loops would mix groups with channels.
    for (const auto& group : groups)
        for (float value : group) kt::appendU32(levels, kt::f32Bits(value));
    graph.states = {kt::StateSpec{
        0, 0xFFFFFFFF,
        {colour(0.9f, 0.3f, 0.1f, 1.0f, kBitDepth8, kLog2Size),
         {kt::assemblyNodeWord(kGrayscaleNode, kLog2Size, kLog2Size, kBitDepth8), kt::words({0})},
         {kt::assemblyNodeWord(kColourLevelsNode, kLog2Size, kLog2Size, kBitDepth8), levels}}}};
    graph.outputs = {{1, kt::imageOutput(KorvalithPixelFormat_RGBA8, 3), 0},
                     {2, kt::imageOutput(KorvalithPixelFormat_L8, 1), 1},
                     {3, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), 2}};
    XmlElement colours("graph");
    colours.attr("pkgurl", "pkg://colours").attr("label", "Colours")
        .child(XmlElement("outputs")
                   .child(output(1, "colour", KorvalithPixelFormat_RGBA8, "baseColor"))
                   .child(output(2, "grey", KorvalithPixelFormat_L8, "height"))
                   .child(output(3, "levels", KorvalithPixelFormat_RGBA8, "baseColor")));
    const XmlElement root = XmlElement("kvxdescription").attr("asmuid", "10").child(XmlElement("graphs").child(colours));
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root.str();
    return kt::makePackage({{"assemblies/content/0000/colours.kvxasm", kt::writeAssembly(kt::AssemblySpec{9, 0, {graph}})},
                            {"assemblies/content/0000/colours.xml", Bytes(xml.begin(), xml.end())}},
                           {"-m0=LZMA2"});
}

namespace {

// Two different sorts of number: the first is a node kind, the second is the position of the
// finished image in sharedImageNodes.
constexpr uint32_t kColourBlendNode = 3, kCropNode = 4;

// A copy of foreground over background inside a crop rectangle (x0, y0, x1,
// y1 in 1/32768 of the size), opacity 1, alpha mode 1, 32 x 32 8-bit.
kt::NodeSpec croppedCopy(uint32_t background, uint32_t foreground, std::array<uint16_t, 4> crop) {
    // Adds up to 0x850. Bit 4 declares the opacity inline, as in picturePackage.
    const uint32_t definition = 1u << 4 | 1u << 6 | 1u << 11;
    // Each crop word holds x in its low half and y in its high half, so 0x1000 and 0x2000 pack to
    // 0x20001000. The casts come before the shift because a uint16_t would be promoted to a signed
    // int, and a value from 0x8000 up would then run into the sign bit.
    return {kt::assemblyNodeWord(kColourBlendNode, 5, 5, kBitDepth8),
            kt::words({definition, background, foreground, kt::f32Bits(1.0f),
                       uint32_t(crop[0]) | uint32_t(crop[1]) << 16, uint32_t(crop[2]) | uint32_t(crop[3]) << 16})};
}

// Nodes 0-4: the shared image (node 4).
std::vector<kt::NodeSpec> sharedImageNodes() {
    // Node 2 copies colour 1 over colour 0, and node 4 copies colour 3 over that. In pixels of the
    // 32 x 32 image, the first rectangle runs from (4, 8) to (20, 26) and the second from (16, 2)
    // to (30, 12). They overlap from (16, 8) to (20, 12), where the order of the copies shows.
    return {colour(0.1f, 0.2f, 0.3f, 1.0f, kBitDepth8, 5), colour(0.9f, 0.4f, 0.1f, 0.8f, kBitDepth8, 5),
            croppedCopy(0, 1, {0x1000, 0x2000, 0x5000, 0x6800}), colour(0.2f, 0.95f, 0.6f, 1.0f, kBitDepth8, 5),
            croppedCopy(2, 3, {0x4000, 0x0800, 0x7800, 0x3000})};
}

// Wraps a finished assembly with one graph. The description names output uid 1 as RGBA8, so the
// assembly passed in must use the same.
Bytes singleGraphPackage(const std::string& name, const std::string& asmuid, kt::AssemblySpec assembly,
                         const std::string& identifier) {
    XmlElement graph("graph");
    // The label is the name with its first letter raised, "crop" becoming "Crop". The name must
    // not be empty, since substr(1) would throw.
    graph.attr("pkgurl", "pkg://" + name).attr("label", std::string(1, char(std::toupper(name[0]))) + name.substr(1))
        .child(XmlElement("outputs").child(output(1, identifier, KorvalithPixelFormat_RGBA8, "baseColor")));
    const XmlElement root = XmlElement("kvxdescription").attr("asmuid", asmuid).child(XmlElement("graphs").child(graph));
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root.str();
    return kt::makePackage({{"assemblies/content/0000/" + name + ".kvxasm", kt::writeAssembly(assembly)},
                            {"assemblies/content/0000/" + name + ".xml", Bytes(xml.begin(), xml.end())}},
                           {"-m0=LZMA2"});
}

} // namespace

Bytes cropPackage() {
    kt::GraphSpec graph;
    graph.states = {kt::StateSpec{0, 0xFFFFFFFF, sharedImageNodes()}};
    graph.outputs = {{1, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), kCropNode}};
    return singleGraphPackage("crop", "20", kt::AssemblySpec{9, 0, {graph}}, "crop");
}

// Draws the image that cropPackage outputs by itself as stamps on a grey background, so both
// packages start from the same five nodes.
Bytes stampsPackage() {
    std::vector<kt::NodeSpec> nodes = sharedImageNodes();
    kt::PatternTestNode stamps;
    stamps.colour = true;
    stamps.bitDepth = kBitDepth8;
    // 2^7 gives a 128 x 128 result, although the stamped image stays 32 x 32.
    stamps.log2Width = stamps.log2Height = 7;
    stamps.background = {0.2f, 0.2f, 0.2f, 1.0f};
    stamps.falloff = 0.6f;
    stamps.seed = 9;
    stamps.images = {kCropNode};
    kt::PatternTestTree tree;
    // One parameter set serves all three placements.
    const auto parameters = kt::patternParameters({1.0f, 0.8f, 0.6f, 0.9f}, 0.7f, 0.02f, 0.0f, 0.05f, 0.05f);
    // The records form a chain: the first lists 1, the second 2 and the last nothing. Adding or
    // removing a record means renumbering these.
    tree.records.push_back(kt::imagePlacement(0, 0, parameters, {1}));
    tree.records.push_back(kt::imagePlacement(0, 0, parameters, {2}));
    tree.records.push_back(kt::imagePlacement(0, 0, parameters));
    Bytes blobs;
    // Appended after nodes 0 to 4, so it becomes node 5, the index the output names below. The
    // tree is written to blobs in this call, which therefore has to come before the buffer is
    // moved into the assembly.
    nodes.push_back(kt::patternDefinition(stamps, &tree, blobs, {kCropNode}));
    kt::GraphSpec graph;
    graph.states = {kt::StateSpec{0, 0xFFFFFFFF, std::move(nodes)}};
    graph.outputs = {{1, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), 5}};
    kt::AssemblySpec assembly{9, 0, {graph}};
    assembly.blobs = std::move(blobs);
    return singleGraphPackage("stamps", "21", std::move(assembly), "stamps");
}

namespace {

// The two files share the stem "wood". log2Size reaches the assembly alone and the label the XML
// alone, so either can be varied without touching the other half.
std::vector<kt::PackageFile> fixtureFiles(uint32_t log2Size, const std::string& firstLabel, bool withSecondGraph) {
    const std::string xml = fixtureDescription(firstLabel, withSecondGraph);
    // The XML is kept in a named string because begin() and end() must come from the same object;
    // two calls that each built a string would give iterators that don't belong together.
    return {{"assemblies/content/0000/wood.kvxasm", fixtureAssembly(log2Size, withSecondGraph)},
            {"assemblies/content/0000/wood.xml", Bytes(xml.begin(), xml.end())}};
}

} // namespace

Bytes fixturePackage(uint32_t log2Size, const std::string& firstLabel, bool withSecondGraph) {
    return kt::makePackage(fixtureFiles(log2Size, firstLabel, withSecondGraph), {"-m0=LZMA2"});
}

// The ordinary fixture plus a file of zeros. Zeros compress to almost nothing, so the package
// stays small while its unpacked size grows with fillerBytes. The filler is held in memory
// uncompressed while the package is built, so a large value costs that much here too.
Bytes fixturePackageWithFiller(uint64_t fillerBytes) {
    std::vector<kt::PackageFile> files = fixtureFiles(5, "Wood Floor 2", true);
    files.push_back({"assemblies/content/0000/textures/filler.bin", Bytes(size_t(fillerBytes), 0)});
    // A dictionary of 64 KiB keeps the decoder's own memory, which counts
    // against what a load may unpack, small beside the filler.
    return kt::makePackage(files, {"-m0=LZMA2:d=64k"});
}

// Lays a picture supplied through an image input over a flat colour, so the result depends on what
// the caller sets for that input.
Bytes picturePackage() {
    constexpr uint32_t kColourBitmapNode = 33, kHostImage = 0, kLog2Size = 5;
    // Copy blend (mode 0) with the opacity inline.
    const kt::NodeSpec copy{kt::assemblyNodeWord(kColourBlendNode, kLog2Size, kLog2Size, kBitDepth8),
                            kt::words({1u << 4, 0, 1, kt::f32Bits(1.0f)})};
    kt::GraphSpec graph;
    // The order matters: the blend takes nodes 0 and 1 by position, and the output below names the
    // blend as node 2.
    graph.states = {kt::StateSpec{
        0, 0xFFFFFFFF,
        {colour(0.2f, 0.4f, 0.6f, 1.0f, kBitDepth8, kLog2Size),
         {kt::assemblyNodeWord(kColourBitmapNode, kLog2Size, kLog2Size, kBitDepth8, kHostImage),
          kt::words({kPictureInputUid})},
         copy}}};
    graph.outputs = {{1, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), 2}};
    graph.inputs = {assemblyInput(kPictureInputUid, KorvalithIOType_Image, {0, 0, 0, 0})};
    XmlElement picture("graph");
    picture.attr("pkgurl", "pkg://picture").attr("label", "Picture")
        .child(XmlElement("outputs").child(output(1, "picture", KorvalithPixelFormat_RGBA8, "baseColor")))
        .child(XmlElement("inputs").child(input(kPictureInputUid, KorvalithIOType_Image, "picture", "")));
    const XmlElement root = XmlElement("kvxdescription").attr("asmuid", "12").child(XmlElement("graphs").child(picture));
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root.str();
    return kt::makePackage({{"assemblies/content/0000/picture.kvxasm", kt::writeAssembly(kt::AssemblySpec{9, 0, {graph}})},
                            {"assemblies/content/0000/picture.xml", Bytes(xml.begin(), xml.end())}},
                           {"-m0=LZMA2"});
}

// Gives a render an adjustable amount of work: a 1024 x 1024 image from a pixel program, followed
// by a chain of blurs. Each blur reads the node before it, so a change of roughness in the program
// affects the whole chain.
Bytes heavyPackage(uint32_t blurs) {
    using namespace korvalith::linker::dyncl;
    constexpr uint32_t kColourProgram = 41, kColourBlur = 21, kLog2Size = 10, kInline = 1;
    kt::FunctionGraphWriter pixel;
    const uint32_t position = pixel.parameter(8, FunctionValueType_Float2);
    const uint32_t x = pixel.swizzle(position, 0, FunctionValueType_Float1);
    const uint32_t y = pixel.swizzle(position, 1, FunctionValueType_Float1);
    // The third channel is x * roughness * y. At position (0.5, 0.5) with the default 0.25 that is
    // 0.0625.
    const uint32_t weighted = pixel.node(FunctionNodeType_Multiply, FunctionValueType_Float1,
                                         {x, pixel.input(kRoughnessUid, FunctionValueType_Float1)});
    const uint32_t product = pixel.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {weighted, y});
    // The position fills the first two channels, then come the product and a constant 1, so the
    // example above gives (0.5, 0.5, 0.0625, 1).
    pixel.node(FunctionNodeType_Compose13, FunctionValueType_Float4, {position, product, pixel.constant(1.0f)});
    Bytes blobs;
    // The program node: no images read, then the program; it draws an image.
    kt::NodeSpec program{kt::assemblyNodeWord(kColourProgram, kLog2Size, kLog2Size, kBitDepth8),
                         kt::words({0, kt::appendFunctionGraph(blobs, pixel)})};
    std::vector<kt::NodeSpec> nodes{program};
    // The program is node 0, so the blur added in round i is node i + 1 and reads node i.
    for (uint32_t i = 0; i < blurs; ++i) {
        // Input node, axis scales, intensity; tiling off, both inline.
        nodes.push_back({kt::assemblyNodeWord(kColourBlur, kLog2Size, kLog2Size, kBitDepth8, kInline << 2 | kInline << 4),
                         kt::words({i, kt::f32Bits(1.0f), kt::f32Bits(1.0f), kt::f32Bits(6.0f)})});
    }
    kt::GraphSpec graph;
    graph.states = {kt::StateSpec{0, 0xFFFFFFFF, nodes}};
    // The last node has index blurs: with 3 blurs the nodes are 0 to 3 and the output takes node
    // 3. With 0 it takes the program's image directly.
    graph.outputs = {{kBaseColorUid, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), blurs}};
    // Declared because the program reads this uid; the default matches the "0.25" in the XML.
    graph.inputs = {assemblyInput(kRoughnessUid, KorvalithIOType_Float, {kt::f32Bits(0.25f)})};
    XmlElement heavy("graph");
    heavy.attr("pkgurl", "pkg://heavy").attr("label", "Heavy")
        .child(XmlElement("outputs").child(output(kBaseColorUid, "basecolor", KorvalithPixelFormat_RGBA8, "baseColor")))
        .child(XmlElement("inputs").child(input(kRoughnessUid, KorvalithIOType_Float, "roughness", "0.25")));
    const XmlElement root = XmlElement("kvxdescription").attr("asmuid", "11").child(XmlElement("graphs").child(heavy));
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root.str();
    return kt::makePackage({{"assemblies/content/0000/heavy.kvxasm", kt::writeAssembly(kt::AssemblySpec{9, 0, {graph}, blobs})},
                            {"assemblies/content/0000/heavy.xml", Bytes(xml.begin(), xml.end())}},
                           {"-m0=LZMA2"});
}

} // namespace Korvalith::QVR::testing
