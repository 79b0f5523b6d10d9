// Link time of generated graphs of 1,000, 10,000 and 100,000 filter nodes
// through the linker's interface, against the time to push (read) the same
// assembly, measured in the same iterations. Counters: milliseconds of the
// link and of the push, their ratio, and nanoseconds of link per node, in
// wall time and in the thread's CPU time (the machine may be shared, and
// time the link spends preempted is not its cost); the growth with the
// graph shows in link_ns/node and link_cpu_ns/node.
#include "korvalith/linker_api.h"
#include "tests/support/assembly_writer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

using namespace korvalith::testing;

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

} // namespace
BENCHMARK_MAIN();
