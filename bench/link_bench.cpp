// Link time of generated graphs of 1,000, 10,000 and 100,000 filter nodes
// through the linker's interface, against the time to push (read) the same
// assembly, measured in the same iterations. Counters: milliseconds of the
// link and of the push, their ratio, and nanoseconds of link per node, in
// wall time and in the thread's CPU time (the machine may be shared, and
// time the link spends preempted is not its cost); the growth with the
// graph shows in link_ns/node and link_cpu_ns/node.
#include "bench/run_conditions.h"
#include "korvalith/linker_api.h"
#include "tests/support/assembly_writer.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

using namespace korvalith::testing;
using korvalith::bench::allowedCpus;
using korvalith::bench::lastMinuteLoad;

namespace {

// Every fourth node a uniform colour of its own value; the others read one
// or two earlier nodes: blends, gradient maps without keys, transforms with
// an inline matrix and grayscale conversions. Each record differs, so the
// link merges nothing. Outputs on the last node and every 100th node.
Bytes generatedAssembly(uint32_t nodeCount) {
    GraphSpec graph;
    graph.states = {StateSpec{}};
    std::vector<NodeSpec>& nodes = graph.states[0].nodes;
    uint32_t lastColour = 0, lastGrey = 0;
    for (uint32_t i = 0; i < nodeCount; ++i) {
        const uint32_t sizes = (8 + i % 4) << 8 | (8 + i % 3) << 12;
        const float value = float(i) / float(nodeCount);
        if (i % 4 == 0 || i < 2) {
            const bool colour = i % 8 == 0 || i == 1;
            nodes.push_back({(colour ? 13u : 12u) | sizes | 1u << 24, words({f32Bits(value), 0, 0, f32Bits(1)})});
            if (!colour) nodes.back().parameters.resize(4);
            (colour ? lastColour : lastGrey) = i;
            continue;
        }
        switch (i % 4) {
        case 1: // colour blend of the last colour node over the last grey one, inline opacity
            nodes.push_back({3u | sizes, words({1 << 4 | (i % 12), lastColour, lastGrey, f32Bits(value)})});
            lastColour = i;
            break;
        case 2: // colour transform with an inline matrix
            nodes.push_back({5u | sizes, words({31 | 1 << 6, lastColour, f32Bits(value), 0, 0, f32Bits(1)})});
            lastColour = i;
            break;
        default: // grayscale with inline extra weight
            nodes.push_back({6u | sizes | 1u << 26, words({lastColour, f32Bits(value)})});
            lastGrey = i;
            break;
        }
    }
    for (uint32_t i = 0; i < nodeCount; i += 100) graph.outputs.push_back({i + 1, imageOutput(0x23), i});
    graph.outputs.push_back({nodeCount + 1, imageOutput(0x23), nodeCount - 1});
    for (uint32_t i = 0; i < 8; ++i) graph.inputs.push_back({0x1000 + i, KorvalithIOType_Float, {i}});
    return writeAssembly({9, 0, {graph}});
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void BM_LinkGeneratedGraph(benchmark::State& state) {
    const uint32_t nodeCount = uint32_t(state.range(0));
    const Bytes assembly = generatedAssembly(nodeCount);
    KorvalithLinkerContext_* context = nullptr;
    korvalithLinkerContextInit(&context, KorvalithLinkerApiVersion_Current, KorvalithEngineID_sse2);
    double pushSeconds = 0, linkSeconds = 0, linkCpuSeconds = 0;
    for (auto _ : state) {
        KorvalithLinkerHandle_* handle = nullptr;
        korvalithLinkerHandleInit(&handle, context);
        const auto pushStart = std::chrono::steady_clock::now();
        const auto pushed = korvalithLinkerHandlePushAssemblyMemory(handle, assembly.data(), assembly.size());
        const double push = secondsSince(pushStart);
        const void* binary = nullptr;
        uint64_t size = 0;
        const auto linkStart = std::chrono::steady_clock::now();
        const double linkCpuStart = threadSeconds();
        const auto linked = korvalithLinkerHandleLink(handle, &binary, &size);
        linkCpuSeconds += threadSeconds() - linkCpuStart;
        const double link = secondsSince(linkStart);
        if (pushed != 0 || linked != 0 || binary == nullptr) state.SkipWithError("the generated graph did not link");
        benchmark::DoNotOptimize(binary);
        korvalithLinkerHandleRelease(handle);
        pushSeconds += push;
        linkSeconds += link;
        state.SetIterationTime(link);
    }
    korvalithLinkerContextRelease(context);
    const double iterations = double(state.iterations());
    state.counters["link_ms"] = 1e3 * linkSeconds / iterations;
    state.counters["push_ms"] = 1e3 * pushSeconds / iterations;
    state.counters["link_over_push"] = linkSeconds / pushSeconds;
    state.counters["link_ns/node"] = 1e9 * linkSeconds / iterations / nodeCount;
    state.counters["link_cpu_ns/node"] = 1e9 * linkCpuSeconds / iterations / nodeCount;
}

BENCHMARK(BM_LinkGeneratedGraph)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The growth of the link cost per node from 10,000 to 100,000 nodes, taken
// in alternating rounds so both sizes meet the same load: each round links
// the 100,000-node graph once and the 10,000-node graph ten times (the same
// count of nodes), in the thread's CPU time. Round 0 (cold: first use of
// the memory each size needs) is reported apart. Counters: growth (the
// median over the warm rounds of the 100,000-node time over the ten
// 10,000-node links; 1.1 is 10 % more per node), growth_min / growth_max
// round by round, the per-node times of each size (median of the warm
// rounds), and minor page faults per link of each size; load_avg (the last
// minute's at the start) and cpus_allowed (1 when pinned) name the run's
// conditions.
class TimedLinks {
public:
    explicit TimedLinks(uint32_t nodeCount) : nodeCount_(nodeCount), assembly_(generatedAssembly(nodeCount)) {
        korvalithLinkerContextInit(&context_, KorvalithLinkerApiVersion_Current, KorvalithEngineID_sse2);
    }
    ~TimedLinks() { korvalithLinkerContextRelease(context_); }
    TimedLinks(const TimedLinks&) = delete;
    TimedLinks& operator=(const TimedLinks&) = delete;

    // CPU seconds of `links` links; false when one failed.
    bool run(uint32_t links, double& seconds, long& faults) {
        seconds = 0;
        faults = 0;
        for (uint32_t i = 0; i < links; ++i) {
            KorvalithLinkerHandle_* handle = nullptr;
            korvalithLinkerHandleInit(&handle, context_);
            const bool pushed =
                korvalithLinkerHandlePushAssemblyMemory(handle, assembly_.data(), assembly_.size()) == 0;
            const void* binary = nullptr;
            uint64_t size = 0;
            const long faultsBefore = minorFaults();
            const double start = threadSeconds();
            const bool linked = pushed && korvalithLinkerHandleLink(handle, &binary, &size) == 0 && binary != nullptr;
            seconds += threadSeconds() - start;
            faults += minorFaults() - faultsBefore;
            benchmark::DoNotOptimize(binary);
            korvalithLinkerHandleRelease(handle);
            if (!linked) return false;
        }
        return true;
    }
    uint32_t nodeCount() const { return nodeCount_; }

private:
    static long minorFaults() {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    }
    uint32_t nodeCount_;
    Bytes assembly_;
    KorvalithLinkerContext_* context_ = nullptr;
};

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 != 0 ? values[half] : 0.5 * (values[half - 1] + values[half]);
}

void BM_LinkPerNodeGrowth(benchmark::State& state) {
    constexpr int kWarmRounds = 31;
    const double load = lastMinuteLoad();
    TimedLinks small(10000), large(100000);
    const uint32_t smallLinks = large.nodeCount() / small.nodeCount();
    std::vector<double> smallNs, largeNs, growth;
    double smallColdNs = 0, largeColdNs = 0, smallFaults = 0, largeFaults = 0;
    for (auto _ : state) {
        for (int round = 0; round <= kWarmRounds; ++round) {
            double smallSeconds = 0, largeSeconds = 0;
            long smallRoundFaults = 0, largeRoundFaults = 0;
            if (!large.run(1, largeSeconds, largeRoundFaults) ||
                !small.run(smallLinks, smallSeconds, smallRoundFaults)) {
                state.SkipWithError("the generated graph did not link");
                return;
            }
            const double perNodeSmall = 1e9 * smallSeconds / (double(smallLinks) * small.nodeCount());
            const double perNodeLarge = 1e9 * largeSeconds / large.nodeCount();
            if (round == 0) {
                smallColdNs = perNodeSmall, largeColdNs = perNodeLarge;
                continue;
            }
            smallNs.push_back(perNodeSmall);
            largeNs.push_back(perNodeLarge);
            growth.push_back(perNodeLarge / perNodeSmall);
            smallFaults += double(smallRoundFaults) / smallLinks;
            largeFaults += double(largeRoundFaults);
        }
        state.SetIterationTime(1e-9 * medianOf(largeNs) * large.nodeCount());
    }
    state.counters["growth"] = medianOf(growth);
    state.counters["growth_min"] = *std::min_element(growth.begin(), growth.end());
    state.counters["growth_max"] = *std::max_element(growth.begin(), growth.end());
    state.counters["cpu_ns/node_10k"] = medianOf(smallNs);
    state.counters["cpu_ns/node_100k"] = medianOf(largeNs);
    state.counters["cold_cpu_ns/node_10k"] = smallColdNs;
    state.counters["cold_cpu_ns/node_100k"] = largeColdNs;
    state.counters["faults/link_10k"] = smallFaults / double(growth.size());
    state.counters["faults/link_100k"] = largeFaults / double(growth.size());
    state.counters["warm_rounds"] = double(growth.size());
    state.counters["load_avg"] = load;
    state.counters["cpus_allowed"] = allowedCpus();
}

BENCHMARK(BM_LinkPerNodeGrowth)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
