// Per graph state, the UID of each input and output as its description gives
// it (initial) and as the linker knows it after the last push (translated),
// with its index in the current engine handle. Filled by linking; read on
// the render thread.
#pragma once

#include "framework/core/memory.h"
#include "framework/desc/output_desc.h"

#include <cstdint>

namespace Vantorel {

class GraphInstance;

namespace Details {

class GraphBinary {
public:
    static constexpr uint32_t invalidIndex = 0xFFFFFFFF;

    struct Entry {
        uint32_t initialUid = 0;
        uint32_t translatedUid = 0;
        uint32_t index = invalidIndex;
    };

    struct Output : Entry {
        OutputFormat formatOverride;
        bool formatOverridden = false;
        bool enqueued = false; // a push of a render job requests the output
        int32_t descFormat = 0;
        int32_t descMipmaps = 0;
        // The description's format and mipmaps must be given to the linker.
        bool descFormatForced = false;
    };

    struct InitialUidOrder {
        bool operator()(const Entry* a, const Entry* b) const { return a->initialUid < b->initialUid; }
    };

    explicit GraphBinary(const GraphInstance& instance);
    GraphBinary(const GraphBinary&) = delete;
    GraphBinary& operator=(const GraphBinary&) = delete;

    void resetTranslatedUids();
    void linked() { mLinked = true; }
    void resetLinked();
    // By initial UID (binary search); null when none has it.
    Entry* findInput(uint32_t initialUid) const;
    Output* findOutput(uint32_t initialUid) const;

    vector<Entry> mInputs;   // in the instance's input order
    vector<Output> mOutputs; // in the instance's output order
    vector<Entry*> mSortedInputs;
    vector<Output*> mSortedOutputs;
    bool mLinked = false;
};

} // namespace Details

} // namespace Vantorel
