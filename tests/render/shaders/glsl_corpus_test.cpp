// Every module the compiler makes of the GLSL 450 texts that the function-
// graph emitter writes for random graphs passes spirv-val: with the GPU
// engine layer's options (no optimisation, stripped) for many graphs, and
// with the optimiser's recipes and kept debug information for fewer. The GPU
// engines' built-in shaders, as the Vulkan build compiles them, too.
#include "shaders/shader_fixture.h"
#include "tests/support/function_oracles/glsl_records.h"
#include "tests/support/function_oracles/random_function_graph.h"
#include "korvalith_test_paths.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvalith::render::test {
namespace {

std::vector<std::string> vulkanTextsOfRandomGraphs(uint64_t seed, uint32_t count) {
    korvalith::testing::RandomFunctionGraphs graphs(seed);
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < count; ++i) {
        const korvalith::testing::GeneratedFunction generated = graphs.next();
        const auto record = korvalith::testing::emitGlslRecord(generated.graph, generated.world, 1);
        const auto view = korvalith::testing::readGlslRecord(record.bytes);
        EXPECT_TRUE(view) << "graph " << i;
        if (view)
            texts.push_back(view->text);
    }
    return texts;
}

class GlslCorpusTest : public ShaderCompilerTest {
protected:
    // The modules of `texts` compiled as fragment shaders with `options`;
    // a text that fails to compile fails the test with its messages.
    std::vector<std::vector<uint32_t>> compileAll(const std::vector<std::string>& texts, uint32_t options) {
        std::vector<std::vector<uint32_t>> modules;
        for (size_t i = 0; i < texts.size(); ++i) {
            QVRShaderSourceDesc2 desc = glsl(texts[i], QVRShaderStage_Fragment, options);
            CallbackMessages messages;
            desc.messageCallback = &messages.record;
            QVRBlob out;
            const uint32_t status = compile(desc, out);
            EXPECT_EQ(status, 0u) << "text " << i << " options " << options << ":\n"
                                  << (messages.texts.empty() ? "" : messages.texts[0]) << texts[i];
            if (status == 0)
                modules.push_back(blobWords(out.data, out.size));
        }
        return modules;
    }
};

TEST_F(GlslCorpusTest, TheEnginesOptionsGiveValidModulesForEveryRandomGraph) {
    ASSERT_TRUE(spirvToolsFound());
    const std::vector<std::string> texts = vulkanTextsOfRandomGraphs(0x5EED5B1D, 200);
    const auto modules = compileAll(texts, QVRShaderOption_NoOptimization);
    ASSERT_EQ(modules.size(), texts.size());
    EXPECT_EQ(validateSpirvModules(modules, "vulkan1.1"), "");
    for (const auto& words : modules)
        ASSERT_TRUE(words.size() > 5 && words[1] == 0x00010300u);
}

TEST_F(GlslCorpusTest, EveryRecipeGivesValidModules) {
    ASSERT_TRUE(spirvToolsFound());
    const std::vector<std::string> texts = vulkanTextsOfRandomGraphs(0x5EED0450, 40);
    for (uint32_t options : {0x0u, 0x2u, 0x20u, 0x21u, 0x5u}) {
        const auto modules = compileAll(texts, options);
        ASSERT_EQ(modules.size(), texts.size()) << options;
        EXPECT_EQ(validateSpirvModules(modules, "vulkan1.1"), "") << options;
    }
}

// The assembled Vulkan-dialect texts of the built-in shaders: every vertex
// shader and every fragment program that has a source.
struct BuiltinText {
    std::string name;
    uint32_t stage;
    std::string text;
};

std::vector<BuiltinText> builtinVulkanTexts() {
    std::vector<BuiltinText> texts;
    for (const auto& entry : std::filesystem::directory_iterator(KORVALITH_SHADER_DIR "/glsl450")) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".vert" && extension != ".frag")
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        texts.push_back({entry.path().filename().string(),
                         extension == ".vert" ? uint32_t(QVRShaderStage_Vertex) : uint32_t(QVRShaderStage_Fragment),
                         text.str()});
    }
    return texts;
}

TEST_F(GlslCorpusTest, TheBuiltinShadersGiveValidModules) {
    ASSERT_TRUE(spirvToolsFound());
    const std::vector<BuiltinText> texts = builtinVulkanTexts();
    ASSERT_GE(texts.size(), 4u) << "no assembled built-in shaders under " KORVALITH_SHADER_DIR;
    std::vector<std::vector<uint32_t>> modules;
    for (const BuiltinText& builtin : texts) {
        QVRShaderSourceDesc2 desc = glsl(builtin.text, builtin.stage, QVRShaderOption_NoOptimization);
        CallbackMessages messages;
        desc.messageCallback = &messages.record;
        QVRBlob out;
        const uint32_t status = compile(desc, out);
        EXPECT_EQ(status, 0u) << builtin.name << ":\n" << (messages.texts.empty() ? "" : messages.texts[0]);
        if (status == 0)
            modules.push_back(blobWords(out.data, out.size));
    }
    ASSERT_EQ(modules.size(), texts.size());
    EXPECT_EQ(validateSpirvModules(modules, "vulkan1.1"), "");
}

} // namespace
} // namespace korvalith::render::test
