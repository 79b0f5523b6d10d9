/*
 * Builds the uid tables of one graph instance and looks entries up by initial uid. The constructor
 * copies the uids and output formats in instance order, then builds sorted pointer lists that the
 * find methods search. Those lists point into mInputs and mOutputs, so neither vector may grow or
 * be reordered afterwards; the resets therefore change entries in place.
 */
#include "framework/link/graph_binary.h"

#include "framework/instance/graph_instance.h"

#include <algorithm>

namespace Vantorel::Details {

namespace {

template <typename T>
vector<T*> sortedByInitialUid(vector<T>& entries) {
    vector<T*> sorted;
    sorted.reserve(entries.size());
    for (T& entry : entries) sorted.push_back(&entry);
    // The stable sort keeps duplicates in instance order, and the lower bound finds the first. For
    // uids 7, 3, 7 a search for 7 gives entry 0, not entry 2.
    std::stable_sort(sorted.begin(), sorted.end(), GraphBinary::InitialUidOrder());
    return sorted;
}

template <typename T>
T* findByInitialUid(const vector<T*>& sorted, uint32_t uid) {
    auto found = std::lower_bound(sorted.begin(), sorted.end(), uid,
                                  [](const T* entry, uint32_t wanted) { return entry->initialUid < wanted; });
    // The lower bound may stop at a larger uid, so equality is checked too.
    return found != sorted.end() && (*found)->initialUid == uid ? *found : nullptr;
}

} // namespace

GraphBinary::GraphBinary(const GraphInstance& instance) {
    mInputs.reserve(instance.mInputs.size());
    for (const InputInstancePtr& input : instance.mInputs) {
        const uint32_t uid = input->mDesc.mUid;
        mInputs.push_back({uid, uid, invalidIndex});
    }
    mOutputs.reserve(instance.mOutputs.size());
    for (const UniquePtr<OutputInstance>& outputInstance : instance.mOutputs) {
        const OutputDesc& desc = outputInstance->mDesc;
        Output output;
        output.initialUid = output.translatedUid = desc.mUid;
        output.descFormat = desc.mFormat;
        output.descMipmaps = desc.mMipmaps;
        output.descFormatForced = desc.mFormatAdjusted;
        mOutputs.push_back(output);
    }
    mSortedInputs = sortedByInitialUid(mInputs);
    mSortedOutputs = sortedByInitialUid(mOutputs);
}

// Initial uids stay untouched, which keeps the sorted lists valid. Format overrides and the linked
// flag also survive.
void GraphBinary::resetTranslatedUids() {
    for (Entry& input : mInputs) input = {input.initialUid, input.initialUid, invalidIndex};
    for (Output& output : mOutputs) {
        output.translatedUid = output.initialUid;
        output.index = invalidIndex;
    }
}

// Uids and indices are left as they are.
void GraphBinary::resetLinked() {
    mLinked = false;
    for (Output& output : mOutputs) output.enqueued = false;
}

GraphBinary::Entry* GraphBinary::findInput(uint32_t initialUid) const {
    return findByInitialUid(mSortedInputs, initialUid);
}

GraphBinary::Output* GraphBinary::findOutput(uint32_t initialUid) const {
    return findByInitialUid(mSortedOutputs, initialUid);
}

} // namespace Vantorel::Details
