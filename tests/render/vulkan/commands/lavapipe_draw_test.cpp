// Draws through the renderer on lavapipe: textures uploaded, a pipeline
// made from the shader compiler's SPIR-V, full-screen and half-covering
// triangles drawn in passes that clear or load, and the targets read back.
#include "shaders/spirv_tool_runs.h"
#include "vulkan/commands/lavapipe_commands.h"
#include "vulkan/commands/triangle_shaders.h"

#include <gtest/gtest.h>

namespace korvalith::render::vulkan::test {
namespace {

using korvalith::render::test::ServicesTest;

class DrawShaders : public ServicesTest {};

TEST_F(DrawShaders, EveryModuleOfTheDrawTestsPassesSpirvVal) {
    ASSERT_TRUE(korvalith::render::test::spirvToolsFound());
    const std::pair<const char*, QVRShaderStage> sources[] = {{fullScreenVertex, QVRShaderStage_Vertex},
                                                              {copyTexelFragment, QVRShaderStage_Fragment},
                                                              {leftHalfVertex, QVRShaderStage_Vertex},
                                                              {pushedColourFragment, QVRShaderStage_Fragment}};
    for (const auto& [text, stage] : sources) {
        const CompiledShader shader = compileGlsl(text, stage);
        ASSERT_FALSE(shader.words().empty()) << text;
        EXPECT_EQ(korvalith::render::test::validateSpirv(shader.words()), "") << text;
    }
}

} // namespace
} // namespace korvalith::render::vulkan::test
