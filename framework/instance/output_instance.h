// One output of a graph instance: whether it is wanted, whether it needs
// computing, and its format override. Used on the host's thread.
#pragma once

#include "framework/core/memory.h"
#include "framework/desc/output_desc.h"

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

    const OutputDesc& mDesc;
    GraphInstance& mParentGraph;
    bool mEnabled = true; // the host's switch: a push requests only enabled outputs
    bool mRenderRequested = true;
    OutputFormat mFormatOverride;
    bool mFormatOverridden = false;
    bool mDynamic = false; // added with GraphInstance::createOutput
    // Outputs whose override takes a component from this one.
    vector<OutputInstance*> mDependentOutputs;
};

} // namespace Vantorel
