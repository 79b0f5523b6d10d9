// Several host threads share one renderer on the real CPU engine: each
// changes its own graph instance (or only asks for an output again), pushes
// it and runs it synchronously, asynchronously or with a re-queue of the
// started jobs, cancels and flushes, in a fixed number of steps. Every
// started job must be reported, no push may be given up, nothing may
// deadlock (a watchdog ends the program), and the renderer must still
// render correctly afterwards. A second test cancels jobs at every moment of
// their computation and starts the next one at once. Also built with
// ThreadSanitizer.
#include "framework/render/renderer.h"
#include "tests/framework/render/render_fixture.h"
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace Vantorel {
namespace {

using namespace fixtures;

constexpr int kThreads = 4;
constexpr int kSteps = 12;
// Rounds of a cancel followed by a new job, and how long the render thread
// lingers after each computation, so that cancels also land between a
// computation's end and the renderer's verdict on it.
constexpr int kCancelRounds = 200;
constexpr auto kComputeEndPause = std::chrono::microseconds(200);

struct HostThread {
    std::unique_ptr<GraphInstance> instance;
    std::vector<unsigned int> started;
};

void runHost(Renderer& renderer, HostThread& host, unsigned int seed) {
    std::mt19937 random(seed);
    auto& amount = dynamic_cast<InputInstanceNumerical<float>&>(*host.instance->findInput(kAmountInput));
    const unsigned int options[] = {0u,
                                    Renderer::Run_Asynchronous,
                                    Renderer::Run_Asynchronous | Renderer::Run_Requeue,
                                    Renderer::Run_Asynchronous | Renderer::Run_RequeueAfter,
                                    Renderer::Run_Asynchronous | Renderer::Run_Requeue | Renderer::Run_KeepCurrent,
                                    Renderer::Run_Requeue | Renderer::Run_RequeueAfter};
    for (int step = 0; step < kSteps; ++step) {
        // Now and then a push that changes no value and sends none.
        if (random() % 3 != 0) amount.setValue(float(seed * 100 + unsigned(step)));
        if (random() % 2 == 0) host.instance->findOutput(kFirstOutput)->invalidate();
        renderer.push(*host.instance);
        const unsigned int job = renderer.run(options[random() % std::size(options)], size_t(seed));
        if (job != 0) host.started.push_back(job);
        switch (random() % 6) {
        case 0:
            renderer.cancel(job);
            break;
        case 1:
            renderer.cancelAll();
            break;
        case 2:
            renderer.flush();
            break;
        default:
            renderer.isPending(job);
            break;
        }
        // Results are taken on the host thread while the render thread fills
        // tokens and other threads re-queue into the same outputs.
        host.instance->findOutput(kBlendOutput)->grabResult().reset();
        host.instance->findOutput(kFirstOutput)->grabResult().reset();
    }
    renderer.flush();
}

TEST(RendererStressTest, HostThreadsPushRunCancelRequeueAndFlushConcurrently) {
    korvalith::testing::Watchdog watchdog(std::chrono::seconds(240), "renderer shared by host threads");
    std::unique_ptr<PackageDesc> package = loadPackage(packageArchive(blendAssembly(), blendDescription()));
    ASSERT_EQ(package->mGraphs.size(), 1u);
    RecordingCallbacks callbacks;
    Renderer renderer(testOptions(), cpuEngineLibrary());
    renderer.setRenderCallbacks(&callbacks);

    HostThread hosts[kThreads];
    for (HostThread& host : hosts) {
        host.instance = std::make_unique<GraphInstance>(package->mGraphs[0]);
        host.instance->findOutput(kPictureOutput)->mEnabled = false;
    }
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(runHost, std::ref(renderer), std::ref(hosts[t]), unsigned(t + 1));
        for (std::thread& thread : threads) thread.join();
    }
    renderer.flush();
    // Nothing was given up: every push the engine was handed came back.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Vantorel renderer:"), std::string::npos) << log;

    size_t started = 0;
    for (const HostThread& host : hosts) {
        for (unsigned int job : host.started) {
            EXPECT_GE(callbacks.jobCount(job), 1u) << job;
            EXPECT_FALSE(renderer.isPending(job)) << job;
        }
        started += host.started.size();
    }
    EXPECT_GT(started, size_t(kThreads));

    // Still consistent: every instance renders its outputs correctly.
    callbacks.clear();
    for (HostThread& host : hosts) {
        host.instance->findOutput(kBlendOutput)->invalidate();
        host.instance->findOutput(kFirstOutput)->invalidate();
        ASSERT_TRUE(renderer.push(*host.instance));
    }
    const unsigned int last = renderer.run(0, 0);
    EXPECT_EQ(callbacks.jobCount(last), 1u);
    for (HostThread& host : hosts) {
        UniquePtr<RenderResultBase> blend = host.instance->findOutput(kBlendOutput)->grabResult();
        ASSERT_NE(blend, nullptr);
        EXPECT_TRUE(uniformPixels(levelBytes(static_cast<RenderResultImage&>(*blend), 16), kBlendPixel, 16));
        UniquePtr<RenderResultBase> first = host.instance->findOutput(kFirstOutput)->grabResult();
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(uniformPixels(levelBytes(static_cast<RenderResultImage&>(*first), 4), kFirstPixel, 4));
    }
}

// One host cancels a job whose push sent no input value at any moment of
// its computation, and at once starts a job of another instance, while the
// engine may still have the stop to handle. Every job reports once, the job
// nobody cancelled brings all its results, and no push is given up as one
// the engine computed nothing for.
TEST(RendererStressTest, AJobStartedRightAfterACancelAlwaysGetsItsResults) {
    korvalith::testing::Watchdog watchdog(std::chrono::seconds(240), "jobs started right after a cancel");
    std::unique_ptr<PackageDesc> package = loadPackage(packageArchive(blendAssembly(), blendDescription()));
    RecordingCallbacks callbacks;
    Renderer renderer(testOptions(), cpuEngineLibrary());
    renderer.setRenderCallbacks(&callbacks);
    GraphInstance cancelledGraph(package->mGraphs[0]);
    GraphInstance computedGraph(package->mGraphs[0]);
    for (GraphInstance* graph : {&cancelledGraph, &computedGraph}) {
        graph->findOutput(kPictureOutput)->mEnabled = false;
        ASSERT_TRUE(renderer.push(*graph));
    }
    renderer.run(0, 0); // every input value is sent; later pushes send none
    // The cancel lands anywhere within twice the time of one computation
    // (which the build and the machine's load decide).
    computedGraph.findOutput(kBlendOutput)->invalidate();
    ASSERT_TRUE(renderer.push(computedGraph));
    const auto before = std::chrono::steady_clock::now();
    renderer.run(0, 0);
    const auto computation = std::chrono::steady_clock::now() - before;
    const uint64_t window = 1 + 2 * uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(computation).count());
    for (GraphInstance* graph : {&cancelledGraph, &computedGraph})
        for (unsigned int uid : {kBlendOutput, kFirstOutput}) graph->findOutput(uid)->grabResult().reset();

    callbacks.onProfileEvent = [](ProfileEvent event) {
        if (event == ProfileEvent_ComputeEnd) std::this_thread::sleep_for(kComputeEndPause);
    };
    std::mt19937_64 random(7);
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < kCancelRounds; ++round) {
        cancelledGraph.findOutput(kBlendOutput)->invalidate();
        if (random() % 2 == 0) cancelledGraph.findOutput(kFirstOutput)->invalidate();
        renderer.push(cancelledGraph);
        const unsigned int cancelled = renderer.run(Renderer::Run_Asynchronous, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % window));
        renderer.cancelAll();
        computedGraph.findOutput(kBlendOutput)->invalidate();
        computedGraph.findOutput(kFirstOutput)->invalidate();
        renderer.push(computedGraph);
        const unsigned int job = renderer.run(Renderer::Run_Asynchronous, 0);
        renderer.flush();

        EXPECT_EQ(callbacks.jobCount(cancelled), 1u) << round;
        EXPECT_EQ(callbacks.jobCount(job), 1u) << round;
        UniquePtr<RenderResultBase> blend = computedGraph.findOutput(kBlendOutput)->grabResult();
        UniquePtr<RenderResultBase> first = computedGraph.findOutput(kFirstOutput)->grabResult();
        ASSERT_TRUE(blend != nullptr && first != nullptr) << round;
        EXPECT_TRUE(uniformPixels(levelBytes(static_cast<RenderResultImage&>(*blend), 16), kBlendPixel, 16));
        EXPECT_TRUE(uniformPixels(levelBytes(static_cast<RenderResultImage&>(*first), 4), kFirstPixel, 4));
        for (unsigned int uid : {kBlendOutput, kFirstOutput}) cancelledGraph.findOutput(uid)->grabResult().reset();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Vantorel renderer:"), std::string::npos) << log;
}

} // namespace
} // namespace Vantorel
