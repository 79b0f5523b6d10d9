// Commands, the render loop and node scheduling, driven through the engine
// interface against the fake backend.
#include "engine/core/handle.h"
#include "tests/engine/core/handle_test_graphs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <xmmintrin.h>

using namespace korvalith;
using namespace korvalith::testing;
using namespace std::chrono_literals;

namespace {

// The loop's thread writes these under its locks; the tests read them the
// same way while they poll.
uint32_t loopStateOf(KorvalithHandle_* handle) {
    const std::lock_guard lock(handle->loop.commands.mutex);
    return handle->loop.stateWord;
}
// The waiter kind tells a test that another thread's synchronous call has really begun to wait, so
// the test can order its own next call after it.
uint32_t waiterKindOf(KorvalithHandle_* handle) {
    const std::lock_guard lock(handle->loop.commands.mutex);
    return handle->loop.waiterKind;
}
// The limit is read under the context's render lock, not under the command mutex the two helpers
// above take. The delayed-switch tests compare it with the cpuBudget of the block they expect to
// be in force.
uint64_t firstBudgetLimitOf(KorvalithHandle_* handle) {
    const engine::RenderLock shared(*handle->context);
    return handle->caches.budget.limit[0];
}

// The event list has no lock, so the tests here read it only when the loop ran without its own
// thread. A test that polls while a loop thread runs uses the atomic counter instead.
struct Recorder {
    std::vector<std::string> events;
    std::atomic<int> jobsCompleted{0};
} recorder;

void onOutput(KorvalithHandle_*, uint32_t output, uint64_t user) {
    recorder.events.push_back("output " + std::to_string(output) + " job " + std::to_string(user));
}
// The event is appended before the counter goes up, so a poller that sees the new count can rely
// on the event being in the list.
void onJob(KorvalithHandle_*, uint64_t user) {
    recorder.events.push_back("job " + std::to_string(user));
    ++recorder.jobsCompleted;
}
// Profile calls go into the fake backend's own event list and not into the recorder, so that one
// list shows their order relative to the backend's "finish" events.
void onProfile(KorvalithHandle_*, uint64_t, uint32_t phase, uint32_t node) {
    fakeBackend().events.push_back("profile " + std::to_string(phase) + " " + std::to_string(node));
}

int overflowAllocations = 0;
// Command records are recognised by size alone: an allocation of exactly sizeof(HandleCommand)
// counts, and all others are served uncounted. posix_memalign reports failure through its return
// value, which becomes a null pointer here. The alignment must be a power of two and a multiple of
// the pointer size, or the call fails.
void* countingMalloc(uint64_t size, uint64_t alignment) {
    if (size == sizeof(engine::HandleCommand)) ++overflowAllocations;
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}

class RenderLoopTest : public FakeEngineTest {
protected:
    void SetUp() override {
        FakeEngineTest::SetUp();
        // The recorder is a global that outlives each fixture, so what an earlier test recorded
        // has to go before this test compares whole event lists.
        recorder.events.clear();
        recorder.jobsCompleted = 0;
        // The setter takes one generic function type for every slot. The slot decides which
        // signature the engine calls through, so the slot and the function being cast must match;
        // the compiler can't check it.
        korvalithContextSetCallback(context, KorvalithCallbackSlot_OutputCompleted,
                                    reinterpret_cast<KorvalithCallbackFn>(onOutput));
        korvalithContextSetCallback(context, KorvalithCallbackSlot_JobCompleted,
                                    reinterpret_cast<KorvalithCallbackFn>(onJob));
    }

    // a, b uniform; c = blend(a, b); d = blend(c, b). Outputs: 0 on c, 1 on
    // d, 2 on d, 3 value output on a. Input 0 feeds a, input 1 feeds every node.
    BuiltBinary diamond() {
        // Nodes are numbered in the order they are added, which gives a = 0, b = 1, c = 2 and d =
        // 3. The expected evaluation lists and the results of takeOutput rely on these numbers, so
        // adding a node earlier in the graph would shift them.
        EngineBinaryBuilder builder;
        const uint32_t a = addUniform(builder, 0.25f);
        const uint32_t b = addUniform(builder, 0.5f);
        const uint32_t c = addBlend(builder, a, b);
        const uint32_t d = addBlend(builder, c, b);
        // The first argument is the output's UID, while its index follows the order of the calls:
        // UID 10 is output 0 and UID 40 is output 3. The tests pass indices unless they set the
        // ByUid flag.
        builder.addImageOutput(10, c, KorvalithPixelFormat_L8);
        builder.addImageOutput(20, d, KorvalithPixelFormat_L8);
        builder.addImageOutput(30, d, KorvalithPixelFormat_L16);
        builder.addValueOutput(40, a, KorvalithIOType_Float);
        builder.addInput(1, KorvalithIOType_Float, {0}, {a});
        // No node is listed for this input. The unlisted mark makes it count as feeding all of
        // them, which the invalidation test relies on.
        builder.addInput(2, KorvalithIOType_Integer, {0}, {}, /*unlisted=*/true);
        return builder.build();
    }

    // GoogleTest constructs a new fixture for each test, so every test gets its own freshly built
    // binary, ready before SetUp runs.
    BuiltBinary binary = diamond();
};

} // namespace

TEST_F(RenderLoopTest, OutputJobEvaluatesInputsFirstAndReleasesWhatNoJobNeeds) {
    KorvalithHandle_* handle = makeHandle(binary);
    const uint32_t list[] = {1};
    // A push only queues the job. Start without flags returns after the queue has been worked
    // through, so the checks below can read the results without polling.
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, list, 1, 77), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // Output 1 sits on d, which needs c and b, and c in turn needs a and b. Inputs come before
    // their consumers, and b is computed once although two nodes read it.
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"output 1 job 77", "job 77"}));
    // takeOutput gives the number of the node whose result was encoded, here 3 for d, and ~0u when
    // there is no image to take. Taking an image uses it up, so the second call finds nothing.
    EXPECT_EQ(takeOutput(handle, 1), 3u);
    EXPECT_EQ(takeOutput(handle, 1), ~0u); // already taken: 18
    // Every intermediate and the owned output result were released.
    EXPECT_EQ(fakeBackend().liveResults, 0);
    uint32_t state = 0;
    ASSERT_EQ(korvalithHandleGetState(handle, nullptr, &state), 0u);
    EXPECT_EQ(state, KorvalithHandleState_Idle);
}

TEST_F(RenderLoopTest, TwoOutputsOnOneNodeShareOneEvaluation) {
    KorvalithHandle_* handle = makeHandle(binary);
    // Outputs 1 and 2 are both on node 3 but differ in pixel format, so the one result is encoded
    // twice, and each image is taken separately.
    const uint32_t list[] = {2, 1};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, list, 2, 5), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    EXPECT_EQ(std::count(fakeBackend().evaluated.begin(), fakeBackend().evaluated.end(), 3u), 1);
    EXPECT_EQ(takeOutput(handle, 1), 3u);
    EXPECT_EQ(takeOutput(handle, 2), 3u);
}

TEST_F(RenderLoopTest, ALaterQueuedJobReusesAResultTheFirstComputed) {
    KorvalithHandle_* handle = makeHandle(binary);
    const uint32_t first[] = {1}, second[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, first, 1, 1), 0u);
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, second, 1, 2), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // c (node 2) is computed once, kept for the second job and then encoded.
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{0, 1, 2, 3}));
    // Output 0 is on c, so the image comes from node 2 even though the first job had computed that
    // node for d.
    EXPECT_EQ(takeOutput(handle, 0), 2u);
    EXPECT_EQ(recorder.events.back(), "job 2");
}

TEST_F(RenderLoopTest, AnInputPushRecomputesExactlyItsDependents) {
    KorvalithHandle_* handle = makeHandle(binary);
    const uint32_t outputs[] = {0, 1};
    const float value = 0.75f;
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 2, 1), 0u);
    // The input change takes its place in the queue between the two output jobs. The first job
    // still sees the old value, and only the second sees 0.75.
    ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Float, &value, nullptr), 0u);
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 2, 2), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // Second job: a, c and d depend on input 0; b is reused... but b was
    // released after the first job because no job needed it then, unless
    // the second job, already queued, needs it: it does.
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{0, 1, 2, 3, 0, 2, 3}));
    float applied = 0;
    KorvalithInputDesc input{};
    ASSERT_EQ(korvalithHandleGetInputDesc(handle, 0, &input), 0u);
    // The description holds the value as raw storage, so its four bytes are copied into a float
    // before the comparison.
    std::memcpy(&applied, input.value, 4);
    EXPECT_EQ(applied, 0.75f);
    // The input push is reported as a job of its own. Its user value was null, which shows up as
    // "job 0" between the two output jobs.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"output 0 job 1", "output 1 job 1", "job 1", "job 0",
                                                         "output 0 job 2", "output 1 job 2", "job 2"}));
    for (uint32_t output : {0u, 1u}) takeOutput(handle, output);
}

TEST_F(RenderLoopTest, AnInputUsedByEveryNodeInvalidatesAll) {
    KorvalithHandle_* handle = makeHandle(binary);
    const uint32_t outputs[] = {1};
    const int32_t value = 3;
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 1), 0u);
    const uint32_t keep[] = {0};
    // The look-ahead job asks for c ahead of the input change. It adds nothing to the evaluation
    // list, which holds just the two full passes.
    ASSERT_EQ(korvalithHandlePushOutputs(handle, KorvalithHandleFlag_LookAhead, keep, 1, 9), 0u);
    ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, 1, KorvalithIOType_Integer, &value, nullptr), 0u);
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 2), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // Even b is computed again, although input 0 would have left it alone: input 1 feeds every
    // node, so no earlier result may be reused.
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 2, 3}));
    takeOutput(handle, 1);
}

TEST_F(RenderLoopTest, SixteenInputEntriesShareAJobTheSeventeenthStartsAnother) {
    KorvalithHandle_* handle = makeHandle(binary);
    const float value = 0.5f;
    // Each entry carries its own user value, 100 to 116, so the events can show which entries were
    // reported and in what order.
    for (int i = 0; i < 17; ++i)
        ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Float, &value,
                                              reinterpret_cast<void*>(uintptr_t(100 + i))),
                  0u);
    ASSERT_EQ(korvalithHandleFlush(handle), 0u);
    // Flushing drops both input jobs unapplied.
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    EXPECT_EQ(recorder.jobsCompleted.load(), 0);

    for (int i = 0; i < 17; ++i)
        ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Float, &value,
                                              reinterpret_cast<void*>(uintptr_t(100 + i))),
                  0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // The callback comes once for each entry and not once for each job, so 17 events arrive
    // although entries share jobs.
    ASSERT_EQ(recorder.events.size(), 17u); // once per entry, in entry order
    EXPECT_EQ(recorder.events.front(), "job 100");
    EXPECT_EQ(recorder.events.back(), "job 116");
    // All 17 entries set the same input, so the last one applied, with user value 116, is the one
    // that remains.
    EXPECT_EQ(handle->graph.inputUserValues[0], 116u);
}

TEST_F(RenderLoopTest, ValueOutputsCarryTheNodeWords) {
    KorvalithHandle_* handle = makeHandle(binary);
    const uint32_t outputs[] = {3};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 4), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    float value = 0;
    EXPECT_EQ(korvalithHandleGetOutputs(handle, KorvalithHandleFlag_Values, 3, 1, &value), 0u);
    EXPECT_EQ(value, 0.25f);
    // The variable is cleared so that the second read has to write it again. Reading a value
    // output does not use it up, unlike taking an image.
    value = 0;
    // With ByUid the third argument is the UID 40 rather than an index, and a count of 0 is
    // accepted. By index, a count of 0 is an invalid argument, as the last check of this test
    // shows.
    EXPECT_EQ(korvalithHandleGetOutputs(handle, KorvalithHandleFlag_Values | KorvalithHandleFlag_ByUid, 40, 0, &value),
              0u);
    EXPECT_EQ(value, 0.25f);
    // An image output read as values, a value output read as an image.
    EXPECT_EQ(korvalithHandleGetOutputs(handle, KorvalithHandleFlag_Values, 0, 1, &value),
              KorvalithErrorCode_TypeMismatch);
    KorvalithTexture_ texture{};
    EXPECT_EQ(korvalithHandleGetOutputs(handle, 0, 3, 1, &texture), KorvalithErrorCode_TypeMismatch);
    // Output 0 was never pushed, so its type is right for an image read but there is nothing to
    // hand out yet.
    EXPECT_EQ(korvalithHandleGetOutputs(handle, 0, 0, 1, &texture), KorvalithErrorCode_OutputNotReady);
    EXPECT_EQ(korvalithHandleGetOutputs(handle, KorvalithHandleFlag_ByUid, 99, 1, &texture),
              KorvalithErrorCode_UnknownUID);
    // The range starts at the last output, index 3, and its second entry would be index 4 of a
    // graph with four outputs.
    EXPECT_EQ(korvalithHandleGetOutputs(handle, 0, 3, 2, &texture), KorvalithErrorCode_IndexOutOfRange);
    // In 32 bits, 0xFFFFFFFF + 2 wraps round to 1, which would pass a simple comparison of the sum
    // with the output count. The range check has to hold up against that wrap.
    EXPECT_EQ(korvalithHandleGetOutputs(handle, 0, 0xFFFFFFFFu, 2, &texture), KorvalithErrorCode_IndexOutOfRange);
    EXPECT_EQ(korvalithHandleGetOutputs(handle, 0, 0, 0, &texture), KorvalithErrorCode_InvalidArgument);
}

TEST_F(RenderLoopTest, AFailedEncodingIsReportedAndTheJobCompletes) {
    KorvalithHandle_* handle = makeHandle(binary);
    const uint32_t outputs[] = {0, 1};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 2, 6), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // The failure is switched on after the first job, so both outputs already hold an untaken
    // image when the second job encodes them again.
    fakeBackend().failOutputs = {1};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 2, 7), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // The failed output is announced; its state says so and the image of
    // the first job, never taken, is not handed out as if it were new.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"output 0 job 6", "output 1 job 6", "job 6",
                                                         "output 0 job 7", "output 1 job 7", "job 7"}));
    KorvalithOutputDesc desc{};
    ASSERT_EQ(korvalithHandleGetOutputDesc(handle, 1, &desc), 0u);
    EXPECT_EQ(desc.state, engine::OutputState_Failed);
    EXPECT_EQ(takeOutput(handle, 1), ~0u);
    // A failure on one output leaves the others of the same job usable: output 0 still delivers
    // the image of node 2.
    EXPECT_EQ(takeOutput(handle, 0), 2u);
}

TEST_F(RenderLoopTest, ASynchronousStopFromACallbackOnTheLoopThreadDoesNotWaitForItself) {
    KorvalithHandle_* handle = makeHandle(binary);
    // A lambda can be turned into a plain function pointer only if it captures nothing, so the
    // handle and the result pass through statics. The value 99 marks that the callback has not run
    // yet.
    static KorvalithHandle_* stopping;
    static std::atomic<KorvalithErrorCode> stopResult{99};
    stopping = handle;
    korvalithContextSetCallback(context, KorvalithCallbackSlot_JobCompleted,
                                reinterpret_cast<KorvalithCallbackFn>(+[](KorvalithHandle_*, uint64_t) {
                                    // Both calls ask for a synchronous wait, but they run on the
                                    // very thread that would have to carry them out. If either one
                                    // waited, the loop could not go on and the poll below would
                                    // run out.
                                    stopResult = korvalithHandleStop(stopping, 0);
                                    KorvalithHardResources_ block{};
                                    korvalithHandleSwitchHard(stopping, 0, &block, nullptr, 0);
                                }));
    ASSERT_EQ(korvalithHandleStart(handle, KorvalithStartFlag_OwnThread | KorvalithStartFlag_KeepAlive), 0u);
    const uint32_t outputs[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 1), 0u);
    // The poll needs both conditions, since the callback stores its result while the loop is still
    // running. It gives up after 400 steps of 5 ms, about two seconds, so a hang shows as a failed
    // check.
    for (int i = 0; i < 400 && (stopResult == 99 || (loopStateOf(handle) & engine::HandleState_Running)); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(stopResult.load(), 0u);
    EXPECT_EQ(loopStateOf(handle), 0u); // the stop was carried out after the callback
    takeOutput(handle, 0);
}

TEST_F(RenderLoopTest, PushArgumentChecks) {
    KorvalithHandle_* handle = makeHandle(binary);
    // The graph has outputs 0 to 3, so 4 is the first index out of range. In the UID list the
    // first entry is valid and the second unknown, so the check must go through the whole list.
    const uint32_t bad[] = {4};
    const uint32_t uids[] = {10, 99};
    const float value = 1.0f;
    // The list is null and empty as well, so the result also shows that the handle is checked
    // first.
    EXPECT_EQ(korvalithHandlePushOutputs(nullptr, 0, nullptr, 0, 0), KorvalithErrorCode_InvalidHandle);
    EXPECT_EQ(korvalithHandlePushOutputs(handle, 0, bad, 1, 0), KorvalithErrorCode_IndexOutOfRange);
    EXPECT_EQ(korvalithHandlePushOutputs(handle, 0, bad, 0, 0), KorvalithErrorCode_EmptyList);
    EXPECT_EQ(korvalithHandlePushOutputs(handle, KorvalithHandleFlag_ListInPlace, bad, 0, 0), 0u); // an empty job
    EXPECT_EQ(korvalithHandlePushOutputs(handle, KorvalithHandleFlag_ByUid, uids, 2, 0), KorvalithErrorCode_UnknownUID);
    EXPECT_EQ(korvalithHandlePushOutputs(handle, KorvalithHandleFlag_ByUid, uids, 0, 0), KorvalithErrorCode_EmptyList);
    EXPECT_EQ(korvalithHandlePushSetInput(handle, 0, 2, KorvalithIOType_Float, &value, nullptr),
              KorvalithErrorCode_IndexOutOfRange);
    EXPECT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Integer, &value, nullptr),
              KorvalithErrorCode_TypeMismatch);
    // A look-ahead input push may leave out the value, but its type is still checked against the
    // input, as the next call shows.
    EXPECT_EQ(korvalithHandlePushSetInput(handle, KorvalithHandleFlag_LookAhead, 0, KorvalithIOType_Float, nullptr,
                                          nullptr),
              0u);
    EXPECT_EQ(korvalithHandlePushSetInput(handle, KorvalithHandleFlag_LookAhead, 0, KorvalithIOType_Image, nullptr,
                                          nullptr),
              KorvalithErrorCode_TypeMismatch);
    EXPECT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Float, nullptr, nullptr),
              KorvalithErrorCode_InvalidArgument);
    // The value is null here too, yet the type mismatch is what gets reported: the type check
    // comes before the check for a missing value.
    EXPECT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Image, nullptr, nullptr),
              KorvalithErrorCode_TypeMismatch);
    uint64_t label = 5;
    EXPECT_EQ(korvalithHandleSyncGetLabel(handle, &label), 0u);
    EXPECT_EQ(label, 0u);
    EXPECT_EQ(korvalithHandleSyncSetLabel(handle, 42), 0u);
    uint32_t state = 0;
    ASSERT_EQ(korvalithHandleGetState(handle, nullptr, &state), 0u);
    // The pushes accepted above are still queued because no loop has run. The label command among
    // them takes effect in the Start below.
    EXPECT_EQ(state, KorvalithHandleState_Idle | KorvalithHandleState_CommandsQueued);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    EXPECT_EQ(korvalithHandleSyncGetLabel(handle, &label), 0u);
    EXPECT_EQ(label, 42u);
}

TEST_F(RenderLoopTest, CommandsBeyondTheInlineRingComeFromTheHost) {
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc,
                                          reinterpret_cast<KorvalithCallbackFn>(countingMalloc)),
              0u);
    KorvalithHandle_* handle = makeHandle(binary);
    // Creating the handle may allocate through the same callback, so the count starts again once
    // the handle exists.
    overflowAllocations = 0;
    for (int round = 0; round < 2; ++round) {
        // Of 33 commands, 32 fit in the inline ring and the last needs a record from the host.
        // Start empties the queue between rounds; if the inline records did not become free again,
        // the second round alone would allocate 33 times.
        for (int i = 0; i < 33; ++i) ASSERT_EQ(korvalithHandleSyncSetLabel(handle, i), 0u);
        ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    }
    EXPECT_EQ(overflowAllocations, 2); // one per round: inline records are reused
    uint64_t label = 0;
    korvalithHandleSyncGetLabel(handle, &label);
    EXPECT_EQ(label, 32u);
}

TEST_F(RenderLoopTest, StartWithoutWorkAndMxcsr) {
    KorvalithHandle_* handle = makeHandle(binary);
    // MXCSR holds the thread's SSE rounding and denormal modes. Start without its own thread must
    // hand the caller back the same modes it came in with.
    const uint32_t before = _mm_getcsr();
    EXPECT_EQ(korvalithHandleStart(handle, 0), 0u);
    EXPECT_EQ(_mm_getcsr(), before);
    uint32_t state = 99;
    korvalithHandleGetState(handle, nullptr, &state);
    EXPECT_EQ(state, KorvalithHandleState_Idle);
    EXPECT_EQ(korvalithHandleStart(nullptr, 0), KorvalithErrorCode_InvalidHandle);
}

TEST_F(RenderLoopTest, ASuspendingResourceBlockComputesNothing) {
    KorvalithHardResources_ resources{};
    // Disabling the worker suspends the handle. Start still succeeds but leaves the job in the
    // queue, so it is not lost and runs once an open block is in place.
    resources.workerDisabled[0] = 1;
    KorvalithHandle_* handle = makeHandle(binary, &resources);
    const uint32_t outputs[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 1), 0u);
    EXPECT_EQ(korvalithHandleStart(handle, 0), 0u);
    EXPECT_TRUE(fakeBackend().evaluated.empty());
    uint32_t state = 0;
    korvalithHandleGetState(handle, nullptr, &state);
    EXPECT_EQ(state, KorvalithHandleState_Suspended);
    // Lifting the block lets the queued job run.
    KorvalithHardResources_ open{};
    ASSERT_EQ(korvalithHandleSwitchHard(handle, 1, &open, nullptr, 0), 0u);
    EXPECT_EQ(korvalithHandleStart(handle, 0), 0u);
    EXPECT_EQ(takeOutput(handle, 0), 2u);
}

TEST_F(RenderLoopTest, OwnThreadKeepAliveWaitsForWorkAndStopsSynchronously) {
    KorvalithHandle_* handle = makeHandle(binary);
    ASSERT_EQ(korvalithHandleStart(handle, KorvalithStartFlag_OwnThread | KorvalithStartFlag_KeepAlive), 0u);
    uint32_t state = 0;
    for (int i = 0; i < 200; ++i) {
        korvalithHandleGetState(handle, nullptr, &state);
        // Waiting for the idle state first makes sure that the push further down has to wake a
        // sleeping loop, not one that is still starting up.
        if (loopStateOf(handle) & engine::HandleState_IdleWaiting) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(state, 0xFu); // running, own thread, keep-alive, idle
    EXPECT_EQ(korvalithHandleStart(handle, 0), KorvalithErrorCode_HandleRunning);
    EXPECT_EQ(korvalithHandleRelease(handle), KorvalithErrorCode_HandleRunning);

    const uint32_t outputs[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 3), 0u); // wakes the thread
    for (int i = 0; i < 400 && recorder.jobsCompleted.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(recorder.jobsCompleted.load(), 1);
    // The synchronous stop returns after the loop has ended, so the state can be read straight
    // away. The finished image outlives the loop and is still there to take.
    EXPECT_EQ(korvalithHandleStop(handle, 0), 0u);
    korvalithHandleGetState(handle, nullptr, &state);
    EXPECT_EQ(state & KorvalithHandleState_Running, 0u);
    EXPECT_EQ(takeOutput(handle, 0), 2u);
}

TEST_F(RenderLoopTest, ASecondSynchronousWaiterIsRefused) {
    KorvalithHandle_* handle = makeHandle(binary);
    ASSERT_EQ(korvalithHandleStart(handle, KorvalithStartFlag_OwnThread | KorvalithStartFlag_KeepAlive), 0u);
    // A synchronous switch with a long delay waits for its later block.
    std::thread switcher([&] {
        KorvalithHardResources_ open{};
        // The delay is in microseconds, so this is 60 seconds, far longer than any poll here. If
        // the call returns within the test's time, it is not because the delay ran out.
        EXPECT_EQ(korvalithHandleSwitchHard(handle, 0, &open, &open, 60'000'000), 0u);
    });
    // The stop must come second. Without this wait it could register first as the waiter, and the
    // switch would be the call that is refused.
    for (int i = 0; i < 400 && waiterKindOf(handle) == engine::Waiter_None; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(korvalithHandleStop(handle, 0), KorvalithErrorCode_WaitPending);
    // The stop was queued all the same; when the loop ends, the delayed
    // block is applied at once and the switch returns.
    switcher.join();
    // The refused stop did not wait for the loop, so its end has to be polled for.
    for (int i = 0; i < 400 && (loopStateOf(handle) & engine::HandleState_Running); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(loopStateOf(handle), 0u);
}

// A later delayed switch overtakes a synchronous one still waiting for its
// later block: that block is never applied, and its caller returns.
TEST_F(RenderLoopTest, AnOvertakenDelayedSwitchReleasesItsCaller) {
    KorvalithHandle_* handle = makeHandle(binary);
    ASSERT_EQ(korvalithHandleStart(handle, KorvalithStartFlag_OwnThread | KorvalithStartFlag_KeepAlive), 0u);
    KorvalithHardResources_ open{}, first{}, second{};
    // The two later blocks carry different budgets, so the limit in force tells which one was
    // applied.
    first.cpuBudget = 111111;
    second.cpuBudget = 222222;
    std::atomic<bool> returned = false;
    std::thread switcher([&] {
        EXPECT_EQ(korvalithHandleSwitchHard(handle, 0, &open, &first, 60'000'000), 0u);
        returned = true;
    });
    for (int i = 0; i < 400 && waiterKindOf(handle) == engine::Waiter_None; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(waiterKindOf(handle), uint32_t(engine::Waiter_SwitchHardDelayed));
    // Passing 1 instead of 0 makes this switch return without waiting; a second synchronous waiter
    // would be refused. Its 10 ms delay ends long before the first switch's 60 seconds.
    ASSERT_EQ(korvalithHandleSwitchHard(handle, 1, &open, &second, 10'000), 0u);
    for (int i = 0; i < 400 && !returned; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned.load()) << "the overtaken caller still waits";
    for (int i = 0; i < 400 && firstBudgetLimitOf(handle) != 222222u; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(firstBudgetLimitOf(handle), 222222u);
    // This synchronous stop succeeds only because the overtaken switch has given up its place as
    // the waiter.
    EXPECT_EQ(korvalithHandleStop(handle, 0), 0u);
    switcher.join();
}

TEST_F(RenderLoopTest, NodeProfileBracketsEveryScheduledNode) {
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_NodeProfile,
                                          reinterpret_cast<KorvalithCallbackFn>(onProfile)),
              0u);
    KorvalithHandle_* handle = makeHandle(binary);
    const uint32_t outputs[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 1), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // Output 0 needs nodes 0, 1 and 2. Each is reported with phase 0 before and phase 1 after its
    // evaluation, and each report follows a backend finish, which makes twelve events in all.
    const std::vector<std::string> expected = {"finish", "profile 0 0", "finish", "profile 1 0",
                                               "finish", "profile 0 1", "finish", "profile 1 1",
                                               "finish", "profile 0 2", "finish", "profile 1 2"};
    EXPECT_EQ(fakeBackend().events, expected);
    takeOutput(handle, 0);
}

TEST_F(RenderLoopTest, LookAheadJobsAreCompletedWithoutComputing) {
    KorvalithHandle_* handle = makeHandle(binary);
    const uint32_t outputs[] = {1};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, KorvalithHandleFlag_LookAhead, outputs, 1, 8), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    EXPECT_TRUE(fakeBackend().evaluated.empty());
    // The job is reported as complete, but no output event comes before it, since no image was
    // encoded.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"job 8"}));
}

// A look-ahead job before a job for the same outputs leaves that job all
// its work: it computes nothing the later job could count on.
TEST_F(RenderLoopTest, ALookAheadJobLeavesItsNodesToTheNextJob) {
    KorvalithHandle_* handle = makeHandle(binary);
    const uint32_t outputs[] = {1};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, KorvalithHandleFlag_LookAhead, outputs, 1, 5), 0u);
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 6), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    EXPECT_FALSE(fakeBackend().evaluated.empty());
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"job 5", "output 1 job 6", "job 6"}));
    EXPECT_EQ(takeOutput(handle, 1), 3u) << "the output node's result";
}

TEST_F(RenderLoopTest, InlineNodesAreEvaluatedInsideTheirConsumer) {
    EngineBinaryBuilder builder;
    const uint32_t a = addUniform(builder, 0.1f, false, 4, binary::kNodeInputFlag_Inline);
    const uint32_t b = addUniform(builder, 0.2f);
    // c has no step of its own, but it reads b, so b must have its result before d's step begins.
    const uint32_t c = addBlend(builder, a, b, 0.5f, 1, binary::kNodeInputFlag_Inline);
    const uint32_t d = addBlend(builder, c, b);
    builder.addImageOutput(1, d, KorvalithPixelFormat_L8);
    KorvalithHandle_* handle = makeHandle(builder.build());
    const uint32_t outputs[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 1), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // b is scheduled; a and c are evaluated innermost first within d's step.
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{b, a, c, d}));
    // Inline nodes keep no result in the graph after the job, so another consumer could not pick
    // one up from there.
    EXPECT_EQ(handle->graph.nodes[a].result, nullptr);
    EXPECT_EQ(handle->graph.nodes[c].result, nullptr);
    takeOutput(handle, 0);
}

// An inline node whose record fails to decode part-way (a pattern whose
// second value table runs past the end of the binary) names the nodes it
// consumes only from the table it read whole: nothing past the binary is
// read, and the job still completes.
TEST_F(RenderLoopTest, AnInlineNodeThatFailsToDecodeReadsNoTablePastTheBinary) {
    EngineBinaryBuilder builder;
    const uint32_t a = addUniform(builder, 0.1f);
    binary::PatternRecord record{};
    record.header = nodeHeader(binary::FilterKind_Pattern, 4, 4);
    binary::PatternRecord::tableAPresent.set(record, 1);
    // The record claims 0x4000 = 16384 entries for its second table, while the writer appends just
    // two words after it. The table the record can supply in full names a as its single node.
    record.tableBCount = 0x4000;
    const uint32_t pattern = builder.addNode(RecordWriter(record).u32(1).u32(a), {}, binary::kNodeInputFlag_Inline);
    const uint32_t d = addBlend(builder, pattern, a);
    builder.addImageOutput(1, d, KorvalithPixelFormat_L8);
    KorvalithHandle_* handle = makeHandle(builder.build());
    const uint32_t outputs[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 1), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"output 0 job 1", "job 1"}));
    takeOutput(handle, 0);
}

TEST_F(RenderLoopTest, ABlendWithZeroOpacityAndComputedParametersPassesItsBackgroundThrough) {
    EngineBinaryBuilder builder;
    const uint32_t a = addUniform(builder, 0.1f);
    const uint32_t b = addUniform(builder, 0.2f);
    // With zero opacity the foreground b adds nothing to the result, so scheduling leaves it out
    // instead of computing it and throwing it away.
    const uint32_t c = addBlend(builder, a, b, 0.0f, 1, binary::kNodeInputFlag_ComputedParams);
    builder.addImageOutput(1, c, KorvalithPixelFormat_L8);
    KorvalithHandle_* handle = makeHandle(builder.build());
    const uint32_t outputs[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 1), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // Only the background is computed; c runs as an identity transform of it.
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{a, c}));
    takeOutput(handle, 0);
}

TEST_F(RenderLoopTest, AnOpaqueCopyBlendWithComputedParametersForwardsItsForegroundUnlessMasked) {
    EngineBinaryBuilder builder;
    const uint32_t a = addUniform(builder, 0.1f);
    const uint32_t b = addUniform(builder, 0.2f);
    const uint32_t m = addUniform(builder, 0.3f);
    const uint32_t copy = addBlend(builder, a, b, 1.0f, 0, binary::kNodeInputFlag_ComputedParams);
    // The mask is the only difference from the blend above. It can let the background show
    // through, so a is needed again, and the shortcut to the foreground no longer holds.
    const uint32_t masked = addBlend(builder, a, b, 1.0f, 0, binary::kNodeInputFlag_ComputedParams, m);
    builder.addImageOutput(1, copy, KorvalithPixelFormat_L8);
    builder.addImageOutput(2, masked, KorvalithPixelFormat_L8);
    KorvalithHandle_* handle = makeHandle(builder.build());
    const uint32_t first[] = {0};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, first, 1, 1), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{b, copy}));
    takeOutput(handle, 0);

    fakeBackend().evaluated.clear();
    const uint32_t second[] = {1};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, second, 1, 2), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // b is computed a second time, since no queued job needed its result when the first job ended.
    EXPECT_EQ(fakeBackend().evaluated, (std::vector<uint32_t>{a, b, m, masked}));
    takeOutput(handle, 1);
}

TEST_F(RenderLoopTest, AListUsedInPlaceIsCheckedAgainWhenItIsRead) {
    KorvalithHandle_* handle = makeHandle(binary);
    uint32_t list[] = {0, 1};
    // With ListInPlace the engine reads the caller's array when the job runs, so the array must
    // stay alive until then. Both entries are valid at the time of the push.
    ASSERT_EQ(korvalithHandlePushOutputs(handle, KorvalithHandleFlag_ListInPlace, list, 2, 1), 0u);
    list[1] = 40; // changed by the caller before the loop read it
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // The entry that has gone out of range is skipped without an output event, while the valid one
    // is encoded and the job completes.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"output 0 job 1", "job 1"}));
    takeOutput(handle, 0);
}

TEST_F(RenderLoopTest, ADelayedSwitchReachesAnIdleLoopInTime) {
    KorvalithHandle_* handle = makeHandle(binary);
    ASSERT_EQ(korvalithHandleStart(handle, KorvalithStartFlag_OwnThread | KorvalithStartFlag_KeepAlive), 0u);
    // The loop must already be asleep, so that the test shows it waking up for the deadline with
    // no other work arriving.
    for (int i = 0; i < 200 && !(loopStateOf(handle) & engine::HandleState_IdleWaiting); ++i)
        std::this_thread::sleep_for(5ms);
    KorvalithHardResources_ now{}, later{};
    later.cpuBudget = 123456;
    const auto start = std::chrono::steady_clock::now();
    // Synchronous: returns once the later block is applied, 20 ms on.
    ASSERT_EQ(korvalithHandleSwitchHard(handle, 0, &now, &later, 20000), 0u);
    // The bound is loose on purpose for a 20 ms delay, to tolerate a slow machine while still
    // catching a loop that sleeps past the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // No polling is needed here, because the synchronous call returned only after the later block
    // was in force.
    EXPECT_EQ(firstBudgetLimitOf(handle), 123456u);
    EXPECT_EQ(korvalithHandleStop(handle, 0), 0u);
}
