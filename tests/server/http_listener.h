// A loopback HTTP listener for tests and benchmarks: a thread that accepts
// connections, reads each request whole (headers and Content-Length body)
// and answers as it is told: 200 at once, or one of the ways a hostile
// listener answers (never, a byte at a time, with a reset, with garbage, or
// with more than any reply needs).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Korvalith::QVR::testing {

struct HttpRequest {
    std::string requestLine;
    std::string headers; // as received, lower case not applied
    std::string body;
    // When the listener had read it whole, before anyone waiting for it
    // was woken.
    std::chrono::steady_clock::time_point arrived;
};

class HttpListener {
public:
    enum class Reply {
        Ok,        // "200 OK" with a short body, then close
        Stall,     // nothing; the connection stays open until the listener stops
        Drip,      // announces a 100000-byte body and sends one byte every 100 ms
        Reset,     // closes with a reset (RST) instead of answering
        Garbage,   // a few bytes that are no HTTP, then close
        Oversized, // announces and sends a body of many megabytes
    };

    explicit HttpListener(Reply reply = Reply::Ok);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    uint16_t port() const { return port_; }
    // Waits up to `timeoutMs` until `count` requests have arrived.
    bool waitFor(size_t count, int timeoutMs);
    std::vector<HttpRequest> requests();

private:
    void serve();
    void handle(int client);
    void answer(int client);
    void drip();

    int socket_ = -1;
    uint16_t port_ = 0;
    Reply reply_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<HttpRequest> requests_;
    std::vector<int> held_; // stalled or dripping connections
    std::chrono::steady_clock::time_point lastDrip_;
    std::thread thread_;
};

} // namespace Korvalith::QVR::testing
