// The bodies posted to a client app: the render notification, listing what
// a job produced, and the link notification carrying one text.
#pragma once

#include "server/render/render_info.h"

#include <QByteArray>
#include <QJsonObject>

#include <string>

namespace Korvalith::QVR {

namespace Network {
class Notifier;
}

namespace Parser {
QJsonObject render_set(const DataOut::RenderInfo& info);
QJsonObject link_set(const std::string& message);
} // namespace Parser

namespace Callbacks {
// The indented JSON text of a notification.
QByteArray notificationBytes(const QJsonObject& body);
// The render notification's body for the info.
std::string renderBody(const DataOut::RenderInfo& info);
// Build the body and queue its post to the info's host and port (or the
// given ones); returns at once.
void render_message(Network::Notifier& notifier, const DataOut::RenderInfo& info);
void link_message(Network::Notifier& notifier, const std::string& host, int32_t port, const std::string& message);
} // namespace Callbacks

} // namespace Korvalith::QVR
