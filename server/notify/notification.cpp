#include "server/notify/notification.h"

#include "server/notify/notifier.h"
#include "server/protocol/message_types.h"

#include "server/reply/json_values.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace Korvalith::QVR {

namespace {

QJsonObject outputJson(const DataOut::RenderOutput& output) {
    QJsonObject body;
    body.insert("uid", qint64(output.uid));
    body.insert("identifier", Json::text(output.identifier));
    body.insert("usage", Json::text(output.usage));
    body.insert("type", Json::text(output.type));
    body.insert("label", Json::text(output.label));
    body.insert("enabled", output.enabled);
    if (output.is_image) {
        body.insert("format", Json::text(output.format));
        body.insert("bitdepth", Json::text(output.bitdepth));
        body.insert("path", Json::text(output.path));
        body.insert("ext", Json::text(output.ext));
        body.insert("written", output.written);
    } else {
        body.insert("value", Json::numericalValue(output.type, output.value));
    }
    return body;
}

} // namespace

namespace Parser {

QJsonObject render_set(const DataOut::RenderInfo& info) {
    QJsonArray outputs;
    for (const auto& entry : info.outputs)
        if (entry.second.enabled) outputs.append(outputJson(entry.second));
    QJsonObject data;
    data.insert("name", Json::text(info.kvxar.name));
    data.insert("uuid", Json::text(info.kvxar.uuid));
    data.insert("graph_idx", info.kvxar.graph_idx);
    data.insert("graph_uid", qint64(info.kvxar.graph_uid));
    data.insert("graph_label", Json::text(info.kvxar.graph_label));
    data.insert("outputs", outputs);
    // Only a job that failed carries it.
    if (!info.error.empty()) data.insert("error", Json::text(info.error));
    QJsonObject body;
    body.insert("type", render_message_type);
    body.insert("data", data);
    return body;
}

QJsonObject link_set(const std::string& message) {
    QJsonObject data;
    data.insert("message", Json::text(message));
    QJsonObject body;
    body.insert("type", link_message_type);
    body.insert("data", data);
    return body;
}

} // namespace Parser

namespace Callbacks {

QByteArray notificationBytes(const QJsonObject& body) { return QJsonDocument(body).toJson(QJsonDocument::Indented); }

std::string renderBody(const DataOut::RenderInfo& info) {
    return notificationBytes(Parser::render_set(info)).toStdString();
}

void render_message(Network::Notifier& notifier, const DataOut::RenderInfo& info) {
    notifier.post(info.host, info.port, renderBody(info));
}

void link_message(Network::Notifier& notifier, const std::string& host, int32_t port, const std::string& message) {
    notifier.post(host, port, notificationBytes(Parser::link_set(message)).toStdString());
}

} // namespace Callbacks

} // namespace Korvalith::QVR
