// Threads that write the rendered images as files, so that the render
// thread goes on to the next job while the files of the last one are
// encoded and synced to disk, and the files of several jobs are written at
// once. Writes are bounded in number and in the bytes of the pixels they
// hold: a submit beyond either limit waits until a write ends, which only
// the disk's pace decides (no peer takes part in a write). One write is
// always taken, however large.
//
// The writer that went idle last takes the next write: one render after
// another keeps one writer at work, whose stack, heap and caches are warm,
// instead of each write waking the writer that has slept longest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    // running at once, holding at most `limitBytes` of pixels between them.
    ImageWriters(unsigned threads, size_t limit, uint64_t limitBytes = kDefaultLimitBytes);
    // Closes (below).
    ~ImageWriters();
    ImageWriters(const ImageWriters&) = delete;
    ImageWriters& operator=(const ImageWriters&) = delete;

    // Queues a write that holds `bytes` of pixels; waits while it would pass
    // a limit. Once closed, runs it on the caller's thread.
    void submit(Write write, uint64_t bytes = 0);
    // Waits until no write is queued or running.
    void waitIdle();
    // Runs every write queued, then ends the threads. Later calls return at
    // once.
    void close();

    // Writers for this machine: as many as its cores, at most 8.
    static unsigned defaultThreads();
    static constexpr uint64_t kDefaultLimitBytes = uint64_t(1) << 30;

private:
    struct Queued {
        Write write;
        uint64_t bytes;
    };
    // A writer's own wake-up, so that the one to wake can be chosen.
    struct Idle {
        std::condition_variable wake;
        bool woken = false;
    };
    void work();
    // With the lock held: wakes the writer that went idle last, if any.
    void wakeOne();

    const size_t limit_;
    const uint64_t limitBytes_;
    std::mutex mutex_;
    std::vector<Idle*> idle_;      // waiting writers, the last gone idle at the end
    std::condition_variable room_; // a write ended, or a writer first went idle
    std::deque<Queued> queue_;
    size_t running_ = 0;
    uint64_t bytes_ = 0; // held by the writes queued or running
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

} // namespace Korvalith::QVR::Callbacks
