// CPU images and image jobs on a real CPU engine context: pixel allocation
// from the handle's BlockCache, chains of test kernels checked against a
// plain loop with one worker and with all of them, reaping and discarding.
#include "engine/core/backend_hooks.h"
#include "engine/core/block_cache.h"
#include "engine/core/slab_pool.h"
#include "engine/cpu/cpu_hooks.h"
#include "engine/cpu/block_codec/block_codec.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/blur_kernels.h"
#include "engine/cpu/kernels/colour/hsl_kernels.h"
#include "engine/cpu/kernels/colour/levels_kernels.h"
#include "engine/cpu/kernels/distance/distance_field_kernels.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/kernels/warp/warp_kernels.h"
#include "engine/cpu/pixel_convert.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/support/test_image_kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

using namespace korvalith::engine;
using namespace korvalith::testing;

namespace {

const ImageKernelId kFusableId = imageKernelId(ImageKernelKind_Levels, 0);
const ImageKernelId kTileWiseId = imageKernelId(ImageKernelKind_Blend, 8);
const ImageKernelId kWholeImageId = imageKernelId(ImageKernelKind_Emboss, 2);

class CpuImageJobsTest : public CpuEngineTest {
protected:
    // Queues a job of the given id that runs the given test kernel.
    ImageJob* queue(ImageKernelId id, ImageKernelFn kernel, TiledImage* out, TiledImage* in) {
        ImageJob* job = createImageJob(*handle, id, out, in, nullptr, nullptr);
        EXPECT_NE(job, nullptr);
        if (job == nullptr) return nullptr;
        job->kernel = kernel;
        queueImageJob(*handle, *job);
        return job;
    }

    uint64_t poolUse() const { return handle->caches.budget.use[BudgetPool_Cpu]; }
};

// The most workers that shared any one-job chain sharingProbeKernel ran in
// since it was last reset: the head job's pieceCount, set before any piece
// of the chain starts.
std::atomic<uint64_t> largestSharing{0};

void sharingProbeKernel(TileCursor* cursor) {
    if (cursor->phase == TilePhase_Setup) return;
    const uint64_t sharing = cursor->job->pieceCount;
    uint64_t seen = largestSharing.load();
    while (seen < sharing && !largestSharing.compare_exchange_weak(seen, sharing)) {
    }
}

} // namespace

// source -> copy -> add 1 -> add 1 (one fused chain) -> add 1 over the whole
// image -> add 1 tile by tile: four adds in all.
TEST_F(CpuImageJobsTest, ChainsMatchAScalarLoopWithOneWorkerAndWithAll) {
    struct Case {
        uint32_t log2Width, log2Height, format;
    };
    const Case cases[] = {
        {0, 0, ImageFormat_Rgba8},   {1, 3, ImageFormat_Rgba8},  {3, 3, ImageFormat_L8},
        {2, 6, ImageFormat_Rgba8},   {4, 4, ImageFormat_Rgba8},  {5, 4, ImageFormat_Rgba32F},
        {4, 9, ImageFormat_L16},     {9, 5, ImageFormat_Rgba8},  {7, 7, ImageFormat_Rgba16F},
        {10, 6, ImageFormat_Rgba8},  {12, 12, ImageFormat_L16},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> firstRun;
        for (uint32_t workers : {1u, context->workerCount}) {
            useWorkers(workers);
            TiledImage* source = newImage(c.log2Width, c.log2Height, c.format);
            const uint64_t size = imageByteSize(*source);
            fillTestPattern(source->pixels, size, c.log2Width);
            TiledImage* images[5];
            for (TiledImage*& image : images) image = newImage(c.log2Width, c.log2Height, c.format, false);
            queue(kFusableId, copyTestKernel, images[0], source);
            queue(kFusableId, addOneTestKernel, images[1], images[0]);
            queue(kFusableId, addOneTestKernel, images[2], images[1]);
            queue(kWholeImageId, addOneTestKernel, images[3], images[2]);
            queue(kTileWiseId, addOneTestKernel, images[4], images[3]);
            finishImageJobs(*handle);

            const std::string name = std::to_string(1u << c.log2Width) + "x" + std::to_string(1u << c.log2Height) +
                                     " format " + std::to_string(c.format) + ", " + std::to_string(workers) +
                                     " workers";
            // Only the last output of the fused chain received pixels.
            EXPECT_EQ(images[0]->pixels, nullptr) << name;
            EXPECT_EQ(images[1]->pixels, nullptr) << name;
            ASSERT_NE(images[4]->pixels, nullptr) << name;
            // The jobs were reaped: the builder holds the only references.
            for (TiledImage* image : images) EXPECT_EQ(image->refCount, 1u) << name;
            const auto* result = static_cast<const uint8_t*>(images[4]->pixels);
            std::vector<uint8_t> bytes(result, result + size);
            EXPECT_TRUE(bytes == addedBytes(static_cast<const uint8_t*>(source->pixels), size, 4)) << name;
            if (firstRun.empty()) firstRun = std::move(bytes);
            else EXPECT_TRUE(bytes == firstRun) << name << ": differs from one worker";
            release(source);
            for (TiledImage* image : images) release(image);
        }
    }
}

// A chain that reads an image without pixels (one whose own chain could not
// run) is skipped; its output must then stay without pixels too, so that a
// consumer skips as well instead of reading bytes nobody wrote.
// Chains dispatched back to back on all workers: one that shares no image
// with a running chain starts beside it, one that reads a running chain's
// output or writes a running chain's input waits for the pool. Run a few
// rounds (the ThreadSanitizer tree runs this too).
TEST_F(CpuImageJobsTest, ChainsRunSideBySideUnlessOneTouchesWhatARunningChainWrites) {
    useWorkers(context->workerCount);
    cpu().inlineChainTileJobs = 0; // every chain in bands over the workers
    for (uint32_t round = 0; round < 8; ++round) {
        const uint32_t log2 = 6 + round % 3;
        TiledImage* first = newImage(log2, log2, ImageFormat_Rgba8);
        TiledImage* second = newImage(log2, log2, ImageFormat_Rgba8);
        const uint64_t size = imageByteSize(*first);
        fillTestPattern(first->pixels, size, round);
        fillTestPattern(second->pixels, size, round + 100);
        const std::vector<uint8_t> firstBytes(static_cast<uint8_t*>(first->pixels),
                                              static_cast<uint8_t*>(first->pixels) + size);
        const std::vector<uint8_t> secondBytes(static_cast<uint8_t*>(second->pixels),
                                               static_cast<uint8_t*>(second->pixels) + size);
        TiledImage* out[4];
        for (TiledImage*& image : out) image = newImage(log2, log2, ImageFormat_Rgba8, false);
        queue(kTileWiseId, addOneTestKernel, out[0], first);  // first + 1
        queue(kTileWiseId, addOneTestKernel, out[1], second); // shares nothing with the first chain
        queue(kTileWiseId, addOneTestKernel, out[2], out[0]); // reads a running chain's output
        queue(kWholeImageId, addOneTestKernel, out[3], out[1]);
        queue(kTileWiseId, copyTestKernel, first, second);    // overwrites the first chain's input
        finishImageJobs(*handle);
        auto bytesOf = [size](const TiledImage* image) {
            const auto* pixels = static_cast<const uint8_t*>(image->pixels);
            return std::vector<uint8_t>(pixels, pixels + size);
        };
        EXPECT_TRUE(bytesOf(out[0]) == addedBytes(firstBytes.data(), size, 1)) << "round " << round;
        EXPECT_TRUE(bytesOf(out[1]) == addedBytes(secondBytes.data(), size, 1)) << "round " << round;
        EXPECT_TRUE(bytesOf(out[2]) == addedBytes(firstBytes.data(), size, 2)) << "round " << round;
        EXPECT_TRUE(bytesOf(out[3]) == addedBytes(secondBytes.data(), size, 2)) << "round " << round;
        EXPECT_TRUE(bytesOf(first) == secondBytes) << "round " << round;
        for (TiledImage* image : out) release(image);
        release(first);
        release(second);
    }
}

// A 512 x 512 job (1024 tiles) of the cheapest kernel runs on the
// dispatching thread; one of bilinear affine, several times dearer a tile,
// spreads over the workers.
TEST_F(CpuImageJobsTest, TheInlineThresholdWeighsAffineTilesAboveCastTiles) {
    const uint64_t tiles = 1024;
    const ImageKernelEntry* cast = findImageKernel(kConvertFormatKernel);
    ASSERT_NE(cast, nullptr);
    EXPECT_LT(cast->tileCost.load() * tiles, cpu().inlineChainTileJobs);
    for (uint32_t variant = 0; variant < 4; ++variant) {
        const ImageKernelEntry* affine = findImageKernel(kResampleAffineKernels + variant);
        ASSERT_NE(affine, nullptr);
        EXPECT_GE(affine->tileCost.load() * tiles, cpu().inlineChainTileJobs) << "variant " << variant;
        TiledImage* out = newImage(9, 9, ImageFormat_Rgba8, false);
        ImageJob* job = createImageJob(*handle, kResampleAffineKernels + variant, out, nullptr, nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->tileCost, affine->tileCost.load()) << "variant " << variant;
        releaseImageJob(*handle, *job);
        release(out);
    }
}

// A job of a kernel whose tile costs many cast tiles spreads over the
// workers at a size where a cast job runs on the dispatching thread alone:
// the real table entries carry the measured costs, tile-wise and whole-image
// kernels alike. The probe kernel stands in for each so only the dispatch
// decision is under test.
TEST_F(CpuImageJobsTest, DearKernelsSpreadAtSizesWhereACastRunsInline) {
    if (context->workerCount < 2) GTEST_SKIP() << "one worker: nothing to spread over";
    useWorkers(context->workerCount);
    struct Case {
        const char* name;
        ImageKernelId id;
        uint32_t log2Width, log2Height, format;
    };
    const Case cases[] = {
        {"bilinear warp, Rgba8, 256 tiles", kWarpKernels + FormatVariant_Rgba8, 8, 8, ImageFormat_Rgba8},
        {"slope blur, L32F, 64 tiles", kSlopeBlurKernels + FormatVariant_L32F, 7, 7, ImageFormat_L32F},
        {"distance step pass, 256 tiles", kDistanceStepKernel, 8, 8, ImageFormat_Rgba8},
        {"sheared box blur, Rgba8, 256 tiles", kShearedBoxBlurKernels + FormatVariant_Rgba8, 8, 8,
         ImageFormat_Rgba8},
        {"HSL in floats, 256 tiles", kHslKernelFloat, 8, 8, ImageFormat_Rgba32F},
        {"grey levels, 256 tiles", kLevelsGreyKernel, 8, 8, ImageFormat_L16},
        {"soft light blend, Rgba8, 512 tiles", blendKernelId(BlendMode_SoftLight, FormatVariant_Rgba8), 9, 8,
         ImageFormat_Rgba8},
        {"BC3 encoding, 256 tiles", kEncodeBc3Kernel, 8, 8, ImageFormat_BC3 | ImageFormat_Linear},
        {"halving resize, Rgba32F, 1024 tiles", kDownsample2xKernels + FormatVariant_Rgba32F, 9, 9,
         ImageFormat_Rgba32F},
    };
    const auto sharingOf = [&](ImageKernelId id, TiledImage* out) {
        largestSharing = 0;
        queue(id, sharingProbeKernel, out, nullptr);
        finishImageJobs(*handle);
        return largestSharing.load();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiledImage* out = newImage(c.log2Width, c.log2Height, c.format);
        EXPECT_EQ(sharingOf(kConvertFormatKernel, out), 1u);
        EXPECT_GT(sharingOf(c.id, out), 1u);
        release(out);
    }
}

TEST_F(CpuImageJobsTest, AChainSkippedForAnInputWithoutPixelsLeavesItsOutputWithout) {
    struct Case {
        const char* name;
        ImageKernelId id;
        int chainLength;
    };
    for (const Case& c : {Case{"fused chain", kFusableId, 3}, Case{"tile-wise job", kTileWiseId, 1},
                          Case{"whole-image job", kWholeImageId, 1}}) {
        SCOPED_TRACE(c.name);
        TiledImage* unwritten = newImage(5, 5, ImageFormat_L8, false);
        std::vector<TiledImage*> outputs;
        TiledImage* input = unwritten;
        for (int i = 0; i < c.chainLength; ++i) {
            outputs.push_back(newImage(5, 5, ImageFormat_L8, false));
            queue(c.id, addOneTestKernel, outputs.back(), input);
            input = outputs.back();
        }
        TiledImage* consumer = newImage(5, 5, ImageFormat_L8, false);
        queue(kWholeImageId, addOneTestKernel, consumer, input);
        finishImageJobs(*handle);
        for (TiledImage* output : outputs) EXPECT_EQ(output->pixels, nullptr);
        EXPECT_EQ(consumer->pixels, nullptr);
        for (TiledImage* image : outputs) release(image);
        release(consumer);
        release(unwritten);
        trimHostMemory(*handle);
        EXPECT_EQ(poolUse(), 0u);
    }
}

TEST_F(CpuImageJobsTest, PixelsComeFromTheBlockCacheAlignedAndCharged) {
    struct Case {
        uint32_t log2Width, log2Height, format;
        uint64_t bytes;
    };
    const Case cases[] = {
        {4, 4, ImageFormat_Rgba32F, 4096},
        {12, 12, ImageFormat_L16, 32u << 20},
        {0, 0, ImageFormat_L8, 1},
        {8, 8, ImageFormat_BC1 | ImageFormat_Linear, 32768},
    };
    for (const Case& c : cases) {
        TiledImage* image = newImage(c.log2Width, c.log2Height, c.format, false);
        ASSERT_TRUE(allocateImagePixels(*handle, *image));
        EXPECT_EQ(imageByteSize(*image), c.bytes);
        EXPECT_EQ(image->ownsPixels, 1u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(image->pixels) % 64, 0u);
        // Charged as the power-of-two class plus the cache's 32-byte header.
        EXPECT_EQ(poolUse(), (uint64_t(1) << blockSizeClass(c.bytes)) + 32);
        std::memset(image->pixels, 0x5A, c.bytes);

        void* pixels = image->pixels;
        ASSERT_TRUE(allocateImagePixels(*handle, *image));
        EXPECT_EQ(image->pixels, pixels);
        EXPECT_EQ(poolUse(), (uint64_t(1) << blockSizeClass(c.bytes)) + 32);

        // The last reference puts the block back in the cache, still charged;
        // trimming frees it.
        release(image);
        EXPECT_EQ(poolUse(), (uint64_t(1) << blockSizeClass(c.bytes)) + 32);
        trimHostMemory(*handle);
        EXPECT_EQ(poolUse(), 0u);
    }
}

TEST_F(CpuImageJobsTest, JobsNeedAKernelTableEntryAndAnOutput) {
    TiledImage* out = newImage(5, 5, ImageFormat_Rgba8);
    EXPECT_EQ(createImageJob(*handle, imageKernelId(3, 0), out, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(createImageJob(*handle, imageKernelId(18, 0), out, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(createImageJob(*handle, imageKernelId(ImageKernelKind_Hsl, 2), out, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(createImageJob(*handle, kFusableId, nullptr, out, nullptr, nullptr), nullptr);
    EXPECT_EQ(out->refCount, 1u); // nothing was retained by the refusals

    // A slot holding noopImageKernel runs and leaves the output as it was.
    fillTestPattern(out->pixels, imageByteSize(*out));
    const std::vector<uint8_t> before(static_cast<uint8_t*>(out->pixels),
                                      static_cast<uint8_t*>(out->pixels) + imageByteSize(*out));
    ImageJob* job = createImageJob(*handle, imageKernelId(ImageKernelKind_Reserved21, 0), out, nullptr, nullptr,
                                   nullptr);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->kernel, noopImageKernel);
    EXPECT_EQ(job->inputs[0], emptyImage());
    EXPECT_EQ(out->refCount, 2u);
    queueImageJob(*handle, *job);
    finishImageJobs(*handle);
    EXPECT_EQ(out->refCount, 1u);
    EXPECT_EQ(0, std::memcmp(before.data(), out->pixels, before.size()));
    release(out);
}

TEST_F(CpuImageJobsTest, FinishedChainsAreReapedByTheNextQueueOrATrim) {
    finishImageJobs(*handle); // nothing queued, nothing pending: returns at once
    EXPECT_EQ(cpu().pendingHead, nullptr);

    TiledImage* source = newImage(6, 6, ImageFormat_Rgba8);
    TiledImage* out = newImage(6, 6, ImageFormat_Rgba8, false);
    queue(kWholeImageId, copyTestKernel, out, source); // dispatched at once
    waitWorkerPool(context->workers);
    // Finished but not reaped: the job still holds its references.
    EXPECT_EQ(out->refCount, 2u);
    EXPECT_NE(cpu().pendingHead, nullptr);

    TiledImage* second = newImage(6, 6, ImageFormat_Rgba8, false);
    queue(kWholeImageId, copyTestKernel, second, out);
    EXPECT_EQ(source->refCount, 1u); // the first chain was reaped
    EXPECT_EQ(out->refCount, 2u);    // held by the second job now
    waitWorkerPool(context->workers);
    trimMemoryPool(*handle, BudgetPool_Cpu); // reaps as well
    EXPECT_EQ(out->refCount, 1u);
    EXPECT_EQ(second->refCount, 1u);
    EXPECT_EQ(cpu().pendingHead, nullptr);
    EXPECT_EQ(cpu().pendingTail, nullptr);
    for (TiledImage* image : {source, out, second}) release(image);
}

TEST_F(CpuImageJobsTest, DiscardReturnsEveryImageAndJobToItsPool) {
    // 143 images of 256 bytes (two blocks of the image pool), 43 jobs (three
    // blocks of the job pool): 28 dispatched whole-image jobs of four images
    // each, then a fused chain of 15 that is never dispatched. They are
    // submitted without the reap queueImageJob does first, so that finished
    // jobs stay on the pending list.
    std::vector<TiledImage*> images;
    for (int i = 0; i < 143; ++i) images.push_back(newImage(4, 4, ImageFormat_L8));
    for (int j = 0; j < 28; ++j) {
        TiledImage** four = &images[31 + 4 * j];
        ImageJob* job = createImageJob(*handle, kWholeImageId, four[0], four[1], four[2], four[3]);
        ASSERT_NE(job, nullptr);
        submitImageJob(cpu().queue, dispatcherOf(*handle), *job);
    }
    for (int k = 0; k < 15; ++k) {
        ImageJob* job = createImageJob(*handle, kFusableId, images[k + 1], images[k], images[16 + k], nullptr);
        ASSERT_NE(job, nullptr);
        job->kernel = copyTestKernel;
        submitImageJob(cpu().queue, dispatcherOf(*handle), *job);
    }
    EXPECT_EQ(cpu().queue.count, 15u);
    EXPECT_EQ(slabBlockCount(cpu().imagePool), 2u);
    EXPECT_EQ(slabBlockCount(cpu().jobPool), 3u);
    for (TiledImage* image : images) release(image); // the jobs hold the rest

    discardImageJobs(*handle);
    EXPECT_EQ(cpu().queue.count, 0u);
    EXPECT_EQ(cpu().pendingHead, nullptr);
    // A pool keeps one block; every other emptied block was freed.
    EXPECT_EQ(slabBlockCount(cpu().imagePool), 1u);
    EXPECT_EQ(slabBlockCount(cpu().jobPool), 1u);
    // Every image's pixels came back to the cache.
    trimHostMemory(*handle);
    EXPECT_EQ(poolUse(), 0u);
}
