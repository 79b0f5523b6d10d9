#include "server/render/render_callback.h"

#include "server/image/image_files.h"
#include "server/image/output_formats.h"
#include "server/notify/notification.h"
#include "server/render/output_path.h"
#include "server/reply/framework_text.h"
#include "server/reply/data_out.h"

#include "framework/core/io_type.h"
#include "framework/instance/graph_instance.h"
#include "framework/result/render_result.h"

#include <cstring>

namespace Korvalith::QVR::Callbacks {

namespace {

// The components of a numerical result, integers converted to floats.
void appendValue(const Vantorel::RenderResultNumericalBase& result, KorvalithIOType type, DataOut::RenderOutput& output) {
    const Vantorel::IOTypeInfo* info = Vantorel::findIOType(type);
    if (info == nullptr || info->components == 0 || result.getRawSize() < info->components * 4) return;
    output.type = info->word;
    const auto* words = static_cast<const unsigned char*>(result.getRawData());
    for (unsigned int i = 0; i < info->components; ++i) {
        if (info->isFloat) {
            float value;
            std::memcpy(&value, words + 4 * i, 4);
            output.value.push_back(value);
        } else {
            int32_t value;
            std::memcpy(&value, words + 4 * i, 4);
            output.value.push_back(float(value));
        }
    }
}

FreeImage::OutputTexture outputTextureOf(const KorvalithTexture_& texture, const DataOut::RenderOutput& output) {
    FreeImage::OutputTexture out;
    out.pixels = texture.buffer;
    out.width = texture.width;
    out.height = texture.height;
    out.channelFormat = FreeImage::getChannelFormat(texture.pixelFormat, out.sourceDepth);
    out.channelOrder = texture.channelOrder;
    out.outputDepth = outputDepthOf(output.bitdepth);
    out.formatName = output.format;
    out.extension = output.ext;
    return out;
}

// Writes the image when the request enabled it; the record takes the
// (possibly rewritten) format, extension, path and whether it was saved.
void handleImage(const Vantorel::RenderResultImage& result, const DataOut::RenderInfo& info,
                 const std::string& graphLabel, DataOut::RenderOutput& output) {
    FreeImage::getExtension(output.ext, output.format);
    output.type = Vantorel::ioTypeWord(KorvalithIOType_Image);
    output.path.clear();
    FreeImage::OutputTexture texture = outputTextureOf(result.getTexture().texture, output);
    if (!output.enabled) return;
    texture.folder = info.path;
    texture.fileName = outputFileName(info.kvxar.name, graphLabel, output.identifier, output.ext);
    output.path = outputFilePath(texture.folder, texture.fileName);
    output.written = FreeImage::renderImage(std::move(texture));
}

} // namespace

void RenderCallback::notify(const DataOut::RenderInfo& info) { render_message(notifier_, info); }

void RenderCallback::insertJob(uint32_t jobUid, DataOut::RenderInfo info) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (completedEarly_.erase(jobUid) == 0) {
            jobs_.emplace(jobUid, std::move(info));
            return;
        }
    }
    notify(info);
}

bool RenderCallback::record(uint32_t jobUid, const std::string& identifier, DataOut::RenderOutput& output,
                            DataOut::RenderInfo* context) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto job = jobs_.find(jobUid);
    if (job == jobs_.end()) return false;
    const auto found = job->second.outputs.find(identifier);
    if (found == job->second.outputs.end()) return false;
    output = found->second;
    context->path = job->second.path;
    context->kvxar = job->second.kvxar;
    return true;
}

void RenderCallback::store(uint32_t jobUid, const DataOut::RenderOutput& output) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto job = jobs_.find(jobUid);
    if (job != jobs_.end()) job->second.outputs[output.identifier] = output;
}

void RenderCallback::outputComputed(unsigned int jobUid, size_t, const Vantorel::GraphInstance* graphInstance,
                                    Vantorel::OutputInstance* outputInstance) {
    // Taken whatever happens next, so that no result stays queued.
    const Vantorel::UniquePtr<Vantorel::RenderResultBase> result = outputInstance->grabResult();
    DataOut::RenderOutput output;
    DataOut::RenderInfo context;
    if (result == nullptr || !record(jobUid, toStdString(outputInstance->mDesc.mIdentifier), output, &context)) return;
    const KorvalithIOType type = outputInstance->mDesc.mType;
    if (const auto* image = dynamic_cast<const Vantorel::RenderResultImage*>(result.get()))
        handleImage(*image, context, toStdString(graphInstance->mDesc.mLabel), output);
    else if (const auto* numerical = dynamic_cast<const Vantorel::RenderResultNumericalBase*>(result.get()))
        appendValue(*numerical, type, output);
    else
        return;
    store(jobUid, output);
}

void RenderCallback::jobComputed(unsigned int jobUid, size_t) {
    DataOut::RenderInfo info;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto job = jobs_.find(jobUid);
        if (job == jobs_.end()) {
            completedEarly_.insert(jobUid);
            return;
        }
        info = std::move(job->second);
        jobs_.erase(job);
    }
    notify(info);
}

std::set<uint32_t> RenderCallback::jobsOfGraphs(const std::set<uint32_t>& graphUids) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::set<uint32_t> uids;
    for (const auto& [uid, info] : jobs_)
        if (graphUids.count(info.kvxar.graph_uid) != 0) uids.insert(uid);
    return uids;
}

size_t RenderCallback::pendingJobs() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

} // namespace Korvalith::QVR::Callbacks
