// Pipeline variants made on lavapipe: a pipeline created through the
// renderer is bound on a command buffer of the test against render passes
// the test makes, as a pass's compatible render pass would be.
#include "render/vulkan/growable_array.h"
#include "render/vulkan/pipelines/pipeline_binding.h"
#include "vulkan/pipelines/lavapipe_pipelines.h"

#include <gtest/gtest.h>

namespace korvalith::render::vulkan::test {
namespace {

// The fixture records binds into a command buffer that it begins in SetUp and ends in TearDown
// without submitting it. Variants made by a bind first collect in the execution context's local
// arrays, and publishing moves them to the device state, where later executions find them. The
// tests tell reuse from creation by counting the local arrays after each step. Two render passes
// that differ only in colour format supply the differing targets. The context must be published
// before it is replaced or dropped, as its variants are otherwise known to it alone.
class LavapipeVariants : public LavapipePipelines {
protected:
    void SetUp() override {
        LavapipePipelines::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // lines below would run with no device.
        if (HasFatalFailure())
            return;
        // Messages logged once stay silent after their first use in the process; the reset lets a
        // test count them whatever ran before it.
        resetPipelineVariantLogOnce();
        resetPipelineBindingLogOnce();
        QVRVulkanDeviceState& state = stateOf(device);
        // The pool belongs to the graphics family, since both graphics and compute pipelines are
        // bound on its buffer.
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0,
                                               state.queueKinds[QueueKind_Graphics].family};
        ASSERT_EQ(vkCreateCommandPool(state.device, &poolInfo, nullptr, &commandPool), VK_SUCCESS);
        VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocateInfo.commandPool = commandPool;
        allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocateInfo.commandBufferCount = 1;
        ASSERT_EQ(vkAllocateCommandBuffers(state.device, &allocateInfo, &commandBuffer), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        // Vulkan allows bind commands only on a command buffer in the recording state.
        ASSERT_EQ(vkBeginCommandBuffer(commandBuffer, &begin), VK_SUCCESS);
        rgba8Pass = compatiblePass(VK_FORMAT_R8G8B8A8_UNORM);
        rgba32fPass = compatiblePass(VK_FORMAT_R32G32B32A32_SFLOAT);
        context = newExecution();
    }

    void TearDown() override {
        // The pool is still null if SetUp stopped early, and then there is no context or buffer to
        // finish.
        if (device && commandPool) {
            QVRVulkanDeviceState& state = stateOf(device);
            // Hands over variants a test left in the context before the context goes away with the
            // fixture.
            publishPipelineVariants(context);
            vkEndCommandBuffer(commandBuffer);
            // Destroying the pool also frees the command buffer allocated from it.
            vkDestroyCommandPool(state.device, commandPool, nullptr);
            for (VkRenderPass pass : {rgba8Pass, rgba32fPass})
                vkDestroyRenderPass(state.device, pass, nullptr);
        }
        LavapipePipelines::TearDown();
    }

    // Load and store DONT_CARE, one colour attachment in its attachment
    // layout, as compatible passes are.
    VkRenderPass compatiblePass(VkFormat format) {
        VkAttachmentDescription attachment{};
        attachment.format = format;
        attachment.samples = VK_SAMPLE_COUNT_1_BIT;
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        const VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        info.attachmentCount = 1;
        info.pAttachments = &attachment;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        VkRenderPass pass = VK_NULL_HANDLE;
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // noted here and a null pass is returned.
        EXPECT_EQ(vkCreateRenderPass(stateOf(device).device, &info, nullptr, &pass), VK_SUCCESS);
        return pass;
    }

    // Starts with empty local arrays and no cached bind but points at the same device state, as a
    // new execution on the same device does.
    QVRVulkanExecutionContext newExecution() {
        QVRVulkanExecutionContext execution{};
        execution.state = &stateOf(device);
        execution.frame = &stateOf(device).frameContexts[0];
        return execution;
    }

    // A null pass stands for binding outside a render pass, and the second target value then drops
    // from 1 to 0. State block 0 means that no extra render states are laid over the pipeline's
    // own.
    bool bind(QVRResourceHandle pipeline, VkRenderPass pass, uint32_t stateBlock = 0) {
        return bindPipeline(context, commandBuffer, pipeline, noVertexInput, stateBlock, 0,
                            {pass, pass ? 1u : 0u, 1});
    }

    // Counts only the variants this context made and has not published; a null array counts as 0.
    uint32_t localVariants() const { return arrayCount(context.binding.localPipelines); }

    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkRenderPass rgba8Pass = VK_NULL_HANDLE;
    VkRenderPass rgba32fPass = VK_NULL_HANDLE;
    QVRVulkanExecutionContext context{};
};

TEST_F(LavapipeVariants, TheSameFormatsShareOneVariantAndAnotherColourFormatMakesASecond) {
    const QVRPushConstantRangeDesc range{16, 0, VK_SHADER_STAGE_FRAGMENT_BIT};
    const QVRResourceHandle pipeline =
        createPipeline(PipelineType_Graphics, {vertexBlob(), colourBlob()}, {}, {}, {range});
    ASSERT_NE(pipeline, 0u);

    ASSERT_TRUE(bind(pipeline, rgba8Pass));
    ASSERT_EQ(localVariants(), 1u);
    const VkPipeline first = context.binding.localPipelines[0];
    EXPECT_NE(first, VK_NULL_HANDLE);
    // The same target again must reuse the variant, so the count stays at 1.
    ASSERT_TRUE(bind(pipeline, rgba8Pass));
    EXPECT_EQ(localVariants(), 1u);

    ASSERT_TRUE(bind(pipeline, rgba32fPass));
    ASSERT_EQ(localVariants(), 2u);
    EXPECT_NE(context.binding.localPipelines[1], first);
    // Going back to the first pass after the second shows that variants are looked up by key and
    // not merely compared with the last bind.
    ASSERT_TRUE(bind(pipeline, rgba8Pass));
    EXPECT_EQ(localVariants(), 2u);

    // Blending on makes its own variant of the same pass.
    const uint32_t blending[] = {uint32_t{RenderState_FirstBlendState} + BlendField_Enable, 1};
    const QVRRenderStatePairs pairs{1, blending};
    const uint32_t block = renderer->internRenderStateBlock(&pairs);
    // Block 0 is what a bind without extra states passes, so an interned block must have another
    // number.
    ASSERT_NE(block, 0u);
    ASSERT_TRUE(bind(pipeline, rgba8Pass, block));
    EXPECT_EQ(localVariants(), 3u);

    // Published, the variants serve the next execution without new ones.
    const QVRVulkanDeviceState& state = stateOf(device);
    // Read before publishing, so the check below measures the growth of 3 and does not depend on
    // what the device already holds.
    const uint32_t published = arrayCount(state.pipelines);
    publishPipelineVariants(context);
    EXPECT_EQ(arrayCount(state.pipelines), published + 3);
    EXPECT_EQ(context.binding.localPipelines, nullptr);
    // With the local arrays empty, a bind that adds no local variant must have found its pipeline
    // in the device state.
    context = newExecution();
    ASSERT_TRUE(bind(pipeline, rgba8Pass));
    EXPECT_EQ(localVariants(), 0u);
    EXPECT_EQ(arrayCount(state.pipelines), published + 3);
    // The hash takes the same four parts the bind used: pipeline, vertex input, state block 0 and
    // pass.
    const uint64_t index = findInHashMap(state.pipelineMap, pipelineVariantHash(pipeline, noVertexInput, 0, rgba8Pass));
    // A result below the array's count is an index that was found, and it leads to the very
    // pipeline made by the first bind.
    ASSERT_LT(index, uint64_t{arrayCount(state.pipelines)});
    EXPECT_EQ(state.pipelines[index], first);
}

// The pass is part of the variant key for compute pipelines too, so the same pipeline bound with a
// null pass and then with a real one is made twice.
TEST_F(LavapipeVariants, AComputePipelineOutsideAndInsideAPassMakesTwoVariants) {
    const QVRResourceHandle pipeline = createPipeline(PipelineType_Compute, {computeBlob()});
    ASSERT_NE(pipeline, 0u);
    ASSERT_EQ(pipelinePayload(pipeline).bindPoint, VK_PIPELINE_BIND_POINT_COMPUTE);
    ASSERT_TRUE(bind(pipeline, VK_NULL_HANDLE));
    EXPECT_EQ(localVariants(), 1u);
    ASSERT_TRUE(bind(pipeline, rgba8Pass));
    EXPECT_EQ(localVariants(), 2u);
}

// A graphics pipeline is created against a render pass, so without one the bind must fail and make
// nothing.
TEST_F(LavapipeVariants, AGraphicsPipelineOutsideAnyPassHasNoVariantAndLogsOnce) {
    const QVRResourceHandle pipeline = createPipeline(PipelineType_Graphics, {vertexBlob(), colourBlob()}, {}, {},
                                                      {{16, 0, VK_SHADER_STAGE_FRAGMENT_BIT}});
    ASSERT_NE(pipeline, 0u);
    EXPECT_FALSE(bind(pipeline, VK_NULL_HANDLE));
    EXPECT_FALSE(bind(pipeline, VK_NULL_HANDLE));
    EXPECT_EQ(countLogged("BindPipeline failed: no active render pass"), 1u);
    EXPECT_EQ(localVariants(), 0u);
    // The refusal is not remembered: the same pipeline binds as soon as a pass is given.
    EXPECT_TRUE(bind(pipeline, rgba8Pass));
}

} // namespace
} // namespace korvalith::render::vulkan::test
