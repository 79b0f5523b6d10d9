// The blur node and a bilinear rotation by the transform 2D node on
// 4096 x 4096 RGBA8 and L32F images, built by their node builders on a real
// CPU engine context and run on one worker and on all of them, beside what
// a user would pick in libvips for the same work, measured in the same run:
// a separable box convolution of the same support (vips_convsep) and an
// affine transform with the bilinear interpolator (vips_affine), each on
// one thread and on as many threads as the engine has workers. Counters
// give milliseconds per run, the ratio vips / engine (above 1: the engine
// is faster) and the minor page faults of a one-worker run.
#include "bench/bench_support.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "tests/support/sampling_reference/test_image.h"

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::bench;

namespace {

constexpr uint32_t kLog2Size = 12;
constexpr int kSize = 1 << kLog2Size;

struct Subject {
    uint8_t workingFormat;
    bool colour;
    uint32_t bitDepth;
    int bands;
    VipsBandFormat vipsFormat;
};
Subject subjectOf(int64_t format) {
    if (format == ImageFormat_Rgba8) return {ImageFormat_Rgba8, true, BitDepth_8, 4, VIPS_FORMAT_UCHAR};
    return {ImageFormat_L32F, false, BitDepth_32F, 1, VIPS_FORMAT_FLOAT};
}

// A vips image over caller-owned pixels in row order.
class VipsSource {
public:
    explicit VipsSource(const Subject& subject) {
        const size_t bytes = size_t(kSize) * kSize * subject.bands * (subject.vipsFormat == VIPS_FORMAT_FLOAT ? 4 : 1);
        pixels_.resize(bytes);
        for (size_t i = 0; i < bytes; ++i) pixels_[i] = uint8_t(i * 2654435761u >> 24);
        if (subject.vipsFormat == VIPS_FORMAT_FLOAT)
            for (size_t i = 0; i < bytes / 4; ++i) reinterpret_cast<float*>(pixels_.data())[i] = float(i % 977) / 977.0f;
        image_ = vips_image_new_from_memory(pixels_.data(), bytes, kSize, kSize, subject.bands, subject.vipsFormat);
        if (image_ == nullptr) std::abort();
    }
    ~VipsSource() { g_object_unref(image_); }
    VipsImage* image() const { return image_; }

private:
    std::vector<uint8_t> pixels_;
    VipsImage* image_ = nullptr;
};

// Seconds per run of a vips operation evaluated into memory on `threads`
// threads.
template <typename Operation> double vipsSecondsPerRun(int threads, Operation operation) {
    vips_concurrency_set(threads);
    return secondsPerRun(
        [&] {
            VipsImage* out = nullptr;
            if (operation(&out) != 0) std::abort();
            size_t size = 0;
            void* memory = vips_image_write_to_memory(out, &size);
            if (memory == nullptr) std::abort();
            g_free(memory);
            g_object_unref(out);
        },
        0.5);
}

struct Timings {
    double engineOne, engineAll, vipsOne, vipsAll;
    double faultsOne; // minor page faults per one-worker run
};

void report(benchmark::State& state, const Timings& t, uint32_t workers) {
    state.counters["engine_1t_ms"] = t.engineOne * 1e3;
    state.counters["engine_all_ms"] = t.engineAll * 1e3;
    state.counters["vips_1t_ms"] = t.vipsOne * 1e3;
    state.counters["vips_all_ms"] = t.vipsAll * 1e3;
    state.counters["ratio_1t"] = t.vipsOne / t.engineOne;
    state.counters["ratio_all"] = t.vipsAll / t.engineAll;
    state.counters["workers"] = workers;
    state.counters["faults_per_run_1t"] = t.faultsOne;
    state.counters["mpix_per_s_all"] = double(kSize) * kSize / t.engineAll / 1e6;
}

// Runs the node builder and waits for its jobs: the time of one node.
Timings timeNode(benchmark::State& state, BenchEngine& engine, NodeBuilder builder, NodeEvalFrame& frame) {
    uint32_t runs = 0;
    auto run = [&] {
        engine.runNode(builder, frame);
        ++runs;
    };
    Timings t{};
    engine.useWorkers(1);
    const long faults = minorPageFaults();
    t.engineOne = secondsPerRun(run, 0.5);
    t.faultsOne = double(minorPageFaults() - faults) / runs;
    engine.useWorkers(engine.workerCount());
    double total = 0;
    for (auto _ : state) {
        const double seconds = secondsOf(run);
        total += seconds;
        state.SetIterationTime(seconds);
    }
    t.engineAll = total / double(state.iterations());
    return t;
}

// A box blur of radius r pixels on both axes: the blur node at the
// intensity whose passes have g = 256 r, against vips_convsep with a box of
// 2r + 1 ones.
void BM_BoxBlur(benchmark::State& state) {
    const Subject subject = subjectOf(state.range(0));
    const auto radius = uint32_t(state.range(1));
    BenchEngine engine;
    korvalith::test::OwnedImage pixels(kLog2Size, kLog2Size, subject.workingFormat);
    pixels.fillRandom(1);
    TiledImage* source = engine.image(kLog2Size, kLog2Size, subject.workingFormat, pixels.bytes());
    NodeEvalFrame frame =
        nodeFrameOf(korvalith::binary::FilterKind_Blur, subject.colour, subject.bitDepth, kLog2Size, {source});
    BlurParams& blur = frame.paramsBlock.blur;
    blur.axisScale[0] = blur.axisScale[1] = 1.0f;
    blur.tiling = 3;
    blur.intensity = (256.0f * float(radius) + 127.5f) / float(kSize);
    Timings t = timeNode(state, engine, buildBlurNode, frame);

    const VipsSource vipsSource(subject);
    VipsImage* mask = vips_image_new_matrix(int(2 * radius + 1), 1);
    for (int i = 0; i < int(2 * radius + 1); ++i) *VIPS_MATRIX(mask, i, 0) = 1.0;
    vips_image_set_double(mask, "scale", double(2 * radius + 1));
    const VipsPrecision precision = subject.colour ? VIPS_PRECISION_INTEGER : VIPS_PRECISION_FLOAT;
    auto convolve = [&](VipsImage** out) { return vips_convsep(vipsSource.image(), out, mask, "precision", precision, nullptr); };
    t.vipsOne = vipsSecondsPerRun(1, convolve);
    t.vipsAll = vipsSecondsPerRun(int(engine.workerCount()), convolve);
    g_object_unref(mask);
    report(state, t, engine.workerCount());
    engine.release(source);
}

// A rotation by 30 degrees about the centre with bilinear sampling and a
// border outside the source: one transform node, against vips_affine with
// the bilinear interpolator into the same area.
void BM_Rotate(benchmark::State& state) {
    const Subject subject = subjectOf(state.range(0));
    BenchEngine engine;
    korvalith::test::OwnedImage pixels(kLog2Size, kLog2Size, subject.workingFormat);
    pixels.fillRandom(2);
    TiledImage* source = engine.image(kLog2Size, kLog2Size, subject.workingFormat, pixels.bytes());
    NodeEvalFrame frame =
        nodeFrameOf(korvalith::binary::FilterKind_Transform2D, subject.colour, subject.bitDepth, kLog2Size, {source});
    Transform2DParams& transform = frame.paramsBlock.transform2D;
    const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);
    const float matrix[4] = {c, s, -s, c};
    std::copy(std::begin(matrix), std::end(matrix), transform.matrix);
    transform.transformFlag = 1;
    transform.filterLevel = 31;
    Timings t = timeNode(state, engine, buildTransform2DNode, frame);

    const VipsSource vipsSource(subject);
    VipsArrayInt* area = vips_array_int_newv(4, 0, 0, kSize, kSize);
    const double half = kSize / 2.0;
    auto rotate = [&](VipsImage** out) {
        return vips_affine(vipsSource.image(), out, double(c), double(-s), double(s), double(c), "interpolate",
                           vips_interpolate_bilinear_static(), "oarea", area, "idx", -half, "idy", -half, "odx", half,
                           "ody", half, nullptr);
    };
    t.vipsOne = vipsSecondsPerRun(1, rotate);
    t.vipsAll = vipsSecondsPerRun(int(engine.workerCount()), rotate);
    vips_area_unref(VIPS_AREA(area));
    report(state, t, engine.workerCount());
    engine.release(source);
}

} // namespace

BENCHMARK(BM_BoxBlur)
    ->ArgNames({"format", "radius"})
    ->Args({ImageFormat_Rgba8, 10})
    ->Args({ImageFormat_Rgba8, 100})
    ->Args({ImageFormat_L32F, 10})
    ->Args({ImageFormat_L32F, 100})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate)
    ->ArgNames({"format"})
    ->Arg(ImageFormat_Rgba8)
    ->Arg(ImageFormat_L32F)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    vips_cache_set_max(0); // every run computes
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vips_shutdown();
    return 0;
}
