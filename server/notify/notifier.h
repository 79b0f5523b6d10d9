// Delivers the notifications to client apps off the render and main
// threads. A thread of its own polls every exchange in flight; each gets one
// deadline from its start (host lookup and connect included) to its last
// byte, so a listener that stalls, drips, never answers or answers garbage
// costs only its own notification. Notifications to one endpoint leave one
// at a time in the order posted; endpoints do not wait for one another.
//
// Posting never waits, and the queue is bounded. A render takes its
// notification's place when it is queued (reserve), so that a render the
// queue has no room for is refused up front rather than its notification
// dropped later. Every notification that is not delivered is logged once,
// as one line naming its endpoint and the reason.
#pragma once

#include "server/notify/http_exchange.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Korvalith::QVR::Network {

class Notifier {
public:
    using Clock = std::chrono::steady_clock;
    // Takes each line logged, from any thread; by default it goes to
    // standard output.
    using Log = std::function<void(const std::string& line)>;

    // Notifications reserved or posted and not yet ended, over all
    // endpoints and for one, and their bytes. One endpoint cannot take the
    // whole queue. No place is reserved once the bytes reach their cap,
    // and a notification posted in a reserved place is never refused for
    // its bytes.
    static constexpr size_t kMaxQueued = 4096;
    static constexpr size_t kMaxQueuedPerEndpoint = 256;
    static constexpr size_t kMaxQueuedBytes = size_t(64) << 20;
    // Exchanges in flight at once (each holds a socket).
    static constexpr size_t kMaxInFlight = 64;

    explicit Notifier(std::chrono::milliseconds deadline, Log log = {});
    // Closes (below).
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Takes a place for one notification to the endpoint, to be posted
    // later; false when there is no room, by count or bytes (or the
    // notifier is closing).
    bool reserve(const std::string& host, int32_t port);
    // Queues a POST of the body to http://host:port/ and returns at once,
    // in a place reserved for the endpoint if there is one. Without one,
    // a notification the queue has no room for is dropped. A host or port
    // that is no valid endpoint sends nothing.
    void post(const std::string& host, int32_t port, std::string body);
    // Stops taking notifications; those queued or in flight get at most
    // one more deadline, then the thread ends. Later calls return at once.
    void close();
    // Waits until nothing is queued or in flight, at most `timeout`.
    bool waitIdle(std::chrono::milliseconds timeout);
    std::chrono::milliseconds deadline() const { return deadline_; }

private:
    using EndpointKey = std::pair<std::string, int32_t>;
    struct Pending {
        EndpointKey endpoint;
        std::string request;
    };
    struct InFlight {
        EndpointKey endpoint;
        size_t bytes;
        std::unique_ptr<HttpExchange> exchange;
        Clock::time_point deadline;
    };

    // With the lock held: why a notification of this many bytes cannot be
    // queued now (in a reserved place, or a new one); null when it can.
    const char* refusal(const EndpointKey& endpoint, size_t bytes, bool reserved) const;
    // With the lock held: whether a reserved place was taken.
    bool takeReserved(const EndpointKey& endpoint);
    void run();
    // Moves what was posted into the per-endpoint queues; tells whether
    // the notifier is closing.
    bool takePosted();
    bool busy(const EndpointKey& endpoint) const;
    void startExchanges(Clock::time_point now);
    // Polls the exchanges in flight (and the wake-up descriptor) until one
    // may have moved, a post arrived or a deadline comes.
    void pollOnce(Clock::time_point until);
    // Advances one exchange on its poll events; true when it has ended
    // (and was logged when it failed).
    bool ended(InFlight& flight, short events, Clock::time_point now);
    // At the close deadline: everything left fails.
    void giveUp();
    // One notification has ended, delivered or not, or a reserved place
    // was given up.
    void release(const EndpointKey& endpoint, size_t bytes);
    void releaseLocked(const EndpointKey& endpoint, size_t bytes);
    void logFailure(const EndpointKey& endpoint, const std::string& why) const;
    void wake();

    const std::chrono::milliseconds deadline_;
    Log log_;
    int wakeFd_ = -1; // eventfd: a post or close for the thread

    // Shared with posting threads.
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<Pending> posted_;
    size_t queued_ = 0;      // posted and not yet ended
    size_t queuedBytes_ = 0; // their request bytes
    std::map<EndpointKey, size_t> queuedTo_;
    std::map<EndpointKey, size_t> reservedTo_; // places not yet posted to
    bool closing_ = false;

    // The thread's own.
    std::map<EndpointKey, std::deque<Pending>> waiting_;
    std::vector<InFlight> inFlight_;
    Clock::time_point closeBy_ = Clock::time_point::max();

    std::thread thread_;
};

} // namespace Korvalith::QVR::Network
