// One output of a graph instance: whether it is wanted, whether it needs
// computing, its format override and its queue of results. Used on the
// host's thread, except the result queue: the renderer appends to it when a
// job is pushed or re-queued and the host takes results from it on any
// thread, so the queue has a lock of its own.
#pragma once

#include "framework/core/memory.h"
#include "framework/core/sync.h"
#include "framework/desc/output_desc.h"
#include "framework/render/render_token.h"

#include <memory>

namespace Vantorel {

class GraphInstance;

class OutputInstance {
public:
    OutputInstance(const OutputDesc& desc, GraphInstance& parentGraph, bool dynamic);
    OutputInstance(const OutputInstance&) = delete;
    OutputInstance& operator=(const OutputInstance&) = delete;
    ~OutputInstance() = default;

    // Image outputs only (others ignore it). A component naming an output
    // the graph lacks is stored as 0 (none); each output that feeds a
    // component lists this one among its dependents.
    void overrideFormat(const OutputFormat& format);

    // The render-request flag: set here and on every dependent output.
    void invalidate();
    // Returns the render-request flag and clears it.
    bool queueRender();

    // Appends the token of a push that requests this output.
    void push(const std::shared_ptr<Details::RenderToken>& token);
    // Drops the tokens at the front that nothing waits for any more, then
    // takes the first result ready; null when none is.
    UniquePtr<RenderResultBase> grabResult();
    // Destroys the image results of the binding `engineUid` still queued
    // (their textures go to its release queue) and drops their tokens.
    void releaseTokensOwnedByEngine(uint32_t engineUid);

    const OutputDesc& mDesc;
    GraphInstance& mParentGraph;
    bool mEnabled = true; // the host's switch: a push requests only enabled outputs
    bool mRenderRequested = true;
    OutputFormat mFormatOverride;
    bool mFormatOverridden = false;
    bool mDynamic = false; // added with GraphInstance::createOutput
    // Outputs whose override takes a component from this one.
    vector<OutputInstance*> mDependentOutputs;
    deque<std::shared_ptr<Details::RenderToken>> mRenderTokens; // oldest first; under mTokensMutex
    Details::Sync::mutex mTokensMutex;
};

} // namespace Vantorel
