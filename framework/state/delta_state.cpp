/*
 * Records how inputs and outputs differ between a graph state and an instance, and combines such
 * records. Each item pairs the state before with the state after. Image and string states hold
 * only an index into the tables of the delta they belong to, so a state copied from elsewhere must
 * be re-pointed before it is used. Items are kept sorted by index, which lets two deltas be
 * combined in a single pass.
 */
#include "framework/state/delta_state.h"

#include "framework/core/io_type.h"
#include "framework/instance/graph_instance.h"
#include "framework/state/graph_state.h"

#include <utility>

namespace Vantorel::Details {

namespace {

// The shared value a table state refers to, or null.
template <typename T>
const std::shared_ptr<T>* tableValue(const InputState& state, const vector<std::shared_ptr<T>>& table) {
    // The invalid index is expected to fall outside the table too, and so yields null.
    const size_t index = state.index();
    return index < table.size() ? &table[index] : nullptr;
}

// Appends the state's shared value from `from` to `to` and re-points the
// state at it; an index `from` does not hold becomes invalid.
template <typename T>
void reindex(InputState& state, const vector<std::shared_ptr<T>>& from, vector<std::shared_ptr<T>>& to) {
    const std::shared_ptr<T>* value = tableValue(state, from);
    if (value == nullptr) {
        state.setIndex(InputState::invalidIndex);
        return;
    }
    // The index is taken before the push, so it names the new last slot. Values are not searched
    // for duplicates; the same pointer may take several slots.
    state.setIndex(to.size());
    to.push_back(*value);
}

template <typename T>
bool sameTableValue(const InputState& a, const vector<std::shared_ptr<T>>& aTable, const InputState& b,
                    const vector<std::shared_ptr<T>>& bTable) {
    const std::shared_ptr<T>* left = tableValue(a, aTable);
    const std::shared_ptr<T>* right = tableValue(b, bTable);
    // Two states without a value are equal; one with and one without are not. Otherwise the shared
    // pointers are compared, not the contents they point to.
    if (left == nullptr || right == nullptr) return left == right;
    return *left == *right;
}

bool isCacheOnly(const InputState& state) {
    return (state.mFlags & InputState::Flag_CacheOnly) != 0;
}
// Outputs have no cache flags. These overloads let appendItems serve both kinds of item.
bool isCacheOnly(const OutputState&) {
    return false;
}
void addCacheHint(InputState& state, const InputState& hint) {
    state.mFlags |= hint.mFlags & InputState::Flag_Cache;
}
void addCacheHint(OutputState&, const OutputState&) {}

// The format counts only when both override it; without an override a leftover mFormat is ignored.
bool sameOutputState(const OutputState& a, const OutputState& b) {
    if (!a.mFormatOverridden && !b.mFormatOverridden) return true;
    return a.mFormatOverridden && b.mFormatOverridden && a.mFormat == b.mFormat;
}

} // namespace

// Meant for an empty delta: items are added in ascending index, the order appendItems relies on.
void DeltaState::fill(const GraphState& state, const GraphInstance& instance) {
    const size_t inputCount = std::min(state.mInputs.size(), instance.mInputs.size());
    for (size_t n = 0; n < inputCount; ++n) {
        const InputInstanceBase& input = *instance.mInputs[n];
        const InputState& current = state.mInputs[n];
        const bool modified = input.isModified(current.mValue);
        // An unchanged input is still recorded when it uses the cache, so that its hint reaches
        // the engine.
        if (!modified && !input.mUseCache) continue;

        Item<InputState> item{n, current, {}};
        // The copied index refers to the graph state's slots. It is moved to this delta's tables,
        // so the item no longer depends on later changes to those slots.
        if (item.mPrevious.type() == KorvalithIOType_Image && item.mPrevious.index() != InputState::invalidIndex)
            reindex(item.mPrevious, state.mImages.mSlots, mImages);
        else if (item.mPrevious.type() == KorvalithIOType_String && item.mPrevious.index() != InputState::invalidIndex)
            reindex(item.mPrevious, state.mStrings.mSlots, mStrings);
        // Starts from the bare type, so flags of the current state do not carry over.
        item.mModified.mFlags = current.type();
        if (modified) {
            item.mModified.fillValue(input, mImages, mStrings);
        } else {
            // Copied after the re-pointing above, so an image or string index is already valid in
            // this delta's tables.
            std::memcpy(item.mModified.mValue, item.mPrevious.mValue, sizeof item.mPrevious.mValue);
            item.mModified.mFlags |= InputState::Flag_CacheOnly;
        }
        if (!input.mIsHeavyDuty) item.mModified.mFlags |= InputState::Flag_Cache;
        mInputs.push_back(item);
    }

    const size_t outputCount = std::min(state.mOutputs.size(), instance.mOutputs.size());
    for (size_t n = 0; n < outputCount; ++n) {
        const OutputInstance& output = *instance.mOutputs[n];
        const OutputState& current = state.mOutputs[n];
        if (current.mFormatOverridden == output.mFormatOverridden &&
            (!current.mFormatOverridden || current.mFormat == output.mFormatOverride))
            continue;
        Item<OutputState> item{n, current, OutputState()};
        item.mModified.fill(output);
        mOutputs.push_back(item);
    }
}

// Here a belongs to this delta and b to the other one, so each index is looked up in its own
// table.
bool DeltaState::isEqual(const InputState& a, const InputState& b, const DeltaState& other) const {
    switch (b.type()) {
    case KorvalithIOType_Image:
        return sameTableValue(a, mImages, b, other.mImages);
    case KorvalithIOType_String:
        return sameTableValue(a, mStrings, b, other.mStrings);
    default:
        // Compares bits, four bytes per component: 0.0 and -0.0 count as different, and a NaN
        // equals an identical NaN.
        return std::memcmp(a.mValue, b.mValue, 4 * getComponentsCount(b.type())) == 0;
    }
}

bool DeltaState::isEqual(const OutputState& a, const OutputState& b, const DeltaState&) const {
    return sameOutputState(a, b);
}

// Must run exactly once on each state copied from the other delta. A second call would read an
// index of this delta's tables as one of the other's.
void DeltaState::record(InputState& state, const DeltaState& other) {
    if (state.index() == InputState::invalidIndex) return;
    if (state.type() == KorvalithIOType_Image) reindex(state, other.mImages, mImages);
    else if (state.type() == KorvalithIOType_String) reindex(state, other.mStrings, mStrings);
}

// Merges two lists sorted by index into one sorted list. Items found in one list only are kept,
// and the mode decides what happens when both have the same index.
template <typename T>
void DeltaState::appendItems(vector<Item<T>>& mine, const vector<Item<T>>& theirs, const DeltaState& other,
                             AppendMode mode) {
    vector<Item<T>> merged;
    merged.reserve(mine.size() + theirs.size());
    auto a = mine.begin();
    auto b = theirs.begin();
    while (a != mine.end() || b != theirs.end()) {
        if (b == theirs.end() || (a != mine.end() && a->mIndex < b->mIndex)) {
            merged.push_back(*a++);
            continue;
        }
        if (a == mine.end() || b->mIndex < a->mIndex) {
            Item<T> copied = *b++;
            // Undoing a change from 1 to 2 gives a change from 2 to 1.
            if (mode == Append_Revert) std::swap(copied.mPrevious, copied.mModified);
            record(copied.mPrevious, other);
            record(copied.mModified, other);
            merged.push_back(copied);
            continue;
        }
        Item<T> item = *a++;
        const Item<T>& theirsItem = *b++;
        // A cache-only state carries no change of value: combined with a
        // real change, the real change stays and the cache hint joins it.
        if (mode == Append_Chain) {
            if (isCacheOnly(theirsItem.mModified)) {
                addCacheHint(item.mModified, theirsItem.mModified);
            } else {
                // Changes that cancel out leave no item: 1 to 2 followed by 2 to 1 is dropped. A
                // change from 1 to 2 and then to 3 becomes 1 to 3.
                if (isEqual(item.mPrevious, theirsItem.mModified, other)) continue;
                item.mModified = theirsItem.mModified;
                record(item.mModified, other);
            }
        } else if (mode == Append_Merge) {
            // When merging, this delta's own change wins; the other's value is used only where
            // this side merely carries a cache hint.
            if (isCacheOnly(item.mModified) && !isCacheOnly(theirsItem.mModified)) {
                const T hint = item.mModified;
                item.mModified = theirsItem.mModified;
                record(item.mModified, other);
                addCacheHint(item.mModified, hint);
            }
        } else if (mode == Append_Revert) {
            // The undo comes before this delta's change: if the other went from 1 to 2 and this
            // one from 1 to 3, the result goes from 2 to 3.
            item.mPrevious = theirsItem.mModified;
            record(item.mPrevious, other);
        }
        merged.push_back(item);
    }
    mine = std::move(merged);
}

void DeltaState::append(const DeltaState& other, AppendMode mode) {
    // With itself as the other, the tables would grow while they are read.
    if (&other == this) {
        // The copy shares the images and strings but has its own tables, so its indices stay valid
        // while this delta's tables grow.
        const DeltaState copy = other;
        append(copy, mode);
        return;
    }
    appendItems(mInputs, other.mInputs, other, mode);
    appendItems(mOutputs, other.mOutputs, other, mode);
}

} // namespace Vantorel::Details
