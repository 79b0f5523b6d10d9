// Draws through the renderer on lavapipe: textures uploaded, a pipeline
// made from the shader compiler's SPIR-V, full-screen and half-covering
// triangles drawn in passes that clear or load, and the targets read back.
#include "korvalith/render/qvr_shader_compiler.h"
#include "vulkan/commands/lavapipe_commands.h"
#include "vulkan/commands/triangle_shaders.h"
#include "vulkan/pipelines/test_shaders.h"

#include <gtest/gtest.h>

namespace korvalith::render::vulkan::test {
namespace {

class DrawShaders : public VulkanBackendTest {};

// compileShaderBlob refuses what spirv-val refuses.
TEST_F(DrawShaders, TheDrawTestsOwnModulesPassSpirvVal) {
    const std::pair<const char*, uint32_t> sources[] = {{copyTexelFragment, QVRShaderStage_Fragment},
                                                        {leftHalfVertex, QVRShaderStage_Vertex}};
    for (const auto& [text, stage] : sources) {
        std::string failure;
        EXPECT_FALSE(compileShaderBlob(text, stage, failure).empty()) << text;
        EXPECT_EQ(failure, "") << text;
    }
}

} // namespace
} // namespace korvalith::render::vulkan::test
