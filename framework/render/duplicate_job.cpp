/*
 * Rebuilds the instance records of cancelled pushes so that their unfinished outputs are computed
 * again without losing input changes. The methods share one pending delta per instance UID:
 * cancelled pushes are reverted into it, a dropped duplicate adds to it, and the next duplicate
 * that is kept takes it over.
 */
#include "framework/render/duplicate_job.h"

#include "framework/instance/graph_instance.h"
#include "framework/state/link_graphs.h"
#include "framework/state/states.h"

namespace Vantorel::Details {

DuplicateJob::DuplicateJob(const LinkGraphs& linkGraphs, const OutputsFilter* filter, const States& states,
                           bool applyToStates)
    : mLinkGraphs(linkGraphs), mFilter(filter), mStates(states), mApplyToStates(applyToStates) {}

void DuplicateJob::prepend(uint32_t instanceUid, const DeltaState& delta) {
    mDeltas[instanceUid].append(delta, DeltaState::Append_Revert);
}

void DuplicateJob::fix(uint32_t instanceUid, DeltaState& delta) {
    auto pending = mDeltas.find(instanceUid);
    if (pending == mDeltas.end()) return;
    delta.append(pending->second, DeltaState::Append_Merge);
    // Erased once merged, so that a later duplicate of the same instance does not carry the
    // changes twice.
    mDeltas.erase(pending);
}

void DuplicateJob::append(uint32_t instanceUid, const DeltaState& delta) {
    auto pending = mDeltas.find(instanceUid);
    if (pending == mDeltas.end()) {
        mDeltas.emplace(instanceUid, delta);
        return;
    }
    pending->second.append(delta, DeltaState::Append_Chain);
    // Changes that cancel out leave no entry, and fix then has nothing to merge.
    if (pending->second.empty()) mDeltas.erase(pending);
}

UniquePtr<RenderPushIO::Instance> DuplicateJob::duplicateInstance(const RenderPushIO::Instance& source) {
    GraphInstance* instance = mStates.getInstanceFromUid(source.mInstanceUid);
    if (instance == nullptr) return nullptr;
    UniquePtr<RenderPushIO::Instance> copy = alignedNew<RenderPushIO::Instance>(source);
    // The state the instance renders from now on (a new one when its
    // inputs or outputs changed in number since the cancelled push).
    if (GraphStatePtr current = mStates.getStateFromUid(source.mInstanceUid)) copy->mGraphState = current;
    copy->mOutputs.clear();
    for (const RenderPushIO::Output& output : source.mOutputs) {
        if (output.mRenderToken->isFilled()) continue;
        if (mFilter != nullptr && mFilter->contains(source.mInstanceUid, output.mIndex)) continue;
        // The instance may have fewer outputs now than when the cancelled push was made.
        if (output.mIndex >= instance->mOutputs.size()) continue;
        RenderPushIO::Output duplicate = output;
        duplicate.mGraphInstance = instance;
        duplicate.mOutputInstance = instance->mOutputs[output.mIndex].get();
        // The old and the new record share the token, so each requeued output adds one reference.
        output.mRenderToken->incrRef();
        duplicate.mOutputInstance->push(output.mRenderToken);
        copy->mOutputs.push_back(duplicate);
    }
    if (copy->mOutputs.empty()) {
        append(source.mInstanceUid, source.mDelta);
        return nullptr;
    }
    // Must come before the apply below, so that the state receives the completed delta.
    fix(source.mInstanceUid, copy->mDelta);
    if (mApplyToStates) copy->mGraphState->apply(copy->mDelta);
    return copy;
}

} // namespace Vantorel::Details
