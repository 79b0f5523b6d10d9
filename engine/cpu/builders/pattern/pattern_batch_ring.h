// The ring of record batches a pattern node's walk hands to the column
// tasks, and the bins that fill them. Batches apply to the output one
// 16-pixel tile column at a time; per column, batches apply strictly in the
// order they entered the ring, and no two tasks ever work on one column at
// once. Columns advance independently: a task takes one column and every
// batch pushed so far that covers it and that no earlier task of that
// column has run, so a column far from where the walk emits now never waits
// for one near it. Columns are physical (modulo the output's tile columns):
// a batch whose records reach past the left edge of a wrapping pattern has
// two unwrapped columns on one physical column, and its task runs both, the
// left one first.
//
// Nothing here locks: the ring's owner (PatternWorkers) calls every
// operation under its mutex.
#pragma once

#include "engine/cpu/kernels/pattern/pattern_kernels.h"

#include <cstdint>

namespace korvalith::engine {

// A scratch buffer: room for 2048 records, then the batch's column index.
constexpr uint32_t kPatternRecordBytes = 131072;
constexpr uint32_t kPatternScratchBytes = 262144;
// A bin's first buffer is used to half its room, so that the bins of a walk
// do not all fill at the same instance.
constexpr uint32_t kPatternFirstBatchBytes = 65536;
constexpr uint32_t kPatternRingEntries = 128;
// Tile columns of the widest output (16384 pixels).
constexpr uint32_t kPatternMaxTileColumns = 1024;

// Which records of a batch touch each physical tile column, in list order:
// entries start[p] to start[p + 1] - 1 are record numbers. Built by the
// pusher while the records are in its cache, so that a column task reads
// only its own records. A batch whose records touch too many columns has no
// index (start[0] is kPatternNoIndex) and its tasks read every record.
struct PatternColumnIndex {
    uint32_t start[kPatternMaxTileColumns + 1];
    uint16_t entries[(kPatternScratchBytes - kPatternRecordBytes - 4 * (kPatternMaxTileColumns + 1)) / 2];
};
static_assert(kPatternRecordBytes + sizeof(PatternColumnIndex) <= kPatternScratchBytes);
constexpr uint32_t kPatternNoIndex = 0xFFFFFFFF;

inline PatternColumnIndex& columnIndexOf(uint8_t* buffer) {
    return *reinterpret_cast<PatternColumnIndex*>(buffer + kPatternRecordBytes);
}
void buildPatternColumnIndex(uint8_t* buffer, uint32_t bytes, uint32_t tileColumns);

// Records of one kind (shape kind, or image and group) collected by the
// walk, up to end.
struct PatternBin {
    uint8_t* buffer = nullptr; // kPatternScratchBytes, null when the kind is unused
    uint8_t* write = nullptr;
    uint8_t* end = nullptr;
    int32_t largestX1 = 0;
    int32_t smallestX0 = 0;

    bool holdsRecords() const { return write != buffer; }
    // No record has a column inside its box (every box was empty).
    bool columnless() const { return largestX1 < smallestX0; }
};

// A fresh buffer for the bin: write = start, end = start + limit, extents reset.
void resetPatternBin(PatternBin& bin, uint8_t* buffer, uint32_t limit);
// Records one record's columns in the bin's extents.
inline void notePatternColumns(PatternBin& bin, int32_t x0, int32_t x1) {
    if (x1 > bin.largestX1) bin.largestX1 = x1;
    if (x0 < bin.smallestX0) bin.smallestX0 = x0;
}

struct PatternBatch {
    uint8_t* buffer = nullptr;
    uint32_t bytes = 0;
    uint32_t kind = 0;
    int32_t firstColumn = 0; // unwrapped tile columns [first, end)
    int32_t endColumn = 0;
    uint32_t columnsLeft = 0; // physical columns no task has run yet; 0: it may retire
};

// Batches a column task runs at most, so that a thread that pushes, and
// helps while the ring is crowded, is back to its walk soon.
constexpr uint32_t kPatternTaskBatches = 16;

// One physical column and the batches, oldest first, a task runs on it.
// The batches stay in the ring until the task completes.
struct PatternColumnTask {
    uint32_t column = 0;
    uint32_t batchCount = 0;
    PatternBatch* batches[kPatternTaskBatches];
};

constexpr uint64_t kPatternNoBatch = ~uint64_t(0);

struct PatternBatchRing {
    PatternBatch entries[kPatternRingEntries];
    uint32_t capacity = 0;
    uint32_t tileColumns = 1; // of the output, a power of two
    uint32_t head = 0; // entry of the oldest batch
    uint32_t count = 0;
    uint64_t headSequence = 0; // batches pushed before the oldest one
    // Per physical column: the oldest batch (by push number) that covers it
    // and that no task has taken yet, or kPatternNoBatch.
    uint64_t waiting[kPatternMaxTileColumns];
    uint64_t waitingMask[kPatternMaxTileColumns / 64] = {}; // columns with a waiting batch
    uint64_t busyMask[kPatternMaxTileColumns / 64] = {}; // columns a task is running
};

// Physical tile columns of an output of this log2 width.
inline uint32_t patternTileColumns(uint32_t log2Width) {
    return 1u << (log2Width > 4 ? (log2Width - 4 < 10 ? log2Width - 4 : 10) : 0);
}

// For a node: capacity (at most kPatternRingEntries; the entries below it
// hold buffers) and the output's log2 width; the ring must be empty.
void resetPatternBatchRing(PatternBatchRing& ring, uint32_t capacity, uint32_t log2Width);

// Moves the bin's records into the ring (the bin gets the entry's empty
// buffer); false when the ring refuses: it is full, or more than half full
// while a column task could be taken now (so that the caller helps).
bool pushPatternBatch(PatternBatchRing& ring, PatternBin& bin, uint32_t kind);
// A column task: of the columns with waiting batches that no task is
// running, the one whose oldest waiting batch is oldest (so that the head
// retires first), with up to kPatternTaskBatches of them; false (task
// cleared) when none can be taken now.
bool takePatternTask(PatternBatchRing& ring, PatternColumnTask& task);
// The task has run: its column is free again, and batches every covered
// column has run leave the ring.
void completePatternTask(PatternBatchRing& ring, PatternColumnTask& task);
// A task could be taken now.
bool hasPatternTask(PatternBatchRing& ring);

// The unwrapped columns a task of physical column p runs, left to right:
// first, first + tileColumns, ... below the batch's end.
inline int32_t firstUnwrappedColumn(const PatternBatch& batch, uint32_t tileColumns, uint32_t column) {
    const int32_t offset = int32_t((column - uint32_t(batch.firstColumn)) & (tileColumns - 1));
    return batch.firstColumn + offset;
}

} // namespace korvalith::engine
