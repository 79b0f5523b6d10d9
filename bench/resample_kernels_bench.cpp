// Throughput of the SSE2 affine resampling and format conversion kernels,
// run through the kernel tables on the calling thread, against their scalar
// references measured in the same run on the same images. Counters: Mpix/s
// of the kernel, Mpix/s of the reference and their ratio (speedup).
#include "engine/cpu/kernels/param_image.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/pixel_convert.h"

#include "tests/support/sampling_reference/pixel_convert_reference.h"
#include "tests/support/sampling_reference/resample_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

constexpr uint32_t kLog2Size = 9; // 512 x 512 pixels
constexpr double kPixels = double(1u << (2 * kLog2Size));

double secondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per reference run, averaged over at least 0.2 s of runs.
double referenceSecondsPerRun(const std::function<void()>& reference) {
    double total = 0;
    int runs = 0;
    while (total < 0.2 || runs < 2) {
        total += secondsOf(reference);
        ++runs;
    }
    return total / runs;
}

void measureAgainstReference(benchmark::State& state, const std::function<void()>& kernel,
                             const std::function<void()>& reference) {
    const double referenceSeconds = referenceSecondsPerRun(reference);
    double kernelSeconds = 0;
    for (auto _ : state) {
        const double seconds = secondsOf(kernel);
        kernelSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    const double kernelRate = kPixels * double(state.iterations()) / kernelSeconds;
    const double referenceRate = kPixels / referenceSeconds;
    state.counters["Mpix/s"] = kernelRate / 1e6;
    state.counters["reference_Mpix/s"] = referenceRate / 1e6;
    state.counters["speedup"] = kernelRate / referenceRate;
}

void BM_ResampleAffine(benchmark::State& state) {
    const uint8_t format = uint8_t(state.range(0));
    const uint32_t tiling = uint32_t(state.range(1));
    OwnedImage source(kLog2Size, kLog2Size, format), output(kLog2Size, kLog2Size, format),
        reference(kLog2Size, kLog2Size, format);
    OwnedImage params(kParamImageLog2Size, kParamImageLog2Size, kParamImageFormat);
    source.fillRandom(1);
    // A rotation by 30 degrees with a slight minification and an offset.
    const AffineMatrix matrix{0.9526f, -0.55f, 37.25f, 0.55f, 0.9526f, -11.5f};
    writeParamImage(*params.get(), matrix);
    const uint32_t border[4] = {};
    InlineJob job(kResampleAffineKernels + formatVariant(format), output.get(), source.get(), params.get());
    job.tiling(tiling);
    measureAgainstReference(
        state, [&] { job.run(); },
        [&] { referenceResampleAffine(*reference.get(), source.image(), matrix, tiling, border); });
}

void BM_ConvertFormat(benchmark::State& state) {
    const uint8_t from = uint8_t(state.range(0)), to = uint8_t(state.range(1));
    OwnedImage source(kLog2Size, kLog2Size, from), output(kLog2Size, kLog2Size, to),
        reference(kLog2Size, kLog2Size, to);
    source.fillRandom(2);
    InlineJob job(kConvertFormatKernel, output.get(), source.get());
    const size_t sourceRun = source.size() >> (2 * kLog2Size - 8), outputRun = output.size() >> (2 * kLog2Size - 8);
    measureAgainstReference(
        state, [&] { job.run(); },
        [&] {
            for (size_t run = 0; run < (size_t(1) << (2 * kLog2Size - 8)); ++run)
                referenceConvertRun(from, to, reference.bytes() + run * outputRun, source.bytes() + run * sourceRun, 0);
        });
}

} // namespace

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
BENCHMARK(BM_ConvertFormat)
    ->ArgNames({"from", "to"})
    ->Args({ImageFormat_Rgba32F, ImageFormat_Rgba8})
    ->Args({ImageFormat_L16, ImageFormat_L32F})
    ->Args({ImageFormat_Rgba8, ImageFormat_Rgba16F})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
