// Ends the test program when a multi-threaded scenario does not finish in
// time, so that a deadlock fails the test instead of hanging the run.
//
//   {
//       Watchdog watchdog(std::chrono::seconds(60), "switches under callbacks");
//       ... threads that might deadlock ...
//   } // finished in time: the watchdog stands down
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace korvalith::testing {

class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string scenario)
        : scenario_(std::move(scenario)), thread_([this, limit] { watch(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        condition_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (condition_.wait_for(lock, limit, [this] { return finished_; })) return;
        std::fprintf(stderr, "\n%s did not finish within %lld s: deadlocked threads\n", scenario_.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }

    std::string scenario_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool finished_ = false;
    std::thread thread_; // last: starts once the members above exist
};

} // namespace korvalith::testing
