// The threads that help file writers: every part runs once, each thread
// number is one thread's at a time within a run, and runs from several
// writers at once all complete.
#include "server/image/helper_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Korvalith::QVR::FreeImage {
namespace {

// Counts each part's calls and checks that no two threads use one thread
// number of the run at once.
struct CheckedRun {
    explicit CheckedRun(size_t parts) : calls(parts) {}
    void part(size_t index, unsigned thread) {
        if (thread >= kNumbers) {
            ++badNumbers;
            return;
        }
        if (inUse[thread].exchange(true)) ++shared;
        ++calls[index];
        // Long enough for helpers to join while the writer works.
        std::this_thread::yield();
        inUse[thread] = false;
    }
    bool eachPartOnce() const {
        for (const std::atomic<int>& count : calls)
            if (count != 1) return false;
        return true;
    }
    static constexpr unsigned kNumbers = 8;
    std::vector<std::atomic<int>> calls;
    std::atomic<bool> inUse[kNumbers] = {};
    std::atomic<int> shared{0};
    std::atomic<int> badNumbers{0};
};

TEST(HelperThreadsTest, EveryPartRunsOnceOnANumberNoOtherThreadHoldsMeanwhile) {
    for (const unsigned helpers : {0u, 1u, 3u, 7u}) {
        HelperThreads threads(helpers);
        for (const size_t parts : {size_t(0), size_t(1), size_t(2), size_t(5000)}) {
            CheckedRun run(parts);
            threads.run(parts, [&](size_t index, unsigned thread) {
                run.part(index, thread);
                if (thread > helpers) ++run.badNumbers;
            });
            EXPECT_TRUE(run.eachPartOnce()) << helpers << " helpers, " << parts << " parts";
            EXPECT_EQ(run.shared.load(), 0);
            EXPECT_EQ(run.badNumbers.load(), 0);
        }
    }
}

TEST(HelperThreadsTest, RunsOfSeveralWritersAtOnceAllComplete) {
    HelperThreads threads(3);
    std::atomic<int> complete{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 5; ++w)
        writers.emplace_back([&] {
            for (int round = 0; round < 40; ++round) {
                CheckedRun run(300);
                threads.run(run.calls.size(), [&](size_t index, unsigned thread) { run.part(index, thread); });
                if (run.eachPartOnce() && run.shared == 0 && run.badNumbers == 0) ++complete;
            }
        });
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(complete.load(), 200);
}

} // namespace
} // namespace Korvalith::QVR::FreeImage
