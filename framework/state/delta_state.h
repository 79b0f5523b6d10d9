// The changes of one graph instance between two states: per changed input
// and output, its state before and after. Recorded at push time, carried by
// the push record to the render thread (which sends the new values), and
// combined when cancelled jobs are undone and re-queued. Image and string
// values inside its items always index the delta's own tables.
#pragma once

#include "framework/core/memory.h"
#include "framework/state/input_state.h"

namespace Vantorel {

class GraphInstance;

namespace Details {

class GraphState;

class DeltaState {
public:
    enum AppendMode {
        Append_Merge = 0,  // the union; this delta's items win
        Append_Chain = 1,  // this delta, then the other; changes that cancel out vanish
        Append_Revert = 2, // the other undone, then this delta
    };

    template <typename T>
    struct Item {
        size_t mIndex; // position of the input or output in the graph instance
        T mPrevious;
        T mModified;
    };

    // What differs between the state and the instance (the state is left
    // as it is); reads and clears the instance's image and string marks.
    void fill(const GraphState& state, const GraphInstance& instance);
    void append(const DeltaState& other, AppendMode mode);
    // `a` refers to this delta's tables, `b` to the other's.
    bool isEqual(const InputState& a, const InputState& b, const DeltaState& other) const;
    bool isEqual(const OutputState& a, const OutputState& b, const DeltaState& other) const;
    // Re-points an image or string of the other delta's tables into this
    // delta's.
    void record(InputState& state, const DeltaState& other);
    void record(OutputState&, const DeltaState&) {}
    bool empty() const { return mInputs.empty() && mOutputs.empty(); }

    vector<Item<InputState>> mInputs;   // ascending by mIndex, one per input at most
    ImageTable mImages;
    StringTable mStrings;
    vector<Item<OutputState>> mOutputs; // ascending by mIndex, one per output at most

private:
    template <typename T>
    void appendItems(vector<Item<T>>& mine, const vector<Item<T>>& theirs, const DeltaState& other, AppendMode mode);
};

} // namespace Details
} // namespace Vantorel
