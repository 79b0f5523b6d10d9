/*
 * Checks the logger service from its listeners' side: the tests register recorders that live on
 * the stack, log through the fixture's logger and compare what arrived. Each recorder gives the
 * logger its own address as user data, and the callback turns it back into the recorder and
 * appends to a vector the test owns. Recorders may share that vector, so its order is the order of
 * the calls. The tests deregister their recorders at the end, because the fixture unloads the
 * modules only after the body's locals are gone.
 */
#include "render/services/logger.h"
#include "services/services_fixture.h"

#include <string>
#include <thread>
#include <vector>

namespace korvalith::render::test {
namespace {

struct Received {
    std::string name;
    uint32_t level;
    std::string category;
    std::string message;
};

// The record holds this object's address, so the callback of a copied or moved recorder would
// still write through the old one; keep it in place while it is registered.
struct RecordingListener {
    QVRLogListener record;
    std::string name;
    std::vector<Received>* sink;
    const IQVRLogger* logger = nullptr; // set: the callback logs again

    RecordingListener(std::string listenerName, std::vector<Received>* received)
        : record{callback, this}, name(std::move(listenerName)), sink(received) {}

    static void callback(void* userData, uint32_t level, const char* category, const char* message) {
        auto* self = static_cast<RecordingListener*>(userData);
        // Stored before the nested log call, so the outer message is in the sink whatever the
        // logger does with the inner one.
        self->sink->push_back({self->name, level, category, message});
        if (self->logger)
            self->logger->log(QVRLogLevel_Error, "Renderer", "from inside %s", self->name.c_str());
    }
};

std::vector<std::string> names(const std::vector<Received>& received) {
    std::vector<std::string> out;
    for (const auto& r : received)
        out.push_back(r.name);
    return out;
}

using Logger = ServicesTest;

TEST_F(Logger, FormatsOnceAndCallsListenersInOrder) {
    logger->log(QVRLogLevel_Error, "Renderer", "nobody listens %d", 1);
    std::vector<Received> received;
    RecordingListener a("A", &received), b("B", &received), c("C", &received);
    logger->addLogListener(&a.record);
    logger->addLogListener(&b.record);
    logger->addLogListener(&a.record); // already there: ignored
    logger->addLogListener(&c.record);
    logger->addLogListener(nullptr);
    logger->log(QVRLogLevel_Warning, "IQVRLayeredResourceTable", "Unreleased resource %s", "X");
    // Three entries, though A was added twice and a null was offered. The assertion is fatal
    // because the lines below index the vector.
    ASSERT_EQ(names(received), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(received[0].level, 2u);
    EXPECT_EQ(received[0].category, "IQVRLayeredResourceTable");
    EXPECT_EQ(received[0].message, "Unreleased resource X");

    // Removing A moves the last listener into its place.
    received.clear();
    logger->removeLogListener(&a.record);
    logger->removeLogListener(&a.record);
    logger->log(QVRLogLevel_Info, "Vulkan", "%s device created on adapter %u", "llvmpipe", 0u);
    EXPECT_EQ(names(received), (std::vector<std::string>{"C", "B"}));
    EXPECT_EQ(received[1].message, "llvmpipe device created on adapter 0");
    logger->removeLogListener(&b.record);
    logger->removeLogListener(&c.record);
}

TEST_F(Logger, MessageBufferGrowsToMaxOfDoubleAndNeed) {
    std::vector<Received> received;
    RecordingListener a("A", &received);
    logger->addLogListener(&a.record);
    EXPECT_EQ(logMessageCapacity(), 0u);
    // The capacity counts the terminating zero. Ten characters need 11; then max(22, 101) gives
    // 101; 51 bytes fit, so it stays at 101; then max(202, 121) gives 202, the one step here where
    // doubling wins.
    logger->log(QVRLogLevel_Error, "R", "%s", std::string(10, 'a').c_str());
    EXPECT_EQ(logMessageCapacity(), 11u);
    logger->log(QVRLogLevel_Error, "R", "%s", std::string(100, 'b').c_str());
    EXPECT_EQ(logMessageCapacity(), 101u);
    logger->log(QVRLogLevel_Error, "R", "%s", std::string(50, 'c').c_str());
    EXPECT_EQ(logMessageCapacity(), 101u);
    logger->log(QVRLogLevel_Error, "R", "%s", std::string(120, 'd').c_str());
    EXPECT_EQ(logMessageCapacity(), 202u);
    ASSERT_EQ(received.size(), 4u);
    // A shorter message in the larger buffer must end at its own length, with no b left over from
    // the message before.
    EXPECT_EQ(received[2].message, std::string(50, 'c'));
    logger->removeLogListener(&a.record);
}

// A listener that logs from its callback would wait on the mutex it holds;
// the nested message is dropped instead.
TEST_F(Logger, LoggingFromACallbackIsDropped) {
    std::vector<Received> received;
    RecordingListener a("A", &received);
    a.logger = logger;
    logger->addLogListener(&a.record);
    logger->log(QVRLogLevel_Error, "Renderer", "outer");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, "outer");
    // A later message still gets through, so dropping the nested one has not shut the logger.
    logger->log(QVRLogLevel_Error, "Renderer", "second");
    EXPECT_EQ(received.size(), 2u);
    logger->removeLogListener(&a.record);
}

// vsnprintf fails on a width beyond INT_MAX: the listeners get nothing, not
// the previous message.
TEST_F(Logger, UnformattableMessageDeliversNothing) {
    std::vector<Received> received;
    RecordingListener a("A", &received);
    logger->addLogListener(&a.record);
    logger->log(QVRLogLevel_Error, "Renderer", "first");
    logger->log(QVRLogLevel_Error, "Renderer", "%2147483648d", 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, "first");
    logger->removeLogListener(&a.record);
}

TEST_F(Logger, MessagesFromThreadsDoNotInterleave) {
    std::vector<Received> received;
    RecordingListener a("A", &received);
    logger->addLogListener(&a.record);
    // The callbacks append to one vector that has no lock of its own, so the test counts on the
    // logger to make one listener call at a time.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 100; ++i)
                logger->log(QVRLogLevel_Info, "Renderer", "%d:%s", t, std::string(40 + t, 'a' + t).c_str());
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(received.size(), 400u);
    for (const auto& r : received) {
        // The leading digit tells which thread wrote the message, and the rest follows from it: t
        // = 2 must give `2:` and then 42 times `c`.
        const int t = r.message[0] - '0';
        EXPECT_EQ(r.message, std::to_string(t) + ":" + std::string(40 + t, 'a' + t));
    }
    logger->removeLogListener(&a.record);
}

} // namespace
} // namespace korvalith::render::test
