// Texts of GLSL shader records checked by the reference compiler: random
// graphs (loops, branches, variables, samples, random numbers among them)
// compiled in both flavours. The OpenGL texts pass glslangValidator; the
// Vulkan texts pass glslangValidator for Vulkan 1.1 and their SPIR-V
// passes spirv-val. The two flavours share every statement, so the
// Vulkan run covers fewer graphs (each needs processes of its own).
#include "tests/support/function_oracles/glsl_records.h"
#include "tests/support/function_oracles/random_function_graph.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

std::vector<std::string> textsOfRandomGraphs(uint64_t seed, uint32_t count, uint32_t flavour) {
    RandomFunctionGraphs graphs(seed);
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < count; ++i) {
        const GeneratedFunction generated = graphs.next();
        const EmittedGlslRecord record = emitGlslRecord(generated.graph, generated.world, flavour);
        const auto view = readGlslRecord(record.bytes);
        EXPECT_TRUE(view) << "graph " << i;
        if (view) texts.push_back(view->text);
    }
    return texts;
}

TEST(GlslValidationTest, OpenGlTextsOfRandomGraphsPassTheReferenceCompiler) {
    ASSERT_TRUE(glslToolsFound());
    const std::vector<std::string> texts = textsOfRandomGraphs(0x5EED0330, 2000, 0);
    EXPECT_EQ(validateGlslTexts(texts, false), "");
}

TEST(GlslValidationTest, VulkanTextsOfRandomGraphsPassTheReferenceCompilerAndSpirvVal) {
    ASSERT_TRUE(glslToolsFound());
    const std::vector<std::string> texts = textsOfRandomGraphs(0x5EED0450, 40, 1);
    EXPECT_EQ(validateGlslTexts(texts, true), "");
}

// The check itself refuses a text that does not compile.
TEST(GlslValidationTest, ABrokenTextIsRefused) {
    ASSERT_TRUE(glslToolsFound());
    const std::string broken = "#version 330\nin vec2 uv0;\nout vec4 ocolor0;\nvoid main()\n{\nocolor0.x=uv0;\n}\n";
    EXPECT_NE(validateGlslTexts({broken}, false), "");
    const std::string vulkan =
        "#version 450\nlayout(location=1) in vec2 uv0;\nlayout(location=0) out vec4 ocolor0;\nuniform float u0000;\n"
        "void main()\n{\nocolor0.x=u0000;\n}\n";
    EXPECT_NE(validateGlslTexts({vulkan}, true), "");
}

} // namespace
} // namespace korvalith::testing
