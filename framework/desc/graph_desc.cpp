/*
 * Copies graph descriptions and finds their outputs and inputs by uid. The searches use sorted
 * tables of uid and list index, which commitOutputs and commitInputs build, so a changed list
 * needs its commit before the next search.
 */
#include "framework/desc/graph_desc.h"

#include <algorithm>

namespace Vantorel {

namespace {

using UidTable = vector<std::pair<unsigned int, size_t>>;

template <typename List, typename UidOf>
UidTable buildUidTable(const List& list, UidOf uidOf) {
    UidTable table;
    table.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) table.emplace_back(uidOf(list[i]), i);
    // Pairs sort by uid, then by index, so a repeated uid resolves to its first list entry: uids
    // 7, 3, 7 become (3,1), (7,0), (7,2), and looking up 7 gives 0.
    std::sort(table.begin(), table.end());
    return table;
}

size_t lookUp(const UidTable& table, unsigned int uid) {
    auto found = std::lower_bound(table.begin(), table.end(), uid,
                                  [](const std::pair<unsigned int, size_t>& entry, unsigned int wanted) {
                                      return entry.first < wanted;
                                  });
    // A miss returns the table's size, which is the list's size at the last commit and so never a
    // valid index into that list.
    return found != table.end() && found->first == uid ? found->second : table.size();
}

} // namespace

GraphDesc::GraphDesc(const GraphDesc& other) : GraphDesc() {
    *this = other;
}

GraphDesc& GraphDesc::operator=(const GraphDesc& other) {
    // Without this check, clearInputs would empty the very list that is cloned next.
    if (this == &other) return *this;
    mPackageUrl = other.mPackageUrl;
    mLabel = other.mLabel;
    mDescription = other.mDescription;
    mCategory = other.mCategory;
    mKeywords = other.mKeywords;
    mAuthor = other.mAuthor;
    mAuthorUrl = other.mAuthorUrl;
    mUserTag = other.mUserTag;
    mOutputs = other.mOutputs;
    mPhysicalSize = other.mPhysicalSize;
    mIcon = other.mIcon;
    mType = other.mType;
    mTypeStr = other.mTypeStr;
    mXmpPacket = other.mXmpPacket;
    clearInputs();
    mInputs.reserve(other.mInputs.size());
    for (const InputDescPtr& input : other.mInputs) mInputs.push_back(input->clone());
    // The tables hold indices, not pointers, so they fit the cloned inputs, which keep their
    // order.
    mOutputsByUid = other.mOutputsByUid;
    mInputsByUid = other.mInputsByUid;
    mParent = other.mParent;
    mPresets = other.mPresets;
    return *this;
}

size_t GraphDesc::findOutput(unsigned int uid) const {
    return lookUp(mOutputsByUid, uid);
}

size_t GraphDesc::findInput(unsigned int uid) const {
    return lookUp(mInputsByUid, uid);
}

void GraphDesc::commitOutputs() {
    mOutputsByUid = buildUidTable(mOutputs, [](const OutputDesc& output) { return output.mUid; });
}

void GraphDesc::commitInputs() {
    mInputsByUid = buildUidTable(mInputs, [](const InputDescPtr& input) { return input->mUid; });
}

// Leaves mInputsByUid alone; a caller that does not replace it, as operator= does, must run
// commitInputs before the next findInput.
void GraphDesc::clearInputs() {
    mInputs.clear();
}

} // namespace Vantorel
