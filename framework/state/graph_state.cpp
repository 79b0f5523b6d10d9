/*
 * Keeps the renderer's expected picture of a graph instance and moves it forward delta by delta.
 * Construction gives each input its default value, and apply() then overwrites the values and
 * formats that a delta names by position. Image and string values live in slot tables owned by the
 * state, so an index from a delta is never kept: the value it refers to is stored again and the
 * new slot index is written instead.
 */
#include "framework/state/graph_state.h"

#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/state/delta_state.h"

namespace Vantorel::Details {

std::atomic<unsigned int> gGraphInstanceUid{0};

namespace {

std::shared_ptr<LinkData> linkDataOf(const GraphInstance& instance) {
    return instance.mDesc.mParent != nullptr ? instance.mDesc.mParent->mLinkData : nullptr;
}

// A state value's slot index in the delta's table, stored in the state's own
// table; the state's previous slot is emptied first.
template <typename T>
void applyTableValue(InputState& state, const InputState& modified, SlotTable<T>& table,
                     const vector<std::shared_ptr<T>>& deltaTable) {
    // Releasing first lets store() reuse the slot, so repeated changes of one input don't grow the
    // table.
    if (state.index() != InputState::invalidIndex) table.release(state.index());
    const size_t index = modified.index();
    // An unset value, or an index outside the delta's table, leaves the input without a slot.
    if (index == InputState::invalidIndex || index >= deltaTable.size()) {
        state.setIndex(InputState::invalidIndex);
        return;
    }
    state.setIndex(table.store(deltaTable[index]));
}

} // namespace

template <typename T>
size_t SlotTable<T>::store(const std::shared_ptr<T>& value) {
    if (mFirstFree >= mSlots.size()) {
        mSlots.push_back(value);
        mFirstFree = mSlots.size();
        return mSlots.size() - 1;
    }
    const size_t index = mFirstFree;
    mSlots[index] = value;
    // The search starts just past the filled slot because nothing below it is empty. With slots 0
    // and 1 of three emptied, a store fills 0 and stops at 1; the next one fills 1 and ends at 3,
    // the size.
    do ++mFirstFree;
    while (mFirstFree < mSlots.size() && mSlots[mFirstFree] != nullptr);
    return index;
}

template <typename T>
void SlotTable<T>::release(size_t index) {
    if (index >= mSlots.size()) return;
    mSlots[index] = nullptr;
    // Only a lower index moves the mark, which keeps it on the lowest empty slot.
    if (index < mFirstFree) mFirstFree = index;
}

// The members are defined in this source file, so each value type used elsewhere needs its
// instantiation here.
template struct SlotTable<InputImage>;
template struct SlotTable<StringValue>;

GraphState::GraphState(const GraphInstance& instance)
    : mUid(++gGraphInstanceUid | 0x80000000u),
      mLinkData(linkDataOf(instance)),
      mBinary(alignedNew<GraphBinary>(instance)) {
    mInputs.reserve(instance.mInputs.size());
    for (const InputInstancePtr& input : instance.mInputs) {
        InputState state;
        // Set before initValue(), which picks the kind of default from these type bits.
        state.mFlags = input->mDesc.mType & InputState::TypeMask;
        state.initValue(input->mDesc);
        mInputs.push_back(state);
    }
    mOutputs.resize(instance.mOutputs.size());
}

void GraphState::apply(const DeltaState& delta) {
    for (const auto& item : delta.mInputs) {
        // A cache-only item carries no new value, so applying it would overwrite a good one.
        if (item.mIndex >= mInputs.size() || (item.mModified.mFlags & InputState::Flag_CacheOnly) != 0) continue;
        InputState& state = mInputs[item.mIndex];
        switch (state.type()) {
        case KorvalithIOType_Image:
            applyTableValue(state, item.mModified, mImages, delta.mImages);
            break;
        case KorvalithIOType_String:
            applyTableValue(state, item.mModified, mStrings, delta.mStrings);
            break;
        default:
            std::memcpy(state.mValue, item.mModified.mValue, sizeof state.mValue);
            break;
        }
    }
    for (const auto& item : delta.mOutputs)
        if (item.mIndex < mOutputs.size()) mOutputs[item.mIndex] = item.mModified;
}

} // namespace Vantorel::Details
