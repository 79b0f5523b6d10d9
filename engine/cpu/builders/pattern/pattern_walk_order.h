// The walk's order across threads. When a walker hands a subtree to another
// slot, the records of that subtree come, in a one-thread walk, after what
// the walker emitted so far and before what it emits next. The walk's
// sequence is therefore a list of segments: a walker emits into its current
// segment, and a hand-over closes it and inserts the subtree's segment and
// the walker's next one behind it.
//
// Only the head segment is live: its walker writes straight into the
// state's bins (which fill, push full batches to the ring and flush exactly
// as in a one-thread walk). Other segments buffer their records, with their
// kind words, in chunks. When the head closes, the thread that closed it
// replays the closed segments behind it into the bins and makes the first
// open one live; that segment's walker replays its own buffer before it
// writes on. The bins thus see the one-thread sequence whatever the number
// of slots and the timing, so every combination (over, saturating and float
// sums) gives the same bits. The thread that finds no segment behind the
// last closed one flushes the bins.
//
// Buffered chunks are bounded (kPatternMaxBufferedChunks); a walker that
// needs one more runs column tasks, or waits, until its segment is live or
// chunks are replayed.
// The head's walker never waits for chunks, so the walk always moves on.
// Everything here but a live walker's writes runs under the workers' mutex.
#pragma once

#include "engine/cpu/kernels/pattern/pattern_kernels.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

struct KorvalithContext_;

namespace korvalith::engine {

struct PatternWorkers;

constexpr uint32_t kPatternChunkRecords = 2048;
// 256 chunks of 2048 records: 34 MB at most waiting for earlier subtrees.
constexpr uint32_t kPatternMaxBufferedChunks = 256;

struct PatternRecordChunk {
    PatternSplatRecord records[kPatternChunkRecords];
    uint32_t kinds[kPatternChunkRecords];
    PatternRecordChunk* next = nullptr;
    uint32_t count = 0;
};

struct PatternSegment {
    PatternSegment* next = nullptr; // in walk order
    PatternRecordChunk* first = nullptr; // buffered records, oldest first
    PatternRecordChunk* last = nullptr;
    // Set (under the mutex) when the segment becomes the head; its walker
    // reads it without the mutex before every record.
    std::atomic<bool> live{false};
    bool closed = false; // its walker has left it
};

struct PatternWalkOrder {
    PatternSegment root; // slot 0's first segment, so that a walk always has one
    PatternSegment* head = nullptr;
    pthread_cond_t changed; // a segment became live, chunks were freed, or column tasks wait
    uint32_t bufferedChunks = 0; // in segments, not yet replayed
    uint32_t waiters = 0; // walkers waiting for a chunk
    PatternRecordChunk* freeChunks = nullptr;
    PatternSegment* freeSegments = nullptr;
};

void initPatternWalkOrder(PatternWalkOrder& order);
// Frees the chunks a node's walk buffered records in (up to the bound's
// 34 MB), so that a handle does not keep them between nodes.
void releasePatternChunks(PatternWalkOrder& order, KorvalithContext_& context);
// Frees the chunks and segments kept for later nodes.
void destroyPatternWalkOrder(PatternWalkOrder& order, KorvalithContext_& context);

// A live head segment for slot 0, for a node's walk.
void startPatternWalkOrder(PatternWorkers& workers);
// Makes sure that the next split has its two segments; false when memory
// for them cannot be had. Mutex held.
bool stockPatternSegments(PatternWorkers& workers);
// Slot `walker` hands a subtree to `slot`: the walker's segment closes, the
// slot gets a new one right behind it, the walker a new one behind that.
// Needs the stock. Mutex held (released and taken again while the walker,
// holding the head, replays what it closed).
void splitPatternSegment(PatternWorkers& workers, uint32_t walker, uint32_t slot);
// The slot is done with its segment; when it was the head, the slot replays
// what follows and, at the end of the walk, flushes the bins.
void closePatternSegment(PatternWorkers& workers, uint32_t slot);
// One record of the kind, emitted by the slot, in the walk's order.
void placePatternRecord(PatternWorkers& workers, uint32_t slot, uint32_t kind, const PatternSplatRecord& record);

} // namespace korvalith::engine
