// The TCP side of the server: the listener, one buffered connection per
// client, and the stop rule. Requests are cut from each connection's byte
// stream, dispatched one at a time on the main thread, and answered on the
// same socket in order.
#pragma once

#include "server/app/connection_id.h"
#include "server/protocol/command_line.h"
#include "server/protocol/request_framer.h"

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <map>
#include <memory>

namespace Korvalith::QVR {

class Server : public QObject {
public:
    // Bytes one request may take; a longer one closes its connection.
    static constexpr size_t kMaxRequestBytes = size_t(4) << 20;
    // Clients served at once; a further connection is closed at once.
    static constexpr size_t kMaxConnections = 256;
    // Replies a client may leave unread before its connection is closed.
    static constexpr qint64 kMaxUnreadReplyBytes = qint64(16) << 20;

    Server();
    ~Server() override;

    // Listens (loopback, or every address when asked) and publishes the
    // engine object; false when listening fails.
    bool start(const DataIn::Args& args);
    // Stops listening, withdraws the engine object and ends the event loop.
    void stop();
    quint16 port() const { return tcpServer->serverPort(); }
    size_t connectionCount() const { return connections_.size(); }

private:
    struct Connection {
        ConnectionId id;
        RequestFramer framer{kMaxRequestBytes};
        QTimer partialTimer;
    };

    void newConnection();
    void onReadyRead(QTcpSocket* socket);
    void onSocketStateChanged(QTcpSocket* socket, QAbstractSocket::SocketState state);
    void onPartialTimeout(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const QByteArray& request, ConnectionId id);
    void reply(QTcpSocket* socket, const QByteArray& bytes);

    QTcpServer* tcpServer;
    bool quitOnDisconnect = false;
    int requestTimeoutMs_ = 1000;
    ConnectionId lastConnectionId_ = 0;
    std::map<QTcpSocket*, std::unique_ptr<Connection>> connections_;
};

} // namespace Korvalith::QVR
