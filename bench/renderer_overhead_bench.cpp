// The framework's cost per render beside the engine's own, measured in the
// same iterations on the same engine library (the CPU engine, loaded with
// dlopen): each iteration renders the blend graph's 32 x 32 RGBA32F output
// once through Vantorel::Renderer (a value change pushed, a synchronous run
// on the render thread that reuses the link, the result taken and
// destroyed) and once through the engine's interface directly on a handle
// of the same linked binary (the same value pushed, the output requested,
// the handle started, the texture taken and released).
//
// Counters, per render, averaged over the iterations: push_us
// (the host's push), run_us (the run, engine work included), result_us
// (taking and destroying the result), engine_us (the direct render), and
// overhead_us = push + run + result - engine with its ratio to engine_us.
#include "framework/desc/package_desc.h"
#include "framework/engine/dyn_load.h"
#include "framework/engine/engine.h"
#include "framework/instance/graph_instance.h"
#include "framework/render/renderer.h"
#include "korvalith/linker_api.h"
#include "tests/framework/render/blend_package.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <vector>

using namespace Vantorel;
using Vantorel::Details::DynLoad;

namespace {

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void* engineLibrary() {
    static void* library = [] {
        void* opened = dlopen(KORVALITH_ENGINE_DIR "/libkorvalith_sse2_blend.so", RTLD_NOW | RTLD_LOCAL);
        if (opened == nullptr) {
            std::fprintf(stderr, "no CPU engine library: %s\n", dlerror());
            std::abort();
        }
        return opened;
    }();
    return library;
}

// The blend graph linked by the linker into an engine handle of a context
// of its own with the renderer's hard resources, driven through the
// engine's functions.
class DirectEngine {
public:
    DirectEngine(const korvalith::testing::Bytes& assembly, const RenderOptions& options) {
        if (!table_.switchLibrary(engineLibrary())) std::abort();
        KorvalithLinkerContext_* linkerContext = nullptr;
        KorvalithLinkerHandle_* linker = nullptr;
        korvalithLinkerContextInit(&linkerContext, KorvalithLinkerApiVersion_Current, KorvalithEngineID_sse2);
        korvalithLinkerHandleInit(&linker, linkerContext);
        const void* binary = nullptr;
        uint64_t size = 0;
        if (korvalithLinkerHandlePushAssemblyMemory(linker, assembly.data(), assembly.size()) != 0 ||
            korvalithLinkerHandleLink(linker, &binary, &size) != 0)
            std::abort();
        binary_.assign(static_cast<const unsigned char*>(binary), static_cast<const unsigned char*>(binary) + size);
        korvalithLinkerHandleRelease(linker);
        korvalithLinkerContextRelease(linkerContext);

        KorvalithDevice_ device{};
        KorvalithHardResources_ resources;
        Details::Engine::fillHardResources(resources, options);
        if (table_.get<DynLoad::ContextInitImpl>()(&context_, &device, KorvalithApiVersion_Current, 0) != 0 ||
            table_.get<DynLoad::HandleInit>()(&handle_, context_, binary_.data(), binary_.size(), &resources) != 0)
            std::abort();
        output_ = indexOf(fixtures::kBlendOutput, true);
        amount_ = indexOf(fixtures::kAmountInput, false);
    }
    ~DirectEngine() {
        table_.get<DynLoad::HandleRelease>()(handle_);
        table_.get<DynLoad::ContextRelease>()(context_);
    }

    void render(float amount) {
        table_.get<DynLoad::HandlePushSetInput>()(handle_, 0, amount_, KorvalithIOType_Float, &amount, nullptr);
        table_.get<DynLoad::HandlePushOutputs>()(handle_, 0, &output_, 1, 1);
        table_.get<DynLoad::HandleStart>()(handle_, 0);
        KorvalithTexture_ texture{};
        if (table_.get<DynLoad::HandleGetOutputs>()(handle_, 0, output_, 1, &texture) != 0) std::abort();
        table_.get<DynLoad::ContextTextureRelease>()(context_, &texture);
    }

private:
    uint32_t indexOf(uint32_t uid, bool output) {
        KorvalithHandleDesc desc{};
        table_.get<DynLoad::HandleGetDesc>()(handle_, &desc);
        for (uint32_t i = 0; i < (output ? desc.outputCount : desc.inputCount); ++i) {
            uint32_t found;
            if (output) {
                KorvalithOutputDesc entry{};
                table_.get<DynLoad::HandleGetOutputDesc>()(handle_, i, &entry);
                found = entry.uid;
            } else {
                KorvalithInputDesc entry{};
                table_.get<DynLoad::HandleGetInputDesc>()(handle_, i, &entry);
                found = entry.uid;
            }
            if (found == uid) return i;
        }
        std::abort();
    }

    DynLoad table_;
    std::vector<unsigned char, aligned_allocator<unsigned char>> binary_;
    KorvalithContext_* context_ = nullptr;
    KorvalithHandle_* handle_ = nullptr;
    uint32_t output_ = 0, amount_ = 0;
};

void BM_RenderThroughTheFramework(benchmark::State& state) {
    const korvalith::testing::Bytes assembly = fixtures::blendAssembly();
    const std::string description = fixtures::blendDescription();
    PackageDesc package(assembly.data(), assembly.size(), description.c_str(), OutputOptions());
    GraphInstance instance(package.mGraphs.at(0));
    for (const auto& output : instance.mOutputs) output->mEnabled = output->mDesc.mUid == fixtures::kBlendOutput;
    auto& amount = dynamic_cast<InputInstanceNumerical<float>&>(*instance.findInput(fixtures::kAmountInput));
    OutputInstance& blend = *instance.findOutput(fixtures::kBlendOutput);

    RenderOptions options;
    options.mMemoryBudget = size_t(256) << 20;
    options.mCoresCount = size_t(state.range(0));
    Renderer renderer(options, engineLibrary());
    DirectEngine direct(assembly, options);
    // The first render links; every later one reuses the link.
    renderer.push(instance);
    renderer.run(0, 0);
    blend.grabResult().reset();

    double push = 0, run = 0, result = 0, engine = 0;
    float value = 0.0f;
    for (auto _ : state) {
        amount.setValue(value += 1.0f);
        Clock::time_point start = Clock::now();
        renderer.push(instance);
        push += microsecondsSince(start);
        start = Clock::now();
        renderer.run(0, 0);
        run += microsecondsSince(start);
        start = Clock::now();
        UniquePtr<RenderResultBase> taken = blend.grabResult();
        if (taken == nullptr) std::abort();
        benchmark::DoNotOptimize(taken.get());
        taken.reset();
        result += microsecondsSince(start);
        start = Clock::now();
        direct.render(value);
        engine += microsecondsSince(start);
    }
    const double renders = double(state.iterations());
    push /= renders;
    run /= renders;
    result /= renders;
    engine /= renders;
    const double overhead = push + run + result - engine;
    state.counters["push_us"] = push;
    state.counters["run_us"] = run;
    state.counters["result_us"] = result;
    state.counters["engine_us"] = engine;
    state.counters["overhead_us"] = overhead;
    state.counters["overhead_ratio"] = overhead / engine;
}

} // namespace

BENCHMARK(BM_RenderThroughTheFramework)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
