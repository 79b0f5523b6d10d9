// One request from bytes to reply: the envelope is decoded, the request's
// row found in the request table, its sections read and validated, its
// operation called through the API, and the reply made. Any exception on
// the way is answered as an unknown error.
#pragma once

#include "server/app/connection_id.h"

#include <QByteArray>
#include <QJsonObject>

#include <functional>

namespace Korvalith::QVR {

struct Dispatched {
    QJsonObject reply;
    // The reply's compact text when it was made with it (a reply fixed by
    // its request kind); empty otherwise.
    QByteArray bytes;
    // Set by a stop, and by an app removal that leaves no app: the program
    // stops when a client socket next becomes unconnected.
    bool quitOnDisconnect = false;
};

using ReplyDone = std::function<void(const Dispatched&)>;

// Answers the request through `done`, exactly once and on the main thread:
// before returning, or later for an operation that runs in part on a
// worker thread (a package add whose load runs there).
void dispatchRequest(const QByteArray& bytes, ConnectionId connection, ReplyDone done);

// The reply of a request whose operation answers before it returns, as
// every operation does when package loads run inline; an unknown error for
// one that would answer later.
Dispatched dispatchRequest(const QByteArray& bytes, ConnectionId connection);

} // namespace Korvalith::QVR
