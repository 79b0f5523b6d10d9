// Submission, fusion and band dispatch of image jobs over a worker pool the
// test starts itself; the fake backend's dispatch hook hands the core that
// pool and a worker count.
#include "engine/core/backend_hooks.h"
#include "engine/core/image_job.h"
#include "engine/core/worker_pool.h"
#include "tests/support/fake_engine_backend.h"
#include "tests/support/test_image_kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <sched.h>

using namespace korvalith::engine;
using namespace korvalith::testing;

namespace {

void* testMalloc(void*, size_t size, size_t alignment) {
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}
void testFree(void*, void* pointer) { free(pointer); }

struct TestImage {
    TestImage(uint32_t log2Width, uint32_t log2Height, uint32_t format = ImageFormat_Rgba8, bool withPixels = true)
        : record{nullptr, 0, static_cast<uint8_t>(log2Width), static_cast<uint8_t>(log2Height),
                 static_cast<uint8_t>(format), 1} {
        if (!withPixels) return;
        bytes.assign(imageByteSize(record), 0xEE);
        record.pixels = bytes.data();
    }
    std::vector<uint8_t> bytes;
    TiledImage record;
};

// One kernel call as the recording kernel saw it.
struct KernelCall {
    uint32_t phase;
    pthread_t thread;
    uint32_t x0, y0, x1, y1, tileX, tileY;
};

std::mutex callMutex;
std::vector<KernelCall> calls;

void recordingKernel(TileCursor* cursor) {
    std::lock_guard lock(callMutex);
    calls.push_back(KernelCall{cursor->phase, pthread_self(), cursor->rangeX0, cursor->rangeY0, cursor->rangeX1,
                               cursor->rangeY1, cursor->tileX, cursor->tileY});
}

using Range = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

class ImageJobDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        startWorkerPool(pool, 4, testMalloc, testFree, nullptr); // record 0 and three threads
        korvalith::testing::fakeBackend().jobDispatch = &dispatch;
        ASSERT_EQ(startedWorkerThreads(pool), 3u);
        dispatch.inlineTileJobs = 0; // the cases' small images run in bands too
        calls.clear();
    }
    void TearDown() override { stopWorkerPool(pool); }

    // A job with the kernel of the test's choice; the id decides its
    // dispatch flags.
    ImageJob& makeJob(ImageKernelId id, TestImage& out, TestImage* in0, ImageKernelFn kernel,
                      TestImage* in1 = nullptr) {
        ImageJob& job = jobs.emplace_back();
        initImageJob(job, id, &out.record, in0 ? &in0->record : nullptr, in1 ? &in1->record : nullptr, nullptr);
        job.kernel = kernel;
        return job;
    }

    void runAll() {
        flushImageJobs(queue, kDispatcher);
        waitWorkerPool(pool);
    }

    std::set<Range> pieceRanges(uint32_t phase) const {
        std::set<Range> ranges;
        for (const KernelCall& call : calls)
            if (call.phase == phase) ranges.emplace(call.x0, call.y0, call.x1, call.y1);
        return ranges;
    }

    WorkerPool pool;
    ImageJobDispatch dispatch{&pool, 3}; // what the fake backend's dispatch hook hands the core
    static constexpr JobDispatcher kDispatcher{nullptr, nullptr};
    ImageJobQueue queue;
    std::deque<ImageJob> jobs;
};

const ImageKernelId kFusableId = imageKernelId(ImageKernelKind_Levels, 0);
const ImageKernelId kTileWiseId = imageKernelId(ImageKernelKind_Blend, 8);
const ImageKernelId kShapeSplitId = imageKernelId(ImageKernelKind_Emboss, 2);
const ImageKernelId kColumnSplitId = imageKernelId(ImageKernelKind_BoxBlur, 4);
const ImageKernelId kRowSplitId = imageKernelId(ImageKernelKind_JpegDecode, 0);
const ImageKernelId kFineTailId = imageKernelId(ImageKernelKind_Resample, 2); // affine RGBA8

} // namespace

TEST_F(ImageJobDispatchTest, ThreeWorkersShareFourColumnBandsEachTileOnce) {
    TestImage source(6, 4), out(6, 4); // 4 x 1 tiles
    ImageJob& job = makeJob(kTileWiseId, out, &source, recordingKernel);
    submitImageJob(queue, kDispatcher, job);
    // The setup ran at once on this thread, with nothing but job and phase.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].phase, uint32_t(TilePhase_Setup));
    EXPECT_TRUE(pthread_equal(calls[0].thread, pthread_self()));
    EXPECT_EQ(std::tie(calls[0].x1, calls[0].y1), std::make_tuple(0u, 0u));
    EXPECT_EQ(queue.count, 1u); // a tile-wise job waits for company

    runAll();
    EXPECT_EQ(queue.count, 0u);
    // Three workers share the chain (this thread is worker 0); each counts
    // itself done once.
    EXPECT_EQ(job.pieceCount, 3u);
    EXPECT_EQ(job.completedPieces.load(), 3u);
    const std::set<pthread_t> poolThreads = {pthread_self(), pool.workers[1].thread, pool.workers[2].thread};
    uint32_t timesComputed[4] = {};
    for (const KernelCall& call : calls) {
        if (call.phase != TilePhase_Tile) continue;
        ASSERT_LT(call.tileX, 4u);
        ++timesComputed[call.tileX];
        EXPECT_EQ(poolThreads.count(call.thread), 1u) << "tile " << call.tileX;
        EXPECT_EQ(std::tie(call.x0, call.x1), std::make_tuple(call.tileX, call.tileX + 1));
    }
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(timesComputed[x], 1u) << "tile " << x;
}

TEST_F(ImageJobDispatchTest, BandsFollowTheSplitAxisAndTheWorkerCount) {
    struct Case {
        const char* name;
        ImageKernelId id;
        uint32_t log2Width, log2Height, workers;
        std::set<Range> ranges;
        uint32_t sharing;
    };
    const Case cases[] = {
        {"tile-wise square splits rows", kTileWiseId, 6, 6, 3,
         {{0, 0, 4, 1}, {0, 1, 4, 2}, {0, 2, 4, 3}, {0, 3, 4, 4}}, 3},
        {"tile-wise wide splits columns, a column a band while there are fewer than 16 a worker", kTileWiseId, 7,
         5, 2,
         {{0, 0, 1, 2}, {1, 0, 2, 2}, {2, 0, 3, 2}, {3, 0, 4, 2}, {4, 0, 5, 2}, {5, 0, 6, 2}, {6, 0, 7, 2},
          {7, 0, 8, 2}},
         2},
        {"fewer tiles than workers", kTileWiseId, 5, 4, 3, {{0, 0, 1, 1}, {1, 0, 2, 1}}, 2},
        {"one tile of 8x8 pixels", kTileWiseId, 3, 3, 3, {{0, 0, 1, 1}}, 1},
        {"one worker, one piece", kTileWiseId, 7, 7, 1, {{0, 0, 8, 8}}, 1},
        {"wide whole image by columns, a band a worker", kShapeSplitId, 6, 5, 3,
         {{0, 0, 1, 2}, {1, 0, 2, 2}, {2, 0, 4, 2}}, 3},
        {"tall whole image by rows", kShapeSplitId, 5, 6, 4, {{0, 0, 2, 1}, {0, 1, 2, 2}, {0, 2, 2, 3}, {0, 3, 2, 4}},
         4},
        {"box blur always by columns", kColumnSplitId, 5, 6, 3, {{0, 0, 1, 4}, {1, 0, 2, 4}}, 2},
        {"JPEG decode by rows, one tile row", kRowSplitId, 6, 4, 3, {{0, 0, 4, 1}}, 1},
    };
    for (const Case& c : cases) {
        calls.clear();
        dispatch.workerCount = c.workers;
        TestImage source(c.log2Width, c.log2Height), out(c.log2Width, c.log2Height);
        ImageJob& job = makeJob(c.id, out, &source, recordingKernel);
        submitImageJob(queue, kDispatcher, job);
        runAll();
        const bool tileWise = (job.dispatchFlags & DispatchFlag_TileWise) != 0;
        EXPECT_EQ(pieceRanges(tileWise ? TilePhase_Tile : TilePhase_Range), c.ranges) << c.name;
        EXPECT_EQ(job.pieceCount, c.sharing) << c.name;
        EXPECT_EQ(job.completedPieces.load(), c.sharing) << c.name;
        // A tile-wise chain is called once per tile, a whole-image job once per band.
        const uint64_t expectedCalls = tileWise ? (1u << log2TilesX(out.record)) << log2TilesY(out.record)
                                                : c.ranges.size();
        EXPECT_EQ(calls.size() - 1, expectedCalls) << c.name;
    }
}

// 64 tile columns over three workers: sixteen bands a worker, 48 in all,
// one or two columns wide, side by side over the whole row.
TEST_F(ImageJobDispatchTest, TileWiseBandsOfUnevenCountsDifferByOne) {
    TestImage source(10, 4), out(10, 4);
    ImageJob& job = makeJob(kTileWiseId, out, &source, recordingKernel);
    submitImageJob(queue, kDispatcher, job);
    runAll();
    const std::set<Range> ranges = pieceRanges(TilePhase_Tile);
    ASSERT_EQ(ranges.size(), 48u);
    uint32_t nextColumn = 0;
    for (const auto& [x0, y0, x1, y1] : ranges) {
        EXPECT_EQ(x0, nextColumn);
        EXPECT_TRUE(x1 - x0 == 1 || x1 - x0 == 2) << x0 << ".." << x1;
        EXPECT_EQ(std::tie(y0, y1), std::make_tuple(0u, 1u));
        nextColumn = x1;
    }
    EXPECT_EQ(nextColumn, 64u);
    EXPECT_EQ(job.pieceCount, 3u);
}

// 4 x 64 tiles on two workers, sixteen bands a worker: a fine-tailed
// chain's last four tile rows (two a worker) are cut across into single
// tiles and the 60 rows before them make 32 bands of one or two rows; other
// chains keep 32 bands of two rows.
TEST_F(ImageJobDispatchTest, AFineTailedChainEndsInRowsCutAcross) {
    struct Case {
        const char* name;
        ImageKernelId id;
        uint32_t tailRows;
    };
    const Case cases[] = {{"fine-tailed", kFineTailId, 4}, {"tile-wise", kTileWiseId, 0}};
    for (const Case& c : cases) {
        calls.clear();
        dispatch.workerCount = 2;
        TestImage source(6, 10), out(6, 10);
        ImageJob& job = makeJob(c.id, out, &source, recordingKernel);
        submitImageJob(queue, kDispatcher, job);
        runAll();
        EXPECT_EQ((job.dispatchFlags & DispatchFlag_FineTail) != 0, c.tailRows != 0) << c.name;
        EXPECT_EQ(job.pieceCount, 2u) << c.name;
        EXPECT_EQ(job.completedPieces.load(), 2u) << c.name;
        // Every tile once, and within its own chunk's range.
        uint32_t timesComputed[64][4] = {};
        for (const KernelCall& call : calls) {
            if (call.phase != TilePhase_Tile) continue;
            ASSERT_LT(call.tileY, 64u);
            ASSERT_LT(call.tileX, 4u);
            ++timesComputed[call.tileY][call.tileX];
            EXPECT_TRUE(call.x0 <= call.tileX && call.tileX < call.x1 && call.y0 <= call.tileY && call.tileY < call.y1)
                << c.name;
        }
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(timesComputed[y][x], 1u) << c.name << " tile " << x << ", " << y;
        const std::set<Range> ranges = pieceRanges(TilePhase_Tile);
        EXPECT_EQ(ranges.size(), 32u + 4u * c.tailRows) << c.name;
        const uint32_t mainRows = 64 - c.tailRows;
        uint32_t nextRow = 0;
        for (const auto& [x0, y0, x1, y1] : ranges) {
            if (y0 >= mainRows) {
                EXPECT_EQ(y1, y0 + 1) << c.name;
                EXPECT_EQ(x1, x0 + 1) << c.name;
                continue;
            }
            EXPECT_EQ(std::tie(x0, x1), std::make_tuple(0u, 4u)) << c.name;
            EXPECT_EQ(y0, nextRow) << c.name;
            EXPECT_TRUE(y1 - y0 == 1 || y1 - y0 == 2) << c.name << " rows " << y0 << ".." << y1;
            if (c.tailRows == 0) {
                EXPECT_EQ(y1 - y0, 2u) << c.name;
            }
            nextRow = y1;
        }
        EXPECT_EQ(nextRow, mainRows) << c.name;
    }
}

TEST_F(ImageJobDispatchTest, AChainOfFewerTileJobsThanTheThresholdRunsOnTheCallingThread) {
    dispatch.inlineTileJobs = 32;
    struct Case {
        const char* name;
        uint32_t chainLength;
        uint8_t tileCost; // of every job in the chain
        bool inlined;
    };
    // 4 x 4 tiles: 16 tile-jobs a job of the chain, times its tile cost.
    const Case cases[] = {
        {"one job, 16 tile-jobs", 1, 1, true},
        {"two jobs, 32 tile-jobs", 2, 1, false},
        {"one job of tile cost 2, 32 tile-jobs", 1, 2, false},
        {"one job of tile cost 3, 48 tile-jobs", 1, 3, false},
    };
    for (const Case& c : cases) {
        calls.clear();
        std::deque<TestImage> images;
        for (uint32_t i = 0; i <= c.chainLength; ++i) images.emplace_back(6, 6);
        ImageJob* head = nullptr;
        for (uint32_t k = 0; k < c.chainLength; ++k) {
            ImageJob& job = makeJob(kFusableId, images[k + 1], &images[k], recordingKernel);
            job.tileCost = c.tileCost;
            if (head == nullptr) head = &job;
            submitImageJob(queue, kDispatcher, job);
        }
        ASSERT_EQ(queue.count, c.chainLength) << c.name;
        runAll();
        EXPECT_EQ(head->pieceCount, c.inlined ? 1u : 3u) << c.name;
        EXPECT_EQ(head->completedPieces.load(), head->pieceCount) << c.name;
        uint32_t tileCalls = 0, callsHere = 0;
        for (const KernelCall& call : calls) {
            if (call.phase != TilePhase_Tile) continue;
            ++tileCalls;
            callsHere += pthread_equal(call.thread, pthread_self()) ? 1 : 0;
        }
        EXPECT_EQ(tileCalls, 16 * c.chainLength) << c.name;
        if (c.inlined) {
            EXPECT_EQ(callsHere, tileCalls) << c.name;
        }
    }
}

TEST_F(ImageJobDispatchTest, AJobTakesItsTileCostFromItsKernelsEntry) {
    TestImage source(6, 6), out(6, 6);
    EXPECT_EQ(makeJob(kFusableId, out, &source, recordingKernel).tileCost, kCheapTileCost);
    ImageKernelEntry* entry = findImageKernel(kFusableId);
    ASSERT_NE(entry, nullptr);
    const uint8_t saved = entry->tileCost.load();
    setImageKernelTileCost(kFusableId, 1, 5);
    EXPECT_EQ(makeJob(kFusableId, out, &source, recordingKernel).tileCost, 5);
    setImageKernelTileCost(kFusableId, 1, saved);
    // An id outside every table gets the cheap cost.
    ImageJob& unknown = makeJob(kNoImageKernel, out, &source, recordingKernel);
    EXPECT_EQ(unknown.tileCost, kCheapTileCost);
}

TEST_F(ImageJobDispatchTest, SixteenFusableJobsMakeAChainTheSeventeenthStartsTheNext) {
    std::deque<TestImage> images;
    for (int i = 0; i < 18; ++i) images.emplace_back(6, 6);
    fillTestPattern(images[0].bytes.data(), images[0].bytes.size());
    std::vector<ImageJob*> chain;
    for (uint32_t k = 0; k < 17; ++k) {
        chain.push_back(&makeJob(kFusableId, images[k + 1], &images[k], addOneTestKernel));
        submitImageJob(queue, kDispatcher, *chain.back());
        EXPECT_EQ(queue.count, k < 15 ? k + 1 : k - 15) << "after job " << k;
    }
    EXPECT_EQ(queue.head, chain[16]);
    for (uint32_t k = 0; k < 15; ++k) EXPECT_EQ(chain[k]->next, chain[k + 1]);
    EXPECT_EQ(chain[15]->next, nullptr);
    EXPECT_GT(chain[0]->pieceCount, 0u);
    EXPECT_EQ(chain[16]->pieceCount, 0u); // not dispatched yet
    runAll();

    const std::vector<uint8_t>& source = images[0].bytes;
    EXPECT_EQ(images[16].bytes, addedBytes(source.data(), source.size(), 16));
    EXPECT_EQ(images[17].bytes, addedBytes(source.data(), source.size(), 17));
    // Intermediate results of the chain lived only in scratch tiles.
    for (uint32_t k = 1; k < 16; ++k)
        EXPECT_EQ(images[k].bytes, std::vector<uint8_t>(source.size(), 0xEE)) << "image " << k;
}

TEST_F(ImageJobDispatchTest, WhatBreaksAChain) {
    struct Case {
        const char* name;
        ImageKernelId id;
        bool firstInputIsChainOutput, secondInputIsChainOutput;
        bool fused;
        uint32_t countAfter;
    };
    const Case cases[] = {
        {"fusable, reads the last output", kFusableId, true, false, true, 2},
        {"fusable, reads another image", kFusableId, false, false, false, 1},
        {"not fusable", kTileWiseId, true, false, false, 1},
        // Outputs inside a chain get no pixels: no job may read one through
        // its second input.
        {"fusable, last output also as second input", kFusableId, true, true, false, 1},
        {"whole image", kShapeSplitId, true, false, false, 0},
    };
    for (const Case& c : cases) {
        TestImage source(5, 5), other(5, 5), first(5, 5), second(5, 5);
        fillTestPattern(source.bytes.data(), source.bytes.size());
        fillTestPattern(other.bytes.data(), other.bytes.size(), 7);
        ImageJob& a = makeJob(kFusableId, first, &source, copyTestKernel);
        ImageJob& b = makeJob(c.id, second, c.firstInputIsChainOutput ? &first : &other, copyTestKernel,
                              c.secondInputIsChainOutput ? &first : nullptr);
        submitImageJob(queue, kDispatcher, a);
        submitImageJob(queue, kDispatcher, b);
        EXPECT_EQ(a.next == &b, c.fused) << c.name;
        EXPECT_EQ(a.pieceCount > 0, !c.fused) << c.name; // dispatched before b was queued
        EXPECT_EQ(queue.count, c.countAfter) << c.name;
        runAll();
        EXPECT_EQ(first.bytes == source.bytes, !c.fused) << c.name;
        EXPECT_EQ(second.bytes, c.firstInputIsChainOutput ? source.bytes : other.bytes) << c.name;
    }
}

TEST_F(ImageJobDispatchTest, AChainWhoseOutputHasNoPixelsDoesNotRun) {
    TestImage source(6, 6), out(6, 6, ImageFormat_Rgba8, /*withPixels=*/false);
    ImageJob& job = makeJob(kTileWiseId, out, &source, recordingKernel);
    submitImageJob(queue, kDispatcher, job);
    runAll();
    EXPECT_EQ(job.pieceCount, 0u);
    EXPECT_EQ(job.completedPieces.load(), 0u);
    EXPECT_TRUE(pieceRanges(TilePhase_Tile).empty());
}

// Workers held up elsewhere (here by jobs of the test that wait for it)
// do not hold up a chain: the dispatching thread takes every chunk, then
// withdraws the shares their workers have not started, and the chain
// counts as finished before those workers are free again. When they are,
// they recycle the withdrawn shares without touching the chain.
TEST_F(ImageJobDispatchTest, SharesOfWorkersThatHaveNotStartedAreWithdrawnOnceEveryChunkIsTaken) {
    struct Gate {
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
    } gates[2];
    for (uint32_t w = 1; w <= 2; ++w) {
        WorkerJob* hold = newWorkerJob(pool, w);
        ASSERT_NE(hold, nullptr);
        hold->payload = &gates[w - 1];
        hold->function = [](WorkerJob* self) {
            auto& gate = *static_cast<Gate*>(self->payload);
            gate.entered.store(true);
            while (!gate.open.load()) sched_yield();
        };
        submitWorkerJob(hold);
    }
    for (Gate& gate : gates)
        while (!gate.entered.load()) sched_yield();
    dispatch.waitForRunningChains = false; // the chain starts beside the held jobs
    TestImage source(6, 8), out(6, 8); // 4 x 16 tiles
    ImageJob& job = makeJob(kTileWiseId, out, &source, recordingKernel);
    submitImageJob(queue, kDispatcher, job);
    flushImageJobs(queue, kDispatcher);
    EXPECT_EQ(job.pieceCount, 3u);
    EXPECT_EQ(job.completedPieces.load(), 3u); // finished while workers 1 and 2 are still held
    EXPECT_EQ(pool.outstanding.load(), 2u);    // the two held jobs only
    uint32_t timesComputed[16][4] = {};
    for (const KernelCall& call : calls) {
        if (call.phase != TilePhase_Tile) continue;
        ASSERT_LT(call.tileY, 16u);
        ASSERT_LT(call.tileX, 4u);
        ++timesComputed[call.tileY][call.tileX];
        EXPECT_TRUE(pthread_equal(call.thread, pthread_self()));
    }
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(timesComputed[y][x], 1u) << "tile " << x << ", " << y;
    const size_t callsBefore = calls.size();
    for (Gate& gate : gates) gate.open.store(true);
    waitWorkerPool(pool);
    // The workers' next jobs are the withdrawn shares: recycled unrun.
    while (pool.workers[1].recycledCount.load() < 2 || pool.workers[2].recycledCount.load() < 2) sched_yield();
    EXPECT_EQ(calls.size(), callsBefore);
    EXPECT_EQ(job.completedPieces.load(), 3u);

    // The same workers share the next chain in full.
    TestImage next(6, 8);
    ImageJob& second = makeJob(kTileWiseId, next, &source, recordingKernel);
    calls.clear();
    submitImageJob(queue, kDispatcher, second);
    runAll();
    EXPECT_EQ(second.completedPieces.load(), 3u);
    uint32_t tiles = 0;
    for (const KernelCall& call : calls) tiles += call.phase == TilePhase_Tile ? 1 : 0;
    EXPECT_EQ(tiles, 64u);
}

namespace {

// A job of the test's that holds its worker until the gate opens.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

void holdWorker(WorkerPool& pool, uint32_t worker, Gate& gate) {
    WorkerJob* hold = newWorkerJob(pool, worker);
    ASSERT_NE(hold, nullptr);
    hold->payload = &gate;
    hold->function = [](WorkerJob* self) {
        auto& held = *static_cast<Gate*>(self->payload);
        held.entered.store(true);
        while (!held.open.load()) sched_yield();
    };
    submitWorkerJob(hold);
    while (!gate.entered.load()) sched_yield();
}

// What gatedKernel does besides recording its call: it opens `gate` once
// `openAfter` tiles are done or a tile of tile row `openAtRow` is, and,
// where `meets`, the threads `first` and `second` meet in their first
// tiles: neither goes on before both have begun one (and neither opens the
// gate before).
struct KernelHooks {
    std::atomic<uint32_t> tilesDone{0};
    uint32_t openAfter = ~0u, openAtRow = ~0u;
    Gate* gate = nullptr;
    bool meets = false;
    pthread_t first{}, second{};
    std::atomic<bool> firstArrived{false}, secondArrived{false};
};
KernelHooks* hooks = nullptr;

void gatedKernel(TileCursor* cursor) {
    recordingKernel(cursor);
    if (cursor->phase != TilePhase_Tile) return;
    if (hooks->meets) {
        const pthread_t self = pthread_self();
        const auto meet = [](std::atomic<bool>& arrived, const std::atomic<bool>& other) {
            if (!arrived.exchange(true))
                while (!other.load()) sched_yield();
        };
        if (pthread_equal(self, hooks->first)) meet(hooks->firstArrived, hooks->secondArrived);
        else if (pthread_equal(self, hooks->second)) meet(hooks->secondArrived, hooks->firstArrived);
    }
    const uint32_t done = hooks->tilesDone.fetch_add(1) + 1;
    if (hooks->gate != nullptr && (done >= hooks->openAfter || cursor->tileY == hooks->openAtRow))
        hooks->gate->open.store(true);
}

} // namespace

// Every tile of a chain runs once, whatever the number of workers sharing it
// and whenever they start: more workers than bands, and a worker held up by
// other work (here a job of the test's) until part of its region is taken,
// which then claims what the others have left of it.
TEST_F(ImageJobDispatchTest, EveryTileRunsOnceWhateverTheWorkersAndWhenTheyStart) {
    struct Case {
        const char* name;
        ImageKernelId id;
        uint32_t log2Width, log2Height, workers;
        uint32_t sharing;
        uint32_t heldWorker;           // 0: none
        uint32_t openAfter, openAtRow; // when the held worker is let go
    };
    // 4 x 64 tiles on three workers: 48 bands, regions of bands 0-15
    // (tile rows 0-20), 16-31 (rows 21-41) and 32-47 (rows 42-63); a
    // fine-tailed chain cuts its last six rows across.
    const Case cases[] = {
        {"48 bands on three workers", kTileWiseId, 6, 10, 3, 3, 0, ~0u, ~0u},
        {"more workers than bands", kTileWiseId, 5, 4, 3, 2, 0, ~0u, ~0u},
        {"more workers than bands, one held for a tile", kTileWiseId, 5, 4, 3, 2, 1, 1, ~0u},
        {"worker 1 held until its region is begun", kTileWiseId, 6, 10, 3, 3, 1, ~0u, 21},
        {"worker 2 held until its region is half done", kTileWiseId, 6, 10, 3, 3, 2, ~0u, 52},
        {"fine-tailed, worker 2 held for 100 tiles", kFineTailId, 6, 10, 3, 3, 2, 100, ~0u},
        {"fine-tailed, worker 1 held until the tail", kFineTailId, 6, 10, 3, 3, 1, ~0u, 58},
    };
    for (const Case& c : cases) {
        calls.clear();
        KernelHooks caseHooks;
        hooks = &caseHooks;
        Gate gate;
        if (c.heldWorker != 0) {
            holdWorker(pool, c.heldWorker, gate);
            caseHooks.gate = &gate;
            caseHooks.openAfter = c.openAfter;
            caseHooks.openAtRow = c.openAtRow;
            dispatch.waitForRunningChains = false; // the chain starts beside the held job
        }
        dispatch.workerCount = c.workers;
        TestImage source(c.log2Width, c.log2Height), out(c.log2Width, c.log2Height);
        ImageJob& job = makeJob(c.id, out, &source, gatedKernel);
        submitImageJob(queue, kDispatcher, job);
        flushImageJobs(queue, kDispatcher);
        gate.open.store(true);
        waitWorkerPool(pool);
        dispatch.waitForRunningChains = true;
        EXPECT_EQ(job.pieceCount, c.sharing) << c.name;
        EXPECT_EQ(job.completedPieces.load(), c.sharing) << c.name;
        const uint32_t tilesX = 1u << log2TilesX(out.record), tilesY = 1u << log2TilesY(out.record);
        std::vector<uint32_t> timesComputed(tilesX * tilesY);
        for (const KernelCall& call : calls) {
            if (call.phase != TilePhase_Tile) continue;
            ASSERT_LT(call.tileX, tilesX) << c.name;
            ASSERT_LT(call.tileY, tilesY) << c.name;
            ++timesComputed[call.tileY * tilesX + call.tileX];
        }
        for (uint32_t t = 0; t < tilesX * tilesY; ++t)
            EXPECT_EQ(timesComputed[t], 1u) << c.name << " tile " << t % tilesX << ", " << t / tilesX;
    }
    hooks = nullptr;
}

// Each sharing worker begins with the first band of its own region, not the
// next band any worker left: here the dispatching thread (region 0) and
// worker 2 meet in their first tiles, and worker 1 is held up until a tile
// of tile row 42 is done, so no thread can take a band of another's region
// before each has begun its own, however late the system runs them: the
// dispatching thread's first tile is the first of region 0 and worker 2's
// the first of region 2 (bands 32-47 of 48, from tile row 42); the bands of
// worker 1's region are taken by whoever comes first after.
TEST_F(ImageJobDispatchTest, EachWorkerBeginsWithTheFirstBandOfItsOwnRegion) {
    KernelHooks caseHooks;
    hooks = &caseHooks;
    Gate gate;
    holdWorker(pool, 1, gate);
    caseHooks.gate = &gate;
    caseHooks.openAtRow = 42; // worker 1 goes back to work once worker 2 has
    caseHooks.meets = true;
    caseHooks.first = pthread_self();
    caseHooks.second = pool.workers[2].thread;
    dispatch.waitForRunningChains = false;
    TestImage source(6, 10), out(6, 10); // 4 x 64 tiles
    ImageJob& job = makeJob(kTileWiseId, out, &source, gatedKernel);
    submitImageJob(queue, kDispatcher, job);
    flushImageJobs(queue, kDispatcher);
    gate.open.store(true);
    waitWorkerPool(pool);
    hooks = nullptr;
    EXPECT_EQ(job.completedPieces.load(), 3u);
    const KernelCall* firstHere = nullptr;
    const KernelCall* firstOfWorker2 = nullptr;
    uint32_t tiles = 0;
    for (const KernelCall& call : calls) {
        if (call.phase != TilePhase_Tile) continue;
        ++tiles;
        if (firstHere == nullptr && pthread_equal(call.thread, pthread_self())) firstHere = &call;
        if (firstOfWorker2 == nullptr && pthread_equal(call.thread, pool.workers[2].thread)) firstOfWorker2 = &call;
    }
    EXPECT_EQ(tiles, 256u);
    ASSERT_NE(firstHere, nullptr);
    ASSERT_NE(firstOfWorker2, nullptr);
    EXPECT_EQ(std::tie(firstHere->tileX, firstHere->tileY), std::make_tuple(0u, 0u));
    EXPECT_EQ(std::tie(firstOfWorker2->tileX, firstOfWorker2->tileY), std::make_tuple(0u, 42u));
}
