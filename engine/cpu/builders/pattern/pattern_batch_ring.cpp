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

bool columnIsSet(const PatternBatchRing& ring, uint32_t column) {
    return (ring.columnMask[column >> 5] >> (column & 31)) & 1;
}
void setColumn(PatternBatchRing& ring, uint32_t column) { ring.columnMask[column >> 5] |= 1u << (column & 31); }
void clearColumn(PatternBatchRing& ring, uint32_t column) { ring.columnMask[column >> 5] &= ~(1u << (column & 31)); }

// True when the batch has records on physical column p.
bool batchCovers(const PatternBatchRing& ring, const PatternBatch& batch, uint32_t column) {
    return firstUnwrappedColumn(batch, ring.tileColumns, column) < batch.endColumn;
}

PatternBatch& entryAt(PatternBatchRing& ring, uint32_t position) {
    return ring.entries[(ring.head + position) % ring.capacity];
}

// The batch whose columns are being handed out; its mask is built when it
// becomes current. Null when none of its columns can be taken now.
PatternBatch* selectPatternBatch(PatternBatchRing& ring) {
    PatternBatch& batch = entryAt(ring, ring.active);
    if (ring.remaining == 0) {
        std::memset(ring.columnMask, 0, sizeof(uint32_t) * ((ring.tileColumns + 31) / 32));
        uint32_t columns = 0;
        for (int32_t c = batch.firstColumn; c < batch.endColumn && columns < ring.tileColumns; ++c, ++columns)
            setColumn(ring, physicalColumn(ring, c));
        ring.remaining = ring.available = columns;
        // Columns an earlier batch is still working on wait for it.
        for (uint32_t position = 0; position < ring.active; ++position)
            for (PatternColumnTask* task = entryAt(ring, position).tasks; task != nullptr; task = task->next)
                if (batchCovers(ring, batch, task->column) && columnIsSet(ring, task->column)) {
                    clearColumn(ring, task->column);
                    --ring.available;
                }
    }
    return ring.available != 0 ? &batch : nullptr;
}

// The highest set column of the mask.
uint32_t highestColumn(const PatternBatchRing& ring) {
    for (uint32_t word = (ring.tileColumns + 31) / 32; word-- > 0;)
        if (ring.columnMask[word] != 0) return word * 32 + 31 - uint32_t(std::countl_zero(ring.columnMask[word]));
    return 0;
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
    ring.head = ring.active = ring.count = 0;
    ring.remaining = 0;
    ring.available = 1;
}

bool hasPatternTask(PatternBatchRing& ring) {
    return ring.active < ring.count && ring.available != 0 && selectPatternBatch(ring) != nullptr;
}

bool pushPatternBatch(PatternBatchRing& ring, PatternBin& bin, uint32_t kind) {
    if (ring.count == ring.capacity) return false;
    if (ring.count > ring.capacity / 2 && hasPatternTask(ring)) return false;
    PatternBatch& batch = entryAt(ring, ring.count);
    batch.kind = kind;
    batch.bytes = uint32_t(bin.write - bin.buffer);
    batch.firstColumn = bin.smallestX0 >> 4;
    batch.endColumn = (bin.largestX1 >> 4) + 1;
    batch.tasks = nullptr;
    std::swap(batch.buffer, bin.buffer);
    ++ring.count;
    resetPatternBin(bin, bin.buffer, kPatternRecordBytes);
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
    task = PatternColumnTask{};
    if (!hasPatternTask(ring)) return false;
    PatternBatch& batch = entryAt(ring, ring.active);
    const uint32_t column = highestColumn(ring);
    task.batch = &batch;
    task.column = column;
    task.next = batch.tasks;
    task.link = &batch.tasks;
    if (batch.tasks != nullptr) batch.tasks->link = &task.next;
    batch.tasks = &task;
    --ring.remaining;
    if (ring.remaining != 0) {
        --ring.available;
        clearColumn(ring, column);
    } else {
        ++ring.active;
        ring.available = 1;
    }
    return true;
}

void completePatternTask(PatternBatchRing& ring, PatternColumnTask& task) {
    if (ring.active < ring.count && ring.remaining != 0) {
        PatternBatch& current = entryAt(ring, ring.active);
        if (&current != task.batch && batchCovers(ring, current, task.column)) {
            ++ring.available;
            setColumn(ring, task.column);
        }
    }
    *task.link = task.next;
    if (task.next != nullptr) task.next->link = task.link;
    const bool batchDone = task.batch->tasks == nullptr;
    task = PatternColumnTask{};
    if (!batchDone) return;
    while (ring.count != 0 && ring.active != 0 && entryAt(ring, 0).tasks == nullptr) {
        ring.head = (ring.head + 1) % ring.capacity;
        --ring.count;
        --ring.active;
    }
}

} // namespace korvalith::engine
