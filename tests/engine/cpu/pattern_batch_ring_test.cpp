// The ring of pattern batches on its own: capacity and the refusal that
// makes a pusher help, column tasks handed out per batch, a later batch's
// column waiting for an earlier batch's task on it, retirement, and
// columns of batches that reach past the left edge.
#include "engine/cpu/builders/pattern/pattern_batch_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

using namespace korvalith::engine;

namespace {

struct RingFixture {
    PatternBatchRing ring;
    std::vector<std::vector<uint8_t>> buffers;
    PatternBin bin;

    RingFixture(uint32_t capacity, uint32_t log2Width) {
        for (uint32_t i = 0; i <= capacity; ++i) buffers.emplace_back(kPatternScratchBytes);
        for (uint32_t i = 0; i < capacity; ++i) ring.entries[i].buffer = buffers[i].data();
        resetPatternBatchRing(ring, capacity, log2Width);
        resetPatternBin(bin, buffers[capacity].data(), kPatternFirstBatchBytes);
    }
    // A batch of one record over pixel columns [x0, x1].
    bool push(int32_t x0, int32_t x1, uint32_t kind = 0) {
        bin.write += sizeof(PatternSplatRecord);
        notePatternColumns(bin, x0, x1);
        const bool pushed = pushPatternBatch(ring, bin, kind);
        if (!pushed) {
            bin.write = bin.buffer;
            bin.largestX1 = -32768;
            bin.smallestX0 = 32767;
        }
        return pushed;
    }
};

} // namespace

TEST(PatternBatchRing, APushThatFindsTheRingFullOrMoreThanHalfFullWithWorkIsRefused) {
    RingFixture f(4, 6); // 4 tile columns
    EXPECT_TRUE(f.push(0, 15));
    EXPECT_TRUE(f.push(0, 15));
    EXPECT_TRUE(f.push(0, 15));
    EXPECT_FALSE(f.push(0, 15)) << "more than half full while column 0 of the first batch can be taken";
    PatternColumnTask task;
    ASSERT_TRUE(takePatternTask(f.ring, task));
    EXPECT_EQ(task.column, 0u);
    EXPECT_FALSE(hasPatternTask(f.ring)) << "the next batch's column 0 waits for this task";
    EXPECT_TRUE(f.push(0, 15)) << "no task can be taken now: the push is let in";
    EXPECT_FALSE(f.push(0, 15)) << "full";
    completePatternTask(f.ring, task);
    EXPECT_EQ(f.ring.count, 3u) << "the first batch retired";
}

TEST(PatternBatchRing, ALaterBatchTakesAColumnOnlyAfterTheEarlierBatchHasDoneIt) {
    RingFixture f(8, 6);
    ASSERT_TRUE(f.push(0, 63)); // columns 0-3
    ASSERT_TRUE(f.push(16, 31)); // column 1
    std::vector<PatternColumnTask> first(4);
    for (PatternColumnTask& task : first) ASSERT_TRUE(takePatternTask(f.ring, task));
    EXPECT_EQ(first[0].column, 3u) << "highest column first";
    EXPECT_FALSE(hasPatternTask(f.ring)) << "column 1 of batch 2 is still worked on by batch 1";
    completePatternTask(f.ring, first[0]); // column 3
    EXPECT_FALSE(hasPatternTask(f.ring));
    completePatternTask(f.ring, first[2]); // column 1
    PatternColumnTask second;
    ASSERT_TRUE(takePatternTask(f.ring, second));
    EXPECT_EQ(second.column, 1u);
    EXPECT_EQ(second.batch, &f.ring.entries[1]);
    completePatternTask(f.ring, second);
    EXPECT_EQ(f.ring.count, 2u) << "batch 1 still has tasks in progress, so nothing retires";
    completePatternTask(f.ring, first[1]);
    completePatternTask(f.ring, first[3]);
    EXPECT_EQ(f.ring.count, 0u);
}

// A batch of a wrapping pattern may start left of column 0: its columns
// are physical, and a task runs every unwrapped column of its physical one.
TEST(PatternBatchRing, ColumnsPastTheLeftEdgeAreTheirPhysicalColumns) {
    RingFixture f(4, 6); // 4 tile columns
    ASSERT_TRUE(f.push(-32, 63)); // unwrapped columns -2 .. 3
    std::set<uint32_t> columns;
    PatternColumnTask task;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(takePatternTask(f.ring, task));
        columns.insert(task.column);
        const PatternBatch& batch = *task.batch;
        std::vector<int32_t> unwrapped;
        for (int32_t c = firstUnwrappedColumn(batch, 4, task.column); c < batch.endColumn; c += 4) unwrapped.push_back(c);
        if (task.column >= 2) EXPECT_EQ(unwrapped, (std::vector<int32_t>{int32_t(task.column) - 4, int32_t(task.column)}));
        else EXPECT_EQ(unwrapped, std::vector<int32_t>{int32_t(task.column)});
        completePatternTask(f.ring, task);
    }
    EXPECT_EQ(columns, (std::set<uint32_t>{0, 1, 2, 3}));
    EXPECT_FALSE(takePatternTask(f.ring, task));
    EXPECT_EQ(f.ring.count, 0u);
}
