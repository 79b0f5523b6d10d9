// Colour kernel throughput: gradient maps, curves, levels, grayscale, HSL
// and channel shuffle per working format on a 1024 x 1024 image, through a
// real CPU engine context's worker pool on one worker and on all of them,
// beside the scalar reference (one thread), the machine's memcpy bandwidth
// and, where a user would pick it, libvips's nearest operation on an image
// of the same pixels (a lookup table for gradient maps and curves, a linear
// transform for levels, a colourspace conversion for grayscale and HSL),
// on one thread and on all of them, all measured in the same run. libvips
// reads and writes plain interleaved rows; its operation cache is off.
#include "bench/bench_support.h"
#include "bench/colour_bench_cases.h"
#include "engine/core/image_job.h"

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::bench;

namespace {

constexpr uint32_t kLog2Size = 10;
constexpr int kSize = 1 << kLog2Size;
constexpr double kPixels = double(kSize) * kSize;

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

// Runs the libvips counterpart once over an image of the kernel's pixel
// count and bands, computing the whole result into memory. Table maps take
// integer images (ushort grey, uchar colour: libvips maps no floats).
class VipsRun {
public:
    VipsRun(VipsOp op, uint8_t format) : op_(op) {
        const int bands = bandsOf(format);
        VipsBandFormat bandFormat = vipsFormatOf(format);
        if (op == VipsOp::LookupTable && bandFormat == VIPS_FORMAT_FLOAT)
            bandFormat = bands == 4 ? VIPS_FORMAT_UCHAR : VIPS_FORMAT_USHORT;
        const size_t sampleBytes = bandFormat == VIPS_FORMAT_UCHAR ? 1 : bandFormat == VIPS_FORMAT_USHORT ? 2 : 4;
        pixels_.resize(size_t(kSize) * kSize * bands * sampleBytes);
        std::mt19937 random(3);
        for (size_t i = 0; i < pixels_.size(); i += sampleBytes) {
            const float unit = float(random() % 1000) / 1000.0f;
            if (sampleBytes == 4)
                std::memcpy(&pixels_[i], &unit, 4);
            else
                pixels_[i] = uint8_t(random());
        }
        in_ = vips_image_new_from_memory(pixels_.data(), pixels_.size(), kSize, kSize, bands, bandFormat);
        in_->Type = bands == 1                        ? VIPS_INTERPRETATION_B_W
                    : bandFormat == VIPS_FORMAT_FLOAT ? VIPS_INTERPRETATION_scRGB
                                                      : VIPS_INTERPRETATION_sRGB;
        if (op == VipsOp::LookupTable)
            vips_identity(&lut_, "ushort", bandFormat == VIPS_FORMAT_USHORT ? 1 : 0, "bands", bands, nullptr);
    }
    ~VipsRun() {
        if (lut_ != nullptr) g_object_unref(lut_);
        g_object_unref(in_);
    }
    VipsRun(const VipsRun&) = delete;
    VipsRun& operator=(const VipsRun&) = delete;

    void operator()() const {
        VipsImage* out = nullptr;
        int failed = 0;
        switch (op_) {
        case VipsOp::LookupTable: failed = vips_maplut(in_, &out, lut_, nullptr); break;
        case VipsOp::Linear: failed = vips_linear1(in_, &out, 1.25, -0.1, nullptr); break;
        case VipsOp::ToGrey: failed = vips_colourspace(in_, &out, VIPS_INTERPRETATION_B_W, nullptr); break;
        case VipsOp::ToHsv: failed = vips_colourspace(in_, &out, VIPS_INTERPRETATION_HSV, nullptr); break;
        case VipsOp::None: return;
        }
        if (failed != 0) std::abort();
        size_t size = 0;
        void* memory = vips_image_write_to_memory(out, &size);
        benchmark::DoNotOptimize(memory);
        g_free(memory);
        g_object_unref(out);
    }

private:
    VipsOp op_;
    std::vector<uint8_t> pixels_;
    VipsImage* in_ = nullptr;
    VipsImage* lut_ = nullptr;
};

void runColourBench(benchmark::State& state, const ColourBench* bench) {
    BenchEngine engine;
    ColourJobImages images(engine, *bench, kLog2Size);
    auto make = [&] { return images.make(); };
    ImageJob reference{};
    images.initReference(reference);

    KernelRates rates{kPixels, images.bytesMoved(), 0, 0, 0, engine.workerCount()};
    rates.referenceSeconds = secondsPerRun([&] { runImageJobInline(reference); });
    engine.useWorkers(1);
    rates.oneThreadSeconds = engine.poolSecondsPerRun(make);
    if (bench->vips != VipsOp::None) {
        const VipsRun vips(bench->vips, bench->input);
        vips_concurrency_set(1);
        const double vipsOne = secondsPerRun([&] { vips(); });
        vips_concurrency_set(int(engine.workerCount()));
        const double vipsAll = secondsPerRun([&] { vips(); });
        state.counters["vips_mpix_per_s"] = kPixels / vipsOne / 1e6;
        state.counters["vips_all_cores_mpix_per_s"] = kPixels / vipsAll / 1e6;
        state.counters["vs_vips"] = vipsOne / rates.oneThreadSeconds;
        rates.allCoresSeconds = engine.allCoresSecondsPerRun(state, make);
        state.counters["vs_vips_all_cores"] = vipsAll / rates.allCoresSeconds;
    } else {
        rates.allCoresSeconds = engine.allCoresSecondsPerRun(state, make);
    }
    reportKernelRates(state, rates);
}

int registerColourBenches() {
    for (const ColourBench& bench : colourBenches()) {
        benchmark::RegisterBenchmark((std::string("Colour/") + bench.name).c_str(), runColourBench, &bench)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    vips_cache_set_max(0);
    registerColourBenches();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vips_shutdown();
    return 0;
}
