// The engine binding: binding a library by name, the hard-resource block,
// options before the first link, and the callbacks the engine calls.
#include "framework/engine/dyn_load.h"
#include "framework/engine/engine.h"
#include "framework/engine/engine_callbacks.h"
#include "tests/framework/installed_callbacks.h"
#include "tests/framework/render/render_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Vantorel {
namespace {

using Details::DynLoad;
using Details::Engine;
using namespace fixtures;

TEST(DynLoadTest, BindsTheTwentySevenNamesInTableOrder) {
    EXPECT_STREQ(DynLoad::mFuncNames[DynLoad::GetCurrentVersionImpl], "korvalithGetCurrentVersionImpl");
    EXPECT_STREQ(DynLoad::mFuncNames[DynLoad::HandleSwitchHard], "korvalithHandleSwitchHard");
    EXPECT_STREQ(DynLoad::mFuncNames[DynLoad::HandleSetMaxNodeSize], "korvalithHandleSetMaxNodeSize");
    EXPECT_EQ(size_t(DynLoad::Count), 27u);

    DynLoad table;
    EXPECT_FALSE(table.isBound());
    EXPECT_FALSE(table.switchLibrary(nullptr));
    ASSERT_TRUE(table.switchLibrary(stubEngineLibrary("stub_engine")));
    // Walks the whole table, so a name that did not resolve is reported by its row number.
    for (size_t row = 0; row < DynLoad::Count; ++row) EXPECT_NE(table[DynLoad::Functions(row)], nullptr) << row;
    EXPECT_EQ(table.version().interfaceVersion, 0x1000Au);
    EXPECT_EQ(table.version().engineId, uint32_t(KorvalithEngineID_sse2));
}

// The steps share one table and depend on their order: a good bind first, then two refusals that
// must leave it intact, and last the null switch that clears it.
TEST(DynLoadTest, RefusesALibraryLackingAnyNameOrTooOld) {
    DynLoad table;
    ASSERT_TRUE(table.switchLibrary(stubEngineLibrary("stub_engine")));
    // Kept to show that a refused switch leaves the earlier entries in place instead of a
    // half-filled table.
    const DynLoad::Entry bound = table[DynLoad::HandleStart];
    // A name never called by the framework is required all the same.
    EXPECT_FALSE(table.switchLibrary(stubEngineLibrary("stub_engine_no_sync_get_label")));
    EXPECT_EQ(table[DynLoad::HandleStart], bound);
    // Interface 0x10008 is below the minimum 0x10009.
    EXPECT_FALSE(table.switchLibrary(stubEngineLibrary("stub_engine_old")));
    EXPECT_EQ(table.version().interfaceVersion, 0x1000Au);
    // A null library empties the table.
    EXPECT_FALSE(table.switchLibrary(nullptr));
    // Both a refusal and a null library return false, but only the null one drops the entries, so
    // the return value alone does not tell whether the table is still bound.
    EXPECT_EQ(table[DynLoad::HandleStart], nullptr);
}

TEST(DynLoadTest, AcceptsTheRealCpuEngine) {
    DynLoad table;
    ASSERT_TRUE(table.switchLibrary(cpuEngineLibrary()));
    // The interface version may be newer than the minimum, while the binary format version has to
    // match exactly.
    EXPECT_GE(table.version().interfaceVersion, DynLoad::kMinimumInterfaceVersion);
    EXPECT_EQ(table.version().formatVersion, uint32_t(KorvalithBinaryFormatVersion));
}

TEST(EngineBindingTest, HardResourcesFollowTheOptions) {
    struct Case {
        size_t cores;
        // Index of the first worker expected to be disabled. With 4 cores, workers 0 to 3 stay
        // enabled and the rest are disabled; 0 cores still leaves one worker, and 40 is capped at
        // 32.
        size_t firstDisabled;
    } cases[] = {{0, 1}, {1, 1}, {4, 4}, {32, 32}, {40, 32}};
    for (const Case& c : cases) {
        RenderOptions options;
        options.mCoresCount = c.cores;
        options.mMemoryBudget = 0x20000000;
        KorvalithHardResources_ block;
        // The non-zero fill exposes any checked field that fillHardResources() leaves unwritten:
        // suspend, for instance, would not read 0.
        std::memset(&block, 0xAB, sizeof block);
        Engine::fillHardResources(block, options);
        // Both budgets are the option plus 0x4000: 0x20000000 + 0x4000 = 0x20004000.
        EXPECT_EQ(block.cpuBudget, 0x20004000u);
        EXPECT_EQ(block.gpuBudget, 0x20004000u);
        EXPECT_EQ(block.suspend, 0);
        for (size_t worker = 0; worker < KorvalithMaxWorkers; ++worker)
            EXPECT_EQ(block.workerDisabled[worker], worker >= c.firstDisabled ? 1 : 0) << c.cores << " " << worker;
        EXPECT_EQ(block.reserved2[0], 0);
    }
    KorvalithHardResources_ block;
    Engine::fillHardResources(block, RenderOptions{0, 1, 15});
    EXPECT_EQ(block.cpuBudget, 0x4000u); // never 0, which would mean unlimited
}

TEST(EngineBindingTest, OptionsBeforeTheFirstLinkAreKeptForTheHandle) {
    void* library = stubEngineLibrary("stub_engine");
    StubEngineLog& log = stubLog(library);
    // The log is reached through the library, not through this engine, so earlier counts are
    // cleared before the zero checks below can mean anything.
    log = StubEngineLog{};
    Engine engine(testOptions(), library);
    EXPECT_TRUE(engine.isBound());
    RenderOptions options = testOptions();
    options.mMaxNodeSize = 10;
    EXPECT_TRUE(engine.setOptions(options));
    // The new options were accepted, yet no switch reached the stub, because there is no handle to
    // apply them to.
    EXPECT_EQ(log.switches, 0u);
    EXPECT_EQ(engine.handle(), nullptr);
    engine.stop(); // without a handle: nothing reaches the engine
    EXPECT_EQ(log.stops, 0u);
    // The stop request is still counted by the binding even though the engine never saw it.
    EXPECT_EQ(engine.stopCount(), 1u);
}

TEST(EngineBindingTest, AnUnboundBindingAnswersEveryCallWithoutCallingAnything) {
    Engine engine(testOptions(), stubEngineLibrary("stub_engine_old"));
    EXPECT_FALSE(engine.isBound());
    EXPECT_EQ(engine.getVersion().interfaceVersion, 0u);
    // The fallback depends on the function's result: a status call gives kUnbound, a call
    // returning a pointer gives null.
    EXPECT_EQ(engine.call<DynLoad::HandleStart>(static_cast<KorvalithHandle_*>(nullptr), 0u), Engine::kUnbound);
    EXPECT_EQ(engine.call<DynLoad::HandleGetParentContext>(static_cast<KorvalithHandle_*>(nullptr)), nullptr);
}

// Records the render-cache calls the engine's cache callback makes.
struct CacheRecorder : GlobalCallbacks {
    unsigned int getEnabledMask() const override { return Enabled_RenderCache; }
    // Copies the bytes so that a later fetch can return them after the caller's buffer has
    // changed. There is one slot whatever the key, and each evict overwrites it.
    void renderCacheEvict(unsigned long long key, const void* data, size_t size) override {
        calls.push_back({'e', key, size});
        kept.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    }
    // Copies no more than the shorter of the request and the kept data; with 3 bytes kept, a
    // request for 8 would leave the last 5 untouched.
    void renderCacheFetch(unsigned long long key, void* data, size_t size) override {
        calls.push_back({'f', key, size});
        std::memcpy(data, kept.data(), std::min(size, kept.size()));
    }
    // Only records the call; the kept bytes stay, so a fetch after a remove would still find them.
    void renderCacheRemove(unsigned long long key) override { calls.push_back({'r', key, 0}); }

    struct Call {
        char kind;
        unsigned long long key;
        size_t size;
        // Lets the test compare the whole call sequence at once, including order, keys and sizes.
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::vector<uint8_t> kept;
};

TEST(EngineBindingTest, TheCacheCallbackKeysResultsByBindingAndNode) {
    CacheRecorder recorder;
    InstalledCallbacks installed(&recorder);
    Engine engine(testOptions(), nullptr);
    // An engine handle's first word is its user data: the binding.
    struct FakeHandle {
        // Must stay the first member, since the callback reads the binding from the start of the
        // handle.
        Engine* user;
    } handle{&engine};
    auto* engineHandle = reinterpret_cast<KorvalithHandle_*>(&handle);
    // The binding's uid fills the high 32 bits and the node's number the low 32, so equal node
    // numbers in two bindings do not clash. With uid 2, node 77 gives 0x20000004D.
    const unsigned long long key = (static_cast<unsigned long long>(engine.uid()) << 32) | 77;

    uint8_t stored[3] = {1, 2, 3};
    vantorelDetailsEngineCallbackCacheEvict(engineHandle, KorvalithCacheOp_Store, 77, stored, 3);
    uint8_t fetched[3] = {};
    // One call may carry two operations: the fetch has to come before the remove, as the expected
    // sequence below shows.
    vantorelDetailsEngineCallbackCacheEvict(engineHandle, KorvalithCacheOp_Fetch | KorvalithCacheOp_Remove, 77,
                                            fetched, 3);
    vantorelDetailsEngineCallbackCacheEvict(engineHandle, KorvalithCacheOp_Store | KorvalithCacheOp_Remove, 77, stored,
                                            3);
    vantorelDetailsEngineCallbackCacheEvict(engineHandle, KorvalithCacheOp_Remove, 77, nullptr, 0);
    using Call = CacheRecorder::Call;
    // Four callback calls give six records: one for the store, two each for the combined
    // operations, and one for the lone remove, whose size is 0.
    EXPECT_EQ(recorder.calls, (std::vector<Call>{{'e', key, 3}, {'f', key, 3}, {'r', key, 0}, {'e', key, 3},
                                                 {'r', key, 0}, {'r', key, 0}}));
    // The buffer started as zeros, so these values can only have come through the recorder's kept
    // copy.
    EXPECT_EQ(std::vector<uint8_t>(fetched, fetched + 3), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(EngineBindingTest, TheAllocationCallbacksUseTheFrameworkAllocator) {
    void* block = vantorelDetailsEngineCallbackMalloc(100, 64);
    ASSERT_NE(block, nullptr);
    // The second argument of the allocation callback is the alignment, here 64 for a block of 100
    // bytes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    vantorelDetailsEngineCallbackFree(block);
    // A null cell or a null record is left alone by the image callbacks.
    void* cell = nullptr;
    vantorelDetailsEngineCallbackInputImageLock(nullptr, 0, 0, &cell, nullptr);
    vantorelDetailsEngineCallbackInputImageLock(nullptr, 0, 0, nullptr, nullptr);
    vantorelDetailsEngineCallbackInputImageUnlock(nullptr, 0, 0, nullptr);
    EXPECT_EQ(cell, nullptr);
    // Job and output callbacks without a push record are ignored.
    vantorelDetailsEngineCallbackJobCompleted(nullptr, 0);
    // Nothing is asserted after these two calls; the test passes if they return with a null
    // handle.
    vantorelDetailsEngineCallbackOutputCompleted(nullptr, 0, 0);
}

} // namespace
} // namespace Vantorel
