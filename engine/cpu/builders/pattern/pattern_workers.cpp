#include "engine/cpu/builders/pattern/pattern_workers.h"

#include "engine/core/block_cache.h"
#include "engine/core/context.h"
#include "engine/core/handle.h"
#include "engine/core/native_code.h"
#include "engine/core/worker_pool.h"
#include "engine/cpu/builders/pattern/pattern_renderer.h"
#include "engine/cpu/cpu_handle_state.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>

namespace korvalith::engine {

namespace {

uint64_t roundUpTo64(uint64_t bytes) { return (bytes + 63) & ~uint64_t(63); }

PatternWorkers* workersOf(KorvalithHandle_& handle) {
    return handle.backendState == nullptr ? nullptr : &handle.backendState->patternWorkers;
}

class WorkersLock {
public:
    explicit WorkersLock(PatternWorkers& workers) : mutex_(&workers.mutex) { pthread_mutex_lock(mutex_); }
    ~WorkersLock() { pthread_mutex_unlock(mutex_); }
    void unlock() { pthread_mutex_unlock(mutex_); }
    void lock() { pthread_mutex_lock(mutex_); }

private:
    pthread_mutex_t* mutex_;
};

// Ring entries per slot. Batches arrive in the walk's order, so those of
// one stretch of the walk lie close together in the image; the ring must
// hold enough of them to cover many columns for the slots to work side by
// side.
constexpr uint32_t kPatternRingSlotEntries = 16;

uint32_t ringEntriesFor(const KorvalithContext_& context) {
    return std::min<uint32_t>(kPatternRingSlotEntries * std::max<uint32_t>(context.workerCount, 1), kPatternRingEntries);
}

PatternWorkers* createPatternWorkers(KorvalithHandle_& handle) {
    void* memory = hostMalloc(*handle.context, sizeof(BackendHandleState), 64);
    if (memory == nullptr) return nullptr;
    auto* backendState = new (memory) BackendHandleState();
    PatternWorkers* workers = &backendState->patternWorkers;
    pthread_mutex_init(&workers->mutex, nullptr);
    sem_init(&workers->semaphore, 0, 0);
    initPatternWalkOrder(workers->order);
    const uint32_t entries = ringEntriesFor(*handle.context);
    for (uint32_t i = 0; i < entries; ++i) {
        workers->ring.entries[i].buffer = acquirePatternScratch(handle);
        if (workers->ring.entries[i].buffer == nullptr) break;
        workers->bufferedEntries = i + 1;
    }
    handle.backendState = backendState;
    return workers;
}

// The records of the batch that touch unwrapped column c, in list order, in
// chunks the kernel runs one after another.
void runIndexedColumn(const PatternRenderState& state, const PatternBatch& batch, const PatternColumnIndex& index,
                      uint32_t column, int32_t c) {
    constexpr uint32_t kChunk = 64;
    alignas(16) PatternSplatRecord chunk[kChunk];
    const auto* records = reinterpret_cast<const PatternSplatRecord*>(batch.buffer);
    uint32_t taken = 0;
    for (uint32_t e = index.start[column]; e < index.start[column + 1]; ++e) {
        const PatternSplatRecord& record = records[index.entries[e]];
        if (record.x1 < 16 * c || record.x0 > 16 * c + 15) continue;
        chunk[taken++] = record;
        if (taken == kChunk) {
            runPatternColumn(state, batch.kind, chunk, chunk + taken, c);
            taken = 0;
        }
    }
    if (taken != 0) runPatternColumn(state, batch.kind, chunk, chunk + taken, c);
}

// One batch on the physical column: each of its unwrapped columns there,
// left to right.
void runBatchColumn(const PatternWorkers& workers, const PatternBatch& batch, uint32_t column) {
    const PatternColumnIndex& index = columnIndexOf(batch.buffer);
    const auto* records = reinterpret_cast<const PatternSplatRecord*>(batch.buffer);
    for (int32_t c = firstUnwrappedColumn(batch, workers.ring.tileColumns, column); c < batch.endColumn;
         c += int32_t(workers.ring.tileColumns)) {
        if (index.start[0] == kPatternNoIndex)
            runPatternColumn(*workers.state, batch.kind, records, records + batch.bytes / sizeof(PatternSplatRecord), c);
        else
            runIndexedColumn(*workers.state, batch, index, column, c);
    }
}

// Runs a task's batches on its column, oldest first, without the mutex:
// they are not retired and the column is not worked on elsewhere until the
// task completes.
void runPatternTask(const PatternWorkers& workers, const PatternColumnTask& task) {
    for (uint32_t i = 0; i < task.batchCount; ++i) runBatchColumn(workers, *task.batches[i], task.column);
}

void patternDrainJob(WorkerJob* job);
void patternSubtreeJob(WorkerJob* job);

uint64_t slotBit(uint32_t slot) { return uint64_t(1) << slot; }
uint64_t slotsInUse(const PatternWorkers& workers) {
    return workers.slotCount >= 64 ? ~uint64_t(0) : slotBit(workers.slotCount) - 1;
}

// The frame the slot walks a subtree with: the child frame on the slot's
// native state, which gets the walker's seed words and value block.
PatternWalkFrame& bindSubtreeFrame(PatternWorkers& workers, uint32_t slot, NativeStateBlock& native,
                                   const PatternWalkFrame& child, uint32_t record, const uint32_t* callWords,
                                   const uint32_t* valueBlock) {
    workers.handOffs.add(slot, child);
    PatternWalkFrame& frame = workers.frames[slot];
    frame = child;
    frame.native = &native;
    frame.slot = slot;
    frame.record = record;
    // What the subtree's functions read, as the walker would have left it.
    std::memcpy(&native.call.seed, callWords, 4 * sizeof(uint32_t));
    std::memcpy(native.call.valueBlock, valueBlock, workers.allocator.valueBlockBytes);
    return frame;
}

// Mutex held.
void updateHasFree(PatternWorkers& workers) {
    PatternSlotAllocator& allocator = workers.allocator;
    allocator.hasFree.store((slotsInUse(workers) & ~allocator.subtreeMask & ~uint64_t(1)) != 0,
                            std::memory_order_relaxed);
}

// Mutex held: pending subtrees, nearest the head first, go to slots free
// of subtrees (a slot running column tasks stops after its task).
void startPendingSubtrees(PatternWorkers& workers) {
    KorvalithContext_& context = *workers.state->context;
    while (workers.order.pendingCount != 0) {
        const uint64_t free = slotsInUse(workers) & ~workers.allocator.subtreeMask & ~uint64_t(1);
        if (free == 0) break;
        const uint32_t slot = 63 - uint32_t(std::countl_zero(free));
        WorkerJob* job = newWorkerJob(context.workers, slot);
        if (job == nullptr) break;
        PatternSegment* segment = nullptr;
        PatternPendingSubtree* pending = takePendingPatternSubtree(workers, false, segment);
        bindSubtreeFrame(workers, slot, workers.slots[slot].native, pending->frame, pending->frame.record,
                         pending->callWords, pending->valueBlock());
        recyclePendingPatternSubtree(workers.order, pending);
        workers.slots[slot].segment = segment;
        workers.allocator.subtreeMask |= slotBit(slot);
        job->function = patternSubtreeJob;
        job->payload = &workers;
        job->argument[0] = slot;
        submitWorkerJob(job);
    }
    updateHasFree(workers);
}

// Mutex held: a walker on each slot free of subtrees while pending ones
// wait, then a drainer on each slot that neither drains nor walks while
// tasks can be taken; then wakes a waiting pusher when it could get on.
void spawnPatternDrainers(PatternWorkers& workers) {
    KorvalithContext_& context = *workers.state->context;
    startPendingSubtrees(workers);
    for (;;) {
        const uint64_t free = slotsInUse(workers) & ~workers.busyMask & ~workers.allocator.subtreeMask;
        if (free == 0 || !hasPatternTask(workers.ring)) break;
        const uint32_t slot = 63 - uint32_t(std::countl_zero(free));
        WorkerJob* job = newWorkerJob(context.workers, slot);
        if (job == nullptr) break;
        takePatternTask(workers.ring, workers.tasks[slot]);
        workers.busyMask |= slotBit(slot);
        job->function = patternDrainJob;
        job->payload = &workers;
        job->argument[0] = slot;
        submitWorkerJob(job);
    }
    if (workers.waiterCount != 0 &&
        (workers.ring.count < workers.ring.capacity || hasPatternTask(workers.ring)))
        sem_post(&workers.semaphore);
    // Walkers waiting for their turn run column tasks meanwhile.
    if (workers.order.waiters != 0 && hasPatternTask(workers.ring)) pthread_cond_broadcast(&workers.order.changed);
}

// The slot's task has run: complete it, spawn drainers for what it freed,
// and take the next one into the slot's record. False when none was left,
// or when a subtree has been handed to the slot meanwhile (it runs next).
// Mutex held.
bool nextPatternTask(PatternWorkers& workers, uint32_t slot) {
    completePatternTask(workers.ring, workers.tasks[slot]);
    spawnPatternDrainers(workers);
    if ((workers.allocator.subtreeMask & slotBit(slot)) == 0 && takePatternTask(workers.ring, workers.tasks[slot]))
        return true;
    workers.busyMask &= ~slotBit(slot);
    return false;
}

// Runs the slot's task and the next ones it can take.
void drainOnSlot(PatternWorkers& workers, uint32_t slot) {
    for (;;) {
        runPatternTask(workers, workers.tasks[slot]);
        WorkersLock lock(workers);
        if (!nextPatternTask(workers, slot)) return;
    }
}

void patternDrainJob(WorkerJob* job) {
    auto& workers = *static_cast<PatternWorkers*>(job->payload);
    drainOnSlot(workers, uint32_t(job->argument[0]));
}

// Mutex held.
void releasePatternSlots(PatternWorkers& workers, uint64_t slots) {
    workers.allocator.subtreeMask &= ~slots;
    updateHasFree(workers);
}

// Adds the slot's counted work to the node's.
void flushPatternWork(PatternWorkers& workers, uint32_t slot) {
    PatternRenderState& state = *workers.state;
    if (state.work.fetch_add(workers.slots[slot].pendingWork, std::memory_order_relaxed) + workers.slots[slot].pendingWork >=
        kPatternWorkBudget)
        state.overBudget.store(true, std::memory_order_relaxed);
    workers.slots[slot].pendingWork = 0;
}

// The slot's subtree is walked: its stretch of the walk order closes, the
// slot is free for another subtree, and it goes on running column tasks.
void finishPatternSubtree(PatternWorkers& workers, uint32_t slot) {
    flushPatternWork(workers, slot);
    closePatternSegment(workers, slot);
    bool draining;
    {
        WorkersLock lock(workers);
        releasePatternSlots(workers, slotBit(slot));
        // A pending subtree handed to this slot runs as its next job.
        startPendingSubtrees(workers);
        draining = (workers.allocator.subtreeMask & slotBit(slot)) == 0 && takePatternTask(workers.ring, workers.tasks[slot]);
        if (draining) workers.busyMask |= slotBit(slot);
    }
    if (draining) drainOnSlot(workers, slot);
}

void patternSubtreeJob(WorkerJob* job) {
    auto& workers = *static_cast<PatternWorkers*>(job->payload);
    const auto slot = uint32_t(job->argument[0]);
    const PatternWalkFrame& frame = workers.frames[slot];
    walkPatternTree(*workers.state, frame.record, frame);
    finishPatternSubtree(workers, slot);
}

// Walks a pending subtree on the slot with the native state, in the
// pending subtree's segment. Mutex held (released while it walks).
void walkPendingSubtree(PatternWorkers& workers, uint32_t slot, NativeStateBlock& native, PatternSegment* segment,
                        PatternPendingSubtree* pending) {
    const PatternWalkFrame frame = bindSubtreeFrame(workers, slot, native, pending->frame, pending->frame.record,
                                                    pending->callWords, pending->valueBlock());
    recyclePendingPatternSubtree(workers.order, pending);
    workers.slots[slot].segment = segment;
    pthread_mutex_unlock(&workers.mutex);
    walkPatternTree(*workers.state, frame.record, frame);
    flushPatternWork(workers, slot);
    closePatternSegment(workers, slot);
    pthread_mutex_lock(&workers.mutex);
}

// Slot 0's walk is done: it walks pending subtrees and runs columns, as do
// the other slots, until none is left and the slots' jobs have ended.
void drainPatternBatches(PatternWorkers& workers) {
    WorkersLock lock(workers);
    releasePatternSlots(workers, 1);
    for (;;) {
        PatternSegment* segment = nullptr;
        if (PatternPendingSubtree* pending = takePendingPatternSubtree(workers, false, segment)) {
            walkPendingSubtree(workers, 0, workers.slots[0].native, segment, pending);
            continue;
        }
        if (takePatternTask(workers.ring, workers.tasks[0])) {
            spawnPatternDrainers(workers);
            lock.unlock();
            runPatternTask(workers, workers.tasks[0]);
            lock.lock();
            completePatternTask(workers.ring, workers.tasks[0]);
            spawnPatternDrainers(workers);
            continue;
        }
        spawnPatternDrainers(workers);
        lock.unlock();
        waitWorkerPool(workers.state->context->workers);
        lock.lock();
        if (workers.order.pendingCount == 0 && !hasPatternTask(workers.ring)) break;
    }
    workers.busyMask &= ~uint64_t(1);
}

// Slot k >= 1 walks with a copy of the handle's native state and a value
// block of its own, made once per handle; every slot has a spare one for
// pending subtrees it walks inside its own walk, and slot 0 walks those it
// takes after its own walk with its copy.
bool bindPatternWalkFrames(KorvalithHandle_& handle, PatternWorkers& workers, uint32_t slots) {
    PatternSlotAllocator& allocator = workers.allocator;
    allocator.frames = workers.frames;
    allocator.valueBlockBytes = uint32_t(dynamicStateSize(handle.graph.mainState.view));
    workers.frames[0].native = &handle.graph.mainState;
    workers.frames[0].slot = 0;
    if (slots < 2) return true;
    const uint64_t blockBytes = roundUpTo64(allocator.valueBlockBytes);
    if (workers.valueBlocks == nullptr) {
        void* memory = hostMalloc(*handle.context, 2 * blockBytes * kPatternMaxSlots, 64);
        if (memory == nullptr) return false;
        workers.valueBlocks = static_cast<uint32_t*>(memory);
        const uint64_t words = blockBytes / sizeof(uint32_t);
        for (uint32_t k = 0; k < kPatternMaxSlots; ++k) {
            copyNativeState(workers.slots[k].native, handle.graph.mainState, workers.valueBlocks + 2 * k * words);
            copyNativeState(workers.slots[k].spare, handle.graph.mainState, workers.valueBlocks + (2 * k + 1) * words);
        }
    }
    for (uint32_t k = 1; k < slots; ++k) {
        workers.frames[k].native = &workers.slots[k].native;
        workers.frames[k].slot = k;
    }
    return true;
}

} // namespace

uint8_t* acquirePatternScratch(KorvalithHandle_& handle) {
    return static_cast<uint8_t*>(acquireCachedBlock(handle.caches.blockCache, kPatternScratchBytes, 64));
}

void releasePatternScratch(KorvalithHandle_& handle, uint8_t* buffer) {
    if (buffer != nullptr) releaseCachedBlock(handle.caches.blockCache, buffer);
}

PatternWalkFrame* attachPatternWorkers(KorvalithHandle_& handle, PatternRenderState& state) {
    PatternWorkers* workers = workersOf(handle);
    if (workers == nullptr) workers = createPatternWorkers(handle);
    if (workers == nullptr || workers->bufferedEntries == 0) return nullptr;
    // Only slots whose worker runs a thread: a job for one without would
    // wait for the render thread, which may be waiting for that job's walk.
    const uint32_t threads = startedWorkerThreads(handle.context->workers) + 1;
    uint32_t slots = std::min({enabledWorkerCount(handle), kPatternMaxSlots, threads});
    if (!bindPatternWalkFrames(handle, *workers, slots)) slots = 1;
    state.asyncDepthLimit = state.singleMode && slots >= 2 ? 255 : 0;
    workers->slotCount = slots;
    workers->busyMask = 1; // slot 0: the walking thread
    workers->waiterCount = 0;
    workers->handOffs.count = 0;
    workers->state = &state;
    workers->attached = true;
    workers->allocator.slotCount = slots;
    workers->allocator.subtreeMask = 1;
    workers->allocator.hasFree.store(slots > 1, std::memory_order_relaxed);
    for (PatternSlotState& slot : workers->slots) {
        slot.pendingWork = 0;
        slot.nested = false;
    }
    resetPatternBatchRing(workers->ring, std::min(kPatternRingSlotEntries * slots, workers->bufferedEntries),
                          state.output->log2Width);
    state.workers = workers;
    return &workers->frames[0];
}

void detachPatternWorkers(PatternWorkers& workers) {
    releasePatternChunks(workers.order, *workers.state->context);
    workers.attached = false;
    workers.state = nullptr;
}

void destroyPatternWorkers(KorvalithHandle_& handle) {
    PatternWorkers* workers = workersOf(handle);
    if (workers == nullptr || workers->attached) return;
    for (uint32_t i = 0; i < workers->bufferedEntries; ++i) releasePatternScratch(handle, workers->ring.entries[i].buffer);
    destroyPatternWalkOrder(workers->order, *handle.context);
    if (workers->valueBlocks != nullptr) hostFree(*handle.context, workers->valueBlocks);
    sem_destroy(&workers->semaphore);
    pthread_mutex_destroy(&workers->mutex);
    handle.backendState->~BackendHandleState();
    hostFree(*handle.context, handle.backendState);
    handle.backendState = nullptr;
}

PatternWorkers* patternWorkersOf(KorvalithHandle_& handle) { return workersOf(handle); }

void runPatternWalk(PatternWorkers& workers, uint32_t root, uint32_t deepest, PatternRenderState& state) {
    const uint32_t levels = std::min(deepest, state.asyncDepthLimit);
    state.asyncDepthLimit = levels < 6 ? 0 : levels - 5;
    startPatternWalkOrder(workers);
    PatternWalkFrame& frame = workers.frames[0];
    frame.record = root;
    walkPatternTree(state, root, frame);
    flushPatternWork(workers, 0);
    closePatternSegment(workers, 0);
    drainPatternBatches(workers);
}

uint64_t acquirePatternSlots(PatternWorkers& workers, uint32_t wanted) {
    WorkersLock lock(workers);
    PatternSlotAllocator& allocator = workers.allocator;
    uint64_t free = slotsInUse(workers) & ~allocator.subtreeMask & ~uint64_t(1);
    uint64_t reserved = 0;
    for (; wanted != 0 && free != 0; --wanted) {
        const uint64_t slot = slotBit(63 - uint32_t(std::countl_zero(free)));
        reserved |= slot;
        free &= ~slot;
    }
    allocator.subtreeMask |= reserved;
    allocator.hasFree.store(free != 0, std::memory_order_relaxed);
    return reserved;
}

void releaseReservedPatternSlots(PatternWorkers& workers, uint64_t slots) {
    WorkersLock lock(workers);
    releasePatternSlots(workers, slots);
}

bool dispatchPatternSubtree(PatternWorkers& workers, uint32_t record, const PatternWalkFrame& child, uint32_t slot) {
    WorkersLock lock(workers);
    WorkerJob* job = nullptr;
    if (stockPatternSegments(workers)) job = newWorkerJob(workers.state->context->workers, slot);
    if (job == nullptr) {
        releasePatternSlots(workers, slotBit(slot));
        return false;
    }
    bindSubtreeFrame(workers, slot, workers.slots[slot].native, child, record, &child.native->call.seed,
                     child.native->call.valueBlock);
    workers.slots[slot].segment = splitPatternSegment(workers, child.slot);
    job->function = patternSubtreeJob;
    job->payload = &workers;
    job->argument[0] = slot;
    submitWorkerJob(job);
    return true;
}

bool leavePatternSubtree(PatternWorkers& workers, uint32_t record, const PatternWalkFrame& child) {
    WorkersLock lock(workers);
    if (!deferPatternSubtree(workers, record, child)) return false;
    startPendingSubtrees(workers);
    return true;
}

bool walkPendingPatternHead(PatternWorkers& workers, uint32_t slot) {
    PatternSlotState& self = workers.slots[slot];
    if (self.nested) return false;
    PatternSegment* segment = nullptr;
    PatternPendingSubtree* pending = takePendingPatternSubtree(workers, true, segment);
    if (pending == nullptr) return false;
    PatternSegment* own = self.segment;
    const PatternWalkFrame frame = workers.frames[slot];
    self.nested = true;
    walkPendingSubtree(workers, slot, self.spare, segment, pending);
    self.nested = false;
    self.segment = own;
    workers.frames[slot] = frame;
    return true;
}

bool helpWithPatternTask(PatternWorkers& workers, uint32_t slot) {
    PatternColumnTask& task = workers.tasks[slot];
    if (!takePatternTask(workers.ring, task)) return false;
    spawnPatternDrainers(workers);
    pthread_mutex_unlock(&workers.mutex);
    runPatternTask(workers, task);
    pthread_mutex_lock(&workers.mutex);
    completePatternTask(workers.ring, task);
    spawnPatternDrainers(workers);
    return true;
}

bool spendPatternWork(PatternRenderState& state, uint32_t slot, uint64_t units) {
    PatternWorkers& workers = *state.workers;
    workers.slots[slot].pendingWork += units;
    if (workers.slots[slot].pendingWork >= 4096) flushPatternWork(workers, slot);
    return !state.overBudget.load(std::memory_order_relaxed);
}

void flushFullPatternBin(PatternWorkers& workers, PatternBin& bin, uint32_t kind, uint32_t slot) {
    buildPatternColumnIndex(bin.buffer, uint32_t(bin.write - bin.buffer), workers.ring.tileColumns);
    WorkersLock lock(workers);
    while (!pushPatternBatch(workers.ring, bin, kind)) {
        PatternColumnTask& task = workers.tasks[slot];
        if (takePatternTask(workers.ring, task)) {
            spawnPatternDrainers(workers);
            lock.unlock();
            runPatternTask(workers, task);
            lock.lock();
            completePatternTask(workers.ring, task);
        } else {
            ++workers.waiterCount;
            lock.unlock();
            while (sem_wait(&workers.semaphore) != 0) {
            }
            lock.lock();
            --workers.waiterCount;
        }
    }
    spawnPatternDrainers(workers);
}

} // namespace korvalith::engine
