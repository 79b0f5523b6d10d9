// The graph states linked together into one engine binary, and the outputs a
// job computes per graph instance.
#pragma once

#include "framework/core/memory.h"
#include "framework/state/graph_state.h"

#include <cstdint>

namespace Vantorel::Details {

class RenderJob;

class LinkGraphs {
public:
    struct OrderPredicate {
        bool operator()(const GraphStatePtr& a, const GraphStatePtr& b) const { return a->mUid < b->mUid; }
    };

    // The sorted union by uid; for a uid both hold, the other's pointer.
    void merge(const LinkGraphs& other);

    vector<GraphStatePtr> mGraphs; // ascending by mUid, each state once
};

class OutputsFilter {
public:
    OutputsFilter() = default;
    // Every output that a push record of the job queued.
    explicit OutputsFilter(const RenderJob& job);
    bool contains(uint32_t instanceUid, uint32_t outputIndex) const;

    map<uint32_t, vector<uint32_t>> mOutputs; // positions ascending, without duplicates
};

} // namespace Vantorel::Details
