// BC1 and BC3 encoding of a 1024 x 1024 synthetic picture: the engine's
// encoder job on one worker and on all of them, its scalar reference, and
// libsquish's fast range fit and its default cluster fit on one thread,
// all on the same pixels in the same run. Counters: megapixels per second
// of each (fastest runs), the engine's speed ratios to libsquish, and the PSNR of every
// encoding (decoded by libsquish) against the source.
#include "bench/bench_support.h"
#include "engine/cpu/block_codec/block_codec.h"
#include "engine/cpu/block_codec/block_codec_reference.h"
#include "tests/support/synthetic_image.h"

#include <benchmark/benchmark.h>
#include <squish.h>

#include <cmath>

using namespace korvalith::engine;
using namespace korvalith::bench;
using namespace korvalith::testing;

namespace {

constexpr uint32_t kLog2Size = 10, kSize = 1u << kLog2Size;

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

void BM_BlockEncode(benchmark::State& state) {
    const uint32_t code = uint32_t(state.range(0));
    const bool bc1 = code == ImageFormat_BC1;
    const int flags = bc1 ? squish::kDxt1 : squish::kDxt5;
    const uint32_t channels = bc1 ? 3 : 4;
    state.SetLabel(bc1 ? "BC1" : "BC3");
    std::vector<uint8_t> raster = syntheticRgba(kSize, kSize, 3);
    // libsquish makes low alphas of DXT1 transparent black; BC1 is compared opaque.
    if (bc1)
        for (size_t i = 3; i < raster.size(); i += 4) raster[i] = 255;
    BenchEngine engine;
    TiledImage* source = engine.image(kLog2Size, kLog2Size, ImageFormat_Rgba8);
    copyRasterToTiled(*source, raster.data());
    TiledImage* blocks = engine.image(kLog2Size, kLog2Size, code | ImageFormat_Linear);
    auto make = [&] {
        return createImageJob(engine.handle(), bc1 ? kEncodeBc1Kernel : kEncodeBc3Kernel, blocks, source, nullptr,
                              nullptr);
    };
    const size_t blockBytes = blockBytesOf(code);
    std::vector<uint8_t> referenceBlocks(size_t(kSize / 4) * (kSize / 4) * blockBytes);
    const double referenceSeconds = fastestSeconds([&] {
        reference::BlockPixels pixels;
        for (uint32_t by = 0; by < kSize / 4; ++by) {
            for (uint32_t bx = 0; bx < kSize / 4; ++bx) {
                for (uint32_t i = 0; i < 16; ++i)
                    std::memcpy(pixels[i], &raster[4 * ((size_t(4 * by + i / 4)) * kSize + 4 * bx + i % 4)], 4);
                reference::encodeBlock(code, pixels, &referenceBlocks[(size_t(by) * (kSize / 4) + bx) * blockBytes]);
            }
        }
    });
    std::vector<uint8_t> rangeFit(referenceBlocks.size()), clusterFit(referenceBlocks.size());
    const double rangeSeconds = fastestSeconds([&] {
        squish::CompressImage(raster.data(), int(kSize), int(kSize), rangeFit.data(), flags | squish::kColourRangeFit);
    });
    const double clusterSeconds = fastestSeconds(
        [&] { squish::CompressImage(raster.data(), int(kSize), int(kSize), clusterFit.data(), flags | squish::kColourClusterFit); },
        3);
    engine.useWorkers(1);
    const double oneThread = fastestSeconds([&] { engine.poolSecondsOf(make); });
    engine.useWorkers(engine.workerCount());
    const double allCores = fastestSeconds([&] { engine.poolSecondsOf(make); }, 30);
    for (auto _ : state) state.SetIterationTime(engine.poolSecondsOf(make));
    const double pixels = double(kSize) * kSize;
    state.counters["mpix_per_s"] = pixels / oneThread / 1e6;
    state.counters["all_cores_mpix_per_s"] = pixels / allCores / 1e6;
    state.counters["reference_mpix_per_s"] = pixels / referenceSeconds / 1e6;
    state.counters["squish_range_mpix_per_s"] = pixels / rangeSeconds / 1e6;
    state.counters["squish_cluster_mpix_per_s"] = pixels / clusterSeconds / 1e6;
    state.counters["ratio_to_squish_range"] = rangeSeconds / oneThread;
    state.counters["ratio_to_squish_cluster"] = clusterSeconds / oneThread;
    state.counters["psnr"] = psnrOf(raster, blocks->pixels, flags, channels);
    state.counters["squish_range_psnr"] = psnrOf(raster, rangeFit.data(), flags, channels);
    state.counters["squish_cluster_psnr"] = psnrOf(raster, clusterFit.data(), flags, channels);
    state.counters["workers"] = engine.workerCount();
    engine.release(source);
    engine.release(blocks);
}

} // namespace

BENCHMARK(BM_BlockEncode)
    ->Arg(ImageFormat_BC1)
    ->Arg(ImageFormat_BC3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

BENCHMARK_MAIN();
