// A lavapipe device registered with the renderer for pipeline tests:
// pipelines created through resource contexts from shaders the framework
// compiles, destroyed at the end of the test.
#pragma once

#include "korvalith/render/qvr_shader_compiler.h"
#include "render/vulkan/pipelines/pipelines.h"
#include "vulkan/backend_fixture.h"
#include "vulkan/pipelines/test_shaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

namespace korvalith::render::vulkan::test {

// Shaders are compiled on first use and kept for the one test, as gtest builds a new fixture
// object for each. Pipelines are made and destroyed by recording into a resource context and
// submitting it.
class LavapipePipelines : public LavapipeDeviceTest {
protected:
    // An empty cache means not compiled yet. A failure is reported without stopping the test, and
    // a result left empty is compiled again on the next call. The returned reference is to the
    // cache itself.
    const std::vector<uint8_t>& blobOf(std::vector<uint8_t>& cache, const char* glsl, uint32_t stage) {
        if (cache.empty()) {
            std::string failure;
            cache = compileShaderBlob(glsl, stage, failure);
            EXPECT_TRUE(failure.empty()) << failure;
        }
        return cache;
    }
    const std::vector<uint8_t>& vertexBlob() {
        return blobOf(vertex_, fullScreenTriangleVertex, QVRShaderStage_Vertex);
    }
    const std::vector<uint8_t>& colourBlob() {
        return blobOf(colour_, constantColourFragment, QVRShaderStage_Fragment);
    }
    const std::vector<uint8_t>& textureBlob() {
        return blobOf(texture_, sampledTextureFragment, QVRShaderStage_Fragment);
    }
    const std::vector<uint8_t>& computeBlob() { return blobOf(compute_, emptyCompute, QVRShaderStage_Compute); }

    // Stages in order: vertex, then fragment when there are two. Without
    // blocks, a graphics pipeline draws triangle lists.
    QVRResourceHandle createPipeline(uint32_t type, const std::vector<std::vector<uint8_t>>& blobs,
                                     std::span<const QVRPipelineValueList> blocks = {},
                                     std::vector<QVRVulkanShaderInput> inputs = {},
                                     std::vector<QVRPushConstantRangeDesc> ranges = {}) {
        // The stages point into the blobs without copying them, so the blobs have to stay alive
        // until the submit.
        std::vector<QVRPipelineStage> stages;
        for (size_t i = 0; i < blobs.size(); ++i) {
            // The type decides first: a compute pipeline gets the compute bit for its blob, while
            // for other types index 0 is the vertex stage and later ones are fragment stages.
            const uint32_t bit = type == PipelineType_Compute ? VK_SHADER_STAGE_COMPUTE_BIT
                                 : i == 0                     ? VK_SHADER_STAGE_VERTEX_BIT
                                                              : VK_SHADER_STAGE_FRAGMENT_BIT;
            stages.push_back({bit, 0, blobs[i].size(), blobs[i].data()});
        }
        // A value is packed into 64 bits with the state's id in the low half and its setting in
        // the high half.
        static const uint64_t triangles[] = {uint64_t{VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST} << 32 | RenderState_Topology};
        static const QVRPipelineValueList triangleBlock[] = {{1, triangles}};
        // Blocks given by the caller replace this default entirely, so they have to set the
        // topology themselves if they need it. Compute pipelines get none.
        if (blocks.empty() && type == PipelineType_Graphics)
            blocks = triangleBlock;
        const QVRPipelineDesc desc{type,
                                   static_cast<uint32_t>(stages.size()),
                                   stages.data(),
                                   static_cast<uint32_t>(blocks.size()),
                                   blocks.data(),
                                   static_cast<uint32_t>(inputs.size()),
                                   inputs.data(),
                                   static_cast<uint32_t>(ranges.size()),
                                   ranges.data()};
        QVRResourceContext* context = newContext();
        QVRResourceHandle handle = 0;
        context->createPipeline(context->userData, &desc, &handle);
        submit(context);
        // A handle of 0 means that creation failed; it is returned for the test to check but not
        // entered in the list.
        if (handle)
            pipelines.push_back(handle);
        return handle;
    }

    // The handle must come from createPipeline() and still be in the list: erasing at the end
    // iterator, when find has no match, is undefined.
    void destroyPipeline(QVRResourceHandle handle) {
        QVRResourceContext* context = newContext();
        context->destroyPipeline(context->userData, handle);
        submit(context);
        pipelines.erase(std::find(pipelines.begin(), pipelines.end(), handle));
    }

    // The payload is dereferenced unchecked, so the handle must belong to a live pipeline.
    static QVRVulkanPipeline& pipelinePayload(QVRResourceHandle handle) {
        return *static_cast<QVRVulkanPipeline*>(
            backendServices().resourceTable->getResourcePayload(handle, QVRLayeredResourceType_Pipeline, 0));
    }

private:
    std::vector<uint8_t> vertex_;
    std::vector<uint8_t> colour_;
    std::vector<uint8_t> texture_;
    std::vector<uint8_t> compute_;
};

} // namespace korvalith::render::vulkan::test
