// Routes the linker's UID-collision reports to the right translated-UID cell
// while one graph is pushed, through the levels of stacked graphs being
// pushed. Lives on the render thread's stack for one graph's push.
#pragma once

#include "framework/core/memory.h"
#include "framework/link/graph_binary.h"
#include "korvalith/linker_api.h"

#include <cstdint>
#include <utility>

namespace Vantorel::Details {

class LinkDataStacking;

using UidTranslation = vector<std::pair<uint32_t, uint32_t>>; // (uid, translated uid), sorted

class LinkContext {
public:
    // One stacked pair being pushed: the first graph's outputs and the
    // second graph's inputs that the pair refers to.
    class StackLevel {
    public:
        // Opens the level on top of the context's levels.
        StackLevel(LinkContext& context, const LinkDataStacking& stacking);
        StackLevel(const StackLevel&) = delete;
        StackLevel& operator=(const StackLevel&) = delete;
        // Closes it (it must be the top level).
        ~StackLevel();
        // The second graph is pushed from now on.
        void beginPost() { mPost = true; }

        const LinkDataStacking& mStacking;
        UidTranslation mInputsTranslation;
        UidTranslation mOutputsTranslation;
        LinkContext& mLinkContext;
        bool mPost = false;
    };

    LinkContext(KorvalithLinkerHandle_* linkerHandle, GraphBinary& graphBinary, uint32_t pushUserValue);
    LinkContext(const LinkContext&) = delete;
    LinkContext& operator=(const LinkContext&) = delete;

    // The cell holding the translated value of an output (or input) UID, or
    // null; `ownCell` lets a stacking level answer with its own cell.
    uint32_t* getTranslated(bool output, uint32_t uid, bool ownCell) const;
    std::pair<uint32_t, bool> translateUid(bool output, uint32_t uid, bool ownCell) const;
    static std::pair<uint32_t, bool> translate(const UidTranslation& table, uint32_t uid);
    void notifyLinkerUIDCollision(KorvalithLinkerUIDCollisionType type, uint32_t previousUid, uint32_t newUid);

    KorvalithLinkerHandle_* mLinkerHandle;
    GraphBinary& mGraphBinary;
    uint32_t mPushUserValue;
    vector<StackLevel*> mStackLevels; // bottom first

private:
    static uint32_t* findCell(UidTranslation& table, uint32_t uid);
};

} // namespace Vantorel::Details
