/*
 * Builds material packages in two halves that meet in packageOf(). Operators and helpers make
 * immutable expression terms; MaterialGraph turns each finished expression into a function graph
 * in its blob buffer and appends filter nodes that hold references into that buffer. Both the node
 * list and the buffer only grow, so an index or reference handed out earlier stays valid. The
 * description half renders a MaterialDef as XML. packageOf() feeds the same input and output
 * definitions to the assembly and to the XML, so their UIDs, types and defaults agree, and
 * archives both under one base name.
 */
#include "examples/material_writer.h"

#include "linker/assembly/assembly_format.h"
#include "tests/support/function_graph_writer.h"
#include "tests/support/package_fixture.h"
#include "tests/support/xml_writer.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace korvalith::examples {

namespace {

namespace lk = korvalith::linker;
using namespace korvalith::linker::dyncl;
using testing::XmlElement;

constexpr uint32_t kFloat = FunctionValueType_Float1, kFloat2 = FunctionValueType_Float2,
                   kFloat3 = FunctionValueType_Float3, kFloat4 = FunctionValueType_Float4;
constexpr uint32_t kPositionParameter = 8;
constexpr uint32_t kNearestWrap = 0;

// Filter kinds, the float bit depth, value modes.
constexpr uint32_t kGradientMapColour = 1, kBlendColour = 3, kUniformColour = 13, kLevelsGrey = 30,
                   kNormalMap = 37, kGreyProgram = 40, kColourProgram = 41;
constexpr uint32_t kFloatDepth = 3;
constexpr uint32_t kInline = 1, kComputed = 2;
constexpr uint32_t kBlendMultiply = 3;
constexpr uint32_t kWrapBothAxes = 3;

} // namespace

// A term is const once made and refers only to terms that already existed, so expressions cannot
// form a cycle and TermWriter can recurse over them freely. Terms may be shared: one subexpression
// can be an input of several others.
struct Term {
    enum class Form { Constant, Input, Parameter, Swizzle, Sample, Operation };
    Form form;
    uint32_t valueType;
    uint32_t code;  // the node type (operations, samples), the UID, parameter, selectors or constant's bits
    uint32_t image; // of a sample
    std::vector<Expr> inputs;
};

namespace {

Expr term(Term::Form form, uint32_t valueType, uint32_t code, std::vector<Expr> inputs = {}, uint32_t image = 0) {
    return std::make_shared<const Term>(Term{form, valueType, code, image, std::move(inputs)});
}

Expr operation(uint32_t type, uint32_t valueType, std::vector<Expr> inputs) {
    return term(Term::Form::Operation, valueType, type, std::move(inputs));
}

// The wider of two float types.
uint32_t wider(const Expr& a, const Expr& b) { return std::max(a->valueType, b->valueType); }

// The result type is the numerically larger of the two, which is the wider one only while the
// FunctionValueType float enumerators rise with their component count.
Expr binary(uint32_t type, const Expr& a, const Expr& b) { return operation(type, wider(a, b), {a, b}); }

// Writes the terms as nodes, each once, inputs before the node that reads
// them; equal constants (all scalar floats) share one node.
class TermWriter {
public:
    // Returns the node index of a term, writing it first if needed. The recursion finishes every
    // input before the switch adds the node itself, so the indices in `inputs` always exist by
    // then.
    uint32_t write(const Expr& expr) {
        // Shared terms are recognised by address, not by content: two separately built but equal
        // operations become two nodes. Without this lookup a subexpression used many times would
        // be written again for each use, and nested helpers such as hash() would multiply that.
        if (const auto found = written_.find(expr.get()); found != written_.end()) return found->second;
        std::vector<uint32_t> inputs;
        for (const Expr& input : expr->inputs) inputs.push_back(write(input));
        uint32_t node = 0;
        switch (expr->form) {
        case Term::Form::Constant: {
            // Constants are also matched by value, because each use of a literal such as 1.0f
            // makes its own term. The key is the bit pattern, so 0.0 and -0.0 stay separate nodes.
            const auto found = constants_.find(expr->code);
            if (found != constants_.end()) node = found->second;
            else node = constants_[expr->code] = graph_.constant(kFloat, {expr->code});
            break;
        }
        case Term::Form::Input: node = graph_.input(expr->code, expr->valueType); break;
        case Term::Form::Parameter: node = graph_.parameter(expr->code, expr->valueType); break;
        case Term::Form::Swizzle: node = graph_.swizzle(inputs[0], expr->code, expr->valueType); break;
        case Term::Form::Sample: node = graph_.sample(expr->code, inputs[0], expr->image, kNearestWrap, expr->valueType); break;
        case Term::Form::Operation: node = graph_.node(expr->code, expr->valueType, inputs); break;
        }
        // Recorded for a reused constant too, so the next visit to this term ends at the first
        // lookup.
        written_[expr.get()] = node;
        return node;
    }
    const testing::FunctionGraphWriter& graph() const { return graph_; }

private:
    testing::FunctionGraphWriter graph_;
    // The raw pointers stay valid because the caller's root expression keeps the whole tree alive
    // while the writer runs.
    std::map<const Term*, uint32_t> written_;
    std::map<uint32_t, uint32_t> constants_; // float bits, node
};

} // namespace

// --- Expressions ----------------------------------------------------------------

Expr constant(float value) { return term(Term::Form::Constant, kFloat, testing::f32Bits(value)); }
Expr input(uint32_t uid, uint32_t valueType) { return term(Term::Form::Input, valueType, uid); }
Expr floatInput(uint32_t uid) { return input(uid, kFloat); }
Expr colourInput(uint32_t uid) { return input(uid, kFloat4); }
Expr position() { return term(Term::Form::Parameter, kFloat2, kPositionParameter); }
// Swizzle selectors: two bits per result component, the component taken.
Expr x(const Expr& v) { return term(Term::Form::Swizzle, kFloat, 0, {v}); }
Expr y(const Expr& v) { return term(Term::Form::Swizzle, kFloat, 1, {v}); }
// Components 0, 1 and 2 go to result slots 0, 1 and 2: 0 | 4 | 32 = 36.
Expr rgb(const Expr& v) { return term(Term::Form::Swizzle, kFloat3, 0 | 1 << 2 | 2 << 4, {v}); }

Expr operator+(const Expr& a, const Expr& b) { return binary(FunctionNodeType_Add, a, b); }
Expr operator-(const Expr& a, const Expr& b) { return binary(FunctionNodeType_Subtract, a, b); }
Expr operator*(const Expr& a, const Expr& b) { return binary(FunctionNodeType_Multiply, a, b); }
Expr operator+(const Expr& a, float b) { return a + constant(b); }
Expr operator-(const Expr& a, float b) { return a - constant(b); }
Expr operator-(float a, const Expr& b) { return constant(a) - b; }
Expr operator*(const Expr& a, float b) { return a * constant(b); }
Expr minimum(const Expr& a, const Expr& b) { return binary(FunctionNodeType_Min, a, b); }
Expr maximum(const Expr& a, const Expr& b) { return binary(FunctionNodeType_Max, a, b); }
Expr floorOf(const Expr& a) { return operation(FunctionNodeType_Floor, a->valueType, {a}); }
Expr sine(const Expr& a) { return operation(FunctionNodeType_Sin, a->valueType, {a}); }
// The result type comes from a and b alone; t is left out because it is a scalar weight, whatever
// the width of the ends.
Expr lerp(const Expr& a, const Expr& b, const Expr& t) { return operation(FunctionNodeType_Lerp, wider(a, b), {a, b, t}); }
Expr withAlpha(const Expr& colour, float alpha) {
    return operation(FunctionNodeType_Compose13, kFloat4, {colour, constant(alpha)});
}
Expr castToFloat2(const Expr& integers) { return operation(FunctionNodeType_Cast, kFloat2, {integers}); }
Expr sampleGrey(const Expr& at, uint32_t image) {
    return term(Term::Form::Sample, kFloat, FunctionNodeType_SampleGrayscale, {at}, image);
}
Expr sampleColour(const Expr& at, uint32_t image) {
    return term(Term::Form::Sample, kFloat4, FunctionNodeType_SampleColor, {at}, image);
}

Expr clamp01(const Expr& a) { return minimum(maximum(a, constant(0.0f)), constant(1.0f)); }
// For 0.25 the smaller of 0.25 and 0.75 is 0.25; for 0.8 the smaller of 0.8 and 0.2 is 0.2.
Expr edgeDistance(const Expr& fraction) { return minimum(fraction, 1.0f - fraction); }
Expr smoothstep(const Expr& low, float width, const Expr& a) {
    // The reciprocal is computed here in C++ and stored as a constant, so `width` must not be 0.
    const Expr t = clamp01((a - low) * (1.0f / width));
    // t is one shared term, so its clamp is written once although it is read three times. For t =
    // 0.25 the result is 0.0625 * 2.5 = 0.15625.
    return t * t * (3.0f - t * 2.0f);
}
// The quotient is floored half a step away from a whole number: an engine
// that divides, or multiplies by the reciprocal, with other rounding cannot
// move it.
Expr wholeMod(const Expr& a, float m) { return a - floorOf((a + 0.5f) * (1.0f / m)) * m; }
// Products of whole numbers below 251 stay whole and below 2^24, so exact in
// single precision on every engine; only the last product rounds.
Expr hash(const Expr& a, const Expr& b) {
    constexpr float kPrime = 251.0f;
    // For a = 2 and b = 3: 28 + 39 + 3 = 70, already below 251. At the upper end, a = b = 250
    // gives 440753, far below 2^24.
    const Expr u = wholeMod(a * a * 7.0f + b * 13.0f + 3.0f, kPrime);
    // The same pair gives 99 + 34 + 5 = 138. The roles of a and b are swapped and the factors
    // differ, so u and v do not simply repeat each other.
    const Expr v = wholeMod(b * b * 11.0f + a * 17.0f + 5.0f, kPrime);
    // Continuing the example: 70 * 138 + 6 + 3 = 9669, which leaves 131 modulo 251, and 131 / 250
    // = 0.524. The divisor is 250, the largest remainder, so that the range reaches up to 1.
    return wholeMod(u * v + a * 3.0f + b, kPrime) * (1.0f / (kPrime - 1.0f));
}
Expr valueNoise(const Expr& at, float cellsX, float cellsY, float salt) {
    // Position in units of cells: the whole part picks the lattice cell, the fraction the place
    // inside it.
    const Expr qx = x(at) * cellsX, qy = y(at) * cellsY;
    // These are not wrapped, so `at` must lie in 0..1 with 1 excluded, as pixel centres do. A
    // negative position would also break the whole-number range hash() needs.
    const Expr x0 = floorOf(qx), y0 = floorOf(qy);
    // The last column's right neighbour is column 0, which makes the image tile: with 8 cells, x0
    // = 7 gives 8 mod 8 = 0.
    const Expr x1 = wholeMod(x0 + 1.0f, cellsX);
    // The salt is added after the wrap. With 8 cells and a salt of 20, the row after y0 = 7 is 0 +
    // 20, the same row that y0 = 0 reads through row0; wrapping the salted sum would lose that
    // match.
    const Expr y1 = wholeMod(y0 + 1.0f, cellsY) + salt;
    // The smoothed weights have zero slope at both ends of a cell, so neighbouring cells join
    // without a visible crease.
    const Expr sx = smoothstep(constant(0.0f), 1.0f, qx - x0), sy = smoothstep(constant(0.0f), 1.0f, qy - y0);
    const Expr row0 = y0 + salt;
    // Blends the four corner hashes along x in the upper and lower row first, then between the two
    // rows along y.
    return lerp(lerp(hash(x0, row0), hash(x1, row0), sx), lerp(hash(x0, y1), hash(x1, y1), sx), sy);
}

// --- Graphs -------------------------------------------------------------------

MaterialGraph::MaterialGraph(uint32_t log2Size, uint32_t outputSizeUid) : log2Size_(log2Size) {
    // The size function gives log2 of the sides: the input's two integers.
    if (outputSizeUid != 0) sizeFunction_ = function(castToFloat2(input(outputSizeUid, FunctionValueType_Integer2)));
}

// Each call starts with a new writer, so nodes are shared within one program only; an expression
// used by two programs is written into both. Returns the reference that nodes store to find the
// program.
uint32_t MaterialGraph::function(const Expr& root) {
    TermWriter writer;
    writer.write(root);
    return testing::appendFunctionGraph(blobs_, writer.graph());
}

uint32_t MaterialGraph::data(const Bytes& bytes) {
    // Pads to a multiple of four before the data starts, so a buffer of 5 bytes grows to 8. The
    // reference has to be taken after this and before the insert.
    blobs_.resize((blobs_.size() + 3) & ~size_t(3));
    const uint32_t reference = testing::kBlobOffset + uint32_t(blobs_.size());
    blobs_.insert(blobs_.end(), bytes.begin(), bytes.end());
    return reference;
}

// The node word, the kind's own words, the generic items (the size
// function), then the kind's value items.
uint32_t MaterialGraph::add(uint32_t kind, uint32_t high, Bytes own, const std::vector<uint32_t>& values) {
    uint32_t word = testing::assemblyNodeWord(kind, log2Size_, log2Size_, kFloatDepth) | high;
    // The flag in the node word and the extra word must appear together: the flag announces the
    // size function's reference that follows the node's own words.
    if (sizeFunction_ != 0) {
        word |= lk::NodeWord::sizeComputed.make(1);
        testing::appendU32(own, sizeFunction_);
    }
    for (uint32_t value : values) testing::appendU32(own, value);
    nodes_.push_back({word, std::move(own)});
    // The index is the position in nodes_. A caller gets it only once the node is stored, so nodes
    // built from returned indices read earlier nodes.
    return uint32_t(nodes_.size() - 1);
}

// The node's own words are the table length and the sampled node indices; the program's reference
// follows as its one value item. Every image number used by a sample in `root` must be below
// sampled.size().
uint32_t MaterialGraph::program(uint32_t kind, const Expr& root, const std::vector<uint32_t>& sampled) {
    Bytes own = testing::words({lk::PixelProgramWord::nodeTableLength.make(uint32_t(sampled.size()))});
    for (uint32_t node : sampled) testing::appendU32(own, node);
    return add(kind, 0, std::move(own), {function(root)});
}

uint32_t MaterialGraph::greyProgram(const Expr& value, const std::vector<uint32_t>& sampled) {
    return program(kGreyProgram, value, sampled);
}

uint32_t MaterialGraph::colourProgram(const Expr& colour, const std::vector<uint32_t>& sampled) {
    return program(kColourProgram, colour, sampled);
}

uint32_t MaterialGraph::uniformColour(const Expr& colour) {
    // Computed mode means that the value item is a function reference, not the colour itself.
    return add(kUniformColour, lk::UniformColorNodeWord::colorMode.make(kComputed), {}, {function(colour)});
}

uint32_t MaterialGraph::gradientMap(uint32_t input, const std::vector<GradientKey>& keys) {
    Bytes bytes;
    // Each key takes five words, the position and then four colour components, so three keys make
    // 60 bytes. They are stored in the order given, without sorting.
    for (const GradientKey& key : keys) {
        testing::appendU32(bytes, testing::f32Bits(key.position));
        for (float value : key.colour) testing::appendU32(bytes, testing::f32Bits(value));
    }
    return add(kGradientMapColour, lk::GradientMapNodeWord::floatKeys.make(1),
               testing::words({input, uint32_t(keys.size()), data(bytes)}), {});
}

uint32_t MaterialGraph::multiply(uint32_t background, uint32_t foreground) {
    const uint32_t mode = lk::BlendWord::blendMode.make(kBlendMultiply) | lk::BlendWord::opacityMode.make(kInline);
    // Opacity is inline, so its value item is the float's own bits: full opacity.
    return add(kBlendColour, 0, testing::words({mode, background, foreground}), {testing::f32Bits(1.0f)});
}

uint32_t MaterialGraph::levels(uint32_t input, const Expr& low, const Expr& high) {
    const uint32_t modes = lk::LevelsWord::outputLowMode.make(kComputed) | lk::LevelsWord::outputHighMode.make(kComputed);
    // A braced list is evaluated left to right, so the low program always enters the blobs before
    // the high one and the bytes do not depend on the compiler.
    return add(kLevelsGrey, 0, testing::words({modes, input}), {function(low), function(high)});
}

uint32_t MaterialGraph::normalMap(uint32_t height, float intensity, const Expr& flip) {
    // The two modes describe the two value items in order: the intensity as plain float bits, the
    // flip as a function reference. Changing one means changing the other.
    const uint32_t modes = lk::NormalMapWord::intensityMode.make(kInline) | lk::NormalMapWord::flipMode.make(kComputed);
    return add(kNormalMap, lk::ScaledNodeWord::tiling.make(kWrapBothAxes), testing::words({modes, height}),
               {testing::f32Bits(intensity), function(flip)});
}

// Works on copies of the nodes and blobs and changes nothing, so it can be called more than once,
// also after further nodes were added.
Bytes MaterialGraph::assembly(const std::vector<Output>& outputs, const std::vector<Input>& inputs) const {
    testing::GraphSpec graph;
    graph.states = {testing::StateSpec{0, 0xFFFFFFFF, nodes_}};
    for (const Output& output : outputs) graph.outputs.push_back({output.uid, testing::imageOutput(output.format, 1), output.node});
    for (const Input& input : inputs) graph.inputs.push_back({input.uid, uint32_t(input.type), input.defaults});
    return testing::writeAssembly(testing::AssemblySpec{9, 0, {graph}, blobs_});
}

// --- Descriptions ---------------------------------------------------------------

namespace {

// Relies on the float types being the lowest KorvalithIOType values; every type above Float4 is
// treated as an integer.
bool isFloatInput(const InputDef& input) { return input.type <= KorvalithIOType_Float4; }

// A float so that it reads back as itself, an integer in decimal.
std::string numberText(float value, bool isFloat) {
    char text[32];
    // Nine significant digits identify any single-precision value: 0.1f becomes 0.100000001. The
    // integer branch drops a fraction toward zero, as packageOf() does for the assembly.
    if (isFloat) std::snprintf(text, sizeof text, "%.9g", double(value));
    else std::snprintf(text, sizeof text, "%d", int(value));
    return text;
}

std::string defaultText(const InputDef& input) {
    std::string text;
    for (size_t i = 0; i < input.defaults.size(); ++i) {
        if (i != 0) text += ',';
        text += numberText(input.defaults[i], isFloatInput(input));
    }
    return text;
}

// A slider's bound, the same for every component of the input.
std::string rangeText(const InputDef& input, float bound) {
    // The number of defaults stands for the number of components: a bound of 1 on a
    // three-component float input gives "1,1,1".
    std::string text;
    for (size_t i = 0; i < input.defaults.size(); ++i) {
        if (i != 0) text += ',';
        text += numberText(bound, isFloatInput(input));
    }
    return text;
}

XmlElement widgetOf(const InputDef& input) {
    switch (input.widget) {
    case Widget::Slider:
        return XmlElement("slider")
            .attr("min", rangeText(input, input.range[0])).attr("max", rangeText(input, input.range[1]))
            .attr("step", numberText(input.range[2], true)).attr("clamp", "on");
    case Widget::Colour:
        return XmlElement("color").attr("min", "0,0,0,0").attr("max", "1,1,1,1");
    // Reached for Combo; inputElement() never asks for the widget of None.
    default: {
        XmlElement combo("combobox");
        // Values run from 0 to the last item's index, so three items give a maximum of 2. The list
        // must not be empty, because size() - 1 is unsigned and would wrap.
        combo.attr("min", "0").attr("max", std::to_string(input.items.size() - 1));
        for (size_t i = 0; i < input.items.size(); ++i)
            combo.child(XmlElement("guicomboboxitem").attr("value", std::to_string(i)).attr("text", input.items[i]));
        return combo;
    }
    }
}

XmlElement inputElement(const InputDef& input) {
    // Indexed by the Widget value, so the order must follow the enum, and the names must match the
    // elements widgetOf() makes. The empty first entry only holds the place of None.
    static const char* const kWidgetNames[] = {"", "slider", "color", "combobox"};
    XmlElement gui("inputgui");
    gui.attr("label", input.label).attr("group", input.group).attr("description", input.description);
    if (input.widget != Widget::None) gui.attr("widget", kWidgetNames[int(input.widget)]).child(widgetOf(input));
    return XmlElement("input")
        .attr("uid", std::to_string(input.uid)).attr("type", std::to_string(input.type))
        .attr("identifier", input.identifier).attr("alteroutputs", input.alters).attr("default", defaultText(input))
        .child(gui);
}

XmlElement outputElement(const OutputDef& output) {
    return XmlElement("output")
        .attr("uid", std::to_string(output.uid)).attr("identifier", output.identifier)
        .attr("format", std::to_string(output.format)).attr("type", std::to_string(KorvalithIOType_Image))
        .child(XmlElement("outputgui").attr("label", output.label).attr("group", "Maps")
                   .child(XmlElement("channels").child(XmlElement("channel").attr("names", output.usage))));
}

XmlElement presetElement(const MaterialDef& material, const PresetDef& preset) {
    XmlElement element("kvxpreset");
    element.attr("pkgurl", "pkg://" + material.name).attr("label", preset.label);
    for (const auto& value : preset.values) {
        // Presets name inputs by identifier, while the XML also needs UID and type. Each
        // identifier must exist in material.inputs, since the result is read directly; if two
        // inputs share one, the first is taken.
        const auto input = std::find_if(material.inputs.begin(), material.inputs.end(),
                                        [&](const InputDef& i) { return i.identifier == value.first; });
        element.child(XmlElement("presetinput").attr("identifier", value.first).attr("uid", std::to_string(input->uid))
                          .attr("type", std::to_string(input->type)).attr("value", value.second));
    }
    return element;
}

} // namespace

std::string descriptionOf(const MaterialDef& material) {
    XmlElement outputs("outputs");
    outputs.attr("count", std::to_string(material.outputs.size()));
    for (const OutputDef& output : material.outputs) outputs.child(outputElement(output));
    XmlElement groups("guigroups");
    for (const auto& [identifier, label] : material.groups)
        groups.child(XmlElement("guigroup").attr("identifier", identifier).attr("label", label));
    XmlElement inputs("inputs");
    inputs.attr("count", std::to_string(material.inputs.size()));
    for (const InputDef& input : material.inputs) inputs.child(inputElement(input));
    XmlElement presets("kvxpresets");
    presets.attr("formatversion", "1.1").attr("count", std::to_string(material.presets.size()));
    for (const PresetDef& preset : material.presets) presets.child(presetElement(material, preset));
    XmlElement graph("graph");
    graph.attr("pkgurl", "pkg://" + material.name).attr("label", material.label)
        .attr("description", material.description).attr("category", material.category)
        .attr("keywords", material.keywords).attr("author", "Korvalith").attr("physicalSize", material.physicalSize)
        .child(outputs).child(groups).child(inputs);
    // A material without presets gets no presets element at all, rather than one with a count of
    // 0.
    if (!material.presets.empty()) graph.child(presets);
    const XmlElement root = XmlElement("kvxdescription").attr("asmuid", std::to_string(material.assemblyUid))
                                .child(XmlElement("graphs").attr("count", "1").child(graph));
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root.str();
}

Bytes packageOf(const MaterialDef& material, const MaterialGraph& graph) {
    std::vector<MaterialGraph::Output> outputs;
    // The node numbers are indices into `graph`, so material.outputs must have been filled from
    // the calls on that same graph.
    for (const OutputDef& output : material.outputs) outputs.push_back({output.uid, output.format, output.node});
    std::vector<MaterialGraph::Input> inputs;
    for (const InputDef& input : material.inputs) {
        std::vector<uint32_t> words;
        // Integers pass through int32_t so that negative values are well defined: -1 becomes
        // 0xFFFFFFFF, where a direct conversion of a negative float to unsigned is undefined.
        for (float value : input.defaults)
            words.push_back(isFloatInput(input) ? testing::f32Bits(value) : uint32_t(int32_t(value)));
        inputs.push_back({input.uid, input.type, words});
    }
    const std::string description = descriptionOf(material);
    // Widens the name one char at a time with no decoding, so it must be plain ASCII.
    const std::u16string base = u"assemblies/content/0000/" + std::u16string(material.name.begin(), material.name.end());
    return testing::storedArchive({{base + u".kvxasm", graph.assembly(outputs, inputs)},
                                   {base + u".xml", Bytes(description.begin(), description.end())}});
}

} // namespace korvalith::examples
