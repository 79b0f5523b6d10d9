// The pattern node on 2048 x 2048: 100,000 instances of one shape placed at
// random by a generated placement function, wrapping on both axes, built by
// the node builder on a real CPU engine context on one worker and on all of
// them, beside the scalar model of the same node (the walk and the scalar
// reference kernels) measured in the same run. Counters: milliseconds per
// node, instances per second, the speed-up of one worker over the scalar
// model and the scaling from one worker to all.
//
// Then deep trees of image stamps on 1024 x 1024, one worker against all:
// quadtrees whose deepest level is 6 and 12 (4^12 leaves, subtrees walked
// on other workers), and one wide level of 4,096 stamps at random places.
//
// BM_FreshHandlePattern: what enabling workers costs a handle. A pattern node
// of 103,764 discs on a 1024 x 1024 grey 8-bit output (a full quadtree of 8
// levels once and one of 6 levels three times), rendered and delivered
// through the exported functions on one context, by a fresh handle per run
// (created, one render, released) and by one handle rendering again, with
// its hard resources enabling 1, 2 or 8 workers. Counters: the medians (and
// min-max) of the fresh runs and of the warm renders, fresh_over_warm, the
// parts of a fresh run (create, first render, release) and the minor page
// faults of each (the first touch of fresh memory).
#include "bench/bench_support.h"
#include "korvalith/engine_api.h"
#include "tests/support/engine_test_host.h"
#include "engine/core/backend_hooks.h"
#include "engine/core/node_eval.h"
#include "engine/core/node_params.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_images.h"
#include "tests/support/pattern_node_model.h"
#include "tests/support/pattern_test_tree.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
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
    // With a stamp source, that pattern node comes first and its image is
    // the pattern image of the measured node.
    PatternBench(PatternTestNode node, const PatternTestTree& tree, const PatternTestNode* stampSource = nullptr,
                 const PatternTestTree* stampTree = nullptr) {
        EngineBinaryBuilder builder;
        if (stampSource != nullptr) {
            source_ = int64_t(addPatternNode(builder, *stampSource, stampTree));
            node.images = {uint32_t(source_)};
        }
        node_ = addPatternNode(builder, node, &tree);
        builder.addImageOutput(1, node_, KorvalithPixelFormat_RGBA8);
        binary_ = builder.build();
        if (korvalithContextInitImpl(&context_, nullptr, KorvalithApiVersion_Current, 0) != 0 ||
            korvalithHandleInit(&handle_, context_, binary_.bytes.data(), binary_.bytes.size(), nullptr) != 0)
            std::abort();
        // The stamp source's result stays in its node, where the pattern
        // node's builder finds it; the handle releases it.
        if (source_ >= 0) handle_->graph.nodes[source_].result = resultOf(build(uint32_t(source_)));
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
    void run() { releaseResultImage(resultOf(build(node_)), *handle_); }
    struct Timing {
        double one, all; // seconds per run on one worker and on all
    };
    // Times one worker outside the loop and all workers in it, and fills the
    // counters both cases report.
    Timing timeOneAgainstAll(benchmark::State& state, double oneWorkerSeconds) {
        useWorkers(1);
        const double one = secondsPerRun([&] { run(); }, oneWorkerSeconds);
        useWorkers(workerCount());
        double total = 0;
        for (auto _ : state) {
            const double seconds = secondsOf([&] { run(); });
            total += seconds;
            state.SetIterationTime(seconds);
        }
        const double all = total / double(state.iterations());
        state.counters["engine_1t_ms"] = one * 1e3;
        state.counters["engine_all_ms"] = all * 1e3;
        state.counters["scaling"] = one / all;
        state.counters["workers"] = workerCount();
        return {one, all};
    }

private:
    TiledImage* build(uint32_t node) {
        NodeEvalFrame frame{};
        frame.params = &frame.paramsBlock;
        frame.node = node;
        if (decodeNodeParams(handle_->graph.mainState, node, frame.paramsBlock) != DecodeResult::Decoded) std::abort();
        TiledImage* result = buildPatternNode(*context_, *handle_, frame);
        if (result == nullptr) std::abort();
        finishImageJobs(*handle_);
        return result;
    }

    BuiltBinary binary_;
    int64_t source_ = -1;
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
    const auto [one, all] = bench.timeOneAgainstAll(state, 1.0);
    const double model = secondsPerRun([&] { benchmark::DoNotOptimize(modelPatternNode(node, &tree).instances); }, 1.0);
    state.counters["scalar_model_ms"] = model * 1e3;
    state.counters["instances_per_s_all"] = double(kInstances) / all;
    state.counters["speedup_1t"] = model / one;
}

constexpr uint32_t kDeepLog2Size = 10;
constexpr uint32_t kWideInstances = 4096;

enum DeepCase { Quadtree6 = 0, Quadtree12 = 1, WideLevel = 2 };

// Stamps of group 0: added, bilinear from the mip level the footprint picks.
PatternTestTree deepTree(DeepCase which) {
    const auto parameters = patternParameters({0.9f, 0.7f, 0.5f, 0.35f}, 1.0f, 0.1f);
    PatternTestTree tree;
    if (which == WideLevel) {
        PatternTestRecord repeat;
        repeat.recordClass = binary::PatternRecordClass_Repeat;
        repeat.countComputed = true;
        repeat.function = PatternTestFunction::returning({float(kWideInstances)});
        repeat.children = {-1, 1};
        tree.records.push_back(repeat);
        PatternTestRecord stamp = imagePlacement(0, 0, patternParameters({0.9f, 0.7f, 0.5f, 0.35f}, 96.0f / 1024.0f, 0.1f));
        stamp.source = binary::kPatternQuadSource_Computed;
        for (uint32_t slot = 0; slot < 16; ++slot) stamp.function.resultBits[slot] = std::bit_cast<uint32_t>(stamp.constants[slot]);
        stamp.function.randomSlots = 1u << 12 | 1u << 13;
        stamp.function.stepSeed = true;
        tree.records.push_back(stamp);
        return tree;
    }
    const uint32_t deepest = which == Quadtree6 ? 6 : 12;
    for (uint32_t level = 0; level <= deepest; ++level) {
        std::vector<int> children;
        if (level < deepest) children = {int(level) + 1};
        tree.records.push_back(imagePlacement(0, 0, parameters, children));
    }
    return tree;
}

void BM_PatternDeep(benchmark::State& state) {
    PatternTestNode node;
    node.colour = true;
    node.bitDepth = 0;
    node.log2Width = node.log2Height = kDeepLog2Size;
    node.tiling = 3;
    node.seed = 77;
    node.falloff = 0.8f;
    const PatternTestNode source = stampSourceNode();
    const PatternTestTree discs = stampSourceDiscs();
    const auto which = DeepCase(state.range(0));
    PatternBench bench(node, deepTree(which), &source, &discs);
    bench.timeOneAgainstAll(state, 2.0);
}

// A repeat of a full quadtree of 8 levels once and one of 6 levels three
// times: 65,536 + 3 x 4,096 leaves, 103,764 instances in all.
PatternTestTree freshHandleTree() {
    const auto parameters = patternParameters({1, 1, 1, 0.6f}, 1.0f, 0.0f, 0.0f, 0.1f, 0.05f);
    PatternTestTree tree;
    PatternTestRecord repeat;
    repeat.recordClass = binary::PatternRecordClass_Repeat;
    repeat.count = 3;
    tree.records.push_back(repeat);
    auto append = [&](const PatternTestTree& part) {
        const int base = int(tree.records.size());
        for (PatternTestRecord record : part.records) {
            for (int& child : record.children)
                if (child >= 0) child += base;
            tree.records.push_back(std::move(record));
        }
        return base + part.root;
    };
    const int once = append(patternQuadtree(2, false, 8, parameters));
    const int thrice = append(patternQuadtree(2, false, 6, parameters));
    tree.records[0].children = {once, thrice};
    tree.root = 0;
    return tree;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_FreshHandlePattern(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto msBetween = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    const uint32_t workers = uint32_t(state.range(0));
    PatternTestNode node;
    node.bitDepth = 0;
    node.log2Width = node.log2Height = 10;
    node.falloff = 0.7f;
    const PatternTestTree tree = freshHandleTree();
    EngineBinaryBuilder builder;
    builder.addImageOutput(1, addPatternNode(builder, node, &tree), KorvalithPixelFormat_L8);
    const BuiltBinary binary = builder.build();
    KorvalithContext_* context = nullptr;
    if (korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0) != 0) std::abort();
    KorvalithHardResources_ resources{};
    for (uint32_t w = 0; w < KorvalithMaxWorkers; ++w) resources.workerDisabled[w] = w >= workers ? 1 : 0;
    std::vector<double> fresh, create, firstRender, release, warm, freshFaults, warmFaults;
    {
        EngineTestHost host(context);
        // One handle first, so that the context's own first-use costs fall
        // outside every row.
        auto renderOnce = [&](KorvalithHandle_* handle) {
            if (host.render(handle, {0}) != 0 || host.takeOutput(handle, 0).levels.size() != 1) std::abort();
            host.clearRecords();
        };
        KorvalithHandle_* kept = nullptr;
        if (korvalithHandleInit(&kept, context, binary.bytes.data(), binary.bytes.size(), &resources) != 0) std::abort();
        host.attach(kept);
        renderOnce(kept);
        for (auto _ : state) {
            const long faultsBefore = minorPageFaults();
            const Clock::time_point start = Clock::now();
            KorvalithHandle_* handle = nullptr;
            if (korvalithHandleInit(&handle, context, binary.bytes.data(), binary.bytes.size(), &resources) != 0)
                std::abort();
            const Clock::time_point created = Clock::now();
            host.attach(handle);
            renderOnce(handle);
            const Clock::time_point rendered = Clock::now();
            korvalithHandleRelease(handle);
            const Clock::time_point released = Clock::now();
            freshFaults.push_back(double(minorPageFaults() - faultsBefore));
            fresh.push_back(msBetween(start, released));
            create.push_back(msBetween(start, created));
            firstRender.push_back(msBetween(created, rendered));
            release.push_back(msBetween(rendered, released));
            state.SetIterationTime(msBetween(start, released) / 1e3);
            // A warm render of the kept handle alternates with each fresh one.
            const long warmBefore = minorPageFaults();
            const Clock::time_point again = Clock::now();
            renderOnce(kept);
            warm.push_back(msBetween(again, Clock::now()));
            warmFaults.push_back(double(minorPageFaults() - warmBefore));
        }
        korvalithHandleRelease(kept);
    }
    korvalithContextRelease(context);
    if (fresh.empty()) return;
    const auto range = [](const std::vector<double>& values) {
        return std::make_pair(*std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
    };
    state.counters["fresh_ms"] = median(fresh);
    state.counters["fresh_min_ms"] = range(fresh).first;
    state.counters["fresh_max_ms"] = range(fresh).second;
    state.counters["warm_ms"] = median(warm);
    state.counters["warm_min_ms"] = range(warm).first;
    state.counters["warm_max_ms"] = range(warm).second;
    state.counters["fresh_over_warm"] = median(fresh) / median(warm);
    state.counters["create_ms"] = median(create);
    state.counters["first_render_ms"] = median(firstRender);
    state.counters["release_ms"] = median(release);
    state.counters["fresh_faults"] = median(freshFaults);
    state.counters["warm_faults"] = median(warmFaults);
    state.SetLabel("CPU engine, " + std::to_string(workers) + " workers enabled of " + std::to_string(affinityWorkerCount()) +
                   ", fresh and warm alternating");
}

} // namespace

BENCHMARK(BM_PatternDeep)
    ->ArgNames({"case"}) // 0: quadtree to level 6, 1: to level 12, 2: one level of 4,096 stamps
    ->Args({Quadtree6})
    ->Args({Quadtree12})
    ->Args({WideLevel})
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FreshHandlePattern)
    ->ArgNames({"workers"})
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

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
