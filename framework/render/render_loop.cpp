// The render side of the renderer: the loop that takes the chain of started
// jobs batch by batch, links, computes and reports them, and the launching,
// waking and ending of that loop.
#include "framework/core/callbacks.h"
#include "framework/render/computation.h"
#include "framework/render/renderer_impl.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace Vantorel::Details {

namespace {

void profile(RenderCallbacks* callbacks, ProfileEvent event) {
    if (callbacks != nullptr) callbacks->profileEvent(event);
}

// The host's jobComputed; what it throws ends with the report.
void sendReport(const RenderJob::Report& report) {
    try {
        report.send();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Vantorel renderer: the job callback failed: %s\n", error.what());
    }
}

// Called only with a status other than Link_Done, so the default text stands for each remaining
// failure.
const char* linkFailure(Engine::LinkStatus status) {
    switch (status) {
    case Engine::Link_NoBinary:
        return "the link produced no engine binary";
    case Engine::Link_NoContext:
        return "the engine context could not be created";
    default:
        return "the engine refused the linked binary";
    }
}

} // namespace

// Returns true only when no loop is running. The caller must then call launchRender, after
// releasing mMutex, as exitRender does. A loop already Running needs no signal, since it looks at
// mCurrentJob and mExitRequested again before it idles.
bool RendererImpl::wakeupRender() {
    const uint32_t state = mRenderState.load();
    if (state == RenderState_Sleeping) {
        // Set here rather than by the woken thread, so that a waitRender call made before that
        // thread gets the mutex still sees Running and waits.
        mRenderState = RenderState_Running;
        mWakeCondition.notify_one();
    }
    if (state != RenderState_Off) return false;
    mRenderState = RenderState_Running;
    mLaunched = true;
    return true;
}

// Offers the loop to the host first and starts a thread of its own only if the host declines. Must
// be called without mMutex, which both the loop and the failure path below lock.
void RendererImpl::launchRender() {
    RenderCallbacks* callbacks = mCallbacks;
    if (callbacks != nullptr && callbacks->runRenderProcess(&RendererImpl::renderProcess, this)) return;
    Sync::thread thread;
    if (thread.start(alignedNew<Sync::thread::ThreadFunctor<RendererImpl*>>(&RendererImpl::renderThread, this))) {
        mThread = std::move(thread);
        return;
    }
    std::fprintf(stderr, "Vantorel renderer: the render thread could not be started\n");
    std::lock_guard lock(mMutex);
    // Undoes what wakeupRender and exitRender set. With no loop to clear these, waitRender and
    // exitRender would wait forever.
    mRenderState = RenderState_Off;
    mLaunched = false;
    mExitRequested = false;
    if (mIdleWaiters != 0) mIdleCondition.notify_all();
}

void RendererImpl::renderThread(RendererImpl* renderer) {
    renderer->renderLoop(true);
}

void RendererImpl::renderProcess(void* renderer) {
    static_cast<RendererImpl*>(renderer)->renderLoop(false);
}

// Sleeping and Off both count as idle. mIdleWaiters changes only under the mutex, so the loop can
// skip the notification when it is zero.
void RendererImpl::waitRender() {
    Sync::unique_lock lock(mMutex);
    while (mRenderState.load() == RenderState_Running) {
        ++mIdleWaiters;
        mIdleCondition.wait(lock);
        --mIdleWaiters;
    }
}

void RendererImpl::exitRender() {
    bool launch = false;
    {
        std::lock_guard lock(mMutex);
        // A loop that ran earlier and ended is launched once more, because the engine is released
        // inside renderLoop. If nothing was ever launched, there is nothing to wait for.
        mExitRequested = mRenderState.load() != RenderState_Off || mLaunched;
        if (mExitRequested) launch = wakeupRender();
    }
    if (launch) launchRender();
    {
        Sync::unique_lock lock(mMutex);
        while (mExitRequested) {
            ++mIdleWaiters;
            mIdleCondition.wait(lock);
            --mIdleWaiters;
        }
    }
    mLaunched = false;
    // Joined without the mutex, which the loop still holds when it clears mExitRequested and
    // returns.
    if (mThread.joinable()) mThread.join();
}

// The mutex is held at the top of each pass and dropped for engine work and host callbacks. An
// exit request is tested before the chain, so jobs still waiting are not computed first.
void RendererImpl::renderLoop(bool sleepWhenIdle) {
    Sync::unique_lock lock(mMutex);
    for (;;) {
        if (mExitRequested) {
            lock.unlock();
            mEngine.releaseEngine();
            lock.lock();
            mExitRequested = false;
            mRenderState = RenderState_Off;
            if (mIdleWaiters != 0) mIdleCondition.notify_all();
            return;
        }
        if (mHold || mCurrentJob == nullptr) {
            // Notifying before the state changes is sound: the mutex stays held until the wait or
            // the return, so a waiter tests the state only after it is updated.
            if (mIdleWaiters != 0) mIdleCondition.notify_all();
            if (!sleepWhenIdle) {
                mRenderState = RenderState_Off;
                return;
            }
            mRenderState = RenderState_Sleeping;
            mWakeCondition.wait(lock);
            continue;
        }
        mRenderState = RenderState_Running;
        RenderJob& first = *mCurrentJob;
        lock.unlock();
        mEngine.releaseTextures();
        mOptionsPending = false;
        const BatchOutcome outcome = processJob(first);
        vector<RenderJob::Report> reports;
        lock.lock();
        publish(outcome, reports);
        if (reports.empty()) continue;
        lock.unlock();
        // Sent without the mutex, from copies, as the jobs may already be destroyed. The state
        // stays Running meanwhile, so waitRender does not return before these callbacks have
        // ended.
        for (const RenderJob::Report& report : reports) sendReport(report);
        lock.lock();
    }
}

void RendererImpl::publish(const BatchOutcome& outcome, vector<RenderJob::Report>& reports) {
    // Under mMutex: the jobs become complete and leave the chain at once,
    // so that no host thread walks into a job it may destroy, and a job the
    // host appends meanwhile is found behind the last one completed.
    reports.reserve(outcome.mCompleted.size());
    for (RenderJob* job : outcome.mCompleted) reports.push_back(job->report());
    // With a batch A, B followed by C: if both completed, mStoppedAt is null and C comes next; if
    // B is unfinished, B itself starts the next batch. The link is read before State_Complete is
    // set, while the job surely still exists.
    RenderJob* next = outcome.mStoppedAt;
    if (next == nullptr && !outcome.mCompleted.empty()) next = outcome.mCompleted.back()->next();
    for (RenderJob* job : outcome.mCompleted) job->setState(RenderJob::State_Complete);
    mCurrentJob = next;
}

// Collects the unbroken run of complete jobs from the first. A complete job behind an unfinished
// one waits, which keeps reports in chain order, and jobs beyond mLast are not examined.
RendererImpl::BatchOutcome RendererImpl::completedJobs(RenderJob& first, const RenderJob::ProcessJobs& batch) const {
    BatchOutcome outcome;
    for (RenderJob* job = &first; job != nullptr; job = job->next()) {
        if (!job->isComplete()) {
            outcome.mStoppedAt = job;
            break;
        }
        outcome.mCompleted.push_back(job);
        if (job == batch.mLast) break;
    }
    return outcome;
}

void RendererImpl::abandonBatch(RenderJob::ProcessJobs& batch, const char* reason) {
    const size_t abandoned = batch.abandon(reason);
    // Makes a later computeBatch send its records again even when it has no new work.
    mResendPending = true;
    if (abandoned != 0)
        std::fprintf(stderr, "Vantorel renderer: %s; %zu render push%s completed without results\n", reason, abandoned,
                     abandoned == 1 ? "" : "es");
}

// False means that the engine had a fair chance and brought nothing back, so the caller abandons
// the batch. True does not promise completion; unfinished jobs simply return in the next batch.
bool RendererImpl::computeBatch(RenderJob::ProcessJobs& batch, bool newWork, bool cancelled,
                                RenderCallbacks* callbacks) {
    const bool resend = newWork || cancelled || std::exchange(mResendPending, false);
    Computation computation(mEngine, resend);
    if (resend) batch.pull(computation);
    // The mark stays set, so the next processJob takes it as cancelled and pulls the records
    // again.
    if (mCancelPending) return true;
    const uint64_t stopsBefore = mEngine.stopCount();
    const uint64_t callbacksBefore = mEngine.callbackCount();
    profile(callbacks, ProfileEvent_ComputeStart);
    const uint32_t result = computation.run();
    profile(callbacks, ProfileEvent_ComputeEnd);
    // Without a stop asked for since the previous computation, an engine
    // run that brought nothing back has nothing of the batch left to do.
    const bool undisturbed = stopsBefore == mStopsAtLastRun && mEngine.stopCount() == stopsBefore && !mCancelPending;
    // Keeps the count from before the run, so a stop during this run also excuses the next. With a
    // stored count of 4 and a stop during the run making it 5, this run is disturbed; the next
    // starts at 5 against 4 and is too; the one after compares 5 with 5 and is judged.
    mStopsAtLastRun = stopsBefore;
    return !undisturbed || (result == 0 && mEngine.callbackCount() != callbacksBefore);
}

RendererImpl::BatchOutcome RendererImpl::processJob(RenderJob& first) {
    RenderJob::ProcessJobs batch(first);
    // Taken before the records are enqueued, so a cancellation arriving later stays pending and is
    // seen by computeBatch or the next batch.
    const bool cancelled = mCancelPending.exchange(false);
    RenderCallbacks* callbacks = first.mCallbacks;
    const bool newWork = batch.enqueue();
    LinkGraphs graphs;
    // Otherwise graphs stays empty and the resetLinked loops below do nothing.
    if (batch.mNeedLink || batch.mCutShort) graphs = batch.linkGraphs();

    try {
        Engine::LinkStatus linked = Engine::Link_Done;
        if (batch.mNeedLink) {
            profile(callbacks, ProfileEvent_LinkStart);
            linked = mEngine.link(callbacks, graphs);
            profile(callbacks, ProfileEvent_LinkEnd);
        }
        if (linked != Engine::Link_Done || mEngine.handle() == nullptr) {
            // Linked again by the next batch that meets these graphs.
            for (const GraphStatePtr& state : graphs.mGraphs) state->mBinary->resetLinked();
            abandonBatch(batch, linked != Engine::Link_Done ? linkFailure(linked) : "no engine handle");
        } else if (!computeBatch(batch, newWork, cancelled, callbacks)) {
            abandonBatch(batch, "the engine computed nothing");
        }
    } catch (const std::exception& error) {
        // Out of memory, or a host callback that threw: the batch ends here
        // rather than the render thread.
        for (const GraphStatePtr& state : graphs.mGraphs) state->mBinary->resetLinked();
        abandonBatch(batch, error.what());
    }
    if (batch.mCutShort && !mCancelPending)
        for (const GraphStatePtr& state : graphs.mGraphs) state->mBinary->resetLinked();
    return completedJobs(first, batch);
}

} // namespace Vantorel::Details
