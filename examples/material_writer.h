// Writes material packages from a readable description, for the example
// packages: per-pixel programs as expressions over the pixel's position,
// the filter nodes that work on their images, the inputs and outputs with
// their descriptions, and the package archive. A tool beside the tests,
// built on the test support's assembly, XML and archive writers; never
// linked into a deliverable.
//
// Every node works in float; only the outputs are rounded to their formats.
// A graph given the UID of its "$outputsize" input sizes every node by it,
// so that the whole graph renders at the size the input names.
#pragma once

#include "tests/support/assembly_writer.h"

#include "korvalith/engine_api.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvalith::examples {

using testing::Bytes;

// --- Expressions ----------------------------------------------------------------

// A function graph is built as a tree of terms and written once it is
// whole: its nodes then follow the tree depth first, inputs in order,
// whatever order the compiler evaluated the arguments that built it in, so
// the same program always writes the same bytes.
struct Term;
using Expr = std::shared_ptr<const Term>;

Expr constant(float value);
Expr input(uint32_t uid, uint32_t valueType); // FunctionValueType
Expr floatInput(uint32_t uid);
Expr colourInput(uint32_t uid); // float4
Expr position();                // the pixel's centre, 0..1 on both axes
Expr x(const Expr& v);
Expr y(const Expr& v);
Expr rgb(const Expr& v);

// Component-wise, the result of the wider operand's type; a scalar operand
// of a product scales every component.
Expr operator+(const Expr& a, const Expr& b);
Expr operator-(const Expr& a, const Expr& b);
Expr operator*(const Expr& a, const Expr& b);
Expr operator+(const Expr& a, float b);
Expr operator-(const Expr& a, float b);
Expr operator-(float a, const Expr& b);
Expr operator*(const Expr& a, float b);
Expr minimum(const Expr& a, const Expr& b);
Expr maximum(const Expr& a, const Expr& b);
Expr floorOf(const Expr& a);
Expr sine(const Expr& a);
Expr lerp(const Expr& a, const Expr& b, const Expr& t); // a + (b - a) t, t a scalar
Expr withAlpha(const Expr& colour, float alpha);          // float3 to float4
Expr castToFloat2(const Expr& integers);
// Image `image` of a program's node table at a position; nearest, wrapping.
Expr sampleGrey(const Expr& at, uint32_t image);
Expr sampleColour(const Expr& at, uint32_t image);

Expr clamp01(const Expr& a);
// The distance of a fraction 0..1 to the nearer whole number.
Expr edgeDistance(const Expr& fraction);
// t² (3 - 2t) of t = (a - low) / width clamped to 0..1.
Expr smoothstep(const Expr& low, float width, const Expr& a);
// a mod m of a whole a >= 0 and a whole m.
Expr wholeMod(const Expr& a, float m);
// A hash of two whole numbers 0..250 into 0..1.
Expr hash(const Expr& a, const Expr& b);
// Value noise over a lattice of cellsX x cellsY cells across the image
// (each at most 250 less salt), smoothly interpolated; it tiles.
Expr valueNoise(const Expr& at, float cellsX, float cellsY, float salt);

// --- Graphs -------------------------------------------------------------------

struct GradientKey {
    float position;
    std::array<float, 4> colour;
};

// The nodes of one graph and the data they refer to; each returns the
// node's index.
class MaterialGraph {
public:
    // Nodes of 2^log2Size a side, or of the size "$outputsize" gives when
    // its UID is not 0.
    MaterialGraph(uint32_t log2Size, uint32_t outputSizeUid);

    // A pixel program over the images of the nodes `sampled` (image i is
    // node sampled[i]).
    uint32_t greyProgram(const Expr& value, const std::vector<uint32_t>& sampled = {});
    uint32_t colourProgram(const Expr& colour, const std::vector<uint32_t>& sampled = {});
    uint32_t uniformColour(const Expr& colour);
    // A colour gradient map of a grey image, linear between the keys.
    uint32_t gradientMap(uint32_t input, const std::vector<GradientKey>& keys);
    uint32_t multiply(uint32_t background, uint32_t foreground);
    // Grey levels mapping 0..1 onto low..high.
    uint32_t levels(uint32_t input, const Expr& low, const Expr& high);
    // The normals of a height image that wraps, their green flipped where
    // `flip` is not 0.
    uint32_t normalMap(uint32_t height, float intensity, const Expr& flip);

    struct Output {
        uint32_t uid;
        KorvalithPixelFormat format;
        uint32_t node;
    };
    struct Input {
        uint32_t uid;
        KorvalithIOType type;
        std::vector<uint32_t> defaults; // the value's words
    };
    Bytes assembly(const std::vector<Output>& outputs, const std::vector<Input>& inputs) const;

private:
    uint32_t function(const Expr& root);
    uint32_t data(const Bytes& bytes);
    uint32_t program(uint32_t kind, const Expr& root, const std::vector<uint32_t>& sampled);
    uint32_t add(uint32_t kind, uint32_t high, Bytes own, const std::vector<uint32_t>& values);

    uint32_t log2Size_;
    uint32_t sizeFunction_ = 0;
    std::vector<testing::NodeSpec> nodes_;
    Bytes blobs_;
};

// --- Descriptions ---------------------------------------------------------------

enum class Widget { None, Slider, Colour, Combo };

// One input, as both the assembly and the description give it.
struct InputDef {
    uint32_t uid;
    KorvalithIOType type;
    std::string identifier;
    std::vector<float> defaults; // one per component; integers as whole numbers
    std::string alters;          // the UIDs of the outputs it changes
    std::string label;
    std::string group;
    std::string description;
    Widget widget = Widget::None;
    std::array<float, 3> range{}; // a slider's min, max and step
    std::vector<std::string> items{}; // a combo box's texts of the values 0, 1, ...
};

struct OutputDef {
    uint32_t uid;
    std::string identifier;
    KorvalithPixelFormat format;
    std::string label;
    std::string usage; // the channel use
    uint32_t node;
};

struct PresetDef {
    std::string label;
    std::vector<std::pair<std::string, std::string>> values; // identifier, value text
};

struct MaterialDef {
    std::string name; // of the package's files; its URL is pkg://name
    std::string label;
    std::string description;
    std::string category;
    std::string keywords;
    std::string physicalSize;
    std::vector<std::pair<std::string, std::string>> groups; // identifier, label
    uint32_t assemblyUid;
    std::vector<InputDef> inputs;
    std::vector<OutputDef> outputs;
    std::vector<PresetDef> presets;
};

// The description XML of the material's one graph.
std::string descriptionOf(const MaterialDef& material);
// The package: a 7z archive of the assembly and the description, stored
// uncompressed.
Bytes packageOf(const MaterialDef& material, const MaterialGraph& graph);

} // namespace korvalith::examples
