// Threads that write the rendered images as files, so that the render
// thread goes on to the next job while the files of the last one are
// encoded and synced to disk, and the files of several jobs are written at
// once. Writes are bounded: a submit beyond the limit waits until one ends,
// which only the disk's pace decides (no peer takes part in a write).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Korvalith::QVR::Callbacks {

class ImageWriters {
public:
    using Write = std::function<void()>;

    // `threads` writers (at least one); at most `limit` writes queued or
    // running at once.
    ImageWriters(unsigned threads, size_t limit);
    // Closes (below).
    ~ImageWriters();
    ImageWriters(const ImageWriters&) = delete;
    ImageWriters& operator=(const ImageWriters&) = delete;

    // Queues the write; waits while `limit` writes are queued or running.
    // Once closed, runs it on the caller's thread.
    void submit(Write write);
    // Waits until no write is queued or running.
    void waitIdle();
    // Runs every write queued, then ends the threads. Later calls return at
    // once.
    void close();

    // Writers for this machine: as many as its cores, at most 8.
    static unsigned defaultThreads();

private:
    void work();

    const size_t limit_;
    std::mutex mutex_;
    std::condition_variable wake_; // a write was queued, or closing
    std::condition_variable room_; // a write ended
    std::deque<Write> queue_;
    size_t running_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

} // namespace Korvalith::QVR::Callbacks
