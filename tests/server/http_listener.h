// A loopback HTTP listener for tests and benchmarks: a thread that accepts
// connections, reads each request whole (headers and Content-Length body)
// and answers 200, or, when told to stall, answers nothing and keeps the
// connection open until the listener stops.
#pragma once

#include <atomic>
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
};

class HttpListener {
public:
    explicit HttpListener(bool stall = false);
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

    int socket_ = -1;
    uint16_t port_ = 0;
    bool stall_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<HttpRequest> requests_;
    std::vector<int> stalled_;
    std::thread thread_;
};

} // namespace Korvalith::QVR::testing
