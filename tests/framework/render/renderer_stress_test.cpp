// Several host threads share one renderer on the real CPU engine: each
// changes its own graph instance, pushes it and runs it synchronously,
// asynchronously or with a re-queue of the started jobs, cancels and
// flushes, in a fixed number of steps. Every started job must be reported,
// nothing may deadlock (a watchdog ends the program), and the renderer must
// still render correctly afterwards. Also built with ThreadSanitizer.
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
        amount.setValue(float(seed * 100 + unsigned(step)));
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
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(runHost, std::ref(renderer), std::ref(hosts[t]), unsigned(t + 1));
        for (std::thread& thread : threads) thread.join();
    }
    renderer.flush();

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

} // namespace
} // namespace Vantorel
