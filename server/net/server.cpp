#include "server/net/server.h"

#include "server/app/api.h"
#include "server/protocol/envelope.h"

#include <QCoreApplication>
#include <QPointer>

#include <vector>

#include <sys/socket.h>

namespace Korvalith::QVR {

namespace {

// The socket's own buffer: requests are taken from it in pieces of at most
// this many bytes, so one client cannot make the server buffer more than
// the request cap and one piece.
constexpr qint64 kSocketReadBufferBytes = 64 * 1024;

QByteArray notJsonReply() {
    return Utils::replyBytes(Utils::set_response(kReplyFailure, "Message is not in JSON format"));
}

// A single-shot timer owned by the socket, so that it goes with the socket
// and never outlives it.
template <typename Slot>
QTimer* socketTimer(QTcpSocket* socket, int intervalMs, QObject* context, Slot slot) {
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    timer->setInterval(intervalMs);
    QObject::connect(timer, &QTimer::timeout, context, slot);
    return timer;
}

} // namespace

Server::Server() : tcpServer(new QTcpServer(this)) {
    QObject::connect(tcpServer, &QTcpServer::newConnection, this, [this] { newConnection(); });
    stopTimer_.setSingleShot(true);
    QObject::connect(&stopTimer_, &QTimer::timeout, this, [] { QCoreApplication::quit(); });
}

Server::~Server() = default;

bool Server::start(const DataIn::Args& args) {
    const QHostAddress address = args.listenAll ? QHostAddress(QHostAddress::Any) : QHostAddress(QHostAddress::LocalHost);
    if (!tcpServer->listen(address, quint16(args.port))) return false;
    requestTimeoutMs_ = args.requestTimeoutMs;
    idleTimeoutMs_ = args.idleTimeoutS * 1000;
    API::qvr_init(args);
    return true;
}

void Server::stop() {
    if (stopping_) return;
    stopping_ = true;
    tcpServer->close();
    API::qvr_shutdown();
    // Replies already written, the stop's among them, leave before the
    // event loop ends. Closing may end a connection at once, so the
    // sockets are listed first.
    std::vector<QTcpSocket*> sockets;
    for (const auto& entry : connections_) sockets.push_back(entry.first);
    for (QTcpSocket* socket : sockets) close(socket);
    if (connections_.empty())
        QCoreApplication::quit();
    else
        stopTimer_.start(kCloseLingerMs);
}

void Server::newConnection() {
    while (QTcpSocket* socket = tcpServer->nextPendingConnection()) {
        if (stopping_ || connections_.size() >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = ++lastConnectionId_;
        connection->requestTimer =
            socketTimer(socket, requestTimeoutMs_, this, [this, socket] { onRequestTimeout(socket); });
        connection->idleTimer = socketTimer(socket, idleTimeoutMs_, this, [this, socket] { close(socket); });
        connection->lingerTimer = socketTimer(socket, kCloseLingerMs, this, [socket] { socket->abort(); });
        socket->setReadBufferSize(kSocketReadBufferBytes);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        QObject::connect(socket, &QAbstractSocket::stateChanged, this,
                         [this, socket](QAbstractSocket::SocketState state) { onSocketStateChanged(socket, state); });
        connection->idleTimer->start();
        connections_.emplace(socket, std::move(connection));
    }
}

Server::Connection* Server::connectionOf(QTcpSocket* socket) const {
    const auto found = connections_.find(socket);
    return found != connections_.end() ? found->second.get() : nullptr;
}

void Server::onReadyRead(QTcpSocket* socket) {
    Connection* connection = connectionOf(socket);
    // A closing connection, or a stopping server, takes no more requests.
    if (connection == nullptr || stopping_ || connection->lingerTimer->isActive()) return;
    // What waited while an answer was awaited comes first.
    if (!serveBuffered(socket, *connection)) return;
    while (socket->bytesAvailable() > 0 && socket->state() == QAbstractSocket::ConnectedState) {
        connection->framer.append(socket->read(kSocketReadBufferBytes));
        if (!serveBuffered(socket, *connection)) return;
    }
    // The deadline of a request runs from its first byte: the bytes that
    // follow do not restart it.
    if (!connection->framer.hasPartial())
        connection->requestTimer->stop();
    else if (!connection->requestTimer->isActive())
        connection->requestTimer->start();
}

bool Server::serveBuffered(QTcpSocket* socket, Connection& connection) {
    for (;;) {
        if (connection.answer != Answer::Idle) return false;
        RequestFramer::Piece piece = connection.framer.next();
        switch (piece.kind) {
        case RequestFramer::Kind::NeedMore: return true;
        case RequestFramer::Kind::Oversized:
            reply(socket, notJsonReply());
            close(socket);
            return false;
        case RequestFramer::Kind::Malformed:
            connection.requestTimer->stop();
            reply(socket, notJsonReply());
            break;
        case RequestFramer::Kind::Document:
            connection.requestTimer->stop();
            answer(socket, piece.bytes, connection);
            break;
        }
        // A request may have closed this connection or stopped the server.
        if (stopping_ || connectionOf(socket) == nullptr) return false;
        // Its idle time starts again with the awaited reply.
        if (connection.answer == Answer::Awaited) {
            connection.idleTimer->stop();
            return false;
        }
        // Only whole requests keep a connection from idling, and its idle
        // time runs from the last one's reply, however long that took.
        if (piece.kind == RequestFramer::Kind::Document) connection.idleTimer->start();
    }
}

void Server::onRequestTimeout(QTcpSocket* socket) {
    Connection* connection = connectionOf(socket);
    // While an answer is awaited a partial request is judged after it.
    if (connection == nullptr || connection->answer != Answer::Idle || !connection->framer.hasPartial()) return;
    connection->framer.clear();
    reply(socket, notJsonReply());
}

void Server::answer(QTcpSocket* socket, const QByteArray& request, Connection& connection) {
    connection.answer = Answer::Dispatching;
    const ConnectionId id = connection.id;
    dispatchRequest(request, id, [server = QPointer<Server>(this), socket, id](const Dispatched& dispatched) {
        if (server != nullptr) server->answered(socket, id, dispatched);
    });
    Connection* still = connectionOf(socket);
    if (still != nullptr && still->answer == Answer::Dispatching) still->answer = Answer::Awaited;
}

void Server::answered(QTcpSocket* socket, ConnectionId id, const Dispatched& dispatched) {
    if (dispatched.quitOnDisconnect) quitOnDisconnect = true;
    Connection* connection = connectionOf(socket);
    // The connection closed while its request was answered.
    if (connection == nullptr || connection->id != id) return;
    const bool resume = connection->answer == Answer::Awaited;
    connection->answer = Answer::Idle;
    reply(socket, dispatched.bytes.isEmpty() ? Utils::replyBytes(dispatched.reply) : dispatched.bytes);
    if (!resume || (connection = connectionOf(socket)) == nullptr) return;
    connection->idleTimer->start();
    onReadyRead(socket);
}

void Server::reply(QTcpSocket* socket, const QByteArray& bytes) {
    // With nothing of earlier replies still queued, the reply goes out in
    // one send now rather than on the next turn of the event loop, which
    // would watch the socket for writing and stop watching it again. What
    // the socket does not take at once, or all of it when the send fails,
    // goes through the socket's own queue, which keeps the order and
    // reports the failure.
    qint64 sent = 0;
    if (socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState) {
        const ssize_t count =
            ::send(int(socket->socketDescriptor()), bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) sent = count;
    }
    if (sent == bytes.size()) return;
    socket->write(bytes.constData() + sent, bytes.size() - sent);
    if (socket->bytesToWrite() > kMaxUnreadReplyBytes) socket->abort();
}

void Server::close(QTcpSocket* socket) {
    Connection* connection = connectionOf(socket);
    if (connection == nullptr || connection->lingerTimer->isActive()) return;
    connection->requestTimer->stop();
    connection->idleTimer->stop();
    connection->lingerTimer->start();
    socket->disconnectFromHost();
}

void Server::onSocketStateChanged(QTcpSocket* socket, QAbstractSocket::SocketState state) {
    if (state != QAbstractSocket::UnconnectedState) return;
    const auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    const ConnectionId id = found->second->id;
    connections_.erase(found);
    socket->deleteLater();
    API::connection_closed(id);
    if (stopping_) {
        if (connections_.empty()) QCoreApplication::quit();
    } else if (quitOnDisconnect) {
        stop();
    }
}

} // namespace Korvalith::QVR
