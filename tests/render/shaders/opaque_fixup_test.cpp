// The uniform-struct opaque fixup over modules written as spirv-as input,
// its results read back through spirv-dis.
#include "render/shaders/fixup/uniform_struct_opaque_fixup.h"
#include "shaders/spirv_tool_runs.h"

#include <gtest/gtest.h>

#include <regex>

namespace korvalith::render::test {
namespace {

using spirv::PassStatus;

// Shared head of every case: a fragment entry, the opaque and scalar types.
const std::string kHead = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %main "main"
OpExecutionMode %main OriginUpperLeft
)";

// These types follow the generated names and precede the case's own globals, so a case can use
// them without declaring them. No unsigned integer is declared here, so a %uint in the output
// comes from the fixup or from the case itself. %int_m1 exists for the negative-index case.
const std::string kTypes = R"(
%void = OpTypeVoid
%fn = OpTypeFunction %void
%bool = OpTypeBool
%float = OpTypeFloat 32
%int = OpTypeInt 32 1
%int_0 = OpConstant %int 0
%int_1 = OpConstant %int 1
%int_m1 = OpConstant %int -1
%image = OpTypeImage %float 2D 0 0 0 1 Unknown
%sampler = OpTypeSampler
%sampled = OpTypeSampledImage %image
%ptr_sampled = OpTypePointer UniformConstant %sampled
%ptr_image = OpTypePointer UniformConstant %image
)";

// Failure is the starting status, so a run that never reached the pass could not pass for a
// success. The module is kept from both sides of the pass to allow word-for-word comparison.
struct FixupRun {
    PassStatus status = PassStatus::Failure;
    std::vector<uint32_t> before;
    std::vector<uint32_t> after;
    std::string text; // spirv-dis of `after`
    std::vector<std::string> messages;
};

// OpName for every id `code` defines, but for types the disassembler
// names by their shape and ids `debug` names already, so that patterns can
// use the names of the case.
std::string namesOf(const std::string& debug, const std::string& code) {
    // The id has to start with a letter, so a numeric id such as %4194302 gets no name. Each match
    // yields the id and its opcode, and uses of an id are passed over because they lack the " =
    // Op" part.
    static const std::regex definition(R"(%([A-Za-z]\w*) = (Op\w+))");
    std::string names;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), definition); it != std::sregex_iterator(); ++it) {
        // Leaving the skipped opcodes unnamed lets the patterns expect the disassembler's own
        // forms: %ptr_S prints as %_ptr_UniformConstant_S, and the constant 0 of %int as %int_0.
        // The space after the id in the search matters: without it, a name given to %tex2 would
        // count as one for %tex.
        const std::string id = (*it)[1], opcode = (*it)[2];
        if (opcode == "OpTypePointer" || opcode == "OpTypeInt" || opcode == "OpConstant" || opcode == "OpTypeArray" ||
            debug.find("OpName %" + id + " ") != std::string::npos)
            continue;
        names += "OpName %" + id + " \"" + id + "\"\n";
    }
    return names;
}

// names and decorations, then types and globals, then main's body.
FixupRun runFixup(const std::string& debug, const std::string& globals, const std::string& body,
                  uint32_t descriptorSet = 0) {
    FixupRun run;
    std::string error;
    // The names may refer ahead to ids defined further down, but the types must stand before the
    // globals that use them. The function's opening, its label and its return are supplied here,
    // so a body holds just the instructions between them.
    run.before = assembleSpirv(kHead + debug + namesOf(debug, globals + body) + kTypes + globals +
                                   "%main = OpFunction %void None %fn\n%entry = OpLabel\n" + body +
                                   "OpReturn\nOpFunctionEnd\n",
                               error);
    // A fatal ASSERT needs a function returning void, so this one records the failure with the
    // assembler's message and carries on.
    EXPECT_FALSE(run.before.empty()) << error;
    // The pass rewrites the vector it is given, so it gets a copy and `before` stays as the
    // reference.
    run.after = run.before;
    run.status = spirv::runUniformStructOpaqueFixup(
        run.after, descriptorSet, SPV_ENV_VULKAN_1_1,
        [&run](spv_message_level_t, const char* text) { run.messages.emplace_back(text); });
    run.text = disassembleSpirv(run.after);
    return run;
}

// Counts matches that do not overlap, anywhere in the text. Patterns are not anchored, so those
// where a longer word or number could follow end in \n: "Binding 0\n" does not match a line ending
// in "Binding 01".
size_t count(const std::string& text, const std::string& pattern) {
    const std::regex expression(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), expression), std::sregex_iterator());
}

class OpaqueFixupTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so a machine without the tools
    // reports that one cause instead of a row of failed patterns.
    void SetUp() override { ASSERT_TRUE(spirvToolsFound()); }
};

// %plain is a sampler variable outside any struct, and the struct holds just a float and an int.
// Neither gives the fixup work, and the comparison covers the header too, so even the id bound
// must stay as it was.
TEST_F(OpaqueFixupTest, AModuleWithoutOpaqueMembersComesBackUntouched) {
    const FixupRun run = runFixup("OpName %plain \"plain\"\n", R"(
%S = OpTypeStruct %float %int
%ptr_S = OpTypePointer Uniform %S
%var = OpVariable %ptr_S Uniform
%plain = OpVariable %ptr_sampled UniformConstant
)",
                                  "%l = OpLoad %sampled %plain\n");
    EXPECT_EQ(run.status, PassStatus::SuccessWithoutChange);
    EXPECT_EQ(run.after, run.before);
}

// Nothing loads the sampler, so no standalone variable is made and %var stays in UniformConstant.
// The member still turns into an unsigned integer and loses its name, while member 1 keeps both
// its index and its name.
TEST_F(OpaqueFixupTest, AnUnreadSamplerMemberBecomesAnUnnamedInteger) {
    const FixupRun run = runFixup("OpMemberName %S 0 \"smp\"\nOpMemberName %S 1 \"value\"\n", R"(
%S = OpTypeStruct %sampler %float
%ptr_S = OpTypePointer UniformConstant %S
%var = OpVariable %ptr_S UniformConstant
)",
                                  "");
    EXPECT_EQ(run.status, PassStatus::SuccessWithChange);
    EXPECT_EQ(count(run.text, R"(%S = OpTypeStruct %uint %float)"), 1u) << run.text;
    // The input has no 32-bit unsigned type, so the pass had to add this one, and exactly once.
    EXPECT_EQ(count(run.text, R"(%uint = OpTypeInt 32 0)"), 1u) << run.text;
    EXPECT_EQ(count(run.text, R"(OpMemberName %S 0)"), 0u) << run.text;
    EXPECT_EQ(count(run.text, R"(OpMemberName %S 1 "value")"), 1u) << run.text;
    EXPECT_EQ(count(run.text, R"(OpVariable)"), 1u) << run.text;
    EXPECT_EQ(count(run.text, R"(%var = OpVariable %_ptr_UniformConstant_S UniformConstant)"), 1u) << run.text;
}

// Two loads through one chain, and a second chain down the same path
// (through an intermediate chain), share one standalone variable; the
// struct variable turns Uniform.
TEST_F(OpaqueFixupTest, LoadsOfOneMemberShareOneStandaloneVariable) {
    const FixupRun run = runFixup(R"(OpName %var "var"
OpMemberName %Outer 0 "inner"
OpMemberName %Inner 0 "tex"
OpMemberName %Inner 1 "k"
)",
                                  R"(
%Inner = OpTypeStruct %sampled %float
%Outer = OpTypeStruct %Inner
%ptr_Outer = OpTypePointer UniformConstant %Outer
%ptr_Inner = OpTypePointer UniformConstant %Inner
%var = OpVariable %ptr_Outer UniformConstant
)",
                                  R"(%chain = OpAccessChain %ptr_sampled %var %int_0 %int_0
%a = OpLoad %sampled %chain
%b = OpLoad %sampled %chain
%mid = OpAccessChain %ptr_Inner %var %int_0
%again = OpAccessChain %ptr_sampled %mid %int_0
%c = OpLoad %sampled %again
)");
    EXPECT_EQ(run.status, PassStatus::SuccessWithChange);
    // The name joins the member names along the path, 0 then 0, with a dot: "inner" and "tex". The
    // variable's own name is not part of it. The disassembler prints the dot as an underscore in
    // the id, hence %inner_tex in the patterns below.
    EXPECT_EQ(count(run.text, R"(OpName %inner_tex "inner\.tex")"), 1u) << run.text;
    EXPECT_EQ(count(run.text, R"(%inner_tex = OpVariable %_ptr_UniformConstant_\w+ UniformConstant)"), 1u) << run.text;
    // The three are %a and %b through %chain, and %c through %mid and %again. Both routes resolve
    // to the indices 0, 0, which is what makes them share a variable.
    EXPECT_EQ(count(run.text, R"(= OpLoad %\w+ %inner_tex)"), 3u) << run.text;
    EXPECT_EQ(count(run.text, R"(OpAccessChain %\w+ %\w+ %int_0 %int_0)"), 0u) << run.text;
    // The \n after Uniform tells the new storage class from UniformConstant, which begins with the
    // same letters.
    EXPECT_EQ(count(run.text, R"(%var = OpVariable %\w+ Uniform\n)"), 1u) << run.text;
    EXPECT_EQ(count(run.text, R"(%_ptr_Uniform_Outer = OpTypePointer Uniform %Outer)"), 1u) << run.text;
    // The intermediate chain stays and follows its variable into Uniform.
    EXPECT_EQ(count(run.text, R"(%mid = OpAccessChain %_ptr_Uniform_Inner %var %int_0)"), 1u) << run.text;
    // The module has no decorated bindings, so numbering in the requested set starts at 0.
    EXPECT_EQ(count(run.text, R"(OpDecorate %inner_tex DescriptorSet 0)"), 1u) << run.text;
    EXPECT_EQ(count(run.text, R"(OpDecorate %inner_tex Binding 0)"), 1u) << run.text;
}

// New bindings start one above the largest in the requested set and count up per member. Set 0
// holds 0 and 3, giving 4 and 5, so the gap at 1 and 2 is not filled. Set 1 holds 9, giving 10 and
// 11. Set 5 holds none, giving 0 and 1.
TEST_F(OpaqueFixupTest, StandaloneBindingsFollowTheLargestOfTheirSet) {
    const std::string debug = "OpMemberName %S 0 \"tex\"\nOpMemberName %S 1 \"tex2\"\n"
                              "OpDecorate %b0 DescriptorSet 0\nOpDecorate %b0 Binding 0\n"
                              "OpDecorate %b3 DescriptorSet 0\nOpDecorate %b3 Binding 3\n"
                              "OpDecorate %b9 DescriptorSet 1\nOpDecorate %b9 Binding 9\n";
    const std::string globals = R"(
%S = OpTypeStruct %sampled %sampled
%ptr_S = OpTypePointer UniformConstant %S
%var = OpVariable %ptr_S UniformConstant
%b0 = OpVariable %ptr_sampled UniformConstant
%b3 = OpVariable %ptr_sampled UniformConstant
%b9 = OpVariable %ptr_sampled UniformConstant
)";
    const std::string body = "%c0 = OpAccessChain %ptr_sampled %var %int_0\n%l0 = OpLoad %sampled %c0\n"
                             "%c1 = OpAccessChain %ptr_sampled %var %int_1\n%l1 = OpLoad %sampled %c1\n";
    const FixupRun set0 = runFixup(debug, globals, body);
    EXPECT_EQ(count(set0.text, R"(OpDecorate %tex Binding 4)"), 1u) << set0.text;
    EXPECT_EQ(count(set0.text, R"(OpDecorate %tex2 Binding 5)"), 1u) << set0.text;
    EXPECT_EQ(count(set0.text, R"(OpDecorate %\w+ Binding 0\n)"), 1u) << "existing bindings stay:\n" << set0.text;
    EXPECT_EQ(count(set0.text, R"(OpDecorate %\w+ Binding 3\n)"), 1u);
    EXPECT_EQ(count(set0.text, R"(OpDecorate %\w+ Binding 9\n)"), 1u);

    const FixupRun set1 = runFixup(debug, globals, body, 1);
    EXPECT_EQ(count(set1.text, R"(OpDecorate %tex DescriptorSet 1)"), 1u) << set1.text;
    EXPECT_EQ(count(set1.text, R"(OpDecorate %tex Binding 10)"), 1u) << set1.text;
    EXPECT_EQ(count(set1.text, R"(OpDecorate %tex2 Binding 11)"), 1u) << set1.text;

    const FixupRun set5 = runFixup(debug, globals, body, 5);
    EXPECT_EQ(count(set5.text, R"(OpDecorate %tex Binding 0)"), 1u) << set5.text;
    EXPECT_EQ(count(set5.text, R"(OpDecorate %tex2 Binding 1)"), 1u) << set5.text;
}

// The first path is "inner" plus an unnamed member, which gives "inner." with the dot kept. In the
// second path neither member has a name, and the result is an empty string rather than a lone dot.
TEST_F(OpaqueFixupTest, AnUnnamedMemberAddsAnEmptyName) {
    const FixupRun run = runFixup("OpMemberName %Outer 0 \"inner\"\n", R"(
%Inner = OpTypeStruct %sampled
%Outer = OpTypeStruct %Inner %Inner
%ptr_Outer = OpTypePointer UniformConstant %Outer
%var = OpVariable %ptr_Outer UniformConstant
)",
                                  "%c0 = OpAccessChain %ptr_sampled %var %int_0 %int_0\n%l0 = OpLoad %sampled %c0\n"
                                  "%c1 = OpAccessChain %ptr_sampled %var %int_1 %int_0\n%l1 = OpLoad %sampled %c1\n");
    EXPECT_EQ(count(run.text, R"(OpName %\w+ "inner\.")"), 1u) << run.text;
    EXPECT_EQ(count(run.text, R"(OpName %\w+ "")"), 1u) << run.text;
}

// Separate images, in-bounds chains, arrays, non-constant or negative
// indices: loads stay where they are; opaque members still become integers.
TEST_F(OpaqueFixupTest, OnlyConstantChainsToCombinedImageSamplersAreRedirected) {
    const FixupRun run = runFixup("OpMemberName %S 0 \"img\"\nOpMemberName %S 1 \"tex\"\nOpMemberName %S 2 \"arr\"\n", R"(
%uint32 = OpTypeInt 32 0
%two = OpConstant %uint32 2
%int_2 = OpConstant %int 2
%array = OpTypeArray %sampled %two
%S = OpTypeStruct %image %sampled %array
%ptr_S = OpTypePointer UniformConstant %S
%var = OpVariable %ptr_S UniformConstant
%undef = OpUndef %int
)",
                                  R"(%ci = OpAccessChain %ptr_image %var %int_0
%li = OpLoad %image %ci
%cb = OpInBoundsAccessChain %ptr_sampled %var %int_1
%lb = OpLoad %sampled %cb
%ca = OpAccessChain %ptr_sampled %var %int_2 %int_0
%la = OpLoad %sampled %ca
%cu = OpAccessChain %ptr_sampled %var %undef
%lu = OpLoad %sampled %cu
%cn = OpAccessChain %ptr_sampled %var %int_m1
%ln = OpLoad %sampled %cn
)");
    EXPECT_EQ(run.status, PassStatus::SuccessWithChange);
    // The pattern also matches inside OpInBoundsAccessChain, so the five are the four plain chains
    // and the in-bounds one.
    EXPECT_EQ(count(run.text, R"(AccessChain)"), 5u) << run.text;
    EXPECT_EQ(count(run.text, R"(OpVariable)"), 1u) << run.text;
    // The case's %uint32 prints as %uint, since namesOf leaves OpTypeInt to the disassembler. The
    // image and the combined sampler become integers; for the third member the pattern checks just
    // that it is still an array.
    EXPECT_EQ(count(run.text, R"(%S = OpTypeStruct %uint %uint %_arr_)"), 1u) << run.text;
    // No load was redirected, so the variable keeps its storage class although its struct changed.
    EXPECT_EQ(count(run.text, R"(%var = OpVariable %\w+ UniformConstant)"), 1u) << run.text;
}

// The redirected load of member 1 moves %var into Uniform, where SPIR-V does not allow a bool. The
// bool member therefore becomes an unsigned integer, and its load is followed by a comparison with
// zero that gives the bool back.
TEST_F(OpaqueFixupTest, BoolMembersOfConvertedVariablesAreReadAsIntegers) {
    const FixupRun run = runFixup(
        "OpName %flagValue \"flagValue\"\nOpMemberName %S 0 \"flag\"\nOpMemberName %S 1 \"tex\"\n", R"(
%S = OpTypeStruct %bool %sampled
%ptr_S = OpTypePointer UniformConstant %S
%ptr_bool = OpTypePointer UniformConstant %bool
%var = OpVariable %ptr_S UniformConstant
)",
        R"(%ct = OpAccessChain %ptr_sampled %var %int_1
%lt = OpLoad %sampled %ct
%cf = OpAccessChain %ptr_bool %var %int_0
%flagValue = OpLoad %bool %cf
%not = OpLogicalNot %bool %flagValue
%again = OpLogicalAnd %bool %flagValue %not
)");
    EXPECT_EQ(run.status, PassStatus::SuccessWithChange);
    EXPECT_EQ(count(run.text, R"(%cf = OpAccessChain %_ptr_Uniform_uint %var %int_0)"), 1u) << run.text;
    // Every use of the load moves to the comparison, its name among them.
    const std::regex load(R"((%\d+) = OpLoad %uint %cf)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.text, match, load)) << run.text;
    EXPECT_EQ(count(run.text, "%flagValue = OpINotEqual %bool " + match[1].str() + " %uint_0\n"), 1u) << run.text;
    EXPECT_EQ(count(run.text, "OpLogicalNot %bool %flagValue\n"), 1u) << run.text;
    EXPECT_EQ(count(run.text, "OpLogicalAnd %bool %flagValue %not"), 1u) << run.text;
    EXPECT_EQ(count(run.text, R"(%uint_0 = OpConstant %uint 0)"), 1u) << run.text;
}

// The copy uses the chain's pointer itself, which a load from another variable could not replace.
// One such user is enough to keep the chain and its load as they were, and no standalone variable
// appears.
TEST_F(OpaqueFixupTest, AChainWithOtherUsersThanLoadsStays) {
    const FixupRun run = runFixup("OpMemberName %S 0 \"tex\"\n", R"(
%S = OpTypeStruct %sampled
%ptr_S = OpTypePointer UniformConstant %S
%var = OpVariable %ptr_S UniformConstant
)",
                                  "%c = OpAccessChain %ptr_sampled %var %int_0\n%l = OpLoad %sampled %c\n"
                                  "%copy = OpCopyObject %ptr_sampled %c\n");
    EXPECT_EQ(count(run.text, R"(%c = OpAccessChain %_ptr_UniformConstant_\w+ %var %int_0)"), 1u) << run.text;
    EXPECT_EQ(count(run.text, R"(OpLoad %\w+ %c\n)"), 1u) << run.text;
    EXPECT_EQ(count(run.text, R"(OpVariable)"), 1u) << run.text;
}

// The constant takes id 4194302 so that the module has no id left to give. The fixup needs new
// ones, for the standalone variable among others, and must then fail without leaving half its
// edits behind.
TEST_F(OpaqueFixupTest, RunningOutOfIdsFailsAndLeavesTheModule) {
    FixupRun run = runFixup("OpMemberName %S 0 \"tex\"\n", R"(
%S = OpTypeStruct %sampled
%ptr_S = OpTypePointer UniformConstant %S
%var = OpVariable %ptr_S UniformConstant
%4194302 = OpConstant %int 7
)",
                            "%c = OpAccessChain %ptr_sampled %var %int_0\n%l = OpLoad %sampled %c\n");
    // Word 3 of the header is the id bound, one above the largest id: 4194302 + 1 = 0x3FFFFF. If
    // the assembler had renumbered the ids, the pass would have room and the checks below would
    // prove nothing.
    ASSERT_EQ(run.before[3], 0x3FFFFFu);
    EXPECT_EQ(run.status, PassStatus::Failure);
    EXPECT_EQ(run.after, run.before);
    EXPECT_EQ(run.messages, std::vector<std::string>{"ID overflow. Try running compact-ids."});
}

TEST_F(OpaqueFixupTest, WordsTheParserRefusesFail) {
    // A five-word header followed by one instruction word. Its high half gives the instruction's
    // length as 0xFFFF words, but the array ends there. The pass is called directly because
    // runFixup takes assembly text, which could not express this.
    std::vector<uint32_t> words = {0x07230203, 0x00010300, 0, 10, 0, 0xFFFF0011};
    const std::vector<uint32_t> before = words;
    std::vector<std::string> messages;
    EXPECT_EQ(spirv::runUniformStructOpaqueFixup(words, 0, SPV_ENV_VULKAN_1_1,
                                                 [&](spv_message_level_t, const char* t) { messages.emplace_back(t); }),
              PassStatus::Failure);
    EXPECT_EQ(words, before);
    EXPECT_EQ(messages.size(), 1u);
}

} // namespace
} // namespace korvalith::render::test
