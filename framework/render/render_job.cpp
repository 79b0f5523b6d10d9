/*
 * Holds the ordered push records of one job and drives a chain of jobs through the engine in
 * batches. A job is filled by push, linked behind its predecessor by activate, then enqueued and
 * pulled by ProcessJobs, which walks from mFirst to mLast. Cancelling sets an atomic flag and
 * leaves the job in the chain. Enqueued pushes that a batch leaves unfinished are closed by
 * abandon.
 */
#include "framework/render/render_job.h"

#include "framework/core/callbacks.h"
#include "framework/render/computation.h"
#include "framework/render/duplicate_job.h"
#include "framework/state/states.h"

namespace Vantorel::Details {

void RenderJob::Report::send() const {
    if (mCallbacks == nullptr) return;
    if (!mFailure.empty()) mCallbacks->jobFailed(mUid, mUserData, mFailure.c_str());
    mCallbacks->jobComputed(mUid, mUserData);
}

// The top bit keeps the uid from being 0: 5 becomes 0x80000005.
RenderJob::RenderJob(uint32_t uid, RenderCallbacks* callbacks) : mUid(uid | 0x80000000u), mCallbacks(callbacks) {}

RenderJob::RenderJob(const RenderJob& job, DuplicateJob& duplicate, RenderCallbacks* callbacks)
    : mUid(job.mUid), mUserData(job.mUserData), mLinkGraphs(duplicate.mLinkGraphs), mCallbacks(callbacks) {
    for (const UniquePtr<RenderPushIO>& record : job.mPushIOs) {
        // Copied in push order, since the records share the pending changes in `duplicate`.
        UniquePtr<RenderPushIO> copy = alignedNew<RenderPushIO>(*this, *record, duplicate);
        if (copy->hasOutputs()) mPushIOs.push_back(std::move(copy));
    }
}

bool RenderJob::push(const GraphStatePtr& state, GraphInstance& instance) {
    uint32_t& count = mPushCounts[state->mUid];
    // The n-th push of a state goes to the n-th record: pushing states A, A, B uses records 0, 1,
    // 0. Each success raises the count by one, so k is at most the number of records.
    const size_t k = count++;
    const bool created = k == mPushIOs.size();
    if (created) mPushIOs.push_back(alignedNew<RenderPushIO>(*this));
    if (k < mPushIOs.size() && mPushIOs[k]->push(state, instance)) return true;
    // Undoes both the record and the count, so a refused push leaves no gap for the next one.
    if (created) mPushIOs.pop_back();
    --count;
    return false;
}

void RenderJob::snapshotStates(const States& states) {
    mLinkGraphs.mGraphs.clear();
    states.fill(mLinkGraphs);
}

void RenderJob::activate(RenderJob* previous) {
    // Set before the job is linked: once the predecessor points here, another thread can reach it.
    mState.store(State_Pending);
    if (previous != nullptr) previous->mNextJob.store(this);
}

void RenderJob::cancelRecords() {
    for (auto record = mPushIOs.rbegin(); record != mPushIOs.rend(); ++record) (*record)->cancel();
}

bool RenderJob::cancel(bool wholeChain) {
    bool result = false;
    if (wholeChain) {
        // Iterative over the chain, last job first, as the recursion the
        // chain suggests would do it, without its depth.
        vector<RenderJob*> later;
        for (RenderJob* job = next(); job != nullptr; job = job->next()) later.push_back(job);
        for (auto job = later.rbegin(); job != later.rend(); ++job) {
            // The exchange lets just one caller cancel a job's records, even when two cancel at
            // once.
            if ((*job)->mCanceled.exchange(true)) continue;
            (*job)->cancelRecords();
            result = true;
        }
    }
    if (mCanceled.exchange(true)) return result;
    cancelRecords();
    return true;
}

void RenderJob::prependRevertedDelta(DuplicateJob& duplicate) const {
    for (const UniquePtr<RenderPushIO>& record : mPushIOs) record->prependRevertedDelta(duplicate);
}

void RenderJob::fill(OutputsFilter& filter) const {
    for (const UniquePtr<RenderPushIO>& record : mPushIOs) record->fill(filter);
}

bool RenderJob::isComplete() const {
    const bool cancelled = isCanceled();
    // Walking backwards, the last record that is not empty decides for the whole job; with none,
    // the job counts as complete.
    for (auto record = mPushIOs.rbegin(); record != mPushIOs.rend(); ++record) {
        const RenderPushIO::Completion completion = (*record)->isComplete(cancelled);
        if (completion != RenderPushIO::Complete_Empty) return completion == RenderPushIO::Complete_Yes;
    }
    return true;
}

size_t RenderJob::firstNonComplete() const {
    for (size_t k = 0; k < mPushIOs.size(); ++k)
        if (mPushIOs[k]->isComplete(false) == RenderPushIO::Complete_No) return k;
    return mPushIOs.size();
}

bool RenderJob::needResume() const {
    if (isCanceled()) return false;
    const size_t k = firstNonComplete();
    return k < mPushIOs.size() && mPushIOs[k]->isEnqueued();
}

bool RenderJob::enqueueProcess(ProcessJobs& batch) {
    for (size_t k = firstNonComplete(); k < mPushIOs.size(); ++k) {
        const RenderPushIO::Enqueue result = mPushIOs[k]->enqueueProcess();
        // A conflict ends the batch here. mLast moves only when a push is enqueued, so a conflict
        // on this job's first unfinished push leaves it where it was.
        if (result == RenderPushIO::Enqueue_Conflict) {
            batch.mCutShort = true;
            return false;
        }
        if (result == RenderPushIO::Enqueue_NeedLink) batch.mNeedLink = true;
        batch.mLast = this;
    }
    return next() != nullptr;
}

void RenderJob::pull(Computation& computation) {
    const bool cancelled = isCanceled();
    mState.store(State_Computing);
    mEngine.store(&computation.engine());
    for (const UniquePtr<RenderPushIO>& record : mPushIOs)
        if (!record->pull(computation, cancelled) && !cancelled) break;
}

bool RenderJob::ProcessJobs::enqueue() {
    // Looks for a job that is cancelled, finished, or whose first unfinished push is not enqueued
    // yet. If the chain ends without one, nothing is enqueued and the result is false.
    for (RenderJob* job = mFirst;; job = job->next()) {
        if (job->isCanceled()) break;
        const size_t k = job->firstNonComplete();
        if (k == job->mPushIOs.size() || !job->mPushIOs[k]->isEnqueued()) break;
        if (job->next() == nullptr) return false;
    }
    mLast = mFirst;
    for (RenderJob* job = mFirst; job != nullptr && job->enqueueProcess(*this); job = job->next()) {
    }
    return true;
}

void RenderJob::ProcessJobs::pull(Computation& computation) {
    for (RenderJob* job = mFirst;; job = job->next()) {
        job->pull(computation);
        // Stops at mLast, not at the chain's end, because jobs after it had nothing enqueued by
        // this batch. mLast must be reachable from mFirst.
        if (job == mLast) break;
    }
}

size_t RenderJob::ProcessJobs::abandon(const char* reason) {
    size_t abandoned = 0;
    for (RenderJob* job = mFirst;; job = job->next()) {
        const bool cancelled = job->isCanceled();
        for (const UniquePtr<RenderPushIO>& record : job->mPushIOs) {
            // Enqueued but never answered counts too: it was never sent.
            if (!record->isEnqueued() || record->isComplete(cancelled) == RenderPushIO::Complete_Yes) continue;
            record->abandon(cancelled);
            ++abandoned;
            // The first reason is kept, and a cancelled job gets none.
            if (!cancelled && job->mFailure.empty()) job->mFailure = reason;
        }
        if (job == mLast) break;
    }
    return abandoned;
}

LinkGraphs RenderJob::ProcessJobs::linkGraphs() const {
    LinkGraphs graphs;
    // Covers the same range as pull, so the result holds the graphs of each job in the batch.
    for (RenderJob* job = mFirst;; job = job->next()) {
        graphs.merge(job->mLinkGraphs);
        if (job == mLast) break;
    }
    return graphs;
}

} // namespace Vantorel::Details
