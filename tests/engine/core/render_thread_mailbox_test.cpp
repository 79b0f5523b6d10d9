#include "engine/core/render_thread_mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace korvalith::engine;

namespace {

class RenderThreadMailboxTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initRenderThreadMailbox(mailbox, nullptr)); }
    void TearDown() override { destroyRenderThreadMailbox(mailbox); }
    RenderThreadMailbox mailbox;
};

// What a requester asks the owner thread to do: the owner writes its own
// thread id and the request's number into the record, which lives on the
// requester's stack.
struct DrawRecord {
    uint32_t number = 0;
    std::thread::id servedOn{};
    uint32_t answer = 0;
};

} // namespace

TEST_F(RenderThreadMailboxTest, DrawRequestsAreServedOnTheOwnerThreadOneAtATime) {
    constexpr uint32_t kThreads = 6, kRequests = 200;
    const std::thread::id owner = std::this_thread::get_id();
    std::atomic<uint32_t> wrong{0};
    std::vector<std::thread> requesters;
    for (uint32_t t = 0; t < kThreads; ++t)
        requesters.emplace_back([&, t] {
            for (uint32_t i = 0; i < kRequests; ++i) {
                DrawRecord record;
                record.number = t * kRequests + i;
                const uint64_t payload[2] = {reinterpret_cast<uint64_t>(&record), t};
                postToRenderThread(mailbox, MailboxRequest_Draw, payload);
                // Back only once the owner has served it.
                if (record.servedOn == owner && record.answer == record.number * 3 + 1) continue;
                ++wrong;
            }
        });

    std::vector<uint32_t> perThread(kThreads, 0);
    for (uint32_t served = 0; served < kThreads * kRequests; ++served) {
        waitForRequest(mailbox);
        ASSERT_EQ(mailbox.requestKind, MailboxRequest_Draw);
        auto* record = reinterpret_cast<DrawRecord*>(mailbox.payload[0]);
        ASSERT_LT(mailbox.payload[1], kThreads);
        ++perThread[mailbox.payload[1]];
        record->servedOn = owner;
        record->answer = record->number * 3 + 1;
        replyToRequester(mailbox);
    }
    for (std::thread& requester : requesters) requester.join();
    EXPECT_EQ(wrong.load(), 0u);
    for (uint32_t count : perThread) EXPECT_EQ(count, kRequests);
}

// A requester that decided under the mutex to hand work away posts with
// the mutex held; the owner lets a new thread take the request over, and
// that thread's reply (after it has copied the record) releases the
// requester while the new thread still runs.
TEST_F(RenderThreadMailboxTest, ASpawnReturnsOnceTheNewJobHasCopiedItsRecord) {
    struct SpawnRecord {
        uint32_t first, count;
    };
    std::atomic<bool> requesterBack{false};
    SpawnRecord copied{};
    std::thread job;

    std::thread requester([&] {
        SpawnRecord record{7, 3};
        pthread_mutex_lock(&mailbox.mutex);
        const uint64_t payload[2] = {reinterpret_cast<uint64_t>(&record), 0};
        postToRenderThreadLocked(mailbox, MailboxRequest_Spawn, payload);
        record = SpawnRecord{0, 0}; // the job works on its own copy
        requesterBack.store(true);
        // The mutex was let go: a done request can be posted at once.
        const uint64_t done[2] = {5, 0};
        postToRenderThread(mailbox, MailboxRequest_JobDone, done);
    });

    waitForRequest(mailbox);
    ASSERT_EQ(mailbox.requestKind, MailboxRequest_Spawn);
    const auto* posted = reinterpret_cast<const SpawnRecord*>(mailbox.payload[0]);
    job = std::thread([&, posted] {
        copied = *posted;
        replyToRequester(mailbox);
        // Still running: the requester has gone on without waiting for it.
        while (!requesterBack.load()) std::this_thread::yield();
    });

    waitForRequest(mailbox);
    EXPECT_EQ(mailbox.requestKind, MailboxRequest_JobDone);
    EXPECT_EQ(mailbox.payload[0], 5u);
    EXPECT_TRUE(requesterBack.load());
    replyToRequester(mailbox);
    requester.join();
    job.join();
    EXPECT_EQ(copied.first, 7u);
    EXPECT_EQ(copied.count, 3u);
}

TEST_F(RenderThreadMailboxTest, ResetFreesEverySlot) {
    mailbox.busyMask = 0x13;
    mailbox.workerTotal = 4;
    resetRenderThreadMailbox(mailbox);
    EXPECT_EQ(mailbox.busyMask, 0u);
    EXPECT_EQ(mailbox.workerTotal, 0u);
}
