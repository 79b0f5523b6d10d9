// Requests from bytes to replies through the dispatch table, the API facade
// and an engine object whose renders are recorded: every reply of the
// protocol's error tables, the success bodies, the connection binding and
// the stop rule.
#include "server/app/api.h"
#include "server/image/free_image_library.h"
#include "server/protocol/dispatch.h"
#include "server/protocol/envelope.h"
#include "server/protocol/message_types.h"

#include "tests/server/manual_load_runner.h"
#include "tests/server/recording_render_service.h"
#include "tests/server/server_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace Korvalith::QVR {
namespace {

using namespace testing;

// Requests go out on kClient unless a test names kOther, which plays a second client that must not
// reach the first one's apps.
constexpr ConnectionId kClient = 1, kOther = 2;

// Gives each test a fresh engine object whose render service records instead of rendering, and
// helpers that build requests as JSON. The engine is reached through the API's process-wide state,
// so it has to be taken down after each test before the next can install its own.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        FreeImage::init();
        auto service = std::make_unique<RecordingRenderService>();
        // The raw pointer is taken before the service moves into the engine, which owns it from
        // then on. It is good until the engine is destroyed.
        service_ = service.get();
        ASSERT_EQ(API::qvr_install(std::make_unique<Engine>(std::move(service))), 0);
        package = dir.write("wood.kvxar", fixturePackage());
        // This package has one graph where wood.kvxar has two, which makes a copy between them
        // fail on the graph count.
        single = dir.write("single.kvxar", fixturePackage(5, "Alone", false));
    }
    void TearDown() override {
        // Shutdown comes before destroy, here and wherever a test replaces or drops the engine.
        API::qvr_shutdown();
        API::qvr_destroy();
    }
    // Replaces the engine object by one with this package memory and load
    // runner.
    void install(uint32_t packageMemoryMiB, std::unique_ptr<LoadRunner> loads = nullptr) {
        API::qvr_shutdown();
        API::qvr_destroy();
        // Taking the old engine down shuts FreeImage down too, so it is started again before the
        // new engine comes.
        FreeImage::init();
        auto service = std::make_unique<RecordingRenderService>();
        // The old service went with its engine. Without this line service_ would point at freed
        // memory, and a test would read its records from there.
        service_ = service.get();
        ASSERT_EQ(API::qvr_install(std::make_unique<Engine>(std::move(service), packageMemoryMiB, std::move(loads))), 0);
    }

    Dispatched send(const std::string& type, int op, const QJsonObject& data, ConnectionId connection = kClient) {
        // The request is turned into bytes and parsed again by the dispatcher, so a test covers
        // the envelope as a client sends it. With no callback given, the answer is the return
        // value.
        const QJsonObject envelope{{"type", QString::fromStdString(type)}, {"op", op}, {"data", data}};
        return dispatchRequest(QJsonDocument(envelope).toJson(), connection);
    }
    static QJsonObject app(int pid = 7) {
        // Apps made here differ in their pid alone. The endpoint matters for renders, which are
        // refused when it is not the one the app was added with.
        return {{"pid", pid}, {"host", "127.0.0.1"}, {"port", 8123}, {"key", "secret"}, {"name", "tests"}};
    }
    QJsonObject addApp(int pid = 7, ConnectionId connection = kClient) {
        return send(system_message_type, 0, {{"app", app(pid)}}, connection).reply;
    }
    // Adds the fixture package; its identifier.
    std::string addPackage(const std::string& file, int op = 0, const std::string& uuid = "") {
        // The request is made for app 7 on kClient, so a test calls addApp() first. With op 0 and
        // no uuid the package gets a new identifier, op 1 stores it under the given uuid, and op 2
        // takes uuid as the source of a copy that gets its own identifier.
        QJsonObject kvxar{{"op", op}, {"file", QString::fromStdString(file)}, {"name", "bricks"}};
        if (!uuid.empty()) kvxar.insert("uuid", QString::fromStdString(uuid));
        const QJsonObject reply = send(kvxar_message_type, 0, {{"app", app()}, {"kvxar", kvxar}}).reply;
        // A failed add marks the test as failed but lets it run on, with an empty identifier
        // returned.
        EXPECT_EQ(reply.value("result").toInt(), 0) << QJsonDocument(reply).toJson().toStdString();
        return reply.value("data").toObject().value("uuid").toString().toStdString();
    }
    // Graph 0 is also sent with requests that concern the whole package, such as a removal.
    static QJsonObject target(const std::string& uuid, int graph = 0) {
        return {{"uuid", QString::fromStdString(uuid)}, {"graph_idx", graph}};
    }

    RecordingRenderService* service_ = nullptr;
    korvalith::testing::TempDir dir;
    std::string package, single;
};

void expectReply(const QJsonObject& reply, int result, const std::string& message, const std::string& context) {
    // The default of -99 is a result no test expects, so a reply without a result cannot pass for
    // a success, which is 0.
    EXPECT_EQ(reply.value("result").toInt(-99), result) << context;
    EXPECT_EQ(reply.value("message").toString().toStdString(), message) << context;
}

// The results fall into three groups: 1 for bytes that are not JSON and for an unknown type or
// operation, 2 for a missing key, 3 for a key whose value has the wrong type.
TEST_F(DispatchTest, EnvelopeAndKindErrors) {
    struct Case {
        QByteArray bytes;
        int result;
        const char* message;
    };
    // An empty array is valid JSON, so it fails for the missing type and not as unreadable. In the
    // last case data is there but is a number; it gets past the envelope and fails with 2 at the
    // first key looked up inside it.
    const Case cases[] = {
        {"not json", 1, "Message is not in JSON format"},
        {"[]", 2, "Error with key [type]"},
        {R"({"type": 1, "op": 0, "data": {}})", 3, "Error with key [type]"},
        {R"({"type": "QVRS-SYST-0000-0001", "data": {}})", 2, "Error with key [op]"},
        {R"({"type": "QVRS-SYST-0000-0001", "op": [], "data": {}})", 3, "Error with key [op]"},
        {R"({"type": "QVRS-SYST-0000-0001", "op": 3})", 2, "Error with key [data]"},
        {R"({"type": "QVRS-XXXX-0000-0001", "op": 0, "data": {}})", 1, "Unknown message type"},
        {R"({"type": "QVRS-SYST-0000-0001", "op": 2, "data": {}})", 1, "Unknown system message operation"},
        {R"({"type": "QVRS-KVXR-0000-0002", "op": 3, "data": {}})", 1, "Unknown kvxar message operation"},
        {R"({"type": "QVRS-PRST-0000-0003", "op": 1, "data": {}})", 1, "Unknown preset message operation"},
        {R"({"type": "QVRS-SYST-0000-0001", "op": 0, "data": 5})", 2, "Error with key [app][pid]"},
    };
    for (const Case& c : cases) expectReply(dispatchRequest(c.bytes, kClient).reply, c.result, c.message, c.bytes.toStdString());
    // A message of this type gets an empty reply, neither an error nor a success, although the
    // type is a known one.
    const QJsonObject decodeError =
        dispatchRequest(R"({"type": "QVRS-DERR-0000-0004", "op": 0, "data": {}})", kClient).reply;
    EXPECT_TRUE(decodeError.isEmpty());
}

TEST_F(DispatchTest, AppsAreBoundToTheirConnection) {
    expectReply(addApp(), 0, "App added correctly", "add");
    expectReply(addApp(), 1, "App has already been added", "again");
    // A pid is taken for all connections at once, not per connection, so the second client cannot
    // add its own app 7.
    expectReply(addApp(7, kOther), 1, "App has already been added", "from another connection");
    const std::string uuid = addPackage(package);
    // The app and package named here both exist. The requests fail because of the connection they
    // arrive on, with the same message an unknown app gets.
    const QJsonObject foreign{{"app", app()}, {"kvxar", target(uuid)}};
    expectReply(send(kvxar_message_type, 1, foreign, kOther).reply, 1, "App client cannot be found", "foreign remove");
    expectReply(send(system_message_type, 1, {{"app", app()}}, kOther).reply, 1, "App client cannot be found",
                "foreign app removal");
    expectReply(send(system_message_type, 3, {}, kOther).reply, 1, "App client cannot be found", "foreign stop");
    // A stop from a connection without apps must not end the program for the clients that have
    // some.
    EXPECT_FALSE(send(system_message_type, 3, {}, kOther).quitOnDisconnect);

    // Closing the connection removes its apps with their packages, without a removal request from
    // the client.
    API::connection_closed(kClient);
    expectReply(send(kvxar_message_type, 1, foreign).reply, 1, "App client cannot be found", "after close");
    EXPECT_EQ(service_->retired.size(), 2u); // both graphs of the package retired with the app
    // Adding pid 7 from the other connection was refused above; it succeeds now because the close
    // gave the pid up.
    expectReply(addApp(7, kOther), 0, "App added correctly", "the pid is free again");
}

TEST_F(DispatchTest, PackageErrorsByCode) {
    ASSERT_EQ(addApp().value("result").toInt(), 0);
    const std::string uuid = addPackage(package);
    const std::string empty = dir.write("empty.kvxar", {});
    const std::string garbage = dir.write("garbage.kvxar", {1, 2, 3});
    // Unlike addPackage() this hands back the whole reply and expects nothing of it, since the
    // cases below are failures.
    auto add = [&](int op, const std::string& file, const std::string& source = "") {
        QJsonObject kvxar{{"op", op}, {"file", QString::fromStdString(file)}, {"name", "n"}};
        if (!source.empty()) kvxar.insert("uuid", QString::fromStdString(source));
        return send(kvxar_message_type, 0, {{"app", app()}, {"kvxar", kvxar}}).reply;
    };
    auto update = [&](const std::string& id, int graph, QJsonObject input) {
        return send(kvxar_message_type, 2, {{"app", app()}, {"kvxar", target(id, graph)}, {"input", input}}).reply;
    };
    // A valid update for the fixture package, so the cases that use it can fail only for the
    // package or graph they name.
    const QJsonObject roughness{{"id", 102}, {"identifier", "roughness"}, {"type", "float"}, {"value", 0.5}};
    auto render = [&](const std::string& id, int graph, const char* output, QJsonObject application) {
        // The entry is valid apart from the output's name, so a case picks its error through the
        // package, graph, output or app it passes.
        const QJsonObject entry{{"identifier", output}, {"format", "PNG"}, {"bitdepth", "8"}};
        const QJsonObject section{{"path", QString::fromStdString(dir.path())}, {"outputs", QJsonArray{entry}}};
        return send(kvxar_message_type, 4, {{"app", application}, {"kvxar", target(id, graph)}, {"render", section}})
            .reply;
    };
    // The pid is still 7, so the app is found and the request gets as far as comparing the port,
    // 9000 against 8123.
    QJsonObject otherEndpoint = app();
    otherEndpoint.insert("port", 9000);
    QJsonObject unknownApp = app(99);
    struct Case {
        QJsonObject reply;
        const char* message;
    };
    // The requests run in order while this array is built, all against the one loaded package, and
    // the loop below checks their replies. Graph index 2 is the first one out of range, as the
    // package has graphs 0 and 1. Roughness is an input, so asking for it as an output finds
    // nothing. The last case shows that the start of a real identifier does not match it.
    const Case cases[] = {
        {add(3, package, uuid), "Kvxar operation is invalid"},
        {add(-1, package, uuid), "Error with key [kvxar][op]"},
        {add(0, dir.path() + "/missing"), "Kvxar file not found"},
        {add(0, empty), "Kvxar file is empty"},
        {add(0, garbage), "Kvxar file is invalid"},
        {add(2, package, "NO-SUCH"), "Kvxar file not found"},
        {add(2, single, uuid), "Kvxar duplicate failed due to inconsistencies"},
        {update(uuid, 0, {{"id", 999}, {"identifier", "x"}, {"type", "float"}, {"value", 1}}),
         "Kvxar update failed, input not found"},
        {update("NO-SUCH", 0, roughness), "Kvxar file not found"},
        {update(uuid, 2, roughness), "Kvxar graph index is out of range"},
        {update(uuid, 0, {{"id", 102}, {"identifier", "roughness"}, {"type", "integer"}, {"value", 1}}),
         "Kvxar update failed, value does not fit the input"},
        {update(uuid, 0, {{"id", 106}, {"identifier", "mask"}, {"type", "image"}, {"value", dir.path().c_str()}}),
         "Kvxar update failed, image cannot be read"},
        {render(uuid, 0, "basecolor", otherEndpoint), "Kvxar render failed, notification endpoint is not the app's"},
        {render(uuid, 0, "roughness", app()), "Kvxar render failed, output not found"},
        {render(uuid, 5, "basecolor", app()), "Kvxar graph index is out of range"},
        {render(uuid, 0, "basecolor", unknownApp), "App client cannot be found"},
        {send(preset_message_type, 5, {{"app", app()}, {"kvxar", target(uuid)}, {"preset", QJsonObject{{"value", "<x"}}}})
             .reply,
         "Kvxar preset is invalid"},
        {send(kvxar_message_type, 1, {{"app", app()}, {"kvxar", target(uuid.substr(0, 8) + "x")}}).reply,
         "Kvxar file not found"},
    };
    for (const Case& c : cases) {
        // Errors about a key carry result 2 and the others 1. So op -1 gives 2, as a bad key,
        // while op 3 gives 1, as a number that names no operation.
        const int expected = std::string(c.message).rfind("Error with key", 0) == 0 ? 2 : 1;
        expectReply(c.reply, expected, c.message, c.message);
        EXPECT_FALSE(c.reply.contains("data")) << c.message;
    }
    // None of the refused renders may have reached the service.
    EXPECT_TRUE(service_->rendered.empty());
}

// A reload under an identifier already in use loads first: when the load
// fails the package stored there stays, with its graphs and their values.
TEST_F(DispatchTest, AFailedReloadLeavesTheLoadedPackageAsItWas) {
    addApp();
    // Op 1 stores the package under the name given here, which the reloads below then aim at.
    const std::string uuid = addPackage(package, 1, "kept");
    // The value 0.75 is a mark: finding it again at the end shows that the graphs are the same
    // ones and not freshly loaded.
    const QJsonObject roughness{{"id", 102}, {"identifier", "roughness"}, {"type", "float"}, {"value", 0.75}};
    expectReply(send(kvxar_message_type, 2, {{"app", app()}, {"kvxar", target(uuid)}, {"input", roughness}}).reply, 0,
                "Kvxar updated correctly", "update");
    struct Case {
        int op;
        std::string file;
        const char* message;
    };
    // Both op 0 and op 1 are tried with the identifier in use, and each file fails in its own way.
    const Case cases[] = {
        {1, dir.write("garbage.kvxar", {'7', 'z', 1, 2, 3}), "Kvxar file is invalid"},
        {0, dir.write("empty.kvxar", {}), "Kvxar file is empty"},
        {1, dir.path() + "/missing.kvxar", "Kvxar file not found"},
    };
    for (const Case& c : cases) {
        const QJsonObject kvxar{{"op", c.op}, {"file", QString::fromStdString(c.file)}, {"name", "n"}, {"uuid", "kept"}};
        expectReply(send(kvxar_message_type, 0, {{"app", app()}, {"kvxar", kvxar}}).reply, 1, c.message, c.file);
    }
    // Graphs are retired when their package goes, so an empty list shows that no reload touched
    // the stored one.
    EXPECT_TRUE(service_->retired.empty());
    const QJsonObject created =
        send(preset_message_type, 0, {{"app", app()}, {"kvxar", target(uuid)}, {"preset", QJsonObject{{"name", "P"}}}})
            .reply;
    expectReply(created, 0, "Kvxar preset created correctly", "the package is still there");
    // A created preset holds the graph's current values, so its text has to contain the value set
    // before the failed reloads.
    EXPECT_TRUE(created.value("data").toObject().value("value").toString().contains("0.75"));
}

// What one package may unpack and what one connection's packages may keep
// is the package memory setting: a package beyond it is refused as too
// large and changes nothing, a connection's apps share it, and a removal or
// a replacement gives back what the old package kept.
TEST_F(DispatchTest, PackagesBeyondThePackageMemoryAreRefused) {
    // The setting is 1 MiB, or 1,048,576 bytes, and the sizes below are chosen around it.
    install(1);
    // Takes the pid, unlike addPackage(), because the test needs two apps on the one connection.
    auto add = [&](int pid, const std::string& file, const std::string& uuid = "") {
        QJsonObject kvxar{{"op", 0}, {"file", QString::fromStdString(file)}, {"name", "n"}};
        if (!uuid.empty()) kvxar.insert("uuid", QString::fromStdString(uuid));
        return send(kvxar_message_type, 0, {{"app", app(pid)}, {"kvxar", kvxar}}).reply;
    };
    // 3 << 19 is 1,572,864 bytes, half as much again as the setting, so the file is too large
    // before anything is unpacked.
    Bytes noise(3 << 19);
    // The bytes are no package at all, yet the reply below is "too large" and not "invalid": the
    // size is judged first.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t((i * 2654435761u) >> 13);
    const std::string unpacksTooMuch = dir.write("big.kvxar", fixturePackageWithFiller(3 << 20));
    const std::string fileTooLarge = dir.write("noise.kvxar", noise);
    // 600 << 10 is 614,400 bytes of filler. One such package fits in 1,048,576 beside the small
    // one, but two need 1,228,800 and do not.
    const std::string keepsHalf = dir.write("half.kvxar", fixturePackageWithFiller(600 << 10));
    addApp(7);
    addApp(8);
    const std::string small = addPackage(package);
    expectReply(add(7, unpacksTooMuch), 1, "Kvxar file is too large", "unpacks beyond the setting");
    expectReply(add(7, fileTooLarge), 1, "Kvxar file is too large", "a file beyond the setting");
    expectReply(add(7, keepsHalf, "first"), 0, "Kvxar added correctly", "within the setting");
    // App 8 keeps nothing yet. It is refused for what app 7 holds, as both came in on kClient.
    expectReply(add(8, keepsHalf, "second"), 1, "Kvxar file is too large", "the connection's apps share it");
    // Counted beside the old package this one would go over the setting, so it loads only if the
    // old one's share is taken off.
    expectReply(add(7, keepsHalf, "first"), 0, "Kvxar added correctly", "a replacement gives back the old one's");
    expectReply(send(kvxar_message_type, 1, {{"app", app(7)}, {"kvxar", target("first")}}).reply, 0,
                "Kvxar removed correctly", "remove");
    // The same request as the refused one, with nothing changed but the removal.
    expectReply(add(8, keepsHalf, "second"), 0, "Kvxar added correctly", "after the removal");
    // The small package was loaded before all the refusals and must still answer to its
    // identifier.
    expectReply(send(preset_message_type, 0, {{"app", app()}, {"kvxar", target(small)}, {"preset", QJsonObject{{"name", "P"}}}})
                    .reply,
                0, "Kvxar preset created correctly", "the first package is untouched");
}

// A copy refused for its graph count leaves nothing loaded: the app keeps
// its one package, and the connection's package memory is as it was, so a
// package that fits beside the source alone still loads.
TEST_F(DispatchTest, ARefusedCopyLeavesNothingLoaded) {
    // With 1 MiB the refused copy's 600 KiB would be noticed if they stayed counted.
    install(1);
    const std::string keepsHalf = dir.write("half.kvxar", fixturePackageWithFiller(600 << 10));
    addApp();
    const std::string source = addPackage(single);
    // A copy names both a file to load and a source package. The file here has two graphs and the
    // source one, so the refusal can come only after the file has been loaded.
    const QJsonObject copy{{"op", 2}, {"file", QString::fromStdString(keepsHalf)}, {"name", "n"},
                           {"uuid", QString::fromStdString(source)}};
    expectReply(send(kvxar_message_type, 0, {{"app", app()}, {"kvxar", copy}}).reply, 1,
                "Kvxar duplicate failed due to inconsistencies", "two graphs copied over one");
    // Looks into the engine object itself, since no reply tells how many packages an app has.
    EXPECT_EQ(API::instance.load()->apps.at(7)->packageCount(), 1u);
    const QJsonObject kvxar{{"op", 0}, {"file", QString::fromStdString(keepsHalf)}, {"name", "n"}};
    // Needs 614,400 bytes. Were the refused copy still counted, the sum would be 1,228,800 and the
    // reply "Kvxar file is too large".
    expectReply(send(kvxar_message_type, 0, {{"app", app()}, {"kvxar", kvxar}}).reply, 0, "Kvxar added correctly",
                "the memory the refused copy would keep");
}

// A package add is answered once its file has loaded, and other requests
// are answered meanwhile. An add whose app goes with its connection before
// the load finishes is dropped, a duplicate too; an engine object destroyed
// with loads waiting drops them unanswered.
TEST_F(DispatchTest, AnAddIsAnsweredWhenItsLoadFinishes) {
    auto runner = std::make_unique<ManualLoadRunner>();
    // The reference is taken before the runner moves into the engine and is good until the second
    // install() below destroys that engine.
    ManualLoadRunner& loads = *runner;
    install(kDefaultPackageMemoryMiB, std::move(runner));
    std::vector<Dispatched> answers;
    // Sends an add whose answer comes through the callback, so `answers` tells both whether and in
    // what order adds were answered.
    auto addLater = [&](int pid, ConnectionId connection, int op, const std::string& uuid = "") {
        const QJsonObject kvxar{{"op", op}, {"file", QString::fromStdString(package)}, {"name", "n"},
                                {"uuid", QString::fromStdString(uuid)}};
        const QJsonObject envelope{{"type", kvxar_message_type}, {"op", 0},
                                   {"data", QJsonObject{{"app", app(pid)}, {"kvxar", kvxar}}}};
        dispatchRequest(QJsonDocument(envelope).toJson(), connection,
                        [&answers](const Dispatched& dispatched) { answers.push_back(dispatched); });
    };
    addApp(7, kClient);
    addApp(8, kOther);
    addLater(7, kClient, 0);
    // The load stays queued until the test runs it, which fixes the order of events without
    // threads or sleeps.
    ASSERT_EQ(loads.waiting(), 1u);
    EXPECT_TRUE(answers.empty());
    expectReply(addApp(9, kOther), 0, "App added correctly", "another request meanwhile");
    loads.runNext();
    ASSERT_EQ(answers.size(), 1u);
    expectReply(answers[0].reply, 0, "Kvxar added correctly", "after its load");
    const std::string uuid = answers[0].reply.value("data").toObject().value("uuid").toString().toStdString();

    addLater(8, kOther, 0);
    // The app goes while its load is still queued. The load itself is not taken back, so runNext()
    // below still finds it.
    API::connection_closed(kOther);
    loads.runNext();
    ASSERT_EQ(answers.size(), 2u);
    expectReply(answers[1].reply, 1, "App client cannot be found", "its app went");
    // The loaded package was dropped before it became the app's, so there were no graphs to
    // retire.
    EXPECT_TRUE(service_->retired.empty());

    // Op 2 copies from the package loaded above, so this time the source goes as well as the app.
    addLater(7, kClient, 2, uuid);
    API::connection_closed(kClient);
    EXPECT_EQ(service_->retired.size(), 2u); // the graphs of the package the app had
    loads.runNext();
    ASSERT_EQ(answers.size(), 3u);
    expectReply(answers[2].reply, 1, "App client cannot be found", "the duplicate's app went");
    // Still the source's two graphs; the copy that came too late adds none.
    EXPECT_EQ(service_->retired.size(), 2u);

    // The pid is free after the close, so app 7 can be added again and leave one more load
    // waiting.
    addApp(7, kClient);
    addLater(7, kClient, 0);
    // Destroys the engine with that load queued. An app that went gets an error, but here the
    // callback is not called at all. Neither `loads` nor the old service may be used after this
    // line.
    install(kDefaultPackageMemoryMiB);
    EXPECT_EQ(answers.size(), 3u);
}

TEST_F(DispatchTest, SuccessfulRequestsAndTheirBodies) {
    expectReply(addApp(), 0, "App added correctly", "add");
    QJsonObject kvxar{{"op", 0}, {"file", QString::fromStdString(package)}, {"name", "bricks"},
                      {"$outputsize", QJsonArray{11, 9}}};
    const QJsonObject added = send(kvxar_message_type, 0, {{"app", app()}, {"kvxar", kvxar}}).reply;
    expectReply(added, 0, "Kvxar added correctly", "package add");
    const QJsonObject body = added.value("data").toObject();
    const std::string uuid = body.value("uuid").toString().toStdString();
    // The usual text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(body.value("name").toString(), "bricks");
    // The reply gives back the path as it was sent, not just the file's name.
    EXPECT_EQ(body.value("filename").toString().toStdString(), package);
    ASSERT_EQ(body.value("graphs").toArray().size(), 2);
    EXPECT_EQ(body.value("graphs").toArray()[0].toObject().value("label").toString(), "Wood Floor 2");

    const QJsonObject input{{"id", 102}, {"identifier", "roughness"}, {"type", "float"}, {"value", 0.75}};
    const QJsonObject updated =
        send(kvxar_message_type, 2, {{"app", app()}, {"kvxar", target(uuid)}, {"input", input}}).reply;
    // An update's reply carries the state of the graph's inputs and a preset text, so a client
    // needs no second request to see what changed.
    expectReply(updated, 0, "Kvxar updated correctly", "update");
    const QJsonObject visibility = updated.value("data").toObject();
    EXPECT_EQ(visibility.value("inputs").toArray().size(), 8);
    EXPECT_TRUE(visibility.value("preset").toString().contains("CUSTOM"));

    const QJsonObject created = send(preset_message_type, 0,
                                     {{"app", app()}, {"kvxar", target(uuid)}, {"preset", QJsonObject{{"name", "P"}}}})
                                    .reply;
    expectReply(created, 0, "Kvxar preset created correctly", "preset create");
    // Kept as it came, to be sent back in the next request: what a create returns has to be
    // accepted by a load.
    const QString presetText = created.value("data").toObject().value("value").toString();
    EXPECT_EQ(created.value("data").toObject().value("label").toString(), "P");
    const QJsonObject loaded = send(preset_message_type, 5,
                                    {{"app", app()}, {"kvxar", target(uuid)}, {"preset", QJsonObject{{"value", presetText}}}})
                                   .reply;
    expectReply(loaded, 0, "Kvxar preset loaded correctly", "preset load");
    // The label is the graph's, as in the add's reply above, and not the "P" the preset was
    // created with.
    EXPECT_EQ(loaded.value("data").toObject().value("label").toString(), "Wood Floor 2");

    const QJsonObject entry{{"identifier", "basecolor"}, {"format", "PNG"}, {"bitdepth", "8"}};
    const QJsonObject render{{"path", QString::fromStdString(dir.path())}, {"outputs", QJsonArray{entry}}};
    expectReply(send(kvxar_message_type, 4, {{"app", app()}, {"kvxar", target(uuid)}, {"render", render}}).reply, 0,
                "Kvxar render queued", "render");
    // "Queued" has to mean that the service really got the render, and got it once.
    ASSERT_EQ(service_->rendered.size(), 1u);

    const std::string copy = addPackage(package, 2, uuid);
    // The copy gets an identifier of its own, so removing it leaves the source loaded.
    EXPECT_NE(copy, uuid);
    expectReply(send(kvxar_message_type, 1, {{"app", app()}, {"kvxar", target(copy)}}).reply, 0,
                "Kvxar removed correctly", "remove");
    // With op 1 the reply returns the identifier the client chose instead of a new one.
    EXPECT_EQ(addPackage(package, 1, "x"), "x");
}

TEST_F(DispatchTest, AnOperationThatThrowsIsAnsweredAndChangesNothingElse) {
    addApp();
    const std::string uuid = addPackage(package);
    // While this is set the service fails each render with an exception.
    service_->failWith = "the renderer failed";
    const QJsonObject entry{{"identifier", "basecolor"}, {"format", "PNG"}, {"bitdepth", "8"}};
    const QJsonObject render{{"path", "/tmp"}, {"outputs", QJsonArray{entry}}};
    const QJsonObject reply = send(kvxar_message_type, 4, {{"app", app()}, {"kvxar", target(uuid)}, {"render", render}}).reply;
    // The client gets a general message; the text of the exception does not appear in the reply.
    expectReply(reply, 1, "Unknown error in message", "throwing render");
    EXPECT_FALSE(reply.contains("data"));
    // The same request follows with the failure turned off, which shows that the app and its
    // package outlived the exception.
    service_->failWith = nullptr;
    expectReply(send(kvxar_message_type, 4, {{"app", app()}, {"kvxar", target(uuid)}, {"render", render}}).reply, 0,
                "Kvxar render queued", "after the failure");
}

// A render request is answered once its render is sure to start, before
// the service waits for the render thread; one the service refuses gets its
// error and nothing else.
TEST_F(DispatchTest, ARenderIsAnsweredBeforeTheWaitForTheRenderThread) {
    addApp();
    const std::string uuid = addPackage(package);
    const QJsonObject entry{{"identifier", "basecolor"}, {"format", "PNG"}, {"bitdepth", "8"}};
    const QJsonObject render{{"path", QString::fromStdString(dir.path())}, {"outputs", QJsonArray{entry}}};
    // Both rounds send this same request, so the difference in their answers comes from the
    // service alone.
    const QJsonObject envelope{{"type", QString::fromStdString(kvxar_message_type)}, {"op", 4},
                               {"data", QJsonObject{{"app", app()}, {"kvxar", target(uuid)}, {"render", render}}}};
    struct Case {
        bool refuse;
        int result;
        const char* message;
        size_t answersAtTheWait; // answers given when the service would wait
    };
    // The accepted render goes first and the refused one second, so the single recorded render at
    // the end can only be the first round's.
    for (const Case& c : {Case{false, 0, "Kvxar render queued", 1},
                          Case{true, 1, "Kvxar render refused, too many notifications are waiting", 0}}) {
        service_->refuse = c.refuse;
        std::vector<Dispatched> answers;
        size_t atTheWait = 0;
        bool waited = false;
        // The service calls this once a render is accepted, at the point where it would begin to
        // wait. The count of answers at that moment tells whether the client was answered before
        // it. The function refers to this round's variables, so it is set anew in each round.
        service_->onDecided = [&] {
            waited = true;
            atTheWait = answers.size();
        };
        dispatchRequest(QJsonDocument(envelope).toJson(), kClient,
                        [&answers](const Dispatched& dispatched) { answers.push_back(dispatched); });
        // Exactly one: an accepted render is answered early and must not be answered again when
        // the request returns.
        ASSERT_EQ(answers.size(), 1u) << c.message;
        expectReply(answers[0].reply, c.result, c.message, c.message);
        // A refused render has nothing to wait for, so the hook must not have run.
        EXPECT_EQ(waited, !c.refuse) << c.message;
        EXPECT_EQ(atTheWait, c.answersAtTheWait) << c.message;
        // The early answer comes with its bytes already made, while a refusal leaves them empty
        // and gives just the reply object.
        EXPECT_EQ(answers[0].bytes.isEmpty(), c.refuse) << c.message;
        if (!c.refuse) {
            // The ready bytes must say the same as the reply object they come with.
            EXPECT_EQ(answers[0].bytes, Utils::replyBytes(answers[0].reply));
        }
    }
    EXPECT_EQ(service_->rendered.size(), 1u);
}

TEST_F(DispatchTest, TheQuitFlagFollowsStopsAndTheLastRemoval) {
    EXPECT_FALSE(send(system_message_type, 3, {}).quitOnDisconnect); // no app on this connection
    addApp(7);
    addApp(8);
    Dispatched stop = send(system_message_type, 3, {});
    // Apps 7 and 8 are both still there, so a stop sets the flag without waiting for their
    // removal.
    EXPECT_TRUE(stop.quitOnDisconnect);
    expectReply(stop.reply, 0, "QVR stopped succesfully", "stop");
    Dispatched removal = send(system_message_type, 1, {{"app", app(7)}});
    EXPECT_FALSE(removal.quitOnDisconnect);
    // The default of -1 keeps a missing count apart from a count of 0. The count is 1 here, which
    // also shows that the stop above removed no app.
    EXPECT_EQ(removal.reply.value("data").toObject().value("active_apps").toInt(-1), 1);
    removal = send(system_message_type, 1, {{"app", app(8)}});
    // No app is left after this removal, so it sets the flag that the one before it did not.
    EXPECT_TRUE(removal.quitOnDisconnect);
    EXPECT_EQ(removal.reply.value("data").toObject().value("active_apps").toInt(-1), 0);
    removal = send(system_message_type, 1, {{"app", app(8)}});
    // No app is left here either, but the flag follows a removal that succeeds, not the mere
    // absence of apps.
    EXPECT_FALSE(removal.quitOnDisconnect);
    expectReply(removal.reply, 1, "App client cannot be found", "removed twice");
    // A removal that names no pid fails at its keys and must not set the flag.
    EXPECT_FALSE(send(system_message_type, 1, {{"app", QJsonObject{}}}).quitOnDisconnect);
}

TEST_F(DispatchTest, WithoutAnEngineObjectEverythingIsUnavailable) {
    // TearDown runs the same two calls again, so they have to cope with there being no engine
    // object.
    API::qvr_shutdown();
    API::qvr_destroy();
    FreeImage::init(); // TearDown shuts it down again
    // No package has this identifier, but the requests are answered before it could matter.
    const QJsonObject kvxar = target("u");
    // Well-formed requests of the system, package and preset types, so that the missing engine is
    // the one reason they can fail.
    const Dispatched requests[] = {
        send(system_message_type, 0, {{"app", app()}}),
        send(kvxar_message_type, 1, {{"app", app()}, {"kvxar", kvxar}}),
        send(preset_message_type, 0, {{"app", app()}, {"kvxar", kvxar}, {"preset", QJsonObject{{"name", "n"}}}}),
        send(system_message_type, 3, {}),
    };
    for (const Dispatched& request : requests) expectReply(request.reply, 1, "QVR is unavailable", "no engine");
    const Dispatched removal = send(system_message_type, 1, {{"app", app()}});
    expectReply(removal.reply, 1, "QVR is unavailable", "removal");
    // Unlike a removal refused by a running engine, this one sets the flag along with its error.
    EXPECT_TRUE(removal.quitOnDisconnect);
}

} // namespace
} // namespace Korvalith::QVR
