// BC1 and BC3 encoding of a 1024 x 1024 synthetic picture: the engine's
// encoder job against libsquish's fast range fit and its default cluster
// fit, all on the same pixels in the same run, on one thread (one engine
// worker, one OpenMP thread for libsquish, whose image compression is an
// OpenMP loop) and on all of them (every worker, as many OpenMP threads);
// the one-thread rows also time the engine's scalar reference. The
// engine and the range fit run in alternating rounds (counters:
// alternating_runs.h; vs_squish_range above 1: the engine is faster); the
// cluster fit, seconds long on one thread, runs once. Each row reports the
// PSNR of every encoding (decoded by libsquish) against the source; the
// engine's encoder is fixed, so its PSNR is the same in every row.
#include "bench/alternating_runs.h"
#include "bench/bench_support.h"
#include "engine/cpu/block_codec/block_codec.h"
#include "engine/cpu/block_codec/block_codec_reference.h"
#include "tests/support/synthetic_image.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <squish.h>

#include <cmath>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::bench;
using namespace korvalith::testing;

namespace {

constexpr uint32_t kLog2Size = 10, kSize = 1u << kLog2Size;
constexpr int kWarmRounds = 9;

// PSNR over red, green and blue (and alpha for BC3) of the blocks decoded by
// libsquish against the source raster.
double psnrOf(const std::vector<uint8_t>& raster, const void* blocks, int flags, uint32_t channels) {
    std::vector<uint8_t> decoded(raster.size());
    squish::DecompressImage(decoded.data(), int(kSize), int(kSize), blocks, flags);
    double squared = 0;
    for (size_t i = 0; i < raster.size(); i += 4)
        for (uint32_t c = 0; c < channels; ++c) squared += std::pow(double(decoded[i + c]) - double(raster[i + c]), 2);
    return 10.0 * std::log10(255.0 * 255.0 / (squared / double(raster.size() / 4 * channels)));
}

void runBlockEncode(benchmark::State& state, uint32_t code, uint32_t workers) {
    const bool bc1 = code == ImageFormat_BC1;
    const int flags = bc1 ? squish::kDxt1 : squish::kDxt5;
    const uint32_t channels = bc1 ? 3 : 4;
    std::vector<uint8_t> raster = syntheticRgba(kSize, kSize, 3);
    // libsquish makes low alphas of DXT1 transparent black; BC1 is compared opaque.
    if (bc1)
        for (size_t i = 3; i < raster.size(); i += 4) raster[i] = 255;
    BenchEngine engine;
    const uint32_t used = workers == 0 ? engine.workerCount() : workers;
    engine.useWorkers(used);
    // libsquish compresses blocks in an OpenMP loop: as many threads as the
    // engine has workers.
    omp_set_num_threads(int(used));
    TiledImage* source = engine.image(kLog2Size, kLog2Size, ImageFormat_Rgba8);
    copyRasterToTiled(*source, raster.data());
    TiledImage* blocks = engine.image(kLog2Size, kLog2Size, code | ImageFormat_Linear);
    auto make = [&] {
        return createImageJob(engine.handle(), bc1 ? kEncodeBc1Kernel : kEncodeBc3Kernel, blocks, source, nullptr,
                              nullptr);
    };
    const size_t blockBytes = blockBytesOf(code);
    std::vector<uint8_t> rangeFit(size_t(kSize / 4) * (kSize / 4) * blockBytes), clusterFit(rangeFit.size());

    AlternatingRuns runs;
    const size_t ours = runs.add("engine", [&] { engine.poolSecondsOf(make); });
    const size_t range = runs.add("squish_range", [&] {
        squish::CompressImage(raster.data(), int(kSize), int(kSize), rangeFit.data(), flags | squish::kColourRangeFit);
    });
    for (auto _ : state) {
        runs.run(kWarmRounds);
        state.SetIterationTime(runs.medianSeconds(ours));
    }
    runs.report(state, {{range, ours}});
    // The cluster fit takes seconds on one thread: one run.
    const double clusterSeconds = secondsOf([&] {
        squish::CompressImage(raster.data(), int(kSize), int(kSize), clusterFit.data(),
                              flags | squish::kColourClusterFit);
    });
    const double pixels = double(kSize) * kSize;
    state.counters["mpix_per_s"] = pixels / runs.medianSeconds(ours) / 1e6;
    state.counters["squish_range_mpix_per_s"] = pixels / runs.medianSeconds(range) / 1e6;
    state.counters["squish_cluster_mpix_per_s"] = pixels / clusterSeconds / 1e6;
    state.counters["vs_squish_cluster"] = clusterSeconds / runs.medianSeconds(ours);
    state.counters["psnr"] = psnrOf(raster, blocks->pixels, flags, channels);
    state.counters["squish_range_psnr"] = psnrOf(raster, rangeFit.data(), flags, channels);
    state.counters["squish_cluster_psnr"] = psnrOf(raster, clusterFit.data(), flags, channels);
    state.counters["workers"] = used;
    state.counters["omp_threads"] = used;
    if (workers == 1) {
        std::vector<uint8_t> referenceBlocks(rangeFit.size());
        const double referenceSeconds = fastestSeconds(
            [&] {
                reference::BlockPixels pixels;
                for (uint32_t by = 0; by < kSize / 4; ++by) {
                    for (uint32_t bx = 0; bx < kSize / 4; ++bx) {
                        for (uint32_t i = 0; i < 16; ++i)
                            std::memcpy(pixels[i], &raster[4 * ((size_t(4 * by + i / 4)) * kSize + 4 * bx + i % 4)],
                                        4);
                        reference::encodeBlock(code, pixels,
                                               &referenceBlocks[(size_t(by) * (kSize / 4) + bx) * blockBytes]);
                    }
                }
            },
            3);
        state.counters["reference_mpix_per_s"] = pixels / referenceSeconds / 1e6;
    }
    engine.release(source);
    engine.release(blocks);
}

} // namespace

int main(int argc, char** argv) {
    const uint32_t allWorkers = BenchEngine().workerCount();
    const std::string size = "/" + std::to_string(kSize) + "x" + std::to_string(kSize);
    for (const uint32_t code : {uint32_t(ImageFormat_BC1), uint32_t(ImageFormat_BC3)}) {
        for (const uint32_t workers : {1u, 0u}) {
            if (workers == 0 && allWorkers == 1) continue;
            const std::string name = std::string("BlockEncode/") + (code == ImageFormat_BC1 ? "BC1" : "BC3") + size +
                                     "/threads:" + (workers == 1 ? "1" : std::to_string(allWorkers));
            benchmark::RegisterBenchmark(name.c_str(), runBlockEncode, code, workers)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
