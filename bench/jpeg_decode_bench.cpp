// Baseline JPEG decoding of a 2048 x 2048 picture: the engine's decode job
// on one worker and on all of them (pieces from restart segments), against
// libjpeg-turbo on one thread with its default up-sampling and with the
// replicated chroma the engine does, all measured in the same run.
// Counters: megapixels per second of each (fastest runs), and the engine's
// ratios to libjpeg-turbo. The one-worker runs alternate with libjpeg's, so
// both see the same load, and are also taken in process CPU time (cpu_*):
// on a machine shared with other work, time the thread is not running does
// not count. libjpeg-turbo chooses its SIMD at run time (AVX2 where the
// processor has it); load_average is the one-minute load at the start.
//
// Host streams beside package streams: the same stream handed over as a
// host image of JPEG data (its end found, its frame read, decoded into a
// new image; with the length said by the host and without) against the
// stream of a package's JPEG bitmap, whose length the piece gives.
#include "bench/bench_support.h"
#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "engine/cpu/host_image_import.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/synthetic_image.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>

using namespace korvalith::engine;
using namespace korvalith::bench;
using namespace korvalith::testing;

namespace {

constexpr uint32_t kLog2Size = 11, kSize = 1u << kLog2Size;

struct Case {
    const char* name;
    JpegEncoding encoding;
};
const Case kCases[] = {
    {"4:2:0, restart every MCU row", {.restartRows = 1}},
    {"4:4:4, restart every 64 MCUs", {.lumaH = 1, .lumaV = 1, .restartMcus = 64}},
    {"grey, restart every MCU row", {.components = 1, .lumaH = 1, .lumaV = 1, .restartRows = 1}},
    {"4:2:0 without restart markers", {}},
};

struct RunTimes {
    double wall = 1e30, cpu = 1e30;
};

// Keeps the fastest wall and process CPU seconds of run.
void timeRun(RunTimes& fastest, const std::function<void()>& run) {
    timespec cpuStart, cpuEnd;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
    fastest.wall = std::min(fastest.wall, secondsOf(run));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
    fastest.cpu = std::min(fastest.cpu, double(cpuEnd.tv_sec - cpuStart.tv_sec) + 1e-9 * double(cpuEnd.tv_nsec - cpuStart.tv_nsec));
}

void BM_JpegDecode(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    state.SetLabel(c.name);
    const std::vector<uint8_t> stream =
        encodeJpeg(dropAlpha(syntheticRgba(kSize, kSize, 1), c.encoding.components), kSize, kSize, c.encoding);
    BenchEngine engine;
    const uint8_t format = c.encoding.components == 1 ? ImageFormat_L16 : ImageFormat_Rgba8;
    TiledImage* output = engine.image(kLog2Size, kLog2Size, format);
    TiledImage* huffman = engine.image(8, 10, ImageFormat_L16);
    TiledImage* quant = engine.image(7, 7, ImageFormat_L16);
    TiledImage* pieces = engine.image(6, 6, ImageFormat_L16);
    auto make = [&] {
        ImageJob* job = createImageJob(engine.handle(), kJpegDecodeKernel, output, huffman, quant, pieces);
        writeJpegDecodeRequest(*job, {.data = stream.data(), .length = stream.size(), .stream = JpegStream_Colour});
        return job;
    };
    const double pixels = double(kSize) * kSize;
    double load = 0;
    getloadavg(&load, 1);
    engine.useWorkers(1);
    RunTimes smoothTimes, replicatedTimes, oneThreadTimes;
    for (int run = 0; run < 12; ++run) {
        timeRun(smoothTimes, [&] { benchmark::DoNotOptimize(decodeJpegWithLibjpeg(stream, true)); });
        timeRun(replicatedTimes, [&] { benchmark::DoNotOptimize(decodeJpegWithLibjpeg(stream, false)); });
        timeRun(oneThreadTimes, [&] { engine.poolSecondsOf(make); });
    }
    const double smooth = smoothTimes.wall, replicated = replicatedTimes.wall, oneThread = oneThreadTimes.wall;
    engine.useWorkers(engine.workerCount());
    const double allCores = fastestSeconds([&] { engine.poolSecondsOf(make); }, 30);
    for (auto _ : state) state.SetIterationTime(engine.poolSecondsOf(make));
    state.counters["mpix_per_s"] = pixels / oneThread / 1e6;
    state.counters["all_cores_mpix_per_s"] = pixels / allCores / 1e6;
    state.counters["libjpeg_mpix_per_s"] = pixels / smooth / 1e6;
    state.counters["libjpeg_replicated_mpix_per_s"] = pixels / replicated / 1e6;
    state.counters["ratio_to_libjpeg"] = smooth / oneThread;
    state.counters["ratio_to_libjpeg_replicated"] = replicated / oneThread;
    state.counters["all_cores_ratio_to_libjpeg"] = smooth / allCores;
    state.counters["cpu_ratio_to_libjpeg"] = smoothTimes.cpu / oneThreadTimes.cpu;
    state.counters["cpu_ratio_to_libjpeg_replicated"] = replicatedTimes.cpu / oneThreadTimes.cpu;
    state.counters["load_average"] = load;
    state.counters["workers"] = engine.workerCount();
    for (TiledImage* image : {output, huffman, quant, pieces}) engine.release(image);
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

BENCHMARK(BM_JpegDecode)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_JpegHostStream)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
