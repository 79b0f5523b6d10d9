// One editable copy of a described graph: the current value of every input
// and, per output, whether it needs computing and its format override.
// Created from a package's graph description, which must outlive it; used
// on one host thread.
#pragma once

#include "framework/core/memory.h"
#include "framework/desc/graph_desc.h"
#include "framework/instance/input_instance.h"
#include "framework/instance/output_instance.h"
#include "framework/instance/plugged_states.h"

#include <atomic>

namespace Vantorel {

namespace Details {
// The counter of instance UIDs; an instance takes the next value with bit 31
// set, so the first is 0x80000001. Atomic: packages may be instantiated on
// several threads at once.
extern std::atomic<unsigned int> gInstanceUid;
} // namespace Details

class GraphInstance {
public:
    explicit GraphInstance(const GraphDesc& desc);
    GraphInstance(const GraphInstance&) = delete;
    GraphInstance& operator=(const GraphInstance&) = delete;
    ~GraphInstance();

    // Among the description's outputs (added ones are not found) and
    // inputs; null for a UID the description lacks.
    OutputInstance* findOutput(unsigned int uid) const;
    InputInstanceBase* findInput(unsigned int uid) const;

    // Adds an output derived from `desc` with the format override `format`,
    // whose components naming the output itself name `desc`'s output
    // instead. Its UID is above every output UID of the instance and above
    // the process-wide counter of added outputs.
    OutputInstance* createOutput(const OutputFormat& format, const OutputDesc& desc);

    // Called by a state map when it starts and stops tracking the instance.
    void plugState(Details::PluggedStates* states);
    void unplugState(Details::PluggedStates* states);

    const GraphDesc& mDesc;
    unsigned int mInstanceUid;
    // The description's outputs in its order, then the added ones.
    vector<UniquePtr<OutputInstance>> mOutputs;
    vector<OutputInstance*> mImageOutputs;
    vector<OutputInstance*> mValueOutputs;
    // Entry i belongs to the description's input i.
    vector<InputInstancePtr> mInputs;
    vector<Details::PluggedStates*> mStates;
    // A deque, so that adding one never moves the others that instances
    // refer to.
    deque<OutputDesc> mDynamicOutputDescs;

private:
    void addOutput(UniquePtr<OutputInstance> output);
};

} // namespace Vantorel
