// Fresh blocks on huge pages, the cache of blocks given back, and mapping
// pages ahead of the stores that fill them.
#include "engine/core/fresh_pages.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace korvalith::engine;

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

bool isHugePageAligned(const void* block) { return (reinterpret_cast<uintptr_t>(block) & (kHugePageBytes - 1)) == 0; }

// Whether each 4 KiB page of [begin, begin + bytes) is mapped.
std::vector<bool> mappedPages(void* begin, uint64_t bytes) {
    std::vector<unsigned char> flags(bytes / 4096);
    EXPECT_EQ(mincore(begin, bytes, flags.data()), 0);
    std::vector<bool> mapped;
    for (unsigned char flag : flags) mapped.push_back((flag & 1) != 0);
    return mapped;
}

} // namespace

TEST(FreshPages, LargeBlocksAreHugePageAlignedAndSmallOnesAsAsked) {
    struct Case {
        uint64_t size, alignment;
        bool hugeAligned;
    };
    for (const Case& c : {Case{kHugePageBytes, 16, true}, Case{3 * kMiB + 64, 64, true},
                          Case{kHugePageBytes - 64, 64, false}, Case{100, 8, false}}) {
        void* block = allocateFreshBlock(c.size, c.alignment);
        ASSERT_NE(block, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u) << c.size;
        if (c.hugeAligned) {
            EXPECT_TRUE(isHugePageAligned(block)) << c.size;
        }
        std::memset(block, 0x5A, c.size); // the whole size is usable
        free(block);
    }
}

TEST(FreshPages, AGivenBackBlockServesRequestsOfItsSizeOnly) {
    FreshBlockCache cache;
    void* block = allocateFreshBlock(6 * kMiB, 64);
    ASSERT_NE(block, nullptr);
    // The allocator may hand out more than was asked (a block from its heap
    // rather than a mapping of its own): the cache goes by the usable size.
    const uint64_t usable = malloc_usable_size(block);
    ASSERT_GE(usable, 6 * kMiB);
    cache.give(block);
    EXPECT_EQ(cache.take(usable + 1, 64), nullptr);     // too small
    EXPECT_EQ(cache.take(usable / 2 - 1, 64), nullptr); // more than twice the request
    EXPECT_EQ(cache.take(kMiB, 64), nullptr);           // nor less than half its size
    // An alignment the block misses: twice its address's lowest set bit.
    const uint64_t address = reinterpret_cast<uintptr_t>(block);
    EXPECT_EQ(cache.take(usable, 2 * (address & (~address + 1))), nullptr);
    EXPECT_EQ(cache.take(usable / 2 + 1, 64), block);
    EXPECT_EQ(cache.take(usable / 2 + 1, 64), nullptr); // taken once
    free(block);

    // Small blocks are freed at once, never kept; a large one not on huge
    // pages is kept as any other.
    for (uint64_t size : {uint64_t(4096), FreshBlockCache::kMinBytes / 2}) {
        cache.give(allocateFreshBlock(size, 64));
        EXPECT_EQ(cache.take(size, 64), nullptr) << size;
    }
    void* megabyte = allocateFreshBlock(kMiB, 64);
    ASSERT_NE(megabyte, nullptr);
    cache.give(megabyte);
    EXPECT_EQ(cache.take(FreshBlockCache::kMinBytes / 2 - 64, 64), nullptr); // below the smallest request served
    EXPECT_EQ(cache.take(kMiB, 64), megabyte);
    free(megabyte);
}

TEST(FreshPages, TheOldestBlocksGoFirstWhenEntriesOrBytesRunOut) {
    FreshBlockCache cache;
    // Sizes far enough apart that each request fits one block only.
    const uint64_t sizes[] = {2 * kMiB, 5 * kMiB, 11 * kMiB, 23 * kMiB, 47 * kMiB};
    void* blocks[5];
    for (uint32_t i = 0; i < 5; ++i) {
        blocks[i] = allocateFreshBlock(sizes[i], 64);
        ASSERT_NE(blocks[i], nullptr);
        cache.give(blocks[i]);
    }
    static_assert(FreshBlockCache::kEntries == 4);
    EXPECT_EQ(cache.take(sizes[0], 64), nullptr); // the oldest made room
    for (uint32_t i = 1; i < 5; ++i) EXPECT_EQ(cache.take(sizes[i], 64), blocks[i]) << i;
    for (uint32_t i = 1; i < 5; ++i) cache.give(blocks[i]);

    // Two blocks over the byte limit: the older leaves; untouched, they
    // cost address space only.
    const uint64_t large = FreshBlockCache::kMaxBytes / 2 + kHugePageBytes;
    void* first = allocateFreshBlock(large, 64);
    void* second = allocateFreshBlock(large, 64);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    cache.give(first);
    cache.give(second);
    EXPECT_EQ(cache.take(large, 64), second);
    EXPECT_EQ(cache.take(large, 64), nullptr);
    free(second);
    cache.clear();
    EXPECT_EQ(cache.take(sizes[1], 64), nullptr);
}

TEST(FreshPages, PrefaultingMapsFreshPagesAndKeepsWrittenOnes) {
    constexpr uint64_t kBytes = 64 * 4096;
    auto* memory = static_cast<uint8_t*>(
        mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(memory, MAP_FAILED);
    // A range starting and ending inside pages: only the pages wholly in it.
    prefaultForWriting(memory + 100, 8 * 4096);
    const std::vector<bool> mapped = mappedPages(memory, kBytes);
#ifdef MADV_POPULATE_WRITE
    EXPECT_FALSE(mapped[0]);
    for (uint32_t page = 1; page < 8; ++page) EXPECT_TRUE(mapped[page]) << page;
#endif
    for (uint32_t page = 8; page < 64; ++page) EXPECT_FALSE(mapped[page]) << page;
    for (uint64_t i = 0; i < 8 * 4096; ++i) ASSERT_EQ(memory[i], 0) << i;

    // Written pages keep their bytes.
    for (uint64_t i = 0; i < kBytes; ++i) memory[i] = uint8_t(i * 7 + 3);
    prefaultForWriting(memory, kBytes);
    for (uint64_t i = 0; i < kBytes; ++i) ASSERT_EQ(memory[i], uint8_t(i * 7 + 3)) << i;
    munmap(memory, kBytes);
}
