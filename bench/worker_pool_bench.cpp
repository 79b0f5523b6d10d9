// The worker pool's speed-up on batches of independent jobs, each about as
// long as a band of tiles, against running the same jobs on the calling
// thread in the same run. Small jobs show the cost of waking the workers.
#include "engine/core/context.h"
#include "engine/core/worker_pool.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

using namespace korvalith::engine;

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

} // namespace

// Per job: about 1 µs (dispatch-bound) and about 100 µs (a band of tiles).
BENCHMARK(BM_WorkerPool)->Arg(500)->Arg(50000)->UseManualTime();
BENCHMARK_MAIN();
