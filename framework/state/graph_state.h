// The render side's state of one graph instance: its input values and
// output format overrides as the engine will hold them once every job pushed
// so far is computed. Pushes measure the instance against it and update it
// at once (host thread); the render thread only reads and writes its graph
// binary. Always held by shared pointer: by the renderer's state map and by
// the link snapshot of every job started while it existed.
#pragma once

#include "framework/core/memory.h"
#include "framework/link/graph_binary.h"
#include "framework/state/input_state.h"

#include <atomic>
#include <memory>

namespace Vantorel {

class GraphInstance;

namespace Details {

class DeltaState;
class LinkData;

// The counter of graph-state uids; a state takes the next value with bit 31
// set, so the first is 0x80000001.
extern std::atomic<unsigned int> gGraphInstanceUid;

// Image or string values of a graph state by slot; an emptied slot holds
// null and is reused, lowest first.
template <typename T>
struct SlotTable {
    // Stores `value` in the lowest empty slot, or at the end; its index.
    size_t store(const std::shared_ptr<T>& value);
    void release(size_t index);

    vector<std::shared_ptr<T>> mSlots;
    size_t mFirstFree = 0; // lowest empty slot, or the size when none is empty
};

class GraphState {
public:
    explicit GraphState(const GraphInstance& instance);
    GraphState(const GraphState&) = delete;
    GraphState& operator=(const GraphState&) = delete;

    // Takes the modified values of the delta's items (Flag_CacheOnly items
    // excepted) and its output formats.
    void apply(const DeltaState& delta);
    bool isLinked() const { return mBinary->mLinked; }

    const unsigned int mUid;
    const std::shared_ptr<LinkData> mLinkData;
    vector<InputState> mInputs;
    SlotTable<InputImage> mImages;
    SlotTable<StringValue> mStrings;
    vector<OutputState> mOutputs;
    UniquePtr<GraphBinary> mBinary;
};

using GraphStatePtr = std::shared_ptr<GraphState>;

} // namespace Details
} // namespace Vantorel
