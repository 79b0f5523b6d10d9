#include "server/render/render_callback.h"

#include "server/image/image_files.h"
#include "server/image/output_file.h"
#include "server/image/output_formats.h"
#include "server/notify/notification.h"
#include "server/notify/notifier.h"
#include "server/render/output_path.h"
#include "server/reply/framework_text.h"
#include "server/reply/data_out.h"

#include "framework/core/io_type.h"
#include "framework/instance/graph_instance.h"
#include "framework/result/render_result.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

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

// The record takes the (possibly rewritten) format, extension and path of
// the image; the texture to write when the request enabled it.
std::optional<FreeImage::OutputTexture> prepareImage(const Vantorel::RenderResultImage& result,
                                                     const DataOut::RenderInfo& info, const std::string& graphLabel,
                                                     DataOut::RenderOutput& output) {
    FreeImage::getExtension(output.ext, output.format);
    output.type = Vantorel::ioTypeWord(KorvalithIOType_Image);
    output.path.clear();
    FreeImage::OutputTexture texture = outputTextureOf(result.getTexture().texture, output);
    if (!output.enabled) return std::nullopt;
    texture.folder = info.path;
    texture.fileName = outputFileName(info.kvxar.name, graphLabel, output.identifier, output.ext);
    output.path = outputFilePath(texture.folder, texture.fileName);
    return texture;
}

// The bytes of the result's first level (what the writer reads); an
// unknown format counts as 16 bytes a pixel, the most any takes.
uint64_t pixelBytesOf(const FreeImage::OutputTexture& texture) {
    const uint32_t channels = FreeImage::getChannels(texture);
    const uint64_t pixelBytes = channels == 0 ? 16 : channels * texture.sourceDepth / 8;
    return uint64_t(texture.width) * texture.height * pixelBytes;
}

// Writes the file; a write that cannot be made (out of memory) is a file
// not saved.
bool writeImage(FreeImage::OutputTexture texture) {
    try {
        return FreeImage::renderImage(std::move(texture));
    } catch (...) {
        return false;
    }
}

} // namespace

RenderCallback::RenderCallback(Network::Notifier& notifier, unsigned writerThreads)
    : notifier_(notifier), poster_([this] { post(); }), writers_(writerThreads, 2 * size_t(writerThreads)) {}

RenderCallback::~RenderCallback() {
    // The writers' last files may still queue notifications: they end first.
    writers_.close();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    postWake_.notify_one();
    poster_.join();
}

void RenderCallback::post() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A writer posting what its file let go posts what is queued
        // meanwhile too.
        postWake_.wait(lock, [this] {
            return closing_ || (!toPost_.empty() && posting_ == 0) || !toPrepare_.empty();
        });
        if (!toPost_.empty() && posting_ == 0) {
            postQueued(lock);
        } else if (closing_) {
            // Closing posts what is queued before the thread ends.
            if (toPost_.empty()) return;
            postDone_.wait(lock, [this] { return posting_ == 0; });
        } else {
            prepareNext(lock);
        }
    }
}

void RenderCallback::postQueued(std::unique_lock<std::mutex>& lock) {
    while (posting_ == 0 && !toPost_.empty()) {
        std::deque<Notification> taken;
        taken.swap(toPost_);
        posting_ = taken.size();
        lock.unlock();
        for (Notification& notification : taken) {
            const DataOut::RenderInfo& info = notification.info;
            try {
                notifier_.post(info.host, info.port,
                               notification.body.empty() ? renderBody(info) : std::move(notification.body));
            } catch (...) {
                // No memory for the body: this notification is lost, the
                // next ones still go.
            }
        }
        taken.clear();
        lock.lock();
        posting_ = 0;
        postDone_.notify_all();
    }
}

void RenderCallback::prepareNext(std::unique_lock<std::mutex>& lock) {
    const uint32_t jobUid = toPrepare_.front();
    toPrepare_.pop_front();
    auto job = jobs_.find(jobUid);
    if (job == jobs_.end() || job->second.writesPending == 0 || job->second.writeFailed) return;
    // Every file still being written reads as saved, as it will be when
    // the body is used.
    DataOut::RenderInfo info = job->second.info;
    for (auto& [identifier, output] : info.outputs)
        if (output.is_image && output.enabled && !output.path.empty()) output.written = true;
    lock.unlock();
    std::string body;
    try {
        body = renderBody(info);
    } catch (...) {
        // No memory for it now: it is built when posted.
    }
    lock.lock();
    job = jobs_.find(jobUid);
    if (job != jobs_.end() && !job->second.writeFailed) job->second.body = std::move(body);
}

void RenderCallback::queuePost(DataOut::RenderInfo info, bool wakePoster, std::string body) {
    toPost_.push_back({std::move(info), std::move(body)});
    if (wakePoster) postWake_.notify_one();
}

void RenderCallback::queueNotifiable(bool wakePoster) {
    for (PendingJob& job : Callbacks::takeNotifiable(completed_, jobs_))
        queuePost(std::move(job.info), wakePoster, std::move(job.body));
}

void RenderCallback::notify(const DataOut::RenderInfo& info) {
    const std::lock_guard<std::mutex> lock(mutex_);
    queuePost(info);
}

void RenderCallback::waitForWrites() {
    writers_.waitIdle();
    std::unique_lock<std::mutex> lock(mutex_);
    postDone_.wait(lock, [this] { return toPost_.empty() && posting_ == 0; });
}

void RenderCallback::insertJob(uint32_t jobUid, DataOut::RenderInfo info) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto failed = failedEarly_.find(jobUid); failed != failedEarly_.end()) {
        info.error = std::move(failed->second);
        failedEarly_.erase(failed);
    }
    if (completedEarly_.erase(jobUid) == 0) {
        jobs_.emplace(jobUid, PendingJob{std::move(info)});
        return;
    }
    queuePost(std::move(info));
}

namespace {

bool sameEndpoint(const DataOut::RenderInfo& a, const DataOut::RenderInfo& b) {
    return a.port == b.port && a.host == b.host;
}

} // namespace

std::vector<PendingJob> takeNotifiable(std::deque<uint32_t>& completed, std::map<uint32_t, PendingJob>& jobs) {
    std::vector<PendingJob> ready;
    // Endpoints whose earlier job still waits for its files: their later
    // jobs wait behind it. Jobs for other endpoints go on.
    std::vector<const DataOut::RenderInfo*> held;
    for (auto at = completed.begin(); at != completed.end();) {
        const auto job = jobs.find(*at);
        if (job == jobs.end()) {
            at = completed.erase(at);
            continue;
        }
        const DataOut::RenderInfo& info = job->second.info;
        const bool behind = std::any_of(held.begin(), held.end(),
                                        [&](const DataOut::RenderInfo* earlier) { return sameEndpoint(*earlier, info); });
        if (job->second.writesPending != 0 || behind) {
            if (!behind) held.push_back(&info);
            ++at;
            continue;
        }
        ready.push_back(std::move(job->second));
        jobs.erase(job);
        at = completed.erase(at);
    }
    return ready;
}

bool RenderCallback::record(uint32_t jobUid, const std::string& identifier, DataOut::RenderOutput& output,
                            DataOut::RenderInfo* context) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto job = jobs_.find(jobUid);
    if (job == jobs_.end()) return false;
    const auto found = job->second.info.outputs.find(identifier);
    if (found == job->second.info.outputs.end()) return false;
    output = found->second;
    context->path = job->second.info.path;
    context->kvxar = job->second.info.kvxar;
    return true;
}

void RenderCallback::store(uint32_t jobUid, const DataOut::RenderOutput& output, bool write) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto job = jobs_.find(jobUid);
    if (job == jobs_.end()) return;
    job->second.info.outputs[output.identifier] = output;
    if (write) ++job->second.writesPending;
}

void RenderCallback::written(uint32_t jobUid, const std::string& identifier, bool saved) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto job = jobs_.find(jobUid);
    if (job == jobs_.end()) return;
    job->second.info.outputs[identifier].written = saved;
    --job->second.writesPending;
    if (!saved) {
        // The body built ahead reads otherwise.
        job->second.writeFailed = true;
        job->second.body.clear();
    }
    // The writer posts what its file let go itself (unless another thread
    // is posting): waking the poster would cost the notification a thread's
    // wake-up.
    queueNotifiable(false);
    postQueued(lock);
}

void RenderCallback::outputComputed(unsigned int jobUid, size_t, const Vantorel::GraphInstance* graphInstance,
                                    Vantorel::OutputInstance* outputInstance) {
    // Taken whatever happens next, so that no result stays queued.
    Vantorel::UniquePtr<Vantorel::RenderResultBase> result = outputInstance->grabResult();
    DataOut::RenderOutput output;
    DataOut::RenderInfo context;
    if (result == nullptr || !record(jobUid, toStdString(outputInstance->mDesc.mIdentifier), output, &context)) return;
    const KorvalithIOType type = outputInstance->mDesc.mType;
    if (const auto* image = dynamic_cast<const Vantorel::RenderResultImage*>(result.get())) {
        std::optional<FreeImage::OutputTexture> texture =
            prepareImage(*image, context, toStdString(graphInstance->mDesc.mLabel), output);
        store(jobUid, output, texture.has_value());
        if (!texture.has_value()) return;
        // The writer holds the result, and with it the engine's pixels, until
        // the file is written.
        const uint64_t bytes = pixelBytesOf(*texture);
        auto held = std::make_shared<Vantorel::UniquePtr<Vantorel::RenderResultBase>>(std::move(result));
        writers_.submit(
            [this, jobUid, identifier = output.identifier, texture = std::move(*texture), held]() mutable {
                const bool saved = writeImage(std::move(texture));
                held->reset();
                written(jobUid, identifier, saved);
                // The file this one replaced is freed once it is announced.
                Files::releaseReplacedFiles();
            },
            bytes);
        return;
    }
    if (const auto* numerical = dynamic_cast<const Vantorel::RenderResultNumericalBase*>(result.get()))
        appendValue(*numerical, type, output);
    else
        return;
    store(jobUid, output);
}

void RenderCallback::jobComputed(unsigned int jobUid, size_t) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto job = jobs_.find(jobUid);
    if (job == jobs_.end()) {
        completedEarly_.insert(jobUid);
        return;
    }
    // A second report of a job finds it reported already.
    if (job->second.computed) return;
    job->second.computed = true;
    completed_.push_back(jobUid);
    queueNotifiable();
    // Still writing its files: the poster builds its notification's body
    // meanwhile.
    if (jobs_.count(jobUid) != 0 && job->second.writesPending != 0) {
        toPrepare_.push_back(jobUid);
        postWake_.notify_one();
    }
}

void RenderCallback::jobFailed(unsigned int jobUid, size_t, const char* reason) {
    std::string error = reason != nullptr && reason[0] != '\0' ? reason : "the render failed";
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!failureHint_.empty()) error += ": " + failureHint_;
    const auto job = jobs_.find(jobUid);
    if (job == jobs_.end()) failedEarly_[jobUid] = std::move(error);
    else if (job->second.info.error.empty()) job->second.info.error = std::move(error);
}

void RenderCallback::setFailureHint(std::string hint) {
    const std::lock_guard<std::mutex> lock(mutex_);
    failureHint_ = std::move(hint);
}

std::set<uint32_t> RenderCallback::jobsOfGraphs(const std::set<uint32_t>& graphUids) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::set<uint32_t> uids;
    for (const auto& [uid, job] : jobs_)
        if (graphUids.count(job.info.kvxar.graph_uid) != 0) uids.insert(uid);
    return uids;
}

size_t RenderCallback::pendingJobs() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

} // namespace Korvalith::QVR::Callbacks
