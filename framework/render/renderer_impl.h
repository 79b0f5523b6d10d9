// The renderer behind Vantorel::Renderer: the graph states, the engine
// binding, the render jobs and the render loop.
//
// Threads: host threads call the public operations, serialised by
// mHostMutex (released while they wait for the render loop); the render
// thread (the framework's own, or the host's through runRenderProcess) runs
// the loop: every link, engine context and handle creation, computation and
// engine callback, and with them the host's outputComputed, jobComputed and
// profileEvent.
//
// Locks, in the order they are taken: mHostMutex, then mMutex, then the
// engine binding's mutexes. mMutex guards mCurrentJob, the links of the
// chain of started jobs, the publication of completed jobs, mRenderState,
// mExitRequested, the waiter count and the waits. The render loop holds it
// only between batches, never while linking, computing or calling the
// host. Jobs reachable from mCurrentJob are never complete, so a host
// thread walking the chain under mMutex never meets a job that cleanup may
// destroy.
#pragma once

#include "framework/core/memory.h"
#include "framework/core/sync.h"
#include "framework/engine/engine.h"
#include "framework/render/render_job.h"
#include "framework/render/render_options.h"
#include "framework/state/states.h"

#include <atomic>
#include <cstdint>

namespace Vantorel {

class GraphInstance;
class RenderCallbacks;

namespace Details {

class RendererImpl {
public:
    RendererImpl(const RenderOptions& options, void* library);
    RendererImpl(const RendererImpl&) = delete;
    RendererImpl& operator=(const RendererImpl&) = delete;
    ~RendererImpl();

    bool push(GraphInstance& instance);
    unsigned int run(unsigned int options, size_t userData);
    bool cancel(unsigned int jobUid);
    bool isPending(unsigned int jobUid) const;
    void hold();
    void resume();
    void flush();
    void restoreRenderStates();
    void setOptions(const RenderOptions& options);
    void setRenderCallbacks(RenderCallbacks* callbacks);
    bool switchEngineLibrary(void* library);
    KorvalithVersion getCurrentVersion() const;

    // The entries of the render thread: the framework's thread sleeps when
    // idle; the host's process returns.
    static void renderThread(RendererImpl* renderer);
    static void renderProcess(void* renderer);

private:
    enum RenderState : uint32_t { RenderState_Off = 0, RenderState_Sleeping = 1, RenderState_Running = 2 };

    // What a batch left: the jobs now complete, and where the chain goes on.
    struct BatchOutcome {
        vector<RenderJob*> mCompleted;
        RenderJob* mStoppedAt = nullptr; // the first job not complete, if any
    };

    RenderJob& setupJob();
    RenderJob* requeue(RenderJob& newJob, RenderJob& firstCancelled, unsigned int options);
    void cleanup();
    // With mMutex held: wakes a sleeping loop; true when no loop runs, in
    // which case the state is already Running and the caller launches one.
    bool wakeupRender();
    void launchRender();
    void waitRender();
    void resumeHeld();
    void exitRender();

    void renderLoop(bool sleepWhenIdle);
    BatchOutcome processJob(RenderJob& first);
    bool computeBatch(RenderJob::ProcessJobs& batch, bool newWork, bool cancelled, RenderCallbacks* callbacks);
    void abandonBatch(RenderJob::ProcessJobs& batch, const char* reason);
    BatchOutcome completedJobs(RenderJob& first, const RenderJob::ProcessJobs& batch) const;
    void publish(const BatchOutcome& outcome, vector<RenderJob::Report>& reports);

    States mStates;
    Engine mEngine;
    deque<UniquePtr<RenderJob>> mRenderJobs; // oldest first; the last may be in State_Setup
    RenderJob* mCurrentJob = nullptr;
    std::atomic<uint32_t> mRenderState{RenderState_Off};
    std::atomic<bool> mHold{false};
    std::atomic<bool> mCancelPending{false};
    std::atomic<bool> mOptionsPending{false};
    std::atomic<bool> mExitRequested{false};
    uint32_t mIdleWaiters = 0; // host threads waiting on mIdleCondition
    std::atomic<bool> mLaunched{false};
    RenderCallbacks* mCallbacks = nullptr;
    uint32_t mLastJobUid = 0;
    // Engine stops asked for before the last computation started (render
    // thread): a computation that brought nothing back while no stop was
    // asked for has lost its work.
    uint64_t mStopsAtLastRun = 0;
    // Pushes were given up while the engine may still hold their jobs: the
    // next computation drops them and sends what is left anew (render
    // thread).
    bool mResendPending = false;
    mutable Sync::mutex mHostMutex;
    Sync::mutex mMutex;
    Sync::condition_variable mWakeCondition;
    Sync::condition_variable mIdleCondition;
    Sync::thread mThread;
};

} // namespace Details
} // namespace Vantorel
