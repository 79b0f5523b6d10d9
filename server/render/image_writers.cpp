#include "server/render/image_writers.h"

#include <algorithm>
#include <utility>

namespace Korvalith::QVR::Callbacks {

ImageWriters::ImageWriters(unsigned threads, size_t limit, uint64_t limitBytes)
    : limit_(std::max<size_t>(limit, 1)), limitBytes_(limitBytes) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { work(); });
    // Every writer waits in the idle list before the first write comes, so
    // that the order of going idle, not of starting, decides who writes.
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return idle_.size() == threads_.size(); });
}

ImageWriters::~ImageWriters() { close(); }

unsigned ImageWriters::defaultThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

void ImageWriters::submit(Write write, uint64_t bytes) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] {
            const bool empty = queue_.empty() && running_ == 0;
            return closing_ || empty || (queue_.size() + running_ < limit_ && bytes_ + bytes <= limitBytes_);
        });
        if (!closing_) {
            bytes_ += bytes;
            queue_.push_back({std::move(write), bytes});
            wakeOne();
            return;
        }
    }
    write();
}

void ImageWriters::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void ImageWriters::close() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;
        closing_ = true;
        for (Idle* idle : idle_) {
            idle->woken = true;
            idle->wake.notify_one();
        }
        idle_.clear();
    }
    room_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void ImageWriters::wakeOne() {
    if (idle_.empty()) return;
    Idle* idle = idle_.back();
    idle_.pop_back();
    idle->woken = true;
    idle->wake.notify_one();
}

void ImageWriters::work() {
    Idle self;
    bool started = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            // Closing runs what is queued before the thread ends.
            if (closing_) return;
            self.woken = false;
            idle_.push_back(&self);
            if (!std::exchange(started, true)) room_.notify_all();
            self.wake.wait(lock, [&self] { return self.woken; });
            continue;
        }
        Queued queued = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        queued.write();
        queued.write = nullptr; // what the write holds goes before it counts as ended
        lock.lock();
        --running_;
        bytes_ -= queued.bytes;
        room_.notify_all();
    }
}

} // namespace Korvalith::QVR::Callbacks
