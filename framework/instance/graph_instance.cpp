/*
 * Builds the live outputs and inputs of a graph from its description, finds them by uid and adds
 * further outputs at run time. mOutputs owns the outputs in description order, with added ones at
 * the end, while the image and value lists only point into it. The lookups apply an index obtained
 * from the description directly to these vectors, so their order must not change. The parent of
 * the description counts live instances, and plugged states are told when one goes away.
 */
#include "framework/instance/graph_instance.h"

#include "framework/desc/package_desc.h"

#include <algorithm>

namespace Vantorel {

std::atomic<unsigned int> Details::gInstanceUid{0};

namespace {

constexpr unsigned int kGeneratedUidBit = 0x80000000u;

// The process-wide counter of added outputs.
std::atomic<unsigned int> sDynamicOutputUid{0};

} // namespace

GraphInstance::GraphInstance(const GraphDesc& desc)
    : mDesc(desc), mInstanceUid(++Details::gInstanceUid | kGeneratedUidBit) {
    if (desc.mParent != nullptr) desc.mParent->mLiveInstances.fetch_add(1, std::memory_order_relaxed);
    try {
        mOutputs.reserve(desc.mOutputs.size());
        for (const OutputDesc& output : desc.mOutputs) addOutput(alignedNew<OutputInstance>(output, *this, false));
        mInputs.reserve(desc.mInputs.size());
        for (const InputDescPtr& input : desc.mInputs) mInputs.push_back(input->instantiate(*this));
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the count taken above is
        // given back here.
        if (desc.mParent != nullptr) desc.mParent->mLiveInstances.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
}

GraphInstance::~GraphInstance() {
    if (mDesc.mParent != nullptr) mDesc.mParent->mLiveInstances.fetch_sub(1, std::memory_order_relaxed);
    // The states are told while the outputs and inputs still exist. notifyDeleted must not lead to
    // unplugState, which would erase from the vector being walked.
    for (Details::PluggedStates* states : mStates) states->notifyDeleted(mInstanceUid);
    mImageOutputs.clear();
    mValueOutputs.clear();
    mOutputs.clear();
    mInputs.clear();
    // Cleared last, after the outputs that were built from these descriptions.
    mDynamicOutputDescs.clear();
}

void GraphInstance::addOutput(UniquePtr<OutputInstance> output) {
    OutputInstance* added = output.get();
    mOutputs.push_back(std::move(output));
    (added->mDesc.mType == KorvalithIOType_Image ? mImageOutputs : mValueOutputs).push_back(added);
}

// Searches the description, which createOutput does not extend; callers keep the pointer that
// createOutput returned.
OutputInstance* GraphInstance::findOutput(unsigned int uid) const {
    const size_t index = mDesc.findOutput(uid);
    return index < mDesc.mOutputsByUid.size() && index < mOutputs.size() ? mOutputs[index].get() : nullptr;
}

InputInstanceBase* GraphInstance::findInput(unsigned int uid) const {
    const size_t index = mDesc.findInput(uid);
    return index < mDesc.mInputsByUid.size() && index < mInputs.size() ? mInputs[index].get() : nullptr;
}

OutputInstance* GraphInstance::createOutput(const OutputFormat& format, const OutputDesc& desc) {
    unsigned int uid = sDynamicOutputUid++ | kGeneratedUidBit;
    // Raises the uid above every existing one. The first added output starts from 0x80000000 and
    // gets 0x80000001; if an output already has 0x80000005, the new one gets 0x80000006.
    for (const UniquePtr<OutputInstance>& output : mOutputs) uid = std::max(uid, output->mDesc.mUid);
    ++uid;

    OutputDesc& added = mDynamicOutputDescs.emplace_back(desc);
    added.mUid = uid;
    UniquePtr<OutputInstance> output = alignedNew<OutputInstance>(added, *this, true);

    OutputFormat derived = format;
    // kSelf stands for the output whose description was passed in, not for the new one, which
    // would otherwise read itself. The change is made on a copy, leaving the caller's format
    // alone.
    for (OutputFormat::Component& component : derived.mComponents)
        if (component.mOutputUid == OutputFormat::kSelf) component.mOutputUid = desc.mUid;
    output->overrideFormat(derived);

    if (added.mAlteringInputUids.empty()) {
        // The inputs that alter any output the components read.
        vector<unsigned int> altering;
        for (const OutputFormat::Component& component : output->mFormatOverride.mComponents) {
            // Walks mOutputs itself so that outputs added earlier are found too. A uid without a
            // match contributes no inputs.
            auto source = std::find_if(mOutputs.begin(), mOutputs.end(), [&](const UniquePtr<OutputInstance>& candidate) {
                return candidate->mDesc.mUid == component.mOutputUid;
            });
            if (source != mOutputs.end())
                altering.insert(altering.end(), (*source)->mDesc.mAlteringInputUids.begin(),
                                (*source)->mDesc.mAlteringInputUids.end());
        }
        // Sources altered by {3, 1} and {3} give 3, 1, 3, which ends up as 1, 3; unique only drops
        // neighbours, hence the sort.
        std::sort(altering.begin(), altering.end());
        altering.erase(std::unique(altering.begin(), altering.end()), altering.end());
        added.mAlteringInputUids = std::move(altering);
    }
    // Taken before the move, which leaves output empty.
    OutputInstance* result = output.get();
    addOutput(std::move(output));
    return result;
}

void GraphInstance::plugState(Details::PluggedStates* states) {
    mStates.push_back(states);
}

// Removes one entry per call, so states plugged twice need two calls; an unknown pointer is
// ignored.
void GraphInstance::unplugState(Details::PluggedStates* states) {
    auto found = std::find(mStates.begin(), mStates.end(), states);
    if (found != mStates.end()) mStates.erase(found);
}

} // namespace Vantorel
