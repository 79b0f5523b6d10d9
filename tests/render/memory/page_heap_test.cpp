#include "memory/memory_fixture.h"

#include <thread>
#include <vector>

namespace korvalith::render::test {
namespace {

using PageHeap = MemoryModuleTest;

constexpr uint64_t MiB = uint64_t{1} << 20;

std::vector<FreePageBlock> onlyTopBlock() { return {{smallTopOrder, 0}}; }

uint64_t offsetOf(const void* block) {
    return static_cast<uint64_t>(static_cast<const char*>(block) - pageHeapBase());
}

struct OrderCase {
    uint64_t size;
    uint32_t order;
};

// On a fresh heap the first block sits at offset 0 and a following 1-byte
// block right after it, so the distance shows the first block's size.
TEST_F(PageHeap, RequestsRoundUpToBuddyOrders) {
    const OrderCase cases[] = {
        {1, 0}, {4 * MiB, 0}, {4 * MiB + 1, 1}, {8 * MiB, 1}, {8 * MiB + 1, 2}, {20 * MiB, 3}, {64 * MiB, 4},
    };
    for (const auto& c : cases) {
        const uint64_t tag = pages().newPageTag();
        void* first = pages().allocTaggedPages(tag, c.size);
        ASSERT_NE(first, nullptr) << c.size;
        EXPECT_EQ(offsetOf(first), 0u) << c.size;
        if (c.order < smallTopOrder) {
            void* next = pages().allocTaggedPages(tag, 1);
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(offsetOf(next), (4 * MiB) << c.order) << c.size;
        }
        pages().freeTaggedPages(tag);
        EXPECT_EQ(pageHeapFreeBlocks(), onlyTopBlock()) << c.size;
    }
}

TEST_F(PageHeap, ZeroOversizedAndExhaustedRequestsGiveNull) {
    const uint64_t tag = pages().newPageTag();
    EXPECT_EQ(pages().allocTaggedPages(tag, 0), nullptr);
    EXPECT_EQ(pages().allocTaggedPages(tag, smallReservation + 1), nullptr);
    for (int i = 0; i < 16; ++i)
        ASSERT_NE(pages().allocTaggedPages(tag, 1), nullptr) << i;
    EXPECT_EQ(pages().allocTaggedPages(tag, 1), nullptr);
    pages().freeTaggedPages(tag);
    pages().freeTaggedPages(tag); // unknown now: ignored
    EXPECT_NE(pages().allocTaggedPages(tag, smallReservation), nullptr);
    pages().freeTaggedPages(tag);
}

TEST_F(PageHeap, BlocksComeLowestFirstAndMergeBackAcrossTags) {
    const uint64_t a = pages().newPageTag();
    const uint64_t b = pages().newPageTag();
    EXPECT_EQ(b, a + 1);
    void* a0 = pages().allocTaggedPages(a, 1);
    void* b0 = pages().allocTaggedPages(b, 1);
    void* a1 = pages().allocTaggedPages(a, 1);
    EXPECT_EQ(offsetOf(a0), 0u);
    EXPECT_EQ(offsetOf(b0), 4 * MiB);
    EXPECT_EQ(offsetOf(a1), 8 * MiB);
    pages().freeTaggedPages(a);
    // b's block at 4 MiB keeps offset 0 from merging; a1 merged with the
    // rest of its split.
    EXPECT_EQ(pageHeapFreeBlocks(),
              (std::vector<FreePageBlock>{{0, 0}, {1, 8 * MiB}, {2, 16 * MiB}, {3, 32 * MiB}}));
    pages().freeTaggedPages(b);
    EXPECT_EQ(pageHeapFreeBlocks(), onlyTopBlock());
}

// The default reservation: after freeTaggedPages the heap is again one
// order-15 block of 128 GiB.
TEST_F(PageHeap, FullReservationMergesBackToOneOrder15Block) {
    unload();
    load(false, defaultPageHeapReservation);
    const uint64_t tag = pages().newPageTag();
    void* first = pages().allocTaggedPages(tag, 1);
    // Under valgrind or a `ulimit -v` the 128 GiB of address space are
    // refused; the small-reservation tests above cover the same heap there.
    if (!first)
        GTEST_SKIP() << "the system refused a 128 GiB reservation";
    void* second = pages().allocTaggedPages(tag, 1);
    EXPECT_EQ(offsetOf(second), 4 * MiB);
    EXPECT_EQ(pageHeapFreeBlocks().size(), 14u); // one free block of each order 1 to 14
    pages().freeTaggedPages(tag);
    EXPECT_EQ(pageHeapFreeBlocks(), (std::vector<FreePageBlock>{{15, 0}}));
}

TEST_F(PageHeap, UnloadForgetsEveryBlock) {
    const uint64_t tag = pages().newPageTag();
    ASSERT_NE(pages().allocTaggedPages(tag, 5 * MiB), nullptr);
    unload();
    EXPECT_EQ(pageHeapBase(), nullptr);
    EXPECT_TRUE(pageHeapFreeBlocks().empty());
    load(false);
    EXPECT_GT(pages().newPageTag(), tag); // the tag counter only grows
    void* block = pages().allocTaggedPages(tag, 1);
    EXPECT_EQ(offsetOf(block), 0u);
    pages().freeTaggedPages(tag); // the old chain is gone: only the new block returns
    EXPECT_EQ(pageHeapFreeBlocks(), onlyTopBlock());
}

TEST(PageHeapReservation, OnlyPowersOfTwoFrom4MiBTo128GiB) {
    EXPECT_FALSE(setPageHeapReservation(0));
    EXPECT_FALSE(setPageHeapReservation(2 * MiB));
    EXPECT_FALSE(setPageHeapReservation(12 * MiB));
    EXPECT_FALSE(setPageHeapReservation(defaultPageHeapReservation * 2));
    EXPECT_TRUE(setPageHeapReservation(4 * MiB));
    EXPECT_TRUE(setPageHeapReservation(defaultPageHeapReservation));
}

TEST_F(PageHeap, LinearAllocatorBumpsWithinOneBlockUntilReset) {
    QVRLinearAllocator linear{};
    memory->linearAllocatorFactory->initLinearAllocator(&linear);
    EXPECT_EQ(linear.userData, static_cast<void*>(linear.state));
    EXPECT_EQ(linear.state[0], 0u);
    auto* first = static_cast<char*>(linear.alloc(linear.userData, 100, 16));
    auto* second = static_cast<char*>(linear.alloc(linear.userData, 100, 16));
    EXPECT_EQ(offsetOf(first), 0u);
    EXPECT_EQ(second, first + 112);
    EXPECT_EQ(linear.state[2], 4 * MiB - 212);

    // Growing the last allocation in place, then shrinking it.
    EXPECT_EQ(linear.realloc(linear.userData, second, 100, 1000), second);
    EXPECT_EQ(linear.state[2], 4 * MiB - 1112);
    EXPECT_EQ(linear.realloc(linear.userData, second, 1000, 10), second);
    EXPECT_EQ(linear.state[2], 4 * MiB - 122);
    // Growing an earlier one moves it, with its bytes.
    first[0] = 42;
    auto* moved = static_cast<char*>(linear.realloc(linear.userData, first, 100, 200));
    EXPECT_GT(moved, second);
    EXPECT_EQ(moved[0], 42);
    EXPECT_EQ(linear.realloc(linear.userData, first, 100, 0), nullptr);
    EXPECT_EQ(linear.alloc(linear.userData, 8, 3), nullptr);

    // A request larger than a block takes a whole block of its own.
    void* large = linear.alloc(linear.userData, 5 * MiB, 16);
    EXPECT_EQ(offsetOf(large), 8 * MiB);
    EXPECT_EQ(linear.state[2], 8 * MiB - 5 * MiB);

    linear.resetLinearAllocator(&linear);
    EXPECT_EQ(linear.state[0], 0u);
    EXPECT_EQ(linear.state[2], 0u);
    EXPECT_EQ(pageHeapFreeBlocks(), onlyTopBlock());
    EXPECT_NE(linear.alloc(linear.userData, 100, 16), nullptr);
    EXPECT_EQ(linear.state[2], 4 * MiB - 100);
    linear.resetLinearAllocator(&linear);
}

// Threads take and return page blocks and run linear allocators at once;
// the ThreadSanitizer tree checks the page heap's lock.
TEST_F(PageHeap, ThreadsShareTheHeap) {
    constexpr int threadCount = 8;
    std::vector<std::thread> threads;
    std::vector<int> failures(threadCount, 0);
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([this, t, &failures] {
            for (int round = 0; round < 200; ++round) {
                const uint64_t tag = pages().newPageTag();
                auto* block = static_cast<char*>(pages().allocTaggedPages(tag, 1));
                if (!block) {
                    ++failures[t];
                    continue;
                }
                block[0] = static_cast<char>(t);
                block[4 * MiB - 1] = static_cast<char>(round);
                pages().freeTaggedPages(tag);
                QVRLinearAllocator linear{};
                memory->linearAllocatorFactory->initLinearAllocator(&linear);
                auto* bytes = static_cast<char*>(linear.alloc(linear.userData, 1000, 64));
                if (bytes)
                    bytes[999] = 1;
                else
                    ++failures[t];
                linear.resetLinearAllocator(&linear);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(threadCount, 0));
    EXPECT_EQ(pageHeapFreeBlocks(), onlyTopBlock());
}

} // namespace
} // namespace korvalith::render::test
