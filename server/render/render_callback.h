// The server's side of the renderer: on the render thread it writes each
// computed image output as a file, records numerical values, and queues the
// client app's notification when a job is complete (the notifier delivers
// it on its own thread, so the render thread never waits for a listener).
// The job table is shared with the main thread, which records each job
// after starting it, and is guarded.
#pragma once

#include "server/render/render_info.h"

#include "framework/core/callbacks.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace Korvalith::QVR::Network {
class Notifier;
}

namespace Korvalith::QVR::Callbacks {

class RenderCallback : public Vantorel::RenderCallbacks {
public:
    explicit RenderCallback(Network::Notifier& notifier) : notifier_(notifier) {}

    // Records what the job must produce (main thread). A job already
    // reported complete is notified now, so that every job is notified
    // exactly once.
    void insertJob(uint32_t jobUid, DataOut::RenderInfo info);
    // Notifies a job that will never be reported (nothing to compute).
    void notify(const DataOut::RenderInfo& info);
    void outputComputed(unsigned int jobUid, size_t userData, const Vantorel::GraphInstance* graphInstance,
                        Vantorel::OutputInstance* outputInstance) override;
    void jobComputed(unsigned int jobUid, size_t userData) override;

    // The jobs whose graph is one of these instances.
    std::set<uint32_t> jobsOfGraphs(const std::set<uint32_t>& graphUids) const;
    size_t pendingJobs() const;

private:
    // The output's record by the result of its computation; false when the
    // job or the output has no record.
    bool record(uint32_t jobUid, const std::string& identifier, DataOut::RenderOutput& output,
                DataOut::RenderInfo* context) const;
    void store(uint32_t jobUid, const DataOut::RenderOutput& output);

    Network::Notifier& notifier_;
    mutable std::mutex mutex_;
    std::map<uint32_t, DataOut::RenderInfo> jobs_;
    // Jobs that completed before they were recorded.
    std::set<uint32_t> completedEarly_;
};

} // namespace Korvalith::QVR::Callbacks
