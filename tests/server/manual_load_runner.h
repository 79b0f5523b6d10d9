// A load runner for tests of the request side: it keeps the loads it is
// given until the test runs them, each with its finish, on the test's
// thread; those never run are dropped with the runner.
#pragma once

#include "server/package/load_runner.h"

#include <cstddef>
#include <deque>
#include <functional>

namespace Korvalith::QVR::testing {

class ManualLoadRunner : public LoadRunner {
public:
    void run(std::function<void()> load, std::function<void()> finish) override {
        jobs_.push_back({std::move(load), std::move(finish)});
    }
    size_t waiting() const { return jobs_.size(); }
    // Runs the oldest load and its finish.
    void runNext() {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        job.load();
        job.finish();
    }

private:
    struct Job {
        std::function<void()> load;
        std::function<void()> finish;
    };
    std::deque<Job> jobs_;
};

} // namespace Korvalith::QVR::testing
