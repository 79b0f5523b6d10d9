/*
 * Tests the life of a submission slot on a fake device: what a frame context gathers while
 * commands are recorded, and what finishSubmission then destroys, writes back or returns to the
 * pools. FrameTest builds a device state whose frame contexts share one set of object pools, so
 * something given back by one slot can turn up in another. The usual path is to ask a context for
 * something, finish its slot, and then look at the pools and at the fake's log of calls. Once a
 * test has called create, teardown also checks that no buffer or device memory is left.
 */
#include "fake_vulkan_device.h"
#include "korvalith/render/qvr_command_payloads.h"
#include "render/vulkan/commands/command_execution.h"
#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/frames/submission_completion.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/memory/page_allocator.h"
#include "vulkan/backend_test_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

using test::FakeVulkanDevice;

// Chosen to differ from the queue kind indices 0, 1 and 2, so that a pool made with the kind
// instead of its family would show up in the checks.
constexpr uint32_t graphicsFamily = 3, computeFamily = 5, transferFamily = 7;

// Turns a handle into the integer that the fake uses as a key in its maps and as the handle in its
// call records.
template <typename Handle>
uint64_t bits(Handle handle) {
    return reinterpret_cast<uint64_t>(handle);
}

// A device state with its allocator, pools and 64 frame contexts over the
// fake device.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override { test::useBackendServices(); }

    // Called by the tests themselves, so that each can choose its pool features; the first flag is
    // host query reset. The order matters: the pools take the allocator, and the frame contexts
    // take both.
    void create(QVRVulkanPoolFeatures features = {0, 0}) {
        // VMA picks an eighth of the heap as its block size for heaps of up to 1 GiB, which is
        // where the 128 MiB come from.
        fake.useSingleCoherentType(1ull << 30); // 128 MiB blocks
        const VmaAllocatorCreateInfo info{0, FakeVulkanDevice::physicalDevice(), FakeVulkanDevice::device(), nullptr,
                                          VK_NULL_HANDLE, VK_API_VERSION_1_1};
        ASSERT_EQ(vmaCreateAllocator(&info, &state.allocator), VK_SUCCESS);
        // Indexed by queue kind: 0 is graphics, 1 compute and 2 transfer. The tests below pass
        // these numbers directly.
        const uint32_t families[queueKindCount] = {graphicsFamily, computeFamily, transferFamily};
        state.device = FakeVulkanDevice::device();
        state.pools = createObjectPools(VK_NULL_HANDLE, state.device, state.allocator, families, features);
        ASSERT_NE(state.pools, nullptr);
        // The state points into the vector's storage, so the vector must not be resized after
        // this.
        state.frameContexts = frames.data();
        for (QVRVulkanFrameContext& frame : frames)
            initFrameContext(&frame, VK_NULL_HANDLE, state.device, state.allocator, state.pools);
    }

    // Goes from users to owners: each slot gives up what it holds, then the pools are destroyed,
    // then the allocator that their blocks came from.
    void TearDown() override {
        // Without pools, create was not called or did not get that far, and there are no
        // initialised frame contexts to walk.
        if (!state.pools)
            return;
        for (uint32_t slot = 0; slot < submissionSlotCount; ++slot) {
            // Retiring comes first: it moves a block still open for uploads to the list that
            // finishSubmission hands to the pools.
            retireStagingBlocks(&frames[slot]);
            finishSubmission(&state, slot);
            releaseFrameContext(&frames[slot]);
        }
        destroyObjectPools(state.pools);
        vmaDestroyAllocator(state.allocator);
        // Checked after the allocator is gone, because VMA may hold on to an empty memory block
        // until it is destroyed.
        EXPECT_EQ(fake.liveMemoryObjects(), 0u);
        EXPECT_TRUE(fake.buffers.empty());
        // The handlers live outside the fixture, so without this the next test would start with
        // the ones set here.
        frameReleaseHandlers() = {};
    }

    // A nonzero dedicated asks for a buffer of its own whatever the size. The range starts
    // uninitialised, so the checks on empty ranges also show that allocateStagingRange writes
    // those fields itself.
    QVRVulkanStagingRange staging(QVRVulkanFrameContext& frame, uint64_t size, uint32_t dedicated = 0) {
        QVRVulkanStagingRange range;
        allocateStagingRange(&frame, size, dedicated, &range);
        return range;
    }

    FakeVulkanDevice fake;
    QVRVulkanDeviceState state{};
    std::vector<QVRVulkanFrameContext> frames = std::vector<QVRVulkanFrameContext>(submissionSlotCount);
};

// The limit is 8 MiB less 16 bytes. 0x7FFFF0 is the last multiple of 16 below 8 MiB and still goes
// into the shared block, while one byte more gets a buffer of its own.
TEST_F(FrameTest, SharedStagingHoldsAlignedSizesUpTo0x7FFFF0) {
    create();
    QVRVulkanFrameContext& frame = frames[0];
    const QVRVulkanStagingRange shared = staging(frame, 0x7FFFF0);
    const QVRVulkanStagingRange own = staging(frame, 0x7FFFF1);
    EXPECT_EQ(shared.buffer, frame.uploadBlock.buffer);
    EXPECT_EQ(fake.buffers.at(bits(shared.buffer)), stagingBlockSize);
    EXPECT_EQ(shared.offset, 0u);
    EXPECT_EQ(shared.size, 0x7FFFF0u);
    // uploadFill is the offset where the next range will start. The size is already a multiple of
    // 16, so the fill equals it exactly.
    EXPECT_EQ(frame.uploadFill, 0x7FFFF0u);

    ASSERT_EQ(arrayCount(frame.dedicatedBlocks), 1u);
    EXPECT_EQ(own.buffer, frame.dedicatedBlocks[0].buffer);
    EXPECT_EQ(fake.buffers.at(bits(own.buffer)), 0x7FFFF1u); // the size asked for, not rounded
    EXPECT_EQ(own.offset, 0u);
    EXPECT_EQ(own.size, 0x7FFFF1u);

    // Both are mapped; the range's memory offset is the allocation's plus
    // the range's.
    ASSERT_NE(shared.mapped, nullptr);
    ASSERT_NE(own.mapped, nullptr);
    // Touches every byte, so the mapping has to cover the whole range and not just its start.
    std::memset(own.mapped, 0xAB, own.size);
    // The range begins at offset 0 of its block, so the sum is the allocation's own offset.
    EXPECT_EQ(shared.memoryOffset, frame.uploadBlock.allocationInfo.offset);
    EXPECT_EQ(shared.memory, frame.uploadBlock.allocationInfo.deviceMemory);
    EXPECT_EQ(shared.memoryType, 0u);
}

// A request for nothing must create nothing: uploadFill keeps the value that marks a context
// without an open block. At the other end, rounding the largest 64-bit size up to a multiple of 16
// would wrap to 0 and look like a tiny request, so it must be turned down as well.
TEST_F(FrameTest, AStagingRequestOfSizeZeroGivesAnEmptyRange) {
    create();
    const QVRVulkanStagingRange range = staging(frames[0], 0);
    EXPECT_EQ(range.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(range.size, 0u);
    EXPECT_EQ(range.mapped, nullptr);
    EXPECT_EQ(frames[0].uploadFill, noCurrentBlock);
    EXPECT_TRUE(fake.buffers.empty());
    // A huge request does not wrap around the alignment.
    EXPECT_EQ(staging(frames[0], ~uint64_t{0}).buffer, VK_NULL_HANDLE);
}

TEST_F(FrameTest, BlocksRetireAt32MiB) {
    create();
    QVRVulkanFrameContext& frame = frames[1];
    const QVRVulkanStagingRange first = staging(frame, 0x7FFFF0);
    for (int i = 0; i < 3; ++i)
        staging(frame, 0x7FFFF0);
    // 0x1FFFFC0 used: 0x40 more ends exactly at 32 MiB and still fits.
    const QVRVulkanStagingRange last = staging(frame, 0x31); // aligned 0x40
    EXPECT_EQ(last.buffer, first.buffer);
    EXPECT_EQ(last.offset, 0x1FFFFC0u);
    EXPECT_EQ(frame.uploadFill, stagingBlockSize);
    // A block filled to its last byte is not retired yet. That happens on the next request that
    // does not fit, here a single byte, which moves the full block to retiredBlocks and starts
    // another at offset 0.
    EXPECT_EQ(arrayCount(frame.retiredBlocks), 0u);
    const QVRVulkanStagingRange next = staging(frame, 1);
    EXPECT_NE(next.buffer, first.buffer);
    EXPECT_EQ(next.offset, 0u);
    ASSERT_EQ(arrayCount(frame.retiredBlocks), 1u);
    EXPECT_EQ(frame.retiredBlocks[0].buffer, first.buffer);
    EXPECT_EQ(arrayCount(frame.dedicatedBlocks), 0u);
}

// The first block has plenty of room after 100 bytes, but retiring closes it, so the second
// request has to open another.
TEST_F(FrameTest, AfterRetiringTheNextRangeComesFromAnotherBlockAndRecyclingPoolsThem) {
    create();
    QVRVulkanFrameContext& frame = frames[2];
    const VkBuffer firstBlock = staging(frame, 100).buffer;
    retireStagingBlocks(&frame);
    const VkBuffer secondBlock = staging(frame, 100).buffer;
    EXPECT_NE(secondBlock, firstBlock);
    retireStagingBlocks(&frame);
    // The last argument asks for a dedicated buffer in spite of the small size. That makes three
    // live buffers: two shared and one dedicated.
    staging(frame, 64, 1);
    EXPECT_EQ(fake.buffers.size(), 3u);
    finishSubmission(&state, 2);
    // Shared blocks went to the pools; the dedicated buffer is gone.
    EXPECT_EQ(fake.buffers.size(), 2u);
    EXPECT_EQ(arrayCount(state.pools->stagingBlocks), 2u);
    // Another slot takes a pooled block instead of making one.
    const VkBuffer reused = staging(frames[3], 16).buffer;
    // Either block will do, since the order in which the pools lend them is not part of the rule.
    // What counts is that no third shared buffer is made.
    EXPECT_TRUE(reused == firstBlock || reused == secondBlock);
    EXPECT_EQ(fake.buffers.size(), 2u);
    EXPECT_EQ(arrayCount(state.pools->stagingBlocks), 1u);
}

// Kind and size are enough for the lookup, so the pooled block has no real buffer. The upload
// request must miss although the size fits. The second take shows that the block was there all the
// same, and it removes it so that teardown does not meet a block without a buffer.
TEST_F(FrameTest, AReadbackBlockIsNeverLentForAnUploadRequest) {
    create();
    QVRVulkanStagingBlock readbackBlock{QVRVulkanStagingKind_Readback, VK_NULL_HANDLE, nullptr, {}};
    readbackBlock.allocationInfo.size = stagingBlockSize;
    returnStagingBlock(state.pools, readbackBlock);
    QVRVulkanStagingBlock taken;
    EXPECT_EQ(takeStagingBlock(state.pools, QVRVulkanStagingKind_Upload, stagingBlockSize, &taken), 0u);
    EXPECT_EQ(takeStagingBlock(state.pools, QVRVulkanStagingKind_Readback, stagingBlockSize, &taken), 1u);
}

// Vulkan lets one thread at a time use a command pool, and ties each pool to one queue family. Two
// threads and two kinds therefore lead to three pools here: graphics and compute for the main
// thread, and graphics for the other.
TEST_F(FrameTest, CommandBuffersAreKeptPerThreadAndKind) {
    create();
    QVRVulkanFrameContext& frame = frames[4];
    VkCommandBuffer mainFirst, mainSecond, mainCompute, other;
    acquireCommandBuffer(&frame, 0, &mainFirst);
    acquireCommandBuffer(&frame, 0, &mainSecond);
    acquireCommandBuffer(&frame, 1, &mainCompute);
    // Joined at once, so the calls do not overlap; what matters is just that the caller is a
    // different thread.
    std::thread([&] { acquireCommandBuffer(&frame, 0, &other); }).join();
    const uint64_t mainPool = fake.commandBufferPools.at(bits(mainFirst));
    EXPECT_NE(mainFirst, mainSecond);
    EXPECT_EQ(fake.commandBufferPools.at(bits(mainSecond)), mainPool);
    EXPECT_NE(fake.commandBufferPools.at(bits(other)), mainPool);
    EXPECT_EQ(fake.commandPoolFamilies.at(mainPool), graphicsFamily);
    EXPECT_EQ(fake.commandPoolFamilies.at(fake.commandBufferPools.at(bits(mainCompute))), computeFamily);
    // Indexed by queue kind, with one entry for each thread that has asked for that kind.
    EXPECT_EQ(arrayCount(frame.threadCommandBuffers[0]), 2u);
    EXPECT_EQ(arrayCount(frame.threadCommandBuffers[1]), 1u);
    for (const auto& call : fake.callsNamed("vkCreateCommandPool"))
        EXPECT_EQ(call.value, uint64_t{VK_COMMAND_POOL_CREATE_TRANSIENT_BIT});

    // Finishing resets each pool once and returns it with its buffers spare.
    finishSubmission(&state, 4);
    // Three resets for four command buffers, because a reset works on a whole pool.
    EXPECT_EQ(fake.callsNamed("vkResetCommandPool").size(), 3u);
    ASSERT_EQ(arrayCount(state.pools->commandPools[0]), 2u);
    VkCommandBuffer again;
    // Both returned graphics pools hold at least one spare buffer, so the count must stay the same
    // whichever of them slot 5 is lent.
    const size_t buffersBefore = fake.commandBufferPools.size();
    acquireCommandBuffer(&frames[5], 0, &again);
    EXPECT_EQ(fake.commandBufferPools.size(), buffersBefore); // a spare one, not a new one
    EXPECT_EQ(fake.callsNamed("vkCreateCommandPool").size(), 3u);
}

// The command buffers are null because the lists alone are examined: 3 used and 2 spare must come
// back as 5 spare and none used, with the pool handle unchanged.
TEST_F(FrameTest, AReturnedCommandPoolComesBackWithEveryBufferSpare) {
    create();
    QVRVulkanCommandPoolRecord record;
    takeCommandPool(state.pools, 2, &record);
    EXPECT_EQ(fake.commandPoolFamilies.at(bits(record.pool)), transferFamily);
    const VkCommandBuffer buffers[5] = {};
    for (int i = 0; i < 3; ++i)
        appendToArray(record.used, buffers[i]);
    for (int i = 0; i < 2; ++i)
        appendToArray(record.spare, buffers[i]);
    returnCommandPool(state.pools, 2, record);
    QVRVulkanCommandPoolRecord back;
    takeCommandPool(state.pools, 2, &back);
    EXPECT_EQ(back.pool, record.pool);
    EXPECT_EQ(arrayCount(back.spare), 5u);
    EXPECT_EQ(arrayCount(back.used), 0u);
    // Handed back so that the pool is among those destroyed at teardown.
    returnCommandPool(state.pools, 2, back);
}

// A query pool holds 1024 slots, so the request with index 1024, the 1025th, is the first that
// needs another pool. Without host query reset, the slot tells its caller through resetFirst to
// record a reset before using it.
TEST_F(FrameTest, QuerySlot1024OpensASecondPoolResetOnTheDevice) {
    create({0, 0});
    QVRVulkanFrameContext& frame = frames[6];
    std::vector<uint64_t> results(1025);
    QVRVulkanQuerySlot slot;
    VkQueryPool firstPool = VK_NULL_HANDLE;
    uint32_t resets = 0;
    for (uint32_t i = 0; i < 1025; ++i) {
        allocateQuerySlot(&frame, QVRVulkanQueryKind_Timestamp, &results[i], &slot);
        ASSERT_NE(slot.pool, VK_NULL_HANDLE);
        // Adding up the flags counts how often a caller would have to reset. A flag on every slot
        // would give 1025 instead of 2.
        resets += slot.resetFirst;
        if (i == 0)
            firstPool = slot.pool;
        if (i < 1024) {
            EXPECT_EQ(slot.pool, firstPool);
            EXPECT_EQ(slot.index, i);
        }
    }
    EXPECT_NE(slot.pool, firstPool);
    EXPECT_EQ(slot.index, 0u);
    EXPECT_EQ(resets, 2u); // one device reset per pool
    EXPECT_TRUE(fake.callsNamed("vkResetQueryPoolEXT").empty());
    const auto created = fake.callsNamed("vkCreateQueryPool");
    ASSERT_EQ(created.size(), 2u);
    // The fake packs the query type into the upper 32 bits and the number of queries into the
    // lower 32.
    EXPECT_EQ(created[0].value, uint64_t{VK_QUERY_TYPE_TIMESTAMP} << 32 | 1024);

    // Finishing writes each result to its destination and returns the pools.
    finishSubmission(&state, 6);
    // The fake answers 1000 plus the query's index, so index 1023 gives 2023. The last result
    // comes from index 0 of the second pool and is 1000 again.
    EXPECT_EQ(results[0], 1000u);
    EXPECT_EQ(results[1023], 2023u);
    EXPECT_EQ(results[1024], 1000u);
    EXPECT_EQ(arrayCount(state.pools->queryPools[0]), 2u);
    // A pool lent again must be reset again before use.
    allocateQuerySlot(&frames[7], QVRVulkanQueryKind_Timestamp, &results[0], &slot);
    EXPECT_EQ(slot.resetFirst, 1u);
    EXPECT_EQ(fake.callsNamed("vkCreateQueryPool").size(), 2u);
    // Finished here and not left to teardown, because finishing writes through the pointer to
    // results, which is gone once the test body returns.
    finishSubmission(&state, 7);
}

// With the feature the pool is reset from the CPU when it is lent, so resetFirst is 0 and no reset
// needs to go into a command buffer.
TEST_F(FrameTest, HostQueryResetOnlyWithItsFeature) {
    create({1, 0});
    uint64_t result = 0;
    QVRVulkanQuerySlot slot;
    allocateQuerySlot(&frames[8], QVRVulkanQueryKind_Timestamp, &result, &slot);
    EXPECT_EQ(slot.resetFirst, 0u);
    auto resets = fake.callsNamed("vkResetQueryPoolEXT");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].handle, bits(slot.pool));
    EXPECT_EQ(resets[0].value, 1024u); // first query 0, all 1024
    finishSubmission(&state, 8);
    allocateQuerySlot(&frames[9], QVRVulkanQueryKind_Timestamp, &result, &slot);
    EXPECT_EQ(fake.callsNamed("vkResetQueryPoolEXT").size(), 2u); // reset again before it is lent
    EXPECT_TRUE(fake.callsNamed("vkCmdResetQueryPool").empty());
    finishSubmission(&state, 9);
}

// The first call uses up the record's pending reset, so the second records nothing. A repeated
// reset would discard queries already written to the pool.
TEST_F(FrameTest, DeviceResetIsRecordedOncePerPool) {
    create({0, 0});
    QVRVulkanQueryPoolRecord record;
    takeQueryPool(state.pools, QVRVulkanQueryKind_Timestamp, &record);
    recordPendingQueryReset(reinterpret_cast<VkCommandBuffer>(uintptr_t{0x99}), &record);
    recordPendingQueryReset(reinterpret_cast<VkCommandBuffer>(uintptr_t{0x99}), &record);
    const auto resets = fake.callsNamed("vkCmdResetQueryPool");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].value, 1024u);
    returnQueryPool(state.pools, QVRVulkanQueryKind_Timestamp, record);
}

// Without host query reset a pool is reset on the device before its first
// query, which a render pass does not allow: a timestamp inside a pass that
// would be its pool's first is dropped and takes no query; the first one
// after the pass resets the pool and writes query 0, and its result
// arrives.
TEST_F(FrameTest, ATimestampInsideAPassLeavesItsPoolsResetToTheNextOne) {
    create({0, 0});
    test::LogCapture log;
    resetCommandLogOnce();
    state.queueKinds[QueueKind_Graphics].count = 1;
    state.queueKinds[QueueKind_Graphics].queues[0].openCommandBuffer =
        reinterpret_cast<VkCommandBuffer>(uintptr_t{0x99});
    QVRVulkanExecutionContext context{&state, &frames[12], 0, 0, QueueKind_Graphics, 0};
    // 77 marks a destination that has not been written. The dropped timestamp must leave it alone,
    // while the other is replaced by the fake's first result, 1000.
    uint64_t inside = 77, after = 77;
    const QVRQueryPayload insideQuery{reinterpret_cast<uint64_t>(&inside), nullptr};
    const QVRQueryPayload afterQuery{reinterpret_cast<uint64_t>(&after), nullptr};
    // A non-null pass is what makes the context count as inside a render pass; setting it back to
    // null ends that.
    context.renderPass.pass = reinterpret_cast<VkRenderPass>(uintptr_t{0x9001});
    executeCommand(context, QVRCommandKind_WriteTimestamp, &insideQuery);
    context.renderPass.pass = VK_NULL_HANDLE;
    executeCommand(context, QVRCommandKind_WriteTimestamp, &afterQuery);

    std::vector<std::string> order;
    // Keeps the command buffer calls alone, each with its value, so that their order can be
    // compared. The reset has to come first because Vulkan requires a query to be reset before it
    // is written.
    for (const FakeVulkanDevice::Call& call : fake.calls)
        if (std::string_view(call.name).starts_with("vkCmd"))
            order.push_back(call.name + (":" + std::to_string(call.value)));
    EXPECT_EQ(order, (std::vector<std::string>{"vkCmdResetQueryPool:1024", "vkCmdWriteTimestamp:0"}));
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "A first timestamp recorded inside a render pass is dropped"),
              1);
    finishSubmission(&state, 12);
    EXPECT_EQ(inside, 77u);
    EXPECT_EQ(after, 1000u);
}

// Without the feature flag the request yields a slot with a null pool and creates nothing.
// Switching the flag on in the existing pools is enough, as the same frame gets a pool on its next
// request.
TEST_F(FrameTest, TransformFeedbackPoolsOnlyWithTheirExtension) {
    create({1, 0});
    // This kind of query delivers two 64-bit values, both written from the pointer it is given, so
    // the destination needs room for two.
    uint64_t result[2];
    QVRVulkanQuerySlot slot;
    allocateQuerySlot(&frames[10], QVRVulkanQueryKind_TransformFeedbackStream, result, &slot);
    EXPECT_EQ(slot.pool, VK_NULL_HANDLE);
    EXPECT_TRUE(fake.callsNamed("vkCreateQueryPool").empty());
    state.pools->features.transformFeedback = 1;
    allocateQuerySlot(&frames[10], QVRVulkanQueryKind_TransformFeedbackStream, result, &slot);
    ASSERT_NE(slot.pool, VK_NULL_HANDLE);
    EXPECT_EQ(fake.callsNamed("vkCreateQueryPool")[0].value >> 32, uint64_t{VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT});
    finishSubmission(&state, 10);
    EXPECT_EQ(result[0], 1000u); // primitives written
    EXPECT_EQ(result[1], 101000u); // primitives needed
}

// Results that are not ready must not overwrite the destination with rubbish or zero, and the pool
// must still go back for reuse.
TEST_F(FrameTest, UnavailableQueryResultsLeaveTheDestinations) {
    create({1, 0});
    uint64_t result = 77;
    QVRVulkanQuerySlot slot;
    allocateQuerySlot(&frames[11], QVRVulkanQueryKind_Timestamp, &result, &slot);
    fake.queryResultsReady = false;
    finishSubmission(&state, 11);
    EXPECT_EQ(result, 77u);
    EXPECT_EQ(arrayCount(state.pools->queryPools[0]), 1u);
}

// Plain numbers used as handles. The fake looks up their counters in semaphoreValues, and a query
// for a handle without an entry fails.
const VkSemaphore semaphoreA = reinterpret_cast<VkSemaphore>(uintptr_t{0xA1});
const VkSemaphore semaphoreB = reinterpret_cast<VkSemaphore>(uintptr_t{0xB1});

// Separates three states of a slot: waiting, complete and finished. The wait is for the value 5,
// so a counter of 4 holds it and 5 completes it, but the deferred objects go only with the call
// that finishes the slot.
TEST_F(FrameTest, DestructionHappensExactlyAtFinishSubmission) {
    create();
    QVRVulkanFrameContext& frame = frames[12];
    fake.semaphoreValues[bits(semaphoreA)] = 4;
    addCompletionWait(&frame, semaphoreA, 5);
    deferDestroy(&frame, QVRVulkanDeferredKind_Sampler, 0x5A);
    deferDestroy(&frame, QVRVulkanDeferredKind_Semaphore, 0x5E);
    deferDestroy(&frame, QVRVulkanDeferredKind_Sampler, 0); // not recorded
    deferDestroy(&frame, static_cast<QVRVulkanDeferredKind>(19), 0x77); // skipped
    // Four calls leave three entries: the sampler, the semaphore and the unknown kind. The null
    // handle adds none.
    EXPECT_EQ(arrayCount(frame.deferred), 3u);
    EXPECT_EQ(isSubmissionComplete(&state, 12), 0u);
    EXPECT_TRUE(fake.callsNamed("vkDestroySampler").empty());

    fake.semaphoreValues[bits(semaphoreA)] = 5;
    EXPECT_EQ(isSubmissionComplete(&state, 12), 1u);
    EXPECT_TRUE(fake.callsNamed("vkDestroySampler").empty()); // complete is not finished
    finishSubmission(&state, 12);
    ASSERT_EQ(fake.callsNamed("vkDestroySampler").size(), 1u);
    EXPECT_EQ(fake.callsNamed("vkDestroySampler")[0].handle, 0x5Au);
    EXPECT_EQ(fake.callsNamed("vkDestroySemaphore").size(), 1u);
    // Finishing twice must not destroy twice, so the first call has to empty the lists it works
    // through.
    finishSubmission(&state, 12);
    EXPECT_EQ(fake.callsNamed("vkDestroySampler").size(), 1u);
    EXPECT_EQ(arrayCount(frame.waitSemaphores), 0u);
}

// Follows the replacement of an image: the old one is deferred before the new one exists, so both
// are alive with their own memory until the slot finishes.
TEST_F(FrameTest, AnOldImageAndItsMemoryGoOnlyWhenTheSubmissionFinishes) {
    create();
    QVRVulkanFrameContext& frame = frames[13];
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    VmaAllocationCreateInfo createInfo;
    createInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    // Dedicated memory gives each image a device memory object of its own. In a shared block,
    // freeing one image would not change the count of live memory objects.
    createInfo.flags = VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
    VkImage oldImage, newImage;
    VmaAllocation oldMemory, newMemory;
    ASSERT_EQ(vmaCreateImage(state.allocator, &imageInfo, &createInfo, &oldImage, &oldMemory, nullptr), VK_SUCCESS);
    deferDestroy(&frame, QVRVulkanDeferredKind_Image, bits(oldImage));
    deferDestroy(&frame, QVRVulkanDeferredKind_Allocation, bits(oldMemory));
    ASSERT_EQ(vmaCreateImage(state.allocator, &imageInfo, &createInfo, &newImage, &newMemory, nullptr), VK_SUCCESS);
    EXPECT_EQ(fake.images.size(), 2u);
    EXPECT_EQ(fake.liveMemoryObjects(), 2u);
    finishSubmission(&state, 13);
    EXPECT_EQ(fake.images.size(), 1u);
    EXPECT_EQ(fake.images.count(bits(newImage)), 1u);
    EXPECT_EQ(fake.liveMemoryObjects(), 1u);
    // The new image was not deferred to any slot, so it has to be destroyed here, before teardown
    // looks for memory left over.
    vmaDestroyImage(state.allocator, newImage, newMemory);
}

// With no waits on its list a slot counts as complete, and waiting for it makes no Vulkan call.
// Valid slots run from 0 to 63, so 64 is the first beyond the end.
TEST_F(FrameTest, ASlotWithoutWaitsIsCompleteAtOnce) {
    create();
    EXPECT_EQ(isSubmissionComplete(&state, 14), 1u);
    EXPECT_EQ(isSubmissionComplete(&state, 64), 1u); // no such slot: nothing to wait for
    waitSubmission(&state, 14);
    EXPECT_TRUE(fake.callsNamed("vkWaitSemaphoresKHR").empty());
}

// A counter that cannot be read would keep its slot open for ever if the failure counted as not
// reached. It excuses that one wait alone: semaphore B at 1 of 2 still holds the slot.
TEST_F(FrameTest, AFailedCounterQueryCountsAsReachedButAnotherWaitStillHolds) {
    create();
    QVRVulkanFrameContext& frame = frames[15];
    fake.semaphoreValues[bits(semaphoreB)] = 1;
    addCompletionWait(&frame, semaphoreA, 9); // not known to the fake: the query fails
    addCompletionWait(&frame, semaphoreB, 2);
    EXPECT_EQ(isSubmissionComplete(&state, 15), 0u);
    fake.semaphoreValues[bits(semaphoreB)] = 2;
    EXPECT_EQ(isSubmissionComplete(&state, 15), 1u);
}

// Both counters start below the values waited for. One call must cover both semaphores; the fake
// logs the number of semaphores as the handle and the timeout as the value.
TEST_F(FrameTest, WaitSubmissionWaitsForEveryValueWithoutALimit) {
    create();
    QVRVulkanFrameContext& frame = frames[16];
    fake.semaphoreValues[bits(semaphoreA)] = 0;
    fake.semaphoreValues[bits(semaphoreB)] = 0;
    addCompletionWait(&frame, semaphoreA, 3);
    addCompletionWait(&frame, semaphoreB, 4);
    waitSubmission(&state, 16);
    const auto waits = fake.callsNamed("vkWaitSemaphoresKHR");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].handle, 2u);
    EXPECT_EQ(waits[0].value, UINT64_MAX);
    EXPECT_EQ(isSubmissionComplete(&state, 16), 1u);
}

// Lives outside the test because the handlers capture nothing and so cannot reach a test's locals.
// A test that uses it clears it first.
struct ReleaseLog {
    std::vector<std::string> entries;
} releaseLog;

TEST_F(FrameTest, ReleasesRunThroughTheFrameListsWhenTheSlotIsRecycled) {
    create();
    releaseLog = {};
    // One handler for each kind of release: descriptor sets, descriptor pool sets and staging
    // allocators. Each notes its call in the log, so the log shows the order.
    frameReleaseHandlers() = {
        [](QVRVulkanDeviceState*, uint32_t layout, uint32_t, void*) { releaseLog.entries.push_back("set " + std::to_string(layout)); },
        [](QVRVulkanDeviceState*, uint32_t poolSet) { releaseLog.entries.push_back("pool set " + std::to_string(poolSet)); },
        [](QVRVulkanDeviceState*, QVRStagingAllocator*) { releaseLog.entries.push_back("staging allocator"); },
    };
    QVRVulkanFrameContext& frame = frames[17];
    addDescriptorSetRelease(&frame, &state, 21, nullptr);
    addDescriptorSetRelease(&frame, &state, 22, nullptr);
    addDescriptorPoolSetRelease(&frame, &state, 3);
    addStagingAllocatorRelease(&frame, &state, nullptr);
    // Adding a release just queues it; a handler run this early could free something that the
    // submission still uses.
    EXPECT_TRUE(releaseLog.entries.empty());
    finishSubmission(&state, 17);
    const std::vector<std::string> expected{"set 21", "set 22", "pool set 3", "staging allocator"};
    EXPECT_EQ(releaseLog.entries, expected);
    finishSubmission(&state, 17);
    EXPECT_EQ(releaseLog.entries.size(), 4u);
}

// Follows a readback from the frame's list to the client: finishing the slot looks up the request,
// invalidates its memory so that the CPU sees what the device wrote, and passes the result on
// together with a release function.
TEST_F(FrameTest, ReadbacksAreCompletedFromNonCoherentMemoryAfterAnInvalidate) {
    VkPhysicalDeviceMemoryProperties& p = fake.memoryProperties;
    create();
    p.memoryTypeCount = 2; // after create: the allocator read one type; re-create over two
    vmaDestroyAllocator(state.allocator);
    // Host-visible without the coherent bit, so device writes become visible to the CPU only after
    // an invalidate. Type 0 cannot be mapped, which forces the readback buffer into this type.
    p.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 0};
    p.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    const VmaAllocatorCreateInfo info{0, FakeVulkanDevice::physicalDevice(), FakeVulkanDevice::device(), nullptr, VK_NULL_HANDLE,
                                      VK_API_VERSION_1_1};
    ASSERT_EQ(vmaCreateAllocator(&info, &state.allocator), VK_SUCCESS);
    // The contexts and the pools each hold the allocator handle they were given in create. Every
    // one must be replaced, or they would go on using the destroyed allocator.
    for (QVRVulkanFrameContext& frame : frames)
        frame.allocator = state.allocator;
    state.pools->allocator = state.allocator;
    state.deviceSlot = 2;

    // The memory behind the request, read as a readback buffer. It is larger than the 80 bytes the
    // backend asks for, and starts zeroed.
    alignas(16) uint8_t area[128] = {};
    auto* buffer = reinterpret_cast<QVRVulkanReadbackBuffer*>(area);
    buffer->allocator = state.allocator;
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 1000,
                                        VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    VmaAllocationCreateInfo createInfo;
    createInfo.usage = VMA_MEMORY_USAGE_GPU_TO_CPU;
    createInfo.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    ASSERT_EQ(vmaCreateBuffer(state.allocator, &bufferInfo, &createInfo, &buffer->buffer, &buffer->allocation,
                              &buffer->allocationInfo),
              VK_SUCCESS);
    ASSERT_EQ(buffer->allocationInfo.memoryType, 1u);

    struct Completed {
        uint32_t handle;
        uint8_t result[32];
        QVRReadbackReleaseFn release;
        uint32_t deviceSlot;
    };
    std::vector<Completed> completed;
    // Knows request 5 alone. Null for any other handle makes the backend log a message and skip
    // the record.
    test::fakeReadback().getRequest = [&](uint32_t handle, uint32_t size, uint32_t) -> void* {
        EXPECT_EQ(size, 80u);
        return handle == 5 ? area : nullptr;
    };
    test::fakeReadback().complete = [&](uint32_t handle, const void* result, QVRReadbackReleaseFn release,
                                        uint32_t slot) {
        Completed c{handle, {}, release, slot};
        // Copied at once, as the pointer is not known to stay valid after the callback.
        std::memcpy(c.result, result, 32);
        completed.push_back(c);
    };
    QVRVulkanFrameContext& frame = frames[18];
    QVRVulkanReadbackRecord record{0, 6, 0, 0, 1};
    // Placed ahead of the good record to show that a request which cannot be found does not stop
    // those after it.
    appendToArray(*frameReadbackList(&frame), record); // unknown: logged, skipped
    record.requestId = 5;
    record.size = 1000;
    record.rowPitch = 0x3C3C;
    appendToArray(*frameReadbackList(&frame), record);
    test::LogCapture log;
    finishSubmission(&state, 18);

    EXPECT_EQ(log.messages(), std::vector<std::string>{"Invalid readback request"});
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].handle, 5u);
    EXPECT_EQ(completed[0].deviceSlot, 2u);
    QVRReadbackResult result;
    std::memcpy(&result, completed[0].result, sizeof result);
    EXPECT_EQ(result.data, buffer->allocationInfo.pMappedData);
    EXPECT_EQ(result.size, 1000u);
    EXPECT_EQ(result.rowPitch, 0x3C3Cu);
    // The two slot numbers differ: complete is passed 2, as set in the state above, while the
    // result itself carries 1.
    EXPECT_EQ(result.deviceSlot, 1u);
    ASSERT_EQ(fake.invalidatedRanges.size(), 1u);
    EXPECT_EQ(fake.invalidatedRanges[0].memory, buffer->allocationInfo.deviceMemory);
    // Vulkan wants the start of an invalidated range aligned to the device's non-coherent atom
    // size, taken as 64 here. The range may thus begin before the buffer's memory, but it must
    // still reach past all 1000 bytes.
    EXPECT_EQ(fake.invalidatedRanges[0].offset % 64, 0u);
    EXPECT_LE(fake.invalidatedRanges[0].offset, buffer->allocationInfo.offset);
    EXPECT_GE(fake.invalidatedRanges[0].offset + fake.invalidatedRanges[0].size,
              buffer->allocationInfo.offset + 1000);

    // The client's release destroys the buffer and clears the area.
    completed[0].release(area);
    // buffer points into the area just released, so the cleared fields can be read through it.
    EXPECT_EQ(buffer->buffer, VK_NULL_HANDLE);
    EXPECT_TRUE(fake.buffers.empty());
}

// Eight pages are allocated together and freed as two halves. The first half leaves the block
// partly in use, so nothing is deferred; the second empties it, and its memory passes to the
// frame, because commands of that slot may still be using it.
TEST_F(FrameTest, AnEmptiedPageBlockGivesItsMemoryToTheFrame) {
    create();
    QVRVulkanPageAllocator pages(state.allocator);
    const auto handle = pages.allocatePages(65536, ~0u, 8);
    ASSERT_TRUE(handle);
    EXPECT_EQ(fake.liveMemoryObjects(), 1u);
    pages.freePages(*handle, 4, &frames[19]);
    EXPECT_EQ(arrayCount(frames[19].deferred), 0u);
    pages.freePages(*handle + 4, 4, &frames[19]);
    ASSERT_EQ(arrayCount(frames[19].deferred), 1u);
    EXPECT_EQ(frames[19].deferred[0].kind, QVRVulkanDeferredKind_Allocation);
    // The page allocator lets go of the memory when it hands it over. The frame is then its sole
    // owner, and it is not freed a second time.
    EXPECT_EQ(pages.block(0).allocation, nullptr);
    EXPECT_EQ(fake.liveMemoryObjects(), 1u);
    finishSubmission(&state, 19);
    EXPECT_EQ(fake.liveMemoryObjects(), 0u);
}

} // namespace
} // namespace korvalith::render::vulkan

namespace korvalith::render::vulkan {
namespace {

// Makes every memory type fail. The request must then give an empty range and leave the context
// without an open block, so that the next request starts afresh: once memory is available again,
// the same frame gets a real buffer.
TEST_F(FrameTest, WithoutMemoryAStagingRequestGivesAnEmptyRangeAndNoBlock) {
    create();
    fake.failingTypeBits = ~0u;
    const QVRVulkanStagingRange range = staging(frames[20], 100);
    EXPECT_EQ(range.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(range.mapped, nullptr);
    EXPECT_EQ(frames[20].uploadFill, noCurrentBlock);
    fake.failingTypeBits = 0;
    EXPECT_NE(staging(frames[20], 100).buffer, VK_NULL_HANDLE);
}

} // namespace
} // namespace korvalith::render::vulkan
