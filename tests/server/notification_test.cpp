// The render and link notifications: their bodies, and the HTTP POST that
// carries them to a listener on loopback.
#include "server/notify/http_post.h"
#include "server/notify/notification.h"
#include "server/protocol/message_types.h"

#include "tests/server/http_listener.h"
#include "tests/server/qt_application.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <chrono>

namespace Korvalith::QVR {
namespace {

DataOut::RenderInfo renderInfo() {
    DataOut::RenderInfo info;
    info.host = "127.0.0.1";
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
    DataOut::RenderOutput skipped = image;
    skipped.identifier = "skipped";
    skipped.enabled = false;
    info.outputs["skipped"] = skipped;
    auto numerical = [&](const char* identifier, const char* type, std::vector<float> value) {
        DataOut::RenderOutput output;
        output.identifier = identifier;
        output.enabled = true;
        output.type = type;
        output.value = std::move(value);
        info.outputs[identifier] = output;
    };
    numerical("count", "integer", {16777217.0f});
    numerical("amount", "float", {0.5f});
    numerical("colour", "float3", {0.5f, 0.25f, 1.0f});
    numerical("size", "integer2", {3.0f, -2.0f});
    numerical("missing", "float2", {});
    numerical("none", "integer", {});
    return info;
}

TEST(NotificationTest, RenderBodyListsEnabledOutputsByIdentifier) {
    const QJsonObject body = Parser::render_set(renderInfo());
    EXPECT_EQ(body.value("type").toString(), render_message_type);
    const QJsonObject data = body.value("data").toObject();
    EXPECT_EQ(data.value("graph_uid").toDouble(), 2147483651.0);
    EXPECT_EQ(data.value("graph_label").toString(), "Wood Floor 2");
    const QJsonArray outputs = data.value("outputs").toArray();
    QStringList identifiers;
    for (const QJsonValue output : outputs) identifiers << output.toObject().value("identifier").toString();
    EXPECT_EQ(identifiers, (QStringList{"amount", "basecolor", "colour", "count", "missing", "none", "size"}));
    const QJsonObject image = outputs[1].toObject();
    EXPECT_EQ(image.value("bitdepth").toString(), "32");
    EXPECT_EQ(image.value("ext").toString(), ".bmp");
    EXPECT_TRUE(image.value("written").toBool());
    EXPECT_FALSE(image.contains("value"));
    EXPECT_EQ(outputs[0].toObject().value("value").toDouble(), 0.5);
    EXPECT_FALSE(outputs[0].toObject().contains("path"));
    EXPECT_EQ(outputs[2].toObject().value("value").toArray(), (QJsonArray{0.5, 0.25, 1.0}));
    EXPECT_EQ(outputs[3].toObject().value("value").toInt(), 16777216); // through a single-precision float
    EXPECT_EQ(outputs[4].toObject().value("value").toArray(), QJsonArray());
    EXPECT_EQ(outputs[5].toObject().value("value").toInt(-1), 0);
    EXPECT_EQ(outputs[6].toObject().value("value").toArray(), (QJsonArray{3, -2}));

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

TEST(NotificationTest, PostedToTheListenerWithItsHeaders) {
    testing::qtApplication();
    testing::HttpListener listener;
    DataOut::RenderInfo info = renderInfo();
    info.port = listener.port();
    Callbacks::render_message(info);
    ASSERT_TRUE(listener.waitFor(1, 2000));
    const testing::HttpRequest request = listener.requests().at(0);
    EXPECT_EQ(request.requestLine, "POST / HTTP/1.1");
    EXPECT_NE(request.headers.find("Content-Type: application/json"), std::string::npos) << request.headers;
    EXPECT_NE(request.headers.find("Connection: close"), std::string::npos) << request.headers;
    EXPECT_EQ(QByteArray::fromStdString(request.body), Callbacks::notificationBytes(Parser::render_set(info)));
}

TEST(NotificationTest, AStalledOrAbsentListenerEndsTheExchangeSoon) {
    testing::qtApplication();
    testing::HttpListener stalled(true);
    auto timed = [](uint16_t port) {
        const auto start = std::chrono::steady_clock::now();
        Network::send_json_post("127.0.0.1", port, "{}");
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    const auto stalledMs = timed(stalled.port());
    EXPECT_GE(stalledMs, Network::kTransferTimeoutMs - 20);
    EXPECT_LT(stalledMs, 3000);
    EXPECT_TRUE(stalled.waitFor(1, 1000));
    uint16_t closedPort = 0;
    {
        testing::HttpListener gone;
        closedPort = gone.port();
    }
    EXPECT_LT(timed(closedPort), 1000);
    EXPECT_LT(timed(0), 50); // not an endpoint: nothing is sent
}

} // namespace
} // namespace Korvalith::QVR
