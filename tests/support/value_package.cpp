/*
 * Builds the test package from the rows of kValueCases: an assembly in which each row becomes one
 * program, one graph output and one graph input, and an XML description that lists the same
 * outputs and inputs. Both walk the table in the same order and take their UIDs from outputUid and
 * inputUid, so row k means the same value in each. valuesPackage then puts the two results into
 * one archive.
 */
#include "tests/support/value_package.h"

#include "tests/support/package_fixture.h"
#include "tests/support/xml_writer.h"

#include <cstdio>

namespace korvalith::testing {

namespace {

using linker::dyncl::FunctionNodeType_Add;

constexpr uint32_t kGreyProgram = 40, kFloatDepth = 3, kLog2Size = 4;

// Row k has output UID 1 + k and input UID 20 + k, so the eight rows use 1 to 8 and 20 to 27. The
// two ranges stay apart for up to 19 rows.
uint32_t outputUid(size_t k) { return kValueOutputUid + uint32_t(k); }
uint32_t inputUid(size_t k) { return kValueInputUid + uint32_t(k); }

// Counts up from the one-component type, so it needs 1 to 4 components and consecutive
// enumerators: a float3 gives Float1 + 2.
uint32_t functionValueType(const ValueCase& value) {
    const uint32_t first =
        value.isFloat ? linker::dyncl::FunctionValueType_Float1 : linker::dyncl::FunctionValueType_Integer1;
    return first + value.components - 1;
}

// The value's words as the engine holds them: floats by their bits,
// integers as 32-bit two's complement.
std::vector<uint32_t> valueWords(const ValueCase& value, const std::array<double, 4>& components) {
    std::vector<uint32_t> result;
    // Integers pass through int32_t because converting a negative double straight to an unsigned
    // type is undefined; this way -3 becomes 0xFFFFFFFD.
    for (uint32_t i = 0; i < value.components; ++i)
        result.push_back(value.isFloat ? f32Bits(float(components[i])) : uint32_t(int32_t(components[i])));
    return result;
}

// The default as the description writes it: each component as its float
// reads back (nine significant digits), or as a decimal integer.
std::string defaultText(const ValueCase& value) {
    std::string text;
    for (uint32_t i = 0; i < value.components; ++i) {
        char component[32];
        // Narrowing to float first makes the text show the value the engine gets: 0.1 is written
        // as 0.100000001.
        if (value.isFloat) std::snprintf(component, sizeof component, "%.9g", double(float(value.defaults[i])));
        else std::snprintf(component, sizeof component, "%d", int32_t(value.defaults[i]));
        text += (i != 0 ? "," : "") + std::string(component);
    }
    return text;
}

} // namespace

// Its node table is empty, its output form the word count.
NodeSpec valueProgram(uint32_t reference, uint32_t words) {
    // The word count fills the upper half of its word: 3 result words give 0x00030000.
    return {assemblyNodeWord(kGreyProgram, kLog2Size, kLog2Size, kFloatDepth),
            testing::words({words << 16, reference})};
}

std::string valueOutputIdentifier(const ValueCase& value) { return std::string("v_") + value.word; }
std::string valueInputIdentifier(const ValueCase& value) { return std::string("in_") + value.word; }

Bytes valuesAssembly() {
    GraphSpec graph;
    StateSpec state;
    Bytes blobs;
    for (size_t k = 0; k < kValueCases.size(); ++k) {
        const ValueCase& value = kValueCases[k];
        const uint32_t type = functionValueType(value);
        FunctionGraphWriter sum;
        const std::vector<uint32_t> offset = valueWords(value, value.offsets);
        // Elements of a braced list are evaluated left to right, so the input node is always made
        // before the constant.
        sum.node(FunctionNodeType_Add, type,
                 {sum.input(inputUid(k), type), sum.constant(type, offset)});
        // The program needs the reference that appending its function graph to the shared blobs
        // returns. Program k lands at index k of the state's nodes, the number the output below
        // carries.
        state.nodes.push_back(valueProgram(appendFunctionGraph(blobs, sum), value.components));
        graph.outputs.push_back({outputUid(k), typedOutput(value.type), uint32_t(k)});
        graph.inputs.push_back({inputUid(k), value.type, valueWords(value, value.defaults)});
    }
    graph.states = {state};
    // The 9 matches the asmuid attribute in valuesDescription; change both together.
    return writeAssembly(AssemblySpec{9, 0, {graph}, blobs});
}

std::string valuesDescription() {
    XmlElement outputs("outputs");
    XmlElement inputs("inputs");
    for (size_t k = 0; k < kValueCases.size(); ++k) {
        const ValueCase& value = kValueCases[k];
        outputs.child(XmlElement("output")
                          .attr("uid", std::to_string(outputUid(k)))
                          .attr("identifier", valueOutputIdentifier(value))
                          .attr("type", std::to_string(value.type))
                          .child(XmlElement("outputgui").attr("label", std::string(value.word) + " value")));
        inputs.child(XmlElement("input")
                         .attr("uid", std::to_string(inputUid(k)))
                         .attr("type", std::to_string(value.type))
                         .attr("identifier", valueInputIdentifier(value))
                         .attr("alteroutputs", std::to_string(outputUid(k)))
                         .attr("default", defaultText(value)));
    }
    const XmlElement graph =
        XmlElement("graph").attr("pkgurl", "pkg://values").attr("label", "Values").child(outputs).child(inputs);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
           XmlElement("kvxdescription").attr("asmuid", "9").child(XmlElement("graphs").child(graph)).str();
}

Bytes valuesPackage() {
    const std::string xml = valuesDescription();
    // The XML goes in as its characters alone, without a terminating zero.
    return makePackage({{"assemblies/content/0000/values.kvxasm", valuesAssembly()},
                        {"assemblies/content/0000/values.xml", Bytes(xml.begin(), xml.end())}},
                       {"-m0=LZMA2"});
}

} // namespace korvalith::testing
