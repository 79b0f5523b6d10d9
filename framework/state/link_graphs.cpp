/*
 * Combines uid-ordered lists of graph states, and answers whether a job computes a given output.
 */
#include "framework/state/link_graphs.h"

#include "framework/render/render_job.h"

#include <algorithm>

namespace Vantorel::Details {

// A linear merge that relies on both lists being ascending by uid. Merging {1, 4} with {2, 4}
// yields 1, 2 and then the other list's 4.
void LinkGraphs::merge(const LinkGraphs& other) {
    if (mGraphs.empty()) {
        mGraphs = other.mGraphs;
        return;
    }
    vector<GraphStatePtr> merged;
    merged.reserve(mGraphs.size() + other.mGraphs.size());
    auto mine = mGraphs.begin();
    auto theirs = other.mGraphs.begin();
    while (mine != mGraphs.end() || theirs != other.mGraphs.end()) {
        if (theirs == other.mGraphs.end() || (mine != mGraphs.end() && (*mine)->mUid < (*theirs)->mUid)) {
            merged.push_back(*mine++);
        } else if (mine == mGraphs.end() || (*theirs)->mUid < (*mine)->mUid) {
            merged.push_back(*theirs++);
        } else {
            merged.push_back(*theirs++);
            // Both sides step past the shared uid, so it is stored once.
            ++mine;
        }
    }
    mGraphs = std::move(merged);
}

OutputsFilter::OutputsFilter(const RenderJob& job) {
    job.fill(*this);
}

// The binary search needs the positions in ascending order; an instance without an entry has no
// outputs here.
bool OutputsFilter::contains(uint32_t instanceUid, uint32_t outputIndex) const {
    auto found = mOutputs.find(instanceUid);
    return found != mOutputs.end() && std::binary_search(found->second.begin(), found->second.end(), outputIndex);
}

} // namespace Vantorel::Details
