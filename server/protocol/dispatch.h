// One request from bytes to reply: the envelope is decoded, the request's
// sections read and validated, its operation called through the API, and
// the reply made. Any exception on the way is answered as an unknown error.
#pragma once

#include "server/app/connection_id.h"

#include <QByteArray>
#include <QJsonObject>

namespace Korvalith::QVR {

struct Dispatched {
    QJsonObject reply;
    // Set by a stop, and by an app removal that leaves no app: the program
    // stops when a client socket next becomes unconnected.
    bool quitOnDisconnect = false;
};

Dispatched dispatchRequest(const QByteArray& bytes, ConnectionId connection);

} // namespace Korvalith::QVR
