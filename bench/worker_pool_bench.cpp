// The worker pool's speed-up on batches of independent jobs, each about as
// long as a band of tiles, against running the same jobs on the calling
// thread in the same run. Small jobs show the cost of waking the workers.
// BM_WakeAfterIdle: how long after its submission every worker has started
// a batch that follows a pause, against the same batch submitted right
// after the workers' last jobs (they still watch for more).
#include "bench/run_conditions.h"
#include "engine/core/context.h"
#include "engine/core/worker_pool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace korvalith::engine;
using korvalith::bench::allowedCpus;
using korvalith::bench::lastMinuteLoad;

namespace {

constexpr int kJobsPerBatch = 64;

// Each job writes its own cache line, so workers never share one.
struct alignas(64) Sink {
    float value;
};

float work(float seed, int64_t iterations) {
    float value = seed;
    for (int64_t i = 0; i < iterations; ++i) value = value * 0.9999f + 0.5f;
    return value;
}

void* allocate(void*, size_t size, size_t alignment) {
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}
void release(void*, void* pointer) { free(pointer); }

void BM_WorkerPool(benchmark::State& state) {
    const int64_t iterations = state.range(0);
    // As an engine context: a record for each CPU plus record 0, and work
    // for records 0 to workers - 1 only (record 0 runs on this thread).
    const uint32_t workers = affinityWorkerCount();
    WorkerPool pool;
    startWorkerPool(pool, workers + 1, allocate, release, nullptr);
    Sink sinks[kJobsPerBatch];
    double inlineSeconds = 0, poolSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int j = 0; j < kJobsPerBatch; ++j) sinks[j].value = work(float(j), iterations);
        const auto middle = std::chrono::steady_clock::now();
        for (int j = 0; j < kJobsPerBatch; ++j) {
            WorkerJob* job = newWorkerJob(pool, static_cast<uint32_t>(j) % workers);
            job->payload = &sinks[j];
            job->argument[0] = static_cast<uint64_t>(j);
            job->argument[1] = static_cast<uint64_t>(iterations);
            job->function = [](WorkerJob* self) {
                static_cast<Sink*>(self->payload)->value =
                    work(float(self->argument[0]), static_cast<int64_t>(self->argument[1]));
            };
            submitWorkerJob(job);
        }
        waitWorkerPool(pool);
        const auto end = std::chrono::steady_clock::now();
        inlineSeconds += std::chrono::duration<double>(middle - start).count();
        poolSeconds += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
        benchmark::DoNotOptimize(sinks);
    }
    state.counters["workers"] = workers;
    state.counters["speedup"] = poolSeconds > 0 ? inlineSeconds / poolSeconds : 0;
    state.counters["jobs_per_s"] = benchmark::Counter(double(kJobsPerBatch) * state.iterations() / poolSeconds);
    stopWorkerPool(pool);
}

using Clock = std::chrono::steady_clock;

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 != 0 ? values[half] : 0.5 * (values[half - 1] + values[half]);
}

// Each job notes when it started; the slot of the last to start wins.
struct StartNote {
    std::atomic<int64_t>* latest;
};

// Submits one job to each of records 0 .. workers - 1 (record 0 runs on
// this thread once it waits) and returns microseconds from the submission
// to the last job's start. Record 0's job counts too: it starts only when
// this thread has finished submitting.
double startMicroseconds(WorkerPool& pool, uint32_t workers, std::vector<StartNote>& notes,
                         std::atomic<int64_t>& latest) {
    std::vector<WorkerJob*> jobs(workers);
    latest.store(0);
    for (uint32_t w = 0; w < workers; ++w) {
        jobs[w] = newWorkerJob(pool, w);
        if (jobs[w] == nullptr) std::abort();
        jobs[w]->payload = &notes[w];
        jobs[w]->function = [](WorkerJob* self) {
            const int64_t now = Clock::now().time_since_epoch().count();
            std::atomic<int64_t>& last = *static_cast<StartNote*>(self->payload)->latest;
            int64_t seen = last.load();
            while (seen < now && !last.compare_exchange_weak(seen, now)) {
            }
        };
    }
    const int64_t submitted = Clock::now().time_since_epoch().count();
    submitWorkerJobs(jobs.data(), workers);
    waitWorkerPool(pool);
    return double(latest.load() - submitted) * Clock::period::num / Clock::period::den * 1e6;
}

// Every worker works about a millisecond, then the pool rests for
// range(0) microseconds (the calling thread sleeps too) before a batch of
// one short job a worker. Counters: start_us, the median time from that
// batch's submission to the last of its jobs' start, with start_min_us
// and start_max_us over the rounds; watching_start_us the same for a batch
// submitted right after the work, in alternating rounds; over_watching
// their ratio (1: a pause costs nothing).
void BM_WakeAfterIdle(benchmark::State& state) {
    const auto pause = std::chrono::microseconds(state.range(0));
    const double load = lastMinuteLoad();
    const uint32_t workers = affinityWorkerCount();
    WorkerPool pool;
    startWorkerPool(pool, workers + 1, allocate, release, nullptr);
    std::atomic<int64_t> latest{0};
    std::vector<StartNote> notes(workers, StartNote{&latest});
    std::vector<Sink> sinks(workers);
    auto runWork = [&] {
        for (uint32_t w = 0; w < workers; ++w) {
            WorkerJob* job = newWorkerJob(pool, w);
            if (job == nullptr) std::abort();
            job->payload = &sinks[w];
            job->function = [](WorkerJob* self) {
                const auto end = Clock::now() + std::chrono::milliseconds(1);
                float value = 0;
                while (Clock::now() < end) value = work(value, 100);
                static_cast<Sink*>(self->payload)->value = value;
            };
            submitWorkerJob(job);
        }
        waitWorkerPool(pool);
    };
    constexpr int kRounds = 31;
    std::vector<double> afterPause, watching;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            runWork();
            std::this_thread::sleep_for(pause);
            afterPause.push_back(startMicroseconds(pool, workers, notes, latest));
            runWork();
            watching.push_back(startMicroseconds(pool, workers, notes, latest));
        }
    }
    stopWorkerPool(pool);
    const double paused = medianOf(afterPause), watched = medianOf(watching);
    state.counters["start_us"] = paused;
    state.counters["start_min_us"] = *std::min_element(afterPause.begin(), afterPause.end());
    state.counters["start_max_us"] = *std::max_element(afterPause.begin(), afterPause.end());
    state.counters["watching_start_us"] = watched;
    state.counters["over_watching"] = watched > 0 ? paused / watched : 0;
    state.counters["workers"] = workers;
    state.counters["load_avg"] = load;
    state.counters["cpus_allowed"] = allowedCpus();
}

} // namespace

// Per job: about 1 µs (dispatch-bound) and about 100 µs (a band of tiles).
BENCHMARK(BM_WorkerPool)->Arg(500)->Arg(50000)->UseManualTime();
// Pauses within a worker's naps, past the host's short sleep, and long.
BENCHMARK(BM_WakeAfterIdle)->Arg(100)->Arg(500)->Arg(2000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
