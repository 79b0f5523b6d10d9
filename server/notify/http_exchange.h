// One notification's HTTP exchange over a non-blocking socket: the host is
// looked up, each of its addresses tried until one connects, the request
// written and the reply read and dropped. Nothing here waits: the owner
// polls the socket and advances the exchange on what poll reports, and ends
// it at its own deadline.
#pragma once

#include "server/notify/address_lookup.h"
#include "server/notify/http_message.h"

#include <poll.h>

#include <string>

namespace Korvalith::QVR::Network {

class HttpExchange {
public:
    enum class Status { Running, Delivered, Failed };

    // Bytes of a reply read at most; a longer one fails the exchange.
    static constexpr size_t kMaxReplyBytes = 64 * 1024;

    HttpExchange(const std::string& host, int32_t port, std::string request);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // The socket and the events to poll it for; fd -1 while the host is
    // being looked up (poll again soon) or when the exchange has ended.
    pollfd pollEntry() const;
    // Goes as far as it can without waiting, given the events poll
    // reported for the socket (none while looking up).
    Status advance(short events);
    Status status() const { return status_; }
    // Why the exchange failed (a fixed text or the system's error text).
    const std::string& failure() const { return failure_; }
    // What a running exchange is doing, for the message when it is given up.
    const char* stage() const;

private:
    enum class Phase { LookingUp, Connecting, Sending, Receiving, Ended };

    Status fail(std::string why);
    Status deliver();
    // Starts connecting to the next address; fails when none is left.
    Status connectNext();
    Status connected();
    Status send();
    Status receive();
    void closeSocket();

    AddressLookup lookup_;
    size_t nextAddress_ = 0;
    int socket_ = -1;
    int lastError_ = 0; // of the last address tried
    Phase phase_ = Phase::LookingUp;
    std::string request_;
    size_t sent_ = 0;
    ReplyReader reply_{kMaxReplyBytes};
    Status status_ = Status::Running;
    std::string failure_;
};

} // namespace Korvalith::QVR::Network
