#include "bench/colour_bench_cases.h"

#include "engine/cpu/kernels/colour/colour_reference.h"
#include "engine/cpu/kernels/colour/grayscale_kernels.h"
#include "engine/cpu/kernels/colour/levels_kernels.h"
#include "engine/cpu/kernels/colour/lookup_kernels.h"

#include <algorithm>
#include <cstring>
#include <random>

using namespace korvalith::engine;

namespace korvalith::bench {

namespace {

uint32_t floatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

} // namespace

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
        {"Levels/L32F",
         kLevelsKernels + 1,
         L32F,
         L32F,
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
         L16,
         {8, 7},
         true,
         false,
         {},
         levelsReferenceKernel,
         VipsOp::Linear},
        {"Levels/L16/grey/per-pixel",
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

ColourJobImages::ColourJobImages(BenchEngine& engine, const ColourBench& bench, uint32_t log2Size)
    : engine_(engine), bench_(bench) {
    std::mt19937 random(11);
    out_ = engine.image(log2Size, log2Size, bench.output);
    in_ = engine.image(log2Size, log2Size, bench.input);
    fillRandomPixels(*in_, random);
    if (bench.table != ImageFormat_Empty) {
        table_ = engine.image(bench.tableLog2[0], bench.tableLog2[1], bench.table);
        fillRandomPixels(*table_, random);
    }
    if (bench.levelsRecord) {
        record_ = engine.image(3, 3, ImageFormat_Rgba8);
        LevelsKernelParams levels{};
        for (uint32_t c = 0; c < 4; ++c) {
            levels.inLow[c] = 0.1f, levels.inHigh[c] = 0.9f, levels.mid[c] = 0.35f;
            levels.outLow[c] = 0.05f, levels.outHigh[c] = 0.95f;
        }
        levels.clamp = 1;
        std::memcpy(record_->pixels, &levels, sizeof levels);
    }
    if (bench.secondInput) {
        second_ = engine.image(log2Size, log2Size, bench.input);
        fillRandomPixels(*second_, random);
    }
}

ColourJobImages::~ColourJobImages() {
    for (TiledImage* image : {out_, in_, second_, table_, record_})
        if (image != nullptr) engine_.release(image);
}

// Levels tables are input 2, the other tables input 3.
ImageJob* ColourJobImages::make() {
    ImageJob* job = createImageJob(engine_.handle(), bench_.kernel, out_, in_, bench_.levelsRecord ? table_ : second_,
                                   bench_.levelsRecord ? record_ : table_);
    if (job != nullptr) std::copy(bench_.words.begin(), bench_.words.end(), job->params);
    return job;
}

void ColourJobImages::initReference(ImageJob& job) const {
    initImageJob(job, bench_.kernel, out_, in_, bench_.levelsRecord ? table_ : second_,
                 bench_.levelsRecord ? record_ : table_);
    computeDispatchFlags(job);
    std::copy(bench_.words.begin(), bench_.words.end(), job.params);
    job.kernel = bench_.reference;
}

double ColourJobImages::bytesMoved() const {
    return double(imageByteSize(*in_)) * (second_ != nullptr ? 2 : 1) + double(imageByteSize(*out_));
}

} // namespace korvalith::bench
