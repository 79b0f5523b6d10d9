// The linker's exported interface driven from several threads at once, as
// the framework's render threads and its package loading do: handles of
// shared contexts pushing packages, assemblies and files, editing and
// linking; and render threads that link, make an engine handle from the
// binary, take the previous handle's results through the cache mapping and
// render on one shared CPU engine context. Bounded in count; the
// ThreadSanitizer tree runs it as well.
#include "korvalith/engine_api.h"
#include "korvalith/linker_api.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/assembly_writer.h"
#include "tests/support/package_fixture.h"
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <vector>

namespace korvalith::testing {
namespace {

// Each test hands this to one Watchdog, built before its threads start and alive to the end of the
// test body, so the limit covers all cycles and the joins together, not a single call.
constexpr auto kDeadlockLimit = std::chrono::seconds(60);
constexpr uint32_t kMappedUnit = 1; // push user value: the unit takes part in the cache mapping

// Grey and colour uniform nodes of 32 x 32 pixels with inline values, an
// image output on each, and a float input the mapping compares.
Bytes renderableAssembly(float grey) {
    // The two fives are the base-2 logarithms of width and height: 1 << 5 = 32 pixels each way.
    auto node = [](uint32_t kind, std::initializer_list<uint32_t> values) {
        return NodeSpec{kind | 5u << 8 | 5u << 12 | 1u << 24, words(values)};
    };
    GraphSpec graph;
    graph.states = {StateSpec{0,
                              0xFFFFFFFF,
                              {node(12, {f32Bits(grey)}),
                               node(13, {f32Bits(0.25f), f32Bits(0.5f), f32Bits(0.75f), f32Bits(1.0f)})}}};
    // The output ids are 1 and 2, while the last value picks the node, 0 or 1. relinkAndRender
    // fetches the outputs by position, so a new output here needs its loop extended.
    graph.outputs = {{1, imageOutput(12), 0}, {2, imageOutput(0), 1}};
    // The input value is the same for every grey, so assemblies made with different levels differ
    // only in the first node's colour.
    graph.inputs = {{3, KorvalithIOType_Float, {f32Bits(0.5f)}}};
    return writeAssembly(AssemblySpec{9, 0, {graph}});
}

// The counters are atomic because the callbacks run for handles that several threads drive at the
// same time.
struct ArchiveCounts {
    std::atomic<uint64_t> xml{0}, assemblies{0}, extras{0}, messages{0};
};
// The callback signatures have no user pointer, so the counters are reached through this global.
// The callbacks dereference it unchecked: it must be set before the first push and stay set until
// the last thread has been joined.
ArchiveCounts* archiveCounts = nullptr;

void countXml(KorvalithLinkerHandle_*, const uint16_t*, const char*) { ++archiveCounts->xml; }
void countAssembly(KorvalithLinkerHandle_*, const uint16_t*, const void*, uint64_t) { ++archiveCounts->assemblies; }
void countExtra(KorvalithLinkerHandle_*, const uint16_t*, const void*, uint64_t) { ++archiveCounts->extras; }
void countMessage(KorvalithLinkerHandle_*, uint32_t, const char*) { ++archiveCounts->messages; }

KorvalithLinkerContext_* makeLinkerContext() {
    KorvalithLinkerContext_* context = nullptr;
    // The checks here are EXPECT and not ASSERT because a fatal assertion needs a function that
    // returns void.
    EXPECT_EQ(korvalithLinkerContextInit(&context, KorvalithLinkerApiVersion_Current, KorvalithEngineID_sse2), 0u);
    // The cast to the common function type removes the compiler's signature check, so each
    // function passed below must match by hand what its callback type is called with.
    auto set = [context](KorvalithLinkerCallbackType type, auto function) {
        EXPECT_EQ(korvalithLinkerContextSetCallback(context, type, reinterpret_cast<KorvalithLinkerCallbackFn>(function)),
                  0u);
    };
    set(KorvalithLinkerCallbackType_ArchiveXml, countXml);
    set(KorvalithLinkerCallbackType_ArchiveAssembly, countAssembly);
    set(KorvalithLinkerCallbackType_ArchiveExtra, countExtra);
    set(KorvalithLinkerCallbackType_Message, countMessage);
    return context;
}

// The descriptor lives only for this call and points into the caller's bytes. The code is returned
// unchecked so that worker threads can count a failure instead of asserting.
KorvalithLinkerErrorCode pushMemory(KorvalithLinkerHandle_* handle, const Bytes& bytes, uint32_t userValue) {
    const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, bytes.data(), bytes.size(),
                                               userValue};
    return korvalithLinkerHandlePushAssemblyEx(handle, &desc);
}

// Four threads share two contexts by t % 2: threads 0 and 2 use the first, 1 and 3 the second. A
// handle stays with one thread; the contexts, the source bytes and the counters are what they
// share.
TEST(LinkerStressTest, HandlesOfSharedContextsPushEditAndLinkFromSeveralThreads) {
    constexpr int kThreads = 4, kCycles = 30;
    // One entry for each archive callback: the XML, the assembly and an extra file. The ids in the
    // package, the memory assembly and the file are all different, so selecting by id below is
    // unambiguous.
    const Bytes package = makePackage({{"assemblies/content/0000/desc.xml", Bytes{'<', 'g', '/', '>'}},
                                       {"assemblies/content/0000/graph.kvxasm", simpleAssembly({1, 2}, {3})},
                                       {"assemblies/content/0000/icon.png", Bytes(300, 7)}},
                                      {"-m0=BCJ", "-m1=LZMA2"});
    ASSERT_FALSE(package.empty());
    const Bytes assembly = simpleAssembly({10}, {11});
    TempDir directory;
    const std::string file = directory.write("graph.kvxasm", simpleAssembly({20}, {21}));
    ArchiveCounts counts;
    archiveCounts = &counts;
    KorvalithLinkerContext_* contexts[2] = {makeLinkerContext(), makeLinkerContext()};

    Watchdog watchdog(kDeadlockLimit, "linker handles pushing and linking from several threads");
    // Every check adds 0 or 1 to this count, and the main thread asserts on the total after the
    // joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread may still be
        // starting. The rest is captured by reference, which holds because the threads are joined
        // before those locals end.
        threads.emplace_back([&, t] {
            KorvalithLinkerHandle_* handle = nullptr;
            for (int i = 0; i < kCycles; ++i) {
                // A handle is made in the first cycle and again after each release; in the other
                // cycles the old one is reused, so pushes and edits also run on a handle that has
                // linked before.
                if (handle == nullptr && korvalithLinkerHandleInit(&handle, contexts[t % 2]) != 0) {
                    ++failures;
                    return;
                }
                failures += pushMemory(handle, package, kMappedUnit) != 0;
                failures += pushMemory(handle, assembly, 0) != 0;
                failures += korvalithLinkerHandlePushAssemblyFileA(handle, file.c_str()) != 0;
                // Only outputs 1 and 10 are linked.
                failures += korvalithLinkerHandleSelectOutputs(handle, KorvalithLinkerSelect_Clear, 0) != 0;
                failures += korvalithLinkerHandleSelectOutputs(handle, KorvalithLinkerSelect_Add, 1) != 0;
                failures += korvalithLinkerHandleSelectOutputs(handle, KorvalithLinkerSelect_Add, 10) != 0;
                const void* binary = nullptr;
                uint64_t size = 0;
                // The link runs before size is read, as || evaluates left to right; size is then
                // reused for the mapping.
                failures += korvalithLinkerHandleLink(handle, &binary, &size) != 0 || size == 0;
                const KorvalithCacheMapping_* mapping = nullptr;
                failures += korvalithLinkerHandleGetCacheMapping(handle, &mapping, &size, nullptr) != 0;
                KorvalithLinkerMetrics metrics{};
                failures += korvalithLinkerHandleGetMetrics(handle, &metrics) != 0;
                // Releases fall at i = 6, 13, 20 and 27, so the handle made at i = 28 outlives the
                // loop and is released after it.
                if (i % 7 == 6) {
                    failures += korvalithLinkerHandleRelease(handle) != 0;
                    handle = nullptr;
                }
            }
            if (handle != nullptr) failures += korvalithLinkerHandleRelease(handle) != 0;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads x 30 cycles push the package once each, so every kind is counted 120 times; the
    // memory assembly and the file must add nothing.
    EXPECT_EQ(counts.xml.load(), uint64_t(kThreads * kCycles));
    EXPECT_EQ(counts.assemblies.load(), uint64_t(kThreads * kCycles));
    EXPECT_EQ(counts.extras.load(), uint64_t(kThreads * kCycles));
    // Contexts go after all their handles, and the global is cleared last, before counts leaves
    // scope.
    for (KorvalithLinkerContext_* context : contexts) EXPECT_EQ(korvalithLinkerContextRelease(context), 0u);
    archiveCounts = nullptr;
}

// What one render thread keeps between links: the engine handle of the last
// link, the binary it was made from and the mapping written with it.
struct RenderThreadState {
    KorvalithHandle_* handle = nullptr;
    // Replaced only after the handle made from it has been released.
    AlignedBytes binary;
    // Empty until the first link succeeds; afterwards it is the previous mapping that the next one
    // is compared with.
    Bytes mapping;
};

// Links what was pushed, makes an engine handle, takes the previous
// handle's results over and renders both outputs; false on any failure.
bool relinkAndRender(KorvalithLinkerHandle_* linker, KorvalithContext_* engine, RenderThreadState& state) {
    const void* data = nullptr;
    uint64_t size = 0;
    // The early returns up to the engine handle's creation leave state untouched, so it still owns
    // the previous handle and the thread can release it at its end.
    if (korvalithLinkerHandleLink(linker, &data, &size) != 0 || size == 0) return false;
    // The engine handle is made from this copy, not from the linker's memory, so it does not
    // depend on what the next link does there.
    AlignedBytes binary(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size_t(size)));
    const KorvalithCacheMapping_* mapping = nullptr;
    const auto* previous =
        state.mapping.empty() ? nullptr : reinterpret_cast<const KorvalithCacheMapping_*>(state.mapping.data());
    if (korvalithLinkerHandleGetCacheMapping(linker, &mapping, &size, previous) != 0) return false;
    const auto* mappingBytes = reinterpret_cast<const uint8_t*>(mapping);
    // size now holds the mapping's length, no longer the binary's.
    Bytes mappingCopy(mappingBytes, mappingBytes + size);

    KorvalithHandle_* handle = nullptr;
    if (korvalithHandleInit(&handle, engine, binary.data(), binary.size(), nullptr) != 0) return false;
    bool ok = true;
    // The transfer needs both handles alive, so the old one is released only after it. The first
    // link has no previous handle and skips this.
    if (state.handle != nullptr) {
        ok &= korvalithHandleTransferCache(handle, state.handle, mapping) == 0;
        ok &= korvalithHandleRelease(state.handle) == 0;
    }
    // The assignment frees the old binary and mapping, so it must follow the release above. From
    // here state owns the new handle, even if rendering fails.
    state = {handle, std::move(binary), std::move(mappingCopy)};
    ok &= korvalithHandlePushOutputs(handle, 0, nullptr, 0, 1) == 0;
    ok &= korvalithHandleStart(handle, 0) == 0;
    for (uint32_t output : {0u, 1u}) {
        KorvalithTexture_ texture{};
        ok &= korvalithHandleGetOutputs(handle, 0, output, 1, &texture) == 0;
        korvalithContextTextureRelease(engine, &texture);
    }
    return ok;
}

// Here each thread has its own linker context and handle; only the engine context and the
// read-only assemblies are shared.
TEST(LinkerStressTest, RenderThreadsRelinkAndHandTheirCacheOverOnOneEngineContext) {
    constexpr int kThreads = 3, kCycles = 20;
    KorvalithContext_* engine = nullptr;
    ASSERT_EQ(korvalithContextInitImpl(&engine, nullptr, KorvalithApiVersion_Current, 0), 0u);
    std::vector<Bytes> assemblies;
    // The grey levels are 0, 0.2, 0.4 and 0.6.
    for (int level = 0; level < 4; ++level) assemblies.push_back(renderableAssembly(0.2f * float(level)));

    Watchdog watchdog(kDeadlockLimit, "render threads relinking on one engine context");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            KorvalithLinkerContext_* context = nullptr;
            KorvalithLinkerHandle_* linker = nullptr;
            if (korvalithLinkerContextInit(&context, KorvalithLinkerApiVersion_Current, KorvalithEngineID_sse2) != 0 ||
                korvalithLinkerHandleInit(&linker, context) != 0) {
                ++failures;
                return;
            }
            RenderThreadState state;
            for (int i = 0; i < kCycles; ++i) {
                // Thread 1 starts at level 1 and wraps after level 3. Consecutive cycles push
                // different greys, so the grey node changes on each relink while the colour node
                // stays the same.
                failures += pushMemory(linker, assemblies[(i + t) % assemblies.size()], kMappedUnit) != 0;
                failures += !relinkAndRender(linker, engine, state);
            }
            // The last engine handle goes before the shared engine context, which the main thread
            // releases after the joins.
            if (state.handle != nullptr) failures += korvalithHandleRelease(state.handle) != 0;
            korvalithLinkerHandleRelease(linker);
            korvalithLinkerContextRelease(context);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(korvalithContextRelease(engine), 0u);
}

} // namespace
} // namespace korvalith::testing
