/*
 * Exercises the allocator behind the vma functions against a fake Vulkan device, so that
 * placement, block counts, flushes and error paths can be checked exactly without a GPU. A test
 * first shapes the fake (memory types, limits, failures to inject), then calls create(), makes
 * resources through the allocator and compares the results with what the fake recorded. The
 * fixture's teardown destroys the allocator and expects no memory object to be left, so a test has
 * to free its own allocations before it ends. The defragmentation tests build on the same fixture
 * and also play the owner of the moved resources.
 */
#include "fake_vulkan_device.h"
#include "render/vulkan/memory/vma_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

using test::FakeVulkanDevice;

class FakeAllocatorTest : public ::testing::Test {
protected:
    // Called after the fake has been set up. ASSERT_EQ leaves only this helper on failure, not the
    // test that called it.
    void create(VmaAllocatorCreateFlags flags = 0) {
        const VmaAllocatorCreateInfo info{flags, FakeVulkanDevice::physicalDevice(), FakeVulkanDevice::device(), nullptr,
                                          VK_NULL_HANDLE, VK_API_VERSION_1_1};
        ASSERT_EQ(vmaCreateAllocator(&info, &allocator), VK_SUCCESS);
    }
    // Runs while the fake still exists. Tests that free everything may still leave one empty block
    // with the allocator; destroying the allocator has to give that back too, hence the count of
    // zero.
    void TearDown() override {
        vmaDestroyAllocator(allocator);
        EXPECT_EQ(fake.liveMemoryObjects(), 0u);
    }

    // Returns the result instead of asserting it, so that tests can also expect failures. The info
    // pointer may be null, as place() passes it.
    VkResult buffer(VkDeviceSize size, VmaMemoryUsage usage, VmaAllocationCreateFlags flags, VkBuffer* out,
                    VmaAllocation* allocation, VmaAllocationInfo* info) {
        const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                            VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
        VmaAllocationCreateInfo createInfo;
        createInfo.usage = usage;
        createInfo.flags = flags;
        return vmaCreateBuffer(allocator, &bufferInfo, &createInfo, out, allocation, info);
    }

    // A snapshot by value: later allocations do not change it, so a test calls this again after
    // each step it wants to measure.
    VmaTotalStatistics statistics() {
        VmaTotalStatistics total;
        vmaCalculateStatistics(allocator, &total);
        return total;
    }

    FakeVulkanDevice fake;
    VmaAllocator allocator = nullptr;
};

// Small heap: 8 MiB blocks, so that the counts below stay readable.
constexpr VkDeviceSize smallHeap = 64ull << 20;
// Worked out here independently of the allocator, so a change to its rule for block sizes must be
// repeated here or the size checks fail.
constexpr VkDeviceSize smallHeapBlock = smallHeap / 8;

TEST_F(FakeAllocatorTest, TenThousandSmallAllocationsNeverOverlapUseFewBlocksAndReturnToZero) {
    fake.useSingleCoherentType(smallHeap);
    create();
    // A fixed seed repeats the same sizes on each run. The standard fixes the output of mt19937
    // but not how std::shuffle uses it, so the order of the frees below may differ between
    // standard libraries.
    std::mt19937 random(7);
    struct Placed {
        VkBuffer buffer;
        VmaAllocation allocation;
        VmaAllocationInfo info;
    };
    std::vector<Placed> placed(10000);
    VkDeviceSize requested = 0;
    for (Placed& p : placed) {
        // Sizes run from 16 to 4095 bytes. The sum counts each one rounded up to 256: 16 counts as
        // 256, 257 as 512 and 4095 as 4096.
        const VkDeviceSize size = 16 + random() % 4080;
        requested += (size + 255) / 256 * 256;
        ASSERT_EQ(buffer(size, VMA_MEMORY_USAGE_GPU_ONLY, 0, &p.buffer, &p.allocation, &p.info), VK_SUCCESS);
        ASSERT_EQ(p.info.offset % fake.resourceAlignment, 0u);
        // The reported size is the one asked for, without the rounding up to the alignment.
        ASSERT_EQ(p.info.size, size);
        // What the allocator reports must be what it bound: the fake keeps the memory and offset
        // of each binding under the buffer's handle, and at() throws if the buffer was never
        // bound.
        const auto binding = fake.bindings.at(reinterpret_cast<uint64_t>(p.buffer));
        ASSERT_EQ(binding, std::make_pair(p.info.deviceMemory, p.info.offset));
    }
    std::vector<std::tuple<VkDeviceMemory, VkDeviceSize, VkDeviceSize>> ranges;
    for (const Placed& p : placed)
        ranges.emplace_back(p.info.deviceMemory, p.info.offset, p.info.size);
    // Tuples sort by memory object first and offset second, so ranges that are neighbours in
    // memory become neighbours in the list. Comparing each range with the one before it is then
    // enough to find an overlap, without testing all pairs.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        const auto& [memory, offset, size] = ranges[i - 1];
        // Ranges in different memory objects cannot overlap. The end of the earlier range may
        // equal the start of the next, hence LE and not LT.
        if (std::get<0>(ranges[i]) == memory) {
            ASSERT_LE(offset + size, std::get<1>(ranges[i])) << "overlap at " << i;
        }
        ASSERT_LE(offset + size, fake.memory.at(memory).size);
    }
    // The bytes asked for (aligned) fill whole blocks, plus at most one
    // partly used block.
    const uint32_t bound = uint32_t(requested / smallHeapBlock) + 1;
    // With 20 MiB requested, for instance, 20 / 8 gives 2 whole blocks and the bound is 3.
    EXPECT_LE(fake.allocateCalls, bound);
    VmaTotalStatistics total = statistics();
    EXPECT_EQ(total.total.statistics.allocationCount, 10000u);
    // Nothing has been freed yet, so each call to the device still stands for one live block, and
    // the block count equals the number of calls.
    EXPECT_EQ(total.total.statistics.blockCount, fake.allocateCalls);
    EXPECT_EQ(total.total.statistics.blockBytes, fake.allocateCalls * smallHeapBlock);
    EXPECT_EQ(total.memoryHeap[0].statistics.allocationCount, 10000u);

    // Freeing in random order opens holes between live allocations, so the blocks have to become
    // empty again whatever the order of the frees.
    std::shuffle(placed.begin(), placed.end(), random);
    for (const Placed& p : placed)
        vmaDestroyBuffer(allocator, p.buffer, p.allocation);
    total = statistics();
    EXPECT_EQ(total.total.statistics.allocationCount, 0u);
    EXPECT_EQ(total.total.statistics.allocationBytes, 0u);
    // Without allocations the minimum keeps its starting value, the largest 64-bit number, and not
    // 0.
    EXPECT_EQ(total.total.allocationSizeMin, UINT64_MAX);
    // One empty block stays for the next request; the others went back.
    EXPECT_EQ(total.total.statistics.blockCount, 1u);
    EXPECT_EQ(fake.liveMemoryObjects(), 1u);
    // The function writes one entry per memory heap, so a single struct is enough only while the
    // fake has one heap.
    VmaBudget budget;
    vmaGetHeapBudgets(allocator, &budget);
    EXPECT_EQ(budget.statistics.allocationCount, 0u);
    // Usage counts the memory held from the device, not the bytes handed out: the kept empty block
    // still counts with its 8 MiB.
    EXPECT_EQ(budget.usage, smallHeapBlock);
    // The division comes first and truncates: 67108864 / 10 is 6710886, times 8 is 53687088.
    // Multiplying first would give 53687091 and break the exact comparison.
    EXPECT_EQ(budget.budget, smallHeap / 10 * 8);
    EXPECT_TRUE(fake.buffers.empty());
}

// The threads share one allocator and take no lock here, so the locking has to happen below these
// calls. Each thread frees only what it allocated itself.
TEST_F(FakeAllocatorTest, FourThreadsAllocateAndFreeAtOnce) {
    fake.useSingleCoherentType(smallHeap);
    create();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value, since the loop goes on changing it while the thread
        // runs. It also seeds the thread's own generator, which is not shared.
        threads.emplace_back([this, t] {
            std::mt19937 random(t);
            std::vector<std::pair<VkBuffer, VmaAllocation>> mine;
            for (int step = 0; step < 1500; ++step) {
                // An empty list forces an allocation, so the modulo by mine.size() below never
                // divides by zero. Otherwise two steps in three allocate and one frees, which
                // leaves about 500 live allocations after 1500 steps.
                if (mine.empty() || random() % 3) {
                    VkBuffer b;
                    VmaAllocation a;
                    VmaAllocationInfo info;
                    const VmaMemoryUsage usage = random() % 2 ? VMA_MEMORY_USAGE_GPU_ONLY : VMA_MEMORY_USAGE_CPU_ONLY;
                    // The comparison with 2, the value of VMA_MEMORY_USAGE_CPU_ONLY, yields 0 or
                    // 1, so the multiplication keeps the mapped bit for CPU buffers and clears it
                    // for GPU ones. A failed allocation is skipped and not counted as an error.
                    if (buffer(64 + random() % 8192, usage, VMA_ALLOCATION_CREATE_MAPPED_BIT * (usage == 2), &b, &a,
                               &info) == VK_SUCCESS) {
                        if (info.pMappedData)
                            std::memset(info.pMappedData, t, info.size);
                        mine.emplace_back(b, a);
                    }
                } else {
                    const size_t victim = random() % mine.size();
                    vmaDestroyBuffer(allocator, mine[victim].first, mine[victim].second);
                    // Removes without shifting the rest: the last entry overwrites the freed one
                    // and is then dropped. If the victim is the last entry, it is merely assigned
                    // to itself.
                    mine[victim] = mine.back();
                    mine.pop_back();
                }
                // Reads the budget while other threads change it; the values are not checked, as
                // they depend on timing.
                if (step % 100 == 0) {
                    VmaBudget budget;
                    vmaGetHeapBudgets(allocator, &budget);
                }
            }
            for (auto [b, a] : mine)
                vmaDestroyBuffer(allocator, b, a);
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Read after the joins, when nothing changes the counts any more.
    const VmaTotalStatistics total = statistics();
    EXPECT_EQ(total.total.statistics.allocationCount, 0u);
    EXPECT_EQ(total.total.statistics.allocationBytes, 0u);
    EXPECT_LE(total.total.statistics.blockCount, 1u);
}

TEST_F(FakeAllocatorTest, BigAndFlaggedRequestsGetTheirOwnMemory) {
    fake.useSingleCoherentType(smallHeap);
    create();
    VkBuffer small, flagged, big;
    VmaAllocation a1, a2, a3;
    VmaAllocationInfo i1, i2, i3;
    ASSERT_EQ(buffer(100, VMA_MEMORY_USAGE_CPU_ONLY, VMA_ALLOCATION_CREATE_MAPPED_BIT, &small, &a1, &i1), VK_SUCCESS);
    ASSERT_EQ(buffer(100, VMA_MEMORY_USAGE_CPU_ONLY,
                     VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT, &flagged, &a2, &i2),
              VK_SUCCESS);
    // Half a block plus one byte, 4194305 bytes, is enough to get an own memory object without the
    // dedicated flag.
    ASSERT_EQ(buffer(smallHeapBlock / 2 + 1, VMA_MEMORY_USAGE_GPU_ONLY, 0, &big, &a3, &i3), VK_SUCCESS);
    EXPECT_EQ(fake.memory.at(i1.deviceMemory).size, smallHeapBlock);
    // Dedicated memory has exactly the size of the request, while the unflagged buffer of the same
    // size sits in a full 8 MiB block.
    EXPECT_EQ(fake.memory.at(i2.deviceMemory).size, 100u);
    EXPECT_EQ(i2.offset, 0u);
    EXPECT_EQ(fake.memory.at(i3.deviceMemory).size, smallHeapBlock / 2 + 1);
    // Mapped memory is the memory object's: what is written there is in it.
    ASSERT_NE(i1.pMappedData, nullptr);
    ASSERT_NE(i2.pMappedData, nullptr);
    EXPECT_EQ(i3.pMappedData, nullptr);
    // The lengths include the terminating zero, which the string comparisons below need. The
    // mapped pointer already points at the allocation, so the offset is added only on the fake's
    // side.
    std::memcpy(i1.pMappedData, "block", 6);
    std::memcpy(i2.pMappedData, "own", 4);
    EXPECT_STREQ(fake.memory.at(i1.deviceMemory).bytes + i1.offset, "block");
    EXPECT_STREQ(fake.memory.at(i2.deviceMemory).bytes, "own");
    // Dedicated objects count as blocks too: one shared block and two of their own.
    EXPECT_EQ(statistics().total.statistics.blockCount, 3u);
    vmaDestroyBuffer(allocator, flagged, a2);
    vmaDestroyBuffer(allocator, big, a3);
    // Dedicated memory goes back to the device as soon as its buffer is destroyed; the shared
    // block remains, as the small buffer is still in it.
    EXPECT_EQ(fake.liveMemoryObjects(), 1u);
    vmaDestroyBuffer(allocator, small, a1);
}

// Defragmentation over 8 MiB blocks of 1 MiB buffers, owned as the backend
// owns its resources (user data set). The caller's part of each move is
// played here: the destination takes the owner, the source is freed.
class FakeDefragmentationTest : public FakeAllocatorTest {
protected:
    struct Placed {
        VkBuffer buffer;
        VmaAllocation allocation;
    };

    // Each buffer takes 1 MiB, so eight fill a block. The user data set here is the address of the
    // local variable and serves only as a non-null mark; the tests set it again once the elements
    // of placedBuffers have their final places.
    Placed place(VmaAllocationCreateFlags flags = 0) {
        Placed placed{};
        EXPECT_EQ(buffer(1 << 20, VMA_MEMORY_USAGE_GPU_ONLY, flags, &placed.buffer, &placed.allocation, nullptr),
                  VK_SUCCESS);
        vmaSetAllocationUserData(allocator, placed.allocation, &placed);
        return placed;
    }

    // Asks the allocator anew on each call, so the same helper shows where a buffer lies before
    // and after defragmentation.
    VkDeviceMemory memoryOf(VmaAllocation allocation) {
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(allocator, allocation, &info);
        return info.deviceMemory;
    }

    // Runs passes until none is left; returns the moves of each pass.
    std::vector<std::vector<VmaDefragmentationMove>> defragment(uint32_t maxAllocations,
                                                                VmaDefragmentationStats& stats) {
        // The zero leaves the bytes per pass unlimited, and a maxAllocations of 0 does the same
        // for the number of moves.
        const VmaDefragmentationInfo info{VMA_DEFRAGMENTATION_FLAG_ALGORITHM_FULL_BIT, nullptr, 0, maxAllocations};
        VmaDefragmentationContext context = nullptr;
        EXPECT_EQ(vmaBeginDefragmentation(allocator, &info, &context), VK_SUCCESS);
        std::vector<std::vector<VmaDefragmentationMove>> passes;
        VmaDefragmentationPassMoveInfo pass{};
        // VK_INCOMPLETE means that the pass holds moves to carry out; another result ends the
        // loop.
        while (vmaBeginDefragmentationPass(allocator, context, &pass) == VK_INCOMPLETE) {
            // Copied, because the moves are read again after the pass has ended and are returned
            // to the test.
            passes.emplace_back(pass.pMoves, pass.pMoves + pass.moveCount);
            for (const VmaDefragmentationMove& move : passes.back())
                for (Placed& placed : placedBuffers)
                    if (placed.allocation == move.srcAllocation) {
                        // The destination allocation stays in use from here on and the source is
                        // only freed later. The destination needs its owner set as well, since an
                        // allocation without one is not planned for moving.
                        placed.allocation = move.dstTmpAllocation;
                        vmaSetAllocationUserData(allocator, placed.allocation, &placed);
                    }
            vmaEndDefragmentationPass(allocator, context, &pass);
            for (const VmaDefragmentationMove& move : passes.back())
                vmaFreeMemory(allocator, move.srcAllocation);
            // A planner that never finishes fails the test instead of hanging it. EXPECT_LT does
            // not leave the function, so the break is needed as well, and the context is still
            // ended below.
            EXPECT_LT(passes.size(), 100u);
            if (passes.size() >= 100)
                break;
        }
        vmaEndDefragmentation(allocator, context, &stats);
        return passes;
    }

    // The memory has to be freed before the base class destroys the allocator and counts what is
    // left.
    void TearDown() override {
        for (Placed& placed : placedBuffers)
            vmaFreeMemory(allocator, placed.allocation);
        FakeAllocatorTest::TearDown();
    }

    // The user data points at these elements, so adding or erasing one makes it stale and it has
    // to be set again for the whole vector.
    std::vector<Placed> placedBuffers;
};

// Three blocks: the first full, the second keeping 1 MiB, the third 4 MiB.
// The second is the sparse one: its buffer moves into the third (the
// fullest with room) and the second block is released; the first keeps all
// it has, and nothing moves twice.
TEST_F(FakeDefragmentationTest, ASparseBlockEmptiesIntoTheFullestWithRoomAndIsReleased) {
    fake.useSingleCoherentType(smallHeap);
    create();
    // Buffers 0 to 7 fill the first block, 8 to 15 the second, and 16 to 19 half of the third.
    for (uint32_t i = 0; i < 20; ++i)
        placedBuffers.push_back(place());
    const VkDeviceMemory first = memoryOf(placedBuffers[0].allocation);
    const VkDeviceMemory second = memoryOf(placedBuffers[8].allocation);
    const VkDeviceMemory third = memoryOf(placedBuffers[16].allocation);
    ASSERT_EQ(memoryOf(placedBuffers[7].allocation), first);
    ASSERT_EQ(memoryOf(placedBuffers[15].allocation), second);
    ASSERT_NE(third, second);
    for (uint32_t i = 8; i < 15; ++i)
        vmaFreeMemory(allocator, placedBuffers[i].allocation);
    // The end of the range is exclusive, so buffer 15 survives and moves to index 8; the buffers
    // of the third block follow at 9 to 12.
    placedBuffers.erase(placedBuffers.begin() + 8, placedBuffers.begin() + 15);
    for (Placed& placed : placedBuffers)
        vmaSetAllocationUserData(allocator, placed.allocation, &placed);
    EXPECT_EQ(statistics().total.statistics.blockCount, 3u);

    VmaDefragmentationStats stats{};
    const auto passes = defragment(0, stats);
    ASSERT_EQ(passes.size(), 1u);
    ASSERT_EQ(passes[0].size(), 1u);
    EXPECT_EQ(memoryOf(placedBuffers[8].allocation), third); // the former buffer 15
    EXPECT_EQ(stats.allocationsMoved, 1u);
    EXPECT_EQ(stats.bytesMoved, 1u << 20);
    EXPECT_EQ(stats.deviceMemoryBlocksFreed, 1u);
    EXPECT_EQ(stats.bytesFreed, smallHeapBlock);
    EXPECT_EQ(statistics().total.statistics.blockCount, 2u);
    // The block is gone from the device as well, not just from the allocator's statistics.
    EXPECT_EQ(fake.memory.count(second), 0u);
    EXPECT_EQ(memoryOf(placedBuffers[0].allocation), first);
}

// What must not move keeps its block: an allocation mapped for its owner,
// or one without an owner, is never planned; the pass limit spreads the
// moves of one block over passes.
TEST_F(FakeDefragmentationTest, PinnedAllocationsKeepTheirBlockAndPassLimitsSpreadTheMoves) {
    fake.useSingleCoherentType(smallHeap);
    create();
    for (uint32_t i = 0; i < 16; ++i)
        placedBuffers.push_back(place());
    placedBuffers.push_back(place(VMA_ALLOCATION_CREATE_MAPPED_BIT)); // alone in a third block
    const VkDeviceMemory first = memoryOf(placedBuffers[0].allocation);
    const VkDeviceMemory second = memoryOf(placedBuffers[8].allocation);
    const VkDeviceMemory pinned = memoryOf(placedBuffers[16].allocation);
    ASSERT_NE(pinned, second);
    // The first block keeps 6 MiB, the second 2 MiB, the third 1 MiB.
    for (uint32_t i : {13u, 12u, 11u, 10u, 9u, 8u, 1u, 0u}) {
        vmaFreeMemory(allocator, placedBuffers[i].allocation);
        placedBuffers.erase(placedBuffers.begin() + i);
    }
    for (Placed& placed : placedBuffers)
        vmaSetAllocationUserData(allocator, placed.allocation, &placed);
    Placed& unowned = placedBuffers[6];
    ASSERT_EQ(memoryOf(unowned.allocation), second);
    vmaSetAllocationUserData(allocator, unowned.allocation, nullptr);
    VmaDefragmentationStats stats{};
    // One allocation that cannot move keeps the second block alive, so its movable neighbour is
    // not moved either: that would release nothing.
    EXPECT_TRUE(defragment(0, stats).empty());
    EXPECT_EQ(stats.allocationsMoved, 0u);
    EXPECT_EQ(stats.deviceMemoryBlocksFreed, 0u);
    EXPECT_EQ(statistics().total.statistics.blockCount, 3u);

    vmaSetAllocationUserData(allocator, unowned.allocation, &unowned);
    // With an owner again, both buffers of the second block can move. At one move per pass this
    // takes two passes, and they fill the 2 MiB free in the first block exactly.
    const auto passes = defragment(1, stats);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].size(), 1u);
    EXPECT_EQ(passes[1].size(), 1u);
    EXPECT_EQ(stats.allocationsMoved, 2u);
    EXPECT_EQ(stats.deviceMemoryBlocksFreed, 1u);
    EXPECT_EQ(statistics().total.statistics.blockCount, 2u);
    for (const Placed& placed : placedBuffers)
        EXPECT_EQ(memoryOf(placed.allocation), &placed == &placedBuffers.back() ? pinned : first);
}

TEST_F(FakeAllocatorTest, ATypeOutOfMemoryGivesWayToTheNextAcceptableOne) {
    VkPhysicalDeviceMemoryProperties& p = fake.memoryProperties;
    p.memoryTypeCount = 2;
    p.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    p.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0};
    p.memoryHeaps[0].size = smallHeap;
    // One bit per memory type: 1 makes type 0 fail, and 3 below makes types 0 and 1 fail.
    fake.failingTypeBits = 1;
    create();
    VkBuffer b;
    VmaAllocation a;
    VmaAllocationInfo info;
    ASSERT_EQ(buffer(1000, VMA_MEMORY_USAGE_GPU_ONLY, 0, &b, &a, &info), VK_SUCCESS);
    EXPECT_EQ(info.memoryType, 1u);
    vmaDestroyBuffer(allocator, b, a);

    // Dedicated memory (the kept empty block is too small): both types fail.
    fake.failingTypeBits = 3;
    EXPECT_EQ(buffer(smallHeapBlock, VMA_MEMORY_USAGE_GPU_ONLY, 0, &b, &a, &info), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // Both variables still held the handles of the destroyed buffer, so null here shows that the
    // failing call resets its outputs.
    EXPECT_EQ(b, VK_NULL_HANDLE);
    EXPECT_EQ(a, nullptr);
    EXPECT_TRUE(fake.buffers.empty()); // the buffer made before the failure is gone
}

TEST_F(FakeAllocatorTest, FailedBlockFallsBackToSmallerBlocks) {
    fake.useSingleCoherentType(smallHeap);
    fake.maxAllocationSize = smallHeapBlock / 4;
    create();
    VkBuffer b;
    VmaAllocation a;
    VmaAllocationInfo info;
    ASSERT_EQ(buffer(4096, VMA_MEMORY_USAGE_GPU_ONLY, 0, &b, &a, &info), VK_SUCCESS);
    // Blocks of 8 MiB are refused under a limit of 2 MiB. The allocator settles on the largest
    // size allowed and does not shrink to the 4096 bytes requested.
    EXPECT_EQ(fake.memory.at(info.deviceMemory).size, smallHeapBlock / 4);
    vmaDestroyBuffer(allocator, b, a);
}

TEST_F(FakeAllocatorTest, NonCoherentRangesAreFlushedAlignedAndClamped) {
    VkPhysicalDeviceMemoryProperties& p = fake.memoryProperties;
    p.memoryTypeCount = 3;
    p.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    // Host visible without the coherent bit, so the ranges of this type need explicit flushes and
    // invalidations. The readback buffer is expected here and the staging buffer in the coherent
    // type 2.
    p.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 0};
    p.memoryTypes[2] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0};
    p.memoryHeaps[0].size = smallHeap;
    fake.limits.nonCoherentAtomSize = 64;
    create();
    VkBuffer readback, staging;
    VmaAllocation a1, a2;
    VmaAllocationInfo i1, i2;
    // A dedicated 1000-byte object: its end is not a multiple of the atom.
    ASSERT_EQ(buffer(1000, VMA_MEMORY_USAGE_GPU_TO_CPU,
                     VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT, &readback, &a1, &i1),
              VK_SUCCESS);
    ASSERT_EQ(i1.memoryType, 1u);
    ASSERT_EQ(buffer(1000, VMA_MEMORY_USAGE_CPU_ONLY, VMA_ALLOCATION_CREATE_MAPPED_BIT, &staging, &a2, &i2), VK_SUCCESS);
    ASSERT_EQ(i2.memoryType, 2u);

    // The start rounds down and the end up to the 64-byte atom: 100 to 110 becomes 64 to 128.
    EXPECT_EQ(invalidateMemoryRange(allocator, i1.memoryType, i1.deviceMemory, 100, 10), VK_SUCCESS);
    // The start 950 rounds down to 896. The end would round up to 1024, past the object, so it
    // stops at 1000 and leaves 104 bytes. Vulkan accepts a size that is no multiple of the atom
    // only if the range ends with the memory object.
    EXPECT_EQ(vmaFlushAllocation(allocator, a1, 950, VK_WHOLE_SIZE), VK_SUCCESS);
    // In the same way 990 rounds down to 960, and the end at 1000 leaves 40 bytes.
    EXPECT_EQ(flushMemoryRange(allocator, i1.memoryType, i1.deviceMemory, 990, 10), VK_SUCCESS);
    ASSERT_EQ(fake.invalidatedRanges.size(), 1u);
    EXPECT_EQ(fake.invalidatedRanges[0].memory, i1.deviceMemory);
    EXPECT_EQ(fake.invalidatedRanges[0].offset, 64u);
    EXPECT_EQ(fake.invalidatedRanges[0].size, 64u);
    ASSERT_EQ(fake.flushedRanges.size(), 2u);
    EXPECT_EQ(fake.flushedRanges[0].offset, 896u);
    EXPECT_EQ(fake.flushedRanges[0].size, 104u);
    EXPECT_EQ(fake.flushedRanges[1].offset, 960u);
    EXPECT_EQ(fake.flushedRanges[1].size, 40u);

    // Coherent memory is never flushed; unknown memory is refused.
    EXPECT_EQ(flushMemoryRange(allocator, i2.memoryType, i2.deviceMemory, 0, 10), VK_SUCCESS);
    EXPECT_EQ(fake.flushedRanges.size(), 2u);
    // The handle was never allocated. Type 1 is the non-coherent one, so the request cannot be
    // answered as one that needs no flush.
    EXPECT_EQ(flushMemoryRange(allocator, 1, reinterpret_cast<VkDeviceMemory>(uintptr_t{8}), 0, 10),
              VK_ERROR_MEMORY_MAP_FAILED);
    vmaDestroyBuffer(allocator, readback, a1);
    vmaDestroyBuffer(allocator, staging, a2);
}

TEST_F(FakeAllocatorTest, RawMemoryUserDataAndDeviceAddressFlag) {
    fake.useSingleCoherentType(smallHeap);
    create(VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT);
    // Size 1 MiB, alignment 64 KiB, and a type mask that allows type 0 only.
    const VkMemoryRequirements requirements{65536 * 16, 65536, 1};
    VmaAllocationCreateInfo createInfo;
    createInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    int tag = 0;
    createInfo.pUserData = &tag;
    VmaAllocation allocation;
    VmaAllocationInfo info;
    ASSERT_EQ(vmaAllocateMemory(allocator, &requirements, &createInfo, &allocation, &info), VK_SUCCESS);
    EXPECT_EQ(info.offset % 65536, 0u);
    EXPECT_EQ(info.pUserData, &tag);
    vmaSetAllocationUserData(allocator, allocation, nullptr);
    // The info struct is a copy, so it has to be fetched again to show the changed user data.
    vmaGetAllocationInfo(allocator, allocation, &info);
    EXPECT_EQ(info.pUserData, nullptr);
    ASSERT_EQ(fake.allocateFlags.size(), 1u);
    EXPECT_EQ(fake.allocateFlags[0], VkMemoryAllocateFlags(VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT));
    vmaFreeMemory(allocator, allocation);
    vmaFreeMemory(allocator, nullptr);

    uint32_t type = 7;
    createInfo.usage = VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED;
    // The mask allows all types, so the refusal comes from the usage: the single type offers no
    // lazily allocated memory. Allocating then fails with the same code.
    EXPECT_EQ(vmaFindMemoryTypeIndex(allocator, ~0u, &createInfo, &type), VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_EQ(vmaAllocateMemory(allocator, &requirements, &createInfo, &allocation, &info),
              VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_EQ(allocation, nullptr);
}

TEST_F(FakeAllocatorTest, WithoutTheAddressFlagNoChainIsGiven) {
    fake.useSingleCoherentType(smallHeap);
    create();
    VkBuffer b;
    VmaAllocation a;
    VmaAllocationInfo info;
    ASSERT_EQ(buffer(64, VMA_MEMORY_USAGE_GPU_ONLY, 0, &b, &a, &info), VK_SUCCESS);
    ASSERT_EQ(fake.allocateFlags.size(), 1u);
    // The fake adds one entry for each allocation, and it is 0 if no flags were chained to the
    // request.
    EXPECT_EQ(fake.allocateFlags[0], 0u);
    vmaDestroyBuffer(allocator, b, a);
}

// There is only one memory type here, so different blocks can come only from the allocator keeping
// the two kinds apart. Buffers and optimally tiled images in one memory object would have to
// respect bufferImageGranularity.
TEST_F(FakeAllocatorTest, ImagesAndBuffersNeverShareABlock) {
    fake.useSingleCoherentType(smallHeap);
    create();
    VkBuffer b;
    VmaAllocation a1, a2;
    VmaAllocationInfo i1, i2;
    ASSERT_EQ(buffer(64, VMA_MEMORY_USAGE_GPU_ONLY, 0, &b, &a1, &i1), VK_SUCCESS);
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    VmaAllocationCreateInfo createInfo;
    createInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    VkImage image;
    ASSERT_EQ(vmaCreateImage(allocator, &imageInfo, &createInfo, &image, &a2, &i2), VK_SUCCESS);
    EXPECT_NE(i1.deviceMemory, i2.deviceMemory);
    EXPECT_EQ(fake.bindings.at(reinterpret_cast<uint64_t>(image)), std::make_pair(i2.deviceMemory, i2.offset));
    vmaDestroyImage(allocator, image, a2);
    vmaDestroyBuffer(allocator, b, a1);
    EXPECT_TRUE(fake.images.empty());
}

} // namespace
} // namespace korvalith::render::vulkan

namespace korvalith::render::vulkan {
namespace {

TEST_F(FakeAllocatorTest, ALoaderWithoutTheMemoryEntryPointsGivesNoMemory) {
    fake.useSingleCoherentType(smallHeap);
    create();
    // The entry points are global pointers, so they are saved and put back for the teardown and
    // later tests. The checks in between are EXPECT and not ASSERT, as an early return would skip
    // the restore.
    const PFN_vkAllocateMemory allocate = vkAllocateMemory;
    vkAllocateMemory = nullptr;
    VkBuffer b;
    VmaAllocation a;
    VmaAllocationInfo info;
    // The allocator already exists, so the missing function shows only when memory is needed; the
    // buffer made before that must be destroyed again.
    EXPECT_EQ(buffer(64, VMA_MEMORY_USAGE_GPU_ONLY, 0, &b, &a, &info), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(b, VK_NULL_HANDLE);
    EXPECT_TRUE(fake.buffers.empty());
    vkAllocateMemory = allocate;

    const PFN_vkGetPhysicalDeviceProperties properties = vkGetPhysicalDeviceProperties;
    vkGetPhysicalDeviceProperties = nullptr;
    const VmaAllocatorCreateInfo createInfo{0, test::FakeVulkanDevice::physicalDevice(),
                                            test::FakeVulkanDevice::device(), nullptr, VK_NULL_HANDLE,
                                            VK_API_VERSION_1_1};
    // Starts as a non-null value, so the null check below proves that the failing call wrote its
    // output.
    VmaAllocator second = reinterpret_cast<VmaAllocator>(uintptr_t{1});
    EXPECT_EQ(vmaCreateAllocator(&createInfo, &second), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(second, nullptr);
    vkGetPhysicalDeviceProperties = properties;
}

} // namespace
} // namespace korvalith::render::vulkan
