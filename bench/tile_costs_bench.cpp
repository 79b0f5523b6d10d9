// What one output tile of each CPU kernel costs, in tiles of the cheapest
// streaming kernel (a cast of RGBA8 to RGBA32F): the figures behind the tile
// costs of the kernel tables, which weigh a chain's tiles against the
// inline threshold.
//
// Every kernel call runs on one worker (the calling thread) inside the
// engine's own dispatch and is timed by a KernelTileTimer, per kernel id and
// per output tile; whole-image kernels count the tiles of the range they
// fill. Work comes from the real node builders (blur, directional blur,
// warps, neighbourhood filters, distance field, blend) on random images,
// from the colour kernel jobs the colour benchmark runs, from resize steps
// and transposes, drawings, glyph compositing, block compression and layout
// moves, on 256 x 256 images whose working sets fit the caches. Each case alternates runs of itself with runs of the cast and
// keeps the fastest tile of each, so both see the same load.
//
// Counters: one per kernel id the case ran, named "<kind>.<slot>", its tile
// over the cast's tile; cast_ns the cast's tile in nanoseconds.
//
// InlineSweep/*: for a few dear nodes from 16 to 1024 tiles, all workers
// with the inline threshold off against one worker (all_over_1w below 1:
// the workers pay), and all workers with the engine's threshold, where a
// chain runs inline while its tiles times its kernels' tile costs stay
// below 2048 (weighed_over_1w).
#include "bench/bench_support.h"
#include "bench/colour_bench_cases.h"
#include "bench/kernel_tile_timer.h"
#include "engine/core/blend_mode.h"
#include "engine/cpu/block_codec/block_codec.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/kernels/glyph_composite.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/pixel_convert.h"
#include "tests/support/synthetic_image.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::bench;
namespace binary = korvalith::binary;

namespace {

constexpr uint32_t kLog2Size = 8;
constexpr int kRuns = 40;

const char* const kKindNames[ImageKernelKind_Count] = {
    "none",    "box_blur", "emboss", "kind3",  "sheared_box_blur", "block_codec", "convert", "gradient",
    "grayscale", "hsl",    "levels", "blend",  "pattern",          "normal_map",  "shuffle", "resample",
    "warp",    "dir_warp", "kind18", "sharpen", "slope_blur",      "kind21",      "kind22",  "jpeg",
    "vector",  "shear",    "axis_lookup", "distance", "curves",     "glyphs",
};

std::string kernelName(ImageKernelId id) {
    return std::string(kKindNames[(id >> 8) & 0x7F]) + "." + std::to_string(id & 0xFF);
}

BenchEngine& sharedEngine() {
    static BenchEngine engine;
    return engine;
}

// The engine's four working formats, as a node's colour flag and bit depth.
struct Variant {
    const char* name;
    bool colour;
    uint32_t bitDepth;
};
constexpr Variant kVariants[] = {{"L16", false, BitDepth_8},
                                 {"L32F", false, BitDepth_32F},
                                 {"Rgba8", true, BitDepth_8},
                                 {"Rgba32F", true, BitDepth_32F}};

// The cast every cost is measured against, over its own images.
class CastJob {
public:
    explicit CastJob(BenchEngine& engine) : engine_(engine) {
        std::mt19937 random(5);
        source_ = engine.image(kLog2Size, kLog2Size, ImageFormat_Rgba8);
        fillRandomPixels(*source_, random);
        output_ = engine.image(kLog2Size, kLog2Size, ImageFormat_Rgba32F);
    }
    ~CastJob() {
        engine_.release(source_);
        engine_.release(output_);
    }
    CastJob(const CastJob&) = delete;
    CastJob& operator=(const CastJob&) = delete;

    void run() {
        engine_.runJob(createImageJob(engine_.handle(), kConvertFormatKernel, output_, source_, nullptr, nullptr));
    }

private:
    BenchEngine& engine_;
    TiledImage* source_ = nullptr;
    TiledImage* output_ = nullptr;
};

// Runs `work` and the cast in turn on one worker and reports each kernel's
// fastest tile over the cast's fastest tile.
void reportTileCosts(benchmark::State& state, const std::function<void()>& work) {
    BenchEngine& engine = sharedEngine();
    engine.useWorkers(1);
    CastJob cast(engine);
    work(); // images and job records in place before timing
    cast.run();
    std::map<ImageKernelId, double> workTicks, castTicks;
    const auto start = std::chrono::steady_clock::now();
    uint64_t startTicks = 0;
    {
        KernelTileTimer timer;
        startTicks = __rdtsc();
        for (auto _ : state) {
            for (int run = 0; run < kRuns; ++run) {
                timer.addFastestTicksPerTile([&] { cast.run(); }, castTicks);
                timer.addFastestTicksPerTile(work, workTicks);
            }
        }
    }
    const double ticksPerSecond =
        double(__rdtsc() - startTicks) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double castTile = castTicks.at(kConvertFormatKernel);
    state.counters["cast_ns"] = castTile / ticksPerSecond * 1e9;
    for (const auto& [id, ticks] : workTicks) state.counters[kernelName(id)] = ticks / castTile;
}

// --- nodes ---

// What a node reads as input 1: nothing, a grey image (intensity, slope or
// height map) of the node's depth, or an image of the node's format.
enum class SecondInput { None, Grey, Same };

// A node on random images: input 0 in the node's working format (sparse
// seeds for the distance field), input 1 as SecondInput says.
struct NodeCase {
    const char* name;
    uint8_t kind;
    NodeBuilder builder;
    bool greyVariants, colourVariants;
    SecondInput secondInput;
    uint32_t seedSpacing; // input 0 holds seeds this far apart on average
    std::function<void(NodeParams&)> set;
};

class NodeRun {
public:
    NodeRun(const NodeCase& node, const Variant& variant, uint32_t log2Size)
        : engine_(sharedEngine()), node_(node), variant_(variant), log2Size_(log2Size) {
        std::mt19937 random(7);
        NodeParams params = frame({}).paramsBlock;
        source_ = engine_.image(log2Size, log2Size, nodeImageFormat(params));
        fillRandomPixels(*source_, random, node.seedSpacing);
        if (node.secondInput != SecondInput::None) {
            const bool grey = node.secondInput == SecondInput::Grey;
            map_ = engine_.image(log2Size, log2Size,
                                 !grey                              ? uint32_t(source_->format)
                                 : variant.bitDepth == BitDepth_32F ? uint32_t(ImageFormat_L32F)
                                                                    : uint32_t(ImageFormat_L16));
            fillRandomPixels(*map_, random);
        }
    }
    ~NodeRun() {
        engine_.release(source_);
        if (map_ != nullptr) engine_.release(map_);
    }
    NodeRun(const NodeRun&) = delete;
    NodeRun& operator=(const NodeRun&) = delete;

    // One node built and its jobs finished.
    void run() {
        NodeEvalFrame evalFrame = map_ != nullptr ? frame({source_, map_}) : frame({source_});
        engine_.runNode(node_.builder, evalFrame);
    }

private:
    NodeEvalFrame frame(std::initializer_list<TiledImage*> inputs) const {
        NodeEvalFrame made = nodeFrameOf(node_.kind, variant_.colour, variant_.bitDepth, log2Size_, inputs);
        node_.set(made.paramsBlock);
        return made;
    }

    BenchEngine& engine_;
    const NodeCase& node_;
    Variant variant_;
    uint32_t log2Size_;
    TiledImage* source_ = nullptr;
    TiledImage* map_ = nullptr;
};

// Blur intensity of a box of radius pixels on a node of 2^log2Size pixels.
float blurIntensity(float radius) { return 256.0f * radius / float(1u << kLog2Size); }

const std::vector<NodeCase>& nodeCases() {
    static const std::vector<NodeCase> cases = {
        {"Blur/radius8", binary::FilterKind_Blur, buildBlurNode, true, true, SecondInput::None, 0,
         [](NodeParams& p) { p.blur = {{1, 1}, 3, 0, blurIntensity(8.0f)}; }},
        {"Blur/radius0.5", binary::FilterKind_Blur, buildBlurNode, true, true, SecondInput::None, 0,
         [](NodeParams& p) { p.blur = {{1, 1}, 3, 0, blurIntensity(0.5f)}; }},
        {"DirectionalBlur/sheared", binary::FilterKind_DirectionalBlur, buildDirectionalBlurNode, true, true,
         SecondInput::None, 0, [](NodeParams& p) { p.directionalBlur = {{1, 1}, 3, 0, blurIntensity(8.0f), 0.05f}; }},
        {"DirectionalBlur/subpixel", binary::FilterKind_DirectionalBlur, buildDirectionalBlurNode, true, true,
         SecondInput::None, 0, [](NodeParams& p) { p.directionalBlur = {{1, 1}, 3, 0, blurIntensity(1.2f), 0.05f}; }},
        {"DirectionalBlur/diagonal", binary::FilterKind_DirectionalBlur, buildDirectionalBlurNode, true, false,
         SecondInput::None, 0, [](NodeParams& p) { p.directionalBlur = {{1, 1}, 3, 0, blurIntensity(8.0f), 0.125f}; }},
        {"Warp/bilinear", binary::FilterKind_Warp, buildWarpNode, true, true, SecondInput::Grey, 0,
         [](NodeParams& p) { p.warp = {{1, 1}, 3, 0, 0, 0, 0.01f, 0}; }},
        {"Warp/nearest", binary::FilterKind_Warp, buildWarpNode, true, true, SecondInput::Grey, 0,
         [](NodeParams& p) { p.warp = {{1, 1}, 3, 0, 0, 0, 0.01f, 1}; }},
        {"SlopeBlur", binary::FilterKind_SlopeBlur, buildSlopeBlurNode, true, true, SecondInput::Grey, 0,
         [](NodeParams& p) { p.slopeBlur = {{1, 1}, 3, 0, 0, 0.01f, 0.2f}; }},
        {"DirectionalWarp", binary::FilterKind_DirectionalWarp, buildDirectionalWarpNode, true, true,
         SecondInput::Grey, 0, [](NodeParams& p) { p.directionalWarp = {{1, 1}, 3, 0, 0, 0, 0.05f, 0.1f, 0, 0.0f}; }},
        {"Emboss", binary::FilterKind_Emboss, buildEmbossNode, true, true, SecondInput::Grey, 0,
         [](NodeParams& p) {
             p.emboss = {{1, 1}, 3, 0, 0, 0, 2.0f, 0.1f, {1, 0.9f, 0.8f, 1}, {0.1f, 0.1f, 0.2f, 1}};
         }},
        {"Sharpen", binary::FilterKind_Sharpen, buildSharpenNode, true, true, SecondInput::None, 0,
         [](NodeParams& p) { p.sharpen = {{1, 1}, 3, 0, 0.5f, 1}; }},
        {"NormalMap", binary::FilterKind_NormalMap - 1, buildNormalMapNode, false, true, SecondInput::None, 0,
         [](NodeParams& p) { p.normalMap = {{1, 1}, 3, 0, 2.0f, 0, 0, 1}; }},
        {"AxisLookup", binary::FilterKind_AxisLookup, buildAxisLookupNode, true, true, SecondInput::Grey, 0,
         [](NodeParams& p) { p.axisLookup = {0, 0, 0x40, 1, 0.3f}; }},
        {"Distance", binary::FilterKind_Distance, buildDistanceNode, true, false, SecondInput::None, 400,
         [](NodeParams& p) { p.distance = {{1, 1}, 3, 0, 0, 0, 8, 0, 20.0f}; }},
        {"Distance/colour", binary::FilterKind_Distance, buildDistanceNode, true, true, SecondInput::Same, 400,
         [](NodeParams& p) { p.distance = {{1, 1}, 3, 0, 0, 4, 8, 0, 20.0f}; }},
    };
    return cases;
}

// Blend modes through the blend node: background input 0, foreground input 1
// of the same format at full opacity.
NodeCase blendCase(uint32_t mode) {
    return {"Blend", binary::FilterKind_Blend, buildBlendNode, true, true, SecondInput::Same, 0, [mode](NodeParams& p) {
                p.blend = {};
                p.blend.blendMode = mode;
                p.blend.blendFlags = BlendNodeFlag_Alpha;
                p.blend.opacity = 1.0f;
            }};
}

// The image format of a working format.
uint8_t formatOf(const Variant& variant) {
    return variant.colour ? (variant.bitDepth == BitDepth_32F ? ImageFormat_Rgba32F : ImageFormat_Rgba8)
                          : (variant.bitDepth == BitDepth_32F ? ImageFormat_L32F : ImageFormat_L16);
}

// --- resize steps and transposes ---

// A 256 x 256 image of the variant's format moved from the linear layout
// to the tiled one, or back.
void runLayout(const Variant& variant, bool toTiled) {
    BenchEngine& engine = sharedEngine();
    const uint8_t format = formatOf(variant);
    std::mt19937 random(19);
    TiledImage* tiled = engine.image(kLog2Size, kLog2Size, format);
    TiledImage* linear = engine.image(kLog2Size, kLog2Size, format | ImageFormat_Linear);
    fillRandomPixels(toTiled ? *linear : *tiled, random);
    const uint32_t variantSlot = formatVariant(format);
    if (!(toTiled ? queueJob(engine.handle(), kTileLayoutKernels + variantSlot, *tiled, *linear)
                  : queueJob(engine.handle(), kLinearLayoutKernels + variantSlot, *linear, *tiled)))
        std::abort();
    finishImageJobs(engine.handle());
    engine.release(tiled);
    engine.release(linear);
}

// A source of 2^sourceLog2 pixels a side resized into a 256 x 256 image of
// the variant's format, or (sourceLog2 0) transposed.
void runResize(const Variant& variant, uint32_t sourceLog2X, uint32_t sourceLog2Y) {
    BenchEngine& engine = sharedEngine();
    const uint8_t format = formatOf(variant);
    std::mt19937 random(3);
    TiledImage* source = engine.image(sourceLog2X, sourceLog2Y, format);
    fillRandomPixels(*source, random);
    TiledImage* output = engine.image(kLog2Size, kLog2Size, format);
    const bool queued = sourceLog2X == kLog2Size && sourceLog2Y == kLog2Size
                            ? queueJob(engine.handle(), kTransposeKernels + formatVariant(format), *output, *source)
                            : resizeImage(engine.handle(), *output, *source, 0);
    if (!queued) std::abort();
    finishImageJobs(engine.handle());
    engine.release(source);
    engine.release(output);
}

// --- drawings and text ---

// A drawing of `strips` triangle strips of six random points across the
// whole output, each in its own colour; every tile reads the whole list.
std::vector<uint32_t> randomDrawing(uint32_t strips) {
    std::mt19937 random(13);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<uint32_t> words;
    for (uint32_t strip = 0; strip < strips; ++strip) {
        words.push_back(binary::DrawingOpcode_Color | (uint32_t(random()) & 0xFFFFFF00u));
        words.push_back(binary::DrawingOpcode_Strip);
        words.push_back(6);
        for (int coordinate = 0; coordinate < 12; ++coordinate) words.push_back(std::bit_cast<uint32_t>(unit(random)));
    }
    words.push_back(binary::DrawingOpcode_End);
    return words;
}

void runDrawing(const Variant& variant, const std::vector<uint32_t>& drawing) {
    BenchEngine& engine = sharedEngine();
    TiledImage* output = engine.image(kLog2Size, kLog2Size, formatOf(variant));
    if (!queueVectorRaster(engine.context(), engine.handle(), *output,
                           reinterpret_cast<const uint8_t*>(drawing.data())))
        std::abort();
    finishImageJobs(engine.handle());
    engine.release(output);
}

// Glyph coverage over the whole output (random bytes in a linear L8 buffer)
// blended from a background colour to a text colour.
class GlyphComposite {
public:
    explicit GlyphComposite(const Variant& variant) : engine_(sharedEngine()), format_(formatOf(variant)) {
        std::mt19937 random(17);
        coverage_ = engine_.image(kLog2Size, kLog2Size, ImageFormat_L8 | ImageFormat_Linear);
        fillRandomPixels(*coverage_, random);
        table_ = engine_.image(4, 4, variant.bitDepth == BitDepth_32F ? ImageFormat_Rgba32F : ImageFormat_Rgba8);
        output_ = engine_.image(kLog2Size, kLog2Size, format_);
    }
    ~GlyphComposite() {
        for (TiledImage* image : {coverage_, table_, output_}) engine_.release(image);
    }
    GlyphComposite(const GlyphComposite&) = delete;
    GlyphComposite& operator=(const GlyphComposite&) = delete;

    void run() {
        ImageJob* job = createImageJob(engine_.handle(), kGlyphCompositeKernels + formatVariant(format_), output_,
                                       nullptr, coverage_, table_);
        if (job == nullptr) std::abort();
        for (uint32_t c = 0; c < 4; ++c) {
            job->setParamFloat(GlyphCompositeWord_Background + c, 0.2f);
            job->setParamFloat(GlyphCompositeWord_Text + c, 0.9f);
        }
        const bool grey = formatVariant(format_) == FormatVariant_L16;
        job->params[GlyphCompositeWord_BackgroundPacked] = grey ? 0x1999 : 0xFF333333;
        job->params[GlyphCompositeWord_TextPacked] = grey ? 0x7333 : 0xFFE6E6E6;
        job->params[GlyphCompositeWord_EndColumn] = job->params[GlyphCompositeWord_EndRow] = 1u << (kLog2Size - 4);
        engine_.runJob(job);
    }

private:
    BenchEngine& engine_;
    uint8_t format_;
    TiledImage* coverage_ = nullptr;
    TiledImage* table_ = nullptr;
    TiledImage* output_ = nullptr;
};

// --- block compression ---

// A 256 x 256 picture (tests' synthetic RGBA8) encoded into blocks of the
// code, or those blocks decoded back.
class BlockCodec {
public:
    explicit BlockCodec(uint32_t code) : engine_(sharedEngine()), code_(code) {
        picture_ = engine_.image(kLog2Size, kLog2Size, ImageFormat_Rgba8);
        copyRasterToTiled(*picture_, korvalith::testing::syntheticRgba(1u << kLog2Size, 1u << kLog2Size, 3).data());
        blocks_ = engine_.image(kLog2Size, kLog2Size, code | ImageFormat_Linear);
        run(true); // the blocks to decode
    }
    ~BlockCodec() {
        engine_.release(picture_);
        engine_.release(blocks_);
    }
    BlockCodec(const BlockCodec&) = delete;
    BlockCodec& operator=(const BlockCodec&) = delete;

    void run(bool encode) {
        engine_.runJob(encode ? createImageJob(engine_.handle(), kEncodeBc1Kernel + code_ - ImageFormat_BC1, blocks_,
                                               picture_, nullptr, nullptr)
                              : createImageJob(engine_.handle(), decodeBlockKernelId(code_), picture_, blocks_,
                                               nullptr, nullptr));
    }

private:
    BenchEngine& engine_;
    uint32_t code_;
    TiledImage* picture_ = nullptr;
    TiledImage* blocks_ = nullptr;
};

void registerTileCosts() {
    for (const NodeCase& node : nodeCases()) {
        for (const Variant& variant : kVariants) {
            if (!(variant.colour ? node.colourVariants : node.greyVariants)) continue;
            benchmark::RegisterBenchmark((std::string("TileCost/") + node.name + "/" + variant.name).c_str(),
                                         [&node, variant](benchmark::State& state) {
                                             NodeRun run(node, variant, kLog2Size);
                                             reportTileCosts(state, [&] { run.run(); });
                                         })
                ->Iterations(1);
        }
    }
    static std::vector<NodeCase> blends;
    // The node has no premultiplied over (the last mode).
    for (uint32_t mode = 0; mode <= BlendMode_SoftLight; ++mode) blends.push_back(blendCase(mode));
    for (uint32_t mode = 0; mode <= BlendMode_SoftLight; ++mode) {
        for (const Variant& variant : kVariants) {
            if (mode == BlendMode_AlphaBlend && !variant.colour) continue;
            benchmark::RegisterBenchmark(
                ("TileCost/Blend/mode" + std::to_string(mode) + "/" + variant.name).c_str(),
                [mode, variant](benchmark::State& state) {
                    NodeRun run(blends[mode], variant, kLog2Size);
                    reportTileCosts(state, [&] { run.run(); });
                })
                ->Iterations(1);
        }
    }
    for (const ColourBench& colour : colourBenches()) {
        benchmark::RegisterBenchmark((std::string("TileCost/Colour/") + colour.name).c_str(),
                                     [&colour](benchmark::State& state) {
                                         ColourJobImages images(sharedEngine(), colour, kLog2Size);
                                         reportTileCosts(state, [&] { sharedEngine().runJob(images.make()); });
                                     })
            ->Iterations(1);
    }
    for (const Variant& variant : kVariants) {
        for (const uint32_t strips : {4u, 16u, 64u}) {
            benchmark::RegisterBenchmark(
                ("TileCost/Drawing/strips" + std::to_string(strips) + "/" + variant.name).c_str(),
                [variant, strips](benchmark::State& state) {
                    const std::vector<uint32_t> drawing = randomDrawing(strips);
                    reportTileCosts(state, [&] { runDrawing(variant, drawing); });
                })
                ->Iterations(1);
        }
        benchmark::RegisterBenchmark((std::string("TileCost/GlyphComposite/") + variant.name).c_str(),
                                     [variant](benchmark::State& state) {
                                         GlyphComposite glyphs(variant);
                                         reportTileCosts(state, [&] { glyphs.run(); });
                                     })
            ->Iterations(1);
    }
    for (uint32_t code = ImageFormat_BC1; code <= ImageFormat_BC5; ++code) {
        for (const bool encode : {true, false}) {
            benchmark::RegisterBenchmark(
                (std::string("TileCost/BlockCodec/") + (encode ? "encode" : "decode") + "/BC" +
                 std::to_string(code - ImageFormat_BC1 + 1))
                    .c_str(),
                [code, encode](benchmark::State& state) {
                    BlockCodec codec(code);
                    reportTileCosts(state, [&] { codec.run(encode); });
                })
                ->Iterations(1);
        }
    }
    const struct {
        const char* name;
        uint32_t log2X, log2Y;
    } resizes[] = {{"Downsample2x", kLog2Size + 1, kLog2Size + 1}, {"DownsampleX", kLog2Size + 1, kLog2Size},
                   {"DownsampleY", kLog2Size, kLog2Size + 1},      {"Upsample2x", kLog2Size - 1, kLog2Size - 1},
                   {"UpsampleX", kLog2Size - 1, kLog2Size},        {"UpsampleY", kLog2Size, kLog2Size - 1},
                   {"Transpose", kLog2Size, kLog2Size}};
    for (const Variant& variant : kVariants) {
        for (const bool toTiled : {true, false}) {
            benchmark::RegisterBenchmark(
                (std::string("TileCost/Layout/") + (toTiled ? "toTiled/" : "toLinear/") + variant.name).c_str(),
                [variant, toTiled](benchmark::State& state) {
                    reportTileCosts(state, [&] { runLayout(variant, toTiled); });
                })
                ->Iterations(1);
        }
    }
    for (const auto& resize : resizes) {
        for (const Variant& variant : kVariants) {
            const uint32_t x = resize.log2X, y = resize.log2Y;
            benchmark::RegisterBenchmark((std::string("TileCost/Resize/") + resize.name + "/" + variant.name).c_str(),
                                         [variant, x, y](benchmark::State& state) {
                                             reportTileCosts(state, [&] { runResize(variant, x, y); });
                                         })
                ->Iterations(1);
        }
    }
}

// --- one worker against all around the threshold ---

// One worker; all workers with the engine's threshold; all workers with
// it off. Runs alternate so that all three see the same load.
void BM_InlineSweep(benchmark::State& state, const NodeCase* node, Variant variant) {
    BenchEngine& engine = sharedEngine();
    const auto log2Size = uint32_t(state.range(0));
    uint64_t& threshold = engine.cpu().inlineChainTileJobs;
    const uint64_t engineThreshold = threshold;
    double oneWorker = 1e30, weighed = 1e30, allWorkers = 1e30;
    for (auto _ : state) {
        NodeRun run(*node, variant, log2Size);
        const auto timeOn = [&](uint32_t workers, uint64_t inlineBelow) {
            engine.useWorkers(workers);
            threshold = inlineBelow;
            run.run();
            return fastestSeconds([&] { run.run(); }, 40);
        };
        for (int round = 0; round < 5; ++round) {
            oneWorker = std::min(oneWorker, timeOn(1, engineThreshold));
            weighed = std::min(weighed, timeOn(engine.workerCount(), engineThreshold));
            allWorkers = std::min(allWorkers, timeOn(engine.workerCount(), 0));
        }
    }
    threshold = engineThreshold;
    state.counters["tiles"] = double(uint64_t(1) << (2 * (log2Size - 4)));
    state.counters["engine_1w_us"] = oneWorker * 1e6;
    state.counters["engine_all_us"] = allWorkers * 1e6;
    state.counters["engine_weighed_us"] = weighed * 1e6;
    state.counters["all_over_1w"] = allWorkers / oneWorker;
    state.counters["weighed_over_1w"] = weighed / oneWorker;
}

void registerInlineSweeps() {
    const char* const swept[] = {"Warp/bilinear", "SlopeBlur", "DirectionalBlur/sheared", "Sharpen"};
    for (const char* name : swept) {
        for (const NodeCase& node : nodeCases()) {
            if (std::string(node.name) != name) continue;
            for (const Variant* variant : {&kVariants[2], &kVariants[3]})
                benchmark::RegisterBenchmark((std::string("InlineSweep/") + name + "/" + variant->name).c_str(),
                                             BM_InlineSweep, &node, *variant)
                    ->DenseRange(6, 9)
                    ->Iterations(1)
                    ->Unit(benchmark::kMicrosecond);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    registerTileCosts();
    registerInlineSweeps();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
