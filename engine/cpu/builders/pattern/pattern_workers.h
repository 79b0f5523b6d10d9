// The pattern renderer's per-handle threads state: the ring of batches, the
// mutex that guards it, the semaphore a thread waits on while the ring is
// full, and the worker slots that run column tasks. Made by the first
// pattern node a handle evaluates, reset for every node, freed with the
// handle (and by a cache transfer or an eviction of every result).
//
// Threads: the render loop's thread walks the tree, fills the bins and
// pushes full ones (slot 0); slots 1 to n - 1 are worker records 1 to n - 1
// of the context's pool, running column tasks (drainers) that the pushes
// and completions spawn. A column task runs its batch's records for one
// tile column with the kind 12 kernel of the batch, on the stack of the
// thread that runs it: no job pool, no image reference. Under the mutex:
// the ring, the busy mask, the waiter count and the task records; never
// held while a kernel runs.
#pragma once

#include "engine/cpu/builders/pattern/pattern_batch_ring.h"

#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

struct PatternRenderState;
struct TiledImage;

constexpr uint32_t kPatternMaxSlots = 33;

struct PatternWorkers {
    uint32_t slotCount = 0; // in use by the current node
    uint32_t bufferedEntries = 0; // ring entries that own a scratch buffer
    pthread_mutex_t mutex;
    sem_t semaphore;
    uint32_t waiterCount = 0;
    uint64_t busyMask = 0; // slots running pattern work
    bool attached = false; // a node is rendering with them
    PatternBatchRing ring;
    PatternColumnTask tasks[kPatternMaxSlots]; // the task each slot runs
    PatternRenderState* state = nullptr; // of the node being rendered
};

// The handle's workers, made on first use (null when they cannot be had),
// reset for a node: slots = the handle's enabled workers, an empty ring of
// twice as many entries (at most 64) whose width is the output's.
PatternWorkers* attachPatternWorkers(KorvalithHandle_& handle, PatternRenderState& state);
void detachPatternWorkers(PatternWorkers& workers);

// Frees the handle's pattern workers, unless a node is rendering with them.
// Render-loop thread, or the host's thread while the loop does not run.
void destroyPatternWorkers(KorvalithHandle_& handle);

// Hands a full bin to the ring (slot 0 only): helps with column tasks or
// waits while the ring refuses it, then spawns drainers on free slots. The
// bin comes back empty.
void flushFullPatternBin(PatternWorkers& workers, PatternBin& bin, uint32_t kind);
// After the last push: runs column tasks on the calling thread (slot 0)
// until none is left to take, then waits for the worker slots. Every batch
// has been applied when it returns.
void drainPatternBatches(PatternWorkers& workers);

// The scratch blocks of bins and ring entries: kPatternScratchBytes each,
// from the handle's block cache. Render-loop thread only.
uint8_t* acquirePatternScratch(KorvalithHandle_& handle);
void releasePatternScratch(KorvalithHandle_& handle, uint8_t* buffer);

} // namespace korvalith::engine
