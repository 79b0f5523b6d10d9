// Renders through the framework's renderer on the real CPU engine library:
// the job table's hand-over between threads, files written by the image
// writers, notifications posted to a loopback listener, and packages
// retired while their graphs render.
#include "server/app/result_codes.h"
#include "server/image/image_files.h"
#include "server/package/kvxar.h"
#include "server/render/framework_render_service.h"
#include "server/render/image_writers.h"

#include "framework/instance/input_image.h"

#include "tests/server/disk_calls.h"
#include "tests/server/http_listener.h"
#include "tests/server/qt_application.h"
#include "tests/server/server_fixture.h"
#include "korvalith_test_paths.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace Korvalith::QVR {
namespace {

using namespace testing;

constexpr std::chrono::milliseconds kNotifyDeadline{2000};

void* cpuEngine() { return dlopen(KORVALITH_ENGINE_DIR "/libkorvalith_sse2_blend.so", RTLD_NOW); }

QJsonObject bodyOf(const HttpRequest& request) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
}

DataOut::RenderInfo infoFor(uint16_t port, const std::string& name) {
    DataOut::RenderInfo info;
    info.host = "127.0.0.1";
    info.port = port;
    info.kvxar.name = name;
    return info;
}

TEST(RenderCallbackTest, AJobCompletedBeforeItsRecordIsNotifiedOnceWhenRecorded) {
    qtApplication();
    HttpListener listener;
    Network::Notifier notifier(kNotifyDeadline);
    Callbacks::RenderCallback callback(notifier);
    callback.jobComputed(0x80000007u, 0);
    EXPECT_FALSE(listener.waitFor(1, 100));
    callback.insertJob(0x80000007u, infoFor(listener.port(), "early"));
    ASSERT_TRUE(listener.waitFor(1, 60000));
    EXPECT_EQ(callback.pendingJobs(), 0u);
    callback.jobComputed(0x80000007u, 0); // a second report finds nothing to notify
    callback.insertJob(0x80000008u, infoFor(listener.port(), "normal"));
    EXPECT_EQ(callback.pendingJobs(), 1u);
    callback.jobComputed(0x80000008u, 0);
    callback.jobComputed(0x80000008u, 0);
    ASSERT_TRUE(listener.waitFor(2, 60000));
    EXPECT_FALSE(listener.waitFor(3, 200));
    const std::vector<HttpRequest> requests = listener.requests();
    EXPECT_EQ(bodyOf(requests[0]).value("data").toObject().value("name").toString(), "early");
    EXPECT_EQ(bodyOf(requests[1]).value("data").toObject().value("name").toString(), "normal");
}

// A failed job's notification carries the reason and the start-up hint,
// whether the failure came before the job was recorded or after; a job
// that did not fail carries no error at all.
TEST(RenderCallbackTest, AFailedJobsNotificationSaysWhy) {
    qtApplication();
    HttpListener listener;
    Network::Notifier notifier(kNotifyDeadline);
    Callbacks::RenderCallback callback(notifier);
    callback.setFailureHint("no X display");
    callback.jobFailed(0x80000001u, 0, "the engine context could not be created");
    callback.jobComputed(0x80000001u, 0);
    callback.insertJob(0x80000001u, infoFor(listener.port(), "early"));
    ASSERT_TRUE(listener.waitFor(1, 2000));
    callback.insertJob(0x80000002u, infoFor(listener.port(), "late"));
    callback.jobFailed(0x80000002u, 0, "the engine computed nothing");
    callback.jobComputed(0x80000002u, 0);
    ASSERT_TRUE(listener.waitFor(2, 2000));
    callback.insertJob(0x80000003u, infoFor(listener.port(), "fine"));
    callback.jobComputed(0x80000003u, 0);
    ASSERT_TRUE(listener.waitFor(3, 2000));
    const std::vector<HttpRequest> requests = listener.requests();
    EXPECT_EQ(bodyOf(requests[0]).value("data").toObject().value("error").toString(),
              "the engine context could not be created: no X display");
    EXPECT_EQ(bodyOf(requests[1]).value("data").toObject().value("error").toString(),
              "the engine computed nothing: no X display");
    EXPECT_FALSE(bodyOf(requests[2]).value("data").toObject().contains("error"));
}

std::vector<std::string> namesOf(const std::vector<Callbacks::PendingJob>& jobs) {
    std::vector<std::string> names;
    for (const Callbacks::PendingJob& job : jobs) names.push_back(job.info.kvxar.name);
    return names;
}

TEST(RenderCallbackTest, AJobWaitingForItsFilesHoldsBackOnlyTheLaterJobsOfItsEndpoint) {
    struct Case {
        uint32_t uid;
        const char* host;
        int32_t port;
        size_t writesPending;
    };
    // Completed in this order; "a" and "e" wait for a file. 9000 on
    // 127.0.0.1 and on localhost are two endpoints, as are two ports.
    const Case cases[] = {{1, "127.0.0.1", 9000, 1}, {2, "127.0.0.1", 9001, 0}, {3, "127.0.0.1", 9000, 0},
                          {4, "localhost", 9000, 0}, {5, "127.0.0.1", 9001, 1}, {6, "127.0.0.1", 9001, 0}};
    std::map<uint32_t, Callbacks::PendingJob> jobs;
    std::deque<uint32_t> completed;
    for (const Case& c : cases) {
        DataOut::RenderInfo info = infoFor(0, std::string(1, char('a' + c.uid - 1)));
        info.host = c.host;
        info.port = c.port;
        jobs.emplace(c.uid, Callbacks::PendingJob{info, c.writesPending, true});
        completed.push_back(c.uid);
        if (c.uid == 3) completed.push_back(99); // a job no longer in the table
    }
    EXPECT_EQ(namesOf(Callbacks::takeNotifiable(completed, jobs)), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(completed, (std::deque<uint32_t>{1, 3, 5, 6}));
    EXPECT_TRUE(Callbacks::takeNotifiable(completed, jobs).empty());
    jobs.at(5).writesPending = 0;
    EXPECT_EQ(namesOf(Callbacks::takeNotifiable(completed, jobs)), (std::vector<std::string>{"e", "f"}));
    jobs.at(1).writesPending = 0;
    EXPECT_EQ(namesOf(Callbacks::takeNotifiable(completed, jobs)), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(jobs.empty());
}


// The notifications are built and handed to the notifier on the callback's
// own thread, in the order the jobs completed; the callback hands on every
// one it has taken before it goes, and waiting for the writes also waits for
// them.
TEST(RenderCallbackTest, EveryNotificationTakenIsPostedInOrderBeforeTheCallbackGoes) {
    qtApplication();
    HttpListener listener;
    Network::Notifier notifier(kNotifyDeadline);
    constexpr uint32_t kJobs = 40;
    {
        Callbacks::RenderCallback callback(notifier);
        for (uint32_t i = 0; i < kJobs / 2; ++i) callback.insertJob(0x80000100u + i, infoFor(listener.port(), std::to_string(i)));
        std::thread render([&] {
            for (uint32_t i = 0; i < kJobs / 2; ++i) callback.jobComputed(0x80000100u + i, 0);
        });
        render.join();
        callback.waitForWrites();
        EXPECT_EQ(callback.pendingJobs(), 0u);
        EXPECT_TRUE(notifier.waitIdle(std::chrono::milliseconds(5000)));
        EXPECT_EQ(listener.requests().size(), size_t(kJobs / 2));
        // Taken, and the callback gone before the poster may have run.
        for (uint32_t i = kJobs / 2; i < kJobs; ++i) {
            callback.insertJob(0x80000100u + i, infoFor(listener.port(), std::to_string(i)));
            callback.jobComputed(0x80000100u + i, 0);
        }
    }
    ASSERT_TRUE(listener.waitFor(kJobs, 60000));
    const std::vector<HttpRequest> requests = listener.requests();
    for (uint32_t i = 0; i < kJobs; ++i)
        EXPECT_EQ(bodyOf(requests[i]).value("data").toObject().value("name").toString().toStdString(), std::to_string(i));
}
TEST(ImageWritersTest, WritesRunOnTheWritersAtMostTheLimitAtOnce) {
    constexpr int kWrites = 40;
    Callbacks::ImageWriters writers(4, 3);
    std::mutex mutex;
    int running = 0, most = 0, done = 0, onCaller = 0;
    const std::thread::id caller = std::this_thread::get_id();
    for (int i = 0; i < kWrites; ++i) {
        writers.submit([&] {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                most = std::max(most, ++running);
                onCaller += std::this_thread::get_id() == caller;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const std::lock_guard<std::mutex> lock(mutex);
            --running;
            ++done;
        });
    }
    writers.waitIdle();
    EXPECT_EQ(done, kWrites);
    EXPECT_EQ(onCaller, 0);
    EXPECT_GE(most, 1);
    EXPECT_LE(most, 3);
}

TEST(ImageWritersTest, TheBytesHeldBoundTheWritesAtOnceButOneAlwaysRuns) {
    Callbacks::ImageWriters writers(4, 16, 100);
    std::mutex mutex;
    int running = 0, most = 0, done = 0;
    auto write = [&] {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            most = std::max(most, ++running);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
        ++done;
    };
    // Two of 60 bytes pass the limit together: one at a time. One of 500
    // bytes, alone, runs all the same.
    for (int i = 0; i < 10; ++i) writers.submit(write, 60);
    writers.submit(write, 500);
    writers.waitIdle();
    EXPECT_EQ(done, 11);
    EXPECT_EQ(most, 1);
}

TEST(ImageWritersTest, WritesOneAfterAnotherGoToTheWriterThatWentIdleLast) {
    Callbacks::ImageWriters writers(4, 8);
    std::vector<std::thread::id> ranOn;
    for (int i = 0; i < 12; ++i) {
        writers.submit([&] { ranOn.push_back(std::this_thread::get_id()); });
        writers.waitIdle();
    }
    ASSERT_EQ(ranOn.size(), 12u);
    for (const std::thread::id& id : ranOn) EXPECT_EQ(id, ranOn.front());
    EXPECT_NE(ranOn.front(), std::this_thread::get_id());
    // Writes queued together still spread over the writers.
    std::mutex mutex;
    std::set<std::thread::id> spread;
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i)
        writers.submit([&] {
            ++started;
            // Each holds its writer until all four have started.
            while (started.load() < 4) std::this_thread::yield();
            const std::lock_guard<std::mutex> lock(mutex);
            spread.insert(std::this_thread::get_id());
        });
    writers.waitIdle();
    EXPECT_EQ(spread.size(), 4u);
}

TEST(ImageWritersTest, ClosingWritesWhatIsQueuedAndLaterWritesRunOnTheCaller) {
    Callbacks::ImageWriters writers(1, 8);
    std::vector<int> order;
    std::mutex mutex;
    for (int i = 0; i < 6; ++i)
        writers.submit([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        });
    writers.close();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5})); // one writer: in the order queued
    std::thread::id ranOn;
    writers.submit([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    writers.close();
}

// Holds an input image's access, from a thread of its own that takes no
// other lock meanwhile, until let go (at the latest when destroyed): the
// engine waits at a node that reads the image until then.
class HeldImage {
public:
    explicit HeldImage(const std::shared_ptr<Vantorel::InputImage>& image)
        : holder_([this, image, release = release_.get_future()] {
              const Vantorel::InputImage::ScopedAccess access(image);
              taken_.set_value();
              release.wait();
          }) {
        taken_.get_future().wait();
    }
    ~HeldImage() {
        letGo();
        holder_.join();
    }
    HeldImage(const HeldImage&) = delete;
    HeldImage& operator=(const HeldImage&) = delete;
    void letGo() {
        std::call_once(once_, [this] { release_.set_value(); });
    }

private:
    std::promise<void> taken_, release_;
    std::once_flag once_;
    std::thread holder_; // last: it starts once the promises exist
};

class RenderServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qtApplication();
        FreeImage::init();
    }
    static void TearDownTestSuite() { FreeImage::deinit(); }

    std::unique_ptr<Kvxar> load(uint32_t log2Size) {
        return load("wood.kvxar", fixturePackage(log2Size), int32_t(log2Size));
    }
    std::unique_ptr<Kvxar> load(const std::string& file, const Bytes& package, int32_t log2Size) {
        DataIn::Kvxar request;
        request.op = 0;
        request.file = dir.write(file, package);
        request.name = "bricks";
        request.outputsize = {log2Size, log2Size};
        request.normal_format = 1;
        auto kvxar = std::make_unique<Kvxar>();
        EXPECT_EQ(kvxar->initialize("ID", request), 0);
        return kvxar;
    }
    int32_t render(Kvxar& kvxar, RenderService& service, std::map<std::string, DataIn::Output> outputs,
                   uint16_t notifyPort = 0, const RenderDecided& decided = {}) {
        DataIn::App app;
        app.host = "127.0.0.1";
        app.port = notifyPort != 0 ? notifyPort : listener.port();
        DataIn::Kvxar request;
        request.graph_idx = 0;
        DataIn::Render section;
        section.path = dir.path();
        section.outputs = std::move(outputs);
        return kvxar.render(app, request, section, service, decided);
    }

    korvalith::testing::TempDir dir;
    HttpListener listener;
};

TEST_F(RenderServiceTest, OutputsAreWrittenByTheImageWritersAndTheAppNotified) {
    FrameworkRenderService service(cpuEngine(), kNotifyDeadline);
    ASSERT_TRUE(service.available());
    std::unique_ptr<Kvxar> kvxar = load(5);
    ASSERT_EQ(render(*kvxar, service,
                     {{"basecolor", {"basecolor", true, "BMP", "8"}},
                      {"height", {"height", true, "PNG", "16"}},
                      {"normal", {"normal", false, "EXR", "32"}}}),
              0);
    ASSERT_TRUE(listener.waitFor(1, 30000));
    const QJsonObject data = bodyOf(listener.requests()[0]).value("data").toObject();
    const QJsonArray outputs = data.value("outputs").toArray();
    ASSERT_EQ(outputs.size(), 2);
    const QJsonObject basecolor = outputs[0].toObject();
    EXPECT_TRUE(basecolor.value("written").toBool());
    const std::string path = basecolor.value("path").toString().toStdString();
    EXPECT_EQ(path, dir.path() + "/bricks_Wood_Floor_2_basecolor.bmp");
    FreeImage::InputTexture image;
    ASSERT_TRUE(FreeImage::loadImage(path, image));
    EXPECT_EQ(image.width, 32);
    for (const FreeImage::Pixel& pixel : image.pixelList) {
        ASSERT_EQ(pixel.r, 1.0f);
        ASSERT_EQ(pixel.g, 0.0f);
        ASSERT_EQ(pixel.b, 64.0f / 255.0f);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/bricks_Wood_Floor_2_normal.exr"));
    EXPECT_EQ(service.callback().pendingJobs(), 0u);
}

TEST_F(RenderServiceTest, AFileThatCannotBeNamedIsReportedUnwrittenBesideTheOnesSaved) {
    // The second output's name is held by a folder, so its file is written
    // but cannot be named. The notification's body may be built while the
    // files are written, before that failure: it must still say which file
    // was saved and which was not, in every render.
    FrameworkRenderService service(cpuEngine(), kNotifyDeadline);
    ASSERT_TRUE(service.available());
    std::filesystem::create_directory(dir.path() + "/bricks_Wood_Floor_2_height.png");
    std::unique_ptr<Kvxar> kvxar = load(6);
    constexpr size_t kRenders = 4;
    for (size_t i = 0; i < kRenders; ++i) {
        ASSERT_EQ(render(*kvxar, service,
                         {{"basecolor", {"basecolor", true, "BMP", "8"}},
                          {"height", {"height", true, "PNG", "16"}},
                          {"normal", {"normal", false, "EXR", "32"}}}),
                  0);
        ASSERT_TRUE(listener.waitFor(i + 1, 30000));
    }
    for (const HttpRequest& request : listener.requests()) {
        const QJsonArray outputs = bodyOf(request).value("data").toObject().value("outputs").toArray();
        ASSERT_EQ(outputs.size(), 2);
        EXPECT_EQ(outputs[0].toObject().value("identifier").toString(), "basecolor");
        EXPECT_TRUE(outputs[0].toObject().value("written").toBool());
        const QJsonObject height = outputs[1].toObject();
        EXPECT_EQ(height.value("identifier").toString(), "height");
        EXPECT_FALSE(height.value("written").toBool());
        // Computed but not saved: unlike a cancelled output, it keeps its
        // path, extension and type.
        EXPECT_EQ(height.value("path").toString().toStdString(), dir.path() + "/bricks_Wood_Floor_2_height.png");
        EXPECT_EQ(height.value("ext").toString().toStdString(), ".png");
        EXPECT_EQ(height.value("type").toString().toStdString(), "image");
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/bricks_Wood_Floor_2_basecolor.bmp"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/bricks_Wood_Floor_2_height.png"));
}

// A file reported written is on disk under its name: the notification
// waits for the folder's sync after the rename.
TEST_F(RenderServiceTest, AnOutputIsNotifiedOnlyOnceItsFolderIsSynced) {
    FrameworkRenderService service(cpuEngine(), kNotifyDeadline);
    ASSERT_TRUE(service.available());
    std::unique_ptr<Kvxar> kvxar = load(5);
    const std::string name = "bricks_Wood_Floor_2_basecolor.bmp";
    testing::DiskCallLog log(testing::DiskCallLog::FolderSyncs::Hold);
    ASSERT_EQ(render(*kvxar, service, {{"basecolor", {"basecolor", true, "BMP", "8"}}}), 0);
    ASSERT_TRUE(log.waitForHeldSync(30000));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + name));
    EXPECT_FALSE(listener.waitFor(1, 300));
    log.release();
    ASSERT_TRUE(listener.waitFor(1, 30000));
    const HttpRequest notification = listener.requests()[0];
    const QJsonArray outputs = bodyOf(notification).value("data").toObject().value("outputs").toArray();
    ASSERT_EQ(outputs.size(), 1);
    EXPECT_TRUE(outputs[0].toObject().value("written").toBool());
    const std::vector<testing::DiskCall> calls = log.calls();
    const uint64_t folder = testing::inodeOf(dir.path());
    const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const testing::DiskCall& call) {
        return call.kind == testing::DiskCall::Kind::Rename && call.inode == folder && call.to == name;
    });
    ASSERT_NE(renamed, calls.end());
    const auto synced = std::find_if(renamed, calls.end(), [&](const testing::DiskCall& call) {
        return call.kind == testing::DiskCall::Kind::SyncFolder && call.inode == folder;
    });
    ASSERT_NE(synced, calls.end());
    EXPECT_LE(synced->returned, notification.arrived);
}

TEST_F(RenderServiceTest, RetiringAPackageCancelsItsRendersBeforeItsGraphsGo) {
    FrameworkRenderService service(cpuEngine(), kNotifyDeadline);
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<Kvxar> kvxar = load(10);
        ASSERT_EQ(render(*kvxar, service, {{"normal", {"normal", true, "EXR", "32"}}}), 0);
        service.retire(kvxar->graphs);
        kvxar.reset();
        EXPECT_EQ(service.callback().pendingJobs(), 0u);
    }
    // Every cancelled job was notified, once.
    ASSERT_TRUE(listener.waitFor(3, 30000));
    EXPECT_FALSE(listener.waitFor(4, 200));
}

// A render cancels every render under way, another app's too. App A's
// render reads an image input whose access the test holds, so its output
// cannot be computed before app B's render has cancelled it: B lets the
// image go only once its cancel has landed (its `decided`). Whether A's job
// was still waiting to start or its engine run waited for the image, the
// engine stops before the node the output takes. A's output is notified
// unwritten with an empty path, extension and type; B's is written.
TEST_F(RenderServiceTest, ARenderCancelsAnotherAppsRenderThatCannotFinishBeforeIt) {
    FrameworkRenderService service(cpuEngine(), kNotifyDeadline);
    ASSERT_TRUE(service.available());
    HttpListener listenerOfA; // the fixture's listener is B's
    std::unique_ptr<Kvxar> pictures = load("picture.kvxar", picturePackage(), 5);
    KorvalithTexture_ description{};
    description.width = description.height = 32;
    description.pixelFormat = KorvalithPixelFormat_RGBA8;
    description.mipCount = 1;
    const std::shared_ptr<Vantorel::InputImage> image = Vantorel::InputImage::create(description, 0);
    ASSERT_NE(image, nullptr);
    auto* input = dynamic_cast<Vantorel::InputInstanceImage*>(pictures->graphAt(0)->findInput(kPictureInputUid));
    ASSERT_NE(input, nullptr);
    input->setImage(image);
    HeldImage held(image);
    ASSERT_EQ(render(*pictures, service, {{"picture", {"picture", true, "PNG", "8"}}}, listenerOfA.port()), 0);

    std::unique_ptr<Kvxar> wood = load(5);
    ASSERT_EQ(render(*wood, service, {{"basecolor", {"basecolor", true, "BMP", "8"}}}, 0, [&] { held.letGo(); }), 0);
    ASSERT_TRUE(listenerOfA.waitFor(1, 60000));
    ASSERT_TRUE(listener.waitFor(1, 60000));
    const QJsonArray cancelled = bodyOf(listenerOfA.requests()[0]).value("data").toObject().value("outputs").toArray();
    ASSERT_EQ(cancelled.size(), 1);
    const QJsonObject picture = cancelled[0].toObject();
    const auto text = [&](const char* key) { return picture.value(key).toString("absent").toStdString(); };
    EXPECT_EQ(text("identifier"), "picture");
    EXPECT_FALSE(picture.value("written").toBool(true));
    EXPECT_EQ(text("path"), "");
    EXPECT_EQ(text("ext"), "");
    EXPECT_EQ(text("type"), "");
    EXPECT_EQ(text("format"), "PNG");
    EXPECT_EQ(text("bitdepth"), "8");
    const QJsonArray rendered = bodyOf(listener.requests()[0]).value("data").toObject().value("outputs").toArray();
    ASSERT_EQ(rendered.size(), 1);
    EXPECT_TRUE(rendered[0].toObject().value("written").toBool());
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/bricks_Wood_Floor_2_basecolor.bmp"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/bricks_Picture_picture.png"));
}

TEST_F(RenderServiceTest, AJobWithNothingToComputeIsNotifiedAtOnce) {
    FrameworkRenderService service(cpuEngine(), kNotifyDeadline);
    std::unique_ptr<Kvxar> kvxar = load(5);
    for (const auto& output : kvxar->graphAt(0)->mOutputs) output->queueRender();
    ASSERT_EQ(render(*kvxar, service, {{"basecolor", {"basecolor", false, "PNG", "8"}}}), 0);
    ASSERT_TRUE(listener.waitFor(1, 60000));
    EXPECT_EQ(bodyOf(listener.requests()[0]).value("data").toObject().value("outputs").toArray().size(), 0);
}

TEST_F(RenderServiceTest, NeitherRendersNorRetiringWaitForASlowListener) {
    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    // The deadline is long beside what a loaded machine takes to deliver
    // the other notification and to retire and flush; the dripping
    // listener's end, not the deadline, ends the test.
    FrameworkRenderService service(cpuEngine(), std::chrono::milliseconds(20000));
    // Destroyed first: its connection closes and the notifier lets go.
    HttpListener dripping(HttpListener::Reply::Drip);
    std::unique_ptr<Kvxar> slow = load(5);
    std::unique_ptr<Kvxar> other = load(5);
    const std::map<std::string, DataIn::Output> basecolor{{"basecolor", {"basecolor", true, "BMP", "8"}}};
    ASSERT_EQ(render(*slow, service, basecolor, dripping.port()), 0);
    ASSERT_TRUE(dripping.waitFor(1, 30000));
    ASSERT_EQ(render(*other, service, basecolor), 0);
    ASSERT_TRUE(listener.waitFor(1, 30000));
    // Delivered while the dripping listener still holds the first one.
    EXPECT_FALSE(service.notifier().waitIdle(std::chrono::milliseconds(0)));
    // Well under the notification deadline (20 s), which waiting would cost.
    Clock::time_point start = Clock::now();
    service.retire(slow->graphs);
    slow.reset();
    EXPECT_LT(msSince(start), 10000);
    start = Clock::now();
    service.flush();
    EXPECT_LT(msSince(start), 10000);
}

TEST_F(RenderServiceTest, WithoutALibraryNothingRenders) {
    FrameworkRenderService service(nullptr, kNotifyDeadline);
    EXPECT_FALSE(service.available());
    std::unique_ptr<Kvxar> kvxar = load(5);
    EXPECT_EQ(render(*kvxar, service, {{"basecolor", {"basecolor", true, "PNG", "8"}}}), Result::NoRenderEngine);
    service.retire(kvxar->graphs);
    service.flush();
}

} // namespace
} // namespace Korvalith::QVR
