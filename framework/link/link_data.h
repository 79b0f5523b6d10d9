// What a graph pushes into the linker: a package's assembly, shared by the
// package's graph descriptions and by the graph states that link them, or
// two packages' link data stacked into one graph. Never changed after
// construction, so it is read from any thread without a lock.
#pragma once

#include "framework/core/memory.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace Vantorel {

class GraphDesc;

namespace Details {

class LinkContext;

class LinkData {
public:
    LinkData(const LinkData&) = delete;
    LinkData& operator=(const LinkData&) = delete;
    virtual ~LinkData() = default;
    // Pushes the graph into the context's linker handle (render thread);
    // true when the linker took it.
    virtual bool push(LinkContext& context) const = 0;
    // The assembly bytes; null for link data that holds none itself.
    virtual const string* getAssembly() const { return nullptr; }

protected:
    LinkData() = default;
};

class LinkDataAssembly final : public LinkData {
public:
    // A copy of the bytes (none for a null pointer or a count of 0).
    LinkDataAssembly(const void* data, size_t size);
    // Takes over the string's bytes; the argument is left empty.
    explicit LinkDataAssembly(string&& assembly);

    // One memory push with the context's push user value.
    bool push(LinkContext& context) const override;

    const string* getAssembly() const override { return &mAssembly; }

private:
    string mAssembly;
};

// Output-to-input connections of two stacked graphs, and a word nothing
// reads.
struct ConnectionsOptions {
    vector<std::pair<uint32_t, uint32_t>> mConnections; // (output of the first, input of the second)
    uint32_t mFlags = 0;
};

// Two graphs linked into one, the outputs of the first feeding inputs of the
// second.
class LinkDataStacking final : public LinkData {
public:
    LinkDataStacking(const GraphDesc& preGraph, const GraphDesc& postGraph, const ConnectionsOptions& options);

    // Pushes the first graph, then the second, then connects and fuses
    // them, with a stacking level open on the context meanwhile.
    bool push(LinkContext& context) const override;

    vector<std::pair<uint32_t, uint32_t>> mConnections;
    uint32_t mFlags;
    vector<std::pair<uint32_t, uint32_t>> mFusedInputs; // (input of the first, input of the second)
    vector<uint32_t> mKeptOutputs;
    vector<std::pair<uint32_t, uint32_t>> mInputsTranslation;  // (uid, translated uid), sorted
    vector<std::pair<uint32_t, uint32_t>> mOutputsTranslation; // (uid, translated uid), sorted
    std::shared_ptr<LinkData> mPreGraph;
    std::shared_ptr<LinkData> mPostGraph;
};

} // namespace Details

} // namespace Vantorel
