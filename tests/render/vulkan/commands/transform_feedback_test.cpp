// BeginTransformFeedback and EndTransformFeedback through the command table
// on a hand-made device state, with query pools from the fake device and
// the transform-feedback calls recorded: buffers bound from binding 0, the
// stream query begun and ended around the capture, and nothing at all on
// an adapter without the transform-feedback word.
#include "fake_vulkan_device.h"
#include "korvalith/render/qvr_command_payloads.h"
#include "render/vulkan/commands/command_execution.h"
#include "render/vulkan/frames/object_pools.h"
#include "render/vulkan/frames/submission_completion.h"
#include "render/vulkan/resources/stream_queries.h"
#include "vulkan/resources/recorded_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

using test::countOf;
using test::payloads;

struct Recorded {
    std::vector<std::string> calls;
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceSize> offsets;
    std::vector<VkDeviceSize> sizes;
    // Starts at a value no test expects, so a recorded 0 can only have come from a bind.
    uint32_t firstBinding = ~0u;
};
Recorded recorded;

// Copies the arrays, since the pointers are only good during the call. A second bind would replace
// the first one's values but still add its own entry to the call list.
VKAPI_ATTR void VKAPI_CALL bindBuffers(VkCommandBuffer, uint32_t first, uint32_t count, const VkBuffer* buffers,
                                       const VkDeviceSize* offsets, const VkDeviceSize* sizes) {
    recorded.calls.push_back("bind");
    recorded.firstBinding = first;
    recorded.buffers.assign(buffers, buffers + count);
    recorded.offsets.assign(offsets, offsets + count);
    recorded.sizes.assign(sizes, sizes + count);
}
VKAPI_ATTR void VKAPI_CALL beginCapture(VkCommandBuffer, uint32_t, uint32_t, const VkBuffer*, const VkDeviceSize*) {
    recorded.calls.push_back("begin");
}
VKAPI_ATTR void VKAPI_CALL endCapture(VkCommandBuffer, uint32_t, uint32_t, const VkBuffer*, const VkDeviceSize*) {
    recorded.calls.push_back("end");
}
// Stands in for the core query call, not the indexed one of the extension.
VKAPI_ATTR void VKAPI_CALL beginQuery(VkCommandBuffer, VkQueryPool, uint32_t, VkQueryControlFlags) {
    recorded.calls.push_back("beginQuery");
}
VKAPI_ATTR void VKAPI_CALL endQuery(VkCommandBuffer, VkQueryPool, uint32_t) { recorded.calls.push_back("endQuery"); }

// Puts a real allocator and real object pools, both on the fake device, into the inherited state,
// and swaps five global Vulkan pointers for the recorders above while a test runs.
class TransformFeedback : public test::ResourceStates {
protected:
    // The order matters: the pools are made from the allocator, and the frame context from the
    // pools.
    void SetUp() override {
        ResourceStates::SetUp();
        resetQueryLogOnce();
        const VmaAllocatorCreateInfo info{0, test::FakeVulkanDevice::physicalDevice(),
                                          test::FakeVulkanDevice::device(), nullptr, VK_NULL_HANDLE,
                                          VK_API_VERSION_1_1};
        ASSERT_EQ(vmaCreateAllocator(&info, &state.allocator), VK_SUCCESS);
        const uint32_t families[queueKindCount] = {0, 0, 0};
        state.device = test::FakeVulkanDevice::device();
        state.pools = createObjectPools(VK_NULL_HANDLE, state.device, state.allocator, families, {0, 1});
        ASSERT_NE(state.pools, nullptr);
        // The inherited frame is released and set up again so that it draws on the pools just
        // made.
        releaseFrameContext(&frame);
        initFrameContext(&frame, VK_NULL_HANDLE, state.device, state.allocator, state.pools);
        state.adapter = &adapter;
        adapter.transformFeedbackFeature = 1;
        // The limit that the five-buffer payload exceeds.
        adapter.transformFeedbackProperties.maxTransformFeedbackBuffers = 4;
        // Must come before the assignments below, or the recorders themselves would be saved. The
        // initialisers follow the member order of the saved struct.
        saved = {vkCmdBindTransformFeedbackBuffersEXT, vkCmdBeginTransformFeedbackEXT, vkCmdEndTransformFeedbackEXT,
                 vkCmdBeginQuery, vkCmdEndQuery};
        vkCmdBindTransformFeedbackBuffersEXT = bindBuffers;
        vkCmdBeginTransformFeedbackEXT = beginCapture;
        vkCmdEndTransformFeedbackEXT = endCapture;
        vkCmdBeginQuery = beginQuery;
        vkCmdEndQuery = endQuery;
        // The object outlives each test, so calls left by the previous one are dropped here.
        recorded = {};
        // Handles 80 and 81 resolve to captured[0] and captured[1], whose buffers are the made-up
        // values 0x810 and 0x811. They are only compared, never dereferenced here.
        for (uint32_t i = 0; i < 2; ++i) {
            captured[i].buffer = reinterpret_cast<VkBuffer>(uintptr_t{0x810 + i});
            payloads[80 + i] = {QVRLayeredResourceType_Buffer, &captured[i]};
        }
    }
    // The pointers are process-wide, so they are put back before later tests run. The submission
    // is finished while its pools still exist, and the allocator goes last because the pools were
    // built on it. The guard covers a setup that stopped before the pools were made.
    void TearDown() override {
        vkCmdBindTransformFeedbackBuffersEXT = saved.bind;
        vkCmdBeginTransformFeedbackEXT = saved.begin;
        vkCmdEndTransformFeedbackEXT = saved.end;
        vkCmdBeginQuery = saved.beginQuery;
        vkCmdEndQuery = saved.endQuery;
        if (state.pools) {
            finishSubmission(&state, 0);
            destroyObjectPools(state.pools);
            state.pools = nullptr;
            vmaDestroyAllocator(state.allocator);
        }
        ResourceStates::TearDown();
    }

    test::FakeVulkanDevice fake;
    QVRVulkanAdapter adapter{};
    QVRVulkanBuffer captured[2]{};
    uint64_t result[2]{};
    struct {
        PFN_vkCmdBindTransformFeedbackBuffersEXT bind;
        PFN_vkCmdBeginTransformFeedbackEXT begin;
        PFN_vkCmdEndTransformFeedbackEXT end;
        PFN_vkCmdBeginQuery beginQuery;
        PFN_vkCmdEndQuery endQuery;
    } saved{};
};

TEST_F(TransformFeedback, BuffersBindFromZeroAndTheQueryWrapsTheCapture) {
    const QVRQueryPayload query{0x51, result};
    const QVRBeginTransformFeedbackPayload begin{2, {80, 81}, {16, 32}, {256, 512}, &query};
    const uint32_t none = 0;
    executeCommand(context, QVRCommandKind_BeginTransformFeedback, &begin);
    executeCommand(context, QVRCommandKind_EndTransformFeedback, &none);
    executeCommand(context, QVRCommandKind_EndTransformFeedback, &none); // none open: nothing
    // The whole list is compared, so the extra end must add nothing. The query opens before the
    // capture and also closes before it.
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"bind", "beginQuery", "begin", "endQuery", "end"}));
    EXPECT_EQ(recorded.firstBinding, 0u);
    EXPECT_EQ(recorded.buffers, (std::vector<VkBuffer>{captured[0].buffer, captured[1].buffer}));
    EXPECT_EQ(recorded.offsets, (std::vector<VkDeviceSize>{16, 32}));
    EXPECT_EQ(recorded.sizes, (std::vector<VkDeviceSize>{256, 512}));
    // Neither a query nor a capture is left open in the context.
    EXPECT_EQ(context.queries.mask, 0u);
    EXPECT_EQ(context.transformFeedback, nullptr);
}

TEST_F(TransformFeedback, TooManyBuffersOrAMissingOneRecordNothing) {
    test::LogCapture log;
    // The four listed handles are valid, so only the count can cause the refusal: 5 is above the
    // adapter's 4.
    const QVRBeginTransformFeedbackPayload tooMany{5, {80, 81, 80, 81}, {}, {}, nullptr};
    // Handle 80 is valid and 99 is not. One bad handle drops the whole command, with no bind for
    // the good one.
    const QVRBeginTransformFeedbackPayload missing{2, {80, 99}, {}, {}, nullptr};
    executeCommand(context, QVRCommandKind_BeginTransformFeedback, &tooMany);
    executeCommand(context, QVRCommandKind_BeginTransformFeedback, &missing);
    EXPECT_TRUE(recorded.calls.empty());
    EXPECT_EQ(context.transformFeedback, nullptr);
    EXPECT_EQ(countOf(log.messages(), "BeginTransformFeedback: 5 buffers, at most 4"), 1u);
    EXPECT_EQ(countOf(log.messages(), "Access to an invalid Buffer handle"), 1u);
}

TEST_F(TransformFeedback, AnAdapterWithoutTransformFeedbackRecordsNothing) {
    // The state points at this adapter, so the change takes effect after setup. The recorders stay
    // installed, so an empty call list comes from the feature word.
    adapter.transformFeedbackFeature = 0;
    const QVRQueryPayload query{0x51, result};
    const QVRBeginTransformFeedbackPayload begin{1, {80}, {0}, {64}, &query};
    const uint32_t none = 0;
    executeCommand(context, QVRCommandKind_BeginTransformFeedback, &begin);
    executeCommand(context, QVRCommandKind_EndTransformFeedback, &none);
    EXPECT_TRUE(recorded.calls.empty());
    // A query was supplied, yet no pool was created for it either.
    EXPECT_TRUE(fake.callsNamed("vkCreateQueryPool").empty());
}

} // namespace
} // namespace korvalith::render::vulkan
