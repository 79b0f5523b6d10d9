// Linking the graph states of a batch into one engine binary and a fresh
// engine handle (render thread), and reading back the engine's index of
// every input and output.
#include "framework/engine/engine.h"
#include "framework/link/link_context.h"
#include "framework/link/link_data.h"
#include "framework/state/link_graphs.h"

#include <algorithm>
#include <cstring>

namespace Vantorel::Details {

namespace {

// A component is identity when it reads its own channel of the output itself at full range.
// Channel 2 passes only with kSelf, index 2 and levels 0 to 1; a swapped channel or a narrowed
// level fails.
bool isIdentity(const OutputFormat::Component& component, int channel) {
    return component.mOutputUid == OutputFormat::kSelf && component.mComponentIndex == unsigned(channel) &&
           component.mLevelMin == 0.0f && component.mLevelMax == 1.0f;
}

bool componentsAreIdentity(const OutputFormat& format) {
    for (int i = 0; i < 4; ++i)
        if (!isIdentity(format.mComponents[i], i)) return false;
    return true;
}

// An override that only changes format or mipmaps keeps the output; any
// layout or channel change needs an output derived from it.
bool needsDerivedOutput(const OutputFormat& format) {
    // Unset means 0 for the layout mode and -1 for X and Y. Format and mipmaps are not tested
    // because pushGraphs can apply them to the existing output.
    return format.mLayoutMode != 0 || format.mLayoutX != -1 || format.mLayoutY != -1 || !componentsAreIdentity(format);
}

// -1 marks a value the override leaves alone: orDescribed(-1, 5) gives 5, but orDescribed(0, 5)
// gives 0, since 0 counts as set.
int32_t orDescribed(int32_t value, int32_t described) {
    return value == -1 ? described : value;
}

// (uid, index or entry) pairs merged in uid order: each engine uid is given
// to the first graph entry that has it.
template <typename Entry>
void assignIndices(vector<std::pair<uint32_t, Entry*>>& entries, vector<std::pair<uint32_t, uint32_t>>& engine) {
    auto byUid = [](const auto& a, const auto& b) { return a.first < b.first || (a.first == b.first && a.second < b.second); };
    std::sort(entries.begin(), entries.end(), byUid);
    std::sort(engine.begin(), engine.end(), byUid);
    auto next = engine.begin();
    // Both lists ascend, so one pass is enough. With graph uids 5, 9, 9 and engine pairs (5, 1),
    // (7, 2), (9, 0), uid 5 takes index 1, 7 is skipped, the first 9 takes 0 and the second finds
    // the list used up. Entries without a match keep the index they had, which is invalidIndex
    // after a push.
    for (auto& [uid, entry] : entries) {
        while (next != engine.end() && next->first < uid) ++next;
        if (next == engine.end()) break;
        if (next->first == uid) {
            entry->index = next->second;
            ++next;
        }
    }
}

} // namespace

void Engine::addDerivedOutput(const LinkContext& context, uint32_t& translatedUid, const OutputFormat& format,
                              int32_t descFormat, int32_t descMipmaps) const {
    KorvalithLinkerOutputDesc desc{};
    desc.format = orDescribed(format.mFormat, descFormat);
    desc.mipCount = orDescribed(format.mMipmaps, descMipmaps);
    desc.mirrorFlags = format.mLayoutMode;
    desc.width = format.mLayoutX;
    desc.height = format.mLayoutY;
    // Copied before the create call, which gets the address of translatedUid and can replace the
    // base uid with that of the new output.
    desc.baseOutputUid = translatedUid;
    desc.composite = componentsAreIdentity(format) ? 0 : 1;
    if (desc.composite != 0) {
        for (int i = 0; i < 4; ++i) {
            const OutputFormat::Component& component = format.mComponents[i];
            KorvalithLinkerOutputComponent& out = desc.components[i];
            // The source is this output, none (0), or another output of the graph. The last must
            // go through the context, because the push may have renamed it.
            if (component.mOutputUid == OutputFormat::kSelf) out.sourceOutputUid = desc.baseOutputUid;
            else if (component.mOutputUid == 0) out.sourceOutputUid = 0;
            else out.sourceOutputUid = context.translateUid(true, component.mOutputUid, true).first;
            out.sourceChannel = component.mComponentIndex;
            out.levelLow = component.mLevelMin;
            out.levelHigh = component.mLevelMax;
            // One component with changed levels sets the flag for the whole output.
            if (component.mLevelMin != 0.0f || component.mLevelMax != 1.0f) desc.levelsFlag = 1;
        }
    }
    korvalithLinkerHandleCreateOutputEx(mLinkerHandle, &translatedUid, &desc);
}

void Engine::pushGraphs(const LinkGraphs& graphs) {
    for (const GraphStatePtr& state : graphs.mGraphs) {
        GraphBinary& binary = *state->mBinary;
        LinkContext context(mLinkerHandle, binary, state->mUid);
        // Collisions reported during the push rewrite these uids, so each link has to start again
        // from the initial ones. This also drops the indices of the previous handle.
        binary.resetTranslatedUids();
        // The collision callback reaches the context only during its push.
        struct Routed {
            LinkContext*& route;
            ~Routed() { route = nullptr; }
        } routed{mLinkContext};
        // The context is local to this iteration. The guard is declared after it and so destroyed
        // first, which clears the route before the context dies, even when a push throws.
        mLinkContext = &context;
        if (state->mLinkData != nullptr) state->mLinkData->push(context);
        for (GraphBinary::Output& output : binary.mOutputs) {
            output.enqueued = false;
            // A derived output needs no separate format call: its description already carries the
            // format and mipmaps, with unset values taken from the output's own description.
            if (output.formatOverridden && needsDerivedOutput(output.formatOverride)) {
                addDerivedOutput(context, output.translatedUid, output.formatOverride, output.descFormat,
                                 output.descMipmaps);
                continue;
            }
            // A nonzero result means the linker did not select the output, so no format is set on
            // it.
            if (korvalithLinkerHandleSelectOutputs(mLinkerHandle, KorvalithLinkerSelect_Add, output.translatedUid) != 0)
                continue;
            // An override wins over a forced description format. Outputs with neither keep the
            // format the linker has for them.
            if (output.formatOverridden)
                korvalithLinkerHandleSetOutputFormat(mLinkerHandle, output.translatedUid,
                                                     orDescribed(output.formatOverride.mFormat, output.descFormat),
                                                     orDescribed(output.formatOverride.mMipmaps, output.descMipmaps));
            else if (output.descFormatForced)
                korvalithLinkerHandleSetOutputFormat(mLinkerHandle, output.translatedUid, output.descFormat,
                                                     output.descMipmaps);
        }
    }
}

Engine::Buffer& Engine::storeBinary(const void* binary, uint64_t size) {
    // The live handle's binary is in one buffer and the other is empty, so
    // the new binary never overwrites the live one.
    Buffer& chosen = mLinkResults[0].empty() ? mLinkResults[0] : mLinkResults[1];
    const auto* bytes = static_cast<const unsigned char*>(binary);
    // A null binary counts as empty whatever size came with it, so the byte range below is empty
    // too.
    if (binary == nullptr) size = 0;
    if (size < chosen.size() / 2) Buffer(bytes, bytes + size).swap(chosen);
    else chosen.assign(bytes, bytes + size);
    return chosen;
}

KorvalithHandle_* Engine::createHandle(const Buffer& binary) {
    KorvalithHandle_* handle = nullptr;
    if (binary.empty()) return nullptr;
    // The result of the call is not used: a handle that is still null afterwards is the sign of
    // failure.
    call<DynLoad::HandleInit>(&handle, mContext->mContext, static_cast<const void*>(binary.data()),
                              uint64_t(binary.size()), static_cast<const KorvalithHardResources_*>(&mHardResources));
    if (handle == nullptr) return nullptr;
    call<DynLoad::HandleSetMaxNodeSize>(handle, uint32_t(mMaxNodeSize), uint32_t(mMaxNodeSize));
    call<DynLoad::HandleSetUserData>(handle, static_cast<void*>(this));
    return handle;
}

void Engine::replaceHandle(KorvalithHandle_* handle, const Buffer& kept) {
    std::lock_guard lock(mMainMutex);
    if (mHandle != nullptr) {
        // The transfer reads from the old handle, so it must come before the release. When the new
        // handle is null, the old one is released all the same and the engine is left without a
        // handle.
        if (handle != nullptr) call<DynLoad::HandleTransferCache>(handle, mHandle, mCacheMapping);
        call<DynLoad::HandleRelease>(mHandle);
        // Cleared only after the release, since the old handle was created from bytes held in one
        // of these buffers.
        for (Buffer& buffer : mLinkResults)
            if (&buffer != &kept) buffer.clear();
    }
    mHandle = handle;
}

// A failed stage does not end the sequence: the old handle is still replaced and the graph indices
// are still refreshed, and the status is worked out at the end.
Engine::LinkStatus Engine::link(RenderCallbacks* callbacks, const LinkGraphs& graphs) {
    // The linker handle outlives a link, so outputs selected for an earlier batch would otherwise
    // remain selected.
    korvalithLinkerHandleSelectOutputs(mLinkerHandle, KorvalithLinkerSelect_Clear, 0);
    pushGraphs(graphs);

    const void* binary = nullptr;
    uint64_t size = 0;
    korvalithLinkerHandleLink(mLinkerHandle, &binary, &size);
    Buffer& stored = storeBinary(binary, size);
    // The member is also the output argument of the call below, hence the copy. The mapping must
    // be fetched before replaceHandle, which passes it to the cache transfer.
    const KorvalithCacheMapping_* previous = mCacheMapping;
    if (korvalithLinkerHandleGetCacheMapping(mLinkerHandle, &mCacheMapping, nullptr, previous) != 0)
        mCacheMapping = nullptr;

    if (mContext == nullptr && !stored.empty()) {
        mContext = alignedNew<Context>(*this, callbacks);
        // A context the engine refused is tried again by the next link.
        if (mContext->mContext == nullptr) mContext.reset();
    }
    KorvalithHandle_* handle = mContext != nullptr ? createHandle(stored) : nullptr;
    replaceHandle(handle, stored);
    // Must follow replaceHandle, because the indices are read from mHandle.
    fillIndices(graphs);
    // Tested from the earliest cause on: an empty binary also leaves the handle null, and may
    // leave the context null, but is reported as Link_NoBinary.
    if (stored.empty()) return Link_NoBinary;
    if (mContext == nullptr) return Link_NoContext;
    return handle != nullptr ? Link_Done : Link_NoHandle;
}

void Engine::fillIndices(const LinkGraphs& graphs) const {
    KorvalithHandleDesc desc{};
    // Without a handle the description stays zeroed, so both loops are skipped and no entry gets
    // an index. The graphs are marked linked even then.
    if (mHandle != nullptr) call<DynLoad::HandleGetDesc>(mHandle, &desc);
    vector<std::pair<uint32_t, uint32_t>> engineInputs, engineOutputs;
    engineInputs.reserve(desc.inputCount);
    engineOutputs.reserve(desc.outputCount);
    for (uint32_t i = 0; i < desc.inputCount; ++i) {
        KorvalithInputDesc input{};
        // The engine's own index is stored rather than the position in the vector, so a failed
        // query does not shift the inputs after it.
        if (call<DynLoad::HandleGetInputDesc>(mHandle, i, &input) == 0) engineInputs.emplace_back(input.uid, i);
    }
    for (uint32_t i = 0; i < desc.outputCount; ++i) {
        KorvalithOutputDesc output{};
        if (call<DynLoad::HandleGetOutputDesc>(mHandle, i, &output) == 0) engineOutputs.emplace_back(output.uid, i);
    }
    vector<std::pair<uint32_t, GraphBinary::Entry*>> graphInputs, graphOutputs;
    for (const GraphStatePtr& state : graphs.mGraphs) {
        GraphBinary& binary = *state->mBinary;
        for (GraphBinary::Entry& input : binary.mInputs) graphInputs.emplace_back(input.translatedUid, &input);
        for (GraphBinary::Output& output : binary.mOutputs) graphOutputs.emplace_back(output.translatedUid, &output);
        binary.linked();
    }
    assignIndices(graphInputs, engineInputs);
    assignIndices(graphOutputs, engineOutputs);
}

} // namespace Vantorel::Details
