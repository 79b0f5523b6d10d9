#include "server/image/helper_threads.h"

#include <algorithm>
#include <exception>

namespace Korvalith::QVR::FreeImage {

HelperThreads::HelperThreads(unsigned helpers) : helpers_(helpers) {}

HelperThreads::~HelperThreads() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

HelperThreads& HelperThreads::shared() {
    // Never destroyed: a writer may still be at work while the program ends.
    static HelperThreads* const threads = new HelperThreads(std::clamp(std::thread::hardware_concurrency(), 1u, 8u) - 1);
    return *threads;
}

void HelperThreads::doParts(Run& run) {
    for (size_t index = run.next.fetch_add(1, std::memory_order_relaxed); index < run.count;
         index = run.next.fetch_add(1, std::memory_order_relaxed))
        run.call(run.context, index);
}

void HelperThreads::unlist(Run& run) {
    const auto listed = std::find(runs_.begin(), runs_.end(), &run);
    if (listed != runs_.end()) runs_.erase(listed);
}

void HelperThreads::execute(Run& run) {
    if (run.count == 0) return;
    // Helpers for the parts beyond the writer's first, as many as are.
    const size_t wanted = std::min<size_t>(run.count - 1, helpers_);
    if (wanted > 0) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Threads start once, when a run first needs them; a thread
            // the system cannot start leaves its parts to the others.
            while (threads_.size() < helpers_) {
                try {
                    threads_.emplace_back([this] { help(); });
                } catch (const std::exception&) {
                    break;
                }
            }
            runs_.push_back(&run);
        }
        for (size_t i = 0; i < wanted; ++i) work_.notify_one();
    }
    doParts(run);
    if (wanted == 0) return;
    // Every part is taken: once the helpers still in the run leave it, each
    // has returned.
    std::unique_lock<std::mutex> lock(mutex_);
    unlist(run);
    left_.wait(lock, [&] { return run.helping == 0; });
}

void HelperThreads::help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return ending_ || !runs_.empty(); });
        if (runs_.empty()) return; // ending, with nothing left to help
        Run& run = *runs_.front();
        ++run.helping;
        lock.unlock();
        doParts(run);
        lock.lock();
        // Nothing left to take: no one else need join it.
        unlist(run);
        if (--run.helping == 0) left_.notify_all();
    }
}

} // namespace Korvalith::QVR::FreeImage
