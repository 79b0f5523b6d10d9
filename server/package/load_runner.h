// Where package loads run. A load reads only its own arguments and the
// package file, touches no shared state and throws nothing; its finish runs
// afterwards on the main thread and may use everything the main thread owns
// (the apps and their packages).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QObject;

namespace Korvalith::QVR {

class LoadRunner {
public:
    virtual ~LoadRunner() = default;
    virtual void run(std::function<void()> load, std::function<void()> finish) = 0;
};

// Runs the load and then its finish inside run, on the caller's thread.
class InlineLoadRunner final : public LoadRunner {
public:
    void run(std::function<void()> load, std::function<void()> finish) override {
        load();
        finish();
    }
};

// Runs loads on worker threads, at most `workers` at once and the others in
// order, and each finish from the event loop of the thread that made the
// runner (the main thread).
class WorkerLoadRunner final : public LoadRunner {
public:
    explicit WorkerLoadRunner(unsigned workers);
    // Drops the loads not started and the finishes not run, after waiting
    // for the loads that are running (one per worker at most).
    ~WorkerLoadRunner() override;
    WorkerLoadRunner(const WorkerLoadRunner&) = delete;
    WorkerLoadRunner& operator=(const WorkerLoadRunner&) = delete;

    void run(std::function<void()> load, std::function<void()> finish) override;

private:
    struct Job {
        std::function<void()> load;
        std::function<void()> finish;
    };

    void work();
    // Runs the finishes of the loads done so far (main thread).
    void finishLoaded();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;
    // The finishes of loads that are done; handed over under the mutex, so
    // what a load made is seen whole by its finish.
    std::vector<std::function<void()>> loaded_;
    bool stopping_ = false;
    // Lives on the main thread; a worker posts it a call of finishLoaded.
    std::unique_ptr<QObject> receiver_;
    std::vector<std::thread> workers_;
};

} // namespace Korvalith::QVR
