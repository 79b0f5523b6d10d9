// The readers of the request sections: each takes the request's "data"
// object and returns its record. None fails: a section or key that is
// missing or mistyped leaves the record's default.
#pragma once

#include "server/protocol/request_sections.h"

#include <QJsonObject>

namespace Korvalith::QVR::Parser {

DataIn::App app_get(const QJsonObject& data);
DataIn::Kvxar kvxar_get(const QJsonObject& data);
DataIn::Input input_get(const QJsonObject& data);
DataIn::Render render_get(const QJsonObject& data);
DataIn::Preset preset_get(const QJsonObject& data);

} // namespace Korvalith::QVR::Parser
