// Blend kernel throughput: a few modes and weightings per working format on
// a 512x512 image, each timed against the scalar reference in the same run.
// Counters: mpix_per_s of the kernel, reference_mpix_per_s, and speedup (the
// ratio of the two), the figure to compare between runs and machines.
#include "engine/core/image_job.h"
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/blend_reference.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace korvalith::engine;

namespace {

constexpr uint32_t kLog2Size = 9;
constexpr double kPixels = double(1u << (2 * kLog2Size));

struct Image {
    std::vector<uint8_t> bytes;
    TiledImage record{};
    explicit Image(uint8_t format) {
        record.log2Width = record.log2Height = kLog2Size;
        record.format = format;
        bytes.resize(imageByteSize(record));
        record.pixels = bytes.data();
    }
};

// Values in each format's range; colour foregrounds are translucent.
void fillRandom(Image& image, std::mt19937& random) {
    const uint32_t code = formatCode(image.record.format);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const size_t count = image.bytes.size();
    if (code == ImageFormat_L16) {
        for (size_t i = 0; i < count; i += 2) {
            const auto value = static_cast<uint16_t>(random() & 0x7FFF);
            std::memcpy(&image.bytes[i], &value, 2);
        }
    } else if (code == ImageFormat_Rgba8) {
        for (uint8_t& byte : image.bytes) byte = static_cast<uint8_t>(random());
    } else {
        for (size_t i = 0; i < count; i += 4) {
            const float value = unit(random);
            std::memcpy(&image.bytes[i], &value, 4);
        }
    }
}

struct BlendBench {
    uint32_t mode, variant;
    float opacity;
    bool mask;
    uint32_t flags;
};

double secondsPerRun(ImageJob& job, int runs) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) runImageJobInline(job);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void runBlendBench(benchmark::State& state, BlendBench bench) {
    registerImageKernels(kFeatureSse2);
    static const uint8_t formats[4] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};
    std::mt19937 random(7);
    Image out(formats[bench.variant]), background(formats[bench.variant]), foreground(formats[bench.variant]);
    Image mask(bench.variant & 1 ? ImageFormat_L32F : ImageFormat_L16);
    fillRandom(background, random);
    fillRandom(foreground, random);
    fillRandom(mask, random);

    ImageJob job{};
    initImageJob(job, blendKernelId(bench.mode, bench.variant), &out.record, &background.record, &foreground.record,
                 bench.mask ? &mask.record : nullptr);
    computeDispatchFlags(job);
    const auto q = static_cast<uint32_t>(bench.opacity * 65535.0f + 0.5f);
    job.params[BlendParam_Opacity16] = q | q << 16;
    job.params[BlendParam_Flags] = bench.flags | (bench.mask ? BlendFlag_Mask : 0u);
    job.setParamFloat(BlendParam_OpacityFloat, bench.opacity);
    job.params[BlendParam_CropX1] = job.params[BlendParam_CropY1] = 1u << kLog2Size;

    const ImageKernelFn kernel = job.kernel;
    job.kernel = blendReferenceKernel;
    const double referenceSeconds = secondsPerRun(job, 3);
    job.kernel = kernel;

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        runImageJobInline(job);
        benchmark::DoNotOptimize(out.bytes.data());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
    state.counters["mpix_per_s"] = kPixels / seconds / 1e6;
    state.counters["reference_mpix_per_s"] = kPixels / referenceSeconds / 1e6;
    state.counters["speedup"] = referenceSeconds / seconds;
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
            if (c.colourOnly && variant < FormatVariant_Rgba8) continue;
            const std::string name = std::string("Blend/") + variants[variant] + "/" + c.name;
            benchmark::RegisterBenchmark(name.c_str(), runBlendBench,
                                         BlendBench{c.mode, variant, c.opacity, c.mask, c.flags})
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return 0;
}

const int registered = registerBlendBenches();

} // namespace
BENCHMARK_MAIN();
