// Throughput of the SSE2 affine resampling and format conversion kernels on
// a 1024 x 1024 image, run through a real CPU engine context's worker pool
// on one worker and on all of them, beside their plain scalar references on
// the same pixels and the machine's memcpy bandwidth, all measured in the
// same run (counters: bench_support.h).
#include "bench/bench_support.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/kernels/param_image.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/pixel_convert.h"
#include "tests/support/sampling_reference/pixel_convert_reference.h"
#include "tests/support/sampling_reference/resample_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <benchmark/benchmark.h>

using namespace korvalith::engine;
using namespace korvalith::bench;
using namespace korvalith::test;

namespace {

// Sides are given as powers of two: 2^10 is 1024 pixels a side, and the shift by 2 * 10 gives
// 1,048,576 pixels an image.
constexpr uint32_t kLog2Size = 10;
constexpr double kPixels = double(1u << (2 * kLog2Size));

// The scalar reference is timed first, then the engine's pool on one worker, then on all of them.
// The function has no loop over the state of its own; it hands the state to allCoresSecondsPerRun.
void BM_ResampleAffine(benchmark::State& state) {
    const uint8_t format = uint8_t(state.range(0));
    const uint32_t tiling = uint32_t(state.range(1));
    BenchEngine engine;
    OwnedImage sourcePixels(kLog2Size, kLog2Size, format), reference(kLog2Size, kLog2Size, format);
    sourcePixels.fillRandom(1);
    TiledImage* source = engine.image(kLog2Size, kLog2Size, format, sourcePixels.bytes());
    TiledImage* output = engine.image(kLog2Size, kLog2Size, format);
    TiledImage* params = createParamImage(engine.handle());
    // A rotation by 30 degrees with a slight minification and an offset.
    const AffineMatrix matrix{0.9526f, -0.55f, 37.25f, 0.55f, 0.9526f, -11.5f};
    // 1.1 times the cosine of 30 degrees is 0.9526 and 1.1 times the sine is 0.55, so the scale is
    // about 1.1.
    writeParamImage(*params, matrix);
    const uint32_t border[4] = {};
    // Builds a new job at each call. It captures by reference, so the images must stay alive until
    // the last timed run.
    auto make = [&] {
        ImageJob* job = createImageJob(engine.handle(), kResampleAffineKernels + formatVariant(format), output, source,
                                       nullptr, params);
        // The reference gets the same tiling value, so both sides are asked for the same edge
        // handling.
        job->edgeMode = tiling;
        return job;
    };
    // Source and output share size and format, hence twice the source's bytes. The worker count is
    // read before useWorkers(1) restricts the pool.
    KernelRates rates{kPixels, 2.0 * double(sourcePixels.size()), 0, 0, 0, engine.workerCount()};
    rates.referenceSeconds =
        secondsPerRun([&] { referenceResampleAffine(*reference.get(), sourcePixels.image(), matrix, tiling, border); });
    engine.useWorkers(1);
    rates.oneThreadSeconds = engine.poolSecondsPerRun(make);
    rates.allCoresSeconds = engine.allCoresSecondsPerRun(state, make);
    reportKernelRates(state, rates);
    // The images came from the engine and go back to it, only after the last run that uses them.
    for (TiledImage* image : {source, output, params}) engine.release(image);
}

void BM_ConvertFormat(benchmark::State& state) {
    const uint8_t from = uint8_t(state.range(0)), to = uint8_t(state.range(1));
    BenchEngine engine;
    OwnedImage sourcePixels(kLog2Size, kLog2Size, from), reference(kLog2Size, kLog2Size, to);
    sourcePixels.fillRandom(2);
    TiledImage* source = engine.image(kLog2Size, kLog2Size, from, sourcePixels.bytes());
    TiledImage* output = engine.image(kLog2Size, kLog2Size, to);
    auto make = [&] { return createImageJob(engine.handle(), kConvertFormatKernel, output, source, nullptr, nullptr); };
    // 2^(20 - 8) is 4096 runs of 256 pixels. For Rgba32F to Rgba8 a run reads 4096 bytes and
    // writes 1024.
    const size_t runs = size_t(1) << (2 * kLog2Size - 8);
    const size_t sourceRun = sourcePixels.size() / runs, outputRun = reference.size() / runs;
    // The two formats may differ in pixel size, so the bytes read and written are added rather
    // than doubled.
    KernelRates rates{kPixels, double(sourcePixels.size() + reference.size()), 0, 0, 0, engine.workerCount()};
    rates.referenceSeconds = secondsPerRun([&] {
        for (size_t run = 0; run < runs; ++run)
            referenceConvertRun(from, to, reference.bytes() + run * outputRun, sourcePixels.bytes() + run * sourceRun,
                                0);
    });
    engine.useWorkers(1);
    rates.oneThreadSeconds = engine.poolSecondsPerRun(make);
    rates.allCoresSeconds = engine.allCoresSecondsPerRun(state, make);
    reportKernelRates(state, rates);
    for (TiledImage* image : {source, output}) engine.release(image);
}

} // namespace

// Each pair is read back as range(0), the format, and range(1), the tiling.
BENCHMARK(BM_ResampleAffine)
    ->ArgNames({"format", "tiling"})
    ->Args({ImageFormat_L16, 0})
    ->Args({ImageFormat_L16, 4})
    ->Args({ImageFormat_Rgba8, 0})
    ->Args({ImageFormat_Rgba8, 7})
    ->Args({ImageFormat_L32F, 4})
    ->Args({ImageFormat_Rgba32F, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The pairs cover narrowing (16 to 4 bytes a pixel), widening (2 to 4) and a change from one
// channel to four.
BENCHMARK(BM_ConvertFormat)
    ->ArgNames({"from", "to"})
    ->Args({ImageFormat_Rgba32F, ImageFormat_Rgba8})
    ->Args({ImageFormat_L16, ImageFormat_L32F})
    ->Args({ImageFormat_Rgba8, ImageFormat_Rgba16F})
    ->Args({ImageFormat_L32F, ImageFormat_Rgba16F})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
