// Package loads on worker threads: the runner's hand-over to the main
// thread, its teardown with loads under way, and package adds through the
// dispatcher that load real packages on two workers at once while the main
// thread answers other requests.
#include "server/app/api.h"
#include "server/image/free_image_library.h"
#include "server/package/load_runner.h"
#include "server/protocol/dispatch.h"
#include "server/protocol/message_types.h"

#include "tests/server/qt_application.h"
#include "tests/server/recording_render_service.h"
#include "tests/server/server_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace Korvalith::QVR {
namespace {

using namespace testing;

// Runs the main thread's event loop until the condition holds; false after
// a minute (a failure, never a wait the test relies on).
template <typename Condition>
bool processEventsUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(WorkerLoadRunnerTest, LoadsRunOnWorkersAndFinishOnTheMainThread) {
    qtApplication();
    struct Outcome {
        std::thread::id loadedOn;
        int value = 0;
    };
    const std::thread::id mainThread = std::this_thread::get_id();
    constexpr int kLoads = 8;
    int finished = 0;
    {
        WorkerLoadRunner runner(2);
        for (int i = 0; i < kLoads; ++i) {
            auto outcome = std::make_shared<Outcome>();
            runner.run(
                [outcome, i] {
                    outcome->loadedOn = std::this_thread::get_id();
                    outcome->value = i * i;
                },
                [outcome, i, mainThread, &finished] {
                    EXPECT_EQ(std::this_thread::get_id(), mainThread);
                    EXPECT_NE(outcome->loadedOn, mainThread);
                    EXPECT_EQ(outcome->value, i * i);
                    ++finished;
                });
        }
        EXPECT_EQ(finished, 0); // finishes come from the event loop only
        EXPECT_TRUE(processEventsUntil([&] { return finished == kLoads; }));
    }
}

// Teardown waits for the load that runs, drops those that wait (all but
// the first, unless the test thread stalls for several seconds), and runs
// no finish.
TEST(WorkerLoadRunnerTest, TeardownDropsWhatWaitsAndFinishesNothing) {
    qtApplication();
    constexpr int kLoads = 16;
    std::atomic<int> started{0};
    std::atomic<bool> firstRunning{false};
    int finished = 0;
    {
        WorkerLoadRunner runner(1);
        for (int i = 0; i < kLoads; ++i) {
            runner.run(
                [&] {
                    ++started;
                    firstRunning = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                },
                [&finished] { ++finished; });
        }
        while (!firstRunning) std::this_thread::yield();
    }
    QCoreApplication::processEvents();
    EXPECT_LT(started, kLoads);
    EXPECT_EQ(finished, 0);
}

class PackageLoadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        qtApplication();
        FreeImage::init();
        auto service = std::make_unique<RecordingRenderService>();
        ASSERT_EQ(API::qvr_install(std::make_unique<Engine>(std::move(service), kDefaultPackageMemoryMiB,
                                                            std::make_unique<WorkerLoadRunner>(2))),
                  0);
    }
    void TearDown() override {
        API::qvr_shutdown();
        API::qvr_destroy();
    }

    static QJsonObject app(int pid) {
        return {{"pid", pid}, {"host", "127.0.0.1"}, {"port", 8123}, {"key", "k"}, {"name", "loads"}};
    }
    // Dispatches a request; its answers are appended to `answers`.
    void send(const char* type, int op, const QJsonObject& data, ConnectionId connection) {
        const QJsonObject envelope{{"type", type}, {"op", op}, {"data", data}};
        dispatchRequest(QJsonDocument(envelope).toJson(), connection,
                        [this](const Dispatched& dispatched) { answers.push_back(dispatched.reply); });
    }
    void add(int pid, ConnectionId connection, const std::string& file) {
        const QJsonObject kvxar{{"op", 0}, {"file", QString::fromStdString(file)}, {"name", "n"}};
        send(kvxar_message_type, 0, {{"app", app(pid)}, {"kvxar", kvxar}}, connection);
    }

    korvalith::testing::TempDir dir;
    std::vector<QJsonObject> answers;
};

TEST_F(PackageLoadsTest, TwoAddsLoadAtOnceWhileOtherRequestsAreAnswered) {
    const std::string large = dir.write("large.kvxar", fixturePackageWithFiller(uint64_t(8) << 20));
    const std::string small = dir.write("small.kvxar", fixturePackage());
    send(system_message_type, 0, {{"app", app(1)}}, 1);
    send(system_message_type, 0, {{"app", app(2)}}, 2);
    send(system_message_type, 0, {{"app", app(3)}}, 3);
    add(3, 3, small);
    ASSERT_TRUE(processEventsUntil([&] { return answers.size() == 4; }));
    const QString smallUuid = answers[3].value("data").toObject().value("uuid").toString();
    ASSERT_FALSE(smallUuid.isEmpty());
    answers.clear();

    add(1, 1, large);
    add(2, 2, large);
    EXPECT_TRUE(answers.empty()); // answered from the event loop once loaded
    const QJsonObject preset{{"app", app(3)},
                             {"kvxar", QJsonObject{{"uuid", smallUuid}, {"graph_idx", 0}}},
                             {"preset", QJsonObject{{"name", "meanwhile"}}}};
    send(preset_message_type, 0, preset, 3);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value("message").toString(), "Kvxar preset created correctly");

    ASSERT_TRUE(processEventsUntil([&] { return answers.size() == 3; }));
    std::set<double> graphUids;
    for (size_t i = 1; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].value("message").toString(), "Kvxar added correctly");
        for (const QJsonValue graph : answers[i].value("data").toObject().value("graphs").toArray())
            graphUids.insert(graph.toObject().value("uid").toDouble());
    }
    EXPECT_EQ(graphUids.size(), 4u); // instance uids stay unique across the workers
}

} // namespace
} // namespace Korvalith::QVR
