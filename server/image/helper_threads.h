// A few threads that help a file's writer with the parts of its work that
// can be done apart (the strips of a TIF file), shared by every writer.
// The writer does parts itself too and helpers take parts only while some
// are left, so help that is busy elsewhere never holds a file back: it can
// only shorten the writer's own run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace Korvalith::QVR::FreeImage {

class HelperThreads {
public:
    // At most `helpers` threads, started by the first run that can use
    // them.
    explicit HelperThreads(unsigned helpers);
    // Ends the threads; no run may be under way.
    ~HelperThreads();
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // Calls part(index) once for every index below `count`, on the calling
    // thread and on helpers that are free; returns once every call has
    // returned. Parts must not throw.
    template <typename Part>
    void run(size_t count, Part&& part) {
        using Callable = std::remove_reference_t<Part>;
        Run run;
        run.count = count;
        run.context = &part;
        run.call = [](void* context, size_t index) { (*static_cast<Callable*>(context))(index); };
        execute(run);
    }

    unsigned helpers() const { return helpers_; }

    // The server's: one helper fewer than the image writers (as many as
    // the cores, at most 8), since the writer itself does parts too.
    static HelperThreads& shared();

private:
    struct Run {
        size_t count = 0;
        std::atomic<size_t> next{0};
        void* context = nullptr;
        void (*call)(void*, size_t) = nullptr;
        unsigned helping = 0; // helpers in the run; under the mutex
    };

    void execute(Run& run);
    static void doParts(Run& run);
    // With the lock held: forgets the run, so that no helper joins it.
    void unlist(Run& run);
    void help();

    const unsigned helpers_;
    std::mutex mutex_;
    std::condition_variable work_; // a run was listed, or the threads end
    std::condition_variable left_; // a helper left a run
    std::vector<Run*> runs_;       // runs helpers may join, oldest first
    std::vector<std::thread> threads_;
    bool ending_ = false;
};

} // namespace Korvalith::QVR::FreeImage
