#include "server/notify/http_post.h"

#include "server/protocol/endpoint.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <exception>

namespace Korvalith::QVR::Network {

namespace {

void post(const std::string& host, int32_t port, const QByteArray& body) {
    QNetworkAccessManager manager;
    // The notification goes to the app's own endpoint, never through a
    // proxy the environment names.
    manager.setProxy(QNetworkProxy::NoProxy);
    QEventLoop loop;
    QObject::connect(&manager, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);

    QNetworkRequest request(QUrl(QString::fromStdString(Endpoint::url(host, port)), QUrl::StrictMode));
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    request.setRawHeader("Connection", "close");
    request.setTransferTimeout(kTransferTimeoutMs);

    QNetworkReply* reply = manager.post(request, body);
    if (!reply->isFinished()) loop.exec();
    if (reply->isReadable()) reply->readAll();
    reply->close();
    delete reply;
}

} // namespace

void send_json_post(const std::string& host, int32_t port, const QByteArray& body) {
    if (!Endpoint::isValidHost(host) || !Endpoint::isValidPort(port)) return;
    try {
        post(host, port, body);
    } catch (const std::exception&) {
    }
}

} // namespace Korvalith::QVR::Network
