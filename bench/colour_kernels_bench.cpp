// Colour kernel throughput: gradient maps, curves, levels, grayscale, HSL
// and channel shuffle per working format on a 1024 x 1024 image (the grey
// levels kernel also at the smaller sizes where it takes each form), through a
// real CPU engine context's worker pool, beside the scalar reference (one
// thread), the machine's memcpy bandwidth and, where a user would pick it,
// libvips's nearest operation on an image of the same pixels (a lookup
// table for gradient maps and curves, a linear transform for levels, a
// colourspace conversion for grayscale and HSL).
//
// Each case runs twice: on one engine worker against libvips on one thread
// (vips_concurrency_set(1)), and on all workers against libvips on as many
// threads; the conditions are in the benchmark's name. Run the one-thread
// rows pinned to one core (taskset -c N ... --benchmark_filter=threads:1).
// The engine and libvips run in alternating rounds (alternating_runs.h),
// both writing into memory allocated once: the engine into its output
// image, libvips through vips_image_write into an image made on the same
// target memory (libvips reads and writes plain interleaved rows; its
// operation cache is off). Levels kernels with a mid-tone power are also
// set beside libvips's linear transform followed by a power (vips_power),
// which computes what they compute. Counters load_avg, cpus_allowed and
// engine_float_lanes name the rest of a run's conditions.
#include "bench/alternating_runs.h"
#include "bench/bench_support.h"
#include "bench/colour_bench_cases.h"
#include "bench/run_conditions.h"
#include "engine/core/image_job.h"
#include "engine/cpu/kernels/colour/levels_kernels.h"
#include "engine/cpu/kernels/colour/lookup_kernels.h"
#include "engine/cpu/kernels/colour/vector_lanes.h"

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sched.h>

using namespace korvalith::engine;
using namespace korvalith::bench;

namespace {

constexpr uint32_t kLog2Size = 10;
constexpr int kWarmRounds = 15;
// The mid-tone of every levels case (colour_bench_cases.cpp).
constexpr float kLevelsMid = 0.35f;

// --- libvips ---

VipsBandFormat vipsFormatOf(uint8_t format) {
    switch (formatCode(format)) {
    case ImageFormat_L16: return VIPS_FORMAT_USHORT;
    case ImageFormat_Rgba8: return VIPS_FORMAT_UCHAR;
    default: return VIPS_FORMAT_FLOAT;
    }
}
int bandsOf(uint8_t format) {
    return formatCode(format) == ImageFormat_Rgba8 || formatCode(format) == ImageFormat_Rgba32F ? 4 : 1;
}

// Levels slots that raise the position to the mid-tone power.
bool hasLevelsPower(ImageKernelId kernel) {
    return kernel == kLevelsGreyKernel || (kernel >= kLevelsLutKernels && kernel < kLevelsKernels);
}

// The libvips counterpart over an image of the kernel's pixel count and
// bands, written whole into target memory allocated (and touched) once.
// Table maps take integer images (ushort grey, uchar colour: libvips maps
// no floats). With `power`, the linear transform is followed by the
// levels power.
class VipsRun {
public:
    VipsRun(VipsOp op, uint8_t format, bool power, int size) : op_(op), power_(power) {
        const int bands = bandsOf(format);
        VipsBandFormat bandFormat = vipsFormatOf(format);
        if (op == VipsOp::LookupTable && bandFormat == VIPS_FORMAT_FLOAT)
            bandFormat = bands == 4 ? VIPS_FORMAT_UCHAR : VIPS_FORMAT_USHORT;
        const size_t sampleBytes = bandFormat == VIPS_FORMAT_UCHAR ? 1 : bandFormat == VIPS_FORMAT_USHORT ? 2 : 4;
        pixels_.resize(size_t(size) * size * bands * sampleBytes);
        std::mt19937 random(3);
        for (size_t i = 0; i < pixels_.size(); i += sampleBytes) {
            const float unit = float(random() % 1000) / 1000.0f;
            if (sampleBytes == 4)
                std::memcpy(&pixels_[i], &unit, 4);
            else
                pixels_[i] = uint8_t(random());
        }
        in_ = vips_image_new_from_memory(pixels_.data(), pixels_.size(), size, size, bands, bandFormat);
        if (in_ == nullptr) std::abort();
        in_->Type = bands == 1                        ? VIPS_INTERPRETATION_B_W
                    : bandFormat == VIPS_FORMAT_FLOAT ? VIPS_INTERPRETATION_scRGB
                                                      : VIPS_INTERPRETATION_sRGB;
        if (op == VipsOp::LookupTable)
            vips_identity(&lut_, "ushort", bandFormat == VIPS_FORMAT_USHORT ? 1 : 0, "bands", bands, nullptr);
        VipsImage* probe = build();
        width_ = probe->Xsize, height_ = probe->Ysize, bands_ = probe->Bands, format_ = probe->BandFmt;
        target_.assign(VIPS_IMAGE_SIZEOF_IMAGE(probe), 0);
        g_object_unref(probe);
    }
    ~VipsRun() {
        if (lut_ != nullptr) g_object_unref(lut_);
        g_object_unref(in_);
    }
    VipsRun(const VipsRun&) = delete;
    VipsRun& operator=(const VipsRun&) = delete;

    void operator()() {
        VipsImage* result = build();
        VipsImage* into = vips_image_new_from_memory(target_.data(), target_.size(), width_, height_, bands_, format_);
        if (into == nullptr || vips_image_write(result, into) != 0) std::abort();
        benchmark::DoNotOptimize(target_.data());
        g_object_unref(into);
        g_object_unref(result);
    }

private:
    VipsImage* build() const {
        VipsImage* out = nullptr;
        int failed = 0;
        switch (op_) {
        case VipsOp::LookupTable: failed = vips_maplut(in_, &out, lut_, nullptr); break;
        case VipsOp::Linear: failed = vips_linear1(in_, &out, 1.25, -0.1, nullptr); break;
        case VipsOp::ToGrey: failed = vips_colourspace(in_, &out, VIPS_INTERPRETATION_B_W, nullptr); break;
        case VipsOp::ToHsv: failed = vips_colourspace(in_, &out, VIPS_INTERPRETATION_HSV, nullptr); break;
        case VipsOp::None: std::abort();
        }
        if (failed == 0 && power_) {
            VipsImage* linear = out;
            const double power = levelsPower(kLevelsMid);
            failed = vips_math2_const1(linear, &out, VIPS_OPERATION_MATH2_POW, power, nullptr);
            g_object_unref(linear);
        }
        if (failed != 0) std::abort();
        return out;
    }

    VipsOp op_;
    bool power_;
    std::vector<uint8_t> pixels_, target_;
    VipsImage* in_ = nullptr;
    VipsImage* lut_ = nullptr;
    int width_ = 0, height_ = 0, bands_ = 0;
    VipsBandFormat format_ = VIPS_FORMAT_UCHAR;
};

// The SSE2 form of a kernel that also has a 256-bit one, else null.
ImageKernelFn sse2FormOf(ImageKernelId kernel) {
    if (kernel == kCurvesKernels + FormatVariant_L32F) return curvesKernelL32FSse2;
    if (kernel == kCurvesKernels + FormatVariant_Rgba32F) return curvesKernelRgba32FSse2;
    if (kernel == kLevelsLutKernels + FormatVariant_L32F) return levelsLutKernelL32FSse2;
    if (kernel == kLevelsLutKernels + FormatVariant_Rgba32F) return levelsLutKernelRgba32FSse2;
    return nullptr;
}

// One case on `workers` engine workers (0: all) against libvips on as many
// threads. The one-worker row also times the scalar reference. With
// `sse2`, the engine's jobs run the kernel's SSE2 form.
void runColourBench(benchmark::State& state, const ColourBench* bench, uint32_t workers, uint32_t log2Size,
                    bool sse2) {
    const double load = lastMinuteLoad();
    BenchEngine engine;
    const uint32_t used = workers == 0 ? engine.workerCount() : workers;
    const int size = 1 << log2Size;
    const double pixels = double(size) * size;
    ColourJobImages images(engine, *bench, log2Size);
    const ImageKernelFn sse2Form = sse2 ? sse2FormOf(bench->kernel) : nullptr;
    auto make = [&] {
        ImageJob* job = images.make();
        if (job != nullptr && sse2Form != nullptr) job->kernel = sse2Form;
        return job;
    };
    engine.useWorkers(used);
    vips_concurrency_set(int(used));

    AlternatingRuns runs;
    const size_t ours = runs.add("engine", [&] { engine.poolSecondsOf(make); });
    std::vector<std::pair<size_t, size_t>> ratios;
    std::vector<std::unique_ptr<VipsRun>> vips;
    if (bench->vips != VipsOp::None) {
        vips.push_back(std::make_unique<VipsRun>(bench->vips, bench->input, false, size));
        ratios.emplace_back(runs.add("vips", [run = vips.back().get()] { (*run)(); }), ours);
        if (hasLevelsPower(bench->kernel)) {
            vips.push_back(std::make_unique<VipsRun>(bench->vips, bench->input, true, size));
            ratios.emplace_back(runs.add("vips_power", [run = vips.back().get()] { (*run)(); }), ours);
        }
    }
    for (auto _ : state) {
        runs.run(kWarmRounds);
        state.SetIterationTime(runs.medianSeconds(ours));
    }
    runs.report(state, ratios);

    const double seconds = runs.medianSeconds(ours);
    state.counters["mpix_per_s"] = pixels / seconds / 1e6;
    state.counters["gb_per_s"] = images.bytesMoved() / seconds / 1e9;
    state.counters["memcpy_gb_per_s"] = memcpyBytesPerSecond() / 1e9;
    state.counters["workers"] = used;
    // The threads libvips says its pipelines run on, not the count asked.
    state.counters["vips_threads"] = vips.empty() ? 0 : vips_concurrency_get();
    // The conditions: the load average over the last minute at the start,
    // the processors the run may use (1 when pinned), and the float lanes
    // of the kernels that have a 256-bit form (8 with AVX2, else 4).
    state.counters["load_avg"] = load;
    state.counters["cpus_allowed"] = allowedCpus();
    state.counters["engine_float_lanes"] = wideLanesAvailable() && !sse2 ? 8 : 4;
    if (workers == 1) {
        ImageJob reference{};
        images.initReference(reference);
        const double referenceSeconds = fastestSeconds([&] { runImageJobInline(reference); }, 3);
        state.counters["reference_mpix_per_s"] = pixels / referenceSeconds / 1e6;
        state.counters["speedup"] = referenceSeconds / seconds;
    }
}

// The grey levels kernel takes its table from kLevelsGreyTablePixels output
// pixels up (levels_node.cpp) and computes every pixel below: each of its
// two cases also runs at the sizes where the engine picks that form.
std::vector<uint32_t> log2SizesOf(const ColourBench& bench) {
    if (bench.kernel != kLevelsGreyKernel) return {kLog2Size};
    std::vector<uint32_t> sizes;
    for (const uint32_t log2Size : {kLog2Size, 8u, 7u, 6u})
        if (((uint64_t(1) << 2 * log2Size) >= kLevelsGreyTablePixels) == (bench.table != ImageFormat_Empty))
            sizes.push_back(log2Size);
    return sizes;
}

int registerColourBenches(uint32_t allWorkers) {
    for (const ColourBench& bench : colourBenches()) {
        for (const uint32_t log2Size : log2SizesOf(bench)) {
            const std::string size = "/" + std::to_string(1 << log2Size) + "x" + std::to_string(1 << log2Size);
            for (const bool sse2 : {false, true}) {
                if (sse2 && (!wideLanesAvailable() || sse2FormOf(bench.kernel) == nullptr)) continue;
                for (const uint32_t workers : {1u, 0u}) {
                    if (workers == 0 && allWorkers == 1) continue;
                    const std::string threads = workers == 1 ? "1" : std::to_string(allWorkers);
                    const std::string name = std::string("Colour/") + bench.name + size + (sse2 ? "/lanes:4" : "") +
                                             "/threads:" + threads;
                    benchmark::RegisterBenchmark(name.c_str(), runColourBench, &bench, workers, log2Size, sse2)
                        ->UseManualTime()
                        ->Iterations(1)
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    vips_cache_set_max(0);
    // The all-workers rows name the engine's worker count.
    registerColourBenches(BenchEngine().workerCount());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vips_shutdown();
    return 0;
}
