/*
 * Drives the renderer's submission states against a fake device whose two stages the tests hold by
 * hand. The execution gate decides when a queued submission may finish executing, and
 * completeSubmission or auto-completion stands for the GPU finishing a slot. The tests submit,
 * wait for a state they know must come, and then compare what the renderer reports with what the
 * fake recorded. The renderer is asked by submission id and the device by slot, so slotOf links
 * the two. Tests that need a blocked caller run it on a second thread and release it from the
 * other.
 */
#include "render/submission/submission.h"
#include "renderer/renderer_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace korvalith::render::test {
namespace {

using Submissions = RendererTest;

// An id holds the slot in its low 32 bits and the slot's generation above them, so the cast drops
// the generation: 0x300000005 is slot 5, generation 3.
uint32_t slotOf(QVRSubmissionId id) { return static_cast<uint32_t>(id); }

// Long enough for a wrongly unblocked waiter to show; a slow machine only
// makes a correct one look more blocked.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

TEST_F(Submissions, StatesRunFromQueuedToComplete) {
    FakeQvrDevice& device = addDevice(0);
    device.setExecutionGate(false);
    QVRCommandList* lists[2] = {newList(), newList()};
    const QVRSubmissionId first = renderer->submit(0, nullptr, 1, &lists[0]);
    // Holds the first submission at the closed gate before the second is made. Without this wait
    // the first could itself still be Queued when its state is read.
    renderer->waitSubmission(first, QVRSubmissionState_Executing);
    const QVRSubmissionId second = renderer->submit(0, nullptr, 1, &lists[1]);
    EXPECT_EQ(renderer->getSubmissionState(first), uint32_t{QVRSubmissionState_Executing});
    EXPECT_EQ(renderer->getSubmissionState(second), uint32_t{QVRSubmissionState_Queued});

    device.setExecutionGate(true);
    // Submissions execute in order, so waiting for the second covers the first as well.
    renderer->waitSubmission(second, QVRSubmissionState_Executed);
    EXPECT_EQ(renderer->getSubmissionState(first), uint32_t{QVRSubmissionState_Executed});
    EXPECT_EQ(renderer->getSubmissionState(second), uint32_t{QVRSubmissionState_Executed});
    const auto executions = device.executions();
    ASSERT_EQ(executions.size(), 2u);
    EXPECT_EQ(executions[0].submissionSlot, slotOf(first));
    EXPECT_EQ(executions[0].listCount, 1u);

    device.completeSubmission(slotOf(second)); // later ones may finish first
    renderer->waitSubmission(second, QVRSubmissionState_Complete);
    EXPECT_EQ(renderer->getSubmissionState(second), uint32_t{QVRSubmissionState_Complete});
    EXPECT_EQ(renderer->getSubmissionState(first), uint32_t{QVRSubmissionState_Executed});
    device.completeSubmission(slotOf(first));
    renderer->waitSubmission(first, QVRSubmissionState_Complete);
    EXPECT_EQ(renderer->getSubmissionState(first), uint32_t{QVRSubmissionState_Complete});
    // The fake lists slots in the order they finished, here the reverse of the order of
    // submission.
    EXPECT_EQ(device.finishedSlots(), (std::vector<uint32_t>{slotOf(second), slotOf(first)}));
}

// Nothing completes the slot until the test does so further down, so a submitAndWait that waited
// for Complete would hang here.
TEST_F(Submissions, SubmitAndWaitReturnsOnceExecutedNotComplete) {
    FakeQvrDevice& device = addDevice(0);
    QVRResourceContext* context = newContext();
    QVRBufferDesc desc{};
    QVRResourceHandle buffer = 0;
    context->createBuffer(context->userData, &desc, &buffer);
    renderer->submitAndWait(1, &context, 0, nullptr);
    const auto executions = device.executions();
    ASSERT_EQ(executions.size(), 1u);
    EXPECT_EQ(executions[0].createdBuffers, std::vector<QVRResourceHandle>{buffer});
    // Generations of the slot below the current one answer 4; the current
    // one is the submission just made.
    QVRSubmissionId id = executions[0].submissionSlot;
    // Begins at generation 0 and adds one generation per step. The loop stops because the
    // submission is held at Executed; had it completed, its own generation would answer Complete
    // too and be stepped over.
    while (renderer->getSubmissionState(id) == QVRSubmissionState_Complete)
        id += uint64_t{1} << 32;
    EXPECT_EQ(renderer->getSubmissionState(id), uint32_t{QVRSubmissionState_Executed});
    device.completeSubmission(executions[0].submissionSlot);
    renderer->waitIdle();
    EXPECT_EQ(renderer->getSubmissionState(id), uint32_t{QVRSubmissionState_Complete});
    releaseHandles({buffer});
}

// One submission and then seventy more go through 64 slots, so at least seven of them take a slot
// that was used before.
TEST_F(Submissions, IdsOfReusedSlotsStayCompleteAndFutureIdsAreInvalid) {
    const QVRSubmissionId first = renderer->submit(0, nullptr, 0, nullptr); // no device: 1 to 4 at once
    renderer->waitSubmission(first, QVRSubmissionState_Complete);
    std::vector<QVRSubmissionId> later;
    for (int i = 0; i < 70; ++i)
        later.push_back(renderer->submit(0, nullptr, 0, nullptr));
    renderer->waitIdle();
    EXPECT_EQ(renderer->getSubmissionState(first), uint32_t{QVRSubmissionState_Complete});
    for (QVRSubmissionId id : later)
        EXPECT_EQ(renderer->getSubmissionState(id), uint32_t{QVRSubmissionState_Complete});
    // The same slot, but a thousand generations ahead of the first id, further than 71 submissions
    // can have taken it.
    EXPECT_EQ(renderer->getSubmissionState(first + (uint64_t{1000} << 32)), uint32_t{QVRSubmissionState_Invalid});
    // Slots run from 0 to 63, so 64 is the first number that names none.
    EXPECT_EQ(renderer->getSubmissionState(64), uint32_t{QVRSubmissionState_Invalid});
    renderer->waitSubmission(64, QVRSubmissionState_Complete); // returns at once
}

// With no completion the first 64 submissions keep all slots taken, even those that have already
// executed.
TEST_F(Submissions, TheSixtyFifthSubmitBlocksUntilASlotCompletes) {
    FakeQvrDevice& device = addDevice(0);
    std::vector<QVRSubmissionId> ids;
    for (int i = 0; i < 64; ++i)
        ids.push_back(renderer->submit(0, nullptr, 0, nullptr));
    std::atomic<bool> returned{false};
    std::thread blocked([&] {
        renderer->submit(0, nullptr, 0, nullptr);
        returned = true;
    });
    pause();
    EXPECT_FALSE(returned.load());
    renderer->waitSubmission(ids[5], QVRSubmissionState_Executed);
    // The freed slot need not be the oldest: the sixth submission completes while the five before
    // it are still in flight, and that lets the blocked one through.
    device.completeSubmission(slotOf(ids[5]));
    blocked.join();
    EXPECT_TRUE(returned.load());
    // Sixty-four submissions are open at this point, the 63 left over and the one just unblocked;
    // waitIdle returns once these complete.
    device.setAutoComplete(true);
    renderer->waitIdle();
}

// Completing the most recent submission is not enough: waitIdle waits for
// everything queued or in flight when it was called.
TEST_F(Submissions, WaitIdleWaitsForEverySubmission) {
    FakeQvrDevice& device = addDevice(0);
    const QVRSubmissionId inFlight = renderer->submit(0, nullptr, 0, nullptr);
    renderer->waitSubmission(inFlight, QVRSubmissionState_Executed);
    // The gate closes only after the first submission has executed. The three then stand at
    // different stages: Executed, Executing and Queued.
    device.setExecutionGate(false);
    const QVRSubmissionId executing = renderer->submit(0, nullptr, 0, nullptr);
    renderer->waitSubmission(executing, QVRSubmissionState_Executing);
    const QVRSubmissionId queued = renderer->submit(0, nullptr, 0, nullptr);
    std::atomic<bool> idle{false};
    std::thread waiter([&] {
        renderer->waitIdle();
        idle = true;
    });
    device.setExecutionGate(true);
    renderer->waitSubmission(queued, QVRSubmissionState_Executed);
    device.completeSubmission(slotOf(queued));
    device.completeSubmission(slotOf(executing));
    renderer->waitSubmission(queued, QVRSubmissionState_Complete);
    renderer->waitSubmission(executing, QVRSubmissionState_Complete);
    pause();
    // Holds for either thread timing: if the waiter gets to waitIdle late, after the two newer
    // submissions completed, the oldest one still blocks it.
    EXPECT_FALSE(idle.load());
    device.completeSubmission(slotOf(inFlight));
    waiter.join();
    EXPECT_EQ(renderer->getSubmissionState(inFlight), uint32_t{QVRSubmissionState_Complete});
}

// Would hang if waitIdle relied on a completion to wake it.
TEST_F(Submissions, WaitIdleWithNothingSubmittedReturnsAtOnce) { renderer->waitIdle(); }

TEST_F(Submissions, StoppingDrainsQueuedAndInFlightSubmissions) {
    FakeQvrDevice& device = addDevice(0);
    device.setExecutionGate(false);
    std::vector<QVRSubmissionId> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(renderer->submit(0, nullptr, 0, nullptr));
    // stopSubmissions blocks this thread until the three submissions are drained, so the gate has
    // to be opened from another one.
    std::thread release([&] {
        pause();
        device.setExecutionGate(true);
        device.setAutoComplete(true);
    });
    stopSubmissions();
    release.join();
    for (QVRSubmissionId id : ids)
        EXPECT_EQ(renderer->getSubmissionState(id), uint32_t{QVRSubmissionState_Complete});
    EXPECT_EQ(device.executions().size(), 3u);
    // Starts submissions again so that the fixture is torn down in the state it was set up in.
    startSubmissions();
}

} // namespace
} // namespace korvalith::render::test
