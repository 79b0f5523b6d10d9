// Fusion of image jobs on one thread: a chain of four fusable point-wise
// jobs (each tile passes through all four in two scratch tiles) against the
// same four operations as separate whole-image passes that each read and
// write a full image. Both run through a real CPU engine context and handle
// with one usable worker, so all pieces run on the benchmark's thread.
// Counters: mpix_per_s of the fused chain, separate_mpix_per_s, and speedup
// (their ratio), the figure to compare between runs and machines.
#include "bench/bench_support.h"
#include "tests/support/test_image_kernels.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::bench::BenchEngine;

namespace {

constexpr uint32_t kChainLength = 4;

// source -> 1 -> 2 -> 3 -> 4, each an add-1 job; the fused chain leaves
// images 1-3 without pixels.
double secondsPerChain(BenchEngine& engine, TiledImage* const (&images)[kChainLength + 1], ImageKernelId id,
                       int runs) {
    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        for (uint32_t k = 0; k < kChainLength; ++k) {
            ImageJob* job = createImageJob(engine.handle(), id, images[k + 1], images[k], nullptr, nullptr);
            job->kernel = addOneTestKernel;
            queueImageJob(engine.handle(), *job);
        }
        finishImageJobs(engine.handle());
        benchmark::DoNotOptimize(images[kChainLength]->pixels);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void runFusionBench(benchmark::State& state, uint32_t log2Size) {
    BenchEngine engine;
    // One usable worker: record 0, served by the thread that waits.
    engine.useWorkers(1);
    CpuContext& cpu = engine.cpu();
    TiledImage* images[kChainLength + 1];
    for (TiledImage*& image : images)
        image = createImage(cpu.imagePool, engine.context(), log2Size, log2Size, ImageFormat_Rgba8);
    allocateImagePixels(engine.handle(), *images[0]);
    fillTestPattern(images[0]->pixels, imageByteSize(*images[0]));

    // Separate passes first: a warm-up run gives every image its pixels
    // (which the fused chain then leaves unused), then the timed runs.
    const ImageKernelId separateId = imageKernelId(ImageKernelKind_Emboss, 0);
    secondsPerChain(engine, images, separateId, 1);
    const double separateSeconds = secondsPerChain(engine, images, separateId, 5);
    double seconds = 0;
    for (auto _ : state) seconds += secondsPerChain(engine, images, imageKernelId(ImageKernelKind_Levels, 0), 1);
    seconds /= double(state.iterations());

    const double pixels = double(uint64_t(1) << (2 * log2Size));
    state.counters["mpix_per_s"] = pixels / seconds / 1e6;
    state.counters["separate_mpix_per_s"] = pixels / separateSeconds / 1e6;
    state.counters["speedup"] = separateSeconds / seconds;
    for (TiledImage* image : images) releaseImage(cpu.imagePool, engine.handle(), image);
}

int registerFusionBenches() {
    for (uint32_t log2Size : {9u, 11u}) {
        const std::string name = "FusedChainOf4/Rgba8/" + std::to_string(1u << log2Size);
        benchmark::RegisterBenchmark(name.c_str(), runFusionBench, log2Size)->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int registered = registerFusionBenches();

} // namespace
BENCHMARK_MAIN();
