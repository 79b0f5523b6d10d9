#include "engine/core/worker_pool.h"

#include "engine/core/cpu_features.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <x86intrin.h>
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

// How long a thread out of work keeps watching for more before it sleeps,
// in time-stamp counter ticks (about 20 microseconds at 2.5 GHz): the jobs
// of one render follow each other within microseconds, and waking a
// sleeping thread costs tens of them. The watch reads counters only; it
// writes no shared line.
constexpr uint64_t kWatchTicks = 50000;

// How long a thread that has stopped watching sleeps in naps before it
// sleeps until it is woken, in the same ticks (about 2 ms at 2.5 GHz); a
// worker naps no longer than its last run of jobs took, so napping costs a
// small share of the work it follows. A thread that has slept for some
// hundreds of microseconds takes far longer to wake than one that slept
// briefly: measured in a virtual machine, a post to a thread asleep for
// 0.3 to 10 ms took 17-20 us and the thread ran 55-100 us later, against
// 6 us and 12 us for one asleep for up to 0.1 ms (the host still polls a
// processor that halted that recently); idle processors of bare machines
// likewise fall into deeper sleep states the longer they idle. A thread
// that wakes from its nap every kNapNanoseconds (plus the system's timer
// slack) stays in the short sleep, at about 15 us of processor time a nap
// there. So the next job of a render, or the next render, reaches workers
// that can start at once, while an idle engine still goes quiet within
// milliseconds.
constexpr uint64_t kMaxNapTicks = 5000000;
constexpr long kNapNanoseconds = 100000;

template <class Ready> bool watchFor(Ready ready) {
    const uint64_t end = __rdtsc() + kWatchTicks;
    do {
        if (ready()) return true;
        _mm_pause();
    } while (__rdtsc() < end);
    return ready();
}

void semaphoreWait(sem_t* semaphore) {
    while (sem_wait(semaphore) != 0 && errno == EINTR) {
    }
}

// Waits on the semaphore for kNapNanoseconds at most: true when it took a
// post, false when the time ran out. The limit is on the wall clock, as
// sem_timedwait takes it (the thread sanitizer knows no other timed wait):
// a step of that clock only makes one nap shorter or longer, and a post
// still ends it.
bool semaphoreNap(sem_t* semaphore) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kNapNanoseconds;
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        ++until.tv_sec;
    }
    while (sem_timedwait(semaphore, &until) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Sleeps on the record's semaphore unless ready() holds: in naps for up to
// napTicks, then until posted. The sleeper's store of `sleeping` and its
// reads in ready() are sequentially consistent, as are a waker's update of
// what ready() reads and its read of `sleeping`, so one of the two sees the
// other: the sleeper sees the work, or the waker sees the sleeper and
// posts. Between naps the sleeper takes its flag back: if a waker took it
// first, that waker's post is still to be consumed, and the sleeper waits
// for it; otherwise nobody will post, and it looks again.
template <class Ready> void sleepUnless(Worker& record, Ready ready, uint64_t napTicks) {
    const uint64_t napEnd = __rdtsc() + napTicks;
    for (;;) {
        record.sleeping.store(true, std::memory_order_seq_cst);
        if (ready() && record.sleeping.exchange(false, std::memory_order_seq_cst)) return;
        if (__rdtsc() >= napEnd) break;
        if (semaphoreNap(&record.semaphore)) return;
        if (!record.sleeping.exchange(false, std::memory_order_seq_cst)) break;
    }
    semaphoreWait(&record.semaphore);
}

// Posts the record's semaphore once if its consumer sleeps or is about to.
void wake(Worker& record) {
    if (record.sleeping.load(std::memory_order_seq_cst) && record.sleeping.exchange(false, std::memory_order_seq_cst))
        sem_post(&record.semaphore);
}

bool hasQueuedJobs(const Worker& worker) { return worker.queuedCount.load(std::memory_order_seq_cst) != 0; }

// Wakes the record if it sleeps with jobs queued. The queued count is read
// before the flag, as a submitter writes them the other way round.
void wakeIfQueued(Worker& record) {
    if (hasQueuedJobs(record)) wake(record);
}

// Wakes every other record that sleeps with jobs queued, from the one after
// `self` round the pool, so that threads helping at once mostly meet
// different sleepers.
void wakeQueuedSleepers(WorkerPool& pool, uint32_t self) {
    const uint32_t records = pool.recordCount;
    for (uint32_t step = 1; step < records; ++step) {
        const uint32_t index = (self + step) % records;
        if (index != 0) wakeIfQueued(pool.workers[index]);
    }
}

// A job and its counts are done: the pool's last job wakes the thread
// waiting for the pool.
void finishJob(Worker& worker) {
    WorkerPool& pool = *worker.pool;
    worker.pending.fetch_sub(1, std::memory_order_acq_rel);
    if (pool.outstanding.fetch_sub(1, std::memory_order_seq_cst) == 1) wake(pool.workers[0]);
}

void drainWorker(Worker& worker) {
    while (WorkerJob* job = worker.jobs.take()) {
        worker.queuedCount.fetch_sub(1, std::memory_order_relaxed);
        // A withdrawn job was counted finished by its withdrawer.
        const bool run = job->state.exchange(WorkerJobState_Taken, std::memory_order_acq_rel) != WorkerJobState_Withdrawn;
        if (run) job->function(job);
        job->next.store(nullptr, std::memory_order_relaxed);
        worker.recycled.append(job);
        worker.recycledCount.fetch_add(1, std::memory_order_relaxed);
        if (run) finishJob(worker);
    }
}

void* workerMain(void* argument) {
    Worker& worker = *static_cast<Worker*>(argument);
    pthread_setname_np(pthread_self(), "KorvalithThread");
    _mm_setcsr(_mm_getcsr() | engineMxcsrBits());
    auto ready = [&worker] {
        return hasQueuedJobs(worker) || worker.running.load(std::memory_order_seq_cst) == 0;
    };
    while (worker.running.load(std::memory_order_acquire) != 0) {
        // Out of a watch or a sleep to jobs: others submitted with them may
        // still sleep.
        if (hasQueuedJobs(worker)) wakeQueuedSleepers(*worker.pool, worker.index);
        const uint64_t start = __rdtsc();
        drainWorker(worker);
        const uint64_t busyTicks = __rdtsc() - start;
        if (!watchFor(ready)) sleepUnless(worker, ready, std::min(busyTicks, kMaxNapTicks));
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
    pool.outstanding.store(0, std::memory_order_relaxed);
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
        worker.sleeping.store(false, std::memory_order_relaxed);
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
    job->state.store(WorkerJobState_Queued, std::memory_order_relaxed);
    return job;
}

namespace {

void queueWorkerJob(WorkerJob* job) {
    Worker& worker = *job->owner;
    worker.pending.fetch_add(1, std::memory_order_relaxed);
    worker.pool->outstanding.fetch_add(1, std::memory_order_relaxed);
    worker.jobs.append(job);
    // Counted once linked, so a consumer that sees the count can take it.
    worker.queuedCount.fetch_add(1, std::memory_order_seq_cst);
}

} // namespace

void submitWorkerJob(WorkerJob* job) {
    queueWorkerJob(job);
    wake(*job->owner);
}

void submitWorkerJobs(WorkerJob* const* jobs, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) queueWorkerJob(jobs[i]);
    for (uint32_t i = 0; i < count; ++i) wake(*jobs[i]->owner);
}

bool withdrawWorkerJob(WorkerJob* job) {
    uint32_t expected = WorkerJobState_Queued;
    if (!job->state.compare_exchange_strong(expected, WorkerJobState_Withdrawn, std::memory_order_acq_rel))
        return false;
    finishJob(*job->owner);
    return true;
}

void waitWorkerPool(WorkerPool& pool) {
    if (pool.recordCount == 0) return;
    Worker& self = pool.workers[0];
    auto ready = [&] { return pool.outstanding.load(std::memory_order_seq_cst) == 0 || hasQueuedJobs(self); };
    for (;;) {
        drainWorker(self);
        if (pool.outstanding.load(std::memory_order_acquire) == 0) return;
        if (!watchFor(ready)) sleepUnless(self, ready, kMaxNapTicks);
    }
}

void stopWorkerPool(WorkerPool& pool) {
    waitWorkerPool(pool);
    for (uint32_t i = 0; i < pool.recordCount; ++i) {
        Worker& worker = pool.workers[i];
        worker.running.store(0, std::memory_order_seq_cst);
        wake(worker);
        if (worker.threadStarted) {
            pthread_join(worker.thread, nullptr);
            worker.threadStarted = false;
        }
    }
    for (uint32_t i = 0; i < pool.recordCount; ++i) {
        Worker& worker = pool.workers[i];
        sem_destroy(&worker.semaphore);
        // Every thread is joined: what is still queued was withdrawn.
        for (JobQueue* records : {&worker.jobs, &worker.recycled}) {
            while (WorkerJob* job = records->take()) {
                job->~WorkerJob();
                pool.release(pool.allocOwner, job);
            }
        }
        worker.queuedCount.store(0, std::memory_order_relaxed);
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
