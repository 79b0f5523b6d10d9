#include "engine/cpu/builders/pattern/pattern_workers.h"

#include "engine/core/block_cache.h"
#include "engine/core/context.h"
#include "engine/core/handle.h"
#include "engine/core/worker_pool.h"
#include "engine/cpu/builders/pattern/pattern_renderer.h"
#include "engine/cpu/cpu_handle_state.h"

#include <algorithm>
#include <bit>
#include <new>

namespace korvalith::engine {

namespace {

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

uint32_t ringEntriesFor(const KorvalithContext_& context) {
    return std::min<uint32_t>(2 * std::max<uint32_t>(context.workerCount, 1), kPatternRingEntries);
}

PatternWorkers* createPatternWorkers(KorvalithHandle_& handle) {
    void* memory = hostMalloc(*handle.context, sizeof(BackendHandleState), 64);
    if (memory == nullptr) return nullptr;
    auto* backendState = new (memory) BackendHandleState();
    PatternWorkers* workers = &backendState->patternWorkers;
    pthread_mutex_init(&workers->mutex, nullptr);
    sem_init(&workers->semaphore, 0, 0);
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

// Runs a task's columns without the mutex: its batch is not retired and its
// physical column is not worked on elsewhere until it completes.
void runPatternTask(const PatternWorkers& workers, const PatternColumnTask& task) {
    const PatternBatch& batch = *task.batch;
    const PatternColumnIndex& index = columnIndexOf(batch.buffer);
    const auto* records = reinterpret_cast<const PatternSplatRecord*>(batch.buffer);
    for (int32_t c = firstUnwrappedColumn(batch, workers.ring.tileColumns, task.column); c < batch.endColumn;
         c += int32_t(workers.ring.tileColumns)) {
        if (index.start[0] == kPatternNoIndex)
            runPatternColumn(*workers.state, batch.kind, records, records + batch.bytes / sizeof(PatternSplatRecord), c);
        else
            runIndexedColumn(*workers.state, batch, index, task.column, c);
    }
}

void patternDrainJob(WorkerJob* job);

// Mutex held: a drainer on each free slot while tasks can be taken; then
// wakes a waiting pusher when it could get on.
void spawnPatternDrainers(PatternWorkers& workers) {
    KorvalithContext_& context = *workers.state->context;
    for (;;) {
        const uint64_t slots = workers.slotCount >= 64 ? ~uint64_t(0) : (uint64_t(1) << workers.slotCount) - 1;
        const uint64_t free = slots & ~workers.busyMask;
        if (free == 0 || !hasPatternTask(workers.ring)) break;
        const uint32_t slot = 63 - uint32_t(std::countl_zero(free));
        WorkerJob* job = newWorkerJob(context.workers, slot);
        if (job == nullptr) break;
        takePatternTask(workers.ring, workers.tasks[slot]);
        workers.busyMask |= uint64_t(1) << slot;
        job->function = patternDrainJob;
        job->payload = &workers;
        job->argument[0] = slot;
        submitWorkerJob(job);
    }
    if (workers.waiterCount != 0 &&
        (workers.ring.count < workers.ring.capacity || hasPatternTask(workers.ring)))
        sem_post(&workers.semaphore);
}

// The slot's task has run: complete it, spawn drainers for what it freed,
// and take the next one into the slot's record. False when none was left
// (the slot is then free). Mutex held.
bool nextPatternTask(PatternWorkers& workers, uint32_t slot) {
    completePatternTask(workers.ring, workers.tasks[slot]);
    spawnPatternDrainers(workers);
    if (takePatternTask(workers.ring, workers.tasks[slot])) return true;
    workers.busyMask &= ~(uint64_t(1) << slot);
    return false;
}

void patternDrainJob(WorkerJob* job) {
    auto& workers = *static_cast<PatternWorkers*>(job->payload);
    const auto slot = uint32_t(job->argument[0]);
    for (;;) {
        runPatternTask(workers, workers.tasks[slot]);
        WorkersLock lock(workers);
        if (!nextPatternTask(workers, slot)) return;
    }
}

} // namespace

uint8_t* acquirePatternScratch(KorvalithHandle_& handle) {
    return static_cast<uint8_t*>(acquireCachedBlock(handle.caches.blockCache, kPatternScratchBytes, 64));
}

void releasePatternScratch(KorvalithHandle_& handle, uint8_t* buffer) {
    if (buffer != nullptr) releaseCachedBlock(handle.caches.blockCache, buffer);
}

PatternWorkers* attachPatternWorkers(KorvalithHandle_& handle, PatternRenderState& state) {
    PatternWorkers* workers = workersOf(handle);
    if (workers == nullptr) workers = createPatternWorkers(handle);
    if (workers == nullptr || workers->bufferedEntries == 0) return nullptr;
    const uint32_t slots = std::min<uint32_t>(enabledWorkerCount(handle), kPatternMaxSlots);
    workers->slotCount = slots;
    workers->busyMask = 1; // slot 0: the walking thread
    workers->waiterCount = 0;
    workers->state = &state;
    workers->attached = true;
    resetPatternBatchRing(workers->ring, std::min(2 * slots, workers->bufferedEntries), state.output->log2Width);
    state.workers = workers;
    return workers;
}

void detachPatternWorkers(PatternWorkers& workers) {
    workers.attached = false;
    workers.state = nullptr;
}

void destroyPatternWorkers(KorvalithHandle_& handle) {
    PatternWorkers* workers = workersOf(handle);
    if (workers == nullptr || workers->attached) return;
    for (uint32_t i = 0; i < workers->bufferedEntries; ++i) releasePatternScratch(handle, workers->ring.entries[i].buffer);
    sem_destroy(&workers->semaphore);
    pthread_mutex_destroy(&workers->mutex);
    handle.backendState->~BackendHandleState();
    hostFree(*handle.context, handle.backendState);
    handle.backendState = nullptr;
}

void flushFullPatternBin(PatternWorkers& workers, PatternBin& bin, uint32_t kind) {
    buildPatternColumnIndex(bin.buffer, uint32_t(bin.write - bin.buffer), workers.ring.tileColumns);
    WorkersLock lock(workers);
    while (!pushPatternBatch(workers.ring, bin, kind)) {
        PatternColumnTask& task = workers.tasks[0];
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

void drainPatternBatches(PatternWorkers& workers) {
    {
        WorkersLock lock(workers);
        bool running = takePatternTask(workers.ring, workers.tasks[0]);
        spawnPatternDrainers(workers);
        while (running) {
            lock.unlock();
            runPatternTask(workers, workers.tasks[0]);
            lock.lock();
            running = nextPatternTask(workers, 0);
        }
        workers.busyMask &= ~uint64_t(1);
    }
    waitWorkerPool(workers.state->context->workers);
}

} // namespace korvalith::engine
