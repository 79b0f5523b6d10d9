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
#include "engine/core/image_job.h"
#include "engine/cpu/kernels/colour/colour_reference.h"
#include "engine/cpu/kernels/colour/grayscale_kernels.h"
#include "engine/cpu/kernels/colour/levels_kernels.h"
#include "engine/cpu/kernels/colour/lookup_kernels.h"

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

// Values in each format's range.
void fillRandom(TiledImage& image, std::mt19937& random) {
    auto* bytes = static_cast<uint8_t*>(image.pixels);
    const size_t count = imageByteSize(image);
    const uint32_t code = formatCode(image.format);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (size_t i = 0; i < count;) {
        if (code == ImageFormat_L16) {
            const auto value = uint16_t(random() & 0x7FFF);
            std::memcpy(bytes + i, &value, 2);
            i += 2;
        } else if (code == ImageFormat_L32F || code == ImageFormat_Rgba32F) {
            const float value = unit(random);
            std::memcpy(bytes + i, &value, 4);
            i += 4;
        } else {
            bytes[i++] = uint8_t(random());
        }
    }
}

// libvips's counterpart of a kernel: the operation on an image of the same
// pixel count, and the band format and band count of that image.
enum class VipsOp { None, LookupTable, Linear, ToGrey, ToHsv };

struct ColourBench {
    const char* name;
    ImageKernelId kernel;
    uint8_t input, output;
    uint8_t table;         // table image format, or ImageFormat_Empty
    uint32_t tableLog2[2]; // its log2 width and height
    bool levelsRecord;     // input 3 is a levels parameter image
    bool secondInput;      // input 2 is a second image of the input's format
    std::vector<uint32_t> words;
    ImageKernelFn reference;
    VipsOp vips;
};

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
    std::mt19937 random(11);
    TiledImage* out = engine.image(kLog2Size, kLog2Size, bench->output);
    TiledImage* in = engine.image(kLog2Size, kLog2Size, bench->input);
    fillRandom(*in, random);
    TiledImage* table = nullptr;
    if (bench->table != ImageFormat_Empty) {
        table = engine.image(bench->tableLog2[0], bench->tableLog2[1], bench->table);
        fillRandom(*table, random);
    }
    TiledImage* record = nullptr;
    if (bench->levelsRecord) {
        record = engine.image(3, 3, ImageFormat_Rgba8);
        LevelsKernelParams levels{};
        for (uint32_t c = 0; c < 4; ++c) {
            levels.inLow[c] = 0.1f, levels.inHigh[c] = 0.9f, levels.mid[c] = 0.35f;
            levels.outLow[c] = 0.05f, levels.outHigh[c] = 0.95f;
        }
        levels.clamp = 1;
        std::memcpy(record->pixels, &levels, sizeof levels);
    }
    TiledImage* second = nullptr;
    if (bench->secondInput) {
        second = engine.image(kLog2Size, kLog2Size, bench->input);
        fillRandom(*second, random);
    }
    // Levels tables are input 2, the other tables input 3.
    TiledImage* input2 = bench->levelsRecord ? table : second;
    TiledImage* input3 = bench->levelsRecord ? record : table;
    auto make = [&] {
        ImageJob* job = createImageJob(engine.handle(), bench->kernel, out, in, input2, input3);
        std::copy(bench->words.begin(), bench->words.end(), job->params);
        return job;
    };
    ImageJob reference{};
    initImageJob(reference, bench->kernel, out, in, input2, input3);
    computeDispatchFlags(reference);
    std::copy(bench->words.begin(), bench->words.end(), reference.params);
    reference.kernel = bench->reference;

    const double inputBytes = double(imageByteSize(*in)) * (second != nullptr ? 2 : 1);
    KernelRates rates{kPixels, inputBytes + double(imageByteSize(*out)), 0, 0, 0, engine.workerCount()};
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
    for (TiledImage* image : {out, in, second, table, record}) engine.release(image);
}

uint32_t floatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

const std::vector<ColourBench>& colourBenches() {
    constexpr uint8_t L16 = ImageFormat_L16, L32F = ImageFormat_L32F, Rgba8 = ImageFormat_Rgba8,
                      Rgba32F = ImageFormat_Rgba32F, None = ImageFormat_Empty;
    const std::vector<uint32_t> floatLookup = {0, floatBits(0.99902344f), floatBits(0.00048828125f)};
    const std::vector<uint32_t> repeating = {1, floatBits(0.99902344f), floatBits(0.00048828125f)};
    const std::vector<uint32_t> weightsQ15 = {0x2AAB | 0x2AABu << 16, 0x2AAA, 0x4000};
    const std::vector<uint32_t> weightsFloat = {floatBits(0.3f), floatBits(0.59f), floatBits(0.11f), 0, 0};
    static const std::vector<ColourBench> benches = {
        {"GradientMap/L16",
         kGradientMapKernels + 0,
         L16,
         L16,
         L16,
         {8, 2},
         false,
         false,
         {0},
         gradientMapReferenceKernel,
         VipsOp::LookupTable},
        {"GradientMap/L32F",
         kGradientMapKernels + 1,
         L32F,
         L32F,
         L32F,
         {8, 2},
         false,
         false,
         floatLookup,
         gradientMapReferenceKernel,
         VipsOp::LookupTable},
        {"GradientMap/Rgba8",
         kGradientMapKernels + 2,
         L16,
         Rgba8,
         Rgba8,
         {8, 2},
         false,
         false,
         {0},
         gradientMapReferenceKernel,
         VipsOp::LookupTable},
        {"GradientMap/Rgba32F",
         kGradientMapKernels + 3,
         L32F,
         Rgba32F,
         Rgba32F,
         {8, 2},
         false,
         false,
         floatLookup,
         gradientMapReferenceKernel,
         VipsOp::LookupTable},
        {"GradientMap/Rgba8/stepped",
         kGradientMapFullKernels + 2,
         L16,
         Rgba8,
         Rgba8,
         {8, 7},
         false,
         false,
         {0},
         gradientMapReferenceKernel,
         VipsOp::LookupTable},
        {"Curves/L16",
         kCurvesKernels + 0,
         L16,
         L16,
         L16,
         {10, 0},
         false,
         false,
         {0},
         curvesReferenceKernel,
         VipsOp::LookupTable},
        {"Curves/L32F/repeat",
         kCurvesKernels + 1,
         L32F,
         L32F,
         L32F,
         {10, 0},
         false,
         false,
         repeating,
         curvesReferenceKernel,
         VipsOp::LookupTable},
        {"Curves/Rgba8",
         kCurvesKernels + 2,
         Rgba8,
         Rgba8,
         Rgba8,
         {8, 0},
         false,
         false,
         {0},
         curvesReferenceKernel,
         VipsOp::LookupTable},
        {"Curves/Rgba32F",
         kCurvesKernels + 3,
         Rgba32F,
         Rgba32F,
         Rgba32F,
         {10, 0},
         false,
         false,
         floatLookup,
         curvesReferenceKernel,
         VipsOp::LookupTable},
        {"Levels/L16/table",
         kLevelsLutKernels + 0,
         L16,
         L16,
         L16,
         {8, 2},
         true,
         false,
         {},
         levelsReferenceKernel,
         VipsOp::Linear},
        {"Levels/L32F/power",
         kLevelsLutKernels + 1,
         L32F,
         L32F,
         None,
         {0, 0},
         true,
         false,
         {},
         levelsReferenceKernel,
         VipsOp::Linear},
        {"Levels/Rgba8/table",
         kLevelsLutKernels + 2,
         Rgba8,
         Rgba8,
         Rgba8,
         {8, 2},
         true,
         false,
         {},
         levelsReferenceKernel,
         VipsOp::Linear},
        {"Levels/Rgba32F/power",
         kLevelsLutKernels + 3,
         Rgba32F,
         Rgba32F,
         None,
         {0, 0},
         true,
         false,
         {},
         levelsReferenceKernel,
         VipsOp::Linear},
        {"Levels/L16",
         kLevelsKernels + 0,
         L16,
         L16,
         None,
         {0, 0},
         true,
         false,
         {},
         levelsReferenceKernel,
         VipsOp::Linear},
        {"Levels/Rgba8",
         kLevelsKernels + 2,
         Rgba8,
         Rgba8,
         None,
         {0, 0},
         true,
         false,
         {},
         levelsReferenceKernel,
         VipsOp::Linear},
        {"Levels/Rgba32F",
         kLevelsKernels + 3,
         Rgba32F,
         Rgba32F,
         None,
         {0, 0},
         true,
         false,
         {},
         levelsReferenceKernel,
         VipsOp::Linear},
        {"Levels/L16/grey",
         kLevelsGreyKernel,
         L16,
         L16,
         None,
         {0, 0},
         true,
         false,
         {},
         levelsReferenceKernel,
         VipsOp::Linear},
        {"Grayscale/Rgba8ToL16",
         kGrayscaleKernels + GrayscaleSlot_Rgba8ToL16,
         Rgba8,
         L16,
         None,
         {0, 0},
         false,
         false,
         weightsQ15,
         grayscaleReferenceKernel,
         VipsOp::ToGrey},
        {"Grayscale/Rgba8ToL16/flatten",
         kGrayscaleKernels + GrayscaleSlot_FlattenRgba8ToL16,
         Rgba8,
         L16,
         None,
         {0, 0},
         false,
         false,
         weightsQ15,
         grayscaleReferenceKernel,
         VipsOp::ToGrey},
        {"Grayscale/Rgba32FToL32F",
         kGrayscaleKernels + GrayscaleSlot_Rgba32FToL32F,
         Rgba32F,
         L32F,
         None,
         {0, 0},
         false,
         false,
         weightsFloat,
         grayscaleReferenceKernel,
         VipsOp::ToGrey},
        {"Hsl/Rgba8",
         imageKernelId(ImageKernelKind_Hsl, 0),
         Rgba8,
         Rgba8,
         None,
         {0, 0},
         false,
         false,
         {0x102030},
         hslReferenceKernel,
         VipsOp::ToHsv},
        {"Hsl/Rgba32F",
         imageKernelId(ImageKernelKind_Hsl, 1),
         Rgba32F,
         Rgba32F,
         None,
         {0, 0},
         false,
         false,
         {floatBits(1.5f), floatBits(0.2f), floatBits(-0.1f), 0},
         hslReferenceKernel,
         VipsOp::ToHsv},
        {"ChannelShuffle/Rgba8",
         imageKernelId(ImageKernelKind_ChannelShuffle, 0),
         Rgba8,
         Rgba8,
         None,
         {0, 0},
         false,
         true,
         {6, 0, 7, 1},
         channelShuffleReferenceKernel,
         VipsOp::None},
        {"ChannelShuffle/Rgba32F",
         imageKernelId(ImageKernelKind_ChannelShuffle, 0),
         Rgba32F,
         Rgba32F,
         None,
         {0, 0},
         false,
         true,
         {6, 0, 7, 1},
         channelShuffleReferenceKernel,
         VipsOp::None},
    };
    return benches;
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
