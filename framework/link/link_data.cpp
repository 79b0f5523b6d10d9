/*
 * Feeds assemblies to the linker, either one package's bytes in a single memory push or two
 * graphs' link data one after the other. A stacked push recurses through the virtual push, so
 * either half may itself be a stack. Each stacked push opens its own level on the context, whose
 * translation tables it reads when it makes its connections, after both halves are in.
 */
#include "framework/link/link_data.h"

#include "framework/desc/package_desc.h"
#include "framework/link/link_context.h"
#include "korvalith/linker_api.h"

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
    // A moved-from string is valid but unspecified, so the clear is what guarantees the empty
    // argument.
    assembly.clear();
}

LinkDataStacking::LinkDataStacking(const GraphDesc& preGraph, const GraphDesc& postGraph,
                                   const ConnectionsOptions& options)
    : mConnections(options.mConnections),
      mFlags(options.mFlags),
      mPreGraph(linkDataOf(preGraph)),
      mPostGraph(linkDataOf(postGraph)) {}

bool LinkDataAssembly::push(LinkContext& context) const {
    const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, mAssembly.data(),
                                               mAssembly.size(), context.mPushUserValue};
    return korvalithLinkerHandlePushAssemblyEx(context.mLinkerHandle, &desc) == KorvalithLinkerErrorCode_None;
}

bool LinkDataStacking::push(LinkContext& context) const {
    LinkContext::StackLevel level(context, *this);
    if (mPreGraph == nullptr || !mPreGraph->push(context)) return false;

    // Works on a copy because push is const and link data is shared. If the first graph's input 10
    // became 11, the pair (10, 20) turns into (11, 20) here, before the level switches to the
    // second graph.
    vector<std::pair<uint32_t, uint32_t>> fused = mFusedInputs;
    for (auto& pair : fused) {
        const auto [translated, found] = context.translateUid(false, pair.first, true);
        if (found) pair.first = translated;
    }
    level.beginPost();
    if (mPostGraph == nullptr || !mPostGraph->push(context)) return false;
    for (const auto& [output, input] : mConnections)
        korvalithLinkerConnectOutputToInput(context.mLinkerHandle,
                                            LinkContext::translate(level.mInputsTranslation, input).first,
                                            LinkContext::translate(level.mOutputsTranslation, output).first);
    for (const auto& [first, second] : fused)
        korvalithLinkerFuseInputs(context.mLinkerHandle, first,
                                  LinkContext::translate(level.mInputsTranslation, second).first);
    return true;
}

} // namespace Vantorel::Details
