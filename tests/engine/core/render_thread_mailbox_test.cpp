#include "engine/core/render_thread_mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace korvalith::engine;
using namespace std::chrono_literals;

namespace {

class MailboxTest : public ::testing::Test {
protected:
    void SetUp() override { initRenderThreadMailbox(mailbox, nullptr); }
    void TearDown() override { destroyRenderThreadMailbox(mailbox); }
    RenderThreadMailbox mailbox;
};

} // namespace

// A draw request blocks its worker until the render thread has served it; a
// second worker meanwhile waits on the mutex, and both get their turn.
TEST_F(MailboxTest, DrawRequestsAreServedOneAtATime) {
    std::atomic<int> served{0};
    std::atomic<bool> firstReturned{false};
    std::vector<uint64_t> seen;

    std::thread first([&] {
        const uint64_t payload[2] = {11, 12};
        postToRenderThread(mailbox, RenderThreadRequest_Draw, payload);
        firstReturned = true;
    });

    uint64_t payload[2];
    ASSERT_EQ(takeRenderThreadRequest(mailbox, payload), RenderThreadRequest_Draw);
    seen.push_back(payload[0]);

    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
        const uint64_t other[2] = {21, 22};
        postToRenderThread(mailbox, RenderThreadRequest_Draw, other);
        secondReturned = true;
    });
    std::this_thread::sleep_for(20ms);
    // Not yet answered: the first requester is still blocked and holds the
    // mutex, so the second cannot have posted.
    EXPECT_FALSE(firstReturned.load());
    EXPECT_FALSE(secondReturned.load());
    ++served;
    replyToRequester(mailbox);
    first.join();
    EXPECT_TRUE(firstReturned.load());

    ASSERT_EQ(takeRenderThreadRequest(mailbox, payload), RenderThreadRequest_Draw);
    seen.push_back(payload[0]);
    EXPECT_EQ(payload[1], 22u);
    replyToRequester(mailbox);
    second.join();
    EXPECT_EQ(seen, (std::vector<uint64_t>{11, 21}));
}

// A spawn request returns once the spawned job has copied the payload, not
// when that job finishes; the payload may live on the requester's stack.
TEST_F(MailboxTest, SpawnReturnsOnceThePayloadIsCopied) {
    std::atomic<bool> jobMayFinish{false};
    std::atomic<bool> jobFinished{false};
    std::atomic<uint64_t> copied{0};
    std::thread spawnedJob;

    std::thread requester([&] {
        uint64_t onStack[2] = {0xABCD, 7};
        postToRenderThread(mailbox, RenderThreadRequest_Spawn, onStack);
        onStack[0] = 0; // the mailbox no longer reads it
    });

    uint64_t payload[2];
    ASSERT_EQ(takeRenderThreadRequest(mailbox, payload), RenderThreadRequest_Spawn);
    spawnedJob = std::thread([&, word = payload[0]] {
        copied = word;
        replyToRequester(mailbox);
        while (!jobMayFinish) std::this_thread::yield();
        jobFinished = true;
    });
    requester.join(); // returns while the job is still running
    EXPECT_EQ(copied.load(), 0xABCDu);
    EXPECT_FALSE(jobFinished.load());
    jobMayFinish = true;
    spawnedJob.join();
}
