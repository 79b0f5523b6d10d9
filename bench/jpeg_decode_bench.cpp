// Baseline JPEG decoding of a 2048 x 2048 picture: the engine's decode job
// on one worker and on all of them (pieces from restart segments), against
// libjpeg-turbo on one thread with its default up-sampling and with the
// replicated chroma the engine does, all measured in the same run.
// Counters: megapixels per second of each (fastest runs), and the engine's
// ratios to libjpeg-turbo.
#include "bench/bench_support.h"
#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/synthetic_image.h"

#include <benchmark/benchmark.h>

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
    const double smooth = fastestSeconds([&] { benchmark::DoNotOptimize(decodeJpegWithLibjpeg(stream, true)); });
    const double replicated = fastestSeconds([&] { benchmark::DoNotOptimize(decodeJpegWithLibjpeg(stream, false)); });
    engine.useWorkers(1);
    const double oneThread = fastestSeconds([&] { engine.poolSecondsOf(make); });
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
    state.counters["workers"] = engine.workerCount();
    for (TiledImage* image : {output, huffman, quant, pieces}) engine.release(image);
}

} // namespace

BENCHMARK(BM_JpegDecode)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
