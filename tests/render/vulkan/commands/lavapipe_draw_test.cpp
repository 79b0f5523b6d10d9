// Draws through the renderer on lavapipe: textures uploaded, a pipeline
// made from the shader compiler's SPIR-V, full-screen and half-covering
// triangles drawn in passes that clear or load, and the targets read back.
#include "korvalith/render/qvr_shader_compiler.h"
#include "render/vulkan/pipelines/pipelines.h"
#include "vulkan/commands/lavapipe_commands.h"
#include "vulkan/commands/triangle_shaders.h"
#include "vulkan/pipelines/test_shaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

namespace korvalith::render::vulkan::test {
namespace {

class DrawShaders : public VulkanBackendTest {};

// compileShaderBlob refuses what spirv-val refuses.
TEST_F(DrawShaders, TheDrawTestsOwnModulesPassSpirvVal) {
    const std::pair<const char*, uint32_t> sources[] = {{fullScreenVertex, QVRShaderStage_Vertex},
                                                        {copyTexelFragment, QVRShaderStage_Fragment},
                                                        {leftHalfVertex, QVRShaderStage_Vertex},
                                                        {pushedColourFragment, QVRShaderStage_Fragment}};
    for (const auto& [text, stage] : sources) {
        std::string failure;
        EXPECT_FALSE(compileShaderBlob(text, stage, failure).empty()) << text;
        EXPECT_EQ(failure, "") << text;
    }
}

class LavapipeDraws : public LavapipeCommands {
protected:
    void TearDown() override {
        if (device && !pipelines.empty()) {
            QVRResourceContext* context = newContext();
            for (QVRResourceHandle handle : pipelines)
                context->destroyPipeline(context->userData, handle);
            submit(context, nullptr);
        }
        LavapipeCommands::TearDown();
    }

    std::vector<uint8_t> blob(const char* glsl, uint32_t stage) {
        std::string failure;
        std::vector<uint8_t> compiled = compileShaderBlob(glsl, stage, failure);
        EXPECT_EQ(failure, "");
        return compiled;
    }

    // Vertex and fragment stages drawing triangle lists of either winding,
    // with the given
    // shader inputs and a 16-byte push range for the fragment stage.
    QVRResourceHandle createPipeline(QVRResourceContext* context, const char* vertex, const char* fragment,
                                     std::vector<QVRVulkanShaderInput> inputs = {}) {
        blobs.push_back(blob(vertex, QVRShaderStage_Vertex));
        const std::vector<uint8_t>& vertexBlob = blobs.back();
        blobs.push_back(blob(fragment, QVRShaderStage_Fragment));
        const std::vector<uint8_t>& fragmentBlob = blobs.back();
        const QVRPipelineStage stages[] = {{VK_SHADER_STAGE_VERTEX_BIT, 0, vertexBlob.size(), vertexBlob.data()},
                                           {VK_SHADER_STAGE_FRAGMENT_BIT, 0, fragmentBlob.size(), fragmentBlob.data()}};
        // Pairs of (state id, value); no culling, as the GPU engine draws.
        static const uint64_t states[] = {uint64_t{VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST} << 32 | RenderState_Topology,
                                          uint64_t{VK_CULL_MODE_NONE} << 32 | RenderState_CullMode};
        const QVRPipelineValueList blocks[] = {{2, states}};
        const QVRPushConstantRangeDesc range{16, 0, VK_SHADER_STAGE_FRAGMENT_BIT};
        const QVRPipelineDesc desc{PipelineType_Graphics, 2, stages, 1, blocks,
                                   static_cast<uint32_t>(inputs.size()), inputs.data(), 1, &range};
        QVRResourceHandle handle = 0;
        context->createPipeline(context->userData, &desc, &handle);
        pipelines.push_back(handle);
        return handle;
    }

    // Three vertices, one instance, the colour pushed.
    void draw(QVRCommandList* list, QVRResourceHandle pipeline, const float (&colour)[4],
              std::vector<QVRResourceListEntry> entries = {}) {
        void* bindings = nullptr;
        void* bytes = nullptr;
        auto* payload = static_cast<QVRDrawPayload*>(list->draw(list->userData, nextKey++,
                                                                static_cast<uint32_t>(entries.size()), 16, &bindings,
                                                                &bytes));
        ASSERT_NE(payload, nullptr);
        *payload = {pipeline, 0, 0, 3, 1, 0, 0, static_cast<uint32_t>(entries.size())};
        if (!entries.empty())
            std::memcpy(bindings, entries.data(), entries.size() * sizeof entries[0]);
        std::memcpy(bytes, colour, sizeof colour);
    }

    QVRBeginRenderPassPayload& beginPass(QVRCommandList* list) {
        QVRBeginRenderPassPayload& pass = record<QVRBeginRenderPassPayload>(list, &QVRCommandList::beginRenderPass);
        pass = {};
        pass.colourCount = 1;
        return pass;
    }
    void endPass(QVRCommandList* list) { record<uint32_t>(list, &QVRCommandList::endRenderPass) = 0; }

    std::vector<QVRResourceHandle> pipelines;
    std::deque<std::vector<uint8_t>> blobs; // until the pipelines are made
};

// A pass that clears on load, then one that loads and draws inside a
// scissor: the draw covers only the scissor, the first clear stays around.
TEST_F(LavapipeDraws, AScissoredDrawOverALoadedPassKeepsTheClearOutside) {
    QVRResourceContext* context = newContext();
    const QVRResourceHandle target = createTexture(context, format("R8G8B8A8_UNORM"), 16, 12);
    const QVRResourceHandle pipeline = createPipeline(context, fullScreenVertex, pushedColourFragment);
    QVRCommandList* list = newList();
    QVRBeginRenderPassPayload& clearing = beginPass(list);
    clearing.colour[0] = attachment(target, AttachmentFlag_Clear | AttachmentFlag_Store, stateNone, stateCopySource);
    const float blue[4] = {0, 0, 1, 1};
    std::memcpy(clearing.colour[0].clearValue, blue, sizeof blue);
    endPass(list);
    QVRBeginRenderPassPayload& loading = beginPass(list);
    loading.colour[0] =
        attachment(target, AttachmentFlag_Load | AttachmentFlag_Store, stateCopySource, stateCopySource);
    record<QVRScissorsPayload>(list, &QVRCommandList::setScissors) = {0, 1, {{4, 2, 8, 6}}};
    draw(list, pipeline, {1, 0, 0, 1});
    endPass(list);
    ReadBack read;
    readTexture(list, target, 16, 12, stateCopySource, stateCopySource, read);
    submit(context, list);

    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < 12; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const bool inside = x >= 4 && x < 12 && y >= 2 && y < 8;
            const uint8_t texel[4] = {uint8_t(inside ? 255 : 0), 0, uint8_t(inside ? 0 : 255), 255};
            expected.insert(expected.end(), texel, texel + 4);
        }
    EXPECT_EQ(read.bytes, expected);
}

// 4 samples per pixel at the standard positions (x = 0.375, 0.875, 0.125,
// 0.625 within the pixel): an edge through the middle of column 8 covers
// two of them, and the resolve averages them.
TEST_F(LavapipeDraws, FourTimesMultisamplingResolvesToTheAverageOfTheSamples) {
    const uint32_t rgba32f = format("R32G32B32A32_SFLOAT");
    QVRResourceContext* context = newContext();
    const QVRResourceHandle samples = createTexture(context, rgba32f, 16, 4, 4, 0x4);
    const QVRResourceHandle resolved = createTexture(context, rgba32f, 16, 4);
    const QVRResourceHandle pipeline = createPipeline(context, leftHalfVertex, pushedColourFragment);
    QVRCommandList* list = newList();
    QVRBeginRenderPassPayload& pass = beginPass(list);
    pass.colour[0] = attachment(samples, AttachmentFlag_Clear | AttachmentFlag_Resolve, stateNone, stateCopySource);
    pass.resolve[0] = attachment(resolved, AttachmentFlag_Store, stateNone, stateCopySource);
    draw(list, pipeline, {1, 0.5f, 0.25f, 1});
    endPass(list);
    ReadBack read;
    readTexture(list, resolved, 16, 4, stateCopySource, stateCopySource, read);
    submit(context, list);

    ASSERT_EQ(read.bytes.size(), 16u * 4 * 16);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const float coverage = x < 8 ? 1.0f : x == 8 ? 0.5f : 0.0f;
            float texel[4];
            std::memcpy(texel, read.bytes.data() + (y * 16 + x) * 16, sizeof texel);
            EXPECT_EQ(texel[0], 1.0f * coverage) << x << ", " << y;
            EXPECT_EQ(texel[1], 0.5f * coverage) << x << ", " << y;
            EXPECT_EQ(texel[2], 0.25f * coverage) << x << ", " << y;
            EXPECT_EQ(texel[3], 1.0f * coverage) << x << ", " << y;
        }
}

} // namespace
} // namespace korvalith::render::vulkan::test
