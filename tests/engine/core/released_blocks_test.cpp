// A context's store of the blocks of released handles: one list per size
// class, the newest that fit within the byte bound kept. The store reads
// only the blocks' headers, so the blocks here are headers alone with the
// charged sizes they would carry.
#include "engine/core/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace korvalith::engine;

namespace {

constexpr uint64_t kHeader = 32;

struct Blocks {
    std::vector<std::unique_ptr<CachedBlockHeader>> all;

    CachedBlockHeader* make(uint32_t sizeClass, uint64_t totalSize, uint32_t alignmentLog2 = 6) {
        auto header = std::make_unique<CachedBlockHeader>();
        header->totalSize = totalSize;
        header->sizeClass = uint8_t(sizeClass);
        header->alignmentLog2 = uint8_t(alignmentLog2);
        all.push_back(std::move(header));
        return all.back().get();
    }
    CachedBlockHeader* make(uint32_t sizeClass) { return make(sizeClass, (uint64_t(1) << sizeClass) + kHeader); }
};

// Links the blocks into a chain in the order given (the first is newest).
CachedBlockHeader* chainOf(const std::vector<CachedBlockHeader*>& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i]->next = i + 1 < blocks.size() ? blocks[i + 1] : nullptr;
    return blocks.empty() ? nullptr : blocks.front();
}

std::vector<CachedBlockHeader*> listOf(CachedBlockHeader* chain) {
    std::vector<CachedBlockHeader*> blocks;
    for (; chain != nullptr; chain = chain->next) blocks.push_back(chain);
    return blocks;
}

uint64_t total(uint32_t sizeClass) { return (uint64_t(1) << sizeClass) + kHeader; }

} // namespace

TEST(ReleasedBlocks, ATakeFindsTheNewestOfItsClassAmongManyOthers) {
    Blocks blocks;
    ReleasedBlocks store;
    std::vector<CachedBlockHeader*> many;
    for (int i = 0; i < 1000; ++i) many.push_back(blocks.make(10));
    CachedBlockHeader* older = blocks.make(20);
    CachedBlockHeader* wide = blocks.make(20, total(20), 12); // aligned to 4096
    CachedBlockHeader* newer = blocks.make(20);
    EXPECT_EQ(store.keep(chainOf({older})), nullptr);
    EXPECT_EQ(store.keep(chainOf(many)), nullptr);
    EXPECT_EQ(store.keep(chainOf({newer, wide})), nullptr);
    EXPECT_EQ(store.keptBytes(), 1000 * total(10) + 3 * total(20));

    // Of the class and aligned as asked, with the taker's header size.
    EXPECT_EQ(store.take(20, 4096, total(20)), wide);
    EXPECT_EQ(store.take(20, 4096, total(20)), nullptr);
    EXPECT_EQ(store.take(20, 64, total(20) + 32), nullptr); // another header size
    EXPECT_EQ(store.take(20, 64, total(20)), newer);
    EXPECT_EQ(store.take(20, 64, total(20)), older);
    EXPECT_EQ(store.take(20, 64, total(20)), nullptr);
    EXPECT_EQ(store.take(11, 64, total(11)), nullptr);
    EXPECT_EQ(store.take(kBlockSizeClasses, 64, 0), nullptr);
    EXPECT_EQ(store.take(10, 64, total(10)), many.front()); // the newest of its chain
    EXPECT_EQ(store.keptBytes(), 999 * total(10));

    const std::vector<CachedBlockHeader*> rest = listOf(store.takeAll());
    EXPECT_EQ(std::set<CachedBlockHeader*>(rest.begin(), rest.end()),
              std::set<CachedBlockHeader*>(many.begin() + 1, many.end()));
    EXPECT_EQ(store.keptBytes(), 0u);
    EXPECT_EQ(store.take(10, 64, total(10)), nullptr);
}

// Across classes and chains, from the newest on, each block that still fits
// stays; an older small block outlives a newer large one that does not fit.
TEST(ReleasedBlocks, TheNewestThatFitStayAcrossClasses) {
    constexpr uint64_t kHalf = ReleasedBlocks::kMaxBytes / 2;
    const uint32_t halfClass = blockSizeClass(kHalf);
    Blocks blocks;
    ReleasedBlocks store;
    CachedBlockHeader* oldest = blocks.make(halfClass, kHalf + kHeader);
    CachedBlockHeader* small = blocks.make(7);
    CachedBlockHeader* newest = blocks.make(halfClass, kHalf + kHeader);
    CachedBlockHeader* second = blocks.make(halfClass, kHalf + kHeader);
    CachedBlockHeader* tiny = blocks.make(3);
    EXPECT_EQ(store.keep(chainOf({oldest})), nullptr);
    EXPECT_EQ(store.keep(chainOf({small})), nullptr);
    const std::vector<CachedBlockHeader*> dropped = listOf(store.keep(chainOf({newest, second, tiny})));
    EXPECT_EQ(std::set<CachedBlockHeader*>(dropped.begin(), dropped.end()),
              (std::set<CachedBlockHeader*>{second, oldest}));
    EXPECT_EQ(store.keptBytes(), kHalf + kHeader + total(7) + total(3));
    EXPECT_EQ(store.take(halfClass, 64, kHalf + kHeader), newest);
    EXPECT_EQ(store.take(7, 64, total(7)), small);
    EXPECT_EQ(store.take(3, 64, total(3)), tiny);
    EXPECT_EQ(store.keptBytes(), 0u);
    EXPECT_EQ(store.takeAll(), nullptr);
}

// Threads keep and take at once: every block ends up taken, dropped or
// still kept, exactly once, and the bound holds.
TEST(ReleasedBlocks, ThreadsKeepingAndTakingAtOnceLoseNoBlock) {
    constexpr int kThreads = 4, kRounds = 1500;
    constexpr uint64_t kLarge = ReleasedBlocks::kMaxBytes / 6;
    const uint32_t largeClass = blockSizeClass(kLarge);
    ReleasedBlocks store;
    std::vector<Blocks> blocks(kThreads);
    std::vector<std::vector<CachedBlockHeader*>> taken(kThreads), dropped(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int round = 0; round < kRounds; ++round) {
            blocks[t].make(4 + uint32_t(round % 5));
            if (round % 7 == 0) blocks[t].make(largeClass, kLarge + kHeader);
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<CachedBlockHeader*> chain;
            size_t next = 0;
            for (int round = 0; next < blocks[t].all.size(); ++round) {
                chain.clear();
                for (int i = 0; i < 3 && next < blocks[t].all.size(); ++i) chain.push_back(blocks[t].all[next++].get());
                for (CachedBlockHeader* gone : listOf(store.keep(chainOf(chain)))) dropped[t].push_back(gone);
                const uint32_t sizeClass = round % 3 == 0 ? largeClass : 4 + uint32_t(round % 5);
                const uint64_t size = sizeClass == largeClass ? kLarge + kHeader : total(sizeClass);
                if (CachedBlockHeader* header = store.take(sizeClass, 64, size)) taken[t].push_back(header);
                EXPECT_LE(store.keptBytes(), ReleasedBlocks::kMaxBytes);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<CachedBlockHeader*> seen = listOf(store.takeAll());
    for (int t = 0; t < kThreads; ++t) {
        seen.insert(seen.end(), taken[t].begin(), taken[t].end());
        seen.insert(seen.end(), dropped[t].begin(), dropped[t].end());
    }
    std::set<CachedBlockHeader*> expected;
    for (const Blocks& own : blocks)
        for (const auto& header : own.all) expected.insert(header.get());
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_EQ(std::set<CachedBlockHeader*>(seen.begin(), seen.end()), expected);
    EXPECT_EQ(store.keptBytes(), 0u);
}
