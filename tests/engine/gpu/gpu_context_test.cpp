/*
 * Runs the C entry points of the engine context against a fake GPU device that counts closes and
 * restores and can be told to fail at a chosen step. Initialisation claims the one context a
 * process may hold and then brings up the device, so a test that gets a context must release it
 * before the next initialisation can succeed. The fake is shared state, reset before each fixture
 * test. The later tests follow the worker pool and the shared pattern state through a join and a
 * release, and the version report.
 */
#include "engine/core/context.h"
#include "engine/gpu/gpu_context.h"
#include "engine/core/worker_pool.h"
#include "korvalith/engine_api.h"
#include "tests/support/fake_gpu_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

using korvalith::testing::fakeGpuDevice;
using korvalith::testing::FakeGpuDevice;

namespace {

class GpuContextTest : public ::testing::Test {
protected:
    // The fake outlives a single test, so it is replaced by a new one here; otherwise counts and
    // forced failures from an earlier test would carry over.
    void SetUp() override { fakeGpuDevice() = FakeGpuDevice{}; }
    KorvalithDevice_ platform{};
};

} // namespace

TEST_F(GpuContextTest, OneContextPerProcess) {
    KorvalithContext_* first = nullptr;
    ASSERT_EQ(korvalithContextInitImpl(&first, &platform, 0x1000A, 0), 0u);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(korvalithContextGetOpaqueGraphicsDevice(first), nullptr);

    KorvalithContext_* second = nullptr;
    // The claim is still held by the first context, so this fails and leaves the output pointer
    // null.
    EXPECT_EQ(korvalithContextInitImpl(&second, &platform, 0x1000A, 0), KorvalithErrorCode_ContextExists);
    EXPECT_EQ(second, nullptr);

    EXPECT_EQ(korvalithContextRelease(first), 0u);
    EXPECT_EQ(fakeGpuDevice().closes, 1);
    EXPECT_EQ(korvalithContextInitImpl(&second, &platform, 0x1000A, 0), 0u);
    // A released context is handed out again at the same address, so a pointer's value does not
    // tell one context's lifetime from the next.
    EXPECT_EQ(second, first);
    EXPECT_EQ(korvalithContextRelease(second), 0u);
}

TEST_F(GpuContextTest, AdapterIndexIsReadOnlyAboveInterfaceVersion0x10006) {
    platform.adapterIndex = 3;
    KorvalithContext_* context = nullptr;
    // At 0x10006 the index 3 in the platform data is ignored and adapter 0 is opened; 0x10007 is
    // the first version that reads it.
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, 0x10006, 0), 0u);
    EXPECT_EQ(fakeGpuDevice().lastAdapter, 0u);
    ASSERT_EQ(korvalithContextRelease(context), 0u);
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, 0x10007, 0), 0u);
    EXPECT_EQ(fakeGpuDevice().lastAdapter, 3u);
    ASSERT_EQ(korvalithContextRelease(context), 0u);
}

// A failed bring-up releases the claim, so a later attempt succeeds.
TEST_F(GpuContextTest, FailedDeviceBringUpReleasesTheClaim) {
    KorvalithContext_* context = nullptr;
    // Opening itself fails, so there is no device to close; the count of one close further down
    // belongs to the second attempt alone.
    fakeGpuDevice().openResult = 1;
    EXPECT_EQ(korvalithContextInitImpl(&context, &platform, 0x1000A, 0), KorvalithErrorCode_PlatformInitFailed);
    EXPECT_EQ(context, nullptr);

    fakeGpuDevice().openResult = 0;
    // Opening now works and the step after it fails. The caller sees the same error code, but this
    // time the open device has to be undone as well.
    fakeGpuDevice().initResult = 5;
    EXPECT_EQ(korvalithContextInitImpl(&context, &platform, 0x1000A, 0), KorvalithErrorCode_PlatformInitFailed);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(fakeGpuDevice().closes, 1); // the opened device was closed again

    fakeGpuDevice().initResult = 0;
    // If either failure had kept the claim, this would return ContextExists.
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, 0x1000A, 0), 0u);
    EXPECT_EQ(korvalithContextRelease(context), 0u);
}

TEST_F(GpuContextTest, WithoutPlatformDataTheContextHasNoDevice) {
    KorvalithContext_* context = nullptr;
    ASSERT_EQ(korvalithContextInitImpl(&context, nullptr, 0x10006, 0), 0u);
    EXPECT_EQ(context->noDevice, 1u);
    // The missing device is noticed before the backend is called, which the restore count of 0
    // confirms.
    EXPECT_EQ(korvalithContextRestoreStates(context), KorvalithErrorCode_NoDevice);
    EXPECT_EQ(fakeGpuDevice().restores, 0);
    EXPECT_EQ(korvalithContextRelease(context), 0u);
}

TEST_F(GpuContextTest, RestoreStatesMakesCurrentThenRestores) {
    KorvalithContext_* context = nullptr;
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, 0x1000A, 0), 0u);
    EXPECT_EQ(korvalithContextRestoreStates(nullptr), KorvalithErrorCode_InvalidContext);
    EXPECT_EQ(korvalithContextRestoreStates(context), 0u);
    EXPECT_EQ(fakeGpuDevice().restores, 1);
    fakeGpuDevice().makeCurrentResult = 1;
    EXPECT_EQ(korvalithContextRestoreStates(context), KorvalithErrorCode_PlatformInitFailed);
    // Making the device current comes first, and when it fails the restore is not attempted, so
    // the count stays at 1.
    EXPECT_EQ(fakeGpuDevice().restores, 1);
    fakeGpuDevice().makeCurrentResult = 0;
    fakeGpuDevice().initResult = 1;
    EXPECT_EQ(korvalithContextRestoreStates(context), KorvalithErrorCode_PlatformInitFailed);
    fakeGpuDevice().initResult = 0;
    EXPECT_EQ(korvalithContextRelease(context), 0u);
}

namespace {

// Atomic because the free callback may be called from worker threads.
std::atomic<int> freedBlocks{0};
void countingFree(void* pointer) {
    ++freedBlocks;
    free(pointer);
}

// Runs one job on every worker record; the count of jobs that ran.
int runOneJobPerWorker(korvalith::engine::WorkerPool& pool) {
    std::atomic<int> ran{0};
    for (uint32_t w = 0; w < pool.recordCount; ++w) {
        // The job is tied to record w, so each record has to run exactly one of them.
        korvalith::engine::WorkerJob* job = korvalith::engine::newWorkerJob(pool, w);
        // ran lives in this function's frame and the jobs write to it through the payload, so the
        // wait below must finish before the function returns.
        job->payload = &ran;
        job->function = [](korvalith::engine::WorkerJob* self) { ++*static_cast<std::atomic<int>*>(self->payload); };
        korvalith::engine::submitWorkerJob(job);
    }
    korvalith::engine::waitWorkerPool(pool);
    return ran.load();
}

} // namespace

// Joining stops the pool's threads, which frees their job records, and
// starts them again; it does so only once pattern passes have built their
// shared state (the mailbox, instancing flag bit 0).
TEST_F(GpuContextTest, JoinChildrenThreadRestartsTheWorkerPoolOnlyOncePatternsArePrepared) {
    korvalithContextJoinChildrenThread(nullptr); // does nothing
    KorvalithContext_* context = nullptr;
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, 0x1000A, 0), 0u);
    // Set before the first jobs are made, so that the blocks freed by the restart go through the
    // counting function.
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Free, reinterpret_cast<KorvalithCallbackFn>(countingFree)), 0u);
    const uint32_t records = context->workers.recordCount;
    // There is one record more than there are workers, and it has no thread of its own: after the
    // restart below, records - 1 threads are running.
    EXPECT_EQ(records, context->workerCount + 1);
    ASSERT_EQ(runOneJobPerWorker(context->workers), static_cast<int>(records));

    // Running the jobs may itself have freed blocks, so counting starts here.
    freedBlocks = 0;
    korvalithContextJoinChildrenThread(context);
    EXPECT_EQ(freedBlocks.load(), 0); // not restarted: the records stay
    korvalith::engine::BackendContext& gpu = korvalith::engine::gpuContextOf(*context);
    EXPECT_EQ(gpu.instancingFlags & korvalith::engine::InstancingFlag_Pattern, 0u);

    ASSERT_TRUE(korvalith::engine::preparePatternInstancing(gpu));
    EXPECT_EQ(gpu.instancingFlags & korvalith::engine::InstancingFlag_Pattern, 1u);
    EXPECT_EQ(gpu.mailbox.owner, context);
    ASSERT_TRUE(korvalith::engine::preparePatternInstancing(gpu)); // once per context
    korvalithContextJoinChildrenThread(context);
    // At least, not exactly: stopping the threads may free other blocks through the same callback.
    EXPECT_GE(freedBlocks.load(), static_cast<int>(records)); // every record's job record was freed
    EXPECT_EQ(context->workers.recordCount, records);
    EXPECT_EQ(korvalith::engine::startedWorkerThreads(context->workers), records - 1);
    EXPECT_EQ(runOneJobPerWorker(context->workers), static_cast<int>(records));

    // Release destroys the mailbox and clears the flags.
    EXPECT_EQ(korvalithContextRelease(context), 0u);
    // gpu refers into the context that was just released, so these checks rely on its storage
    // outliving the release.
    EXPECT_EQ(gpu.instancingFlags, 0u);
    EXPECT_EQ(gpu.mailbox.owner, nullptr);
}

TEST(GpuVersion, ReportsItsIdAtEveryVersion) {
    for (uint32_t v : {0x10000u, 0x10001u, 0x1000Au}) {
        KorvalithVersion version;
        // Zeroed first, so that a member the call does not write cannot match by leftover stack
        // contents.
        std::memset(&version, 0, sizeof(version));
        korvalithGetCurrentVersionImpl(&version, v);
        EXPECT_EQ(version.engineId, 18u);
        EXPECT_STREQ(version.name, "Vulkan");
    }
}
