#include "server/render/image_writers.h"

#include <algorithm>

namespace Korvalith::QVR::Callbacks {

ImageWriters::ImageWriters(unsigned threads, size_t limit, uint64_t limitBytes)
    : limit_(std::max<size_t>(limit, 1)), limitBytes_(limitBytes) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { work(); });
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
            wake_.notify_one();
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
    }
    wake_.notify_all();
    room_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void ImageWriters::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        // Closing runs what is queued before the thread ends.
        if (queue_.empty()) return;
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
