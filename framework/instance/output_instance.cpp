/*
 * Tracks whether one output must be rendered and which results wait for the host. An override
 * links this output into the dependents of its source outputs; invalidate follows those links, and
 * queueRender consumes the flag they set. The token queue works apart from the flag, with each
 * access under `mTokensMutex`.
 */
#include "framework/instance/output_instance.h"

#include "framework/instance/graph_instance.h"

#include <algorithm>
#include <utility>

namespace Vantorel {

namespace {

bool namesAnotherOutput(unsigned int uid) {
    return uid != 0 && uid != OutputFormat::kSelf;
}

} // namespace

OutputInstance::OutputInstance(const OutputDesc& desc, GraphInstance& parentGraph, bool dynamic)
    : mDesc(desc), mParentGraph(parentGraph), mDynamic(dynamic) {}

void OutputInstance::overrideFormat(const OutputFormat& format) {
    if (mDesc.mType != KorvalithIOType_Image) return;
    unsigned int previous[4];
    for (int i = 0; i < 4; ++i) previous[i] = mFormatOverride.mComponents[i].mOutputUid;
    mFormatOverride = format;
    for (int i = 0; i < 4; ++i) {
        if (mFormatOverridden && namesAnotherOutput(previous[i])) {
            if (OutputInstance* source = mParentGraph.findOutput(previous[i])) {
                auto& dependents = source->mDependentOutputs;
                auto found = std::find(dependents.begin(), dependents.end(), this);
                if (found != dependents.end()) dependents.erase(found);
            }
        }
        unsigned int& uid = mFormatOverride.mComponents[i].mOutputUid;
        if (!namesAnotherOutput(uid)) continue;
        // Only the description's outputs are found, so a component naming an added output is
        // stored as 0 too.
        if (OutputInstance* source = mParentGraph.findOutput(uid)) {
            if (source->mDependentOutputs.empty() || source->mDependentOutputs.back() != this)
                source->mDependentOutputs.push_back(this);
        } else {
            uid = 0;
        }
    }
    mFormatOverridden = true;
    mRenderRequested = true;
}

void OutputInstance::invalidate() {
    mRenderRequested = true;
    // Sets the flags directly instead of calling invalidate: only direct dependents are reached,
    // and two outputs that depend on each other cannot recurse for ever.
    for (OutputInstance* dependent : mDependentOutputs) dependent->mRenderRequested = true;
}

bool OutputInstance::queueRender() {
    return std::exchange(mRenderRequested, false);
}

void OutputInstance::push(const std::shared_ptr<Details::RenderToken>& token) {
    std::lock_guard lock(mTokensMutex);
    mRenderTokens.push_back(token);
}

UniquePtr<RenderResultBase> OutputInstance::grabResult() {
    std::lock_guard lock(mTokensMutex);
    while (!mRenderTokens.empty() && mRenderTokens.front()->canRemove()) mRenderTokens.pop_front();
    // Later tokens are asked even when an earlier one has nothing ready, so results can leave out
    // of push order. The token that gave one stays queued until it can be removed at the front.
    for (const std::shared_ptr<Details::RenderToken>& token : mRenderTokens)
        if (UniquePtr<RenderResultBase> result = token->grabResult()) return result;
    return nullptr;
}

void OutputInstance::releaseTokensOwnedByEngine(uint32_t engineUid) {
    std::lock_guard lock(mTokensMutex);
    for (auto token = mRenderTokens.begin(); token != mRenderTokens.end();) {
        // Erasing from a deque invalidates its other iterators, so the loop goes on from the one
        // returned.
        if ((*token)->releaseOwnedByEngine(engineUid)) token = mRenderTokens.erase(token);
        else ++token;
    }
}

} // namespace Vantorel
