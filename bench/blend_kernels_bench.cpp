// Blend kernel throughput: a few modes and weightings per working format on
// a 1024 x 1024 image, run through a real CPU engine context's worker pool
// on one worker and on all of them, beside the scalar reference (one
// thread) on the same job and the machine's memcpy bandwidth, all measured
// in the same run (counters: bench_support.h).
#include "bench/bench_support.h"
#include "engine/core/image_job.h"
#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/blend_reference.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::bench;

namespace {

// Image side as a power of two; the crop words and kPixels derive from it too, so they change
// together. 10 gives 1024 pixels a side and 1u << 20 = 1048576 pixels. The 32-bit shift in kPixels
// holds only up to 15.
constexpr uint32_t kLog2Size = 10;
constexpr double kPixels = double(1u << (2 * kLog2Size));

// Values in each format's range; colour foregrounds are translucent.
void fillRandom(TiledImage& image, std::mt19937& random) {
    const uint32_t code = formatCode(image.format);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto* bytes = static_cast<uint8_t*>(image.pixels);
    const size_t count = imageByteSize(image);
    if (code == ImageFormat_L16) {
        for (size_t i = 0; i < count; i += 2) {
            const auto value = static_cast<uint16_t>(random() & 0x7FFF);
            std::memcpy(bytes + i, &value, 2);
        }
    } else if (code == ImageFormat_Rgba8) {
        for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(random());
    } else {
        // Float formats are filled channel by channel, so the alpha of an Rgba32F foreground is
        // random in the unit range as well.
        for (size_t i = 0; i < count; i += 4) {
            const float value = unit(random);
            std::memcpy(bytes + i, &value, 4);
        }
    }
}

// One case, passed by value to runBlendBench. variant indexes both formats there and variants in
// registerBlendBenches, so the two arrays must keep the same order.
struct BlendBench {
    uint32_t mode, variant;
    float opacity;
    bool mask;
    uint32_t flags;
};

void writeWords(ImageJob& job, const BlendBench& bench) {
    // Rounds to 16 bits and repeats the value in both halves of the word: 0.5 gives 32768, stored
    // as 0x80008000, and 1.0 gives 0xFFFFFFFF. An opacity above 1 would spill into the upper half.
    const auto q = static_cast<uint32_t>(bench.opacity * 65535.0f + 0.5f);
    job.params[BlendParam_Opacity16] = q | q << 16;
    job.params[BlendParam_Flags] = bench.flags | (bench.mask ? BlendFlag_Mask : 0u);
    job.setParamFloat(BlendParam_OpacityFloat, bench.opacity);
    job.params[BlendParam_CropX1] = job.params[BlendParam_CropY1] = 1u << kLog2Size;
}

void runBlendBench(benchmark::State& state, BlendBench bench) {
    static const uint8_t formats[4] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};
    BenchEngine engine;
    // The fixed seed gives a case the same pixels on every run.
    std::mt19937 random(7);
    const uint8_t format = formats[bench.variant];
    TiledImage* out = engine.image(kLog2Size, kLog2Size, format);
    TiledImage* background = engine.image(kLog2Size, kLog2Size, format);
    TiledImage* foreground = engine.image(kLog2Size, kLog2Size, format);
    // The odd variants, 1 and 3, are the float formats and take a float mask; 0 and 2 take a
    // 16-bit one.
    TiledImage* mask = engine.image(kLog2Size, kLog2Size, bench.variant & 1 ? ImageFormat_L32F : ImageFormat_L16);
    for (TiledImage* image : {background, foreground, mask}) fillRandom(*image, random);
    TiledImage* maskInput = bench.mask ? mask : nullptr;
    const ImageKernelId id = blendKernelId(bench.mode, bench.variant);

    // Called once per pooled run, inside the timed span, so creating the job counts towards the
    // pool figures. The reference job below is built once and reused.
    auto make = [&] {
        ImageJob* job = createImageJob(engine.handle(), id, out, background, foreground, maskInput);
        writeWords(*job, bench);
        return job;
    };
    ImageJob reference{};
    initImageJob(reference, id, out, background, foreground, maskInput);
    computeDispatchFlags(reference);
    writeWords(reference, bench);
    // Set after initImageJob so that this kernel is the one the reference job ends up with.
    reference.kernel = blendReferenceKernel;

    const double imageBytes = double(imageByteSize(*out));
    // Two inputs read and one output written make three images, plus the mask when used. The zero
    // times are filled in below, before reportKernelRates divides by them.
    KernelRates rates{kPixels, 3 * imageBytes + (bench.mask ? double(imageByteSize(*mask)) : 0.0), 0, 0, 0,
                      engine.workerCount()};
    rates.referenceSeconds = secondsPerRun([&] { runImageJobInline(reference); });
    engine.useWorkers(1);
    rates.oneThreadSeconds = engine.poolSecondsPerRun(make);
    // Switches all workers back on itself, so the one-worker setting above must be measured first.
    // This is the only part that runs the benchmark's own iteration loop.
    rates.allCoresSeconds = engine.allCoresSecondsPerRun(state, make);
    reportKernelRates(state, rates);
    // The images must go back while engine still exists; its destructor releases the handle and
    // context they came from.
    for (TiledImage* image : {out, background, foreground, mask}) engine.release(image);
}

int registerBlendBenches() {
    static const char* const variants[4] = {"L16", "L32F", "Rgba8", "Rgba32F"};
    struct Named {
        const char* name;
        uint32_t mode;
        float opacity;
        bool mask;
        uint32_t flags;
        bool colourOnly;
    };
    const Named cases[] = {
        {"Add/full", BlendMode_Add, 1.0f, false, 0, false},
        {"Copy/opacity", BlendMode_Copy, 0.5f, false, 0, false},
        {"Multiply/mask+opacity", BlendMode_Multiply, 0.5f, true, 0, false},
        {"Overlay/mask", BlendMode_Overlay, 1.0f, true, 0, false},
        {"SoftLight/full", BlendMode_SoftLight, 1.0f, false, 0, false},
        {"Divide/opacity", BlendMode_Divide, 0.7f, false, 0, false},
        {"Screen/composite", BlendMode_Screen, 0.5f, false, BlendFlag_Composite, true},
        {"Copy/composite", BlendMode_Copy, 1.0f, true, BlendFlag_Composite, true},
    };
    for (uint32_t variant = 0; variant < 4; ++variant) {
        for (const Named& c : cases) {
            // The composite cases run only on the colour formats.
            if (c.colourOnly && variant < FormatVariant_Rgba8) continue;
            const std::string name = std::string("Blend/") + variants[variant] + "/" + c.name;
            // UseManualTime makes the library report the seconds that allCoresSecondsPerRun passes
            // to SetIterationTime.
            benchmark::RegisterBenchmark(name.c_str(), runBlendBench,
                                         BlendBench{c.mode, variant, c.opacity, c.mask, c.flags})
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}

// The initialiser registers the cases before main starts; the int result exists only to allow
// this.
const int registered = registerBlendBenches();

} // namespace
BENCHMARK_MAIN();
