// A render job: the graph instances pushed since the previous run, the
// host's user data, the callbacks to report to and a snapshot of every
// graph state for linking. Started jobs form a chain in run order; the
// render thread works through it in batches of consecutive jobs, each
// linked (when needed) and computed in one engine run.
//
// mState, mCanceled and mNextJob are read across threads: the host writes
// mCanceled and links jobs (under the renderer's mutex); the render thread
// moves mState through Computing and, under the renderer's mutex, to
// Complete, after which it never touches the job again.
#pragma once

#include "framework/core/memory.h"
#include "framework/render/render_push_io.h"
#include "framework/state/link_graphs.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Vantorel {

class GraphInstance;
class RenderCallbacks;

namespace Details {

class Computation;
class DuplicateJob;
class Engine;
class States;

class RenderJob {
public:
    enum State : uint32_t {
        State_Setup = 0,     // accepting pushes
        State_Pending = 1,   // started, waiting in the chain
        State_Computing = 2, // taken into a computation
        State_Complete = 3,  // finished and reported
    };

    // One batch of consecutive started jobs (render thread).
    struct ProcessJobs {
        explicit ProcessJobs(RenderJob& first) : mFirst(&first), mLast(&first) {}
        // Enqueues the records of the batch; false (nothing enqueued) when
        // every unfinished record was already handed to the engine.
        bool enqueue();
        void pull(Computation& computation);
        // Gives up the enqueued records of the batch that the engine has not
        // completed: it cannot compute them, for the reason given, which
        // each job not cancelled that lost a record reports. How many it
        // gave up.
        size_t abandon(const char* reason);
        // The snapshots of the batch's jobs, merged in chain order.
        LinkGraphs linkGraphs() const;

        RenderJob* mFirst;
        RenderJob* mLast;
        bool mNeedLink = false;
        bool mCutShort = false;
    };

    // What reporting a completed job needs, copied before the job is
    // published complete (the host may destroy it from then on).
    struct Report {
        RenderCallbacks* mCallbacks;
        uint32_t mUid;
        size_t mUserData;
        std::string mFailure; // empty: every output was computed or cancelled
        void send() const;
    };

    RenderJob(uint32_t uid, RenderCallbacks* callbacks);
    // The duplicate of a cancelled job: its unfinished outputs.
    RenderJob(const RenderJob& job, DuplicateJob& duplicate, RenderCallbacks* callbacks);
    RenderJob(const RenderJob&) = delete;
    RenderJob& operator=(const RenderJob&) = delete;

    bool push(const GraphStatePtr& state, GraphInstance& instance);
    void snapshotStates(const States& states);
    void activate(RenderJob* previous);
    // Newly cancelled: this job or, with the whole chain, any job after it.
    bool cancel(bool wholeChain);
    void prependRevertedDelta(DuplicateJob& duplicate) const;
    void fill(OutputsFilter& filter) const;
    Report report() const { return {mCallbacks, mUid, mUserData, mFailure}; }
    void pull(Computation& computation);
    bool isComplete() const;
    bool needResume() const;
    size_t firstNonComplete() const;
    // Enqueues this job's unfinished records into the batch; false when no
    // job follows or a record met an output-format conflict.
    bool enqueueProcess(ProcessJobs& batch);

    RenderJob* next() const { return mNextJob.load(); }
    bool isCanceled() const { return mCanceled.load(); }
    State state() const { return State(mState.load()); }
    void setState(State state) { mState.store(state); }

    const uint32_t mUid;
    size_t mUserData = 0;
    std::atomic<uint32_t> mState{State_Setup};
    std::atomic<bool> mCanceled{false};
    std::atomic<RenderJob*> mNextJob{nullptr};
    vector<UniquePtr<RenderPushIO>> mPushIOs;
    map<uint32_t, uint32_t> mPushCounts; // graph-state uid: pushes into this job
    LinkGraphs mLinkGraphs;
    RenderCallbacks* const mCallbacks;
    std::atomic<Engine*> mEngine{nullptr};
    // Why records of this job were given up (render thread).
    std::string mFailure;

private:
    void cancelRecords();
};

} // namespace Details
} // namespace Vantorel
