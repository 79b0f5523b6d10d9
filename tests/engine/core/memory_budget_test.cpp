// The memory budget, the eviction order of cached results, the host-cache
// protocol, and the slab pool and block cache, against the fake backend
// (which charges each result 2^log2size bytes of pool 0).
#include "engine/core/backend_hooks.h"
#include "engine/core/block_cache.h"
#include "engine/core/compute_job.h"
#include "engine/core/handle.h"
#include "engine/core/slab_pool.h"
#include "tests/engine/core/handle_test_graphs.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace korvalith;
using namespace korvalith::testing;

namespace {

struct EvictLog {
    std::vector<std::string> events;
} evictLog;

void onCacheEvict(KorvalithHandle_*, uint32_t operation, uint32_t node, void*, uint64_t size) {
    evictLog.events.push_back("evict " + std::to_string(operation) + " node " + std::to_string(node) + " " +
                              std::to_string(size));
}
void onBudgetExceeded(KorvalithHandle_*, uint32_t pool) { evictLog.events.push_back("exceeded " + std::to_string(pool)); }

class MemoryBudgetTest : public FakeEngineTest {
protected:
    void SetUp() override {
        FakeEngineTest::SetUp();
        evictLog.events.clear();
        korvalithContextSetCallback(context, KorvalithCallbackSlot_BudgetExceeded,
                                    reinterpret_cast<KorvalithCallbackFn>(onBudgetExceeded));
    }

    void run(KorvalithHandle_* handle) { ASSERT_EQ(korvalithHandleStart(handle, 0), 0u); }
    void switchBudget(KorvalithHandle_* handle, uint64_t cpuBudget) {
        KorvalithHardResources_ block{};
        block.cpuBudget = cpuBudget;
        ASSERT_EQ(korvalithHandleSwitchHard(handle, 1, &block, nullptr, 0), 0u);
    }
    bool cached(KorvalithHandle_* handle, uint32_t node) { return handle->graph.nodes[node].result != nullptr; }
    uint64_t use(KorvalithHandle_* handle) { return handle->caches.budget.use[0]; }
};

// Grey uniforms of log2 size 4, 5 and 6 are charged 512, 2048 and 8192
// bytes; value outputs keep their node's result cached after a job.
struct CachedTrio {
    BuiltBinary binary;
    uint32_t a, b, c, onB, onC;
};

CachedTrio cachedTrio() {
    EngineBinaryBuilder builder;
    CachedTrio trio{};
    trio.a = addUniform(builder, 0.1f, false, 4);
    trio.b = addUniform(builder, 0.2f, false, 5);
    trio.c = addUniform(builder, 0.3f, false, 6);
    trio.onB = addBlend(builder, trio.b, trio.b);
    trio.onC = addBlend(builder, trio.c, trio.c);
    builder.addValueOutput(1, trio.a, KorvalithIOType_Float);
    builder.addValueOutput(2, trio.b, KorvalithIOType_Float);
    builder.addValueOutput(3, trio.c, KorvalithIOType_Float);
    builder.addImageOutput(4, trio.onB, KorvalithPixelFormat_L8);
    builder.addImageOutput(5, trio.onC, KorvalithPixelFormat_L8);
    trio.binary = builder.build();
    return trio;
}

} // namespace

TEST_F(MemoryBudgetTest, WithNoJobQueuedASmallTargetReleasesEverything) {
    const CachedTrio trio = cachedTrio();
    KorvalithHandle_* handle = makeHandle(trio.binary);
    const uint32_t values[] = {0, 1, 2};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, values, 3, 1), 0u);
    run(handle);
    EXPECT_EQ(use(handle), 512u + 2048u + 8192u);
    switchBudget(handle, 4000);
    run(handle);
    EXPECT_EQ(use(handle), 0u);
    EXPECT_FALSE(cached(handle, trio.a) || cached(handle, trio.b) || cached(handle, trio.c));
    // A budget switch does not report what it could not meet; nothing was missed here anyway.
    EXPECT_TRUE(evictLog.events.empty());
}

TEST_F(MemoryBudgetTest, UnneededResultsGoFirstThenTheLastJobsNeeds) {
    const CachedTrio trio = cachedTrio();
    KorvalithHandle_* handle = makeHandle(trio.binary);
    const uint32_t values[] = {0, 1, 2};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, values, 3, 1), 0u);
    run(handle);

    // Job 1 needs b, job 2 needs c; a is needed by nobody.
    // The commands are carried out here without running the jobs, so the
    // switch evicts with both jobs queued.
    const uint32_t first[] = {3}, second[] = {4};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, first, 1, 2), 0u);
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, second, 1, 3), 0u);
    switchBudget(handle, 10240); // only a has to go
    fakeBackend().evaluated.clear();
    {
        std::unique_lock lock(handle->loop.commands.mutex);
        engine::runQueuedCommands(*handle, lock);
    }
    EXPECT_FALSE(cached(handle, trio.a));
    EXPECT_TRUE(cached(handle, trio.b));
    EXPECT_TRUE(cached(handle, trio.c));

    // A tighter budget also drops what only the last job needs; that job
    // then computes it again.
    switchBudget(handle, 2600);
    {
        std::unique_lock lock(handle->loop.commands.mutex);
        engine::runQueuedCommands(*handle, lock);
    }
    EXPECT_TRUE(cached(handle, trio.b));
    EXPECT_FALSE(cached(handle, trio.c));
    EXPECT_EQ(use(handle), 2048u);
    run(handle);
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{trio.onB, trio.c, trio.onC}));
    takeOutput(handle, 3);
    takeOutput(handle, 4);
}

TEST_F(MemoryBudgetTest, WithinAGroupTheCheaperResultPerByteGoesFirst) {
    EngineBinaryBuilder builder;
    const uint32_t cheap = addUniform(builder, 0.1f, false, 6);
    const uint32_t costly = addUniform(builder, 0.2f, false, 6);
    const uint32_t both = addBlend(builder, cheap, costly);
    builder.addValueOutput(1, cheap, KorvalithIOType_Float);
    builder.addValueOutput(2, costly, KorvalithIOType_Float);
    builder.addImageOutput(3, both, KorvalithPixelFormat_L8);
    KorvalithHandle_* handle = makeHandle(builder.build());
    const uint32_t values[] = {0, 1};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, values, 2, 1), 0u);
    run(handle);
    handle->graph.nodes[cheap].cost = 100;
    handle->graph.nodes[costly].cost = 10000;
    // Both are needed by the later job, and dropping one is enough.
    const uint32_t image[] = {2};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, KorvalithHandleFlag_LookAhead, image, 1, 2), 0u);
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, image, 1, 3), 0u);
    switchBudget(handle, 8192);
    {
        std::unique_lock lock(handle->loop.commands.mutex);
        engine::runQueuedCommands(*handle, lock);
    }
    EXPECT_FALSE(cached(handle, cheap));
    EXPECT_TRUE(cached(handle, costly));
    korvalithHandleFlush(handle);
    run(handle);
}

TEST_F(MemoryBudgetTest, ResultsTheCurrentOutputNeedsGoToTheHostCacheAndComeBack) {
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_CacheEvict,
                                          reinterpret_cast<KorvalithCallbackFn>(onCacheEvict)),
              0u);
    EngineBinaryBuilder builder;
    const uint32_t a = addUniform(builder, 0.1f, false, 5);
    const uint32_t b = addUniform(builder, 0.2f, false, 5);
    const uint32_t c = addBlend(builder, a, b);
    builder.addImageOutput(1, c, KorvalithPixelFormat_L8);
    KorvalithHardResources_ block{};
    block.cpuBudget = 3000;
    KorvalithHandle_* handle = makeHandle(builder.build(), &block);
    const uint32_t outputs[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 1), 0u);
    run(handle);
    // Computing b needs room: a (needed by the output) is handed over, and
    // taken back when c reads it; taking it back and then c itself both
    // miss the budget.
    const std::vector<std::string> expected = {"evict 1 node 0 2048", "evict 6 node 0 2048", "exceeded 0",
                                               "exceeded 0"};
    EXPECT_EQ(evictLog.events, expected);
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{a, b, c}));
    EXPECT_EQ(takeOutput(handle, 0), c);
}

TEST_F(MemoryBudgetTest, HostHeldResultsAreDroppedWithOperationFour) {
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_CacheEvict,
                                          reinterpret_cast<KorvalithCallbackFn>(onCacheEvict)),
              0u);
    const CachedTrio trio = cachedTrio();
    KorvalithHandle_* handle = makeHandle(trio.binary);
    const uint32_t values[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, values, 1, 1), 0u);
    run(handle);
    engine::NodeState& state = handle->graph.nodes[trio.a];
    engine::ComputeJob* job = engine::allocateOutputJob(*handle, 0);
    ASSERT_EQ(engine::evictNodeResult(*job, state), 1u);
    engine::freeJob(*handle, job);
    EXPECT_EQ(engine::nodeResultLocation(*handle, trio.a), engine::ResultLocation_HostHeld);
    engine::releaseNodeResult(*handle, state);
    EXPECT_EQ(evictLog.events, (std::vector<std::string>{"evict 1 node 0 512", "evict 4 node 0 0"}));
    EXPECT_EQ(state.result, nullptr);
    EXPECT_EQ(state.flags & engine::NodeFlag_HostHeld, 0);
}

TEST_F(MemoryBudgetTest, BlockCacheClassesChargesAndAlignment) {
    const CachedTrio trio = cachedTrio();
    KorvalithHandle_* handle = makeHandle(trio.binary);
    engine::BlockCache& cache = handle->caches.blockCache;
    EXPECT_EQ(engine::blockSizeClass(0), 0u);
    EXPECT_EQ(engine::blockSizeClass(1), 0u);
    EXPECT_EQ(engine::blockSizeClass(1000), 10u);
    EXPECT_EQ(engine::blockSizeClass(1024), 10u);
    EXPECT_EQ(engine::blockSizeClass(1025), 11u);

    void* block = engine::acquireCachedBlock(cache, 1000, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    EXPECT_EQ(use(handle), 1024u + 32u);
    engine::releaseCachedBlock(cache, block);
    EXPECT_EQ(use(handle), 1056u); // cached blocks stay charged
    void* again = engine::acquireCachedBlock(cache, 600, 16);
    EXPECT_EQ(again, block); // reused from its class
    void* aligned = engine::acquireCachedBlock(cache, 100, 256);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
    engine::releaseCachedBlock(cache, again);
    engine::releaseCachedBlock(cache, aligned);
    EXPECT_TRUE(engine::trimBlockCache(cache, true));
    EXPECT_TRUE(engine::trimBlockCache(cache, false));
    EXPECT_FALSE(engine::trimBlockCache(cache, false));
    EXPECT_EQ(use(handle), 0u);
}

// A released handle's cached blocks stay with the context, uncharged, and
// serve the next handle's requests of their class and alignment.
TEST_F(MemoryBudgetTest, AReleasedHandlesBlocksServeTheNextHandle) {
    const CachedTrio trio = cachedTrio();
    KorvalithHandle_* first = makeHandle(trio.binary);
    void* small = engine::acquireCachedBlock(first->caches.blockCache, 1000, 64);
    void* large = engine::acquireCachedBlock(first->caches.blockCache, 5000, 64);
    ASSERT_TRUE(small && large);
    engine::releaseCachedBlock(first->caches.blockCache, small);
    engine::releaseCachedBlock(first->caches.blockCache, large);
    EXPECT_EQ(use(first), 1056u + 8224u);
    ASSERT_EQ(korvalithHandleRelease(first), 0u);
    handles.erase(std::find(handles.begin(), handles.end(), first));
    EXPECT_EQ(context->releasedBlocks.keptBytes(), 1056u + 8224u);

    KorvalithHandle_* next = makeHandle(trio.binary);
    engine::BlockCache& cache = next->caches.blockCache;
    // More alignment than the kept block has: a new block.
    void* aligned = engine::acquireCachedBlock(cache, 1000, 256);
    EXPECT_NE(aligned, small);
    EXPECT_EQ(engine::acquireCachedBlock(cache, 600, 64), small);
    EXPECT_EQ(engine::acquireCachedBlock(cache, 4097, 16), large);
    EXPECT_EQ(context->releasedBlocks.keptBytes(), 0u);
    EXPECT_EQ(use(next), 2 * 1056u + 8224u); // charged as new blocks
    void* another = engine::acquireCachedBlock(cache, 1000, 64); // none kept: a new one
    EXPECT_NE(another, small);
    for (void* block : {aligned, small, large, another}) engine::releaseCachedBlock(cache, block);
    EXPECT_TRUE(engine::trimBlockCache(cache, false)); // trimming frees, it keeps nothing
    EXPECT_EQ(context->releasedBlocks.keptBytes(), 0u);
    EXPECT_EQ(use(next), 0u);
}

// The store keeps at most its byte bound: the newest blocks that fit, the
// rest freed at once.
TEST_F(MemoryBudgetTest, ReleasedBlocksKeepTheNewestWithinTheirBound) {
    const CachedTrio trio = cachedTrio();
    constexpr uint64_t kHalf = engine::ReleasedBlocks::kMaxBytes / 2;
    KorvalithHandle_* first = makeHandle(trio.binary);
    void* older = engine::acquireCachedBlock(first->caches.blockCache, kHalf, 64);
    ASSERT_NE(older, nullptr);
    engine::releaseCachedBlock(first->caches.blockCache, older);
    engine::destroyBlockCache(first->caches.blockCache);
    EXPECT_EQ(context->releasedBlocks.keptBytes(), kHalf + 32);
    EXPECT_EQ(use(first), 0u);

    KorvalithHandle_* second = makeHandle(trio.binary);
    void* taken = engine::acquireCachedBlock(second->caches.blockCache, kHalf, 64);
    EXPECT_EQ(taken, older);
    void* fresh = engine::acquireCachedBlock(second->caches.blockCache, kHalf, 64);
    void* small = engine::acquireCachedBlock(second->caches.blockCache, 100, 64);
    ASSERT_TRUE(fresh && small);
    for (void* block : {taken, fresh, small}) engine::releaseCachedBlock(second->caches.blockCache, block);
    ASSERT_EQ(korvalithHandleRelease(second), 0u);
    handles.erase(std::find(handles.begin(), handles.end(), second));
    // Two large blocks do not fit together: one goes, the small one stays.
    EXPECT_EQ(context->releasedBlocks.keptBytes(), kHalf + 32 + 128 + 32);
}

TEST_F(MemoryBudgetTest, SlabPoolKeepsItsOnlyBlock) {
    engine::SlabPool pool;
    engine::initSlabPool(pool, 40, 2);
    void* first = engine::acquireSlab(pool, *context);
    void* second = engine::acquireSlab(pool, *context);
    void* third = engine::acquireSlab(pool, *context); // a second block
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
    EXPECT_EQ(engine::slabBlockCount(pool), 2u);
    engine::releaseSlab(pool, *context, third); // its block empties and goes
    EXPECT_EQ(engine::slabBlockCount(pool), 1u);
    engine::releaseSlab(pool, *context, first);
    engine::releaseSlab(pool, *context, second); // the only block stays
    EXPECT_EQ(engine::slabBlockCount(pool), 1u);
    int outside;
    engine::releaseSlab(pool, *context, &outside); // ignored
    EXPECT_EQ(engine::acquireSlab(pool, *context), second); // the last record returned
    engine::destroySlabPool(pool, *context);
    EXPECT_EQ(engine::slabBlockCount(pool), 0u);
}

TEST_F(MemoryBudgetTest, ReservingWithinTheSimpleFormEvictsTheExcess) {
    const CachedTrio trio = cachedTrio();
    KorvalithHandle_* handle = makeHandle(trio.binary);
    const uint32_t values[] = {0, 1, 2};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, values, 3, 1), 0u);
    run(handle);
    engine::MemoryBudget& budget = handle->caches.budget;
    budget.limit[0] = 20000;
    engine::reserveWithinLimit(budget, engine::BudgetPool_Cpu, 100); // fits: nothing happens
    EXPECT_EQ(use(handle), 10752u);
    budget.limit[0] = 10800;
    engine::reserveWithinLimit(budget, engine::BudgetPool_Cpu, 100); // 52 bytes too many: one result goes
    EXPECT_LE(use(handle), 10700u);
    EXPECT_TRUE(evictLog.events.empty());
    budget.limit[0] = 10;
    engine::reserveWithinLimit(budget, engine::BudgetPool_Cpu, 100); // down to 0 with nothing queued
    EXPECT_EQ(use(handle), 0u);
}
