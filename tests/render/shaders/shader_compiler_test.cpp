// The shader compiler through the registry's tables: status codes, the
// blob's framing, stage and target selection, the options, the message
// path and the refusals that keep a failed compile from yielding a blob.
#include "render/shaders/shader_compiler.h"
#include "render/shaders/spirv_optimizer.h"
#include "shaders/shader_fixture.h"

#include <cstring>
#include <regex>

namespace korvalith::render::test {
namespace {

// The call to shade and the local variables y and sum are there for the optimiser to remove, and
// the name colour for the strip to remove. OptionsChooseThePasses reads from these which passes
// ran.
const std::string kFragment = R"(#version 450
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(set = 0, binding = 0) uniform sampler2D image;
float shade(float x) { float y = x * 2.0; return y; }
void main() { vec4 sum = texture(image, uv); colour = sum * shade(uv.x); }
)";

// gl_Position is not available to a fragment shader, so this source compiles only if the stage was
// taken as vertex.
const std::string kVertex = "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n";

// Uniform structs holding combined image-samplers and a bool, as relaxed
// rules allow them.
const std::string kRelaxed = R"(#version 450
struct Inner { sampler2D tex; float k; };
struct S { sampler2D tex; Inner inner; bool flag; float v; };
uniform S s;
layout(location = 0) out vec4 o;
void main() {
    o = texture(s.tex, vec2(0.5)) + texture(s.inner.tex, vec2(0.2)) * s.v;
    if (s.flag) o.x = 1.0;
}
)";

// The patterns can match anywhere in the text. A result of 0 is used as proof of absence, so such
// patterns have to be loose enough to catch every form they mean to rule out.
size_t countMatches(const std::string& text, const std::string& pattern) {
    const std::regex expression(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), expression), std::sregex_iterator());
}

// Both fields count: a size without data, or data without a size, would still look like a result
// to the caller.
bool blobIsZero(const QVRBlob& out) { return out.size == 0 && out.data == nullptr; }

// The source itself is valid, so each status comes from the two fields alone. Kind 5 gives 1 with
// binary type 0 but 2 with binary type 1, which shows that the binary type is looked at first.
// These refusals are reported by status alone, without a log line.
TEST_F(ShaderCompilerTest, StatusCodesComeFromTheBinaryTypeThenTheKind) {
    struct Case {
        uint32_t binaryType;
        uint32_t kind;
        uint32_t status;
    };
    const Case cases[] = {{1, 0, 2}, {1, 5, 2}, {7, 3, 2}, {0, 5, 1}, {0, 1, 1}, {0, 2, 1}, {0, 4, 1}};
    for (const Case& c : cases) {
        QVRShaderSourceDesc2 desc = glsl(kFragment);
        desc.kind = c.kind;
        QVRBlob out;
        EXPECT_EQ(compile(desc, out, c.binaryType), c.status) << c.binaryType << " " << c.kind;
        EXPECT_TRUE(blobIsZero(out));
    }
    EXPECT_TRUE(lines.empty()) << messagesText();
}

// The first source fails in the parser on an unknown function. The second parses, but has no main
// and fails at the link. Both must stop before the allocator is asked for memory.
TEST_F(ShaderCompilerTest, ParseAndLinkFailuresReturnFourWithoutABlob) {
    for (const std::string text : {"#version 450\nvoid main() { undefinedCall(); }\n", "#version 450\nvoid other() {}\n"}) {
        QVRBlob out;
        EXPECT_EQ(compile(glsl(text), out), 4u) << text;
        EXPECT_TRUE(blobIsZero(out));
    }
    EXPECT_TRUE(allocator.blocks.empty());
}

TEST_F(ShaderCompilerTest, ReadySpirvIsFramedAsItIs) {
    // The bytes run from 0xA0 to 0xB3 and do not begin with a SPIR-V header, so a success shows
    // that ready code is copied without being parsed.
    uint8_t code[20];
    for (uint8_t i = 0; i < 20; ++i)
        code[i] = static_cast<uint8_t>(0xA0 + i);
    QVRShaderSourceDesc2 desc{};
    desc.code = code;
    desc.codeSize = sizeof code;
    desc.entryPoint = "main";
    desc.kind = QVRShaderSourceKind_SpirV;
    desc.stage = 0;
    desc.options = 0xFFFF;
    QVRBlob out;
    ASSERT_EQ(compile(desc, out), 0u);
    // 16 bytes of header, 20 of code and 5 for "main" with its terminator make 41. The header's
    // fourth word holds the code size in bytes, so the name starts at 16 + 20 = 36.
    ASSERT_EQ(out.size, 41u);
    // The whole blob is one allocation, aligned to 16 bytes.
    ASSERT_EQ(allocator.alignments, std::vector<uint32_t>{16});
    const auto* bytes = static_cast<const uint8_t*>(out.data);
    uint32_t head[4];
    std::memcpy(head, bytes, sizeof head);
    EXPECT_EQ(head[0], 0x4444u);
    EXPECT_EQ(head[1], 1u);
    EXPECT_EQ(head[2], 0u);
    EXPECT_EQ(head[3], 20u);
    EXPECT_EQ(std::memcmp(bytes + 16, code, 20), 0);
    EXPECT_EQ(std::memcmp(bytes + 36, "main", 5), 0);
    EXPECT_TRUE(lines.empty()) << "stage 0 is not looked at for ready code";
}

TEST_F(ShaderCompilerTest, CompiledBlobsHoldTheWordsAndTheEntryPointName) {
    const std::string text = "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    QVRShaderSourceDesc2 desc = glsl(text);
    // This differs from the source's main on purpose, so that the name in the blob and the name in
    // the module can be told apart.
    desc.entryPoint = "entry";
    QVRBlob out;
    ASSERT_EQ(compile(desc, out), 0u) << messagesText();
    uint32_t head[4];
    std::memcpy(head, out.data, sizeof head);
    EXPECT_EQ(head[0], 0x4444u);
    EXPECT_EQ(head[1], 1u);
    EXPECT_EQ(head[2], 0u);
    ASSERT_GT(head[3], 0u);
    EXPECT_EQ(head[3] % 4, 0u);
    // The 5 is the length of "entry"; the 17 is the 16-byte header and the name's terminator. The
    // comparison below takes 6 bytes to include that terminator.
    EXPECT_EQ(out.size, head[3] + 5u + 17u);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(out.data) + 16 + head[3], "entry", 6), 0);
    const std::vector<uint32_t> words = blobWords(out.data, out.size);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], 0x07230203u);
    // The version word holds the major number in its third byte and the minor in its second, so
    // this is SPIR-V 1.3.
    EXPECT_EQ(words[1], 0x00010300u);
    EXPECT_EQ(validateSpirv(words), "");
    // glslang keeps a GLSL source's own entry name ("main") in the module;
    // the blob carries the name it was asked for.
    EXPECT_EQ(countMatches(disassembleSpirv(words), R"(OpEntryPoint Fragment %\w+ "main")"), 1u);
}

// A stage value that is not known still compiles, as a vertex shader, and leaves one log line with
// the value in decimal: 0x30 is logged as 48 and 0x4040 as 16448. The last case also raises the
// module to SPIR-V 1.4.
TEST_F(ShaderCompilerTest, StageSelectsTheLanguageAndTheSpirvVersion) {
    struct Case {
        uint32_t stage;
        const std::string* text;
        uint32_t version;
        const char* model;
        const char* logged; // the invalid-stage line, or null
    };
    const Case cases[] = {
        {QVRShaderStage_Fragment, &kFragment, 0x00010300, "Fragment", nullptr},
        {QVRShaderStage_Vertex, &kVertex, 0x00010300, "Vertex", nullptr},
        {0x30, &kVertex, 0x00010300, "Vertex", "invalid stage type (48)"},
        {0, &kVertex, 0x00010300, "Vertex", "invalid stage type (0)"},
        {0x4040, &kVertex, 0x00010400, "Vertex", "invalid stage type (16448)"},
    };
    for (const Case& c : cases) {
        // The fixture collects log lines across compiles, so they are cleared to make the count
        // below belong to this case.
        lines.clear();
        const std::vector<uint32_t> words = compileWords(glsl(*c.text, c.stage));
        // Five words are the bare SPIR-V header. The fatal check also guards the read of words[1].
        ASSERT_GT(words.size(), 5u) << c.stage;
        EXPECT_EQ(words[1], c.version) << c.stage;
        // Plain Vulkan 1.1 accepts SPIR-V up to 1.3, so the 1.4 module is validated against the
        // environment that adds the newer version.
        EXPECT_EQ(validateSpirv(words, c.version == 0x00010400 ? "vulkan1.1spv1.4" : "vulkan1.1"), "") << c.stage;
        EXPECT_EQ(countMatches(disassembleSpirv(words), std::string("OpEntryPoint ") + c.model + " "), 1u) << c.stage;
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u) << c.stage;
            EXPECT_EQ(lines[0].level, 1u);
            EXPECT_EQ(lines[0].category, "ShaderVK");
            EXPECT_EQ(lines[0].message, c.logged);
        } else {
            EXPECT_TRUE(lines.empty()) << messagesText();
        }
    }
}

// Which passes ran, read from the module: debug instructions (names,
// sources, lines) and what the performance passes remove (calls inlined,
// function-local variables promoted).
struct OptionCase {
    uint32_t options;
    bool debugInfo;
    bool optimized;
};

// From the table, 0x1 turns the optimising passes off and 0x20 keeps the debug instructions. Each
// acts on its own, so 0x21 does both and 0x0 neither. 0x2 picks other optimising passes, which
// must leave the same traces.
TEST_F(ShaderCompilerTest, OptionsChooseThePasses) {
    const OptionCase cases[] = {
        {0x21, true, false},  // no optimiser at all
        {0x1, false, false},  // strip only
        {0x20, true, true},   // performance passes, debug kept
        {0x0, false, true},   // performance passes, stripped
        {0x2, false, true},   // size passes, stripped
        {0x40, false, true},  // bits above 0x20 ignored
    };
    for (const OptionCase& c : cases) {
        const std::vector<uint32_t> words = compileWords(glsl(kFragment, QVRShaderStage_Fragment, c.options));
        const std::string text = disassembleSpirv(words);
        EXPECT_EQ(validateSpirv(words), "") << c.options;
        EXPECT_EQ(countMatches(text, R"(OpName %\w+ "colour")") > 0, c.debugInfo) << c.options << text;
        EXPECT_EQ(countMatches(text, R"(OpSource GLSL 450)") > 0, c.debugInfo) << c.options;
        // Each check works in both directions: an optimised module must have no calls left, and an
        // unoptimised one must still have at least one. A pass that ran when it should not fails
        // here too.
        EXPECT_EQ(countMatches(text, "OpFunctionCall") == 0, c.optimized) << c.options << text;
        EXPECT_EQ(countMatches(text, R"(OpVariable %\w+ Function)") == 0, c.optimized) << c.options;
    }
}

// 0x5 is 0x1, which leaves out the optimising passes, with 0x4 for the relaxed rules. 0x25 adds
// 0x20 and so keeps the names. The first module shows that the strip cleared the names, the second
// what names the fixup had given.
TEST_F(ShaderCompilerTest, RelaxedRulesRunTheFixupThenTheStrip) {
    const std::vector<uint32_t> words = compileWords(glsl(kRelaxed, QVRShaderStage_Fragment, 0x5));
    const std::string text = disassembleSpirv(words);
    EXPECT_EQ(validateSpirv(words), "") << text;
    EXPECT_EQ(countMatches(text, "OpName"), 0u) << text;
    // The default block at binding 0; the two samplers at 1 and 2.
    EXPECT_EQ(countMatches(text, R"(OpDecorate %\w+ Binding [012]\n)"), 3u) << text;
    // One standalone variable for s.tex and one for s.inner.tex; the default block accounts for
    // the single Uniform variable below.
    EXPECT_EQ(countMatches(text, R"(OpVariable %\w+ UniformConstant)"), 2u) << text;
    EXPECT_EQ(countMatches(text, R"(OpVariable %\w+ Uniform\n)"), 1u) << text;
    // With names stripped, the disassembler prints an image or sampler type as a bare number, but
    // a nested struct as %_struct_ and its number. A percent sign followed directly by a digit
    // therefore marks an opaque member and does not trip over Inner.
    EXPECT_EQ(countMatches(text, R"(OpTypeStruct[^\n]*%\d+)"), 0u) << "no struct member is opaque:\n" << text;

    const std::vector<uint32_t> named = compileWords(glsl(kRelaxed, QVRShaderStage_Fragment, 0x25));
    const std::string namedText = disassembleSpirv(named);
    EXPECT_EQ(validateSpirv(named), "") << namedText;
    // Under the relaxed rules s is itself a member of the default block, so the path starts with
    // its name. In the nested case each step adds a part: s, inner, tex.
    EXPECT_EQ(countMatches(namedText, R"(OpName %\w+ "s\.tex")"), 1u) << namedText;
    EXPECT_EQ(countMatches(namedText, R"(OpName %\w+ "s\.inner\.tex")"), 1u) << namedText;
}

// The stages behind status 8: words the optimiser cannot read, and a
// fixup that runs out of ids, each reported through the message path.
TEST_F(ShaderCompilerTest, OptimizerStagesFailThroughTheMessagePath) {
    ASSERT_TRUE(spirvToolsFound());
    // The source text is empty because the words are handed over directly; the description just
    // carries the stage, the options and the callback.
    QVRShaderSourceDesc2 desc = glsl("", QVRShaderStage_Fragment, 0);
    CallbackMessages messages;
    desc.messageCallback = &messages.record;
    // A header and then an instruction that announces 0xFFFF words where none follow, so the
    // library fails while reading, before a pass can run.
    std::vector<uint32_t> garbage = {0x07230203, 0x00010300, 0, 4, 0, 0xFFFF0011};
    EXPECT_FALSE(optimizeShaderWords(garbage, desc));
    EXPECT_FALSE(messages.texts.empty());

    std::string error;
    // Id 4194302 on the integer type uses up the id range. Nothing loads the sampler here, yet
    // turning the member into an unsigned integer already needs a new type, and that is where the
    // ids run out.
    std::vector<uint32_t> full = assembleSpirv(R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %main "main"
OpExecutionMode %main OriginUpperLeft
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%image = OpTypeImage %float 2D 0 0 0 1 Unknown
%sampled = OpTypeSampledImage %image
%S = OpTypeStruct %sampled %float
%ptr_S = OpTypePointer UniformConstant %S
%var = OpVariable %ptr_S UniformConstant
%4194302 = OpTypeInt 32 1
%main = OpFunction %void None %fn
%entry = OpLabel
OpReturn
OpFunctionEnd
)",
                                               error);
    ASSERT_FALSE(full.empty()) << error;
    // The texts of the first failure are dropped so that the comparison below can demand exactly
    // one message.
    messages.texts.clear();
    // The relaxed rules bring in the fixup, and switching off the optimising passes keeps them
    // from adding messages of their own.
    desc.options = QVRShaderOption_NoOptimization | QVRShaderOption_RelaxedVulkanRules;
    EXPECT_FALSE(optimizeShaderWords(full, desc));
    EXPECT_EQ(messages.texts, std::vector<std::string>{"ID overflow. Try running compact-ids."});
    // With a callback set, the logger must have received nothing from either failure.
    EXPECT_TRUE(lines.empty()) << messagesText();
}

// The optimiser stages by their flags: the fixup by its own name beside
// the library's flags, in the order given; a flag no stage knows is
// refused with the library's message.
TEST_F(ShaderCompilerTest, TheFixupIsNamedByItsFlagBesideTheLibrarysFlags) {
    ASSERT_TRUE(spirvToolsFound());
    std::string error;
    const std::vector<uint32_t> module = assembleSpirv(R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %main "main"
OpExecutionMode %main OriginUpperLeft
OpName %var "s"
OpMemberName %S 0 "tex"
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%int = OpTypeInt 32 1
%int_0 = OpConstant %int 0
%image = OpTypeImage %float 2D 0 0 0 1 Unknown
%sampled = OpTypeSampledImage %image
%ptr_sampled = OpTypePointer UniformConstant %sampled
%S = OpTypeStruct %sampled %float
%ptr_S = OpTypePointer UniformConstant %S
%var = OpVariable %ptr_S UniformConstant
%main = OpFunction %void None %fn
%entry = OpLabel
%chain = OpAccessChain %ptr_sampled %var %int_0
%loaded = OpLoad %sampled %chain
OpReturn
OpFunctionEnd
)",
                                                       error);
    ASSERT_FALSE(module.empty()) << error;
    QVRShaderSourceDesc2 desc = glsl("", QVRShaderStage_Fragment, 0);
    CallbackMessages messages;
    desc.messageCallback = &messages.record;

    // The flags are applied to the vector in place, so every run starts from its own copy of the
    // assembled module.
    std::vector<uint32_t> fixed = module;
    ASSERT_TRUE(runOptimizerFlags(fixed, desc, {"--uniform-struct-opaque-fixup"}));
    const std::string text = disassembleSpirv(fixed);
    // The member's path names the standalone variable.
    EXPECT_EQ(countMatches(text, R"(OpName %\w+ "tex")"), 1u) << text;
    // The sampler member is now an integer, and the float beside it keeps its place.
    EXPECT_EQ(countMatches(text, R"(OpTypeStruct %uint %float)"), 1u) << text;

    std::vector<uint32_t> stripped = module;
    // The order matters: the fixup builds the new variable's name from the member names, which the
    // strip then removes along with the new name. The rewritten struct and the standalone variable
    // remain, as they are not debug instructions.
    ASSERT_TRUE(runOptimizerFlags(stripped, desc, {"--uniform-struct-opaque-fixup", "--strip-debug"}));
    const std::string strippedText = disassembleSpirv(stripped);
    EXPECT_EQ(countMatches(strippedText, "OpName"), 0u) << strippedText;
    // The struct's own variable has moved to Uniform, so the one left in UniformConstant is the
    // standalone sampler.
    EXPECT_EQ(countMatches(strippedText, R"(OpVariable %\w+ UniformConstant)"), 1u) << strippedText;
    EXPECT_EQ(countMatches(strippedText, R"(OpTypeStruct %uint %float)"), 1u) << strippedText;
    EXPECT_TRUE(messages.texts.empty());

    // The fixup takes no argument: with one, the library's parser sees a
    // flag of that name it does not know.
    const std::pair<const char*, const char*> refusals[] = {
        {"--no-such-pass", "--no-such-pass"},
        {"--uniform-struct-opaque-fixup=1", "--uniform-struct-opaque-fixup"},
    };
    // Each pair holds the flag as given and the name expected in the message. For
    // "--uniform-struct-opaque-fixup=1" the library reports the part before the equals sign.
    for (const auto& [refused, named] : refusals) {
        std::vector<uint32_t> words = module;
        messages.texts.clear();
        EXPECT_FALSE(runOptimizerFlags(words, desc, {refused})) << refused;
        EXPECT_EQ(messages.texts, std::vector<std::string>{std::string("Unknown flag '") + named +
                                                           "'. Use --help for a list of valid flags"});
    }
}

TEST_F(ShaderCompilerTest, MessagesGoToTheCallbackOrElseTheLogger) {
    const std::string broken = "#version 450\nvoid main() { undefinedCall(); }\n";
    QVRShaderSourceDesc2 desc = glsl(broken);
    desc.sourceName = "shaders/broken.frag";
    CallbackMessages messages;
    desc.messageCallback = &messages.record;
    QVRBlob out;
    EXPECT_EQ(compile(desc, out), 4u);
    ASSERT_FALSE(messages.texts.empty());
    EXPECT_NE(messages.texts[0].find("undefinedCall"), std::string::npos) << messages.texts[0];
    // The callback receives the caller's own description, by address, so a caller can tell from
    // the pointer which compile a message belongs to.
    EXPECT_EQ(messages.lastDesc, &desc);
    EXPECT_TRUE(lines.empty()) << messagesText();

    desc.messageCallback = nullptr;
    EXPECT_EQ(compile(desc, out), 4u);
    // The same source fails the same way, so the logger must get as many messages as the callback
    // did. The fatal check keeps the loop from indexing past the shorter list.
    ASSERT_EQ(lines.size(), messages.texts.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, 1u);
        EXPECT_EQ(lines[i].category, "Shader compiler");
        // The callback gets the bare text. The logger's line has the source name and a line break
        // in front, as it has no description to take the name from.
        EXPECT_EQ(lines[i].message, "shaders/broken.frag:\n" + messages.texts[i]);
    }

    lines.clear();
    desc.sourceName = nullptr;
    EXPECT_EQ(compile(desc, out), 4u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].message.rfind("(unnamed):\n", 0), 0u) << lines[0].message;
}

TEST_F(ShaderCompilerTest, WarningsOfASuccessfulCompileAreNotPassedOn) {
    // An unknown extension with the behaviour "warn" makes the parser produce a warning without
    // failing the compile.
    const std::string text = "#version 450\n#extension GL_NOT_AN_EXTENSION : warn\n"
                             "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    QVRShaderSourceDesc2 desc = glsl(text);
    CallbackMessages messages;
    desc.messageCallback = &messages.record;
    QVRBlob out;
    EXPECT_EQ(compile(desc, out), 0u);
    // The streamed text is evaluated only when the check fails, and then there is at least one
    // element to read.
    EXPECT_TRUE(messages.texts.empty()) << messages.texts[0];
    EXPECT_TRUE(lines.empty());
}

TEST_F(ShaderCompilerTest, OversizedOrMissingInputsAreRefusedWithoutReading) {
    // Just 8 bytes stand behind the pointer, so a compile that trusted the sizes below would read
    // past them.
    const char small[8] = "#versio";
    for (uint32_t kind : {QVRShaderSourceKind_Glsl, QVRShaderSourceKind_SpirV}) {
        QVRShaderSourceDesc2 desc = glsl("");
        desc.kind = kind;
        desc.code = small;
        // 2^31 does not fit a signed 32-bit length, 2^32 becomes 0 when cut to 32 bits, and the
        // largest 64-bit value wraps around once a header size is added. All must be refused from
        // the number itself, for both kinds.
        for (uint64_t size : {uint64_t{1} << 31, uint64_t{1} << 32, ~uint64_t{0}}) {
            desc.codeSize = size;
            QVRBlob out;
            EXPECT_EQ(compile(desc, out), 4u) << kind << " " << size;
            EXPECT_TRUE(blobIsZero(out));
        }
        // A null pointer with a size of 4, so the refusal cannot come from the size being zero.
        // After that the code is set again and the entry point is the one thing missing.
        desc.code = nullptr;
        desc.codeSize = 4;
        QVRBlob out;
        EXPECT_EQ(compile(desc, out), 4u) << kind;
        desc.code = small;
        desc.entryPoint = nullptr;
        EXPECT_EQ(compile(desc, out), 4u) << kind;
        EXPECT_TRUE(blobIsZero(out));
    }
    // The blob starts out with a size and a pointer, so finding it zero shows that the refused
    // call cleared it.
    QVRBlob out{1, &out};
    EXPECT_EQ(compiler2->CompileShader2(nullptr, 0, allocator.get(), &out), 4u);
    EXPECT_TRUE(blobIsZero(out));
    const QVRShaderSourceDesc2 desc = glsl(kFragment);
    EXPECT_EQ(compiler2->CompileShader2(&desc, 0, nullptr, &out), 4u);
    // Without an output blob there is nothing to clear, and the call must return its status
    // without writing through the null pointer.
    EXPECT_EQ(compiler2->CompileShader2(&desc, 0, allocator.get(), nullptr), 4u);
    EXPECT_TRUE(allocator.blocks.empty());
}

// The two descriptions reach the allocation by different routes: one after a full compile, the
// other with ready code that is framed without being read. Both must turn a refusal into status 4
// and an empty blob.
TEST_F(ShaderCompilerTest, ARefusedAllocationLeavesNoBlob) {
    allocator.refuse = true;
    QVRShaderSourceDesc2 ready{};
    const uint32_t code[2] = {1, 2};
    ready.code = code;
    ready.codeSize = sizeof code;
    ready.entryPoint = "main";
    ready.kind = QVRShaderSourceKind_SpirV;
    for (const QVRShaderSourceDesc2& desc : {glsl(kFragment), ready}) {
        QVRBlob out;
        EXPECT_EQ(compile(desc, out), 4u);
        EXPECT_TRUE(blobIsZero(out));
    }
    // One line for each of the two refusals, sent to the logger.
    EXPECT_EQ(lines.size(), 2u) << messagesText();
}

// The first version's description holds the binary type as a field, where the second version's
// call takes it as an argument. It must lead to the same statuses: 0 for a good source, 2 for
// binary type 1 and 4 for a failed compile.
TEST_F(ShaderCompilerTest, TheFirstVersionCallAdaptsOntoTheSecond) {
    const std::string withInclude = "#version 450\n#extension GL_GOOGLE_include_directive : require\n"
                                    "#include \"a.glsl\"\nvoid main() {}\n";
    QVRShaderSourceDesc desc{};
    desc.code = kFragment.data();
    desc.codeSize = kFragment.size();
    desc.entryPoint = "main";
    desc.stage = QVRShaderStage_Fragment;
    desc.options = QVRShaderOption_NoOptimization;
    QVRBlob out;
    ASSERT_EQ(compiler->compileShader(&desc, allocator.get(), &out), 0u);
    EXPECT_EQ(validateSpirv(blobWords(out.data, out.size)), "");
    // The same valid source is kept, so the binary type is the one reason for the refusal.
    desc.binaryType = 1;
    EXPECT_EQ(compiler->compileShader(&desc, allocator.get(), &out), 2u);
    desc.binaryType = 0;
    desc.code = withInclude.data();
    desc.codeSize = withInclude.size();
    EXPECT_EQ(compiler->compileShader(&desc, allocator.get(), &out), 4u) << "no source name, no includes";
    EXPECT_TRUE(blobIsZero(out));
    ASSERT_FALSE(lines.empty());
    // This call sets no callback, so the include's failure has to arrive at the logger, under the
    // same category as in the second version.
    EXPECT_EQ(lines[0].category, "Shader compiler");
}

} // namespace
} // namespace korvalith::render::test
