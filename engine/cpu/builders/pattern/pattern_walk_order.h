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
//
// Slots are handed subtrees only while some are free, and the slots of one
// walk may hold large subtrees far behind the head, whose records would
// fill the bound long before the head reaches them while the head walks
// its own subtree alone. So at levels where subtrees may be handed over, a
// walker that finds no free slot for a quadrant leaves it pending once it
// has walked an earlier quadrant of the record itself, and every quadrant
// when it is behind the head with more than kPatternDeferChunks buffered.
// A pending subtree is a segment of its own, in its place in the order,
// with the frame, seed words and value block it would have been handed
// with. Whichever slot is free walks the pending subtree nearest the head
// next, as if it had been handed to it, so that the slots stay on the part
// of the walk that is replayed soonest. A walker waiting for a chunk walks
// a pending head itself (with a native state of its own kept for that,
// handing nothing on, so that it writes straight into the bins and never
// waits for chunks).
// Everything here but a live walker's writes runs under the workers' mutex.
#pragma once

#include "engine/cpu/builders/pattern/pattern_renderer.h"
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
constexpr uint32_t kPatternDeferChunks = kPatternMaxBufferedChunks / 8;

struct PatternRecordChunk {
    PatternSplatRecord records[kPatternChunkRecords];
    uint32_t kinds[kPatternChunkRecords];
    PatternRecordChunk* next = nullptr;
    uint32_t count = 0;
};

// A subtree left by its walker for another slot; the value block (the
// walker's, when it left it) follows the record.
struct PatternPendingSubtree {
    PatternWalkFrame frame; // native state and slot are the taker's
    uint32_t callWords[4]; // the seed word and the three after it
    PatternPendingSubtree* next = nullptr; // in the free list
    uint32_t* valueBlock() { return reinterpret_cast<uint32_t*>(this + 1); }
};

struct PatternSegment {
    PatternSegment* next = nullptr; // in walk order
    PatternRecordChunk* first = nullptr; // buffered records, oldest first
    PatternRecordChunk* last = nullptr;
    // Set (under the mutex) when the segment becomes the head; its walker
    // reads it without the mutex before every record.
    std::atomic<bool> live{false};
    bool closed = false; // its walker has left it
    PatternPendingSubtree* pending = nullptr; // no slot walks it yet
};

struct PatternWalkOrder {
    PatternSegment root; // slot 0's first segment, so that a walk always has one
    PatternSegment* head = nullptr;
    pthread_cond_t changed; // a segment became live, chunks were freed, or column tasks wait
    // In segments, not yet replayed; read by walkers without the mutex.
    std::atomic<uint32_t> bufferedChunks{0};
    uint32_t pendingCount = 0; // segments with a pending subtree
    uint32_t waiters = 0; // walkers waiting for a chunk
    PatternRecordChunk* freeChunks = nullptr;
    PatternSegment* freeSegments = nullptr;
    PatternPendingSubtree* freePending = nullptr;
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
// Slot `walker` hands a subtree on: the walker's segment closes, the
// subtree gets a new one right behind it, the walker a new one behind that;
// the subtree's segment is returned. Needs the stock. Mutex held (released
// and taken again while the walker, holding the head, replays what it
// closed).
PatternSegment* splitPatternSegment(PatternWorkers& workers, uint32_t walker);
// Whether the walker of the slot is behind the head with more than
// kPatternDeferChunks buffered.
bool patternOrderIsCrowded(const PatternWorkers& workers, uint32_t slot);
// The walker leaves the subtree at `record` with the child frame pending,
// in its place in the order; false (nothing changed) when memory for it
// cannot be had. Mutex held.
bool deferPatternSubtree(PatternWorkers& workers, uint32_t record, const PatternWalkFrame& child);
// The pending subtree nearest the head, taken out of its segment (stored
// in `segment`); null when there is none. With `headOnly`, only one whose
// segment is the head. Mutex held.
PatternPendingSubtree* takePendingPatternSubtree(PatternWorkers& workers, bool headOnly, PatternSegment*& segment);
void recyclePendingPatternSubtree(PatternWalkOrder& order, PatternPendingSubtree* pending);
// The slot is done with its segment; when it was the head, the slot replays
// what follows and, at the end of the walk, flushes the bins.
void closePatternSegment(PatternWorkers& workers, uint32_t slot);
// One record of the kind, emitted by the slot, in the walk's order.
void placePatternRecord(PatternWorkers& workers, uint32_t slot, uint32_t kind, const PatternSplatRecord& record);

} // namespace korvalith::engine
