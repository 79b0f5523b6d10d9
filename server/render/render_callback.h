// The server's side of the renderer: on the render thread it records
// numerical values and hands each computed image output to the image
// writers, which write its file on a thread of their own (holding the
// result until then); once a job is complete and its files written, its
// notification is built and handed to the notifier on a thread of its own,
// the poster, so that neither the render thread nor a writer spends its
// time on it (the notifier delivers it on its own thread, so no thread of
// the server waits for a listener). The jobs of one endpoint are notified
// in the order the renderer completed them; a job whose files are slow
// holds back only the later jobs of its endpoint. The job table is shared
// with the main thread, which records each job after starting it, and with
// the writers, and is guarded.
#pragma once

#include "server/render/image_writers.h"
#include "server/render/render_info.h"

#include "framework/core/callbacks.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

namespace Korvalith::QVR::Network {
class Notifier;
}

namespace Korvalith::QVR::Callbacks {

// A recorded job: what it must produce, the files it still waits for, and
// whether the renderer reported it complete.
struct PendingJob {
    DataOut::RenderInfo info;
    size_t writesPending = 0;
    bool computed = false;
    // A write of the job failed: the notification says so.
    bool writeFailed = false;
    // The notification's body, built while the job's last files were being
    // written, as it reads once every one of them is saved; empty when none
    // was built, or a write failed since.
    std::string body{};
};

// Takes from `completed` (jobs in the order the renderer completed them)
// and from `jobs` the jobs whose files are all written and that no earlier
// job of their endpoint (host and port) waits ahead of, in that order: a job
// whose files are slow holds back only the later jobs of its endpoint. Jobs
// the table no longer holds are dropped from the order.
std::vector<PendingJob> takeNotifiable(std::deque<uint32_t>& completed, std::map<uint32_t, PendingJob>& jobs);

class RenderCallback : public Vantorel::RenderCallbacks {
public:
    explicit RenderCallback(Network::Notifier& notifier,
                            unsigned writerThreads = ImageWriters::defaultThreads());
    // Writes what is left, posts what is left, then ends its threads.
    ~RenderCallback() override;
    RenderCallback(const RenderCallback&) = delete;
    RenderCallback& operator=(const RenderCallback&) = delete;

    // Records what the job must produce (main thread). A job already
    // reported complete is notified now, so that every job is notified
    // exactly once.
    void insertJob(uint32_t jobUid, DataOut::RenderInfo info);
    // Notifies a job that will never be reported (nothing to compute).
    void notify(const DataOut::RenderInfo& info);
    void outputComputed(unsigned int jobUid, size_t userData, const Vantorel::GraphInstance* graphInstance,
                        Vantorel::OutputInstance* outputInstance) override;
    void jobComputed(unsigned int jobUid, size_t userData) override;
    // The reason goes into the job's notification, followed by the hint
    // given at start-up when there is one.
    void jobFailed(unsigned int jobUid, size_t userData, const char* reason) override;
    // What a user can do when a job fails for want of something the server
    // found missing at start-up (an X display); set before the first render.
    void setFailureHint(std::string hint);

    // The jobs whose graph is one of these instances.
    std::set<uint32_t> jobsOfGraphs(const std::set<uint32_t>& graphUids) const;
    size_t pendingJobs() const;
    // Waits until every file handed to the writers is written and every
    // notification taken so far is handed to the notifier.
    void waitForWrites();
    // Writes what is left and ends the writers; the results they hold are
    // gone when it returns, so the renderer may go after it. Later files are
    // written on the render thread.
    void closeWriters() { writers_.close(); }

private:
    // The output's file is written (or failed); notifies what it held up.
    void written(uint32_t jobUid, const std::string& identifier, bool saved);
    // With the lock held: queues the jobs that may be notified now (above),
    // in the order taken, and wakes the poster unless the caller posts them
    // itself.
    void queueNotifiable(bool wakePoster = true);
    // With the lock held: queues one job's notification (its body, when
    // built already).
    void queuePost(DataOut::RenderInfo info, bool wakePoster = true, std::string body = {});
    // The poster: builds and posts the queued notifications in order.
    void post();
    // With the lock held (released while posting): builds and posts what
    // is queued, in order, unless another thread is posting already, which
    // then posts what is queued meanwhile too.
    void postQueued(std::unique_lock<std::mutex>& lock);
    // With the lock held (released while building): builds the body of the
    // next job queued for it, as the job's notification will read once its
    // files are saved, so that the last file's writer only posts it.
    void prepareNext(std::unique_lock<std::mutex>& lock);

    // The output's record by the result of its computation; false when the
    // job or the output has no record.
    bool record(uint32_t jobUid, const std::string& identifier, DataOut::RenderOutput& output,
                DataOut::RenderInfo* context) const;
    // Stores the record; `write` counts one more file the job waits for.
    void store(uint32_t jobUid, const DataOut::RenderOutput& output, bool write = false);

    Network::Notifier& notifier_;
    mutable std::mutex mutex_;
    std::map<uint32_t, PendingJob> jobs_;
    // Jobs reported complete whose notification is still to go, in the
    // order reported.
    std::deque<uint32_t> completed_;
    // Jobs that completed before they were recorded.
    std::set<uint32_t> completedEarly_;
    // Why jobs failed that were not recorded yet.
    std::map<uint32_t, std::string> failedEarly_;
    std::string failureHint_;
    // Notifications to post, in the order they are to go; the thread
    // posting holds `posting_` of them out of the queue while it posts (one
    // thread at a time: the poster, or a writer whose file let them go).
    struct Notification {
        DataOut::RenderInfo info;
        std::string body; // empty: built when posted
    };
    std::deque<Notification> toPost_;
    size_t posting_ = 0;
    // Jobs complete but for their files, whose bodies the poster builds
    // ahead, in the order completed.
    std::deque<uint32_t> toPrepare_;
    bool closing_ = false;
    std::condition_variable postWake_; // queued, to prepare, or closing
    std::condition_variable postDone_; // the poster has posted what it took
    std::thread poster_;
    // Last: its threads end before the table they write into goes.
    ImageWriters writers_;
};

} // namespace Korvalith::QVR::Callbacks
