// Pipelines created through the renderer on lavapipe: shader modules from
// the framework's shader compiler, the pipeline layout and the state block
// a description leaves, and their release.
#include "render/vulkan/growable_array.h"
#include "render/vulkan/pipelines/pipelines.h"
#include "vulkan/backend_fixture.h"
#include "vulkan/pipelines/lavapipe_pipelines.h"

#include <gtest/gtest.h>

namespace korvalith::render::vulkan::test {
namespace {

// Two tests run against a real lavapipe device through the fixture's helpers. The first creates a
// graphics pipeline, reads its payload in the resource table to see what creation left there, then
// destroys it and looks the handle up again. The second creates nothing of its own and reads what
// device creation already put in the device state. Payload references are read only between
// creation and destruction.
TEST_F(LavapipePipelines, AGraphicsPipelineKeepsModulesLayoutAndStatesUntilDestroyed) {
    // A state is packed into 64 bits, its value in the high half and its identifier in the low
    // half: 3 in the high half of the first comes out as VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST.
    const uint64_t states[] = {uint64_t{3} << 32 | RenderState_Topology, uint64_t{0} << 32 | RenderState_CullMode};
    const QVRPipelineValueList blocks[] = {{2, states}};
    const QVRPushConstantRangeDesc range{16, 0, VK_SHADER_STAGE_FRAGMENT_BIT};
    const QVRResourceHandle handle =
        createPipeline(PipelineType_Graphics, {vertexBlob(), colourBlob()}, blocks, {}, {range});
    ASSERT_NE(handle, 0u);
    const QVRVulkanPipeline& pipeline = pipelinePayload(handle);
    ASSERT_EQ(pipeline.valid, 1);
    EXPECT_EQ(pipeline.bindPoint, VK_PIPELINE_BIND_POINT_GRAPHICS);
    EXPECT_NE(pipeline.layout, VK_NULL_HANDLE);
    ASSERT_EQ(arrayCount(pipeline.modules), 2u);
    EXPECT_NE(pipeline.modules[0], VK_NULL_HANDLE);
    EXPECT_NE(pipeline.modules[1], VK_NULL_HANDLE);
    EXPECT_STREQ(pipeline.stages[1].pName, "main");
    EXPECT_EQ(pipeline.state.block->inputAssembly.topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    EXPECT_EQ(pipeline.state.block->rasterization.cullMode, VK_CULL_MODE_NONE);
    EXPECT_EQ(pipeline.pushConstantRangeCount, 1u);
    EXPECT_EQ(countLogged("Pipeline creation failed, invalid layout"), 0u);

    destroyPipeline(handle);
    // The lookup has to come back null, so the old handle no longer reaches a payload.
    EXPECT_EQ(backendServices().resourceTable->getResourcePayload(handle, QVRLayeredResourceType_Pipeline, 0),
              nullptr);
}

TEST_F(LavapipePipelines, TheDeviceMakesTheEmptyAndDynamicUniformSetLayoutsAndTheirPoolSet) {
    const QVRVulkanDeviceState& state = stateOf(device);
    EXPECT_NE(state.emptySetLayout, VK_NULL_HANDLE);
    EXPECT_NE(state.dynamicUniformSetLayout, VK_NULL_HANDLE);
    const QVRVulkanDescriptorPoolSet* poolSet = findDescriptorPoolSet(state, state.dynamicUniformPoolSet);
    ASSERT_NE(poolSet, nullptr);
    EXPECT_EQ(state.dynamicUniformPoolSet, 1u); // the first slot past index 0
    // Still the starting count, so no doubling has taken place on a fresh device.
    EXPECT_EQ(poolSet->nextSetCount, 1024u);
    ASSERT_EQ(poolSet->poolSizeCount, 1u);
    EXPECT_EQ(poolSet->poolSizes[0].type, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC);
    EXPECT_EQ(poolSet->poolSizes[0].descriptorCount, 1u);
}

} // namespace
} // namespace korvalith::render::vulkan::test
