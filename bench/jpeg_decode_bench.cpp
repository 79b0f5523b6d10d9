// Baseline JPEG decoding of a 2048 x 2048 picture: the engine's decode job
// against libjpeg-turbo, measured in the same run.
//
// BM_JpegDecodeOneThread: the engine on one worker against libjpeg-turbo on
// its one thread, with its default up-sampling ("libjpeg") and with the
// replicated chroma the engine does ("libjpeg_replicated"); both write into
// memory allocated once. BM_JpegDecodeAllWorkers: the engine on every
// worker (pieces from restart segments, or from resume points found by an
// entropy pass when the stream has no restart markers) against the same
// one-thread libjpeg-turbo, which decodes a stream on one thread only.
//
// The contenders run in alternating rounds (bench/alternating_runs.h):
// round 0, the first decode of the process for this case, is reported apart
// (*_cold_ms, cold_vs_*), the warm rounds as median, minimum and maximum,
// and each ratio with the lowest and highest of its round-by-round values
// (vs_*: the reference's time over the engine's, above 1 the engine is
// faster). The one-thread rows are also taken in process CPU time
// (cpu_vs_*): on a machine shared with other work, time the process is
// not running does not count. libjpeg-turbo chooses its SIMD at run time
// (AVX2 where the processor has it); the engine's kernels are SSE2 but for
// its inverse DCT, which takes two blocks at once in 256-bit vectors where
// the processor has AVX2 (the label and engine_wide_idct say which ran).
// load_average is the one-minute load at the start of the row.
//
// Host streams beside package streams: the same stream handed over as a
// host image of JPEG data (its end found, its frame read, decoded into a
// new image; with the length said by the host and without) against the
// stream of a package's JPEG bitmap, whose length the piece gives.
#include "bench/alternating_runs.h"
#include "bench/bench_support.h"
#include "bench/run_conditions.h"
#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "engine/core/jpeg/jpeg_idct.h"
#include "engine/cpu/host_image_import.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/synthetic_image.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::bench;
using namespace korvalith::testing;

namespace {

constexpr uint32_t kLog2Size = 11, kSize = 1u << kLog2Size;
constexpr int kWarmRounds = 15;

struct Case {
    const char* name;
    JpegEncoding encoding;
};
const Case kCases[] = {
    {"4:2:0, restart every MCU row", {.restartRows = 1}},
    {"4:4:4, restart every 64 MCUs", {.lumaH = 1, .lumaV = 1, .restartMcus = 64}},
    {"grey, restart every MCU row", {.components = 1, .lumaH = 1, .lumaV = 1, .restartRows = 1}},
    {"4:2:0 without restart markers", {}},
    {"4:4:4 without restart markers", {.lumaH = 1, .lumaV = 1}},
    {"grey without restart markers", {.components = 1, .lumaH = 1, .lumaV = 1}},
};
constexpr int kCaseCount = int(sizeof kCases / sizeof kCases[0]);

double processCpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 != 0 ? values[half] : 0.5 * (values[half - 1] + values[half]);
}

// The case's stream, the engine set up to decode it into one output image,
// and libjpeg-turbo's output allocated once.
class JpegBench {
public:
    explicit JpegBench(const Case& c)
        : stream_(encodeJpeg(dropAlpha(syntheticRgba(kSize, kSize, 1), c.encoding.components), kSize, kSize,
                             c.encoding)),
          libjpegBytes_(size_t(kSize) * kSize * c.encoding.components),
          libjpegPixels_(new uint8_t[libjpegBytes_]) { // untouched until the first decode, as the engine's output
        const uint8_t format = c.encoding.components == 1 ? ImageFormat_L16 : ImageFormat_Rgba8;
        output_ = engine_.image(kLog2Size, kLog2Size, format);
        huffman_ = engine_.image(8, 10, ImageFormat_L16);
        quant_ = engine_.image(7, 7, ImageFormat_L16);
        pieces_ = engine_.image(6, 6, ImageFormat_L16);
    }
    ~JpegBench() {
        for (TiledImage* image : {output_, huffman_, quant_, pieces_}) engine_.release(image);
    }

    BenchEngine& engine() { return engine_; }
    void decodeWithEngine() {
        engine_.poolSecondsOf([&] {
            ImageJob* job = createImageJob(engine_.handle(), kJpegDecodeKernel, output_, huffman_, quant_, pieces_);
            writeJpegDecodeRequest(*job, {.data = stream_.data(), .length = stream_.size(), .stream = JpegStream_Colour});
            return job;
        });
    }
    void decodeWithLibjpeg(bool smoothChroma) {
        if (!decodeJpegWithLibjpegInto(stream_, smoothChroma, libjpegPixels_.get(), libjpegBytes_)) std::abort();
        benchmark::DoNotOptimize(libjpegPixels_.get());
    }

private:
    std::vector<uint8_t> stream_;
    size_t libjpegBytes_;
    std::unique_ptr<uint8_t[]> libjpegPixels_;
    BenchEngine engine_;
    TiledImage *output_, *huffman_, *quant_, *pieces_;
};

// A contender's run that also keeps the process CPU seconds of each round.
std::function<void()> withCpuTime(std::vector<double>& rounds, std::function<void()> run) {
    return [&rounds, run = std::move(run)] {
        const double start = processCpuSeconds();
        run();
        rounds.push_back(processCpuSeconds() - start);
    };
}

// cpu_vs_<name>: the reference's median warm CPU time over the engine's,
// with the lowest and highest round-by-round ratios.
void reportCpuRatio(benchmark::State& state, const std::string& name, const std::vector<double>& reference,
                    const std::vector<double>& engine) {
    const std::vector<double> warmReference(reference.begin() + 1, reference.end()), warmEngine(engine.begin() + 1, engine.end());
    std::vector<double> perRound(warmEngine.size());
    for (size_t k = 0; k < perRound.size(); ++k) perRound[k] = warmReference[k] / warmEngine[k];
    state.counters["cpu_vs_" + name] = median(warmReference) / median(warmEngine);
    state.counters["cpu_vs_" + name + "_min"] = *std::min_element(perRound.begin(), perRound.end());
    state.counters["cpu_vs_" + name + "_max"] = *std::max_element(perRound.begin(), perRound.end());
}

void reportConditions(benchmark::State& state, const Case& c, uint32_t workers, double load) {
    const bool wide = jpeg::fastestJpegTransform() == jpeg::JpegTransform::Avx2;
    state.SetLabel(std::string(c.name) + ", 2048x2048, engine " + std::to_string(workers) +
                   (workers == 1 ? " worker" : " workers") + (wide ? " (256-bit IDCT)" : " (128-bit IDCT)") +
                   ", libjpeg-turbo 1 thread");
    state.counters["engine_wide_idct"] = wide ? 1 : 0;
    state.counters["load_average"] = load;
    state.counters["workers"] = workers;
    state.counters["libjpeg_threads"] = 1;
    state.counters["warm_rounds"] = kWarmRounds;
}

// The timed loop (the engine with the workers in use) after the rounds.
void timeEngineIterations(benchmark::State& state, JpegBench& bench) {
    for (auto _ : state) state.SetIterationTime(secondsOf([&] { bench.decodeWithEngine(); }));
}

void BM_JpegDecodeOneThread(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const double load = lastMinuteLoad();
    JpegBench bench(c);
    bench.engine().useWorkers(1);
    std::vector<double> libjpegCpu, replicatedCpu, engineCpu;
    AlternatingRuns runs;
    const size_t libjpeg = runs.add("libjpeg", withCpuTime(libjpegCpu, [&] { bench.decodeWithLibjpeg(true); }));
    const size_t replicated =
        runs.add("libjpeg_replicated", withCpuTime(replicatedCpu, [&] { bench.decodeWithLibjpeg(false); }));
    const size_t engine = runs.add("engine", withCpuTime(engineCpu, [&] { bench.decodeWithEngine(); }));
    runs.run(kWarmRounds);
    runs.report(state, {{libjpeg, engine}, {replicated, engine}});
    state.counters["cold_vs_libjpeg"] = runs.coldSeconds(libjpeg) / runs.coldSeconds(engine);
    reportCpuRatio(state, "libjpeg", libjpegCpu, engineCpu);
    reportCpuRatio(state, "libjpeg_replicated", replicatedCpu, engineCpu);
    state.counters["engine_mpix_per_s"] = double(kSize) * kSize / runs.medianSeconds(engine) / 1e6;
    reportConditions(state, c, 1, load);
    timeEngineIterations(state, bench);
}

void BM_JpegDecodeAllWorkers(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const double load = lastMinuteLoad();
    JpegBench bench(c);
    const uint32_t workers = bench.engine().workerCount();
    bench.engine().useWorkers(workers);
    AlternatingRuns runs;
    const size_t libjpeg = runs.add("libjpeg", [&] { bench.decodeWithLibjpeg(true); });
    const size_t engine = runs.add("engine", [&] { bench.decodeWithEngine(); });
    runs.run(kWarmRounds);
    runs.report(state, {{libjpeg, engine}});
    state.counters["cold_vs_libjpeg"] = runs.coldSeconds(libjpeg) / runs.coldSeconds(engine);
    state.counters["engine_mpix_per_s"] = double(kSize) * kSize / runs.medianSeconds(engine) / 1e6;
    reportConditions(state, c, workers, load);
    timeEngineIterations(state, bench);
}

void BM_JpegHostStream(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    state.SetLabel(c.name);
    const std::vector<uint8_t> stream =
        encodeJpeg(dropAlpha(syntheticRgba(kSize, kSize, 1), c.encoding.components), kSize, kSize, c.encoding);
    BenchEngine engine;
    KorvalithHandle_& handle = engine.handle();
    const uint8_t pieceFormat = c.encoding.components == 1 ? ImageFormat_L16 : ImageFormat_Rgba8;
    auto finish = [&](TiledImage* image) {
        if (image == nullptr) std::abort();
        finishImageJobs(handle);
        releaseNodeImage(handle, image);
    };
    auto package = [&] {
        TiledImage* image = newImage(handle, kLog2Size, kLog2Size, pieceFormat);
        if (image == nullptr || !queueJpegDecode(handle, stream, JpegStream_Colour, *image)) std::abort();
        finish(image);
    };
    auto host = [&](bool lengthSaid) {
        KorvalithInputImageDesc record{};
        KorvalithTexture_ texture{};
        texture.buffer = const_cast<uint8_t*>(stream.data());
        std::memcpy(record.reserved0, &texture, sizeof texture);
        record.pixelFormat = KorvalithPixelFormat_JpegData;
        record.dataLength = lengthSaid ? uint32_t(stream.size()) : 0;
        finish(importHostImage(handle, record));
    };
    struct Figures {
        double package, hostSaid, hostUnsaid;
    };
    auto measure = [&](int runs) {
        return Figures{fastestSeconds(package, runs), fastestSeconds([&] { host(true); }, runs),
                       fastestSeconds([&] { host(false); }, runs)};
    };
    engine.useWorkers(1);
    const Figures one = measure(12);
    engine.useWorkers(engine.workerCount());
    const Figures all = measure(30);
    for (auto _ : state) state.SetIterationTime(secondsOf([&] { host(false); }));
    const double pixels = double(kSize) * kSize;
    state.counters["package_mpix_per_s"] = pixels / one.package / 1e6;
    state.counters["host_mpix_per_s"] = pixels / one.hostUnsaid / 1e6;
    state.counters["host_to_package"] = one.package / one.hostUnsaid;
    state.counters["host_said_to_package"] = one.package / one.hostSaid;
    state.counters["all_cores_host_to_package"] = all.package / all.hostUnsaid;
    state.counters["all_cores_host_said_to_package"] = all.package / all.hostSaid;
    state.counters["workers"] = engine.workerCount();
}

} // namespace

BENCHMARK(BM_JpegDecodeOneThread)->DenseRange(0, kCaseCount - 1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_JpegDecodeAllWorkers)->DenseRange(0, kCaseCount - 1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_JpegHostStream)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
