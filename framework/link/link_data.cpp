#include "framework/link/link_data.h"

#include "framework/desc/package_desc.h"

namespace Vantorel::Details {

namespace {

std::shared_ptr<LinkData> linkDataOf(const GraphDesc& graph) {
    return graph.mParent != nullptr ? graph.mParent->mLinkData : nullptr;
}

} // namespace

LinkDataAssembly::LinkDataAssembly(const void* data, size_t size) {
    if (data != nullptr && size != 0) mAssembly.assign(static_cast<const char*>(data), size);
}

LinkDataAssembly::LinkDataAssembly(string&& assembly) : mAssembly(std::move(assembly)) {
    assembly.clear();
}

LinkDataStacking::LinkDataStacking(const GraphDesc& preGraph, const GraphDesc& postGraph,
                                   const ConnectionsOptions& options)
    : mConnections(options.mConnections),
      mFlags(options.mFlags),
      mPreGraph(linkDataOf(preGraph)),
      mPostGraph(linkDataOf(postGraph)) {}

} // namespace Vantorel::Details
