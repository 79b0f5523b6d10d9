#include "engine/cpu/builders/pattern/pattern_batch_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

namespace korvalith::engine {

namespace {

uint32_t physicalColumn(const PatternBatchRing& ring, int32_t column) {
    return uint32_t(column) & (ring.tileColumns - 1);
}

bool isSet(const uint64_t* mask, uint32_t column) { return (mask[column >> 6] >> (column & 63)) & 1; }
void set(uint64_t* mask, uint32_t column) { mask[column >> 6] |= uint64_t(1) << (column & 63); }
void clear(uint64_t* mask, uint32_t column) { mask[column >> 6] &= ~(uint64_t(1) << (column & 63)); }
uint32_t maskWords(const PatternBatchRing& ring) { return (ring.tileColumns + 63) / 64; }

// True when the batch has records on physical column p.
bool batchCovers(const PatternBatchRing& ring, const PatternBatch& batch, uint32_t column) {
    return firstUnwrappedColumn(batch, ring.tileColumns, column) < batch.endColumn;
}

PatternBatch& entryAt(PatternBatchRing& ring, uint32_t position) {
    return ring.entries[(ring.head + position) % ring.capacity];
}

// Marks the physical columns of the batch pushed as number `sequence` as
// waiting for it; the count of them.
uint32_t noteWaitingColumns(PatternBatchRing& ring, const PatternBatch& batch, uint64_t sequence) {
    uint32_t columns = 0;
    for (int32_t c = batch.firstColumn; c < batch.endColumn && columns < ring.tileColumns; ++c, ++columns) {
        const uint32_t p = physicalColumn(ring, c);
        if (isSet(ring.waitingMask, p)) continue;
        set(ring.waitingMask, p);
        ring.waiting[p] = sequence;
    }
    return columns;
}

// The column a task should take: waiting and not running, oldest waiting
// batch first; tileColumns when there is none.
uint32_t readyColumn(const PatternBatchRing& ring) {
    uint32_t best = ring.tileColumns;
    for (uint32_t word = 0; word < maskWords(ring); ++word)
        for (uint64_t ready = ring.waitingMask[word] & ~ring.busyMask[word]; ready != 0; ready &= ready - 1) {
            const uint32_t column = word * 64 + uint32_t(std::countr_zero(ready));
            if (best == ring.tileColumns || ring.waiting[column] < ring.waiting[best]) best = column;
        }
    return best;
}

// Batches every covered column has run leave the ring, oldest first.
void retireBatches(PatternBatchRing& ring) {
    while (ring.count != 0 && entryAt(ring, 0).columnsLeft == 0) {
        ring.head = (ring.head + 1) % ring.capacity;
        --ring.count;
        ++ring.headSequence;
    }
}

} // namespace

void resetPatternBin(PatternBin& bin, uint8_t* buffer, uint32_t limit) {
    bin.buffer = bin.write = buffer;
    bin.end = buffer + limit;
    bin.largestX1 = -32768;
    bin.smallestX0 = 32767;
}

void resetPatternBatchRing(PatternBatchRing& ring, uint32_t capacity, uint32_t log2Width) {
    ring.capacity = std::clamp<uint32_t>(capacity, 1, kPatternRingEntries);
    ring.tileColumns = patternTileColumns(log2Width);
    ring.head = ring.count = 0;
    ring.headSequence = 0;
    std::memset(ring.waitingMask, 0, sizeof(ring.waitingMask));
    std::memset(ring.busyMask, 0, sizeof(ring.busyMask));
}

bool hasPatternTask(PatternBatchRing& ring) {
    for (uint32_t word = 0; word < maskWords(ring); ++word)
        if ((ring.waitingMask[word] & ~ring.busyMask[word]) != 0) return true;
    return false;
}

bool pushPatternBatch(PatternBatchRing& ring, PatternBin& bin, uint32_t kind) {
    if (ring.count == ring.capacity) return false;
    if (ring.count > ring.capacity / 2 && hasPatternTask(ring)) return false;
    PatternBatch& batch = entryAt(ring, ring.count);
    batch.kind = kind;
    batch.bytes = uint32_t(bin.write - bin.buffer);
    batch.firstColumn = bin.smallestX0 >> 4;
    batch.endColumn = (bin.largestX1 >> 4) + 1;
    batch.columnsLeft = noteWaitingColumns(ring, batch, ring.headSequence + ring.count);
    std::swap(batch.buffer, bin.buffer);
    ++ring.count;
    resetPatternBin(bin, bin.buffer, kPatternRecordBytes);
    retireBatches(ring); // one without columns has nothing to wait for
    return true;
}

void buildPatternColumnIndex(uint8_t* buffer, uint32_t bytes, uint32_t tileColumns) {
    PatternColumnIndex& index = columnIndexOf(buffer);
    const auto* records = reinterpret_cast<const PatternSplatRecord*>(buffer);
    const uint32_t count = bytes / sizeof(PatternSplatRecord);
    // Each record's physical columns, each once: its unwrapped columns
    // modulo the tile columns (all of them for a record that wide).
    const auto forEachColumn = [&](const PatternSplatRecord& r, auto visit) {
        const int32_t first = r.x0 >> 4, last = r.x1 >> 4;
        if (uint32_t(last - first) + 1 >= tileColumns) {
            for (uint32_t p = 0; p < tileColumns; ++p) visit(p);
        } else {
            for (int32_t c = first; c <= last; ++c) visit(uint32_t(c) & (tileColumns - 1));
        }
    };
    std::memset(index.start, 0, sizeof(uint32_t) * (tileColumns + 1));
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) forEachColumn(records[i], [&](uint32_t p) { ++index.start[p + 1]; ++total; });
    if (total > std::size(index.entries)) {
        index.start[0] = kPatternNoIndex;
        return;
    }
    for (uint32_t p = 0; p < tileColumns; ++p) index.start[p + 1] += index.start[p];
    // Fill with a moving cursor per column, then shift the starts back.
    for (uint32_t i = 0; i < count; ++i)
        forEachColumn(records[i], [&](uint32_t p) { index.entries[index.start[p]++] = uint16_t(i); });
    for (uint32_t p = tileColumns; p > 0; --p) index.start[p] = index.start[p - 1];
    index.start[0] = 0;
}

bool takePatternTask(PatternBatchRing& ring, PatternColumnTask& task) {
    task.column = readyColumn(ring);
    task.batchCount = 0;
    if (task.column == ring.tileColumns) return false;
    // The batches from the column's oldest waiting one that cover it, at
    // most kPatternTaskBatches; the others wait for the next task.
    clear(ring.waitingMask, task.column);
    for (uint32_t position = uint32_t(ring.waiting[task.column] - ring.headSequence); position < ring.count; ++position) {
        PatternBatch& batch = entryAt(ring, position);
        if (!batchCovers(ring, batch, task.column)) continue;
        if (task.batchCount == kPatternTaskBatches) {
            set(ring.waitingMask, task.column);
            ring.waiting[task.column] = ring.headSequence + position;
            break;
        }
        task.batches[task.batchCount++] = &batch;
    }
    set(ring.busyMask, task.column);
    return true;
}

void completePatternTask(PatternBatchRing& ring, PatternColumnTask& task) {
    clear(ring.busyMask, task.column);
    for (uint32_t i = 0; i < task.batchCount; ++i) --task.batches[i]->columnsLeft;
    task.batchCount = 0;
    retireBatches(ring);
}

} // namespace korvalith::engine
