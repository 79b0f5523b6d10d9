#include "server/render/framework_render_service.h"

#include "framework/instance/graph_instance.h"

#include <dlfcn.h>

namespace Korvalith::QVR {

Vantorel::RenderOptions FrameworkRenderService::options() {
    Vantorel::RenderOptions options;
    options.mMemoryBudget = size_t(512) << 20;
    options.mCoresCount = 32;
    options.mMaxNodeSize = korvalith::binary::kMaxNodeSizeLog2;
    return options;
}

FrameworkRenderService::FrameworkRenderService(void* library, std::chrono::milliseconds notifyDeadline)
    : notifier_(notifyDeadline), library_(library) {
    if (library_ == nullptr) return;
    renderer_ = std::make_unique<Vantorel::Renderer>(options(), library_);
    renderer_->setRenderCallbacks(&callback_);
}

FrameworkRenderService::~FrameworkRenderService() {
    if (renderer_ != nullptr) {
        renderer_->cancelAll();
        renderer_->flush();
        // The results the writers hold go back to the renderer's engine.
        callback_.closeWriters();
        renderer_.reset();
    }
    if (library_ != nullptr) dlclose(library_);
}

bool FrameworkRenderService::available() const {
    // A library the renderer refused leaves its version record zero.
    return renderer_ != nullptr && renderer_->getCurrentVersion().interfaceVersion != 0;
}

bool FrameworkRenderService::render(const std::shared_ptr<Vantorel::GraphInstance>& graph, DataOut::RenderInfo info,
                                    const RenderDecided& decided) {
    // The job's notification has its place before the job exists: a job
    // is never left without one.
    if (!notifier_.reserve(info.host, info.port)) return false;
    renderer_->cancelAll();
    if (decided) decided();
    uint32_t jobUid = 0;
    try {
        renderer_->flush();
        // Held while the job is started and recorded, so that none of its
        // callbacks can come before its record.
        renderer_->hold();
        renderer_->push(*graph);
        jobUid = renderer_->run(Vantorel::Renderer::Run_Asynchronous, 0);
    } catch (...) {
        // The request was answered as queued: its app still hears that
        // nothing came of it.
        renderer_->resume();
        callback_.notify(info);
        throw;
    }
    const bool started = jobUid != 0;
    if (started) callback_.insertJob(jobUid, std::move(info));
    renderer_->resume();
    if (!started) callback_.notify(info); // nothing to compute: no callback will follow
    return true;
}

void FrameworkRenderService::retire(const Vantorel::vector<std::shared_ptr<Vantorel::GraphInstance>>& graphs) {
    if (renderer_ == nullptr) return;
    std::set<uint32_t> graphUids;
    for (const auto& graph : graphs) graphUids.insert(graph->mInstanceUid);
    for (uint32_t jobUid : callback_.jobsOfGraphs(graphUids)) renderer_->cancel(jobUid);
    // Also frees the completed jobs that still refer to the graphs.
    renderer_->flush();
    callback_.waitForWrites();
}

void FrameworkRenderService::flush() {
    if (renderer_ != nullptr) renderer_->flush();
    callback_.waitForWrites();
}

} // namespace Korvalith::QVR
