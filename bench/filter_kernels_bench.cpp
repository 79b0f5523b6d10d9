// Warp, slope blur and distance field throughput on 2048 x 2048 images,
// through a real CPU engine context's worker pool on one worker and on all
// of them, beside the scalar reference (one thread) and the machine's
// memcpy bandwidth, all measured in the same run. The warp and slope blur
// read an image and an intensity map of random values (so samples land all
// over the image) and write one image; the distance field is a whole node:
// seed pass, the step passes and the output pass, one job each, on sparse
// random seeds.
#include "bench/bench_support.h"
#include "engine/core/image_job.h"
#include "engine/cpu/builders/warp_nodes.h"
#include "engine/cpu/kernels/distance/distance_field_kernels.h"
#include "engine/cpu/kernels/warp/warp_kernels.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::bench;

namespace {

// Measures image filter kernels and reports their rates through the benchmark library.
// registerBenches ties each name to a lambda, which calls a wrapper that fills NodeParams and has
// the engine's builders turn them into parameter words. runSamplingBench and distanceBench then
// create an engine and images, time the scalar reference, then one worker, then all workers, and
// pass the collected KernelRates to reportKernelRates. Engine, images and random generator are
// local to each call, so benchmarks share nothing but the constants here. Images are released only
// after the last timing.
constexpr uint32_t kLog2Size = 11;
constexpr double kPixels = double(1u << kLog2Size) * double(1u << kLog2Size);

// Derives the node header from the format's variant bits. Bit 1 moves to the next kind, so 14
// becomes 15, and bit 0 chooses 32-bit float depth over 8-bit. Fields not set here stay zero, and
// callers then fill in their own filter's block.
NodeParams nodeParams(uint32_t kind, uint8_t format) {
    NodeParams params{};
    const uint32_t variant = formatVariant(format);
    params.kind = uint8_t(kind + ((variant & 2) ? 1 : 0));
    // Both size exponents share one byte, four bits each: 11 << 4 | 11 is 0xBB. An exponent above
    // 15 would not fit.
    params.sizeLog2 = uint8_t(kLog2Size << 4 | kLog2Size);
    params.formatFlags = uint16_t((variant & 1) ? BitDepth_32F : BitDepth_8);
    return params;
}

// The single-channel format for an intensity map, keeping only the float or integer choice:
// Rgba32F gives L32F, while Rgba8 gives L16.
uint8_t greyFormatOf(uint8_t format) { return (formatVariant(format) & 1) ? ImageFormat_L32F : ImageFormat_L16; }

// A one-job kernel (warp or slope blur) of the format on one worker and all.
void runSamplingBench(benchmark::State& state, const FilterJob& filter, uint8_t format, ImageKernelFn reference) {
    BenchEngine engine;
    // The fixed seed gives the same pixels on every call, which matters because the library may
    // call a benchmark function several times while it settles the iteration count.
    std::mt19937 random(7);
    TiledImage* out = engine.image(kLog2Size, kLog2Size, format);
    TiledImage* in = engine.image(kLog2Size, kLog2Size, format);
    TiledImage* map = engine.image(kLog2Size, kLog2Size, greyFormatOf(format));
    fillRandomPixels(*in, random);
    fillRandomPixels(*map, random);
    // Builds a new job on each call and does not queue it; the pool timing helpers take this
    // function rather than a finished job.
    auto make = [&] {
        ImageJob* job = createImageJob(engine.handle(), filter.kernel, out, in, map, nullptr);
        std::copy(std::begin(filter.words), std::end(filter.words), job->params);
        job->edgeMode = filter.tiling;
        return job;
    };
    // The reference job gets the same images, words and edge mode as the pool's jobs. It is set up
    // for filter.kernel first and only then has its function replaced, so both sides do the same
    // work.
    ImageJob inline_{};
    initImageJob(inline_, filter.kernel, out, in, map, nullptr);
    computeDispatchFlags(inline_);
    std::copy(std::begin(filter.words), std::end(filter.words), inline_.params);
    inline_.edgeMode = filter.tiling;
    inline_.kernel = reference;

    // The byte count covers both images read and the one written. The three times are assigned
    // below, before the rates are reported.
    KernelRates rates{kPixels, double(imageByteSize(*in) + imageByteSize(*map) + imageByteSize(*out)), 0, 0, 0,
                      engine.workerCount()};
    rates.referenceSeconds = secondsPerRun([&] { runImageJobInline(inline_); }, 0.0);
    engine.useWorkers(1);
    rates.oneThreadSeconds = engine.poolSecondsPerRun(make);
    rates.allCoresSeconds = engine.allCoresSecondsPerRun(state, make);
    reportKernelRates(state, rates);
    for (TiledImage* image : {out, in, map}) engine.release(image);
}

void warpBench(benchmark::State& state, uint8_t format, uint32_t tiling, bool nearest) {
    NodeParams params = nodeParams(14, format);
    params.warp = {{1.0f, 1.0f}, tiling, 0, 0, 0, 0.01f, nearest ? 1u : 0u};
    runSamplingBench(state, warpJobOf(params, format, {kLog2Size, kLog2Size}), format, warpReferenceKernel);
}

void slopeBlurBench(benchmark::State& state, uint8_t format, uint32_t tiling) {
    NodeParams params = nodeParams(18, format);
    params.slopeBlur = {{1.0f, 1.0f}, tiling, 0, 0, 0.01f, 0.2f};
    runSamplingBench(state, slopeBlurJobOf(params, format, {kLog2Size, kLog2Size}), format, slopeBlurReferenceKernel);
}

// A whole distance node of the output kernel into an image of the format.
void distanceBench(benchmark::State& state, uint8_t format, ImageKernelId output, bool colourInput) {
    BenchEngine engine;
    std::mt19937 random(9);
    const bool floatFormat = (formatVariant(format) & 1) != 0;
    TiledImage* grey = engine.image(kLog2Size, kLog2Size, floatFormat ? ImageFormat_L32F : ImageFormat_L16);
    fillRandomPixels(*grey, random, 400);
    TiledImage* colour = colourInput ? engine.image(kLog2Size, kLog2Size, format) : nullptr;
    if (colour != nullptr) fillRandomPixels(*colour, random);
    // Two seed images are enough because a step needs only the result of the pass before it: one
    // is read while the other is written.
    TiledImage* seeds[2] = {engine.image(kLog2Size, kLog2Size, ImageFormat_Rgba8),
                            engine.image(kLog2Size, kLog2Size, ImageFormat_Rgba8)};
    TiledImage* out = engine.image(kLog2Size, kLog2Size, format);
    NodeParams params = nodeParams(42, format);
    params.distance = {{1.0f, 1.0f}, 3, 0, 0, colourInput ? 4u : 0u, 8, DistanceMetric_Euclidean, 20.0f};
    const DistanceWords words = distanceWordsOf(params, {kLog2Size, kLog2Size});

    // The passes of one node: (kernel, step index, output, input 1, input 2).
    struct Pass {
        ImageKernelId kernel;
        uint32_t step;
        TiledImage *output, *input1, *input2;
    };
    // The seed pass counts as step 1 and writes seeds[0], so step 2 must read seeds[0] and write
    // seeds[1]; the parity of the step keeps that alternation going.
    std::vector<Pass> passes = {{kDistanceSeedKernel, 1, seeds[0], grey, nullptr}};
    // Runs steps 2 to 10, nine passes. Step 10 reads seeds[0] and writes seeds[1].
    for (uint32_t step = 2; step < kLog2Size; ++step)
        passes.push_back({kDistanceStepKernel, step, seeds[(step + 1) % 2], seeds[step % 2], nullptr});
    // Taking the input from the last pass keeps this right whichever seed image the steps end on.
    // With kLog2Size 11 it is seeds[1], and the node has 11 passes in all.
    passes.push_back({output, kLog2Size, out, passes.back().output, colour});
    double bytes = 0;
    for (const Pass& pass : passes)
        bytes += double(imageByteSize(*pass.output) + imageByteSize(*pass.input1)) +
                 (pass.input2 != nullptr ? double(imageByteSize(*pass.input2)) : 0.0);
    const auto setWords = [&](ImageJob& job, const Pass& pass) {
        std::copy(std::begin(words.words), std::end(words.words), job.params);
        // Set after the copy, which would otherwise overwrite it: the words are shared by the
        // whole node and only the step index differs between passes.
        job.params[DistanceWord_StepIndex] = pass.step;
    };
    // Queues the passes in order, since each one reads what the previous one wrote, and finishes
    // once after the last, so a timing spans the whole node.
    const auto runNode = [&] {
        for (const Pass& pass : passes) {
            ImageJob* job = createImageJob(engine.handle(), pass.kernel, pass.output, pass.input1, pass.input2, nullptr);
            // Stops the process, since leaving out a pass would have the next one read old seeds
            // and the timing would be meaningless.
            if (job == nullptr) std::abort();
            setWords(*job, pass);
            queueImageJob(engine.handle(), *job);
        }
        finishImageJobs(engine.handle());
    };
    const auto runReference = [&] {
        for (const Pass& pass : passes) {
            ImageJob job{};
            initImageJob(job, pass.kernel, pass.output, pass.input1, pass.input2, nullptr);
            computeDispatchFlags(job);
            setWords(job, pass);
            // One reference function serves all the passes, replacing the kernel each job was
            // initialised with.
            job.kernel = distanceFieldReferenceKernel;
            runImageJobInline(job);
        }
    };

    KernelRates rates{kPixels, bytes, 0, 0, 0, engine.workerCount()};
    rates.referenceSeconds = secondsPerRun(runReference, 0.0);
    engine.useWorkers(1);
    rates.oneThreadSeconds = secondsPerRun(runNode);
    // Leaves the single-worker setting before the measured loop.
    engine.useWorkers(engine.workerCount());
    double total = 0;
    for (auto _ : state) {
        const double seconds = secondsOf(runNode);
        total += seconds;
        // The benchmarks are registered with UseManualTime, so the library counts this value and
        // not its own clock.
        state.SetIterationTime(seconds);
    }
    rates.allCoresSeconds = total / double(state.iterations());
    state.counters["passes"] = double(passes.size());
    reportKernelRates(state, rates);
    for (TiledImage* image : {grey, colour, seeds[0], seeds[1], out}) engine.release(image);
}

void registerBenches() {
    const struct {
        const char* name;
        uint8_t format;
    } formats[] = {{"L16", ImageFormat_L16}, {"L32F", ImageFormat_L32F}, {"Rgba8", ImageFormat_Rgba8},
                   {"Rgba32F", ImageFormat_Rgba32F}};
    for (const auto& f : formats) {
        // Copied to a local so that the lambdas capture it by value; they run from main, after
        // this loop has ended.
        const uint8_t format = f.format;
        const std::string name = f.name;
        benchmark::RegisterBenchmark(("Warp/" + name + "/bilinear/tiled").c_str(),
                                     [format](benchmark::State& s) { warpBench(s, format, 3, false); })
            ->UseManualTime();
        benchmark::RegisterBenchmark(("Warp/" + name + "/bilinear/clamped").c_str(),
                                     [format](benchmark::State& s) { warpBench(s, format, 0, false); })
            ->UseManualTime();
        benchmark::RegisterBenchmark(("Warp/" + name + "/nearest/tiled").c_str(),
                                     [format](benchmark::State& s) { warpBench(s, format, 3, true); })
            ->UseManualTime();
        benchmark::RegisterBenchmark(("SlopeBlur/" + name).c_str(),
                                     [format](benchmark::State& s) { slopeBlurBench(s, format, 3); })
            ->UseManualTime();
    }
    benchmark::RegisterBenchmark("DistanceField/L16", [](benchmark::State& s) {
        distanceBench(s, ImageFormat_L16, kDistanceOutputL16Kernel, false);
    })->UseManualTime();
    benchmark::RegisterBenchmark("DistanceField/L32F", [](benchmark::State& s) {
        distanceBench(s, ImageFormat_L32F, kDistanceOutputL32FKernel, false);
    })->UseManualTime();
    benchmark::RegisterBenchmark("DistanceField/Rgba8/colour", [](benchmark::State& s) {
        // The kernel id is the base of the colour kernels plus the format variant, so the variant
        // must match the image format passed beside it.
        distanceBench(s, ImageFormat_Rgba8, kDistanceColorKernels + FormatVariant_Rgba8, true);
    })->UseManualTime();
}

} // namespace

int main(int argc, char** argv) {
    // Registration has to come before the run, which only sees benchmarks already registered.
    registerBenches();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
