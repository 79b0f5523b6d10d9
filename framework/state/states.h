// The renderer's graph states by graph-instance uid. A graph instance with
// an entry is plugged into the map and tells it when it is destroyed, from
// whatever thread destroys it; the map's own lock makes that safe beside the
// renderer's pushes.
#pragma once

#include "framework/core/memory.h"
#include "framework/core/sync.h"
#include "framework/instance/plugged_states.h"
#include "framework/state/graph_state.h"

namespace Vantorel {

class GraphInstance;

namespace Details {

class LinkGraphs;

class States final : public PluggedStates {
public:
    States() = default;
    States(const States&) = delete;
    States& operator=(const States&) = delete;
    ~States();

    // The instance's state, created (and the instance plugged) on first use.
    // An instance whose input or output count changed since its state was
    // made gets a fresh state, which sends every value again.
    GraphState& operator[](GraphInstance& instance);
    GraphStatePtr stateOf(GraphInstance& instance);
    GraphInstance* getInstanceFromUid(unsigned int uid) const;
    GraphStatePtr getStateFromUid(unsigned int uid) const;
    void notifyDeleted(unsigned int instanceUid) override;
    // Drops the image results of binding `engineUid` from every output.
    void releaseRenderResults(uint32_t engineUid);
    void clear();
    // Appends every state, ascending by uid.
    void fill(LinkGraphs& graphs) const;

private:
    struct Instance {
        GraphStatePtr mGraphState;
        GraphInstance* mGraphInstance;
    };
    void unplugAll();

    map<unsigned int, Instance> mInstances;
    mutable Sync::mutex mMutex;
};

} // namespace Details
} // namespace Vantorel
