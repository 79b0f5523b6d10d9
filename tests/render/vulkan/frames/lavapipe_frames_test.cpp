/*
 * Exercises memory allocation, staging uploads, command and query pools, and deferred destruction
 * against a real lavapipe device. The fixture builds one allocator, one set of object pools and a
 * frame context per submission slot, all reachable through a shared device state. Tests take
 * objects from a frame context, let the work complete, then call finishSubmission with that
 * frame's index and check what was returned or written. Teardown drains the slots and expects no
 * live allocations and no validation messages, so a leak in a test body surfaces there.
 */
#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/frames/submission_completion.h"
#include "render/vulkan/growable_array.h"
#include "vulkan/backend_test_services.h"
#include "vulkan/lavapipe_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

// The allocator, pools and frame contexts on a real lavapipe device.
class LavapipeFrames : public ::testing::Test {
protected:
    void SetUp() override {
        test::useBackendServices();
        ASSERT_TRUE(lavapipe.ready()) << lavapipe.failure();
        const VmaAllocatorCreateInfo info{0, lavapipe.physicalDevice, lavapipe.device, nullptr, lavapipe.instance,
                                          VK_API_VERSION_1_1};
        ASSERT_EQ(vmaCreateAllocator(&info, &state.allocator), VK_SUCCESS);
        // Every queue kind is mapped to family 0, so all the pools serve the same family.
        const uint32_t families[queueKindCount] = {0, 0, 0};
        state.device = lavapipe.device;
        state.pools = createObjectPools(lavapipe.instance, lavapipe.device, state.allocator, families, {1, 0});
        // The device state holds a raw pointer into the vector, so frames must not be resized
        // after this. The index in frames is also the slot number passed to finishSubmission,
        // waitSubmission and isSubmissionComplete.
        state.frameContexts = frames.data();
        for (QVRVulkanFrameContext& frame : frames)
            initFrameContext(&frame, lavapipe.instance, lavapipe.device, state.allocator, state.pools);
    }

    // GoogleTest runs this even after a fatal failure in SetUp. The pools are still null then, and
    // the early return keeps the cleanup from touching objects that were never created.
    void TearDown() override {
        if (!state.pools)
            return;
        // Waits for the device to go idle first, because the loop below gives up objects that
        // submitted command buffers may still use.
        vkDeviceWaitIdle(lavapipe.device);
        for (uint32_t slot = 0; slot < submissionSlotCount; ++slot) {
            retireStagingBlocks(&frames[slot]);
            finishSubmission(&state, slot);
            releaseFrameContext(&frames[slot]);
        }
        destroyObjectPools(state.pools);
        // Counted after the frame contexts and pools are gone but before the allocator is, so
        // anything still allocated here was left behind by a test or by the pools.
        VmaTotalStatistics total;
        vmaCalculateStatistics(state.allocator, &total);
        EXPECT_EQ(total.total.statistics.allocationCount, 0u);
        vmaDestroyAllocator(state.allocator);
        EXPECT_EQ(lavapipe.validationMessages(), 0u);
    }

    // Returns a command buffer that is already recording. Since acquireCommandBuffer runs on the
    // calling thread, calling this from another thread yields a buffer from that thread's own
    // pool; the caller ends and submits it.
    VkCommandBuffer begin(QVRVulkanFrameContext& frame) {
        VkCommandBuffer commandBuffer;
        acquireCommandBuffer(&frame, 0, &commandBuffer);
        const VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                            VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        vkBeginCommandBuffer(commandBuffer, &info);
        return commandBuffer;
    }

    // Declared first so that it is destroyed last, after the other members.
    test::PlainLavapipeDevice lavapipe;
    QVRVulkanDeviceState state{};
    std::vector<QVRVulkanFrameContext> frames = std::vector<QVRVulkanFrameContext>(submissionSlotCount);
};

TEST_F(LavapipeFrames, TenThousandMappedAllocationsKeepTheirOwnBytes) {
    struct Placed {
        VkBuffer buffer;
        VmaAllocation allocation;
        VmaAllocationInfo info;
    };
    std::vector<Placed> placed(10000);
    std::mt19937 random(3);
    const VkDeviceSize blockBytes = 256ull << 20;
    VkDeviceSize requested = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
        // Sizes run from 16 to 2015 bytes. Adding 256 to each leaves room for alignment and
        // padding in the block bound checked later.
        const VkDeviceSize size = 16 + random() % 2000;
        requested += size + 256;
        const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                            VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
        VmaAllocationCreateInfo createInfo;
        createInfo.usage = VMA_MEMORY_USAGE_CPU_ONLY;
        createInfo.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
        Placed& p = placed[i];
        ASSERT_EQ(vmaCreateBuffer(state.allocator, &bufferInfo, &createInfo, &p.buffer, &p.allocation, &p.info),
                  VK_SUCCESS);
        ASSERT_NE(p.info.pMappedData, nullptr);
        // Fills the whole allocation, which may be larger than the requested size, with the low
        // byte of its index. Consecutive allocations get different values, so an overlap between
        // them changes a first or last byte checked below.
        std::memset(p.info.pMappedData, int(i & 0xFF), p.info.size);
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        const auto* bytes = static_cast<const uint8_t*>(placed[i].info.pMappedData);
        ASSERT_EQ(bytes[0], i & 0xFF);
        ASSERT_EQ(bytes[placed[i].info.size - 1], i & 0xFF) << "allocation " << i << " was overwritten";
    }
    VmaTotalStatistics total;
    vmaCalculateStatistics(state.allocator, &total);
    EXPECT_EQ(total.total.statistics.allocationCount, 10000u);
    // The requested total is at most 10000 * (2015 + 256) = 22,710,000 bytes, well under the
    // 268,435,456 of blockBytes. The division gives 0 and the limit is one block, which proves the
    // buffers share memory.
    EXPECT_LE(total.total.statistics.blockCount, requested / blockBytes + 1);
    for (const Placed& p : placed)
        vmaDestroyBuffer(state.allocator, p.buffer, p.allocation);
    vmaCalculateStatistics(state.allocator, &total);
    EXPECT_EQ(total.total.statistics.allocationCount, 0u);
    EXPECT_EQ(total.total.statistics.allocationBytes, 0u);
    // One block may remain, since an allocator can keep an empty block for reuse.
    EXPECT_LE(total.total.statistics.blockCount, 1u);
}

TEST_F(LavapipeFrames, StagedBytesReachADeviceBufferAndComeBack) {
    QVRVulkanFrameContext& frame = frames[0];
    const QVRVulkanStagingRange shared = [&] {
        QVRVulkanStagingRange range;
        // This range is overwritten by the next call; it is requested only to move the next offset
        // away from zero.
        allocateStagingRange(&frame, 100, 0, &range);
        allocateStagingRange(&frame, 0x7FFFF0, 0, &range);
        return range;
    }();
    QVRVulkanStagingRange own;
    // One byte more than the shared request above, which tips it into a dedicated block. The two
    // sizes pin the threshold from both sides.
    allocateStagingRange(&frame, 0x7FFFF1, 0, &own);
    ASSERT_NE(shared.mapped, nullptr);
    ASSERT_NE(own.mapped, nullptr);
    EXPECT_EQ(shared.offset, 112u); // 100 rounded up to 16
    EXPECT_EQ(arrayCount(frame.dedicatedBlocks), 1u);
    // Marks the first 256 bytes of the shared range, counting up, and the last 256 of the
    // dedicated one, counting down. Swapped or shifted copies therefore show up, and the very end
    // of the large range is covered.
    for (uint32_t i = 0; i < 256; ++i) {
        static_cast<uint8_t*>(shared.mapped)[i] = uint8_t(i);
        static_cast<uint8_t*>(own.mapped)[0x7FFFF1 - 256 + i] = uint8_t(255 - i);
    }

    VmaAllocationCreateInfo readbackInfo;
    readbackInfo.usage = VMA_MEMORY_USAGE_GPU_TO_CPU;
    readbackInfo.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 512,
                                        VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    VkBuffer target;
    VmaAllocation targetMemory;
    VmaAllocationInfo targetInfo;
    ASSERT_EQ(vmaCreateBuffer(state.allocator, &bufferInfo, &readbackInfo, &target, &targetMemory, &targetInfo),
              VK_SUCCESS);
    const VkCommandBuffer commandBuffer = begin(frame);
    // The second copy starts 0x7FFFF1 - 256 = 8,388,337 bytes into the dedicated range and lands
    // at 256, right behind the first, filling the 512-byte target exactly.
    const VkBufferCopy first{shared.offset, 0, 256}, second{own.offset + 0x7FFFF1 - 256, 256, 256};
    vkCmdCopyBuffer(commandBuffer, shared.buffer, target, 1, &first);
    vkCmdCopyBuffer(commandBuffer, own.buffer, target, 1, &second);
    vkEndCommandBuffer(commandBuffer);
    lavapipe.submitAndWait(commandBuffer);
    retireStagingBlocks(&frame);
    finishSubmission(&state, 0);
    // Memory that is not host coherent must be invalidated before the CPU reads what the device
    // wrote.
    invalidateMemoryRange(state.allocator, targetInfo.memoryType, targetInfo.deviceMemory, targetInfo.offset, 512);
    const auto* bytes = static_cast<const uint8_t*>(targetInfo.pMappedData);
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(bytes[i], i);
        ASSERT_EQ(bytes[256 + i], 255 - i);
    }
    vmaDestroyBuffer(state.allocator, target, targetMemory);
    // The shared block went back to the pools; the dedicated one is gone.
    EXPECT_EQ(arrayCount(state.pools->stagingBlocks), 1u);
}

TEST_F(LavapipeFrames, TwoThreadsRecordFromTheirOwnPoolsAndQueriesSpillIntoASecondPool) {
    QVRVulkanFrameContext& frame = frames[1];
    // Query results are written through pointers to these elements, so the vector must keep its
    // storage until finishSubmission. Zero marks a result that never arrived.
    std::vector<uint64_t> timestamps(1026, 0);
    VkCommandBuffer mine = begin(frame);
    VkCommandBuffer theirs = VK_NULL_HANDLE;
    // Joined at once, so the second thread only acquires and begins its buffer. All later
    // recording happens on this thread, and the two pools are never used concurrently.
    std::thread([&] { theirs = begin(frame); }).join();
    ASSERT_EQ(arrayCount(frame.threadCommandBuffers[0]), 2u);
    EXPECT_NE(frame.threadCommandBuffers[0][0].pool.pool, frame.threadCommandBuffers[0][1].pool.pool);
    VkQueryPool pools[2] = {};
    for (uint32_t i = 0; i < timestamps.size(); ++i) {
        QVRVulkanQuerySlot slot;
        allocateQuerySlot(&frame, QVRVulkanQueryKind_Timestamp, &timestamps[i], &slot);
        ASSERT_NE(slot.pool, VK_NULL_HANDLE);
        EXPECT_EQ(slot.resetFirst, 0u); // reset on the host
        // A query pool holds 1024 slots: query 1023 gets index 1023, while queries 1024 and 1025
        // get indices 0 and 1 of a second pool.
        EXPECT_EQ(slot.index, i < 1024 ? i : i - 1024);
        pools[i / 1024] = slot.pool;
        // Odd queries go to the other thread's buffer, so both buffers write into the same query
        // pools.
        vkCmdWriteTimestamp(i % 2 ? theirs : mine, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, slot.pool, slot.index);
    }
    EXPECT_NE(pools[0], pools[1]);
    vkEndCommandBuffer(mine);
    vkEndCommandBuffer(theirs);
    lavapipe.submitAndWait(mine);
    lavapipe.submitAndWait(theirs);
    // Resolves the queries into timestamps and hands the pools back, so it has to follow both
    // submissions.
    finishSubmission(&state, 1);
    for (uint32_t i = 0; i < timestamps.size(); ++i)
        ASSERT_NE(timestamps[i], 0u) << "query " << i;
    EXPECT_EQ(arrayCount(state.pools->queryPools[0]), 2u);
    EXPECT_EQ(arrayCount(state.pools->commandPools[0]), 2u);
}

TEST_F(LavapipeFrames, ObjectsAreDestroyedWhenTheSlotIsFinished) {
    QVRVulkanFrameContext& frame = frames[2];
    // A timeline semaphore starting at 0 stands in for GPU work: the slot counts as pending until
    // the value reaches 1, which the test controls from the host.
    VkSemaphoreTypeCreateInfoKHR timelineType{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO_KHR, nullptr,
                                              VK_SEMAPHORE_TYPE_TIMELINE_KHR, 0};
    const VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &timelineType, 0};
    VkSemaphore timeline;
    ASSERT_EQ(vkCreateSemaphore(lavapipe.device, &semaphoreInfo, nullptr, &timeline), VK_SUCCESS);
    VkSamplerCreateInfo samplerInfo{};
    samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    samplerInfo.maxLod = 1;
    VkSampler sampler;
    ASSERT_EQ(vkCreateSampler(lavapipe.device, &samplerInfo, nullptr, &sampler), VK_SUCCESS);

    addCompletionWait(&frame, timeline, 1);
    deferDestroy(&frame, QVRVulkanDeferredKind_Sampler, reinterpret_cast<uint64_t>(sampler));
    EXPECT_EQ(isSubmissionComplete(&state, 2), 0u);
    // Signals from a second thread because waitSubmission blocks this one. The order does not
    // matter: if the signal comes first, the timeline is already at 1 and the wait returns.
    std::thread signaller([&] {
        const VkSemaphoreSignalInfoKHR signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO_KHR, nullptr, timeline, 1};
        vkSignalSemaphoreKHR(lavapipe.device, &signal);
    });
    waitSubmission(&state, 2);
    signaller.join();
    EXPECT_EQ(isSubmissionComplete(&state, 2), 1u);
    // Completion alone does not destroy the sampler; this call empties the deferred list. The
    // semaphore was only waited on, so the test still owns it and destroys it itself.
    finishSubmission(&state, 2);
    EXPECT_EQ(arrayCount(frame.deferred), 0u);
    // The sampler is gone: the validation run reports a leak at device
    // destruction otherwise.
    vkDestroySemaphore(lavapipe.device, timeline, nullptr);
}

} // namespace
} // namespace korvalith::render::vulkan
