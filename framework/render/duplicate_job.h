// The bookkeeping of a run that cancels started jobs and re-queues their
// unfinished outputs: the changes still to be carried by the next duplicate
// push of each graph instance, and which outputs the new job computes
// anyway. Host thread.
#pragma once

#include "framework/core/memory.h"
#include "framework/render/render_push_io.h"
#include "framework/state/delta_state.h"

#include <cstdint>

namespace Vantorel::Details {

class LinkGraphs;
class OutputsFilter;
class States;

class DuplicateJob {
public:
    DuplicateJob(const LinkGraphs& linkGraphs, const OutputsFilter* filter, const States& states, bool applyToStates);
    DuplicateJob(const DuplicateJob&) = delete;
    DuplicateJob& operator=(const DuplicateJob&) = delete;

    // The delta of a cancelled push, undone in front of those before.
    void prepend(uint32_t instanceUid, const DeltaState& delta);
    // Completes the delta of a retained duplicate push with the changes
    // still pending for its instance (the push's own items win).
    void fix(uint32_t instanceUid, DeltaState& delta);
    // Keeps the changes of a dropped duplicate push for the next one.
    void append(uint32_t instanceUid, const DeltaState& delta);
    // The duplicate of an instance record with the outputs still to
    // compute; null when the instance is gone or nothing is left to compute
    // (its changes are then kept for the next duplicate push).
    UniquePtr<RenderPushIO::Instance> duplicateInstance(const RenderPushIO::Instance& source);

    const LinkGraphs& mLinkGraphs;
    const OutputsFilter* mFilter;
    const States& mStates;
    map<uint32_t, DeltaState> mDeltas;
    bool mApplyToStates;
};

} // namespace Vantorel::Details
