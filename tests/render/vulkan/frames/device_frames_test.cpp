#include "render/vulkan/frames/frame_context.h"
#include "vulkan/backend_fixture.h"

#include <gtest/gtest.h>

namespace korvalith::render::vulkan::test {
namespace {

using LavapipeDeviceFrames = LavapipeTest;

// The device's own frame contexts, reached through its renderer table: a
// deferred sampler outlives an incomplete slot and goes exactly when the
// slot is finished (the validation run reports it at device destruction
// otherwise).
TEST_F(LavapipeDeviceFrames, DeferredObjectsGoExactlyAtFinishSubmission) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    QVRVulkanDeviceState& state = stateOf(device);
    ASSERT_NE(state.frameContexts, nullptr);
    ASSERT_NE(state.pools, nullptr);
    ASSERT_NE(state.pageAllocator, nullptr);
    const auto* renderer =
        static_cast<const IQVRDeviceRenderer*>(device->queryDeviceInterface(device->userData, 0x8617340a762305c4ull));
    ASSERT_NE(renderer, nullptr);

    QVRVulkanFrameContext* frame = &state.frameContexts[3];
    VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    VkSampler sampler;
    ASSERT_EQ(vkCreateSampler(state.device, &samplerInfo, nullptr, &sampler), VK_SUCCESS);
    const VkSemaphore timeline = state.queueKinds[0].queues[0].timeline;
    addCompletionWait(frame, timeline, 1);
    deferDestroy(frame, QVRVulkanDeferredKind_Sampler, reinterpret_cast<uint64_t>(sampler));
    QVRVulkanStagingRange shared, own;
    allocateStagingRange(frame, 0x7FFFF0, 0, &shared);
    allocateStagingRange(frame, 0x7FFFF1, 0, &own);
    EXPECT_EQ(shared.buffer, frame->uploadBlock.buffer);
    EXPECT_NE(own.buffer, shared.buffer);
    retireStagingBlocks(frame);

    EXPECT_EQ(renderer->isSubmissionComplete(renderer->userData, 3), 0u);
    const VkSemaphoreSignalInfoKHR signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO_KHR, nullptr, timeline, 1};
    ASSERT_EQ(vkSignalSemaphoreKHR(state.device, &signal), VK_SUCCESS);
    EXPECT_EQ(renderer->isSubmissionComplete(renderer->userData, 3), 1u);
    EXPECT_EQ(arrayCount(frame->deferred), 1u);
    renderer->finishSubmission(renderer->userData, 3);
    EXPECT_EQ(arrayCount(frame->deferred), 0u);
    EXPECT_EQ(arrayCount(frame->dedicatedBlocks), 0u);
    EXPECT_EQ(arrayCount(state.pools->stagingBlocks), 1u);
}

} // namespace
} // namespace korvalith::render::vulkan::test
