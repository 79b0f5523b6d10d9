// When a push record counts as complete, from the bits its pulls and the
// engine's callbacks set, and how a job's records decide the job.
#include "framework/render/render_job.h"

#include <gtest/gtest.h>

namespace Vantorel {
namespace {

using Details::RenderJob;
using Details::RenderPushIO;

TEST(RenderPushIOTest, CompletionFollowsTheBitsAndTheCancelledMark) {
    constexpr uint32_t E = RenderPushIO::Flag_Enqueued, IP = RenderPushIO::Flag_InputsPushed,
                       ID = RenderPushIO::Flag_InputsDone, OP = RenderPushIO::Flag_OutputsPushed,
                       OD = RenderPushIO::Flag_OutputsDone, A = RenderPushIO::Flag_Abandoned;
    struct Case {
        uint32_t flags;
        bool cancelled;
        RenderPushIO::Completion expected;
    } cases[] = {
        {0, false, RenderPushIO::Complete_No},
        {E, false, RenderPushIO::Complete_Empty},
        {E, true, RenderPushIO::Complete_Empty},
        {E | OP, false, RenderPushIO::Complete_No},
        {E | OP | OD, false, RenderPushIO::Complete_Yes},
        // Cancelled once its output job was done: nothing is left with the
        // engine, though it sent no value.
        {E | OP | OD, true, RenderPushIO::Complete_Yes},
        {E | IP | ID | OP, false, RenderPushIO::Complete_No},
        {E | IP | ID | OP, true, RenderPushIO::Complete_Yes},
        {E | IP, false, RenderPushIO::Complete_No},
        {E | IP | ID, false, RenderPushIO::Complete_Yes},
        // Requested outputs, sent no value, cancelled: complete only once
        // its pull after a flush found nothing left.
        {E | OP, true, RenderPushIO::Complete_No},
        {E | OP | A, true, RenderPushIO::Complete_Yes},
        {E | A, false, RenderPushIO::Complete_Yes},
    };
    RenderJob job(1, nullptr);
    for (const Case& c : cases) {
        RenderPushIO record(job);
        record.mFlags = c.flags;
        EXPECT_EQ(record.isComplete(c.cancelled), c.expected) << c.flags << " " << c.cancelled;
    }
}

TEST(RenderPushIOTest, JobCallbacksCountInputsBeforeTheOutputJob) {
    RenderJob job(1, nullptr);
    RenderPushIO record(job);
    record.mFlags = RenderPushIO::Flag_Enqueued | RenderPushIO::Flag_InputsPushed | RenderPushIO::Flag_OutputsPushed;
    record.mPendingInputs = 2;
    record.callbackJobComplete();
    EXPECT_EQ(record.mFlags & RenderPushIO::Flag_InputsDone, 0u);
    record.callbackJobComplete();
    EXPECT_NE(record.mFlags & RenderPushIO::Flag_InputsDone, 0u);
    EXPECT_EQ(record.isComplete(false), RenderPushIO::Complete_No);
    record.callbackJobComplete();
    EXPECT_EQ(record.isComplete(false), RenderPushIO::Complete_Yes);
    // An output this record did not request has no type and no effect.
    EXPECT_EQ(record.getOutputType(3), ~0u);
    record.callbackOutputComplete(3, nullptr);
}

TEST(RenderJobTest, TheLastDecidingRecordDecidesTheJob) {
    RenderJob job(1, nullptr);
    EXPECT_TRUE(job.isComplete()); // no record
    EXPECT_EQ(job.mUid, 0x80000001u);
    for (uint32_t flags : {uint32_t(RenderPushIO::Flag_Enqueued | RenderPushIO::Flag_InputsPushed),
                           uint32_t(RenderPushIO::Flag_Enqueued)}) {
        job.mPushIOs.push_back(alignedNew<RenderPushIO>(job));
        job.mPushIOs.back()->mFlags = flags;
    }
    // The last record is empty; the first one, not complete, decides.
    EXPECT_FALSE(job.isComplete());
    EXPECT_EQ(job.firstNonComplete(), 0u);
    EXPECT_TRUE(job.needResume());
    job.mPushIOs[0]->mFlags |= RenderPushIO::Flag_InputsDone;
    EXPECT_TRUE(job.isComplete());
    EXPECT_EQ(job.firstNonComplete(), 2u);

    // Cancelling a chain: the later jobs first, this one last, once.
    RenderJob next(2, nullptr);
    next.activate(&job);
    EXPECT_EQ(job.next(), &next);
    EXPECT_TRUE(job.cancel(true));
    EXPECT_TRUE(next.isCanceled());
    EXPECT_FALSE(job.cancel(true));
    EXPECT_FALSE(job.needResume());
}

} // namespace
} // namespace Vantorel
