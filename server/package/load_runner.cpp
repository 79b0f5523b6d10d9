/*
 * Jobs wait in one queue shared by the workers. A worker runs the load without the lock, puts its
 * finish in loaded_ and posts a call to receiver_, whose thread runs it. The mutex guards the
 * queue, loaded_ and stopping_; finishes run in the order their loads ended, not the order they
 * were queued.
 */
#include "server/package/load_runner.h"

#include <QMetaObject>
#include <QObject>

namespace Korvalith::QVR {

WorkerLoadRunner::WorkerLoadRunner(unsigned workers) : receiver_(std::make_unique<QObject>()) {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

WorkerLoadRunner::~WorkerLoadRunner() {
    std::deque<Job> dropped;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(waiting_);
    }
    wake_.notify_all();
    // Joined before receiver_ goes, since a running worker still posts to it.
    for (std::thread& worker : workers_) worker.join();
    // Calls of finishLoaded still posted go with their receiver.
    receiver_.reset();
}

void WorkerLoadRunner::run(std::function<void()> load, std::function<void()> finish) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back({std::move(load), std::move(finish)});
    }
    wake_.notify_one();
}

void WorkerLoadRunner::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        job.load();
        // Drops what the load captured before its finish can run.
        job.load = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            loaded_.push_back(std::move(job.finish));
        }
        QMetaObject::invokeMethod(receiver_.get(), [this] { finishLoaded(); }, Qt::QueuedConnection);
    }
}

void WorkerLoadRunner::finishLoaded() {
    // Swapped out so that a finish may call run without meeting a held lock. If two loads end
    // before the first posted call, it runs both finishes and the second call finds none.
    std::vector<std::function<void()>> ready;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ready.swap(loaded_);
    }
    for (std::function<void()>& finish : ready) finish();
}

} // namespace Korvalith::QVR
