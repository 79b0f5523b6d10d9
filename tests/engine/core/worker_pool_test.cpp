#include "engine/core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <xmmintrin.h>

using namespace korvalith::engine;

namespace {

struct CountingAllocator {
    std::atomic<int> live{0};
    std::atomic<int> total{0};
};

void* countingAlloc(void* owner, size_t size, size_t alignment) {
    auto& counts = *static_cast<CountingAllocator*>(owner);
    void* memory = nullptr;
    if (posix_memalign(&memory, alignment < 8 ? 8 : alignment, size) != 0) return nullptr;
    ++counts.live;
    ++counts.total;
    return memory;
}

void countingFree(void* owner, void* pointer) {
    --static_cast<CountingAllocator*>(owner)->live;
    free(pointer);
}

int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string value;
        std::getline(comm, value);
        if (value == name) ++count;
    }
    closedir(tasks);
    return count;
}

class WorkerPoolTest : public ::testing::Test {
protected:
    void start(uint32_t records) { startWorkerPool(pool, records, countingAlloc, countingFree, &allocator); }
    void TearDown() override {
        if (pool.recordCount != 0) stopWorkerPool(pool);
        EXPECT_EQ(allocator.live.load(), 0);
    }

    CountingAllocator allocator;
    WorkerPool pool;
};

} // namespace

TEST_F(WorkerPoolTest, StartsOneNamedThreadPerRecordAfterTheFirst) {
    const int before = threadsNamed("KorvalithThread");
    start(5);
    EXPECT_EQ(startedWorkerThreads(pool), 4u);
    EXPECT_EQ(threadsNamed("KorvalithThread") - before, 4);
    stopWorkerPool(pool);
    // A joined thread may still be listed until the kernel has reaped it:
    // the join returns when its id is cleared, a little before that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (threadsNamed("KorvalithThread") != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(threadsNamed("KorvalithThread"), before);
}

TEST_F(WorkerPoolTest, RecordCountIsCappedAtThirtyThree) {
    start(64);
    EXPECT_EQ(pool.recordCount, kMaxWorkerRecords);
    EXPECT_EQ(startedWorkerThreads(pool), 32u);
}

TEST_F(WorkerPoolTest, RecordZeroJobsRunOnTheWaitingThread) {
    start(3);
    struct Seen {
        std::thread::id thread;
    } seen;
    WorkerJob* job = newWorkerJob(pool, 0);
    ASSERT_NE(job, nullptr);
    job->payload = &seen;
    job->function = [](WorkerJob* self) { static_cast<Seen*>(self->payload)->thread = std::this_thread::get_id(); };
    submitWorkerJob(job);
    waitWorkerPool(pool);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
}

TEST_F(WorkerPoolTest, WorkersRunWithTheEngineFloatingPointMode) {
    start(2);
    std::atomic<uint32_t> mxcsr{0};
    WorkerJob* job = newWorkerJob(pool, 1);
    ASSERT_NE(job, nullptr);
    job->payload = &mxcsr;
    job->function = [](WorkerJob* self) { static_cast<std::atomic<uint32_t>*>(self->payload)->store(_mm_getcsr()); };
    submitWorkerJob(job);
    waitWorkerPool(pool);
    // Flush-to-zero and every exception mask.
    EXPECT_EQ(mxcsr.load() & 0x9F80u, 0x9F80u);
}

// Many small jobs from several threads at once, to every record: each runs
// exactly once and none is lost; records are recycled, not reallocated.
TEST_F(WorkerPoolTest, StressManyProducersNoJobLostOrRunTwice) {
    constexpr uint32_t kRecords = 5;
    constexpr int kProducers = 4;
    constexpr int kJobsPerProducer = 5000;
    start(kRecords);
    std::vector<std::atomic<int>> runs(kProducers * kJobsPerProducer);

    // Only one thread may ask for records of one worker: producer p owns
    // record (p % (kRecords - 1)) + 1.
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kJobsPerProducer; ++i) {
                WorkerJob* job = newWorkerJob(pool, (p % (kRecords - 1)) + 1);
                ASSERT_NE(job, nullptr);
                job->payload = &runs[p * kJobsPerProducer + i];
                job->function = [](WorkerJob* self) { ++*static_cast<std::atomic<int>*>(self->payload); };
                submitWorkerJob(job);
                // Now and then wait for the job just submitted, so that
                // records come back for reuse however busy the machine is.
                if (i % 100 == 99)
                    while (runs[p * kJobsPerProducer + i].load() == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& producer : producers) producer.join();
    waitWorkerPool(pool);
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    EXPECT_LT(allocator.total.load(), kProducers * kJobsPerProducer);

    // A second round reuses the recycled records.
    const int allocatedBefore = allocator.total.load();
    for (int round = 0; round < 3; ++round) {
        for (uint32_t w = 0; w < kRecords; ++w) {
            WorkerJob* job = newWorkerJob(pool, w);
            job->payload = &runs[w];
            job->function = [](WorkerJob* self) { ++*static_cast<std::atomic<int>*>(self->payload); };
            submitWorkerJob(job);
        }
        waitWorkerPool(pool);
    }
    EXPECT_LE(allocator.total.load(), allocatedBefore + static_cast<int>(kRecords));
}

TEST_F(WorkerPoolTest, RestartGivesFreshEmptyRecords) {
    start(3);
    std::atomic<int> counter{0};
    for (int i = 0; i < 100; ++i) {
        WorkerJob* job = newWorkerJob(pool, static_cast<uint32_t>(i % 3));
        job->payload = &counter;
        job->function = [](WorkerJob* self) { ++*static_cast<std::atomic<int>*>(self->payload); };
        submitWorkerJob(job);
    }
    stopWorkerPool(pool); // waits first
    EXPECT_EQ(counter.load(), 100);
    EXPECT_EQ(allocator.live.load(), 0);
    start(3);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pool.workers[i].pending.load(), 0u);
        EXPECT_EQ(pool.workers[i].recycledCount.load(), 0u);
    }
}

TEST_F(WorkerPoolTest, JobsForAWorkerWithoutThreadRunOnTheWaiter) {
    start(3);
    pool.workers[2].threadStarted = false; // as if its thread could not be created
    std::thread::id ranOn;
    WorkerJob* job = newWorkerJob(pool, 2);
    job->payload = &ranOn;
    job->function = [](WorkerJob* self) { *static_cast<std::thread::id*>(self->payload) = std::this_thread::get_id(); };
    submitWorkerJob(job);
    waitWorkerPool(pool);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    pool.workers[2].threadStarted = true; // let stop join it
}

// Threads out of work sleep after a short watch: a job submitted to a
// sleeping worker wakes it, and a waiter that went to sleep is woken by the
// worker that finishes the pool's last job, round after round.
TEST_F(WorkerPoolTest, SleepingWorkersAndASleepingWaiterAreWoken) {
    start(4);
    std::atomic<int> finished{0};
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // every thread is asleep by now
        for (uint32_t w = 1; w < 4; ++w) {
            WorkerJob* job = newWorkerJob(pool, w);
            job->payload = &finished;
            job->function = [](WorkerJob* self) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the waiter sleeps meanwhile
                ++*static_cast<std::atomic<int>*>(self->payload);
            };
            submitWorkerJob(job);
        }
        waitWorkerPool(pool);
        EXPECT_EQ(finished.load(), 3 * (round + 1));
        EXPECT_EQ(pool.outstanding.load(), 0u);
    }
}

namespace {

// A job that runs until the test lets it go: it keeps its worker busy
// without any timing.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

void holdUntilOpen(WorkerJob* self) {
    auto& gate = *static_cast<Gate*>(self->payload);
    gate.entered.store(true);
    while (!gate.open.load()) std::this_thread::yield();
}

void countRun(WorkerJob* self) { ++*static_cast<std::atomic<int>*>(self->payload); }

} // namespace

// A batch reaches workers that sleep, that watch and that have no thread:
// every job runs exactly once, round after round, and the waiter wakes.
// The sleeping workers are woken by the submitter and by each other.
TEST_F(WorkerPoolTest, ABatchOfJobsRunsEachJobOnceOnEveryKindOfWorker) {
    constexpr uint32_t kRecords = 9;
    start(kRecords);
    pool.workers[5].threadStarted = false; // as if its thread could not be created: its jobs go to record 0
    constexpr int kRounds = 200;
    std::vector<std::atomic<int>> runs(kRounds * 3 * kRecords);
    for (int round = 0; round < kRounds; ++round) {
        // Now and then let every thread fall asleep first.
        if (round % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WorkerJob* batch[3 * kRecords];
        uint32_t count = 0;
        // Up to three jobs a worker, in an order that changes every round.
        for (uint32_t k = 0; k < (round % 3 + 1) * kRecords; ++k) {
            WorkerJob* job = newWorkerJob(pool, (k * 5 + round) % kRecords);
            ASSERT_NE(job, nullptr);
            job->payload = &runs[round * 3 * kRecords + k];
            job->function = countRun;
            batch[count++] = job;
        }
        submitWorkerJobs(batch, count);
        waitWorkerPool(pool);
        EXPECT_EQ(pool.outstanding.load(), 0u);
        for (uint32_t k = 0; k < 3 * kRecords; ++k)
            ASSERT_EQ(runs[round * 3 * kRecords + k].load(), k < count ? 1 : 0) << "round " << round << " job " << k;
    }
    pool.workers[5].threadStarted = true; // let stop join it
}

// A job still queued behind a busy one can be withdrawn: it never runs, it
// counts as finished at once, and its record is recycled (or freed by stop)
// once its worker gets to it. A job its worker has taken cannot be.
TEST_F(WorkerPoolTest, AJobNotYetStartedCanBeWithdrawnAndOneStartedCannot) {
    struct Case {
        const char* name;
        bool stopWhileQueued; // stop the pool at once: the withdrawn record may still be queued
    };
    for (const Case c : {Case{"waited for first", false}, Case{"stopped at once", true}}) {
        start(3);
        Gate gate;
        WorkerJob* busy = newWorkerJob(pool, 1);
        ASSERT_NE(busy, nullptr);
        busy->payload = &gate;
        busy->function = holdUntilOpen;
        std::atomic<int> withdrawnRuns{0}, startedRuns{0};
        WorkerJob* queued = newWorkerJob(pool, 1);
        ASSERT_NE(queued, nullptr);
        queued->payload = &withdrawnRuns;
        queued->function = countRun;
        WorkerJob* const batch[] = {busy, queued};
        submitWorkerJobs(batch, 2);
        while (!gate.entered.load()) std::this_thread::yield(); // worker 1 holds `busy`; `queued` waits behind it
        EXPECT_EQ(pool.outstanding.load(), 2u) << c.name;
        EXPECT_TRUE(withdrawWorkerJob(queued)) << c.name;
        EXPECT_EQ(pool.outstanding.load(), 1u) << c.name;
        EXPECT_EQ(pool.workers[1].pending.load(), 1u) << c.name;
        EXPECT_FALSE(withdrawWorkerJob(busy)) << c.name; // taken: it runs in full
        // On the second worker: a job that has run is not withdrawn either.
        WorkerJob* ran = newWorkerJob(pool, 2);
        ASSERT_NE(ran, nullptr);
        ran->payload = &startedRuns;
        ran->function = countRun;
        submitWorkerJob(ran);
        while (startedRuns.load() == 0) std::this_thread::yield();
        EXPECT_FALSE(withdrawWorkerJob(ran)) << c.name;
        gate.open.store(true);
        if (c.stopWhileQueued) {
            stopWorkerPool(pool);
        } else {
            waitWorkerPool(pool);
            // Worker 1 takes the withdrawn record after `busy`; it comes back
            // to the recycled records unrun.
            while (pool.workers[1].recycledCount.load() < 2) std::this_thread::yield();
            stopWorkerPool(pool);
        }
        EXPECT_EQ(withdrawnRuns.load(), 0) << c.name;
        EXPECT_EQ(startedRuns.load(), 1) << c.name;
        EXPECT_EQ(allocator.live.load(), 0) << c.name;
    }
}

// Jobs withdrawn from workers that never get to them (their thread is held
// up) let the waiter return; the workers recycle the records later.
TEST_F(WorkerPoolTest, TheWaiterDoesNotWaitForWithdrawnJobs) {
    start(4);
    Gate gates[3];
    std::atomic<int> runs{0};
    WorkerJob* held[3];
    WorkerJob* behind[3];
    for (uint32_t w = 1; w < 4; ++w) {
        held[w - 1] = newWorkerJob(pool, w);
        held[w - 1]->payload = &gates[w - 1];
        held[w - 1]->function = holdUntilOpen;
        submitWorkerJob(held[w - 1]);
    }
    for (Gate& gate : gates)
        while (!gate.entered.load()) std::this_thread::yield();
    for (uint32_t w = 1; w < 4; ++w) {
        behind[w - 1] = newWorkerJob(pool, w);
        behind[w - 1]->payload = &runs;
        behind[w - 1]->function = countRun;
    }
    submitWorkerJobs(behind, 3);
    for (WorkerJob* job : behind) EXPECT_TRUE(withdrawWorkerJob(job));
    for (Gate& gate : gates) gate.open.store(true);
    waitWorkerPool(pool);
    EXPECT_EQ(pool.outstanding.load(), 0u);
    // Another round on the same workers runs in full.
    for (uint32_t w = 1; w < 4; ++w) {
        WorkerJob* job = newWorkerJob(pool, w);
        job->payload = &runs;
        job->function = countRun;
        submitWorkerJob(job);
    }
    waitWorkerPool(pool);
    EXPECT_EQ(runs.load(), 3);
}

// After a long job a worker sleeps in short naps before it sleeps until
// woken, and so does the waiter. Jobs submitted after pauses that end
// before, between and after those naps (one at a time and in batches) run
// once each and the waiter returns: a nap that runs out while a post is
// on its way still takes that post, and a thread that ends its naps still
// gets woken.
TEST_F(WorkerPoolTest, JobsReachWorkersThatNapOrHaveStoppedNapping) {
    constexpr uint32_t kRecords = 5;
    start(kRecords);
    const int pausesUs[] = {0, 20, 60, 110, 160, 230, 320, 500, 900, 1600, 3000, 12000};
    constexpr int kRounds = 72;
    std::atomic<int> runs{0};
    int expected = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 6 == 0) {
            // Every thread works for a while, so that it naps afterwards.
            for (uint32_t w = 0; w < kRecords; ++w) {
                WorkerJob* job = newWorkerJob(pool, w);
                ASSERT_NE(job, nullptr);
                job->payload = &runs;
                job->function = [](WorkerJob* self) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    ++*static_cast<std::atomic<int>*>(self->payload);
                };
                submitWorkerJob(job);
            }
            waitWorkerPool(pool);
            expected += int(kRecords);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pausesUs[round % std::size(pausesUs)]));
        WorkerJob* batch[kRecords - 1];
        for (uint32_t w = 1; w < kRecords; ++w) {
            batch[w - 1] = newWorkerJob(pool, w);
            ASSERT_NE(batch[w - 1], nullptr);
            batch[w - 1]->payload = &runs;
            batch[w - 1]->function = countRun;
        }
        if (round % 2 == 0) {
            submitWorkerJobs(batch, kRecords - 1);
        } else {
            for (WorkerJob* job : batch) submitWorkerJob(job);
        }
        waitWorkerPool(pool);
        expected += int(kRecords) - 1;
        ASSERT_EQ(runs.load(), expected) << "round " << round;
        EXPECT_EQ(pool.outstanding.load(), 0u) << "round " << round;
    }
}
