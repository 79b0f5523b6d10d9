// Texts that Debian's glslang dies on while parsing them, under relaxed
// Vulkan rules or under any: each is refused before glslang parses it, with
// one message that names the uniform (and where its name was first
// declared: in the source, the preamble or a header), the call or the block
// member. Texts of the same kinds that glslang compiles still compile, each
// include is still resolved once, a preamble that runs on into the source is
// read as glslang reads it, and the scan itself stays bounded on hostile
// text.
#include "render/shaders/prescan/glslang_faults.h"
#include "render/shaders/prescan/preprocessed_text.h"
#include "shaders/shader_fixture.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace korvalith::render::test {
namespace {

// The Vulkan-rules test passes only the first of these bits; the second is what brings the
// redeclaration and atomic counter texts under the scan's relaxed refusals.
constexpr uint32_t kRelaxed = QVRShaderOption_NoOptimization | QVRShaderOption_RelaxedVulkanRules;
constexpr const char* kSourceName = "shaders/main.frag";

// Takes whole locations because the two declarations may lie in different files. The tests compare
// complete strings, so a change to the scan's wording has to be made here too. Every message
// builder here ends in `refuse it` or `refuses it`, and the Vulkan-rules test searches for those
// endings to tell the scan's messages from glslang's.
std::string again(const std::string& where, const char* name, const std::string& first) {
    return "ERROR: " + where + ": '" + name + "' : the uniform is declared again unlike before (first declared at " +
           first + "); relaxed Vulkan rules refuse it\n";
}

// For two declarations in the source itself: again(3, "o", 2) names shaders/main.frag:3 as the
// fault and shaders/main.frag:2 as the first declaration.
std::string again(int line, const char* name, int firstLine) {
    return again(std::string(kSourceName) + ":" + std::to_string(line), name,
                 std::string(kSourceName) + ":" + std::to_string(firstLine));
}

std::string reserved(int line, const char* name) {
    return "ERROR: " + std::string(kSourceName) + ":" + std::to_string(line) + ": '" + name +
           "' : a uniform cannot take a name reserved for built-ins; relaxed Vulkan rules refuse it\n";
}

std::string noArgument(int line) {
    return "ERROR: " + std::string(kSourceName) + ":" + std::to_string(line) +
           ": 'atomicCounter' : called without an argument; relaxed Vulkan rules refuse it\n";
}

// The counter functions' fault is relaxed rules' own; the atomic memory
// functions' is glslang's under any rules.
std::string notAVariable(int line, const char* name, bool anyRules = false) {
    // `anyRules` changes only the ending. It has to agree with the flag of the same name in the
    // table row: the atomicAdd rows set both, the atomicCounterIncrement rows neither.
    return "ERROR: " + std::string(kSourceName) + ":" + std::to_string(line) + ": '" + name +
           "' : takes only a variable, an element or a member; " +
           (anyRules ? "the shader compiler refuses it\n" : "relaxed Vulkan rules refuse it\n");
}

std::string vertexBuiltIn(int line, const char* name) {
    return "ERROR: " + std::string(kSourceName) + ":" + std::to_string(line) + ": '" + name +
           "' : a block member cannot take a vertex built-in's name; the shader compiler refuses it\n";
}

// One text and the single message it must produce. Each row is compiled by the relaxed-rules test
// and by the Vulkan-rules test, and `anyRules` decides what the second expects: this message
// again, or one that the scan did not write.
struct Refusal {
    const char* what;
    std::string text; // after "#version 450\n", so its first line is line 2
    std::string message;
    uint32_t stage = QVRShaderStage_Fragment;
    bool anyRules = false; // glslang dies on it under Vulkan rules too
};

// A compute shader's head: a buffer's members and a shared variable that
// atomicAdd takes, on lines 2 to 5.
const std::string kAtomicHead =
    "layout(local_size_x = 1) in;\nlayout(binding = 0) buffer B { uint a; uint b; uint c[4]; } buf;\n"
    "layout(binding = 1) buffer C { uint x; uint y[4]; };\nshared uint s;\n";

// Every text here kills the process inside glslang's parser when it is
// compiled under relaxed rules without the scan.
const std::vector<Refusal>& refusals() {
    static const std::vector<Refusal> cases = {
        {"another type", "uniform float o;\nuniform vec4 o;\nvoid main() { }\n", again(3, "o", 2)},
        {"another array size", "uniform float o[2];\nuniform float o[3];\nvoid main() {}\n", again(3, "o", 2)},
        {"an array, then not", "uniform float o[2];\nuniform float o;\nvoid main() {}\n", again(3, "o", 2)},
        {"another inner size", "uniform float o[2][3];\nuniform float o[2][4];\nvoid main() {}\n", again(3, "o", 2)},
        {"sized after unsized and used",
         "uniform float o[];\nfloat f() { return o[4]; }\nuniform float o[5];\nvoid main() {}\n", again(4, "o", 2)},
        {"a later declarator", "uniform float a, o[2];\nuniform float o;\nvoid main() {}\n", again(3, "o", 2)},
        {"a specialisation constant against a literal",
         "layout(constant_id = 1) const int N = 2;\nuniform float o[N];\nuniform float o[3];\nvoid main() {}\n",
         again(4, "o", 3)},
        {"float16_t against float",
         "#extension GL_EXT_shader_explicit_arithmetic_types : enable\nuniform float o;\nuniform float16_t o;\n"
         "void main() {}\n",
         again(4, "o", 3)},
        {"bool against float", "uniform bool o;\nuniform float o;\nvoid main() {}\n", again(3, "o", 2)},
        {"another matrix shape", "uniform mat4 o;\nuniform mat3 o;\nvoid main() {}\n", again(3, "o", 2)},
        {"with an initializer", "uniform float o = 1.0;\nuniform vec4 o;\nvoid main() {}\n", again(3, "o", 2)},
        {"a global variable", "float o;\nuniform vec4 o;\nvoid main() {}\n", again(3, "o", 2)},
        {"a constant", "const float o = 1.0;\nuniform vec4 o;\nvoid main() {}\n", again(3, "o", 2)},
        {"an input", "layout(location = 0) in vec4 o;\nuniform float o;\nvoid main() {}\n", again(3, "o", 2)},
        {"a struct's name", "struct o { float x; };\nuniform float o;\nvoid main() {}\n", again(3, "o", 2)},
        {"structs of other names",
         "struct S { float x; };\nstruct T { float x; };\nuniform S o;\nuniform T o;\nvoid main() {}\n",
         again(5, "o", 4)},
        {"a struct defined again inline",
         "uniform struct S { float x; } o;\nuniform struct S { vec4 y; } o;\nvoid main() {}\n", again(3, "o", 2)},
        {"nameless structs of other members",
         "uniform struct { float x; } o;\nuniform struct { vec4 x; } o;\nvoid main() {}\n", again(3, "o", 2)},
        {"a struct holding a sampler",
         "struct S { sampler2D t; float x; };\nuniform S o;\nuniform float o;\nvoid main() {}\n", again(4, "o", 3)},
        {"a block's instance", "layout(binding = 1) uniform B { float x; } o;\nuniform float o;\nvoid main() {}\n",
         again(3, "o", 2)},
        {"a block's instance array",
         "layout(binding = 2) uniform B { float x; } o[2];\nuniform float o;\nvoid main() {}\n", again(3, "o", 2)},
        {"a nameless block's name", "layout(binding = 1) uniform o { float x; };\nuniform float o;\nvoid main() {}\n",
         again(3, "o", 2)},
        {"a nameless uniform block's member",
         "layout(binding = 1) uniform B { float x; };\nuniform vec4 x;\nvoid main() {}\n", again(3, "x", 2)},
        {"a nameless buffer block's member",
         "layout(binding = 1) buffer B { float x; };\nuniform vec4 x;\nvoid main() {}\n", again(3, "x", 2)},
        {"a nameless input block's member",
         "layout(location = 0) in B { float x; };\nuniform vec4 x;\nvoid main() {}\n", again(3, "x", 2)},
        {"a sampler", "layout(binding = 1) uniform sampler2D o;\nuniform float o;\nvoid main() {}\n", again(3, "o", 2)},
        {"an image", "layout(binding = 1, rgba8) uniform image2D o;\nuniform float o;\nvoid main() {}\n",
         again(3, "o", 2)},
        {"an atomic counter", "layout(binding = 0) uniform atomic_uint o;\nuniform float o;\nvoid main() {}\n",
         again(3, "o", 2)},
        {"beside a character glslang drops",
         "uniform struct { float x; }`o;\nuniform struct { vec4 x; } o;\nvoid main() {}\n", again(3, "o", 2)},
        {"bytes glslang drops before a block's name",
         "layout(location = 0) in\x82\x82 B { float x; };\nuniform vec4 x;\nvoid main() {}\n", again(3, "x", 2)},
        {"before a syntax error", "uniform float o[];\nuniform float o[2] H\nvoid main() {}\n", again(3, "o", 2)},
        {"before a brace", "uniform float o[];\nfloat f() { return o[4]; }\nuniform float o{}\n", again(4, "o", 2)},
        {"a type before a block's body", "uniform float o;\nuniform vec4 o { float x; } k;\nvoid main() {}\n",
         again(3, "o", 2)},
        {"an undeclared name an initializer uses", "float g = q + 1.0;\nuniform vec4 q;\nvoid main() {}\n",
         again(3, "q", 2)},
        {"an undeclared name in a constructor's arguments", "float g = float(h);\nuniform vec4 h;\nvoid main() {}\n",
         again(3, "h", 2)},
        {"an undeclared size", "uniform float a[N];\nuniform int N;\nvoid main() {}\n", again(3, "N", 2)},
        {"an undeclared size of a parameter", "float f(float x[M]);\nuniform vec4 M;\nvoid main() {}\n",
         again(3, "M", 2)},
        {"an undeclared size of a member", "struct S { float a[K]; };\nuniform vec4 K;\nvoid main() {}\n",
         again(3, "K", 2)},
        {"an undeclared value of a qualifier",
         "layout(binding = B) uniform sampler2D t;\nuniform vec4 B;\nvoid main() {}\n", again(3, "B", 2)},
        {"its own initializer", "uniform vec4 o = o;\nvoid main() {}\n", again(2, "o", 2)},
        {"a macro's expansion", "#define U uniform vec4\nuniform float o;\nU o;\nvoid main() {}\n", again(4, "o", 3)},
        {"after a line marker", "uniform float o;\n#line 100\nuniform vec4 o;\nvoid main() {}\n", again(100, "o", 2)},
        {"a built-in constant's name", "uniform float gl_MaxDrawBuffers;\nvoid main() {}\n",
         reserved(2, "gl_MaxDrawBuffers")},
        {"atomicCounter()", "void main() { atomicCounter(); }\n", noArgument(2)},
        {"atomicCounter(void)", "void main() {\n    atomicCounter(void);\n}\n", noArgument(3)},
        {"atomicCounter in parentheses", "void main() { ((atomicCounter))(); }\n", noArgument(2)},
        {"atomicCounter() initialising a global", "uint g = atomicCounter();\nvoid main() {}\n", noArgument(2)},
        {"atomicCounter() of the text's own",
         "uint atomicCounter(uint x) { return x; }\nvoid main() { atomicCounter(); }\n", noArgument(3)},
        {"atomicCounterIncrement of a product", kAtomicHead + "void main() { atomicCounterIncrement(x * 2u); }\n",
         notAVariable(6, "atomicCounterIncrement"), QVRShaderStage_Compute},
        {"atomicCounterDecrement of an assignment", kAtomicHead + "void main() { atomicCounterDecrement(x = s); }\n",
         notAVariable(6, "atomicCounterDecrement"), QVRShaderStage_Compute},
        {"atomicCounterIncrement of a sum's member",
         kAtomicHead + "void main() { atomicCounterIncrement((x + 1u).x); }\n",
         notAVariable(6, "atomicCounterIncrement"), QVRShaderStage_Compute},
        {"atomicAdd of a product", kAtomicHead + "void main() { atomicAdd(x * 2u, 1u); }\n",
         notAVariable(6, "atomicAdd", true), QVRShaderStage_Compute, true},
        {"atomicXor of a compound assignment", kAtomicHead + "void main() { atomicXor(x += 1u, 1u); }\n",
         notAVariable(6, "atomicXor", true), QVRShaderStage_Compute, true},
        {"atomicAdd inside another's argument",
         kAtomicHead + "void main() {\n    atomicMin(y[atomicAdd(x * 2u, 1u)], 1u);\n}\n", notAVariable(7, "atomicAdd", true),
         QVRShaderStage_Compute, true},
        {"atomicAdd of a call's product",
         kAtomicHead + "uint f(uint v) { return v; }\nvoid main() { atomicAdd(f(atomicAdd(x, 1u)) * 2u, 1u); }\n",
         notAVariable(7, "atomicAdd", true), QVRShaderStage_Compute, true},
        {"gl_VertexID as a nameless block's member",
         "layout(binding = 0) uniform B { int gl_VertexID; };\nvoid main() {}\n", vertexBuiltIn(2, "gl_VertexID"),
         QVRShaderStage_Vertex, true},
        {"gl_InstanceID as a nameless buffer block's member",
         "layout(binding = 0) buffer B { int gl_InstanceID; };\nvoid main() {}\n", vertexBuiltIn(2, "gl_InstanceID"),
         QVRShaderStage_Vertex, true},
    };
    return cases;
}

// Counterpart of Refusal that keeps the scan from refusing too much. Some rows differ from a
// refused one in a single point: `uniform float o[];` repeated after a use of o[4] compiles,
// whereas a repeat with the size 5 is refused.
struct Compiles {
    const char* what;
    std::string text; // after "#version 450\n"
    uint32_t stage = QVRShaderStage_Fragment;
};

// Texts of the same kinds that glslang compiles under relaxed rules.
const std::vector<Compiles> kStillCompile = {
    {"the same declaration twice", "uniform float o;\nuniform float o;\nvoid main() {}\n"},
    {"in two declarator lists", "uniform float a, o;\nuniform float o, b;\nvoid main() {}\n"},
    {"sizes on the type or the name", "uniform float[2] o;\nuniform float o[2];\nvoid main() {}\n"},
    {"sizes as other literals", "uniform float o[0x2];\nuniform float o[2u];\nvoid main() {}\n"},
    {"unsized twice with a use between", "uniform float o[];\nfloat f() { return o[4]; }\nuniform float o[];\n"
                                         "void main() {}\n"},
    {"a specialisation constant size twice",
     "layout(constant_id = 1) const int N = 2;\nuniform float o[N];\nuniform float o[N];\nvoid main() {}\n"},
    {"another precision", "uniform highp float o;\nuniform mediump float o;\nvoid main() {}\n"},
    {"other layouts", "layout(location = 1) uniform float o;\nlayout(location = 2) uniform float o;\n"
                      "layout(row_major) uniform mat4 m;\nlayout(column_major) uniform mat4 m;\nvoid main() {}\n"},
    {"names of one type",
     "#extension GL_EXT_shader_explicit_arithmetic_types : enable\nuniform mat4 m;\nuniform mat4x4 m;\n"
     "uniform int i;\nuniform int32_t i;\nuniform float f;\nuniform float32_t f;\nuniform dvec2 d;\nuniform f64vec2 "
     "d;\n"
     "uniform f16mat3 h;\nuniform f16mat3x3 h;\nvoid main() {}\n"},
    {"a struct twice", "struct S { float x; };\nuniform S o;\nuniform S o;\nvoid main() {}\n"},
    {"a struct holding a sampler twice", "struct S { sampler2D t; float x; };\nuniform S o;\nuniform S o;\n"
                                         "layout(location = 0) out vec4 c;\n"
                                         "void main() { c = texture(o.t, vec2(0.5)) * o.x; }\n"},
    {"nameless structs alike", "uniform struct { float x; } o;\nuniform struct { float x; } o;\nvoid main() {}\n"},
    {"a struct's name as its uniform's type and name", "struct o { float x; };\nuniform o o;\nvoid main() {}\n"},
    {"a global variable of the same type", "float o;\nuniform float o;\nvoid main() {}\n"},
    {"names of members, layout qualifiers and declared constants",
     "const vec4 k = vec4(1.0);\nconst float f = k.x + float(k.w);\nconst int N = 2;\nuniform float a[N];\n"
     "layout(binding = 1) uniform sampler2D t;\nuniform vec4 x;\nuniform vec2 w;\nuniform vec4 binding;\n"
     "void main() {}\n"},
    {"a requalified name", "uniform float o;\nprecise o;\nuniform float o;\nvoid main() {}\n"},
    {"a nameless block's member of the same type",
     "layout(binding = 1) uniform B { float x; };\nuniform float x;\nvoid main() {}\n"},
    {"atomic counters", "layout(binding = 0) uniform atomic_uint n;\nlayout(binding = 0) uniform atomic_uint n;\n"
                        "layout(binding = 1) uniform atomic_uint c;\nuniform uint c;\n"
                        "void main() { uint k = atomicCounter(n) + atomicCounterIncrement(c); }\n"},
    {"names of functions, parameters and locals",
     "float o() { return 1.0; }\nfloat f(vec2 p) { vec3 q = vec3(p, 1.0); return q.x; }\n"
     "uniform vec4 p;\nuniform vec4 q;\nvoid main() {}\n"},
    {"declarations in comments", "uniform float o; /* uniform vec4 o; */\n// uniform vec4 o;\nvoid main() {}\n"},
    {"braces in a string of a function body",
     "#extension GL_EXT_debug_printf : enable\nvoid f() { debugPrintfEXT(\"}\"); float o; }\nuniform vec4 o;\n"
     "void main() { f(); }\n"},
    {"the atomic functions on variables, elements and members",
     kAtomicHead + "uint f(uint v) { return v; }\n"
                   "void main() { atomicAdd(buf.a, 1u); atomicMin(buf.c[atomicAdd(x, f(1u) * 2u)], 2u);\n"
                   "    atomicExchange((s), 3u); atomicCompSwap(y[1], 0u, 1u); atomicCounterIncrement(x);\n"
                   "    atomicCounterDecrement(buf.c[s]); atomicOr(((buf).c)[(1)], 4u); }\n",
     QVRShaderStage_Compute},
    {"vertex built-ins' names elsewhere",
     "struct S { int gl_VertexID; };\nvoid main() { gl_Position = vec4(float(gl_VertexID)); }\n",
     QVRShaderStage_Vertex},
    {"samplers, blocks and uniforms together",
     "layout(binding = 1) uniform sampler2D image;\nlayout(binding = 2) uniform B { vec4 tint; } b;\n"
     "uniform float gain;\nuniform float gain;\nlayout(location = 0) out vec4 c;\n"
     "void main() { c = texture(image, vec2(0.5)) * b.tint * gain; }\n"},
};

// Holds the text, blob and messages of the latest compile, so a test calls compileText and then
// looks at the members. Each call overwrites them; whatever is needed from one compile has to be
// checked before the next.
class GlslangFaultsTest : public ShaderCompilerTest {
protected:
    uint32_t compileText(const std::string& body, uint32_t options = kRelaxed, const char* preamble = nullptr,
                         const QVRCreateExtension* extensions = nullptr, uint32_t stage = QVRShaderStage_Fragment) {
        text = "#version 450\n" + body;
        QVRShaderSourceDesc2 desc = glsl(text, stage, options);
        desc.sourceName = sourceName.c_str();
        desc.preamble = preamble;
        desc.extensions = extensions;
        // Tests compare the whole vector, so messages left from an earlier compile would make the
        // next comparison fail.
        messages.texts.clear();
        desc.messageCallback = &messages.record;
        // Emptied first, or a blob left from a successful compile could trip the check below when
        // this one fails.
        out = {};
        const uint32_t status = compile(desc, out);
        // Checked at every compile made through this helper: a refusal, whether from the scan or
        // from glslang, must hand back neither data nor size.
        EXPECT_TRUE(status == 0 || (out.size == 0 && out.data == nullptr)) << "a failed compile left a blob";
        return status;
    }

    std::string firstMessage() const { return messages.texts.empty() ? "" : messages.texts[0]; }

    std::string sourceName = kSourceName;
    std::string text;
    QVRBlob out{};
    CallbackMessages messages;
};

TEST_F(GlslangFaultsTest, UnderRelaxedRulesWhatGlslangDiesOnIsRefusedBeforeParsing) {
    for (const Refusal& refusal : refusals()) {
        EXPECT_EQ(compileText(refusal.text, kRelaxed, nullptr, nullptr, refusal.stage), QVRShaderStatus_CompileFailed)
            << refusal.what;
        // The whole vector has to match: one message and no more. A message from glslang beside
        // the scan's would show that the text had reached the parser.
        EXPECT_EQ(messages.texts, std::vector<std::string>{refusal.message}) << refusal.what;
    }
    EXPECT_TRUE(lines.empty()) << messagesText();
}

// Under Vulkan rules the texts glslang dies on there too are refused with
// the same message; the others reach glslang, which refuses them itself.
TEST_F(GlslangFaultsTest, UnderVulkanRulesOnlyWhatGlslangDiesOnThereIsRefusedBeforeParsing) {
    for (const Refusal& refusal : refusals()) {
        EXPECT_EQ(compileText(refusal.text, QVRShaderOption_NoOptimization, nullptr, nullptr, refusal.stage),
                  QVRShaderStatus_CompileFailed)
            << refusal.what;
        ASSERT_FALSE(messages.texts.empty()) << refusal.what;
        if (refusal.anyRules) {
            EXPECT_EQ(messages.texts, std::vector<std::string>{refusal.message}) << refusal.what;
        } else {
            // Two searches are needed, as `refuses it` does not contain `refuse it`: the s stands
            // before the space. Finding neither shows that the message is not one of the scan's.
            EXPECT_EQ(messages.texts[0].find("refuses it"), std::string::npos) << messages.texts[0];
            EXPECT_EQ(messages.texts[0].find("refuse it"), std::string::npos) << messages.texts[0];
        }
    }
}

TEST_F(GlslangFaultsTest, TextsOfTheSameKindsThatGlslangTakesStillCompile) {
    for (const Compiles& compiles : kStillCompile) {
        EXPECT_EQ(compileText(compiles.text, kRelaxed, nullptr, nullptr, compiles.stage), QVRShaderStatus_Success)
            << compiles.what << "\n"
            << firstMessage();
        // A SPIR-V module opens with a five-word header, so more than five words means that at
        // least one instruction follows it.
        EXPECT_GT(blobWords(out.data, out.size).size(), 5u) << compiles.what;
    }
}

// Sizes that glslang evaluates to the same number but that are spelled
// differently are taken as different: the scan compares their tokens.
TEST_F(GlslangFaultsTest, SizesSpelledAsOtherExpressionsAreRefused) {
    EXPECT_EQ(compileText("const int N = 2;\nuniform float o[N];\nuniform float o[2];\nvoid main() {}\n"),
              QVRShaderStatus_CompileFailed);
    EXPECT_EQ(messages.texts, std::vector<std::string>{again(4, "o", 3)});
}

TEST_F(GlslangFaultsTest, APreambleDeclarationIsNamedAsThePreamblesLine) {
    EXPECT_EQ(compileText("uniform T o;\nvoid main() {}\n", kRelaxed, "#define T vec4\nuniform float o;\n"),
              QVRShaderStatus_CompileFailed);
    EXPECT_EQ(messages.texts, std::vector<std::string>{again(std::string(kSourceName) + ":2", "o", "(preamble):2")});
    // The source's lines keep their numbers after a preamble that ends in a
    // directive.
    EXPECT_EQ(compileText("uniform float o;\nuniform vec4 o;\nvoid main() {}\n", kRelaxed,
                          "#extension GL_EXT_debug_printf : enable\n"),
              QVRShaderStatus_CompileFailed);
    EXPECT_EQ(messages.texts, std::vector<std::string>{again(3, "o", 2)});
}

// A preamble whose last line is unfinished runs on into the source's first
// line, as glslang reads the two; the scan reads them so too, under either
// rules.
TEST_F(GlslangFaultsTest, APreambleThatRunsIntoTheSourceIsScannedAsGlslangReadsIt) {
    // Unlike compileText it puts no version line in front, because the source's own first line is
    // what the preamble's last one joins. The members are reset in the same way, so firstMessage
    // and `messages` speak of this compile.
    const auto compileRaw = [&](const std::string& source, uint32_t options, const char* preamble,
                                uint32_t stage = QVRShaderStage_Fragment) {
        text = source;
        QVRShaderSourceDesc2 desc = glsl(text, stage, options);
        desc.sourceName = sourceName.c_str();
        desc.preamble = preamble;
        messages.texts.clear();
        desc.messageCallback = &messages.record;
        out = {};
        return compile(desc, out);
    };
    // The leading newline matters: it ends the line the preamble left open, so the version
    // directive still starts a line of its own.
    const std::string usesA = "\n#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(A); }\n";
    for (const uint32_t options : {uint32_t(QVRShaderOption_NoOptimization), kRelaxed}) {
        SCOPED_TRACE(options);
        // Three unfinished ends: a plain definition, one whose value follows a spliced newline,
        // and one ending in a carriage return that the source's newline completes to a CR LF pair.
        // With each, A must read as 1 and the source must compile.
        for (const char* preamble : {"#define A 1", "#define A \\\n1", "#define B 1\r\n#define A 1\r"}) {
            EXPECT_EQ(compileRaw(usesA, options, preamble), QVRShaderStatus_Success) << preamble << firstMessage();
        }
        // The macro the preamble leaves open is expanded in the source, on
        // its seventh line.
        EXPECT_EQ(compileRaw("\n#version 450\n" + kAtomicHead + "void main() { F(x); }\n", options,
                             "#define F(v) atomicAdd(v * 2u, 1u)", QVRShaderStage_Compute),
                  QVRShaderStatus_CompileFailed);
        // F(x) expands to atomicAdd(x * 2u, 1u). The source's empty line is 1, the version 2,
        // kAtomicHead 3 to 6, and main 7. The message is the same under both rules, so the flag is
        // true in both rounds.
        EXPECT_EQ(messages.texts, std::vector<std::string>{notAVariable(7, "atomicAdd", true)});
        // A source line the preamble takes may not hold a zero byte, which
        // would end it.
        static constexpr char zeroFirst[] = "\0\n#version 450\nvoid main() {}\n";
        // The explicit length keeps the leading zero byte, where a plain conversion from a char
        // pointer would stop at once and give an empty string. The subtraction drops only the
        // literal's own terminator.
        EXPECT_EQ(compileRaw(std::string(zeroFirst, sizeof zeroFirst - 1), options, "#define A 1"),
                  QVRShaderStatus_CompileFailed);
        EXPECT_EQ(messages.texts,
                  std::vector<std::string>{"ERROR: the preamble's last line runs on into a source line that holds a "
                                           "zero byte; the shader compiler refuses it\n"});
    }
    // Stands outside the loop because plain Vulkan rules forbid a uniform float outside a block;
    // the relaxed ones take it. The preamble's declaration has to be visible in the source's main.
    EXPECT_EQ(compileRaw("\n#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(q); }\n", kRelaxed,
                         "uniform float q;"),
              QVRShaderStatus_Success)
        << firstMessage();
    EXPECT_TRUE(lines.empty()) << messagesText();
}

// A resolver over a fixed table, counting what the compile asks of it.
struct CountingResolver {
    // Static because `resolve` is handed no pointer to the resolver, so a plain function has to
    // find its table elsewhere. All instances share this state, so keep one alive at a time.
    static inline std::map<std::string, std::pair<std::string, std::string>> headers; // name: (resolved name, text)
    static inline int resolved = 0;
    static inline int released = 0;
    QVRShaderIncludeResolver record{
        {QVRCreateExtensionType_IncludeResolver, nullptr}, resolve, getName, getData, getSize, release};

    // Returns the table entry itself as the handle, which getName, getData and getSize cast back.
    // The entry stays put because a map's nodes do not move. An unknown name gives null and is not
    // counted.
    static void* resolve(const char* headerName, const char*) {
        const auto found = headers.find(headerName);
        if (found == headers.end())
            return nullptr;
        ++resolved;
        return &found->second;
    }
    static const char* getName(void* handle) {
        return static_cast<std::pair<std::string, std::string>*>(handle)->first.c_str();
    }
    static const char* getData(void* handle) {
        return static_cast<std::pair<std::string, std::string>*>(handle)->second.data();
    }
    static uint64_t getSize(void* handle) {
        return static_cast<std::pair<std::string, std::string>*>(handle)->second.size();
    }
    // Frees nothing, since the handle belongs to the map; the count is there to be matched against
    // `resolved`.
    static void release(void*) { ++released; }

    CountingResolver() {
        // Resolved names differ from the requested ones by `virtual/`, so a message shows which of
        // the two was used. redeclares.glsl declares o on its second line, below a comment;
        // outer.glsl brings in declares.glsl, which declares it on its first.
        headers = {{"redeclares.glsl", {"virtual/redeclares.glsl", "// a header\nuniform vec4 o;\n"}},
                   {"declares.glsl", {"virtual/declares.glsl", "uniform float o;\n"}},
                   {"outer.glsl", {"virtual/outer.glsl", "#include \"declares.glsl\"\nuniform float p;\n"}}};
        // Statics outlive a test, so each new resolver starts the counts over.
        resolved = 0;
        released = 0;
    }
};

// This callback does get user data, so the names can live in the object. The record stores `this`,
// so the listener must not be copied or moved while a compile uses it.
struct IncludeNames {
    QVRShaderIncludeListener record{{QVRCreateExtensionType_IncludeListener, nullptr}, onInclude, this};
    std::vector<std::string> names;
    static void onInclude(void* userData, const char* name) {
        static_cast<IncludeNames*>(userData)->names.emplace_back(name);
    }
};

constexpr const char* kIncludes = "#extension GL_GOOGLE_include_directive : require\n";

TEST_F(GlslangFaultsTest, AResolvedHeaderIsNamedWhereItDeclares) {
    CountingResolver resolver;
    EXPECT_EQ(compileText(std::string(kIncludes) + "uniform float o;\n#include \"redeclares.glsl\"\nvoid main() {}\n",
                          kRelaxed, nullptr, &resolver.record.header),
              QVRShaderStatus_CompileFailed);
    EXPECT_EQ(messages.texts,
              std::vector<std::string>{again("virtual/redeclares.glsl:2", "o", std::string(kSourceName) + ":3")});
    // Declared in a nested header, then again in the source after it.
    EXPECT_EQ(compileText(std::string(kIncludes) + "#include \"outer.glsl\"\n\nuniform vec4 o;\nvoid main() {}\n",
                          kRelaxed, nullptr, &resolver.record.header),
              QVRShaderStatus_CompileFailed);
    EXPECT_EQ(messages.texts,
              std::vector<std::string>{again(std::string(kSourceName) + ":5", "o", "virtual/declares.glsl:1")});
}

// The text is read twice, preprocessed for the scan and then parsed; each
// include is still resolved, told to the listener and released once.
TEST_F(GlslangFaultsTest, EachIncludeIsResolvedAndToldOnce) {
    CountingResolver resolver;
    IncludeNames listener;
    // One chain carries both: the listener heads it and its `next` leads to the resolver.
    listener.record.header.next = &resolver.record.header;
    // Succeeds because o is a float both in declares.glsl and in the source. p comes from
    // outer.glsl alone, so main also proves that this header's text reached the parser.
    EXPECT_EQ(compileText(std::string(kIncludes) +
                              "#include \"outer.glsl\"\nuniform float o;\n"
                              "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(o + p); }\n",
                          kRelaxed, nullptr, &listener.record.header),
              QVRShaderStatus_Success)
        << firstMessage();
    // An outer header is told before the one it includes, and by its resolved name.
    EXPECT_EQ(listener.names, (std::vector<std::string>{"virtual/outer.glsl", "virtual/declares.glsl"}));
    // Two headers, two calls. Resolving afresh for the parse after the scan would give 4.
    EXPECT_EQ(CountingResolver::resolved, 2);
    EXPECT_EQ(CountingResolver::released, 2);
}

// Works without a resolver, so the headers are real files beside the source that `sourceName`
// names. main.frag itself is not written, as its text comes from compileText and only its path is
// used.
class GlslangFaultsFileTest : public GlslangFaultsTest {
protected:
    void SetUp() override {
        GlslangFaultsTest::SetUp();
        // mkdtemp overwrites the six X in place, so this has to be a writable array and not a
        // pointer to the literal.
        char pattern[] = "/tmp/korvalith-relaxed-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "shaders");
        // Each stream is a temporary that closes at the end of its statement, so the text is
        // written out before a compile looks for it. The sizes, 3 here and 2 in the next header,
        // clash with and match the test's array of 2.
        std::ofstream(root / "shaders" / "redeclares.glsl") << "uniform float[3] o;\n";
        std::ofstream(root / "shaders" / "declares.glsl") << "uniform float o[2];\n";
        sourceName = (root / "shaders" / "main.frag").string();
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
        GlslangFaultsTest::TearDown();
    }
    std::filesystem::path root;
};

TEST_F(GlslangFaultsFileTest, AHeaderFileIsNamedByItsPath) {
    IncludeNames listener;
    const std::string header = (root / "shaders" / "redeclares.glsl").string();
    EXPECT_EQ(
        compileText(std::string(kIncludes) + "uniform float o[2];\n#include \"redeclares.glsl\"\nvoid main() {}\n",
                    kRelaxed, nullptr, &listener.record.header),
        QVRShaderStatus_CompileFailed);
    EXPECT_EQ(messages.texts, std::vector<std::string>{again(header + ":1", "o", sourceName + ":3")});
    EXPECT_EQ(listener.names, std::vector<std::string>{header});

    listener.names.clear();
    // `float[2] o` and the header's `o[2]` are one type, so the repeat is accepted.
    EXPECT_EQ(compileText(std::string(kIncludes) +
                              "#include \"declares.glsl\"\nuniform float[2] o;\n"
                              "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(o[1]); }\n",
                          kRelaxed, nullptr, &listener.record.header),
              QVRShaderStatus_Success)
        << firstMessage();
    EXPECT_EQ(listener.names, std::vector<std::string>{(root / "shaders" / "declares.glsl").string()});
}

// The scan over preprocessed text as glslang writes it.
TEST(GlslangFaultScanTest, LocationsFollowTheLineMarkers) {
    const std::string text = "uniform float a;\n#pragma " + std::string(prescan::sourceBeginsPragma) +
                             "\n#version 450\nuniform float b;\n#line 1 \"h.glsl\"\nuniform float c;\n\n"
                             "uniform vec4 b;\n#line 3 \"main.frag\"\nuniform vec4 c;\n";
    EXPECT_EQ(prescan::findGlslangFault(text, "main.frag", prescan::Rules::Relaxed), again("h.glsl:3", "b", "main.frag:2"));
    const std::string numbered =
        "#pragma " + std::string(prescan::sourceBeginsPragma) + "\nuniform float a;\n#line 9 4\nuniform int a;\n";
    EXPECT_EQ(prescan::findGlslangFault(numbered, "main.frag", prescan::Rules::Relaxed), again("4:9", "a", "main.frag:1"));
    // Two of the source's lines went into the preamble before the pragma.
    const std::string moved =
        "#pragma " + std::string(prescan::sourceBeginsPragma) + " 2\nuniform float a;\nuniform int a;\n";
    EXPECT_EQ(prescan::findGlslangFault(moved, "main.frag", prescan::Rules::Relaxed), 
              again("main.frag:4", "a", "main.frag:3"));
    EXPECT_EQ(prescan::findGlslangFault("uniform float a;\nuniform int a;\n", "main.frag", prescan::Rules::Relaxed),
              again("(preamble):2", "a", "(preamble):1"));
}

// Hostile text: nesting far beyond any parser's depth, unclosed groups and
// strings, and a long run of declarators, each read in one pass.
TEST(GlslangFaultScanTest, HostileTextIsReadWithoutRecursionOrFailure) {
    // A scan that called itself for each brace would need 200000 nested calls here. No uniform is
    // declared, so the right answer is no fault, as it is for the runs of braces and parentheses
    // below.
    std::string nested;
    for (int i = 0; i < 200000; ++i)
        nested += "struct S { ";
    EXPECT_EQ(prescan::findGlslangFault(nested, "n", prescan::Rules::Relaxed), std::nullopt);
    EXPECT_EQ(prescan::findGlslangFault(std::string(300000, '{') + std::string(300000, '('), "n", prescan::Rules::Relaxed), std::nullopt);
    // The declaration never ends: its brackets, and then a string, stay open to the end of the
    // text. The scan has to stop there and find nothing.
    EXPECT_EQ(prescan::findGlslangFault("uniform float o[" + std::string(300000, '[') + "\"unclosed", "n",
                                       prescan::Rules::Relaxed),
              std::nullopt);
    std::string declarators = "uniform float[4][4][4] d0";
    for (int i = 1; i < 100000; ++i)
        declarators += ", d" + std::to_string(i) + "[2]";
    declarators += ";\nuniform float d99999[3];\n";
    EXPECT_EQ(prescan::findGlslangFault(declarators, "n", prescan::Rules::Relaxed), again("(preamble):2", "d99999", "(preamble):1"));
}

} // namespace
} // namespace korvalith::render::test
