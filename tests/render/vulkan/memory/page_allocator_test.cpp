/*
 * Runs the page allocator on VMA over a fake device and checks its handles, its runs and its free
 * lists. A handle holds the block number plus one in its upper 16 bits and the page within the
 * block below, so 0x10001 is page 1 of block 0. Each block has 4096 pages. The fixture creates the
 * allocator pair for every test and, at the end, checks that no device memory is left.
 */
#include "fake_vulkan_device.h"
#include "render/vulkan/memory/page_allocator.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace korvalith::render::vulkan {
namespace {

using test::FakeVulkanDevice;
using PageRunView = QVRVulkanPageAllocator::RunView;

constexpr uint32_t page = 65536;

class PageAllocatorTest : public ::testing::Test {
protected:
    PageAllocatorTest() {
        const VmaAllocatorCreateInfo info{0, FakeVulkanDevice::physicalDevice(), FakeVulkanDevice::device(), nullptr,
                                          VK_NULL_HANDLE, VK_API_VERSION_1_1};
        EXPECT_EQ(vmaCreateAllocator(&info, &allocator), VK_SUCCESS);
        pages = createPageAllocator(allocator);
    }
    // The page allocator goes first because its blocks were allocated through the VMA allocator.
    // Only after both are gone must the fake count no memory objects.
    ~PageAllocatorTest() override {
        destroyPageAllocator(pages);
        vmaDestroyAllocator(allocator);
        EXPECT_EQ(fake.liveMemoryObjects(), 0u);
    }

    // Allocates pages from any memory type. A refusal is reported as a failed expectation and
    // gives 0, a handle that names no block.
    QVRVulkanPageHandle allocate(uint32_t count) {
        const auto handle = pages->allocatePages(page, ~0u, count);
        EXPECT_TRUE(handle.has_value()) << count;
        return handle.value_or(0);
    }

    FakeVulkanDevice fake;
    VmaAllocator allocator = nullptr;
    QVRVulkanPageAllocator* pages = nullptr;
};

TEST_F(PageAllocatorTest, FirstPagesOfBlockZeroThenBlockOne) {
    EXPECT_EQ(allocate(1), 0x10000u);
    EXPECT_EQ(allocate(1), 0x10001u);
    EXPECT_EQ(pages->blockCount(), 1u);
    EXPECT_EQ(pages->block(0).usedPages, 2u);
    // The block's memory: 4096 pages of the given page size, one allocation.
    const VmaAllocationInfo& memory = pages->block(0).allocationInfo;
    ASSERT_NE(memory.deviceMemory, VK_NULL_HANDLE);
    EXPECT_EQ(memory.size, uint64_t{page} * 4096);
    VkDeviceMemory where;
    VkDeviceSize offset;
    ASSERT_TRUE(pages->pageMemory(0x10001, &where, &offset));
    EXPECT_EQ(where, memory.deviceMemory);
    EXPECT_EQ(offset, memory.offset + 65536);
}

// With one page used, block 0 has 4095 left, one too few for a run of 4096. A run does not span
// blocks, so block 1 is opened with a second memory allocation.
TEST_F(PageAllocatorTest, AWholeBlockWhenBlockZeroHasAPageUsedOpensBlockOne) {
    EXPECT_EQ(allocate(1), 0x10000u);
    EXPECT_EQ(allocate(4096), 0x20000u);
    EXPECT_EQ(pages->blockCount(), 2u);
    EXPECT_EQ(fake.allocateCalls, 2u);
}

TEST_F(PageAllocatorTest, CountsOutsideOneToABlockAreRefused) {
    EXPECT_EQ(pages->allocatePages(page, ~0u, 4097), std::nullopt);
    EXPECT_EQ(pages->allocatePages(page, ~0u, 0), std::nullopt);
    // The refusal comes before a block is opened, so a bad count costs no memory.
    EXPECT_EQ(pages->blockCount(), 0u);
}

TEST_F(PageAllocatorTest, FreeingTheMiddleOfARunSplitsIt) {
    const QVRVulkanPageHandle run = allocate(100);
    pages->freePages(run + 10, 10, nullptr);
    // Each view is first page, length and whether the run is free. Together the runs cover the
    // block without gaps: 10 + 10 + 80 + 3996 = 4096.
    const std::vector<PageRunView> expected{{0, 10, false}, {10, 10, true}, {20, 80, false}, {100, 3996, true}};
    EXPECT_EQ(pages->runs(0), expected);
    EXPECT_TRUE(pages->freeListHolds(10, 0, 10));
    EXPECT_EQ(pages->block(0).usedPages, 90u);
}

TEST_F(PageAllocatorTest, AdjacentRunsFreedSeparatelyMerge) {
    const QVRVulkanPageHandle a = allocate(5);
    const QVRVulkanPageHandle b = allocate(7);
    // Without this page the freed runs would also merge with the free tail, and the expected run
    // of 12 pages could not be seen.
    allocate(1); // keeps the tail apart
    pages->freePages(a, 5, nullptr);
    pages->freePages(b, 7, nullptr);
    const std::vector<PageRunView> expected{{0, 12, true}, {12, 1, false}, {13, 4083, true}};
    EXPECT_EQ(pages->runs(0), expected);
    // The arguments are run length, block and first page. After the merge the list must hold the
    // run under its new length 12, and the old entry of length 5 must be gone.
    EXPECT_TRUE(pages->freeListHolds(12, 0, 0));
    EXPECT_FALSE(pages->freeListHolds(5, 0, 0));
}

TEST_F(PageAllocatorTest, OneFreeCoversRunsAllocatedSeparately) {
    const QVRVulkanPageHandle a = allocate(3);
    allocate(4);
    // Seven pages from the first handle cover both runs, 3 + 4, which lie next to each other. The
    // free need not match a single allocation.
    pages->freePages(a, 7, nullptr);
    const std::vector<PageRunView> expected{{0, 4096, true}};
    EXPECT_EQ(pages->runs(0), expected);
    EXPECT_EQ(pages->block(0).usedPages, 0u);
    // Freed without a frame context, the block keeps its memory.
    EXPECT_NE(pages->block(0).allocation, nullptr);
}

TEST_F(PageAllocatorTest, HostileFreesAreIgnored) {
    const QVRVulkanPageHandle a = allocate(3);
    pages->freePages(0, 3, nullptr);
    pages->freePages(0x50000, 3, nullptr);   // no such block
    pages->freePages(a + 4000, 500, nullptr); // past the block, not in use
    pages->freePages(a, 3, nullptr);
    // The second free finds the pages already free, and usedPages must stay at 0 and not wrap
    // below it.
    pages->freePages(a, 3, nullptr); // twice
    const std::vector<PageRunView> expected{{0, 4096, true}};
    EXPECT_EQ(pages->runs(0), expected);
    EXPECT_EQ(pages->block(0).usedPages, 0u);
    VkDeviceMemory memory;
    VkDeviceSize offset;
    EXPECT_FALSE(pages->pageMemory(0x50000, &memory, &offset));
}

// Plays random steps against a model: used holds every page in use, live the pieces that can still
// be freed. Three steps in five allocate, mostly up to 64 pages and one time in eight up to 2000,
// so more than one block is needed.
TEST_F(PageAllocatorTest, RandomAllocationsNeverOverlapAndEveryPageReturns) {
    std::mt19937 random(116);
    std::set<std::pair<uint32_t, uint32_t>> used; // (block, page)
    std::vector<std::pair<QVRVulkanPageHandle, uint32_t>> live;
    for (int step = 0; step < 3000; ++step) {
        if (live.empty() || random() % 5 < 3) {
            const uint32_t count = 1 + (random() % 8 == 0 ? random() % 2000 : random() % 64);
            const QVRVulkanPageHandle handle = allocate(count);
            // Undoes the handle: the upper half less one is the block, the lower half the first
            // page.
            const uint32_t block = (handle >> 16) - 1, first = handle & 0xFFFF;
            ASSERT_LE(first + count, 4096u);
            for (uint32_t p = first; p < first + count; ++p)
                ASSERT_TRUE(used.emplace(block, p).second) << "page " << p << " of block " << block << " twice";
            live.emplace_back(handle, count);
        } else {
            // Free a random piece of a live run: front, back or middle.
            const size_t victim = random() % live.size();
            // A copy, since the entry in live is overwritten below while handle and count are
            // still needed.
            auto [handle, count] = live[victim];
            const uint32_t skip = random() % count;
            const uint32_t length = 1 + random() % (count - skip);
            pages->freePages(handle + skip, length, nullptr);
            const uint32_t block = (handle >> 16) - 1, first = (handle & 0xFFFF) + skip;
            for (uint32_t p = first; p < first + length; ++p)
                used.erase({block, p});
            // The victim is replaced by the last entry, then what remains in front of and behind
            // the freed piece is added as runs of their own. For a run of 100 with skip 10 and
            // length 20, that leaves 10 pages at handle and 70 at handle + 30.
            live[victim] = live.back();
            live.pop_back();
            if (skip)
                live.emplace_back(handle, skip);
            if (skip + length < count)
                live.emplace_back(handle + skip + length, count - skip - length);
        }
        // After every step the blocks' own counts must add up to the pages in the model.
        uint32_t usedPages = 0;
        for (uint32_t b = 0; b < pages->blockCount(); ++b)
            usedPages += pages->block(b).usedPages;
        ASSERT_EQ(usedPages, used.size());
    }
    for (auto [handle, count] : live)
        pages->freePages(handle, count, nullptr);
    for (uint32_t b = 0; b < pages->blockCount(); ++b) {
        const std::vector<PageRunView> whole{{0, 4096, true}};
        EXPECT_EQ(pages->runs(b), whole) << "block " << b;
        EXPECT_TRUE(pages->freeListHolds(4096, b, 0));
    }
    // Makes sure that the steps really went past the first block.
    EXPECT_GE(pages->blockCount(), 2u);
}

} // namespace
} // namespace korvalith::render::vulkan
