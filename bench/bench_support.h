// Shared by the kernel benchmarks: timing, the machine's memcpy bandwidth
// measured in the same run, and a real CPU engine context and handle whose
// worker pool runs jobs on as many workers as a benchmark chooses.
//
// Bandwidth figures count the bytes a run reads plus the bytes it writes,
// for kernels and memcpy alike, so gb_per_s of a kernel and memcpy_gb_per_s
// compare directly.
#pragma once

#include "engine/core/fresh_pages.h"
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/core/worker_pool.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/cpu_context.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"
#include "engine/cpu/kernels/streamed_tile.h"
#include "tests/support/test_graphs.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

namespace korvalith::bench {

inline double secondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Minor page faults of the process so far: each is the first touch of a
// fresh page (4 KiB, or 2 MiB where huge pages are advised).
inline long minorPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The fastest of several runs: the machine is shared, so the minimum is the
// figure least disturbed by other work.
inline double fastestSeconds(const std::function<void()>& run, int runs = 12) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) best = std::min(best, secondsOf(run));
    return best;
}

// Seconds per run, averaged over at least minimumSeconds and three runs.
inline double secondsPerRun(const std::function<void()>& run, double minimumSeconds = 0.2) {
    double total = 0;
    int runs = 0;
    while (total < minimumSeconds || runs < 3) {
        total += secondsOf(run);
        ++runs;
    }
    return total / runs;
}

// Bytes read plus bytes written per second by memcpy of 64 MiB, far beyond
// the caches; measured once per process.
inline double memcpyBytesPerSecond() {
    static const double rate = [] {
        constexpr size_t kBytes = size_t(64) << 20;
        std::vector<uint8_t> from(kBytes, 1), to(kBytes, 0);
        double best = 1e9;
        for (int run = 0; run < 5; ++run) {
            best = std::min(best, secondsOf([&] { std::memcpy(to.data(), from.data(), kBytes); }));
            benchmark::DoNotOptimize(to.data());
        }
        return 2.0 * kBytes / best;
    }();
    return rate;
}

// Values in each format's range; grey seeds above one half one pixel in
// `seedSpacing` on average when it is non-zero.
inline void fillRandomPixels(engine::TiledImage& image, std::mt19937& random, uint32_t seedSpacing = 0) {
    auto* bytes = static_cast<uint8_t*>(image.pixels);
    const size_t count = engine::imageByteSize(image);
    const uint32_t code = engine::formatCode(image.format);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (size_t i = 0; i < count;) {
        const bool seed = seedSpacing != 0 && random() % seedSpacing == 0;
        if (code == engine::ImageFormat_L16) {
            const auto value = uint16_t(seedSpacing != 0 ? (seed ? 0x6000 : 0x1000) : random() & 0x7FFF);
            std::memcpy(bytes + i, &value, 2);
            i += 2;
        } else if (code == engine::ImageFormat_L32F || code == engine::ImageFormat_Rgba32F) {
            const float value = seedSpacing != 0 ? (seed ? 0.9f : 0.1f) : unit(random);
            std::memcpy(bytes + i, &value, 4);
            i += 4;
        } else {
            bytes[i++] = uint8_t(random());
        }
    }
}

// Copies a raster of 4-byte pixels (rows top to bottom) into a tiled image
// of 4 bytes a pixel.
inline void copyRasterToTiled(engine::TiledImage& image, const uint8_t* raster) {
    const uint32_t width = 1u << image.log2Width, height = 1u << image.log2Height;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(static_cast<uint8_t*>(image.pixels) + 4 * engine::tiledPixelIndex(x, y, image.log2Width),
                        raster + 4 * (size_t(y) * width + x), 4);
}

// Runs part(k, parts) for k = 0..parts-1 on records 0..parts-1 of the pool,
// the records the engine gives a dispatch on `parts` workers (record 0 on
// the calling thread), and waits for all of them. The parts are submitted
// as one batch, so their workers are woken as a dispatched chain's are.
inline void runOnWorkers(engine::WorkerPool& pool, uint32_t parts, const std::function<void(uint32_t, uint32_t)>& part) {
    struct Piece {
        const std::function<void(uint32_t, uint32_t)>* part;
        uint32_t index, count;
    };
    std::vector<Piece> pieces(parts);
    std::vector<engine::WorkerJob*> jobs(parts);
    for (uint32_t k = 0; k < parts; ++k) {
        pieces[k] = Piece{&part, k, parts};
        engine::WorkerJob* job = engine::newWorkerJob(pool, k);
        if (job == nullptr) std::abort();
        job->payload = &pieces[k];
        job->function = [](engine::WorkerJob* self) {
            const auto& piece = *static_cast<const Piece*>(self->payload);
            (*piece.part)(piece.index, piece.count);
        };
        jobs[k] = job;
    }
    engine::submitWorkerJobs(jobs.data(), parts);
    engine::waitWorkerPool(pool);
}

// Pieces 0 to pieces - 1 shared out over `workers` workers as an engine
// chain's workers claim its bands: one region of neighbouring pieces a
// worker, each worker claiming the pieces of its own region one after
// another, then those left in the regions after it. Claimed one after
// another from one counter instead, neighbouring pieces run on different
// workers at the same time, which streams about 1.3 times slower on eight
// workers here; in fixed slices, the slowest worker holds the others up.
class RegionClaims {
public:
    RegionClaims(size_t pieces, uint32_t workers) : regions_(workers) {
        for (uint32_t r = 0; r < workers; ++r) {
            regions_[r].next.store(pieces * r / workers, std::memory_order_relaxed);
            regions_[r].end = pieces * (r + 1) / workers;
        }
    }

    // Worker k's share: piece(p) for each piece p it claims.
    template <class Piece> void run(uint32_t k, Piece&& piece) {
        const auto count = uint32_t(regions_.size());
        for (uint32_t step = 0; step < count; ++step) {
            Region& region = regions_[(k + step) % count];
            for (size_t p = region.next.fetch_add(1, std::memory_order_relaxed); p < region.end;
                 p = region.next.fetch_add(1, std::memory_order_relaxed))
                piece(p);
        }
    }

private:
    struct alignas(64) Region {
        std::atomic<size_t> next;
        size_t end;
    };
    std::vector<Region> regions_;
};

// bytes (a multiple of 64) from 32-byte aligned memory to 32-byte aligned
// memory with 32-byte non-temporal stores, the widest the engine's AVX2
// kernels stream with; only where the processor has AVX2.
__attribute__((target("avx2"))) inline void streamBytesWide(uint8_t* to, const uint8_t* from, size_t bytes) {
    for (size_t i = 0; i < bytes; i += 64) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(from + i)));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i + 32),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(from + i + 32)));
    }
}

// A copy of 256 MiB split into equal slices over `workers` workers of the
// pool, with ordinary stores (memcpy) or non-temporal ones (16 bytes a
// store, or 32 with runWide). bytesMoved counts what it reads plus what it
// writes. Its buffers come from the engine's own allocator for large
// blocks, so they lie on the same kind of pages (huge where the system
// grants them) as the images it is set beside, and they are written once
// before any run.
class WorkerCopy {
public:
    static constexpr size_t kBytes = size_t(256) << 20;
    static constexpr double bytesMoved() { return 2.0 * kBytes; }

    WorkerCopy() : from_(allocate()), to_(allocate()) {
        std::memset(from_.get(), 1, kBytes);
        std::memset(to_.get(), 0, kBytes);
    }

    void run(engine::WorkerPool& pool, uint32_t workers, bool streaming) {
        runOnWorkers(pool, workers, [&](uint32_t k, uint32_t count) {
            const size_t slice = kBytes / count & ~size_t(63);
            const size_t begin = k * slice, length = k + 1 == count ? kBytes - begin : slice;
            if (streaming) {
                // The engine's own non-temporal tile stores: the destination
                // bypasses the caches, so no line of it is read for ownership.
                engine::streamTileBytes(to_.get() + begin, from_.get() + begin, length);
                engine::fenceStreamedStores();
            } else {
                std::memcpy(to_.get() + begin, from_.get() + begin, length);
            }
        });
        benchmark::DoNotOptimize(to_.get());
    }

    // Whether runWide can run here: the processor has AVX2.
    static bool wideAvailable() { return __builtin_cpu_supports("avx2") != 0; }

    // As run with non-temporal stores, 32 bytes a store.
    void runWide(engine::WorkerPool& pool, uint32_t workers) {
        runOnWorkers(pool, workers, [&](uint32_t k, uint32_t count) {
            const size_t slice = kBytes / count & ~size_t(63);
            const size_t begin = k * slice, length = k + 1 == count ? kBytes - begin : slice;
            streamBytesWide(to_.get() + begin, from_.get() + begin, length);
            engine::fenceStreamedStores();
        });
        benchmark::DoNotOptimize(to_.get());
    }

    // As runWide (16-byte stores where the processor lacks AVX2), but the
    // workers claim pieces of kClaimedPieceBytes as the workers of an engine
    // chain claim its bands (RegionClaims). A worker that the system slows
    // down (another process on its processor, a processor with less of the
    // memory bandwidth) copies fewer pieces instead of holding the others
    // up, as it would with a fixed slice.
    static constexpr size_t kClaimedPieceBytes = size_t(2) << 20;
    void runClaimed(engine::WorkerPool& pool, uint32_t workers) {
        RegionClaims claims(kBytes / kClaimedPieceBytes, workers);
        const bool wide = wideAvailable();
        runOnWorkers(pool, workers, [&](uint32_t k, uint32_t) {
            claims.run(k, [&](size_t piece) {
                const size_t begin = piece * kClaimedPieceBytes;
                if (wide) streamBytesWide(to_.get() + begin, from_.get() + begin, kClaimedPieceBytes);
                else engine::streamTileBytes(to_.get() + begin, from_.get() + begin, kClaimedPieceBytes);
            });
            engine::fenceStreamedStores();
        });
        benchmark::DoNotOptimize(to_.get());
    }
    static_assert(kBytes % kClaimedPieceBytes == 0);

    // Bytes read plus written per second, the fastest of several runs.
    double bytesPerSecond(engine::WorkerPool& pool, uint32_t workers, bool streaming) {
        return bytesMoved() / fastestSeconds([&] { run(pool, workers, streaming); }, 8);
    }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    static std::unique_ptr<uint8_t, Free> allocate() {
        auto* block = static_cast<uint8_t*>(engine::allocateFreshBlock(kBytes, 64));
        if (block == nullptr) std::abort();
        return std::unique_ptr<uint8_t, Free>(block);
    }
    std::unique_ptr<uint8_t, Free> from_, to_;
};

// A CPU engine context with one handle; images come from the handle's
// BlockCache and jobs run on the context's worker pool.
class BenchEngine {
public:
    BenchEngine() {
        testing::EngineBinaryBuilder builder;
        testing::addUniform(builder, 0.5f);
        binary_ = builder.build();
        if (korvalithContextInitImpl(&context_, nullptr, KorvalithApiVersion_Current, 0) != 0 ||
            korvalithHandleInit(&handle_, context_, binary_.bytes.data(), binary_.bytes.size(), nullptr) != 0) {
            std::fprintf(stderr, "no CPU engine context or handle\n");
            std::abort();
        }
    }
    ~BenchEngine() {
        korvalithHandleRelease(handle_);
        korvalithContextRelease(context_);
    }
    BenchEngine(const BenchEngine&) = delete;
    BenchEngine& operator=(const BenchEngine&) = delete;

    KorvalithHandle_& handle() { return *handle_; }
    KorvalithContext_& context() { return *context_; }
    engine::CpuContext& cpu() { return engine::cpuContextOf(*context_); }
    uint32_t workerCount() const { return context_->workerCount; }

    // Workers 0 to count - 1 take pieces of dispatched jobs.
    void useWorkers(uint32_t count) {
        uint8_t* disabled = handle_->resources.currentResources.workerDisabled;
        for (uint32_t w = 0; w < KorvalithMaxWorkers; ++w) disabled[w] = w >= count;
    }

    // An engine image with pixels, copied from bytes when given.
    engine::TiledImage* image(uint32_t log2Width, uint32_t log2Height, uint32_t format, const void* bytes = nullptr) {
        engine::TiledImage* made = engine::createImage(cpu().imagePool, *context_, log2Width, log2Height, format);
        if (made == nullptr || !engine::allocateImagePixels(*handle_, *made)) std::abort();
        if (bytes != nullptr) std::memcpy(made->pixels, bytes, engine::imageByteSize(*made));
        return made;
    }
    void release(engine::TiledImage* image) { engine::releaseImage(cpu().imagePool, *handle_, image); }

    // Queues the job and waits for it on the pool with the current worker
    // count; a job the pool could not give is a broken benchmark.
    void runJob(engine::ImageJob* job) {
        if (job == nullptr) std::abort();
        engine::queueImageJob(*handle_, *job);
        engine::finishImageJobs(*handle_);
    }

    // Builds one node, waits for its jobs and releases its result.
    void runNode(engine::NodeBuilder builder, engine::NodeEvalFrame& frame) {
        engine::TiledImage* result = builder(*context_, *handle_, frame);
        if (result == nullptr) std::abort();
        engine::finishImageJobs(*handle_);
        release(result);
    }

    // Seconds of one run of the job make() creates, queued and finished on
    // the pool with the current worker count.
    double poolSecondsOf(const std::function<engine::ImageJob*()>& make) {
        return secondsOf([&] { runJob(make()); });
    }
    double poolSecondsPerRun(const std::function<engine::ImageJob*()>& make, double minimumSeconds = 0.2) {
        return secondsPerRun([&] { poolSecondsOf(make); }, minimumSeconds);
    }

    // The benchmark's timed loop: every worker, one run per iteration.
    // Returns the mean seconds per run.
    double allCoresSecondsPerRun(benchmark::State& state, const std::function<engine::ImageJob*()>& make) {
        useWorkers(workerCount());
        double total = 0;
        for (auto _ : state) {
            const double seconds = poolSecondsOf(make);
            total += seconds;
            state.SetIterationTime(seconds);
        }
        return total / double(state.iterations());
    }

private:
    testing::BuiltBinary binary_;
    KorvalithContext_* context_ = nullptr;
    KorvalithHandle_* handle_ = nullptr;
};

// The frame of a node of a FilterKind pair (kind + 1 for the colour kind)
// on a square of 2^log2Size pixels a side, reading the images given as its
// inputs 0, 1, ... as cached results.
inline engine::NodeEvalFrame nodeFrameOf(uint8_t kind, bool colour, uint32_t bitDepth, uint32_t log2Size,
                                         std::initializer_list<engine::TiledImage*> inputs) {
    engine::NodeEvalFrame frame{};
    frame.params = &frame.paramsBlock;
    frame.paramsBlock.kind = uint8_t(kind + (colour ? 1 : 0));
    frame.paramsBlock.sizeLog2 = uint8_t(log2Size << 4 | log2Size);
    frame.paramsBlock.formatFlags = uint16_t(bitDepth);
    uint32_t input = 0;
    for (engine::TiledImage* image : inputs)
        frame.inputs[input++] = {engine::FrameInput_Cached, 0, nullptr, engine::resultOf(image)};
    return frame;
}

// The counters every kernel benchmark reports for one job of `pixels`
// pixels moving `bytes` bytes (read plus written) per run: one thread and
// all workers through the pool, the scalar reference on one thread, and
// memcpy.
struct KernelRates {
    double pixels, bytes;
    double oneThreadSeconds, allCoresSeconds, referenceSeconds;
    uint32_t workers;
};

inline void reportKernelRates(benchmark::State& state, const KernelRates& r) {
    state.counters["mpix_per_s"] = r.pixels / r.oneThreadSeconds / 1e6;
    state.counters["all_cores_mpix_per_s"] = r.pixels / r.allCoresSeconds / 1e6;
    state.counters["reference_mpix_per_s"] = r.pixels / r.referenceSeconds / 1e6;
    state.counters["speedup"] = r.referenceSeconds / r.oneThreadSeconds;
    state.counters["scaling"] = r.oneThreadSeconds / r.allCoresSeconds;
    state.counters["workers"] = r.workers;
    state.counters["gb_per_s"] = r.bytes / r.oneThreadSeconds / 1e9;
    state.counters["all_cores_gb_per_s"] = r.bytes / r.allCoresSeconds / 1e9;
    state.counters["memcpy_gb_per_s"] = memcpyBytesPerSecond() / 1e9;
}

} // namespace korvalith::bench
