/*
 * Follows uids through nested stackings while a graph state is pushed, so that a rename by the
 * linker reaches the right table. Each StackLevel registers itself with the context for its
 * lifetime and holds the uids that end inside the stacking; other uids pass outwards, level by
 * level, to the GraphBinary. Reading a translation and recording a collision share this search,
 * getTranslated.
 */
#include "framework/link/link_context.h"

#include "framework/link/link_data.h"

#include <algorithm>

namespace Vantorel::Details {

namespace {

template <typename Table>
auto lowerBound(Table& table, uint32_t uid) {
    return std::lower_bound(table.begin(), table.end(), uid,
                            [](const std::pair<uint32_t, uint32_t>& entry, uint32_t wanted) { return entry.first < wanted; });
}

} // namespace

LinkContext::StackLevel::StackLevel(LinkContext& context, const LinkDataStacking& stacking)
    : mStacking(stacking), mLinkContext(context) {
    // Each uid starts out mapped to itself. A collision later rewrites only the second member, so
    // the order by first member, which the binary search needs, holds.
    for (const auto& [output, input] : stacking.mConnections) mInputsTranslation.emplace_back(input, input);
    for (const auto& [first, second] : stacking.mFusedInputs) mInputsTranslation.emplace_back(second, second);
    for (const auto& [output, input] : stacking.mConnections) mOutputsTranslation.emplace_back(output, output);
    for (uint32_t uid : stacking.mKeptOutputs) mOutputsTranslation.emplace_back(uid, uid);
    std::sort(mInputsTranslation.begin(), mInputsTranslation.end());
    std::sort(mOutputsTranslation.begin(), mOutputsTranslation.end());
    context.mStackLevels.push_back(this);
}

LinkContext::StackLevel::~StackLevel() {
    // Levels must be destroyed in reverse order of creation; one that is not on top removes
    // nothing.
    if (!mLinkContext.mStackLevels.empty() && mLinkContext.mStackLevels.back() == this)
        mLinkContext.mStackLevels.pop_back();
}

LinkContext::LinkContext(KorvalithLinkerHandle_* linkerHandle, GraphBinary& graphBinary, uint32_t pushUserValue)
    : mLinkerHandle(linkerHandle), mGraphBinary(graphBinary), mPushUserValue(pushUserValue) {}

uint32_t* LinkContext::findCell(UidTranslation& table, uint32_t uid) {
    auto found = lowerBound(table, uid);
    return found != table.end() && found->first == uid ? &found->second : nullptr;
}

std::pair<uint32_t, bool> LinkContext::translate(const UidTranslation& table, uint32_t uid) {
    auto found = lowerBound(table, uid);
    if (found != table.end() && found->first == uid) return {found->second, true};
    return {uid, false};
}

uint32_t* LinkContext::getTranslated(bool output, uint32_t uid, bool ownCell) const {
    // Outputs are looked up in levels still pushing their first graph,
    // inputs in levels pushing their second.
    for (auto level = mStackLevels.rbegin(); level != mStackLevels.rend(); ++level) {
        // The walk goes from the innermost level outwards. If output 12 is not in a level's own
        // table but its stacking maps 12 to 40, the next level is asked for 40, and finally the
        // graph binary.
        StackLevel& stack = **level;
        if (stack.mPost == output) continue;
        UidTranslation& own = output ? stack.mOutputsTranslation : stack.mInputsTranslation;
        // A uid owned by a level has no entry in the graph binary, so the search ends here.
        // Callers that pass ownCell as false get null.
        if (uint32_t* cell = findCell(own, uid)) return ownCell ? cell : nullptr;
        const UidTranslation& stacking =
            output ? stack.mStacking.mOutputsTranslation : stack.mStacking.mInputsTranslation;
        const auto [translated, found] = translate(stacking, uid);
        if (found) uid = translated;
    }
    GraphBinary::Entry* entry = output ? static_cast<GraphBinary::Entry*>(mGraphBinary.findOutput(uid))
                                       : mGraphBinary.findInput(uid);
    return entry != nullptr ? &entry->translatedUid : nullptr;
}

// False in the second member means that no cell was found and the uid came back unchanged.
std::pair<uint32_t, bool> LinkContext::translateUid(bool output, uint32_t uid, bool ownCell) const {
    if (const uint32_t* cell = getTranslated(output, uid, ownCell)) return {*cell, true};
    return {uid, false};
}

void LinkContext::notifyLinkerUIDCollision(KorvalithLinkerUIDCollisionType type, uint32_t previousUid,
                                           uint32_t newUid) {
    // previousUid is matched against the uids before translation, not against an earlier rename. A
    // collision on a uid found nowhere is ignored.
    if (uint32_t* cell = getTranslated(type == KorvalithLinkerUIDCollisionType_Output, previousUid, true))
        *cell = newUid;
}

} // namespace Vantorel::Details
