#include "server/net/server.h"

#include "server/app/api.h"
#include "server/protocol/dispatch.h"
#include "server/protocol/envelope.h"

#include <QCoreApplication>

namespace Korvalith::QVR {

namespace {

// The socket's own buffer: requests are taken from it in pieces of at most
// this many bytes, so one client cannot make the server buffer more than
// the request cap and one piece.
constexpr qint64 kSocketReadBufferBytes = 64 * 1024;

QByteArray notJsonReply() {
    return Utils::replyBytes(Utils::set_response(kReplyFailure, "Message is not in JSON format"));
}

} // namespace

Server::Server() : tcpServer(new QTcpServer(this)) {
    QObject::connect(tcpServer, &QTcpServer::newConnection, this, [this] { newConnection(); });
}

Server::~Server() = default;

bool Server::start(const DataIn::Args& args) {
    const QHostAddress address = args.listenAll ? QHostAddress(QHostAddress::Any) : QHostAddress(QHostAddress::LocalHost);
    if (!tcpServer->listen(address, quint16(args.port))) return false;
    requestTimeoutMs_ = args.requestTimeoutMs;
    API::qvr_init(args);
    return true;
}

void Server::stop() {
    tcpServer->close();
    API::qvr_shutdown();
    QCoreApplication::quit();
}

void Server::newConnection() {
    while (QTcpSocket* socket = tcpServer->nextPendingConnection()) {
        if (connections_.size() >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = ++lastConnectionId_;
        connection->partialTimer.setSingleShot(true);
        QObject::connect(&connection->partialTimer, &QTimer::timeout, this, [this, socket] { onPartialTimeout(socket); });
        socket->setReadBufferSize(kSocketReadBufferBytes);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        QObject::connect(socket, &QAbstractSocket::stateChanged, this,
                         [this, socket](QAbstractSocket::SocketState state) { onSocketStateChanged(socket, state); });
        connections_.emplace(socket, std::move(connection));
    }
}

void Server::onReadyRead(QTcpSocket* socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    Connection& connection = *found->second;
    while (socket->bytesAvailable() > 0 && socket->state() == QAbstractSocket::ConnectedState) {
        connection.framer.append(socket->read(kSocketReadBufferBytes));
        for (;;) {
            RequestFramer::Piece piece = connection.framer.next();
            if (piece.kind == RequestFramer::Kind::NeedMore) break;
            if (piece.kind == RequestFramer::Kind::Oversized) {
                reply(socket, notJsonReply());
                socket->disconnectFromHost();
                return;
            }
            if (piece.kind == RequestFramer::Kind::Malformed)
                reply(socket, notJsonReply());
            else
                answer(socket, piece.bytes, connection.id);
            // A request may have closed this connection or stopped the server.
            if (connections_.find(socket) == connections_.end()) return;
        }
    }
    if (connection.framer.hasPartial())
        connection.partialTimer.start(requestTimeoutMs_);
    else
        connection.partialTimer.stop();
}

void Server::onPartialTimeout(QTcpSocket* socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end() || !found->second->framer.hasPartial()) return;
    found->second->framer.clear();
    reply(socket, notJsonReply());
}

void Server::answer(QTcpSocket* socket, const QByteArray& request, ConnectionId id) {
    const Dispatched dispatched = dispatchRequest(request, id);
    if (dispatched.quitOnDisconnect) quitOnDisconnect = true;
    reply(socket, Utils::replyBytes(dispatched.reply));
}

void Server::reply(QTcpSocket* socket, const QByteArray& bytes) {
    socket->write(bytes);
    if (socket->bytesToWrite() > kMaxUnreadReplyBytes) socket->abort();
}

void Server::onSocketStateChanged(QTcpSocket* socket, QAbstractSocket::SocketState state) {
    if (state != QAbstractSocket::UnconnectedState) return;
    const auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    const ConnectionId id = found->second->id;
    connections_.erase(found);
    socket->deleteLater();
    API::connection_closed(id);
    if (quitOnDisconnect) stop();
}

} // namespace Korvalith::QVR
