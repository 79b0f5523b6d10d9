// The rendering framework services against the standard facilities they
// replace, timed in the same iterations and reported as ratios (reference
// time / service time, above 1 when the service is faster):
//   page heap and linear allocator against malloc/free, 64 B to 4 MiB;
//   layered-table lookups against std::unordered_map, 1M handles, 1 and 8
//   threads;
//   hashBuffer64 through the registry's table against a direct XXH3 call;
//   the command sorter's radix sort against std::stable_sort, 10^4 to 10^6
//   commands with random and with equal keys;
//   submit-to-complete latency on a fake device against a plain
//   condition-variable round trip to another thread, with the CPU time the
//   renderer's completion thread spends per submission.
#include "fake_qvr_device.h"
#include "korvalith/render/qvr_memory.h"
#include "korvalith/render/qvr_renderer.h"
#include "korvalith/render/qvr_resource_table.h"
#include "korvalith/render/qvr_services.h"
#include "render/registry/module_lifecycle.h"
#include "render/renderer/renderer_module.h"

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

using namespace korvalith::render;
using Clock = std::chrono::steady_clock;

namespace {

template <typename Table>
Table* acquire(const char* name) {
    void* block = nullptr;
    qvrGetInterfaceRegistry()->acquireInterface(name, sizeof(Table), &block);
    return static_cast<Table*>(block);
}

// The services stay loaded for the whole run.
struct Services {
    Services() {
        const auto* registry = qvrGetInterfaceRegistry();
        loadModules(registry, frameworkServiceModules());
        // The renderer's entry loads the layered resource table too.
        qvrRendererModuleEntry(registry, QVRModuleReason_Load);
        renderer = acquire<IQVRRenderer>("IQVRRenderer");
        memory = acquire<IQVRMemory>("IQVRMemory");
        hasher = acquire<IQVRHasher>("IQVRHasher");
        table = acquire<IQVRLayeredResourceTable>("IQVRLayeredResourceTable");
    }
    IQVRMemory* memory;
    IQVRHasher* hasher;
    IQVRLayeredResourceTable* table;
    IQVRRenderer* renderer;
};

Services& services() {
    static Services loaded;
    return loaded;
}

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

constexpr int allocationsPerBatch = 64;

// One batch: 64 allocations of the size, each touched once, then all
// returned (free for malloc, freeTaggedPages, reset).
void BM_Allocators(benchmark::State& state) {
    const auto size = static_cast<uint64_t>(state.range(0));
    const IQVRMemory& memory = *services().memory;
    QVRLinearAllocator linear{};
    memory.linearAllocatorFactory->initLinearAllocator(&linear);
    const uint64_t tag = memory.pageHeap->newPageTag();
    void* blocks[allocationsPerBatch];
    double mallocTime = 0, pageTime = 0, linearTime = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (auto& block : blocks) {
            block = std::malloc(size);
            static_cast<char*>(block)[0] = 1;
        }
        benchmark::DoNotOptimize(blocks);
        for (void* block : blocks)
            std::free(block);
        const auto t1 = Clock::now();
        for (auto& block : blocks) {
            block = memory.pageHeap->allocTaggedPages(tag, size);
            static_cast<char*>(block)[0] = 1;
        }
        benchmark::DoNotOptimize(blocks);
        memory.pageHeap->freeTaggedPages(tag);
        const auto t2 = Clock::now();
        for (auto& block : blocks) {
            block = linear.alloc(linear.userData, size, 16);
            static_cast<char*>(block)[0] = 1;
        }
        benchmark::DoNotOptimize(blocks);
        linear.resetLinearAllocator(&linear);
        const auto t3 = Clock::now();
        mallocTime += seconds(t0, t1);
        pageTime += seconds(t1, t2);
        linearTime += seconds(t2, t3);
    }
    const double allocations = double(state.iterations()) * allocationsPerBatch;
    state.counters["malloc_ns"] = mallocTime / allocations * 1e9;
    state.counters["page_heap_ns"] = pageTime / allocations * 1e9;
    state.counters["linear_ns"] = linearTime / allocations * 1e9;
    state.counters["malloc/page_heap"] = mallocTime / pageTime;
    state.counters["malloc/linear"] = mallocTime / linearTime;
}
BENCHMARK(BM_Allocators)->RangeMultiplier(8)->Range(64, 4 << 20)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

constexpr uint32_t handleCount = 1 << 20;
constexpr size_t lookupsPerBatch = 4096;

// 1M live buffers with a 16-byte payload in layer 0, the same handles as
// keys of an unordered_map to the same payloads, and a shuffled order of
// lookups; each lookup reads the payload's first word.
struct LookupFixture {
    LookupFixture() {
        IQVRLayeredResourceTable& table = *services().table;
        const QVRLayerPayloadSize size = {QVRLayeredResourceType_Buffer, 16};
        table.attachLayer(0, 1, &size);
        handles.reserve(handleCount);
        for (uint32_t i = 0; i < handleCount; ++i) {
            const QVRResourceHandle handle = table.createResource(QVRLayeredResourceType_Buffer, 1);
            *static_cast<uint32_t*>(table.getResourcePayload(handle, QVRLayeredResourceType_Buffer, 0)) = i;
            handles.push_back(handle);
        }
        std::shuffle(handles.begin(), handles.end(), std::mt19937(7));
        // Filled after the payloads exist, as a map kept beside them would
        // be: its nodes do not sit next to the payloads they point to.
        map.reserve(handleCount);
        for (QVRResourceHandle handle : handles)
            map.emplace(handle, table.getResourcePayload(handle, QVRLayeredResourceType_Buffer, 0));
        std::shuffle(handles.begin(), handles.end(), std::mt19937(11));
    }
    std::vector<QVRResourceHandle> handles;
    std::unordered_map<QVRResourceHandle, void*> map;
};

LookupFixture& lookups() {
    static LookupFixture fixture;
    return fixture;
}

void BM_TableLookup(benchmark::State& state) {
    const LookupFixture& fixture = lookups();
    const IQVRLayeredResourceTable& table = *services().table;
    size_t next = (static_cast<size_t>(state.thread_index()) * 104729) % handleCount;
    double tableTime = 0, mapTime = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        const size_t start = next;
        const auto t0 = Clock::now();
        for (size_t i = 0; i < lookupsPerBatch; ++i) {
            const QVRResourceHandle handle = fixture.handles[(start + i) % handleCount];
            sum += *static_cast<uint32_t*>(table.getResourcePayload(handle, QVRLayeredResourceType_Buffer, 0));
        }
        const auto t1 = Clock::now();
        // Another window of handles: the table's pass left its payloads in
        // the cache.
        const size_t mapStart = start + handleCount / 2;
        for (size_t i = 0; i < lookupsPerBatch; ++i) {
            const QVRResourceHandle handle = fixture.handles[(mapStart + i) % handleCount];
            sum += *static_cast<uint32_t*>(fixture.map.find(handle)->second);
        }
        const auto t2 = Clock::now();
        next = (start + lookupsPerBatch) % handleCount;
        tableTime += seconds(t0, t1);
        mapTime += seconds(t1, t2);
    }
    benchmark::DoNotOptimize(sum);
    const double count = double(state.iterations()) * lookupsPerBatch;
    state.counters["table_ns"] = benchmark::Counter(tableTime / count * 1e9, benchmark::Counter::kAvgThreads);
    state.counters["map_ns"] = benchmark::Counter(mapTime / count * 1e9, benchmark::Counter::kAvgThreads);
    state.counters["map/table"] = benchmark::Counter(mapTime / tableTime, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_TableLookup)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Hash64(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> data(size);
    std::mt19937 random(3);
    for (auto& byte : data)
        byte = static_cast<unsigned char>(random());
    const IQVRHasher& hasher = *services().hasher;
    constexpr int hashesPerBatch = 256;
    double serviceTime = 0, directTime = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < hashesPerBatch; ++i) {
            data[0] = static_cast<unsigned char>(i);
            sum += hasher.hashBuffer64(data.data(), size);
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < hashesPerBatch; ++i) {
            data[0] = static_cast<unsigned char>(i);
            sum += XXH3_64bits(data.data(), size);
        }
        const auto t2 = Clock::now();
        serviceTime += seconds(t0, t1);
        directTime += seconds(t1, t2);
    }
    benchmark::DoNotOptimize(sum);
    const double count = double(state.iterations()) * hashesPerBatch;
    state.counters["service_ns"] = serviceTime / count * 1e9;
    state.counters["direct_ns"] = directTime / count * 1e9;
    state.counters["direct/service"] = directTime / serviceTime;
}
BENCHMARK(BM_Hash64)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);


// Commands recorded into one list; the sorter and std::stable_sort (by key,
// on a copy of the same entries) order them in the same iteration.
void BM_SortCommands(benchmark::State& state) {
    IQVRRenderer& renderer = *services().renderer;
    const auto* sorter = acquire<IQVRCommandSorter>("IQVRCommandSorter");
    const auto count = static_cast<uint32_t>(state.range(0));
    const bool equalKeys = state.range(1) != 0;
    QVRCommandList* list = nullptr;
    renderer.createCommandLists(1, &list);
    std::mt19937_64 random(11);
    for (uint32_t i = 0; i < count; ++i)
        list->present(list->userData, equalKeys ? 0 : random());
    std::vector<QVRCommandEntry> entries;
    const QVRCommandChunks* chunks = list->getCommandChunks(list->userData);
    for (uint32_t c = 0; c < chunks->chunkCount; ++c)
        entries.insert(entries.end(), chunks->chunks[c].entries, chunks->chunks[c].entries + chunks->chunks[c].count);
    uint32_t sizes[2] = {};
    sorter->getSortScratchSize(1, &list, sizes);
    std::vector<uint8_t> scratch(sizes[1]);
    std::vector<QVRCommandEntry> reference;
    double radixTime = 0, stableTime = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(sorter->sortCommands(1, &list, sizes[1], scratch.data()));
        const auto t1 = Clock::now();
        reference = entries;
        std::stable_sort(reference.begin(), reference.end(),
                         [](const QVRCommandEntry& a, const QVRCommandEntry& b) { return a.sortKey < b.sortKey; });
        benchmark::DoNotOptimize(reference.data());
        const auto t2 = Clock::now();
        radixTime += seconds(t0, t1);
        stableTime += seconds(t1, t2);
    }
    renderer.submitAndWait(0, nullptr, 1, &list);
    const double sorts = double(state.iterations());
    state.counters["radix_us"] = radixTime / sorts * 1e6;
    state.counters["stable_sort_us"] = stableTime / sorts * 1e6;
    state.counters["stable_sort/radix"] = stableTime / radixTime;
}
BENCHMARK(BM_SortCommands)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->ArgNames({"commands", "equal_keys"})
    ->Unit(benchmark::kMillisecond);

double threadSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// A reference hand-over: post a request to a waiting thread and wait for
// its answer.
class RoundTrip {
public:
    RoundTrip() : worker_([this] { serve(); }) {}
    ~RoundTrip() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    void once() {
        std::unique_lock lock(mutex_);
        ++posted_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return answered_ == posted_; });
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || answered_ != posted_; });
            if (stop_)
                return;
            answered_ = posted_;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t posted_ = 0, answered_ = 0;
    bool stop_ = false;
    std::thread worker_;
};

// One submission of one command list holding one command, on a device that
// finishes at once, from submit to state 4.
void BM_SubmitToComplete(benchmark::State& state) {
    IQVRRenderer& renderer = *services().renderer;
    korvalith::render::test::FakeQvrDevice device;
    device.setAutoComplete(true);
    constexpr uint32_t deviceSlot = 7; // the lookup benchmark owns layer 0
    renderer.registerDevice(deviceSlot, device.device());
    RoundTrip roundTrip;
    double submitTime = 0, roundTripTime = 0, threadTime = 0;
    clockid_t completionClock{};
    for (auto _ : state) {
        QVRCommandList* list = nullptr;
        renderer.createCommandLists(1, &list);
        list->present(list->userData, 0);
        const bool timed = device.executingThreadClock(completionClock);
        const double cpu0 = timed ? threadSeconds(completionClock) : 0;
        const auto t0 = Clock::now();
        renderer.waitSubmission(renderer.submit(0, nullptr, 1, &list), QVRSubmissionState_Complete);
        const auto t1 = Clock::now();
        if (timed)
            threadTime += threadSeconds(completionClock) - cpu0;
        roundTrip.once();
        const auto t2 = Clock::now();
        submitTime += seconds(t0, t1);
        roundTripTime += seconds(t1, t2);
    }
    renderer.unregisterDevice(deviceSlot);
    const double runs = double(state.iterations());
    state.counters["submit_us"] = submitTime / runs * 1e6;
    state.counters["round_trip_us"] = roundTripTime / runs * 1e6;
    state.counters["completion_cpu_us"] = threadTime / runs * 1e6;
    state.counters["submit/round_trip"] = submitTime / roundTripTime;
    state.counters["completion_cpu/submit"] = threadTime / submitTime;
}
BENCHMARK(BM_SubmitToComplete)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
