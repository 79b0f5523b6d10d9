#include "tests/server/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <strings.h>

namespace Korvalith::QVR::testing {

namespace {

constexpr std::chrono::milliseconds kDripInterval{100};

void sendAll(int client, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t count = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return;
        sent += size_t(count);
    }
}

} // namespace

HttpListener::HttpListener(Reply reply) : reply_(reply) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(socket_, 64) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpListener::~HttpListener() {
    stop_ = true;
    thread_.join();
    for (int client : held_) ::close(client);
    ::close(socket_);
}

void HttpListener::serve() {
    while (!stop_) {
        drip();
        pollfd ready{socket_, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) handle(client);
    }
}

void HttpListener::drip() {
    if (reply_ != Reply::Drip || std::chrono::steady_clock::now() - lastDrip_ < kDripInterval) return;
    lastDrip_ = std::chrono::steady_clock::now();
    std::erase_if(held_, [](int client) {
        if (::send(client, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return false;
        ::close(client);
        return true;
    });
}

void HttpListener::answer(int client) {
    switch (reply_) {
    case Reply::Ok:
        sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        break;
    case Reply::Stall: held_.push_back(client); return;
    case Reply::Drip:
        sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        held_.push_back(client);
        return;
    case Reply::Reset: {
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        break;
    }
    case Reply::Garbage: sendAll(client, "SSH-2.0-nonsense\r\n\r\n"); break;
    case Reply::Oversized: {
        // Stops early when the peer gives up and closes.
        sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n");
        const std::string piece(64 * 1024, 'x');
        for (int i = 0; i < 256; ++i)
            if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
        break;
    }
    }
    ::close(client);
}

// Reads until the headers and the body they announce have arrived (or the
// peer stops sending for a second).
void HttpListener::handle(int client) {
    std::string received;
    size_t headerEnd = std::string::npos;
    size_t expected = 0;
    char buffer[4096];
    for (;;) {
        if (headerEnd != std::string::npos && received.size() >= headerEnd + 4 + expected) break;
        pollfd ready{client, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) break;
        const ssize_t count = ::read(client, buffer, sizeof(buffer));
        if (count <= 0) break;
        received.append(buffer, size_t(count));
        if (headerEnd == std::string::npos && (headerEnd = received.find("\r\n\r\n")) != std::string::npos) {
            const std::string head = received.substr(0, headerEnd);
            for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
                if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0)
                    expected = size_t(std::strtoul(head.c_str() + at + 17, nullptr, 10));
        }
    }
    HttpRequest request;
    request.arrived = std::chrono::steady_clock::now();
    const size_t lineEnd = received.find("\r\n");
    request.requestLine = received.substr(0, lineEnd);
    if (headerEnd != std::string::npos) {
        request.headers = received.substr(lineEnd + 2, headerEnd - lineEnd - 2);
        request.body = received.substr(headerEnd + 4);
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
        arrived_.notify_all();
    }
    answer(client);
}

bool HttpListener::waitFor(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
}

std::vector<HttpRequest> HttpListener::requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

} // namespace Korvalith::QVR::testing
