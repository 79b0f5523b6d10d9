// The host side of the renderer: pushes, runs, cancellations, waits.
#include "framework/render/renderer_impl.h"

#include "framework/render/duplicate_job.h"
#include "framework/render/renderer.h"

#include <optional>

namespace Vantorel::Details {

RendererImpl::RendererImpl(const RenderOptions& options, void* library) : mEngine(options, library) {}

RendererImpl::~RendererImpl() {
    {
        std::lock_guard host(mHostMutex);
        std::lock_guard lock(mMutex);
        // Passing true cancels the whole chain from this job on, not just the job itself.
        if (mCurrentJob != nullptr && mCurrentJob->cancel(true)) {
            mCancelPending = true;
            mEngine.stop();
        }
    }
    // resume locks mHostMutex itself, so the block above had to release it. A hold must end before
    // the wait, as the remaining jobs still pass through the render loop.
    resume();
    waitRender();
    std::lock_guard host(mHostMutex);
    cleanup();
    // Image results hand their textures to the engine binding, so they are destroyed while the
    // binding and the render thread still exist.
    mStates.releaseRenderResults(mEngine.uid());
    exitRender();
    mRenderJobs.clear();
}

RenderJob& RendererImpl::setupJob() {
    // At most one job is being set up, and it is the last in the deque; successive pushes share it
    // until run starts it.
    if (mRenderJobs.empty() || mRenderJobs.back()->state() != RenderJob::State_Setup)
        mRenderJobs.push_back(alignedNew<RenderJob>(++mLastJobUid, mCallbacks));
    return *mRenderJobs.back();
}

bool RendererImpl::push(GraphInstance& instance) {
    std::lock_guard host(mHostMutex);
    RenderJob& job = setupJob();
    return job.push(mStates.stateOf(instance), instance);
}

void RendererImpl::cleanup() {
    while (!mRenderJobs.empty() && mRenderJobs.front()->state() == RenderJob::State_Complete) mRenderJobs.pop_front();
}

// Called by run with both mutexes held. With cancelled jobs A and B and new job N, the started
// order becomes A', B', N, or N, A', B' with Run_RequeueAfter; the head of that order is returned
// for run to link behind the old chain.
RenderJob* RendererImpl::requeue(RenderJob& newJob, RenderJob& firstCancelled, unsigned int options) {
    const bool after = (options & Renderer::Run_RequeueAfter) != 0;
    mCancelPending = true;
    if ((options & Renderer::Run_KeepCurrent) == 0) mEngine.stop();
    std::optional<OutputsFilter> filter;
    if (options & Renderer::Run_Requeue) filter.emplace(newJob);
    DuplicateJob duplicate(newJob.mLinkGraphs, filter ? &*filter : nullptr, mStates, after);

    UniquePtr<RenderJob> detached;
    if (!after) {
        // The new job leaves the deque for a while so that the copies are stored before it, oldest
        // first. Only the owning pointer moves, so the newJob reference stays valid.
        detached = std::move(mRenderJobs.back());
        mRenderJobs.pop_back();
    }
    // This loop finishes before the first copy is built, because each copy is made from what all
    // the cancelled jobs added to the duplicate.
    for (RenderJob* job = &firstCancelled; job != nullptr; job = job->next()) job->prependRevertedDelta(duplicate);

    RenderJob* first = nullptr;
    RenderJob* previous = after ? &newJob : nullptr;
    for (RenderJob* job = &firstCancelled; job != nullptr; job = job->next()) {
        UniquePtr<RenderJob> copy = alignedNew<RenderJob>(*job, duplicate, mCallbacks);
        // A copy left without outputs is neither stored nor linked. If that happens to every copy,
        // first stays null and the new job alone is started.
        if (copy->mPushIOs.empty()) continue;
        RenderJob* started = copy.get();
        mRenderJobs.push_back(std::move(copy));
        started->activate(previous);
        previous = started;
        if (first == nullptr) first = started;
    }
    if (!after) {
        mRenderJobs.push_back(std::move(detached));
        if (previous != nullptr) newJob.activate(previous);
    }
    return after || first == nullptr ? &newJob : first;
}

unsigned int RendererImpl::run(unsigned int options, size_t userData) {
    std::unique_lock host(mHostMutex);
    cleanup();
    // exchange clears the request, so one change of settings forces at most one empty job.
    if (mOptionsPending.exchange(false)) {
        // New settings take effect with a render: an empty job when nothing
        // waits to be started.
        if (mRenderJobs.empty() || mRenderJobs.back()->state() != RenderJob::State_Setup)
            mRenderJobs.push_back(alignedNew<RenderJob>(++mLastJobUid, mCallbacks));
    } else if (mRenderJobs.empty() || mRenderJobs.back()->state() != RenderJob::State_Setup ||
               mRenderJobs.back()->mPushIOs.empty()) {
        return 0;
    }
    RenderJob& newJob = *mRenderJobs.back();
    // Copied while the host lock is held: after the unlock below, another thread's cleanup may
    // destroy the job.
    const unsigned int uid = newJob.mUid;
    newJob.snapshotStates(mStates);
    newJob.mUserData = userData;

    bool launch = false;
    {
        std::lock_guard lock(mMutex);
        RenderJob* last = nullptr;
        RenderJob* firstCancellable = nullptr;
        // Finds the end of the chain and the first job that may be cancelled. With Run_KeepCurrent
        // and a chain of J1 computing, J2 and J3 pending, last is J3 and firstCancellable is J2.
        for (RenderJob* job = mCurrentJob; job != nullptr; job = job->next()) {
            last = job;
            const bool keep = (options & Renderer::Run_KeepCurrent) != 0 && job->state() == RenderJob::State_Computing;
            if (firstCancellable == nullptr && !job->isCanceled() && !keep) firstCancellable = job;
        }
        RenderJob* started = &newJob;
        if (firstCancellable != nullptr && (options & (Renderer::Run_Requeue | Renderer::Run_RequeueAfter)) != 0 &&
            firstCancellable->cancel(true))
            started = requeue(newJob, *firstCancellable, options);
        started->activate(last);
        // An empty chain gets its head here; otherwise the loop reaches the new jobs through the
        // links.
        if (mCurrentJob == nullptr && started->state() == RenderJob::State_Pending) mCurrentJob = started;
        // A synchronous run has to end the hold, or it would wait for a job that is not being
        // processed. An asynchronous one leaves its job in the chain for resume.
        if (mHold && (options & Renderer::Run_Asynchronous) == 0) mHold = false;
        if (mHold) return uid;
        launch = wakeupRender();
    }
    if (launch) launchRender();
    if ((options & Renderer::Run_Asynchronous) != 0) return uid;
    // Other host threads can go on calling, for example to cancel this job, while this one waits.
    host.unlock();
    waitRender();
    return uid;
}

bool RendererImpl::cancel(unsigned int jobUid) {
    std::lock_guard host(mHostMutex);
    std::lock_guard lock(mMutex);
    if (mCurrentJob == nullptr) return false;
    bool cancelled = false;
    if (jobUid == 0) {
        cancelled = mCurrentJob->cancel(true);
    } else {
        // Only started jobs are searched; a job still being set up is not in this chain.
        for (RenderJob* job = mCurrentJob; job != nullptr; job = job->next()) {
            if (job->mUid != jobUid) continue;
            cancelled = job->cancel(false);
            break;
        }
    }
    // The engine is interrupted only for a new cancellation, so repeating the call does not
    // disturb later work.
    if (cancelled) {
        mCancelPending = true;
        mEngine.stop();
    }
    return cancelled;
}

bool RendererImpl::isPending(unsigned int jobUid) const {
    std::lock_guard host(mHostMutex);
    // Searched from the newest job backwards, so the newest match decides. An unknown uid, or one
    // already cleaned up, counts as not pending.
    for (auto job = mRenderJobs.rbegin(); job != mRenderJobs.rend(); ++job)
        if ((*job)->mUid == jobUid) return (*job)->state() != RenderJob::State_Complete;
    return false;
}

void RendererImpl::hold() {
    std::lock_guard host(mHostMutex);
    mHold = true;
    // Interrupts the computation without cancelling a job: mCancelPending stays untouched and the
    // chain is kept for resume.
    mEngine.stop();
}

// Expects the caller to hold mHostMutex, and does nothing without a hold. Launching is left until
// mMutex is released.
void RendererImpl::resumeHeld() {
    bool launch = false;
    {
        std::lock_guard lock(mMutex);
        if (!mHold) return;
        mHold = false;
        if (mCurrentJob == nullptr) return;
        launch = wakeupRender();
    }
    if (launch) launchRender();
}

void RendererImpl::resume() {
    std::lock_guard host(mHostMutex);
    resumeHeld();
}

void RendererImpl::flush() {
    {
        std::lock_guard host(mHostMutex);
        resumeHeld();
    }
    // The wait runs without the host lock, which is taken again for cleanup because that changes
    // the deque.
    waitRender();
    std::lock_guard host(mHostMutex);
    cleanup();
}

void RendererImpl::restoreRenderStates() {
    std::lock_guard host(mHostMutex);
    mEngine.restoreRenderStates();
}

void RendererImpl::setOptions(const RenderOptions& options) {
    std::lock_guard host(mHostMutex);
    // When the engine reports false, the next run starts a job even if nothing was pushed, so that
    // the settings are applied.
    if (!mEngine.setOptions(options)) mOptionsPending = true;
}

void RendererImpl::setRenderCallbacks(RenderCallbacks* callbacks) {
    std::lock_guard host(mHostMutex);
    mCallbacks = callbacks;
}

bool RendererImpl::switchEngineLibrary(void* library) {
    std::lock_guard host(mHostMutex);
    // The order matters: the loop drains first, then results of the old binding are released while
    // its uid is still current, then the states are dropped and the render thread ends, and only
    // then is the library replaced.
    resumeHeld();
    waitRender();
    cleanup();
    mStates.releaseRenderResults(mEngine.uid());
    mStates.clear();
    exitRender();
    return mEngine.switchLibrary(library);
}

KorvalithVersion RendererImpl::getCurrentVersion() const {
    std::lock_guard host(mHostMutex);
    return mEngine.getVersion();
}

} // namespace Vantorel::Details
