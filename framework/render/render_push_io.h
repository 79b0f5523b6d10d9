// A push record of a render job: the k-th push of every graph state pushed
// into the job, with the delta recorded at push time and the outputs
// queued, each with its render token. It is the unit the engine reports on:
// the user value of every input and output it sends, handed back by the
// engine's output and job callbacks.
//
// Host thread: building (push, duplicates), cancel. Render thread:
// enqueueing, pulling, the callbacks. mFlags only gains bits, by atomic OR;
// mPendingInputs and mOutputsByIndex belong to the render thread.
#pragma once

#include "framework/core/memory.h"
#include "framework/render/render_token.h"
#include "framework/state/delta_state.h"
#include "framework/state/graph_state.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Vantorel {

class GraphInstance;
class OutputInstance;

namespace Details {

class Computation;
class DuplicateJob;
class Engine;
class OutputsFilter;
class RenderJob;

class RenderPushIO {
public:
    enum Flags : uint32_t {
        Flag_InputsPushed = 1,  // a pull sent an input value the engine accepted
        Flag_InputsDone = 2,    // the engine confirmed the last input value of a pull
        Flag_OutputsPushed = 4, // a pull requested outputs
        Flag_OutputsDone = 8,   // the engine finished the output job
        Flag_Enqueued = 16,     // formats written, outputs marked requested
        // Nothing of the record is left with the engine and nothing will
        // come back: a cancelled record whose pull after a flush sent no
        // value, or a record of a batch the engine could not compute.
        Flag_Abandoned = 32,
    };
    // isComplete's answers.
    enum Completion { Complete_No = 0, Complete_Yes = 1, Complete_Empty = 2 };
    // enqueueProcess's answers.
    enum Enqueue { Enqueue_Done = 0, Enqueue_NeedLink = 1, Enqueue_Conflict = 2 };

    struct Output {
        uint32_t mIndex; // position in the graph instance's outputs
        uint32_t mType;  // KorvalithIOType
        std::shared_ptr<RenderToken> mRenderToken;
        GraphInstance* mGraphInstance;
        OutputInstance* mOutputInstance;
    };

    class Instance {
    public:
        // Queues a token on every enabled output due for a render; when it
        // queued one, records the instance's changes and applies them to
        // the state.
        Instance(const GraphStatePtr& state, GraphInstance& instance);
        Instance(const Instance& other) = default;
        // Some output's token is not filled yet.
        bool hasOutputs() const;

        GraphStatePtr mGraphState;
        uint32_t mInstanceUid;
        DeltaState mDelta;
        vector<Output> mOutputs;
    };

    explicit RenderPushIO(RenderJob& job);
    // A duplicate of a cancelled record's unfinished outputs (re-queue).
    RenderPushIO(RenderJob& job, const RenderPushIO& source, DuplicateJob& duplicate);
    RenderPushIO(const RenderPushIO&) = delete;
    RenderPushIO& operator=(const RenderPushIO&) = delete;

    bool push(const GraphStatePtr& state, GraphInstance& instance);
    Enqueue enqueueProcess();
    // False when nothing was sent because the record is not enqueued (and
    // the job not cancelled).
    bool pull(Computation& computation, bool cancelled);
    Completion isComplete(bool cancelled) const;
    void cancel();
    // No render will come for this record: its unfilled outputs are given
    // up (unless the cancellation already did) and it counts as complete.
    void abandon(bool cancelled);
    bool hasOutputs() const;
    bool isEnqueued() const { return (mFlags.load() & Flag_Enqueued) != 0; }
    bool empty() const { return mInstances.empty(); }

    Engine* getEngine() const;
    // The output's KorvalithIOType, or ~0u for an index this record did not
    // request.
    uint32_t getOutputType(uint32_t engineIndex) const;
    void callbackOutputComplete(uint32_t engineIndex, UniquePtr<RenderResultBase> result);
    void callbackJobComplete();

    void prependRevertedDelta(DuplicateJob& duplicate) const;
    void fill(OutputsFilter& filter) const;

    RenderJob& mRenderJob;
    std::atomic<uint32_t> mFlags{0};
    vector<UniquePtr<Instance>> mInstances;
    vector<Output*> mOutputsByIndex; // by engine output index, rebuilt at every pull
    int32_t mPendingInputs = 0;

private:
    void setFlags(uint32_t flags) { mFlags.fetch_or(flags); }
    bool completeByBits(uint32_t flags) const;
    void pullInputs(Computation& computation, Instance& instance);
    void pullOutputs(Instance& instance, vector<uint32_t>& requested);
};

} // namespace Details
} // namespace Vantorel
