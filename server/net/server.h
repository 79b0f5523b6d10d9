// The TCP side of the server: the listener, one buffered connection per
// client, the deadlines that keep a peer from holding a connection, and the
// stop rule. Requests are cut from each connection's byte stream,
// dispatched one at a time on the main thread, and answered on the same
// socket in order.
#pragma once

#include "server/app/connection_id.h"
#include "server/protocol/command_line.h"
#include "server/protocol/dispatch.h"
#include "server/protocol/request_framer.h"

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <map>
#include <memory>
#include <string>

namespace Korvalith::QVR {

class Server : public QObject {
public:
    // Bytes one request may take; a longer one closes its connection.
    static constexpr size_t kMaxRequestBytes = size_t(4) << 20;
    // Clients served at once; a further connection is closed at once.
    static constexpr size_t kMaxConnections = 256;
    // Replies a client may leave unread before its connection is closed.
    static constexpr qint64 kMaxUnreadReplyBytes = qint64(16) << 20;
    // How long a closing connection's last replies may take to leave before
    // it is cut, and how long the program waits for every connection's
    // replies to leave when it stops.
    static constexpr int kCloseLingerMs = 2000;

    Server();
    ~Server() override;

    // Listens (loopback, or every address when asked) and publishes the
    // engine object; false when listening fails.
    bool start(const DataIn::Args& args);
    // Stops listening and withdraws the engine object, then ends the event
    // loop once every connection's replies are written (or the linger has
    // passed).
    void stop();
    quint16 port() const { return tcpServer->serverPort(); }
    // Why the last listen failed (the port in use, a protected port, ...).
    std::string listenError() const { return tcpServer->errorString().toStdString(); }
    size_t connectionCount() const { return connections_.size(); }

private:
    // Where the answer to a connection's current request stands: its later
    // requests are taken only once its reply is written (Idle).
    enum class Answer { Idle, Dispatching, Awaited };

    // The timers are the socket's children: a timer that fires while its
    // connection ends is deleted only with the socket, later.
    struct Connection {
        ConnectionId id;
        RequestFramer framer{kMaxRequestBytes};
        // Runs from the first byte of a request until the request is whole.
        QTimer* requestTimer;
        // Restarted with the reply to every whole request; a connection
        // that completes none for that long is closed.
        QTimer* idleTimer;
        // Runs while the connection closes: its last replies must leave by
        // then, else it is cut.
        QTimer* lingerTimer;
        Answer answer = Answer::Idle;
    };

    void newConnection();
    Connection* connectionOf(QTcpSocket* socket) const;
    void onReadyRead(QTcpSocket* socket);
    // Answers each request cut from the bytes buffered so far; false when
    // the connection or the server is going, or an answer is awaited.
    bool serveBuffered(QTcpSocket* socket, Connection& connection);
    void onSocketStateChanged(QTcpSocket* socket, QAbstractSocket::SocketState state);
    void onRequestTimeout(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const QByteArray& request, Connection& connection);
    // Writes the answer to the connection's current request; when it came
    // after the dispatch, serves what the connection sent meanwhile.
    void answered(QTcpSocket* socket, ConnectionId id, const Dispatched& dispatched);
    void reply(QTcpSocket* socket, const QByteArray& bytes);
    // Writes what is buffered, then closes; cut after the linger.
    void close(QTcpSocket* socket);

    QTcpServer* tcpServer;
    bool quitOnDisconnect = false;
    bool stopping_ = false;
    int requestTimeoutMs_ = 1000;
    int idleTimeoutMs_ = 60000;
    ConnectionId lastConnectionId_ = 0;
    std::map<QTcpSocket*, std::unique_ptr<Connection>> connections_;
    QTimer stopTimer_; // ends the event loop if replies still linger
};

} // namespace Korvalith::QVR
