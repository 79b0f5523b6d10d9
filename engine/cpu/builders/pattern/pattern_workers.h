// The pattern renderer's per-handle threads state: the ring of batches, the
// mutex that guards it, the semaphore a thread waits on while the ring is
// full, the worker slots that walk subtrees and run column tasks, and the
// walk's order across them. Made by the first pattern node a handle
// evaluates, reset for every node, freed with the handle (and by a cache
// transfer or an eviction of every result).
//
// Threads: slot 0 is the render loop's thread, which walks the tree from
// its root; slots 1 to n - 1 are worker records 1 to n - 1 of the context's
// pool. A walker at a placement level below the state's asynchronous depth
// limit hands quadrant subtrees to free slots (at most one per slot at a
// time), each walked with its own frame, native state and value block.
// Whatever the walkers emit reaches the bins in the walk's order
// (pattern_walk_order.h), so the ring receives the same batches on any
// number of slots. A column task runs its batch's records for one tile
// column with the kind 12 kernel of the batch, on the stack of the thread
// that runs it. Slots not walking run column tasks (drainers) that the
// pushes and completions spawn. Under the mutex: the ring, the busy mask,
// the waiter count, the task records, the slot allocator's masks and the
// walk order; never held while a kernel runs or a subtree is walked.
#pragma once

#include "engine/core/native_code.h"
#include "engine/cpu/builders/pattern/pattern_batch_ring.h"
#include "engine/cpu/builders/pattern/pattern_renderer.h"
#include "engine/cpu/builders/pattern/pattern_walk_order.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

constexpr uint32_t kPatternMaxSlots = 33;

// Which slots walk a subtree. Slot 0 walks the root and is never handed
// one; a slot is handed one subtree at a time.
struct PatternSlotAllocator {
    PatternWalkFrame* frames = nullptr; // one per slot, bound to its native state
    uint32_t slotCount = 0;
    uint32_t valueBlockBytes = 0;
    uint64_t subtreeMask = 0; // slots walking (or reserved for) a subtree
    // Some slot could take a subtree: read by walkers without the mutex,
    // so that a walk with none free does not take it at every quadrant.
    std::atomic<bool> hasFree{false};
};

// What a slot's walker writes at every record, a cache line of its own so
// that walkers do not slow each other down: its native state (call record
// and seed), its count of work and its stretch of the walk order.
struct alignas(64) PatternSlotState {
    NativeStateBlock native;
    NativeStateBlock spare; // for a pending head walked while waiting for a chunk
    uint64_t pendingWork = 0; // units counted and not yet added to the node's
    PatternSegment* segment = nullptr; // the stretch of the walk it emits into
    bool nested = false; // walking a pending head inside its own walk: hands nothing on
};

// Which slot took each subtree of the node last rendered, in the order
// they were handed over: the first kEntries of them, and how many there
// were. Written under the mutex; read once the walk has ended.
struct PatternHandOffLog {
    struct Entry {
        uint32_t slot;
        uint32_t level; // of the subtree's root record
        float x, y; // the centre of its cell
    };
    static constexpr uint32_t kEntries = 64;
    Entry entries[kEntries];
    uint32_t count = 0;

    void add(uint32_t slot, const PatternWalkFrame& frame) {
        if (count < kEntries) entries[count] = {slot, frame.level, frame.x, frame.y};
        ++count;
    }
};

struct PatternWorkers {
    uint32_t slotCount = 0; // in use by the current node
    uint32_t bufferedEntries = 0; // ring entries that own a scratch buffer
    pthread_mutex_t mutex;
    sem_t semaphore;
    uint32_t waiterCount = 0;
    uint64_t busyMask = 0; // slots running pattern work
    bool attached = false; // a node is rendering with them
    PatternBatchRing ring;
    PatternSlotAllocator allocator;
    PatternWalkFrame frames[kPatternMaxSlots];
    PatternWalkOrder order;
    PatternSlotState slots[kPatternMaxSlots]; // slot 0 walks with the handle's own native state
    uint32_t* valueBlocks = nullptr; // of every slot's native and spare state, made on first use
    PatternColumnTask tasks[kPatternMaxSlots]; // the task each slot runs
    PatternRenderState* state = nullptr; // of the node being rendered
    PatternHandOffLog handOffs;
};

// The handle's workers, made on first use (null when they cannot be had),
// reset for a node: slots = the handle's enabled workers that run a thread,
// an empty ring of twice as many entries (at most 64) whose width is the
// output's. Subtrees are handed over only for a tree in one combine mode
// (the state's single-mode flag) on two slots or more. Returns slot 0's
// frame, bound to the handle's own native state.
PatternWalkFrame* attachPatternWorkers(KorvalithHandle_& handle, PatternRenderState& state);
void detachPatternWorkers(PatternWorkers& workers);

// Frees the handle's pattern workers, unless a node is rendering with them.
// Render-loop thread, or the host's thread while the loop does not run.
void destroyPatternWorkers(KorvalithHandle_& handle);
// The handle's pattern workers, null before its first pattern node.
PatternWorkers* patternWorkersOf(KorvalithHandle_& handle);

// Walks the tree from the root on the calling thread (slot 0) and on the
// slots it hands subtrees to, then runs column tasks until none is left and
// waits for the slots: every record has been applied when it returns. The
// deepest placement level sets the asynchronous depth limit: subtrees are
// handed over only at levels more than five above it.
void runPatternWalk(PatternWorkers& workers, uint32_t root, uint32_t deepest, PatternRenderState& state);

// Reserves up to `wanted` slots free of subtrees for the calling walker,
// highest first, and marks them busy; the slot mask, 0 when none was free.
uint64_t acquirePatternSlots(PatternWorkers& workers, uint32_t wanted);
// Gives back reserved slots the walker did not hand a subtree.
void releaseReservedPatternSlots(PatternWorkers& workers, uint64_t slots);
// Hands the subtree at `record` with the child frame to the reserved slot:
// the slot's frame takes the child's position, seed and weight, the
// walker's seed words and value block are copied to the slot's native
// state, and the walk order gets a stretch for the subtree before the rest
// of the walker's. False (the slot released) when that cannot be done; the
// walker then walks the subtree itself.
bool dispatchPatternSubtree(PatternWorkers& workers, uint32_t record, const PatternWalkFrame& child, uint32_t slot);

// The walker leaves the subtree at `record` pending (pattern_walk_order.h)
// and a free slot, if any, takes it; false when it walks it itself.
bool leavePatternSubtree(PatternWorkers& workers, uint32_t record, const PatternWalkFrame& child);
// A walker waiting for a chunk walks the head's pending subtree, if there
// is one, with the slot's spare native state. Mutex held (released while
// it walks).
bool walkPendingPatternHead(PatternWorkers& workers, uint32_t slot);

// Hands a full bin to the ring from the slot that holds the head of the
// walk's order: helps with column tasks or waits while the ring refuses it,
// then spawns drainers on free slots. The bin comes back empty.
void flushFullPatternBin(PatternWorkers& workers, PatternBin& bin, uint32_t kind, uint32_t slot);

// A walker that has to wait for its turn in the walk's order runs one
// column task meanwhile, if one can be taken; false when none could. Mutex
// held (released while the task runs).
bool helpWithPatternTask(PatternWorkers& workers, uint32_t slot);

// The scratch blocks of bins and ring entries: kPatternScratchBytes each,
// from the handle's block cache. Render-loop thread only.
uint8_t* acquirePatternScratch(KorvalithHandle_& handle);
void releasePatternScratch(KorvalithHandle_& handle, uint8_t* buffer);

} // namespace korvalith::engine
