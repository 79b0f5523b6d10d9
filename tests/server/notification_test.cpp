// The render and link notifications: their bodies, the HTTP messages that
// carry them, and the notifier that posts them to listeners on loopback,
// hostile ones included.
#include "server/notify/http_message.h"
#include "server/notify/notification.h"
#include "server/notify/notifier.h"
#include "server/protocol/message_types.h"

#include "tests/server/http_listener.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace Korvalith::QVR {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpListener;
using testing::HttpRequest;

// Uses the steady clock, so a change of the system time cannot disturb the bounds checked with it.
// The cast drops the fraction: 2999.9 ms reads as 2999.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One render with an output for each case of the body: an image, a disabled image, numbers of one
// and several components, numbers without a value and one without a type. The port is left for the
// caller, since a test that posts it must first know its listener's port.
DataOut::RenderInfo renderInfo() {
    DataOut::RenderInfo info;
    info.host = "127.0.0.1";
    // The graph uid 0x80000003 is 2147483651, past the largest signed 32-bit integer, so a body
    // that passed it through an int would show a negative number.
    info.kvxar = {"UUID", "bricks", 0, 0x80000003u, "Wood Floor 2"};
    info.path = "/out";
    DataOut::RenderOutput image;
    image.is_image = true;
    image.uid = 1;
    image.identifier = "basecolor";
    image.enabled = true;
    image.format = "BMP";
    image.bitdepth = "32";
    image.ext = ".bmp";
    image.path = "/out/bricks_Wood_Floor_2_basecolor.bmp";
    image.type = "image";
    image.written = true;
    info.outputs["basecolor"] = image;
    // A copy of the enabled image that differs in identifier and flag alone, so its absence from
    // the body can be put down to the flag.
    DataOut::RenderOutput skipped = image;
    skipped.identifier = "skipped";
    skipped.enabled = false;
    info.outputs["skipped"] = skipped;
    // Adds an enabled output that is not an image under its own identifier. The image fields keep
    // their defaults, which lets the body test check that a number carries no path.
    auto numerical = [&](const char* identifier, const char* type, std::vector<float> value) {
        DataOut::RenderOutput output;
        output.identifier = identifier;
        output.enabled = true;
        output.type = type;
        output.value = std::move(value);
        info.outputs[identifier] = output;
    };
    // 16777217 is 2^24 + 1, the first whole number a single-precision float cannot hold. The
    // literal itself already rounds to 16777216, the value the body test expects.
    numerical("count", "integer", {16777217.0f});
    numerical("amount", "float", {0.5f});
    numerical("colour", "float3", {0.5f, 0.25f, 1.0f});
    numerical("size", "integer2", {3.0f, -2.0f});
    // Empty values of a vector type and of a scalar type part ways in the body: the first becomes
    // an empty array, the second the number 0.
    numerical("missing", "float2", {});
    numerical("none", "integer", {});
    // Not computed (its job was cancelled): no type word was recorded.
    numerical("uncomputed", "", {});
    return info;
}

TEST(NotificationTest, RenderBodyListsEnabledOutputsByIdentifier) {
    const QJsonObject body = Parser::render_set(renderInfo());
    EXPECT_EQ(body.value("type").toString(), render_message_type);
    const QJsonObject data = body.value("data").toObject();
    // Read as a double because the uid does not fit the int that toInt gives; a double holds it
    // exactly.
    EXPECT_EQ(data.value("graph_uid").toDouble(), 2147483651.0);
    EXPECT_EQ(data.value("graph_label").toString(), "Wood Floor 2");
    const QJsonArray outputs = data.value("outputs").toArray();
    QStringList identifiers;
    for (const QJsonValue output : outputs) identifiers << output.toObject().value("identifier").toString();
    // The fixture adds count before amount, yet the body lists them sorted. The checks below take
    // outputs by position in this list, so a new enabled output in the fixture shifts their
    // indices.
    EXPECT_EQ(identifiers,
              (QStringList{"amount", "basecolor", "colour", "count", "missing", "none", "size", "uncomputed"}));
    const QJsonObject image = outputs[1].toObject();
    EXPECT_EQ(image.value("bitdepth").toString(), "32");
    EXPECT_EQ(image.value("ext").toString(), ".bmp");
    EXPECT_TRUE(image.value("written").toBool());
    // An image has no value and a number has no path: the key is left out altogether, not written
    // empty.
    EXPECT_FALSE(image.contains("value"));
    EXPECT_EQ(outputs[0].toObject().value("value").toDouble(), 0.5);
    EXPECT_FALSE(outputs[0].toObject().contains("path"));
    EXPECT_EQ(outputs[2].toObject().value("value").toArray(), (QJsonArray{0.5, 0.25, 1.0}));
    EXPECT_EQ(outputs[3].toObject().value("value").toInt(), 16777216); // through a single-precision float
    EXPECT_EQ(outputs[4].toObject().value("value").toArray(), QJsonArray());
    // The default of -1 tells a real 0 from a value that is absent or not a number, which would
    // read as -1.
    EXPECT_EQ(outputs[5].toObject().value("value").toInt(-1), 0);
    EXPECT_EQ(outputs[6].toObject().value("value").toArray(), (QJsonArray{3, -2}));
    const QJsonObject uncomputed = outputs[7].toObject();
    // With the default "absent", a missing type key would show; the key has to be there and hold
    // an empty string.
    EXPECT_EQ(uncomputed.value("type").toString("absent").toStdString(), "");
    // Checked before the contents, because toArray also gives an empty array for a value that is
    // missing or of another type.
    EXPECT_TRUE(uncomputed.value("value").isArray());
    EXPECT_EQ(uncomputed.value("value").toArray(), QJsonArray());

    // The bytes are indented JSON with a closing newline, and the large count is written in plain
    // digits, not with an exponent.
    const QByteArray text = Callbacks::notificationBytes(body);
    EXPECT_TRUE(text.startsWith("{\n    \"data\": {\n"));
    EXPECT_TRUE(text.endsWith("}\n"));
    EXPECT_TRUE(text.contains("\"value\": 16777216"));
}

TEST(NotificationTest, LinkBodyCarriesItsText) {
    const QJsonObject body = Parser::link_set("linked");
    EXPECT_EQ(body.value("type").toString(), link_message_type);
    EXPECT_EQ(body.value("data").toObject(), (QJsonObject{{"message", "linked"}}));
}

// --- HTTP messages -----------------------------------------------------------

TEST(HttpMessageTest, TheRequestCarriesTheHeadersAndTheBody) {
    EXPECT_EQ(Network::postRequest("127.0.0.1", 8123, "{}"),
              "POST / HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n{}");
    // An IPv6 address needs brackets in the Host header, or its colons would run into the one
    // before the port. The 31 characters are the request line with its line end (17) and the Host
    // line up to the port (14).
    EXPECT_EQ(Network::postRequest("::1", 80, "").substr(0, 31), "POST / HTTP/1.1\r\nHost: [::1]:80");
}

// One reply as the reader gets it, and what the reader must report afterwards. The status can be
// set beside a failure, when the head was read but a later rule was broken.
struct ReplyCase {
    const char* name;
    std::vector<std::string> pieces; // as they arrive
    bool closed;                     // the listener closes after them
    Network::ReplyReader::State state;
    int status;
    const char* failure;
};

TEST(HttpMessageTest, RepliesAreReadWithinTheirBound) {
    using State = Network::ReplyReader::State;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::vector<std::string> bytes;
    // One string for each character, so line ends and the blank line after the head arrive split
    // between two pieces.
    for (char c : ok) bytes.emplace_back(1, c);
    const ReplyCase cases[] = {
        {"whole", {ok}, false, State::Complete, 200, ""},
        {"byte by byte", bytes, false, State::Complete, 200, ""},
        {"header names in any case", {"HTTP/1.0 204 No Content\r\ncontent-LENGTH:  0 \r\n\r\n"}, false,
         State::Complete, 204, ""},
        {"no length: until closed", {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc"}, true, State::Complete, 200, ""},
        {"no length, still open", {"HTTP/1.1 200 OK\r\n\r\nabc"}, false, State::NeedMore, 200, ""},
        {"body still due", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nx"}, false, State::NeedMore, 200, ""},
        {"error status", {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"}, false, State::Complete, 503, ""},
        {"not HTTP", {"SSH-2.0-x\r\n"}, false, State::Failed, 0, "the reply is not HTTP"},
        {"bad status line", {"HTTP/1.1 20 OK\r\n\r\n"}, false, State::Failed, 0, "the reply is not HTTP"},
        {"header without colon", {"HTTP/1.1 200 OK\r\nnonsense\r\n\r\n"}, false, State::Failed, 200,
         "the reply is not HTTP"},
        {"two lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}, false, State::Failed,
         200, "the reply is not HTTP"},
        {"length not a number", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}, false, State::Failed, 200,
         "the reply is not HTTP"},
        {"too large", {"HTTP/1.1 200 OK\r\nContent-Length: 999999\r\n\r\n", std::string(2000, 'x')}, false,
         State::Failed, 200, "the reply is larger than allowed"},
        {"endless head", {"HTTP/1.1 200 OK\r\nX: " + std::string(2000, 'y')}, false, State::Failed, 0,
         "the reply is larger than allowed"},
        {"closed at once", {}, true, State::Failed, 0, "the listener closed the connection without a reply"},
        {"closed mid-head", {"HTTP/1.1 200"}, true, State::Failed, 0, "the reply ended early"},
        {"closed mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"}, true, State::Failed, 200,
         "the reply ended early"},
    };
    // The limit of 1024 applies to bytes received, not to the length announced: 100000 announced
    // with one byte of body is still NeedMore, while 999999 announced with 2000 bytes sent fails.
    // The endless head expects status 0 although its first line says 200.
    for (const ReplyCase& c : cases) {
        Network::ReplyReader reader(1024);
        for (const std::string& piece : c.pieces) reader.append(piece);
        // The close decides what an unfinished reply means: without a Content-Length it completes
        // the body, but with 2 of 5 announced bytes received it is a failure.
        if (c.closed) reader.finish();
        EXPECT_EQ(reader.state(), c.state) << c.name;
        EXPECT_EQ(reader.status(), c.status) << c.name;
        // Compares the text, not the pointers. A reply that has not failed must give an empty
        // string, as a null pointer would not match.
        EXPECT_STREQ(reader.failure(), c.failure) << c.name;
    }
}

// --- the notifier --------------------------------------------------------------

// The lines a notifier logged, from whichever thread logged them.
class LoggedLines {
public:
    // The returned function keeps a pointer to this object, so the object must outlive the
    // notifier that logs to it. The tests declare it before the notifier, which is therefore
    // destroyed first.
    Network::Notifier::Log sink() {
        return [this](const std::string& line) {
            const std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    // Returns a copy made under the lock, so a test can go through the lines while the notifier is
    // still logging.
    std::vector<std::string> lines() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The host and port as they stand both in the Host header and in the notifier's log lines.
std::string endpointOf(const HttpListener& listener) { return "127.0.0.1:" + std::to_string(listener.port()); }

TEST(NotifierTest, TheNotificationIsPostedWithItsHeaders) {
    HttpListener listener;
    LoggedLines log;
    Network::Notifier notifier(2000ms, log.sink());
    DataOut::RenderInfo info = renderInfo();
    // Set before posting and before the expected body is built below, so both come from the same
    // info.
    info.port = listener.port();
    Callbacks::render_message(notifier, info);
    // Posting returns before delivery, so the listener's requests are read after the notifier has
    // nothing left to do.
    ASSERT_TRUE(notifier.waitIdle(10s));
    ASSERT_EQ(listener.requests().size(), 1u);
    const HttpRequest request = listener.requests().at(0);
    const QByteArray body = Callbacks::notificationBytes(Parser::render_set(info));
    EXPECT_EQ(request.requestLine, "POST / HTTP/1.1");
    for (const std::string& header : {std::string("Content-Type: application/json"), std::string("Connection: close"),
                                      "Content-Length: " + std::to_string(body.size()), "Host: " + endpointOf(listener)})
        EXPECT_NE(request.headers.find(header), std::string::npos) << request.headers;
    EXPECT_EQ(QByteArray::fromStdString(request.body), body);
    EXPECT_EQ(log.lines(), std::vector<std::string>());
}

TEST(NotifierTest, OneEndpointsNotificationsArriveInTheOrderPosted) {
    HttpListener listener;
    Network::Notifier notifier(2000ms);
    // Posted without waiting in between, so many are queued at once; each body is its own number,
    // which shows a swap, a loss or a repeat.
    for (int i = 0; i < 40; ++i) notifier.post("127.0.0.1", listener.port(), std::to_string(i));
    ASSERT_TRUE(notifier.waitIdle(60s));
    const std::vector<HttpRequest> requests = listener.requests();
    ASSERT_EQ(requests.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(requests[size_t(i)].body, std::to_string(i));
}

// How the listener misbehaves, and the reason expected at the end of the log line, after "not
// delivered: ".
struct HostileCase {
    HttpListener::Reply reply;
    const char* logged;
};

// Each hostile listener gets its notification, costs no more than the
// deadline, is logged once, and keeps no other endpoint waiting.
TEST(NotifierTest, AHostileListenerCostsOnlyItsOwnNotification) {
    using Reply = HttpListener::Reply;
    // Long beside the time a loaded machine takes to deliver the good one,
    // so that arriving well before the deadline shows it was not queued
    // behind.
    constexpr auto kDeadline = 6000ms;
    const HostileCase cases[] = {
        {Reply::Stall, "not done within 6000 ms (waiting for the reply)"},
        {Reply::Drip, "not done within 6000 ms (waiting for the reply)"},
        {Reply::Reset, "receive: Connection reset by peer"},
        {Reply::Garbage, "the reply is not HTTP"},
        {Reply::Oversized, "the reply is larger than allowed"},
    };
    // Each case has its own listeners, log and notifier, so no line or queued notification carries
    // over. The notifier is declared last and so ends first, while the log it writes to still
    // exists.
    for (const HostileCase& c : cases) {
        HttpListener hostile(c.reply);
        HttpListener good;
        LoggedLines log;
        Network::Notifier notifier(kDeadline, log.sink());
        const Clock::time_point start = Clock::now();
        notifier.post("127.0.0.1", hostile.port(), "{\"to\": \"hostile\"}");
        // The good one is posted once the hostile listener has its request, so the hostile
        // delivery is already under way and could hold it up if endpoints shared a queue.
        ASSERT_TRUE(hostile.waitFor(1, 60000)) << c.logged;
        notifier.post("127.0.0.1", good.port(), "{\"to\": \"good\"}");
        ASSERT_TRUE(good.waitFor(1, 60000)) << c.logged;
        // Half the deadline: a notification queued behind a stalled one would take at least the
        // full 6000 ms.
        EXPECT_LT(msSince(start), 3000) << c.logged; // not behind the hostile one
        ASSERT_TRUE(notifier.waitIdle(60s)) << c.logged;
        // The deadline, and a margin for a loaded machine: a deadline that
        // each dripped byte extended would never end.
        EXPECT_LT(msSince(start), 6000 + 10000) << c.logged;
        // Comparing the whole list shows two things at once: the failure is logged a single time,
        // and the good delivery adds no line.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Notification to " + endpointOf(hostile) +
                                                        " not delivered: " + c.logged});
        EXPECT_EQ(hostile.requests().size(), 1u) << c.logged; // no retry
    }
}

TEST(NotifierTest, UnreachableAndUnresolvedEndpointsFailWithinTheDeadline) {
    LoggedLines log;
    // A refusal fails well within the deadline, not at it: the deadline is
    // long beside what a loaded machine takes to be refused.
    Network::Notifier notifier(6000ms, log.sink());
    uint16_t closedPort = 0;
    {
        // Opened just to obtain a port number; once the scope ends nothing listens there and a
        // connection is refused.
        HttpListener gone;
        closedPort = gone.port();
    }
    Clock::time_point start = Clock::now();
    notifier.post("127.0.0.1", closedPort, "{}");
    ASSERT_TRUE(notifier.waitIdle(60s));
    EXPECT_LT(msSince(start), 3000);
    notifier.post("127.0.0.1", 0, "{}"); // not an endpoint: nothing is sent
    // Whether the resolver answers at once or never, the deadline holds.
    start = Clock::now();
    notifier.post("no-such-host.invalid", 80, "{}");
    ASSERT_TRUE(notifier.waitIdle(60s));
    EXPECT_LT(msSince(start), 6000 + 10000);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Notification to 127.0.0.1:" + std::to_string(closedPort) +
                            " not delivered: connect: Connection refused");
    EXPECT_EQ(lines[1], "Notification not delivered: the app's endpoint is not valid");
    // Only the start is compared, since the reason differs with how the resolver answers, or
    // whether it does.
    EXPECT_EQ(lines[2].rfind("Notification to no-such-host.invalid:80 not delivered: ", 0), 0u) << lines[2];

    // A name goes through the resolver; every address it gives is tried.
    HttpListener listener;
    notifier.post("localhost", listener.port(), "{}");
    ASSERT_TRUE(notifier.waitIdle(60s));
    EXPECT_EQ(listener.requests().size(), 1u);
    // Still the three earlier lines: if one address of localhost refuses and another accepts, the
    // notification counts as delivered and nothing is logged.
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(NotifierTest, PostingNeverWaitsAndTheQueueIsBoundedPerEndpoint) {
    HttpListener stalled(HttpListener::Reply::Stall);
    LoggedLines log;
    Network::Notifier notifier(1500ms, log.sink());
    const Clock::time_point start = Clock::now();
    // The first kMaxQueuedPerEndpoint posts fill the endpoint's places, the one being sent
    // included, and the last 10 are refused. The deadline of 1500 ms is longer than the 1000 ms
    // allowed for the loop, so no place comes free meanwhile.
    for (size_t i = 0; i < Network::Notifier::kMaxQueuedPerEndpoint + 10; ++i)
        notifier.post("127.0.0.1", stalled.port(), "{}");
    EXPECT_LT(msSince(start), 1000);
    // Read without waiting for the notifier, so a refusal must be logged by the time post returns.
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Notification to " + endpointOf(stalled) +
                            " not delivered: too many notifications to this endpoint are waiting");
    // Another endpoint is served meanwhile.
    HttpListener good;
    notifier.post("127.0.0.1", good.port(), "{}");
    EXPECT_TRUE(good.waitFor(1, 60000));
}

TEST(NotifierTest, AReservedPlaceIsKeptForItsNotification) {
    HttpListener stalled(HttpListener::Reply::Stall);
    LoggedLines log;
    Network::Notifier notifier(1500ms, log.sink());
    for (size_t i = 0; i < Network::Notifier::kMaxQueuedPerEndpoint; ++i)
        ASSERT_TRUE(notifier.reserve("127.0.0.1", stalled.port())) << i;
    // No room for one more: a render would be refused up front.
    EXPECT_FALSE(notifier.reserve("127.0.0.1", stalled.port()));
    // This post uses up one reservation and takes its place in the queue, so the total stays at
    // the maximum and the next reserve is still refused. Were it counted anew, it would have been
    // refused and logged.
    notifier.post("127.0.0.1", stalled.port(), "{}"); // in a reserved place
    EXPECT_FALSE(notifier.reserve("127.0.0.1", stalled.port()));
    EXPECT_TRUE(stalled.waitFor(1, 60000));
    EXPECT_EQ(log.lines(), std::vector<std::string>());
    // Other endpoints keep their room.
    HttpListener good;
    EXPECT_TRUE(notifier.reserve("127.0.0.1", good.port()));
    notifier.post("127.0.0.1", good.port(), "{}");
    EXPECT_TRUE(good.waitFor(1, 60000));
    // The stalled one's place is free again once its deadline has passed.
    const Clock::time_point start = Clock::now();
    while (!notifier.reserve("127.0.0.1", stalled.port()) && msSince(start) < 60000) std::this_thread::sleep_for(20ms);
    // The loop above ends when a place is granted or after 60 s, so less time than that means
    // reserve succeeded.
    EXPECT_LT(msSince(start), 60000);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Notification to " + endpointOf(stalled) +
                                                    " not delivered: not done within 1500 ms (waiting for the reply)"});
}

TEST(NotifierTest, TheByteCapRefusesNewPlacesAndNeverAReservedNotification) {
    LoggedLines log;
    // The listener goes first, so that its held connections close and the
    // notifier ends without waiting out its deadline.
    Network::Notifier notifier(60000ms, log.sink());
    HttpListener stalled(HttpListener::Reply::Stall);
    HttpListener good;
    ASSERT_TRUE(notifier.reserve("127.0.0.1", stalled.port()));
    ASSERT_TRUE(notifier.reserve("127.0.0.1", stalled.port()));
    // Together past the cap: the second was promised its place when its
    // render was queued, so it is taken all the same.
    const size_t part = Network::Notifier::kMaxQueuedBytes / 2 + 1;
    // Each part is half the cap plus one byte, so one fits and two do not: a cap of 10 would give
    // 6 and 12.
    notifier.post("127.0.0.1", stalled.port(), std::string(part, ' '));
    notifier.post("127.0.0.1", stalled.port(), std::string(part, ' '));
    EXPECT_EQ(log.lines(), std::vector<std::string>());
    // The bytes are held by a listener that reads nothing: no further
    // render takes a place, to any endpoint.
    EXPECT_FALSE(notifier.reserve("127.0.0.1", stalled.port()));
    // The good endpoint has nothing waiting and is refused too: the byte cap is shared by all
    // endpoints, unlike the count of places.
    EXPECT_FALSE(notifier.reserve("127.0.0.1", good.port()));
}

TEST(NotifierTest, ClosingGivesWhatIsPendingOneDeadline) {
    HttpListener stalled(HttpListener::Reply::Stall);
    LoggedLines log;
    // Five pending would take five deadlines one after another; closing
    // gives them one together, and a loaded machine's margin stays well
    // short of the other four.
    Network::Notifier notifier(2000ms, log.sink());
    for (int i = 0; i < 5; ++i) notifier.post("127.0.0.1", stalled.port(), "{}");
    // Makes sure the first notification is in progress at the close, with the other four waiting
    // behind it.
    ASSERT_TRUE(stalled.waitFor(1, 60000));
    const Clock::time_point start = Clock::now();
    notifier.close();
    // One shared deadline of 2000 ms plus the margin gives 6000 ms, against 10000 ms for five
    // deadlines in a row.
    EXPECT_LT(msSince(start), 2000 + 4000);
    notifier.post("127.0.0.1", stalled.port(), "{}");
    const std::vector<std::string> lines = log.lines();
    // Five pending and the one posted after the close, which is refused with a line of its own
    // instead of being dropped silently.
    ASSERT_EQ(lines.size(), 6u); // each once
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i].rfind("Notification to " + endpointOf(stalled) + " not delivered: ", 0), 0u) << lines[i];
    // The last in the queue cannot have been reached, so its reason must say it was not started.
    // The earlier ones may differ in theirs and are checked by their start alone.
    EXPECT_NE(lines[4].find("given up at shutdown (not started)"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5], "Notification to " + endpointOf(stalled) + " not delivered: the server is stopping");
    // The first one's deadline began before the close and may run out slightly earlier than the
    // shared one, which leaves time for a second to start but not for the rest.
    EXPECT_LE(stalled.requests().size(), 2u);
}

} // namespace
} // namespace Korvalith::QVR
