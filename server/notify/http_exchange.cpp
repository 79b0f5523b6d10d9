#include "server/notify/http_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Korvalith::QVR::Network {

namespace {

std::string errorText(const char* step, int error) { return std::string(step) + ": " + std::system_category().message(error); }

} // namespace

HttpExchange::HttpExchange(const std::string& host, int32_t port, std::string request)
    : lookup_(host, port), request_(std::move(request)) {
    advance(0);
}

HttpExchange::~HttpExchange() { closeSocket(); }

void HttpExchange::closeSocket() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

HttpExchange::Status HttpExchange::fail(std::string why) {
    closeSocket();
    phase_ = Phase::Ended;
    failure_ = std::move(why);
    return status_ = Status::Failed;
}

HttpExchange::Status HttpExchange::deliver() {
    closeSocket();
    phase_ = Phase::Ended;
    return status_ = Status::Delivered;
}

const char* HttpExchange::stage() const {
    switch (phase_) {
    case Phase::LookingUp: return "looking up the host";
    case Phase::Connecting: return "connecting";
    case Phase::Sending: return "sending";
    case Phase::Receiving: return "waiting for the reply";
    case Phase::Ended: break;
    }
    return "ended";
}

pollfd HttpExchange::pollEntry() const {
    pollfd entry{-1, 0, 0};
    if (socket_ < 0) return entry;
    entry.fd = socket_;
    entry.events = phase_ == Phase::Receiving ? POLLIN : POLLOUT;
    return entry;
}

HttpExchange::Status HttpExchange::advance(short events) {
    constexpr short kWritable = POLLOUT | POLLERR | POLLHUP;
    constexpr short kReadable = POLLIN | POLLERR | POLLHUP;
    switch (phase_) {
    case Phase::LookingUp:
        switch (lookup_.poll()) {
        case AddressLookup::State::Pending: return status_;
        case AddressLookup::State::Failed: return fail(lookup_.failure());
        case AddressLookup::State::Resolved: return connectNext();
        }
        break;
    case Phase::Connecting: return (events & kWritable) != 0 ? connected() : status_;
    case Phase::Sending: return (events & kWritable) != 0 ? send() : status_;
    case Phase::Receiving: return (events & kReadable) != 0 ? receive() : status_;
    case Phase::Ended: break;
    }
    return status_;
}

HttpExchange::Status HttpExchange::connectNext() {
    const std::vector<SocketAddress>& addresses = lookup_.addresses();
    while (nextAddress_ < addresses.size()) {
        const SocketAddress& address = addresses[nextAddress_++];
        socket_ = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket_ < 0) {
            lastError_ = errno;
            continue;
        }
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
            phase_ = Phase::Sending;
            return send();
        }
        if (errno == EINPROGRESS) {
            phase_ = Phase::Connecting;
            return status_;
        }
        lastError_ = errno;
        closeSocket();
    }
    return fail(errorText("connect", lastError_));
}

HttpExchange::Status HttpExchange::connected() {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        lastError_ = error;
        closeSocket();
        return connectNext();
    }
    phase_ = Phase::Sending;
    return send();
}

HttpExchange::Status HttpExchange::send() {
    while (sent_ < request_.size()) {
        const ssize_t count = ::send(socket_, request_.data() + sent_, request_.size() - sent_, MSG_NOSIGNAL);
        if (count > 0) {
            sent_ += size_t(count);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return status_;
        } else if (errno != EINTR) {
            return fail(errorText("send", errno));
        }
    }
    phase_ = Phase::Receiving;
    return receive();
}

HttpExchange::Status HttpExchange::receive() {
    char buffer[4096];
    while (reply_.state() == ReplyReader::State::NeedMore) {
        const ssize_t count = ::recv(socket_, buffer, sizeof(buffer), 0);
        if (count > 0) {
            reply_.append(std::string_view(buffer, size_t(count)));
        } else if (count == 0) {
            reply_.finish();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return status_;
        } else if (errno != EINTR) {
            return fail(errorText("receive", errno));
        }
    }
    if (reply_.state() == ReplyReader::State::Failed) return fail(reply_.failure());
    if (reply_.status() / 100 != 2) return fail("the listener answered with status " + std::to_string(reply_.status()));
    return deliver();
}

} // namespace Korvalith::QVR::Network
