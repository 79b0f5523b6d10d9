// Large blocks kept between links: which requests a kept block serves, the
// bound on what is kept, and blocks that grow in place.
#include "linker/aligned_block.h"
#include "linker/block_cache.h"
#include "linker/kept_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker;

// Checks a store that keeps large freed blocks and hands them to later requests, first through its
// own calls and then through the block and vector types that draw on it. Its state is shared by
// the whole process, so it is emptied before and after each test; a leftover block could serve a
// request or upset the byte counts. keptBytes() counts only blocks waiting in the store, so it
// falls when one is handed out and rises again on release.
class BlockCacheTest : public ::testing::Test {
protected:
    void SetUp() override { block_cache::clear(); }
    void TearDown() override { block_cache::clear(); }
};

TEST_F(BlockCacheTest, AKeptBlockServesRequestsFromHalfItsSizeUp) {
    constexpr uint64_t kept = uint64_t(1) << 20;
    struct Case {
        uint64_t request;
        bool served;
    };
    for (const Case& c : {Case{kept, true}, Case{kept / 2, true}, Case{kept / 2 - 64, false}, Case{kept + 64, false}}) {
        SCOPED_TRACE(c.request);
        // The case before left its blocks in the store, and they could serve this one.
        block_cache::clear();
        uint64_t bytes = 0;
        void* block = block_cache::allocate(kept, bytes);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(bytes, kept);
        block_cache::release(block, bytes);
        EXPECT_EQ(block_cache::keptBytes(), kept);

        uint64_t servedBytes = 0;
        void* served = block_cache::allocate(c.request, servedBytes);
        ASSERT_NE(served, nullptr);
        // In the refused cases the kept block is still held, so a new allocation cannot have its
        // address.
        EXPECT_EQ(served == block, c.served);
        EXPECT_GE(servedBytes, c.request);
        EXPECT_EQ(block_cache::keptBytes(), c.served ? 0 : kept);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(served) % block_cache::kAlignment, 0u);
        // Released with the size handed back, not the size asked for: a request for half may hold
        // the whole 1 MiB block.
        block_cache::release(served, servedBytes);
    }
}

TEST_F(BlockCacheTest, SmallAndOversizedBlocksAreNotKept) {
    for (const uint64_t size : {block_cache::kMinBytes - 64, block_cache::kMaxBytes + 64}) {
        uint64_t bytes = 0;
        void* block = block_cache::allocate(size, bytes);
        ASSERT_NE(block, nullptr);
        block_cache::release(block, bytes);
        EXPECT_EQ(block_cache::keptBytes(), 0u) << size;
    }
}

TEST_F(BlockCacheTest, WhatIsKeptStaysWithinItsBoundsOldestFreedFirst) {
    // Four blocks of this size fill the byte limit exactly, so the fifth and sixth releases each
    // push one out.
    constexpr uint64_t size = block_cache::kMaxBytes / 4;
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i) {
        uint64_t bytes = 0;
        blocks.push_back(block_cache::allocate(size, bytes));
        ASSERT_NE(blocks.back(), nullptr);
    }
    for (void* block : blocks) block_cache::release(block, size);
    EXPECT_EQ(block_cache::keptBytes(), 4 * size);
    // The two released first made room for the last two.
    uint64_t bytes = 0;
    std::vector<void*> served;
    for (int i = 0; i < 4; ++i) served.push_back(block_cache::allocate(size, bytes));
    // Looks only for membership, since the order in which kept blocks are served is not part of
    // the rule.
    for (int i = 0; i < 4; ++i) EXPECT_NE(std::find(served.begin(), served.end(), blocks[2 + i]), served.end()) << i;
    for (void* block : served) block_cache::release(block, size);

    std::vector<void*> many;
    // All are allocated before any is released; otherwise a freed block would serve the next
    // request and the entry limit would not be reached.
    for (uint32_t i = 0; i < block_cache::kEntries + 4; ++i) many.push_back(block_cache::allocate(block_cache::kMinBytes, bytes));
    for (void* block : many) block_cache::release(block, block_cache::kMinBytes);
    // The large blocks went first, then the oldest small ones.
    EXPECT_EQ(block_cache::keptBytes(), uint64_t(block_cache::kEntries) * block_cache::kMinBytes);
}

TEST_F(BlockCacheTest, ABlockGrowsInPlaceWithinItsAllocationKeepingItsBytes) {
    {
        AlignedBlock large(uint64_t(1) << 20);
    } // kept on release
    // 600 KiB lies between half of the kept block and its full size.
    AlignedBlock block(uint64_t(600) << 10); // served by the kept 1 MiB block
    std::memset(block.data(), 0x5A, size_t(block.size()));
    const uint8_t* before = block.data();
    block.grow(uint64_t(1) << 20);
    EXPECT_EQ(block.data(), before);
    EXPECT_EQ(block.size(), uint64_t(1) << 20);
    // The first and last of the original 600 KiB; bytes added by growing are not checked.
    for (uint64_t at : {uint64_t(0), (uint64_t(600) << 10) - 1}) EXPECT_EQ(block.data()[at], 0x5A) << at;
    // One byte more than the allocation holds, so the data may move and only its content is
    // checked.
    block.grow((uint64_t(1) << 20) + 1);
    EXPECT_NE(block.data(), nullptr);
    EXPECT_EQ(block.size(), (uint64_t(1) << 20) + 1);
    for (uint64_t at : {uint64_t(0), (uint64_t(600) << 10) - 1}) EXPECT_EQ(block.data()[at], 0x5A) << at;
}

// A kept vector's large array goes back to the store when the vector is
// freed and serves the next one of about its size; a small one does not.
TEST_F(BlockCacheTest, AKeptVectorsLargeArrayServesTheNextVector) {
    // Makes the array exactly as large as the smallest block kept.
    const size_t count = size_t(block_cache::kMinBytes / sizeof(uint32_t));
    const uint32_t* first = nullptr;
    {
        KeptVector<uint32_t> values(count, 7);
        // Outlives the array and is only compared as an address, never read through.
        first = values.data();
        EXPECT_EQ(block_cache::keptBytes(), 0u);
    }
    EXPECT_EQ(block_cache::keptBytes(), block_cache::kMinBytes);
    KeptVector<uint32_t> next(count, 3);
    EXPECT_EQ(next.data(), first);
    EXPECT_EQ(block_cache::keptBytes(), 0u);
    // The reused array last held 7s, so the constructor must fill it anew.
    EXPECT_TRUE(std::all_of(next.begin(), next.end(), [](uint32_t value) { return value == 3; }));
    { KeptVector<uint32_t> small(16, 1); }
    // next still holds the large array, so anything counted here would be the small one's 64
    // bytes.
    EXPECT_EQ(block_cache::keptBytes(), 0u);
}

} // namespace
} // namespace korvalith::testing
