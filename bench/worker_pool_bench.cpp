// Dispatch cost of the worker pool: batches of small jobs spread over every
// worker, against the same work run on the calling thread (the reference).
// The ratio of the two per-job times is what to compare between runs.
#include "engine/core/context.h"
#include "engine/core/worker_pool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

using namespace korvalith::engine;

namespace {

constexpr int kJobsPerBatch = 256;
constexpr int kWorkPerJob = 2000;

float work(float seed) {
    float value = seed;
    for (int i = 0; i < kWorkPerJob; ++i) value = value * 0.9999f + 0.5f;
    return value;
}

void* allocate(void*, size_t size, size_t alignment) {
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}
void release(void*, void* pointer) { free(pointer); }

void BM_InlineReference(benchmark::State& state) {
    float sink = 0;
    for (auto _ : state) {
        for (int j = 0; j < kJobsPerBatch; ++j) sink += work(static_cast<float>(j));
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
}

void BM_WorkerPool(benchmark::State& state) {
    WorkerPool pool;
    startWorkerPool(pool, affinityWorkerCount() + 1, allocate, release, nullptr);
    std::atomic<float> sinks[kJobsPerBatch];
    for (auto _ : state) {
        for (int j = 0; j < kJobsPerBatch; ++j) {
            WorkerJob* job = newWorkerJob(pool, static_cast<uint32_t>(j) % pool.recordCount);
            job->payload = &sinks[j];
            job->argument[0] = static_cast<uint64_t>(j);
            job->function = [](WorkerJob* self) {
                static_cast<std::atomic<float>*>(self->payload)
                    ->store(work(static_cast<float>(self->argument[0])), std::memory_order_relaxed);
            };
            submitWorkerJob(job);
        }
        waitWorkerPool(pool);
    }
    state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
    state.counters["workers"] = pool.recordCount;
    stopWorkerPool(pool);
}

} // namespace

BENCHMARK(BM_InlineReference)->UseRealTime();
BENCHMARK(BM_WorkerPool)->UseRealTime();
BENCHMARK_MAIN();
