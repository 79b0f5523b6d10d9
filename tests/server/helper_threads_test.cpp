// The threads that help file writers: every part runs once, whatever the
// helpers, and runs from several writers at once all complete.
#include "server/image/helper_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Korvalith::QVR::FreeImage {
namespace {

// Counts each part's calls.
struct CountedRun {
    explicit CountedRun(size_t parts) : calls(parts) {}
    void part(size_t index) {
        ++calls[index];
        // Long enough for helpers to join while the writer works.
        std::this_thread::yield();
    }
    bool eachPartOnce() const {
        for (const std::atomic<int>& count : calls)
            if (count != 1) return false;
        return true;
    }
    std::vector<std::atomic<int>> calls;
};

TEST(HelperThreadsTest, EveryPartRunsOnceWhateverTheHelpers) {
    for (const unsigned helpers : {0u, 1u, 3u, 7u}) {
        HelperThreads threads(helpers);
        EXPECT_EQ(threads.helpers(), helpers);
        for (const size_t parts : {size_t(0), size_t(1), size_t(2), size_t(5000)}) {
            CountedRun run(parts);
            threads.run(parts, [&](size_t index) { run.part(index); });
            EXPECT_TRUE(run.eachPartOnce()) << helpers << " helpers, " << parts << " parts";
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
                CountedRun run(300);
                threads.run(run.calls.size(), [&](size_t index) { run.part(index); });
                if (run.eachPartOnce()) ++complete;
            }
        });
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(complete.load(), 200);
}

} // namespace
} // namespace Korvalith::QVR::FreeImage
