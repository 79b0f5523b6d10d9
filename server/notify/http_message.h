// The bytes of a notification's HTTP exchange: the POST request the server
// writes, and a bounded reader of the listener's reply. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Korvalith::QVR::Network {

// "POST / HTTP/1.1" to the host and port (an IPv6 literal in brackets),
// with the headers Content-Type application/json, Content-Length and
// Connection: close, then the body.
std::string postRequest(const std::string& host, int32_t port, std::string_view body);

// Reads the listener's reply as it arrives, keeping only its status line
// and headers. The reply is complete when the body its Content-Length
// announces has arrived, or, without one, when the listener closes the
// connection; it fails as soon as it cannot be an HTTP reply or grows past
// its bound.
class ReplyReader {
public:
    enum class State { NeedMore, Complete, Failed };

    explicit ReplyReader(size_t maxBytes);

    State append(std::string_view bytes);
    // The listener closed the connection.
    State finish();
    State state() const { return state_; }
    // The reply's status code; 0 until the status line has been read.
    int status() const { return status_; }
    // Why the reply failed (a fixed text).
    const char* failure() const { return failure_; }

private:
    State fail(const char* why);
    // Checks what has arrived of the status line; parses the head once it
    // is whole.
    State readHead();
    State parseHead(std::string_view head);

    size_t maxBytes_;
    size_t received_ = 0;
    std::string head_; // bytes up to and including the blank line
    size_t headScanned_ = 0; // where the search for the blank line goes on
    bool headComplete_ = false;
    int status_ = 0;
    std::optional<uint64_t> contentLength_;
    uint64_t bodyReceived_ = 0;
    State state_ = State::NeedMore;
    const char* failure_ = "";
};

} // namespace Korvalith::QVR::Network
