#include "engine/core/worker_pool.h"

#include "engine/core/cpu_features.h"

#include <cerrno>
#include <xmmintrin.h>

namespace korvalith::engine {

void JobQueue::reset() {
    stub_.next.store(nullptr, std::memory_order_relaxed);
    head_ = &stub_;
    tail_.store(&stub_, std::memory_order_relaxed);
}

void JobQueue::append(WorkerJob* job) {
    job->next.store(nullptr, std::memory_order_relaxed);
    WorkerJob* previous = tail_.exchange(job, std::memory_order_acq_rel);
    previous->next.store(job, std::memory_order_release);
}

WorkerJob* JobQueue::take() {
    WorkerJob* head = head_;
    WorkerJob* next = head->next.load(std::memory_order_acquire);
    if (head == &stub_) {
        if (next == nullptr) return nullptr;
        head_ = next;
        head = next;
        next = head->next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
        head_ = next;
        return head;
    }
    if (head != tail_.load(std::memory_order_acquire)) return nullptr; // producer mid-append
    append(&stub_);
    next = head->next.load(std::memory_order_acquire);
    if (next != nullptr) {
        head_ = next;
        return head;
    }
    return nullptr;
}

namespace {

// Chains of short jobs follow each other closely: a sleeping thread takes
// tens of microseconds to wake, so a waiter first polls the semaphore for a
// few microseconds before it sleeps on it.
constexpr int kSpinsBeforeSleep = 2000;

void semaphoreWait(sem_t* semaphore) {
    for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
        if (sem_trywait(semaphore) == 0) return;
        _mm_pause();
    }
    while (sem_wait(semaphore) != 0 && errno == EINTR) {
    }
}

void drainWorker(Worker& worker) {
    while (WorkerJob* job = worker.jobs.take()) {
        worker.queuedCount.fetch_sub(1, std::memory_order_relaxed);
        job->function(job);
        job->next.store(nullptr, std::memory_order_relaxed);
        worker.recycled.append(job);
        worker.recycledCount.fetch_add(1, std::memory_order_relaxed);
        worker.pending.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (worker.idleNotify != nullptr) sem_post(worker.idleNotify);
}

void* workerMain(void* argument) {
    Worker& worker = *static_cast<Worker*>(argument);
    pthread_setname_np(pthread_self(), "KorvalithThread");
    _mm_setcsr(_mm_getcsr() | engineMxcsrBits());
    while (worker.running.load(std::memory_order_acquire) != 0) {
        drainWorker(worker);
        semaphoreWait(&worker.semaphore);
    }
    return nullptr;
}

} // namespace

void startWorkerPool(WorkerPool& pool, uint32_t recordCount, WorkerAllocFn allocate, WorkerFreeFn release,
                     void* allocOwner) {
    if (recordCount < 1) recordCount = 1;
    if (recordCount > kMaxWorkerRecords) recordCount = kMaxWorkerRecords;
    pool.recordCount = recordCount;
    pool.allocate = allocate;
    pool.release = release;
    pool.allocOwner = allocOwner;
    for (uint32_t i = 0; i < recordCount; ++i) {
        Worker& worker = pool.workers[i];
        worker.recycled.reset();
        worker.recycledCount.store(0, std::memory_order_relaxed);
        worker.jobs.reset();
        worker.queuedCount.store(0, std::memory_order_relaxed);
        worker.threadStarted = false;
        sem_init(&worker.semaphore, 0, 0);
        worker.running.store(1, std::memory_order_relaxed);
        worker.pending.store(0, std::memory_order_relaxed);
        worker.idleNotify = i == 0 ? nullptr : &pool.workers[0].semaphore;
        worker.index = i;
        worker.pool = &pool;
    }
    for (uint32_t i = 1; i < recordCount; ++i) {
        Worker& worker = pool.workers[i];
        worker.threadStarted = pthread_create(&worker.thread, nullptr, workerMain, &worker) == 0;
        // Named here as well as by the thread itself, so the name is visible
        // as soon as the pool has started.
        if (worker.threadStarted) pthread_setname_np(worker.thread, "KorvalithThread");
    }
}

WorkerJob* newWorkerJob(WorkerPool& pool, uint32_t workerIndex) {
    if (workerIndex >= pool.recordCount || !pool.workers[workerIndex].threadStarted) workerIndex = 0;
    Worker& worker = pool.workers[workerIndex];
    WorkerJob* job = worker.recycled.take();
    if (job != nullptr) {
        worker.recycledCount.fetch_sub(1, std::memory_order_relaxed);
    } else {
        void* memory = pool.allocate(pool.allocOwner, sizeof(WorkerJob), alignof(WorkerJob));
        if (memory == nullptr) return nullptr;
        job = new (memory) WorkerJob;
        job->owner = &worker;
    }
    job->function = nullptr;
    job->payload = nullptr;
    job->argument[0] = job->argument[1] = 0;
    return job;
}

void submitWorkerJob(WorkerJob* job) {
    Worker& worker = *job->owner;
    worker.pending.fetch_add(1, std::memory_order_acq_rel);
    worker.jobs.append(job);
    worker.queuedCount.fetch_add(1, std::memory_order_relaxed);
    sem_post(&worker.semaphore);
}

void waitWorkerPool(WorkerPool& pool) {
    if (pool.recordCount == 0) return;
    Worker& self = pool.workers[0];
    for (;;) {
        drainWorker(self);
        bool idle = true;
        for (uint32_t i = 0; i < pool.recordCount; ++i) {
            if (pool.workers[i].pending.load(std::memory_order_acquire) != 0) {
                idle = false;
                break;
            }
        }
        if (idle) return;
        semaphoreWait(&self.semaphore);
    }
}

void stopWorkerPool(WorkerPool& pool) {
    waitWorkerPool(pool);
    for (uint32_t i = 0; i < pool.recordCount; ++i) {
        Worker& worker = pool.workers[i];
        worker.running.store(0, std::memory_order_release);
        sem_post(&worker.semaphore);
        if (worker.threadStarted) {
            pthread_join(worker.thread, nullptr);
            worker.threadStarted = false;
        }
    }
    for (uint32_t i = 0; i < pool.recordCount; ++i) {
        Worker& worker = pool.workers[i];
        sem_destroy(&worker.semaphore);
        while (WorkerJob* job = worker.recycled.take()) {
            job->~WorkerJob();
            pool.release(pool.allocOwner, job);
        }
        worker.recycledCount.store(0, std::memory_order_relaxed);
    }
    pool.recordCount = 0;
}

uint32_t startedWorkerThreads(const WorkerPool& pool) {
    uint32_t started = 0;
    for (uint32_t i = 1; i < pool.recordCount; ++i) started += pool.workers[i].threadStarted ? 1 : 0;
    return started;
}

} // namespace korvalith::engine
