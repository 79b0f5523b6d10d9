// A render request of one graph of a package: the record of what each
// output is to produce, the outputs flagged for computation, and the job
// queued on the renderer.
#include "server/package/kvxar.h"

#include "server/app/result_codes.h"
#include "server/image/output_formats.h"
#include "server/render/output_path.h"
#include "server/render/render_service.h"
#include "server/reply/framework_text.h"

namespace Korvalith::QVR {

namespace {

DataOut::RenderOutput recordOf(const Vantorel::OutputDesc& desc, const DataIn::Output* entry) {
    DataOut::RenderOutput record;
    record.is_image = desc.mType == KorvalithIOType_Image;
    record.uid = desc.mUid;
    record.identifier = toStdString(desc.mIdentifier);
    record.label = toStdString(desc.mLabel);
    record.usage = toStdString(desc.defaultChannelUseStr());
    // An output the request does not list is not written.
    record.enabled = entry != nullptr && entry->enabled;
    if (record.is_image && entry != nullptr) {
        record.format = entry->format;
        record.bitdepth = entry->bitdepth;
    }
    return record;
}

bool namesAnOutput(const Vantorel::GraphInstance& graph, const std::string& identifier) {
    for (const auto& output : graph.mOutputs)
        if (toStdString(output->mDesc.mIdentifier) == identifier) return true;
    return false;
}

// Every image the request enables can be written: its depth is one files
// are written at, its format can be written at that depth, and its file
// lies under a path the system takes. Judged here, before any job starts,
// so that a request that cannot be honoured gets a clear answer.
int32_t checkImageOutputs(const Vantorel::GraphInstance& graph, const std::string& packageName,
                          const DataIn::Render& render) {
    const std::string label = toStdString(graph.mDesc.mLabel);
    for (const auto& output : graph.mOutputs) {
        if (output->mDesc.mType != KorvalithIOType_Image) continue;
        const std::string identifier = toStdString(output->mDesc.mIdentifier);
        const auto entry = render.outputs.find(identifier);
        if (entry == render.outputs.end() || !entry->second.enabled) continue;
        if (!Callbacks::isOutputDepthText(entry->second.bitdepth)) return Result::BitDepthUnknown;
        std::string format = entry->second.format, extension;
        FreeImage::getExtension(extension, format);
        if (!FreeImage::isWritable(format, Callbacks::outputDepthOf(entry->second.bitdepth)))
            return Result::FormatNotWritable;
        const std::string fileName = Callbacks::outputFileName(packageName, label, identifier, extension);
        if (!Callbacks::withinPathLimits(render.path, fileName)) return Result::OutputPathTooLong;
    }
    return Result::Success;
}

} // namespace

int32_t Kvxar::render(const DataIn::App& app, const DataIn::Kvxar& request, const DataIn::Render& render,
                      RenderService& service, const RenderDecided& decided) {
    const std::shared_ptr<Vantorel::GraphInstance> graph = graphAt(request.graph_idx);
    if (graph == nullptr) return Result::GraphOutOfRange;
    for (const auto& entry : render.outputs)
        if (!namesAnOutput(*graph, entry.first)) return Result::OutputNotFound;
    if (const int32_t code = checkImageOutputs(*graph, name, render); code != Result::Success) return code;
    if (!service.available()) return Result::NoRenderEngine;

    DataOut::RenderInfo info;
    info.host = app.host;
    info.port = app.port;
    info.kvxar = {uuid, name, request.graph_idx, graph->mInstanceUid, toStdString(graph->mDesc.mLabel)};
    info.path = render.path;
    for (const auto& output : graph->mOutputs) {
        const auto entry = render.outputs.find(toStdString(output->mDesc.mIdentifier));
        const DataIn::Output* requested = entry != render.outputs.end() ? &entry->second : nullptr;
        DataOut::RenderOutput record = recordOf(output->mDesc, requested);
        if (record.enabled) output->mRenderRequested = true;
        info.outputs.emplace(record.identifier, std::move(record));
    }
    return service.render(graph, std::move(info), decided) ? Result::Success : Result::NotificationsWaiting;
}

} // namespace Korvalith::QVR
