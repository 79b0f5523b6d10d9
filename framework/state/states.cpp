/*
 * Maps each graph instance's uid to its render-side state and to the instance itself. The first
 * request creates the state and plugs the instance into the map, and the entry goes away through
 * notifyDeleted() or when the map unplugs everything. The methods that touch the map take its
 * lock, and states are handed out as shared pointers, so one can outlive its entry.
 */
#include "framework/state/states.h"

#include "framework/instance/graph_instance.h"
#include "framework/state/link_graphs.h"

#include <algorithm>

namespace Vantorel::Details {

namespace {

// Only the counts are compared; they keep positions in the state's vectors in step with the
// instance's.
bool matchesInstance(const GraphState& state, const GraphInstance& instance) {
    return state.mInputs.size() == instance.mInputs.size() && state.mOutputs.size() == instance.mOutputs.size();
}

// Image and string inputs send their value when marked modified; a fresh
// state must send every value the instance holds.
void markTableInputsModified(GraphInstance& instance) {
    for (const InputInstancePtr& input : instance.mInputs) {
        if (input->mDesc.isImage()) static_cast<InputInstanceImage&>(*input).mModified = true;
        else if (input->mDesc.isString()) static_cast<InputInstanceString&>(*input).mModified = true;
    }
}

} // namespace

States::~States() {
    unplugAll();
}

GraphState& States::operator[](GraphInstance& instance) {
    // The reference doesn't keep the state alive: it holds only while the entry, or another owner,
    // does. Use stateOf() to share ownership.
    return *stateOf(instance);
}

GraphStatePtr States::stateOf(GraphInstance& instance) {
    std::lock_guard lock(mMutex);
    auto found = mInstances.find(instance.mInstanceUid);
    if (found != mInstances.end()) {
        if (matchesInstance(*found->second.mGraphState, instance)) return found->second.mGraphState;
        markTableInputsModified(instance);
        // Only the map's pointer is replaced, so jobs that hold the earlier state keep it. The
        // instance is already plugged and isn't plugged again.
        found->second.mGraphState = allocateShared<GraphState>(instance);
        return found->second.mGraphState;
    }
    GraphStatePtr state = allocateShared<GraphState>(instance);
    // Entered before plugging; if plugging throws, the entry is taken out again, so no instance
    // stays listed without being plugged.
    mInstances.emplace(instance.mInstanceUid, Instance{state, &instance});
    try {
        instance.plugState(this);
    } catch (...) {
        mInstances.erase(instance.mInstanceUid);
        throw;
    }
    return state;
}

// The pointer is not owning, and the lock is released on return.
GraphInstance* States::getInstanceFromUid(unsigned int uid) const {
    std::lock_guard lock(mMutex);
    auto found = mInstances.find(uid);
    return found != mInstances.end() ? found->second.mGraphInstance : nullptr;
}

GraphStatePtr States::getStateFromUid(unsigned int uid) const {
    std::lock_guard lock(mMutex);
    auto found = mInstances.find(uid);
    return found != mInstances.end() ? found->second.mGraphState : nullptr;
}

void States::notifyDeleted(unsigned int instanceUid) {
    std::lock_guard lock(mMutex);
    mInstances.erase(instanceUid);
}

void States::releaseRenderResults(uint32_t engineUid) {
    std::lock_guard lock(mMutex);
    for (auto& [uid, entry] : mInstances)
        for (const UniquePtr<OutputInstance>& output : entry.mGraphInstance->mOutputs)
            output->releaseTokensOwnedByEngine(engineUid);
}

void States::unplugAll() {
    std::lock_guard lock(mMutex);
    // Runs with the lock held, so unplugState() must not call back into this map; an erase from
    // there would also upset the iteration.
    for (auto& [uid, entry] : mInstances) entry.mGraphInstance->unplugState(this);
    mInstances.clear();
}

void States::clear() {
    unplugAll();
}

void States::fill(LinkGraphs& graphs) const {
    std::lock_guard lock(mMutex);
    for (const auto& [uid, entry] : mInstances) graphs.mGraphs.push_back(entry.mGraphState);
    // The map is ordered by instance uid, not by state uid, so the list needs its own sort. It
    // also takes in states already in the list, and it brings equal uids together, which
    // std::unique needs to drop the repeats.
    std::sort(graphs.mGraphs.begin(), graphs.mGraphs.end(), LinkGraphs::OrderPredicate());
    auto sameUid = [](const GraphStatePtr& a, const GraphStatePtr& b) { return a->mUid == b->mUid; };
    graphs.mGraphs.erase(std::unique(graphs.mGraphs.begin(), graphs.mGraphs.end(), sameUid), graphs.mGraphs.end());
}

} // namespace Vantorel::Details
