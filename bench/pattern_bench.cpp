// The pattern node on 2048 x 2048: 100,000 instances of one shape placed at
// random by a generated placement function, wrapping on both axes, built by
// the node builder on a real CPU engine context on one worker and on all of
// them, beside the scalar model of the same node (the walk and the scalar
// reference kernels) measured in the same run. Counters: milliseconds per
// node, instances per second, the speed-up of one worker over the scalar
// model and the scaling from one worker to all.
#include "bench/bench_support.h"
#include "engine/core/backend_hooks.h"
#include "engine/core/node_eval.h"
#include "engine/core/node_params.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_images.h"
#include "tests/support/pattern_node_model.h"
#include "tests/support/pattern_test_tree.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdlib>

using namespace korvalith::engine;
using namespace korvalith::bench;
using namespace korvalith::testing;
namespace binary = korvalith::binary;

namespace {

constexpr uint32_t kLog2Size = 11;
constexpr uint32_t kInstances = 100000;

// A repeat of kInstances placements of the shape, each at a random place
// (the wrapping brings them into the image), about 16 pixels across.
PatternTestTree scatter(uint32_t shape, bool over) {
    PatternTestTree tree;
    PatternTestRecord repeat;
    repeat.recordClass = binary::PatternRecordClass_Repeat;
    repeat.countComputed = true;
    repeat.function = PatternTestFunction::returning({float(kInstances)});
    repeat.children = {-1, 1};
    tree.records.push_back(repeat);
    PatternTestRecord place = shapePlacement(shape, over, patternParameters({0.9f, 0.5f, 0.2f, 0.7f}, 16.0f / 2048.0f));
    place.source = binary::kPatternQuadSource_Computed;
    for (uint32_t slot = 0; slot < 16; ++slot) place.function.resultBits[slot] = std::bit_cast<uint32_t>(place.constants[slot]);
    place.function.randomSlots = 1u << 12 | 1u << 13;
    place.function.stepSeed = true;
    tree.records.push_back(place);
    return tree;
}

class PatternBench {
public:
    PatternBench(const PatternTestNode& node, const PatternTestTree& tree) {
        EngineBinaryBuilder builder;
        node_ = addPatternNode(builder, node, &tree);
        builder.addImageOutput(1, node_, KorvalithPixelFormat_RGBA8);
        binary_ = builder.build();
        if (korvalithContextInitImpl(&context_, nullptr, KorvalithApiVersion_Current, 0) != 0 ||
            korvalithHandleInit(&handle_, context_, binary_.bytes.data(), binary_.bytes.size(), nullptr) != 0)
            std::abort();
    }
    ~PatternBench() {
        korvalithHandleRelease(handle_);
        korvalithContextRelease(context_);
    }
    PatternBench(const PatternBench&) = delete;
    PatternBench& operator=(const PatternBench&) = delete;

    uint32_t workerCount() const { return context_->workerCount; }
    void useWorkers(uint32_t count) {
        for (uint32_t w = 0; w < KorvalithMaxWorkers; ++w) handle_->resources.currentResources.workerDisabled[w] = w >= count;
    }
    // One node: decoded, built and its jobs finished.
    void run() {
        NodeEvalFrame frame{};
        frame.params = &frame.paramsBlock;
        frame.node = node_;
        if (decodeNodeParams(handle_->graph.mainState, node_, frame.paramsBlock) != DecodeResult::Decoded) std::abort();
        TiledImage* result = buildPatternNode(*context_, *handle_, frame);
        if (result == nullptr) std::abort();
        finishImageJobs(*handle_);
        releaseResultImage(resultOf(result), *handle_);
    }

private:
    BuiltBinary binary_;
    uint32_t node_ = 0;
    KorvalithContext_* context_ = nullptr;
    KorvalithHandle_* handle_ = nullptr;
};

void BM_PatternScatter(benchmark::State& state) {
    PatternTestNode node;
    node.colour = state.range(0) != 0;
    node.bitDepth = node.colour ? 0 : 3;
    node.log2Width = node.log2Height = kLog2Size;
    node.tiling = 3;
    node.seed = 2024;
    node.weightScale = 1.0f;
    const PatternTestTree tree = scatter(uint32_t(state.range(1)), node.colour);
    PatternBench bench(node, tree);
    bench.useWorkers(1);
    const double one = secondsPerRun([&] { bench.run(); }, 1.0);
    bench.useWorkers(bench.workerCount());
    double total = 0;
    for (auto _ : state) {
        const double seconds = secondsOf([&] { bench.run(); });
        total += seconds;
        state.SetIterationTime(seconds);
    }
    const double all = total / double(state.iterations());
    const double model = secondsPerRun([&] { benchmark::DoNotOptimize(modelPatternNode(node, &tree).instances); }, 1.0);
    state.counters["engine_1t_ms"] = one * 1e3;
    state.counters["engine_all_ms"] = all * 1e3;
    state.counters["scalar_model_ms"] = model * 1e3;
    state.counters["instances_per_s_all"] = double(kInstances) / all;
    state.counters["speedup_1t"] = model / one;
    state.counters["scaling"] = one / all;
    state.counters["workers"] = bench.workerCount();
}

} // namespace

BENCHMARK(BM_PatternScatter)
    ->ArgNames({"colour", "shape"})
    ->Args({0, 1})
    ->Args({0, 3})
    ->Args({1, 1})
    ->Args({1, 7})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
