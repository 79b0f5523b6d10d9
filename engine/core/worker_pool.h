// The context's worker threads. Each worker record owns a lock-free job
// queue and a semaphore; record 0 has no thread and its jobs run on the
// thread that waits for the pool. Job records are recycled per worker, so a
// steady-state render allocates none. A thread out of work watches its
// queue for a few microseconds, then sleeps in short naps for about as long
// as it last worked (a few milliseconds at most), so that the next job
// wakes it from a shallow sleep, and then until it is woken; a semaphore is
// posted only for a thread that sleeps, so a busy pool makes no system
// calls.
//
// Invariants:
// - A record's `sleeping` flag is set only by its consumer, just before it
//   sleeps or naps; a waker that clears it (exchange to false) posts the
//   semaphore exactly once, and the consumer's wait takes that post. The
//   consumer itself may take the flag back (exchange to false) between
//   naps or when it finds work; if the exchange finds the flag already
//   cleared, a waker's post is on its way and the consumer waits for it,
//   so no post is left over. Every waker
//   updates what the consumer looks at (its queued count, the pool's
//   outstanding count, `running`) before it reads the flag, and the
//   consumer sets the flag before it looks, both sequentially consistent:
//   no wake is lost and no post is left over.
// - Any thread may clear the flag of a record that sleeps with jobs queued:
//   the submitter, and (so that waking many sleeping workers does not fall
//   on the submitter alone) every worker that comes out of its watch or
//   sleep to jobs of its own.
// - A job counts in its worker's `pending` and the pool's `outstanding`
//   from its submission until it has run or has been withdrawn; the thread
//   that brings `outstanding` to 0 wakes the waiter of record 0.
// - A job record is run at most once: its worker and a withdrawing
//   submitter race for it through its `state`, and only the winner acts.
//   A withdrawn record stays in its queue until its worker takes it, then
//   goes back to the worker's recycled records unrun; stopWorkerPool frees
//   those left in queues.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

namespace korvalith::engine {

struct Worker;
struct WorkerJob;

using WorkerJobFn = void (*)(WorkerJob* job);

enum WorkerJobState : uint32_t {
    WorkerJobState_Queued = 0,
    WorkerJobState_Taken = 1,     // its worker runs it, or has
    WorkerJobState_Withdrawn = 2, // its submitter took it back: it never runs
};

struct alignas(16) WorkerJob {
    std::atomic<WorkerJob*> next{nullptr};
    WorkerJobFn function = nullptr;
    void* payload = nullptr;
    uint64_t argument[2] = {0, 0};
    Worker* owner = nullptr;
    std::atomic<uint32_t> state{WorkerJobState_Queued};
};

// Intrusive queue with a stub node: any number of threads append, one
// thread takes. A take that meets a producer between its tail exchange and
// its link stops early; the producer counts the job as queued only once it
// is linked, and the consumer looks at that count before it sleeps, so the
// job is not lost. The producers' end and the consumer's end lie on cache
// lines of their own.
class JobQueue {
public:
    void reset();
    void append(WorkerJob* job);
    WorkerJob* take();

private:
    alignas(64) std::atomic<WorkerJob*> tail_{nullptr};
    alignas(64) WorkerJob* head_ = nullptr;
    WorkerJob stub_;
};

struct WorkerPool;

// One record a cache line apart from every other (a worker's counters are
// written by the thread that submits and the thread that runs, never by
// other workers), so workers do not slow each other down through shared
// lines.
struct alignas(64) Worker {
    JobQueue recycled; // finished records; producer: the worker, consumer: newWorkerJob's caller
    std::atomic<uint64_t> recycledCount{0};
    JobQueue jobs;
    // Jobs linked into the queue and not yet taken: what a worker looks at
    // before it goes to sleep.
    alignas(64) std::atomic<uint64_t> queuedCount{0};
    std::atomic<uint64_t> pending{0}; // submitted, not yet finished
    // Set by the record's consumer just before it sleeps on the semaphore;
    // whoever clears it (a submitter, or a worker finishing the pool's last
    // job for the waiter of record 0) posts the semaphore once.
    std::atomic<bool> sleeping{false};
    alignas(64) pthread_t thread{};
    bool threadStarted = false;
    sem_t semaphore;
    std::atomic<uint32_t> running{0};
    uint32_t index = 0;
    WorkerPool* pool = nullptr;
};
static_assert(alignof(Worker) == 64 && sizeof(Worker) % 64 == 0);

using WorkerAllocFn = void* (*)(void* owner, size_t size, size_t alignment);
using WorkerFreeFn = void (*)(void* owner, void* pointer);

constexpr uint32_t kMaxWorkerRecords = 33; // 32 threads + record 0

struct WorkerPool {
    uint32_t recordCount = 0;
    Worker workers[kMaxWorkerRecords];
    // Jobs submitted to any record and not yet finished: the thread waiting
    // for the pool sleeps until this reaches 0.
    alignas(64) std::atomic<uint64_t> outstanding{0};
    WorkerAllocFn allocate = nullptr;
    WorkerFreeFn release = nullptr;
    void* allocOwner = nullptr; // passed to allocate/release (the engine context)
};

// Starts recordCount - 1 threads (records 1 and up), each named
// "KorvalithThread" and running with the engine's MXCSR bits. A record whose
// thread cannot be started takes no jobs: newWorkerJob moves them to record 0.
void startWorkerPool(WorkerPool& pool, uint32_t recordCount, WorkerAllocFn allocate, WorkerFreeFn release,
                     void* allocOwner);

// A job record owned by the given worker (record 0 if that worker has no
// thread); null when a new record cannot be allocated. One thread at a time
// may ask for records of one worker.
WorkerJob* newWorkerJob(WorkerPool& pool, uint32_t workerIndex);

void submitWorkerJob(WorkerJob* job);

// Submits count jobs (of any workers) at once: queues every one, then wakes
// the sleeping workers among their owners one after another. A worker woken
// meanwhile wakes sleeping ones too before it starts on its own jobs, so the
// wake-ups (tens of microseconds each in some virtual machines) are posted
// by several threads at once. Returns once every owner is awake or woken.
void submitWorkerJobs(WorkerJob* const* jobs, uint32_t count);

// Takes back a submitted job its worker has not started: true when it will
// never run (it then counts as finished for waitWorkerPool at once), false
// when its worker has taken it (it runs, or has run, in full). Only the
// thread that submitted it may withdraw it, and only before that thread
// asks for another record of the same worker (the record is recycled once
// it has run).
bool withdrawWorkerJob(WorkerJob* job);

// Runs record 0's jobs on the calling thread until every job submitted to
// any record has finished. Only one thread may wait at a time.
void waitWorkerPool(WorkerPool& pool);

// Waits, then stops and joins every thread and frees every job record
// (withdrawn ones still queued included).
void stopWorkerPool(WorkerPool& pool);

// Number of threads actually running (records 1.. that started).
uint32_t startedWorkerThreads(const WorkerPool& pool);

} // namespace korvalith::engine
