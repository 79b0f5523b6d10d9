/*
 * Merges the records that several walker threads emit into one ordered stream for the shared bins.
 * placePatternRecord appends straight to a bin while the slot's segment is live and otherwise
 * fills chunks hung on that segment. Splitting or closing a live segment goes through advanceHead,
 * which replays buffered chunks and passes the live flag on. Segments, chunks and pending subtrees
 * return to free lists in PatternWalkOrder for reuse. startPatternWalkOrder must run before a walk
 * emits anything, and a split relies on stockPatternSegments having succeeded under the same hold
 * of the mutex.
 */
#include "engine/cpu/builders/pattern/pattern_walk_order.h"

#include "engine/core/context.h"
#include "engine/cpu/builders/pattern/pattern_workers.h"

#include <cstring>
#include <new>

namespace korvalith::engine {

namespace {

void lockOrder(PatternWorkers& workers) { pthread_mutex_lock(&workers.mutex); }
void unlockOrder(PatternWorkers& workers) { pthread_mutex_unlock(&workers.mutex); }

void resetSegment(PatternSegment& segment) {
    segment.next = nullptr;
    segment.first = segment.last = nullptr;
    segment.live.store(false, std::memory_order_relaxed);
    segment.closed = false;
    segment.pending = nullptr;
}

// Pops without a null check, so the caller must have stocked the free list first. The reset clears
// what the segment's previous use left behind.
PatternSegment* takeSegment(PatternWalkOrder& order) {
    PatternSegment* segment = order.freeSegments;
    order.freeSegments = segment->next;
    resetSegment(*segment);
    return segment;
}

void retireSegment(PatternWalkOrder& order, PatternSegment* segment) {
    // The root is a member of PatternWalkOrder, not a hostMalloc block. On the free list it would
    // be handed to hostFree by destroyPatternWalkOrder.
    if (segment == &order.root) return;
    segment->next = order.freeSegments;
    order.freeSegments = segment;
}

// A chunk for a segment that is not live; null when the buffered chunks
// are at their bound or memory ran out. Mutex held.
PatternRecordChunk* newChunk(PatternWorkers& workers) {
    PatternWalkOrder& order = workers.order;
    // Only chunks hanging on segments count against the bound; those on the free list were
    // subtracted by freeChunks.
    if (order.bufferedChunks.load(std::memory_order_relaxed) >= kPatternMaxBufferedChunks) return nullptr;
    PatternRecordChunk* chunk = order.freeChunks;
    if (chunk != nullptr) {
        order.freeChunks = chunk->next;
    } else {
        void* memory = hostMalloc(*workers.state->context, sizeof(PatternRecordChunk), 64);
        if (memory == nullptr) return nullptr;
        chunk = new (memory) PatternRecordChunk;
    }
    chunk->next = nullptr;
    chunk->count = 0;
    order.bufferedChunks.fetch_add(1, std::memory_order_relaxed);
    return chunk;
}

// Mutex held.
void freeChunks(PatternWalkOrder& order, PatternRecordChunk* chunks) {
    while (chunks != nullptr) {
        PatternRecordChunk* next = chunks->next;
        chunks->next = order.freeChunks;
        order.freeChunks = chunks;
        order.bufferedChunks.fetch_sub(1, std::memory_order_relaxed);
        chunks = next;
    }
    // Wakes walkers waiting in placePatternRecord, which then try newChunk again.
    pthread_cond_broadcast(&order.changed);
}

// Into the bin of the kind, as a one-thread walk writes it. Only the thread
// holding the head of the order calls it.
void appendPatternRecord(PatternWorkers& workers, uint32_t slot, uint32_t kind, const PatternSplatRecord& record) {
    PatternBin& bin = patternBinOf(*workers.state, kind);
    std::memcpy(bin.write, &record, sizeof(record));
    bin.write += sizeof(record);
    notePatternColumns(bin, record.x0, record.x1);
    if (bin.write < bin.end) return;
    // Such a bin starts over on its own buffer with the same size, and nothing is pushed to the
    // ring.
    if (bin.columnless()) resetPatternBin(bin, bin.buffer, uint32_t(bin.end - bin.buffer));
    else flushFullPatternBin(workers, bin, kind, slot);
}

// Without the mutex, holding the head.
void replayChunks(PatternWorkers& workers, uint32_t slot, const PatternRecordChunk* chunks) {
    // Over budget the records are dropped, but the callers still free the chunks, so the buffered
    // count falls and waiting walkers can go on.
    if (workers.state->overBudget.load(std::memory_order_relaxed)) return;
    for (; chunks != nullptr; chunks = chunks->next)
        for (uint32_t i = 0; i < chunks->count; ++i) appendPatternRecord(workers, slot, chunks->kinds[i], chunks->records[i]);
}

// The live segment's own buffer, replayed by its walker.
void replayOwnChunks(PatternWorkers& workers, uint32_t slot, PatternSegment& segment) {
    // The list is detached without the mutex because the segment is still open, and advanceHead
    // touches only the buffers of closed segments.
    PatternRecordChunk* chunks = segment.first;
    segment.first = segment.last = nullptr;
    replayChunks(workers, slot, chunks);
    lockOrder(workers);
    freeChunks(workers.order, chunks);
    unlockOrder(workers);
}

// The calling slot holds the head through `closed`: replays it and every
// closed segment behind it, and makes the first open one live. True when
// the walk has ended (no segment is left). Mutex held; released while
// records are replayed.
bool advanceHead(PatternWorkers& workers, uint32_t slot, PatternSegment* closed) {
    PatternWalkOrder& order = workers.order;
    for (PatternSegment* segment = closed;;) {
        if (PatternRecordChunk* chunks = segment->first) {
            segment->first = segment->last = nullptr;
            unlockOrder(workers);
            replayChunks(workers, slot, chunks);
            lockOrder(workers);
            freeChunks(order, chunks);
        }
        // Nothing is linked behind a closed segment once it is closed.
        PatternSegment* next = segment->next;
        // Retiring overwrites segment->next with the free list link, so next has to be read before
        // this.
        retireSegment(order, segment);
        order.head = next;
        if (next == nullptr) return true;
        if (!next->closed) {
            // The release pairs with the acquire load in placePatternRecord: a walker that sees
            // its segment live also sees all the bin writes made by the earlier heads.
            next->live.store(true, std::memory_order_release);
            pthread_cond_broadcast(&order.changed);
            return false;
        }
        segment = next;
    }
}

} // namespace

void initPatternWalkOrder(PatternWalkOrder& order) { pthread_cond_init(&order.changed, nullptr); }

// Reaches only chunks on the free list, so it belongs after the walk, when replaying has returned
// the buffered ones. It takes no lock.
void releasePatternChunks(PatternWalkOrder& order, KorvalithContext_& context) {
    while (PatternRecordChunk* chunk = order.freeChunks) {
        order.freeChunks = chunk->next;
        chunk->~PatternRecordChunk();
        hostFree(context, chunk);
    }
}

void destroyPatternWalkOrder(PatternWalkOrder& order, KorvalithContext_& context) {
    releasePatternChunks(order, context);
    while (PatternPendingSubtree* pending = order.freePending) {
        order.freePending = pending->next;
        pending->~PatternPendingSubtree();
        hostFree(context, pending);
    }
    while (PatternSegment* segment = order.freeSegments) {
        order.freeSegments = segment->next;
        segment->~PatternSegment();
        hostFree(context, segment);
    }
    pthread_cond_destroy(&order.changed);
}

void startPatternWalkOrder(PatternWorkers& workers) {
    PatternWalkOrder& order = workers.order;
    resetSegment(order.root);
    // Relaxed is enough: no other slot has been given a part of this walk yet.
    order.root.live.store(true, std::memory_order_relaxed);
    order.head = &order.root;
    workers.slots[0].segment = &order.root;
}

bool stockPatternSegments(PatternWorkers& workers) {
    PatternWalkOrder& order = workers.order;
    uint32_t stocked = 0;
    // Counts no further than two. With one segment on the list, the loop below allocates one more;
    // if that fails, the one already there stays for later.
    for (PatternSegment* segment = order.freeSegments; segment != nullptr && stocked < 2; segment = segment->next)
        ++stocked;
    for (; stocked < 2; ++stocked) {
        void* memory = hostMalloc(*workers.state->context, sizeof(PatternSegment), 64);
        if (memory == nullptr) return false;
        auto* segment = new (memory) PatternSegment;
        segment->next = order.freeSegments;
        order.freeSegments = segment;
    }
    return true;
}

PatternSegment* splitPatternSegment(PatternWorkers& workers, uint32_t walker) {
    PatternWalkOrder& order = workers.order;
    // Both segments are taken before advanceHead can release the mutex, since other slots may use
    // up the stock meanwhile.
    PatternSegment* subtree = takeSegment(order);
    PatternSegment* rest = takeSegment(order);
    PatternSegment* closed = workers.slots[walker].segment;
    // Links from the back: a list W, X becomes W, subtree, rest, X, with W closed.
    rest->next = closed->next;
    subtree->next = rest;
    closed->next = subtree;
    closed->closed = true;
    workers.slots[walker].segment = rest;
    // The walker's segment was live: the subtree's becomes the head.
    if (closed->live.load(std::memory_order_relaxed)) advanceHead(workers, walker, closed);
    return subtree;
}

// With the present constants this turns true at 256 / 8 = 32 buffered chunks. The count may be
// slightly stale, which only affects who walks a subtree, not the order of its records.
bool patternOrderIsCrowded(const PatternWorkers& workers, uint32_t slot) {
    return !workers.slots[slot].segment->live.load(std::memory_order_acquire) &&
           workers.order.bufferedChunks.load(std::memory_order_relaxed) >= kPatternDeferChunks;
}

bool deferPatternSubtree(PatternWorkers& workers, uint32_t record, const PatternWalkFrame& child) {
    PatternWalkOrder& order = workers.order;
    const uint32_t valueBlockBytes = workers.allocator.valueBlockBytes;
    // Everything that can fail comes before the split, so a false return leaves the walk order as
    // it was.
    if (!stockPatternSegments(workers)) return false;
    PatternPendingSubtree* pending = order.freePending;
    if (pending != nullptr) {
        order.freePending = pending->next;
    } else {
        void* memory = hostMalloc(*workers.state->context, sizeof(PatternPendingSubtree) + valueBlockBytes, 16);
        if (memory == nullptr) return false;
        pending = new (memory) PatternPendingSubtree;
    }
    pending->frame = child;
    pending->frame.record = record;
    std::memcpy(pending->callWords, &child.native->call.seed, sizeof(pending->callWords));
    // Copied now because the walker goes on using its native state before the subtree is taken.
    // The block lies directly behind the struct, in the extra bytes allocated above.
    std::memcpy(pending->valueBlock(), child.native->call.valueBlock, valueBlockBytes);
    // The split may release the mutex, but the subtree is attached and counted only after it
    // returns, so no other slot can take it half set up.
    splitPatternSegment(workers, child.slot)->pending = pending;
    ++order.pendingCount;
    return true;
}

PatternPendingSubtree* takePendingPatternSubtree(PatternWorkers& workers, bool headOnly, PatternSegment*& segment) {
    PatternWalkOrder& order = workers.order;
    if (order.pendingCount == 0) return nullptr;
    // Scanning from the head finds the nearest one. With headOnly the body returns as soon as the
    // head itself has nothing pending. The segment stays in the list; only its subtree is taken
    // out.
    for (segment = order.head; segment != nullptr && segment->pending == nullptr; segment = segment->next)
        if (headOnly) return nullptr;
    if (segment == nullptr) return nullptr;
    PatternPendingSubtree* pending = segment->pending;
    segment->pending = nullptr;
    --order.pendingCount;
    return pending;
}

// The caller must have copied the frame, seed words and value block first, as bindSubtreeFrame
// does, because the next deferral overwrites them. Mutex held.
void recyclePendingPatternSubtree(PatternWalkOrder& order, PatternPendingSubtree* pending) {
    pending->next = order.freePending;
    order.freePending = pending;
}

// Takes the mutex itself, so the caller must not hold it. A segment that is not live keeps its
// chunks until the head reaches it.
void closePatternSegment(PatternWorkers& workers, uint32_t slot) {
    lockOrder(workers);
    PatternSegment* segment = workers.slots[slot].segment;
    workers.slots[slot].segment = nullptr;
    segment->closed = true;
    const bool ended = segment->live.load(std::memory_order_relaxed) && advanceHead(workers, slot, segment);
    unlockOrder(workers);
    if (ended && !workers.state->overBudget.load(std::memory_order_relaxed)) flushPatternBins(*workers.state, slot);
}

void placePatternRecord(PatternWorkers& workers, uint32_t slot, uint32_t kind, const PatternSplatRecord& record) {
    // The reference stays good while this slot walks a pending head below: that walk changes the
    // slot's segment pointer and puts it back, and this segment is still open, so it is not
    // retired.
    PatternSegment& segment = *workers.slots[slot].segment;
    if (!segment.live.load(std::memory_order_acquire)) {
        PatternRecordChunk* chunk = segment.last;
        if (chunk == nullptr || chunk->count == kPatternChunkRecords) {
            lockOrder(workers);
            // Only the head pushes batches, and walkers hold most slots:
            // a walker ahead of the head applies what is waiting before it
            // walks on, so that the columns are not all left to the head.
            while (helpWithPatternTask(workers, slot)) {
            }
            // Ends with a chunk, or with null once the segment is live. Helping releases the
            // mutex, so after any help both conditions are tested again before sleeping.
            while ((chunk = newChunk(workers)) == nullptr && !segment.live.load(std::memory_order_relaxed)) {
                if (helpWithPatternTask(workers, slot) || walkPendingPatternHead(workers, slot)) continue;
                // spawnPatternDrainers broadcasts for column tasks only when this count is not
                // zero. It changes under the mutex, which the wait gives up atomically, so no
                // wake-up is lost.
                ++workers.order.waiters;
                pthread_cond_wait(&workers.order.changed, &workers.mutex);
                --workers.order.waiters;
            }
            if (chunk != nullptr) {
                if (segment.last != nullptr) segment.last->next = chunk;
                else segment.first = chunk;
                segment.last = chunk;
            }
            unlockOrder(workers);
        }
        // A chunk obtained just as the segment went live is still used; its records are replayed
        // before the next direct write or when the segment closes.
        if (chunk != nullptr) {
            chunk->records[chunk->count] = record;
            chunk->kinds[chunk->count] = kind;
            ++chunk->count;
            return;
        }
    }
    // Earlier records of this segment must reach the bins before this one. Once replayed, the list
    // stays empty and later records go straight through.
    if (segment.first != nullptr) replayOwnChunks(workers, slot, segment);
    appendPatternRecord(workers, slot, kind, record);
}

} // namespace korvalith::engine
