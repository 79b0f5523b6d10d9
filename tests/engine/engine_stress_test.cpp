// A busy host driving the CPU engine through its exported interface from
// several threads: one handle's loop switching resources while another
// handle of the context renders and calls into the first from its
// callbacks; handles made and released from several threads at once;
// labels and output states read while the loop writes them; and a mixed
// host over several contexts. Every render also runs a program node in
// bands of generated code. Each scenario is bounded in count; a watchdog
// turns a deadlock into a failure. The ThreadSanitizer tree runs them too.
#include "korvalith/engine_api.h"
#include "tests/support/engine_binary_builder.h"
#include "tests/support/test_graphs.h"
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace korvalith::testing {
namespace {

// All scenarios make their handles from one cached binary and queue work on them with pushes. A
// start without flags has done that work when it returns, while an own-thread start leaves a loop
// running that must be stopped before the handle is released. Callbacks are set per context and
// find their state through the handle's user data or a global pointer. Threads record failures in
// counters, and the main thread joins them before it reads the totals, then releases handles
// before their context goes.
constexpr auto kDeadlockLimit = std::chrono::seconds(60);

// The blend as a program samples it, transposed, over 16 x 64 pixels: four
// bands of generated code on the workers.
uint32_t addTransposedSample(EngineBinaryBuilder& builder, uint32_t source) {
    FunctionGraphWriter graph;
    const uint32_t position = graph.parameter(8, linker::dyncl::FunctionValueType_Float2);
    graph.sample(linker::dyncl::FunctionNodeType_SampleGrayscale,
                 graph.swizzle(position, 1, linker::dyncl::FunctionValueType_Float2), 0, 1,
                 linker::dyncl::FunctionValueType_Float1);
    const uint32_t greyDescriptor = 0;
    const uint32_t program = addCompiledFunction(builder, graph, {}, 1, {greyDescriptor});
    // The sizes are powers of two: 4 and 6 give 16 x 64 pixels, unlike the 32 x 32 blend that is
    // sampled.
    return addProgramNode(builder, program, false, 4, 6, 0, {source});
}

// Input 1 is the grey level of a; output 10 is blend(a, b), output 11 is a,
// output 12 the value of b, output 13 the blend sampled by a program.
const BuiltBinary& stressGraph() {
    // C++ initialises a local static once even when several threads arrive together, so the first
    // makeHandle calls may race and still share one finished binary.
    static const BuiltBinary binary = [] {
        EngineBinaryBuilder builder;
        const uint32_t a = addUniformFromInput(builder, 1, {0.25f}, false, 5, 5, 0);
        const uint32_t b = addUniform(builder, 0.5f, false, 5);
        BlendNodeSpec blend;
        blend.background = a;
        blend.foreground = b;
        blend.mode = 1;
        blend.log2Width = blend.log2Height = 5;
        blend.opacity = 0.5f;
        const uint32_t mixed = addBlendNode(builder, blend);
        // The tests address outputs by their position in this order and not by id: 0 is output 10,
        // the blend, and 2 is output 12, the value. Moving one of these lines changes what they
        // read.
        builder.addImageOutput(10, mixed, KorvalithPixelFormat_L8);
        builder.addImageOutput(11, a, KorvalithPixelFormat_L16);
        builder.addValueOutput(12, b, KorvalithIOType_Float);
        builder.addImageOutput(13, addTransposedSample(builder, mixed), KorvalithPixelFormat_L16);
        return builder.build();
    }();
    return binary;
}

// Fields other than the CPU budget stay zero, so budgetOf(0) is an all-zero record.
KorvalithHardResources_ budgetOf(uint64_t cpuBytes) {
    KorvalithHardResources_ resources{};
    resources.cpuBudget = cpuBytes;
    return resources;
}

// Owns one context for a scope. The constructor can only use a non-fatal check, so after a failed
// init context stays null and the destructor skips the release. Handles must be released before
// the scope ends.
struct EngineContext {
    EngineContext() { EXPECT_EQ(korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0), 0u); }
    ~EngineContext() {
        if (context != nullptr) {
            EXPECT_EQ(korvalithContextRelease(context), 0u);
        }
    }
    // A copy would release the same context a second time.
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    void setCallback(uint32_t slot, auto function) {
        // The cast hides the function's type from the compiler, so the caller must pair each slot
        // with a function of the signature that slot expects.
        EXPECT_EQ(korvalithContextSetCallback(context, slot, reinterpret_cast<KorvalithCallbackFn>(function)), 0u);
    }

    KorvalithContext_* context = nullptr;
};

KorvalithHandle_* makeHandle(KorvalithContext_* context) {
    // The binary is static and outlives every handle, so its bytes stay valid whether or not the
    // engine copies them.
    const BuiltBinary& binary = stressGraph();
    KorvalithHandle_* handle = nullptr;
    const KorvalithErrorCode code =
        korvalithHandleInit(&handle, context, binary.bytes.data(), binary.bytes.size(), nullptr);
    return code == 0 ? handle : nullptr;
}

// Takes an image output when it is ready and gives its pixels back.
void takeImage(KorvalithHandle_* handle, uint32_t output) {
    KorvalithTexture_ texture{};
    // An output that is not ready is an ordinary answer, so an error is ignored and there is
    // nothing to give back. The texture goes back through the handle's parent context, which
    // spares callers from passing it.
    if (korvalithHandleGetOutputs(handle, 0, output, 1, &texture) == 0)
        korvalithContextTextureRelease(korvalithHandleGetParentContext(handle), &texture);
}

// --- A switch on one handle while another handle's callbacks call into it ---

struct CrossCalls {
    KorvalithHandle_* switched = nullptr; // renders on its own thread
    std::atomic<uint64_t> calls{0};
};

// The rendering handle's OutputCompleted: queries the switched handle,
// pushes work to it and switches it (asynchronously, and synchronously
// with a delay). The switched handle has no user data.
void callIntoSwitchedHandle(KorvalithHandle_* handle, uint32_t output, uint64_t jobUserValue) {
    void* data = nullptr;
    korvalithHandleGetUserData(handle, &data);
    auto* cross = static_cast<CrossCalls*>(data);
    // The callback slot belongs to the context, so the switched handle's own completions arrive
    // here too. Their null user data stops them, which keeps that handle from pushing work to
    // itself without end. The output test leaves one counted call per render.
    if (cross == nullptr || output != 0) return;
    KorvalithHandle_* switched = cross->switched;
    uint32_t state = 0;
    korvalithHandleGetState(switched, nullptr, &state);
    KorvalithOutputDesc desc{};
    korvalithHandleGetOutputDesc(switched, 0, &desc);
    korvalithHandlePushOutputs(switched, 0, nullptr, 0, jobUserValue);
    korvalithHandleSyncSetLabel(switched, jobUserValue);
    const KorvalithHardResources_ tight = budgetOf(4 << 10);
    // The count before the increment picks the case: over 150 renders, 50 calls make the first
    // kind of switch, 50 the second and 50 none.
    switch (cross->calls++ % 3) {
    case 0: korvalithHandleSwitchHard(switched, 1, &tight, nullptr, 0); break;
    case 1: korvalithHandleSwitchHard(switched, 0, nullptr, &tight, 300); break;
    default: break;
    }
}

TEST(EngineStressTest, SwitchesRaceCallbacksThatCallIntoTheSwitchedHandle) {
    constexpr int kRounds = 150;
    Watchdog watchdog(kDeadlockLimit, "switches racing callbacks into the switched handle");
    EngineContext engine;
    engine.setCallback(KorvalithCallbackSlot_OutputCompleted, callIntoSwitchedHandle);
    CrossCalls cross;
    cross.switched = makeHandle(engine.context);
    KorvalithHandle_* rendering = makeHandle(engine.context);
    ASSERT_NE(cross.switched, nullptr);
    ASSERT_NE(rendering, nullptr);
    // Only the rendering handle gets user data; the callback relies on this to tell the two
    // handles apart.
    ASSERT_EQ(korvalithHandleSetUserData(rendering, &cross), 0u);
    ASSERT_EQ(korvalithHandleStart(cross.switched, KorvalithStartFlag_OwnThread | KorvalithStartFlag_KeepAlive), 0u);

    std::thread switcher([&] {
        for (int i = 0; i < kRounds; ++i) {
            const KorvalithHardResources_ now = budgetOf(i % 2 ? 4 << 10 : 0), later = budgetOf(0);
            // Round 0 passes a zero budget with a delay of 200, round 1 a budget of 4096 bytes
            // without delay, and only every fourth round is delayed. The result is not checked,
            // because switches from the callbacks may overlap this one.
            korvalithHandleSwitchHard(cross.switched, i % 2, &now, &later, i % 4 == 0 ? 200 : 0);
            korvalithHandlePushOutputs(cross.switched, 0, nullptr, 0, uint64_t(i));
        }
    });
    int rendered = 0;
    for (int i = 0; i < kRounds; ++i) {
        // A failure leaves the loop instead of the function: returning while switcher is still
        // joinable would terminate the process. The count of finished rounds reports it after the
        // join.
        if (korvalithHandlePushOutputs(rendering, 0, nullptr, 0, uint64_t(i)) != 0) break;
        if (korvalithHandleStart(rendering, 0) != 0) break;
        takeImage(rendering, 0);
        ++rendered;
    }
    switcher.join();
    EXPECT_EQ(rendered, kRounds);
    // This equality needs each start without flags to have delivered its callbacks before it
    // returned, as nothing else waits for them.
    EXPECT_EQ(cross.calls.load(), uint64_t(kRounds));
    EXPECT_EQ(korvalithHandleStop(cross.switched, 0), 0u);
    // The rendering handle goes first because its callbacks reach into the switched one.
    EXPECT_EQ(korvalithHandleRelease(rendering), 0u);
    EXPECT_EQ(korvalithHandleRelease(cross.switched), 0u);
}

// --- Handles made and released from several threads ---

TEST(EngineStressTest, HandlesOfOneContextComeAndGoFromSeveralThreads) {
    constexpr int kThreads = 4, kCycles = 400;
    Watchdog watchdog(kDeadlockLimit, "handles made and released from several threads");
    EngineContext engine;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. What is
        // captured by reference lives until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCycles; ++i) {
                KorvalithHandle_* handle = makeHandle(engine.context);
                if (handle == nullptr) {
                    ++failures;
                    continue;
                }
                // One cycle in eight renders, shifted per thread so they do not all render
                // together: thread 0 at cycles 0 and 8, thread 1 at 7 and 15. That makes 50
                // renders per thread.
                if ((i + t) % 8 == 0) {
                    if (korvalithHandlePushOutputs(handle, 0, nullptr, 0, 1) != 0 ||
                        korvalithHandleStart(handle, 0) != 0)
                        ++failures;
                    takeImage(handle, 0);
                }
                if (korvalithHandleRelease(handle) != 0) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// --- Labels and output states read while the loop writes them ---

TEST(EngineStressTest, LabelsAndOutputStatesAreReadWhileTheLoopWritesThem) {
    constexpr uint64_t kRounds = 200;
    Watchdog watchdog(kDeadlockLimit, "labels and output states read during renders");
    EngineContext engine;
    KorvalithHandle_* handle = makeHandle(engine.context);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(korvalithHandleStart(handle, KorvalithStartFlag_OwnThread | KorvalithStartFlag_KeepAlive), 0u);

    std::atomic<bool> writing{true};
    std::atomic<int> backwards{0}, badStates{0};
    std::thread reader([&] {
        uint64_t last = 0;
        for (uint32_t i = 0; writing.load(); ++i) {
            uint64_t label = 0;
            korvalithHandleSyncGetLabel(handle, &label);
            // The writer queues the labels 1, 2, 3 and so on, so a reader that sees a smaller
            // label than before has caught them out of order.
            if (label < last) ++backwards;
            last = label;
            KorvalithOutputDesc desc{};
            korvalithHandleGetOutputDesc(handle, i % 3, &desc);
            if (desc.state > 3) ++badStates;
        }
    });
    for (uint64_t i = 1; i <= kRounds; ++i) {
        korvalithHandlePushOutputs(handle, 0, nullptr, 0, i);
        // Queued after its push, so the label marks how far the loop has come through the work.
        korvalithHandleSyncSetLabel(handle, i);
        if (i % 3 == 0) takeImage(handle, i % 2);
    }
    // Everything queued before the stop is carried out in its pass.
    EXPECT_EQ(korvalithHandleStop(handle, 0), 0u);
    // The reader is told to end only after the stop, so its reads also overlap the loop's last
    // pass.
    writing = false;
    reader.join();
    uint64_t label = 0;
    EXPECT_EQ(korvalithHandleSyncGetLabel(handle, &label), 0u);
    EXPECT_EQ(label, kRounds);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(badStates.load(), 0);
    EXPECT_EQ(korvalithHandleRelease(handle), 0u);
}

// --- A mixed host over several contexts ---

struct MixedHost {
    KorvalithHandle_* shared = nullptr; // every thread pushes to it and queries it
    std::atomic<uint64_t> outputs{0}, jobs{0};
};
// The callbacks find the counters here, as the handles of this scenario carry no user data. It
// must be set before a render can complete and stay valid until the last handle has stopped.
MixedHost* mixedHost = nullptr;

void countOutput(KorvalithHandle_* handle, uint32_t output, uint64_t) {
    ++mixedHost->outputs;
    // Takes and returns a texture from inside the callback, while other threads may be asking the
    // same handle for images.
    if (output == 1) takeImage(handle, output);
}
void countJob(KorvalithHandle_*, uint64_t) { ++mixedHost->jobs; }

// One host thread's handles and the steps it takes on them at random.
class HostThread {
public:
    // A fixed seed repeats the same random draws in every run; how the threads interleave still
    // varies. The generator and the handle list are used by one thread only, so they need no lock.
    HostThread(KorvalithContext_* context, uint32_t seed) : context_(context), random_(seed) {}

    void run(int steps) {
        for (int i = 0; i < steps; ++i) step();
        finish();
    }
    int failures() const { return failures_; }

private:
    void step() {
        // Without a handle the only possible step is to make one, and the modulo below would
        // divide by zero.
        if (handles_.empty()) return make();
        KorvalithHandle_* handle = handles_[random_() % handles_.size()];
        switch (random_() % 10) {
        case 0: return make();
        case 1: return release(handle);
        case 2: {
            const float level = float(random_() % 256) / 255.0f;
            check(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Float, &level, nullptr));
            check(korvalithHandlePushOutputs(handle, 0, nullptr, 0, random_()));
            return;
        }
        case 3: {
            check(korvalithHandlePushOutputs(handle, 0, nullptr, 0, random_()));
            const KorvalithErrorCode code = korvalithHandleStart(handle, 0);
            // An earlier step may have left this handle running on its own thread, so
            // HandleRunning is a valid answer and not a failure.
            if (code != 0 && code != KorvalithErrorCode_HandleRunning) ++failures_;
            return;
        }
        case 4: {
            check(korvalithHandlePushOutputs(handle, 0, nullptr, 0, random_()));
            const uint32_t flags = KorvalithStartFlag_OwnThread | (random_() % 2 ? KorvalithStartFlag_KeepAlive : 0);
            const KorvalithErrorCode code = korvalithHandleStart(handle, flags);
            if (code != 0 && code != KorvalithErrorCode_HandleRunning) ++failures_;
            return;
        }
        case 5: {
            const KorvalithErrorCode code = korvalithHandleStop(handle, random_() % 2);
            if (code != 0 && code != KorvalithErrorCode_WaitPending) ++failures_;
            return;
        }
        case 6: {
            const KorvalithHardResources_ now = budgetOf(random_() % 2 ? 8 << 10 : 0), later = budgetOf(0);
            const KorvalithErrorCode code =
                korvalithHandleSwitchHard(handle, random_() % 2, &now, &later, random_() % 3 == 0 ? 500 : 0);
            if (code != 0 && code != KorvalithErrorCode_WaitPending) ++failures_;
            return;
        }
        case 7: return query(handle);
        case 8: {
            // The shared handle belongs to the first context, yet host threads of both contexts
            // push to it and query it.
            check(korvalithHandlePushOutputs(mixedHost->shared, 0, nullptr, 0, random_()));
            query(mixedHost->shared);
            return;
        }
        default:
            check(korvalithHandleFlush(handle));
            return;
        }
    }

    void make() {
        // At the cap the step simply does nothing, which bounds the four host threads to twelve
        // handles of their own.
        if (handles_.size() >= 3) return;
        if (KorvalithHandle_* handle = makeHandle(context_)) handles_.push_back(handle);
        else ++failures_;
    }

    // A running handle answers 10 and stays.
    void release(KorvalithHandle_* handle) {
        const KorvalithErrorCode code = korvalithHandleRelease(handle);
        if (code == 0) std::erase(handles_, handle);
        else if (code != KorvalithErrorCode_HandleRunning) ++failures_;
    }

    void query(KorvalithHandle_* handle) {
        uint32_t state = 0;
        uint64_t user = 0, label = 0;
        check(korvalithHandleGetState(handle, &user, &state));
        // Any thread may label the shared handle in between, so the label read back next is not
        // compared with this one.
        check(korvalithHandleSyncSetLabel(handle, random_()));
        check(korvalithHandleSyncGetLabel(handle, &label));
        KorvalithOutputDesc desc{};
        check(korvalithHandleGetOutputDesc(handle, random_() % 3, &desc));
        takeImage(handle, random_() % 2);
        uint32_t value = 0;
        // The result is ignored since the value may not have been produced yet. Position 2 is the
        // graph's float output, which fits the four-byte variable.
        korvalithHandleGetOutputs(handle, KorvalithHandleFlag_Values, 2, 1, &value);
    }

    void finish() {
        for (KorvalithHandle_* handle : handles_) {
            // Stopping first ends any loop still running, so here, unlike in the random steps, the
            // release must succeed at once.
            check(korvalithHandleStop(handle, 0));
            check(korvalithHandleRelease(handle));
        }
        handles_.clear();
    }

    void check(KorvalithErrorCode code) { failures_ += code != 0; }

    KorvalithContext_* context_;
    std::mt19937 random_;
    std::vector<KorvalithHandle_*> handles_;
    int failures_ = 0;
};

TEST(EngineStressTest, AMixedHostOverSeveralContexts) {
    constexpr int kThreadsPerContext = 2, kSteps = 250, kContextCycles = 6;
    Watchdog watchdog(kDeadlockLimit, "a mixed host over several contexts");
    // Declared before the contexts, so it is destroyed after them and its counters outlive
    // anything that could still call back.
    MixedHost host;
    mixedHost = &host;
    EngineContext engines[2];
    for (EngineContext& engine : engines) {
        engine.setCallback(KorvalithCallbackSlot_OutputCompleted, countOutput);
        engine.setCallback(KorvalithCallbackSlot_JobCompleted, countJob);
    }
    host.shared = makeHandle(engines[0].context);
    ASSERT_NE(host.shared, nullptr);
    ASSERT_EQ(korvalithHandleStart(host.shared, KorvalithStartFlag_OwnThread | KorvalithStartFlag_KeepAlive), 0u);

    std::vector<HostThread> hosts;
    // Even t uses the first context and odd t the second. The vector is filled before any thread
    // starts, because the threads hold references to its elements and growth would move them.
    for (int t = 0; t < 2 * kThreadsPerContext; ++t) hosts.emplace_back(engines[t % 2].context, 1000u + t);
    std::atomic<int> contextFailures{0};
    std::vector<std::thread> threads;
    for (HostThread& thread : hosts) threads.emplace_back([&thread] { thread.run(kSteps); });
    // Meanwhile contexts are made, rendered on and released.
    threads.emplace_back([&] {
        for (int i = 0; i < kContextCycles; ++i) {
            KorvalithContext_* context = nullptr;
            // These short-lived contexts get no callbacks, so their renders do not add to the
            // counters of the mixed host.
            if (korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0) != 0) {
                ++contextFailures;
                continue;
            }
            if (KorvalithHandle_* handle = makeHandle(context)) {
                if (korvalithHandlePushOutputs(handle, 0, nullptr, 0, 1) != 0 || korvalithHandleStart(handle, 0) != 0)
                    ++contextFailures;
                takeImage(handle, 0);
                if (korvalithHandleRelease(handle) != 0) ++contextFailures;
            } else {
                ++contextFailures;
            }
            if (korvalithContextRelease(context) != 0) ++contextFailures;
        }
    });
    for (std::thread& thread : threads) thread.join();
    for (const HostThread& thread : hosts) EXPECT_EQ(thread.failures(), 0);
    EXPECT_EQ(contextFailures.load(), 0);
    EXPECT_GT(host.outputs.load(), 0u);
    // Stopped only after the joins, because the host threads push to it until their last step.
    EXPECT_EQ(korvalithHandleStop(host.shared, 0), 0u);
    EXPECT_EQ(korvalithHandleRelease(host.shared), 0u);
    mixedHost = nullptr;
}

} // namespace
} // namespace korvalith::testing
