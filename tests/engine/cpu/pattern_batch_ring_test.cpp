// The ring of pattern batches on its own: capacity and the refusal that
// makes a pusher help, column tasks that take every waiting batch of their
// column in order, a later batch's column waiting for an earlier batch's
// task on it, columns that advance independently, retirement, and columns
// of batches that reach past the left edge.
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
    EXPECT_FALSE(f.push(0, 15)) << "more than half full while column 0 can be taken";
    PatternColumnTask task;
    ASSERT_TRUE(takePatternTask(f.ring, task));
    EXPECT_EQ(task.column, 0u);
    EXPECT_EQ(task.batchCount, 3u) << "every batch waiting on the column";
    EXPECT_FALSE(hasPatternTask(f.ring)) << "column 0 is being worked on";
    EXPECT_TRUE(f.push(0, 15)) << "no task can be taken now: the push is let in";
    EXPECT_FALSE(f.push(0, 15)) << "full";
    completePatternTask(f.ring, task);
    EXPECT_EQ(f.ring.count, 1u) << "the three batches the task ran retired; the later one waits";
    ASSERT_TRUE(takePatternTask(f.ring, task));
    EXPECT_EQ(task.batchCount, 1u);
    EXPECT_EQ(task.batches[0], &f.ring.entries[3]);
}

TEST(PatternBatchRing, ALaterBatchTakesAColumnOnlyAfterTheEarlierBatchHasDoneIt) {
    RingFixture f(8, 6);
    ASSERT_TRUE(f.push(0, 63)); // columns 0-3
    std::vector<PatternColumnTask> first(4);
    for (PatternColumnTask& task : first) ASSERT_TRUE(takePatternTask(f.ring, task));
    ASSERT_TRUE(f.push(16, 31)); // column 1
    EXPECT_FALSE(hasPatternTask(f.ring)) << "column 1 of batch 2 is still worked on by batch 1";
    completePatternTask(f.ring, first[3]); // column 3
    EXPECT_FALSE(hasPatternTask(f.ring));
    completePatternTask(f.ring, first[1]); // column 1
    PatternColumnTask second;
    ASSERT_TRUE(takePatternTask(f.ring, second));
    EXPECT_EQ(second.column, 1u);
    ASSERT_EQ(second.batchCount, 1u);
    EXPECT_EQ(second.batches[0], &f.ring.entries[1]);
    completePatternTask(f.ring, second);
    EXPECT_EQ(f.ring.count, 2u) << "batch 1 still has columns to run, so nothing retires";
    completePatternTask(f.ring, first[0]);
    completePatternTask(f.ring, first[2]);
    EXPECT_EQ(f.ring.count, 0u);
}

// A column runs its batches while another column is still busy with an
// older one, skips the batches that do not cover it, and the column whose
// oldest waiting batch is oldest is taken first.
TEST(PatternBatchRing, ColumnsAdvanceIndependentlyOldestWaitingBatchFirst) {
    RingFixture f(8, 6);
    ASSERT_TRUE(f.push(0, 15)); // batch 0: column 0
    PatternColumnTask busy;
    ASSERT_TRUE(takePatternTask(f.ring, busy));
    ASSERT_TRUE(f.push(0, 15)); // batch 1: column 0, waits for the busy task
    ASSERT_TRUE(f.push(48, 63)); // batch 2: column 3
    ASSERT_TRUE(f.push(16, 31)); // batch 3: column 1
    ASSERT_TRUE(f.push(48, 63)); // batch 4: column 3
    PatternColumnTask task;
    ASSERT_TRUE(takePatternTask(f.ring, task));
    EXPECT_EQ(task.column, 3u) << "column 3 has waited since batch 2, column 1 since batch 3";
    ASSERT_EQ(task.batchCount, 2u);
    EXPECT_EQ(task.batches[0], &f.ring.entries[2]);
    EXPECT_EQ(task.batches[1], &f.ring.entries[4]);
    completePatternTask(f.ring, task);
    EXPECT_EQ(f.ring.count, 5u) << "batch 0 has not run, so nothing retires";
    ASSERT_TRUE(takePatternTask(f.ring, task));
    EXPECT_EQ(task.column, 1u);
    completePatternTask(f.ring, task);
    EXPECT_FALSE(hasPatternTask(f.ring)) << "only column 0 waits, and it is busy";
    completePatternTask(f.ring, busy);
    EXPECT_EQ(f.ring.count, 4u) << "batch 0 retired; batch 1 waits for column 0";
    ASSERT_TRUE(takePatternTask(f.ring, task));
    EXPECT_EQ(task.column, 0u);
    ASSERT_EQ(task.batchCount, 1u);
    EXPECT_EQ(task.batches[0], &f.ring.entries[1]);
    completePatternTask(f.ring, task);
    EXPECT_EQ(f.ring.count, 0u);
}

// A task runs at most kPatternTaskBatches batches; the rest of its column
// waits, in order, for the next task on it.
TEST(PatternBatchRing, ATaskRunsAtMostItsShareOfAColumnsBatches) {
    RingFixture f(40, 6);
    const uint32_t pushed = kPatternTaskBatches + 2;
    for (uint32_t i = 0; i < pushed; ++i) ASSERT_TRUE(f.push(0, 15));
    PatternColumnTask task;
    ASSERT_TRUE(takePatternTask(f.ring, task));
    ASSERT_EQ(task.batchCount, kPatternTaskBatches);
    for (uint32_t i = 0; i < kPatternTaskBatches; ++i) EXPECT_EQ(task.batches[i], &f.ring.entries[i]);
    EXPECT_FALSE(hasPatternTask(f.ring)) << "the rest waits for the column";
    completePatternTask(f.ring, task);
    EXPECT_EQ(f.ring.count, 2u);
    ASSERT_TRUE(takePatternTask(f.ring, task));
    ASSERT_EQ(task.batchCount, 2u);
    EXPECT_EQ(task.batches[0], &f.ring.entries[kPatternTaskBatches]);
    EXPECT_EQ(task.batches[1], &f.ring.entries[kPatternTaskBatches + 1]);
    completePatternTask(f.ring, task);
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
        ASSERT_EQ(task.batchCount, 1u);
        const PatternBatch& batch = *task.batches[0];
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
