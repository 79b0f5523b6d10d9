// The protocol's requests as one table: for each message kind and
// operation, the sections read, the validators run in order, the handler,
// the success text and the reply body. The dispatcher is a loop over it; a
// new request kind is one row and its handler.
#pragma once

#include "server/app/connection_id.h"
#include "server/app/operation_done.h"
#include "server/protocol/request_sections.h"
#include "server/reply/data_out.h"

#include <QJsonObject>

#include <array>
#include <cstdint>
#include <string>

namespace Korvalith::QVR {

// One request while it is served: the sections it read, the records its
// operation fills for the reply, and what it asks of the connection.
struct Request {
    ConnectionId connection = 0;
    DataIn::App app;
    DataIn::Kvxar kvxar;
    DataIn::Input input;
    DataIn::Render render;
    DataIn::Preset preset;
    DataOut::Kvxar kvxarReply;
    DataOut::Graph graphReply;
    DataOut::Preset presetReply;
    std::string presetText; // the visibility body's preset
    int32_t appsLeft = 0;
    // Set by a stop, and by an app removal that leaves no app.
    bool quitOnDisconnect = false;
};

// The sections a row reads from "data"; they are read in this order.
enum Section : uint8_t {
    kAppSection = 1 << 0,
    kKvxarSection = 1 << 1,
    kInputSection = 1 << 2,
    kRenderSection = 1 << 3,
    kPresetSection = 1 << 4,
};

// 0, or 2 with the message naming the section and the key of the first
// absent field.
using Validator = int32_t (*)(Request& request, std::string& message);
// Runs the operation and calls `done` exactly once with its code; `done`
// keeps the request alive until then.
using Handler = void (*)(Request& request, OperationDone done);
// The reply's "data" after the operation succeeded.
using BodyWriter = QJsonObject (*)(const Request& request);

struct RequestRow {
    const char* type;
    int32_t op;
    uint8_t sections;
    std::array<Validator, 3> validators; // unused entries are null
    Handler handler;
    const char* success;
    BodyWriter body; // null: the reply has no "data"
};

struct MessageKind {
    const char* type;
    const char* unknownOperation; // the reply's text for an op without a row
};

// The kind named by a request's "type", or null.
const MessageKind* findKind(const std::string& type);
// The row of one operation of a kind, or null.
const RequestRow* findRow(const MessageKind& kind, int32_t op);

} // namespace Korvalith::QVR
