#include "server/notify/notifier.h"

#include "server/notify/http_message.h"
#include "server/protocol/endpoint.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace Korvalith::QVR::Network {

namespace {

// How often a host lookup in progress is looked at: the resolver's thread
// cannot wake the poll.
constexpr std::chrono::milliseconds kLookupPollInterval{5};

void logToStandardOutput(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

Notifier::Notifier(std::chrono::milliseconds deadline, Log log)
    : deadline_(deadline), log_(log ? std::move(log) : Log(logToStandardOutput)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), thread_([this] { run(); }) {}

Notifier::~Notifier() {
    close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Notifier::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof(one));
}

void Notifier::logFailure(const EndpointKey& endpoint, const std::string& why) const {
    log_("Notification to " + Endpoint::authority(endpoint.first, endpoint.second) + " not delivered: " + why);
}

const char* Notifier::refusal(const EndpointKey& endpoint, size_t bytes, bool reserved) const {
    if (closing_) return "the server is stopping";
    // A reserved place was promised to a render that has been answered
    // "queued": its notification is taken whatever its size. The byte cap
    // holds because reserve takes no place once the bytes have reached it;
    // only notifications already reserved can take them past it.
    if (reserved) return nullptr;
    if (queuedBytes_ + bytes > kMaxQueuedBytes) return "too many notifications are waiting";
    const auto queuedTo = queuedTo_.find(endpoint);
    if (queuedTo != queuedTo_.end() && queuedTo->second >= kMaxQueuedPerEndpoint)
        return "too many notifications to this endpoint are waiting";
    if (queued_ >= kMaxQueued) return "too many notifications are waiting";
    return nullptr;
}

bool Notifier::reserve(const std::string& host, int32_t port) {
    EndpointKey endpoint{host, port};
    const std::lock_guard<std::mutex> lock(mutex_);
    if (queuedBytes_ >= kMaxQueuedBytes || refusal(endpoint, 0, false) != nullptr) return false;
    ++queued_;
    ++queuedTo_[endpoint];
    ++reservedTo_[std::move(endpoint)];
    return true;
}

bool Notifier::takeReserved(const EndpointKey& endpoint) {
    const auto reserved = reservedTo_.find(endpoint);
    if (reserved == reservedTo_.end()) return false;
    if (--reserved->second == 0) reservedTo_.erase(reserved);
    return true;
}

void Notifier::post(const std::string& host, int32_t port, std::string body) {
    EndpointKey endpoint{host, port};
    if (!Endpoint::isValidHost(host) || !Endpoint::isValidPort(port)) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (takeReserved(endpoint)) releaseLocked(endpoint, 0);
        }
        // Not named in the log: the text is no endpoint.
        log_("Notification not delivered: the app's endpoint is not valid");
        return;
    }
    std::string request = postRequest(host, port, body);
    const char* refused = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const bool reserved = takeReserved(endpoint);
        refused = refusal(endpoint, request.size(), reserved);
        if (refused != nullptr) {
            if (reserved) releaseLocked(endpoint, 0);
        } else {
            if (!reserved) {
                ++queued_;
                ++queuedTo_[endpoint];
            }
            queuedBytes_ += request.size();
            posted_.push_back({endpoint, std::move(request)});
        }
    }
    if (refused != nullptr)
        logFailure(endpoint, refused);
    else
        wake();
}

void Notifier::release(const EndpointKey& endpoint, size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked(endpoint, bytes);
}

void Notifier::releaseLocked(const EndpointKey& endpoint, size_t bytes) {
    --queued_;
    queuedBytes_ -= bytes;
    const auto queuedTo = queuedTo_.find(endpoint);
    if (--queuedTo->second == 0) queuedTo_.erase(queuedTo);
    if (queued_ == 0) idle_.notify_all();
}

void Notifier::close() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

bool Notifier::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return queued_ == 0; });
}

void Notifier::run() {
    for (;;) {
        const bool closing = takePosted();
        const Clock::time_point now = Clock::now();
        if (closing && closeBy_ == Clock::time_point::max()) closeBy_ = now + deadline_;
        if (now >= closeBy_) {
            giveUp();
            return;
        }
        startExchanges(now);
        if (closing && inFlight_.empty() && waiting_.empty()) return;
        pollOnce(closeBy_);
    }
}

bool Notifier::takePosted() {
    std::vector<Pending> posted;
    bool closing = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        posted.swap(posted_);
        closing = closing_;
    }
    for (Pending& pending : posted) waiting_[pending.endpoint].push_back(std::move(pending));
    return closing;
}

bool Notifier::busy(const EndpointKey& endpoint) const {
    return std::any_of(inFlight_.begin(), inFlight_.end(),
                       [&](const InFlight& flight) { return flight.endpoint == endpoint; });
}

void Notifier::startExchanges(Clock::time_point now) {
    for (auto queue = waiting_.begin(); queue != waiting_.end();) {
        // An exchange that ends as it starts (a refused connection) lets the
        // next one of its endpoint start at once.
        while (!queue->second.empty() && inFlight_.size() < kMaxInFlight && !busy(queue->first)) {
            Pending pending = std::move(queue->second.front());
            queue->second.pop_front();
            const size_t bytes = pending.request.size();
            InFlight flight{pending.endpoint, bytes,
                            std::make_unique<HttpExchange>(pending.endpoint.first, pending.endpoint.second,
                                                           std::move(pending.request)),
                            now + deadline_};
            if (ended(flight, 0, now))
                release(flight.endpoint, bytes);
            else
                inFlight_.push_back(std::move(flight));
        }
        queue = queue->second.empty() ? waiting_.erase(queue) : std::next(queue);
    }
}

void Notifier::pollOnce(Clock::time_point until) {
    std::vector<pollfd> entries{{wakeFd_, POLLIN, 0}};
    bool lookingUp = false;
    for (const InFlight& flight : inFlight_) {
        entries.push_back(flight.exchange->pollEntry());
        lookingUp = lookingUp || entries.back().fd < 0;
        until = std::min(until, flight.deadline);
    }
    const Clock::time_point now = Clock::now();
    if (lookingUp) until = std::min(until, now + kLookupPollInterval);
    int timeoutMs = -1; // nothing in flight and not closing: until woken
    if (until != Clock::time_point::max())
        timeoutMs = int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    ::poll(entries.data(), entries.size(), timeoutMs);

    if ((entries[0].revents & POLLIN) != 0) {
        uint64_t posts = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &posts, sizeof(posts));
    }
    const Clock::time_point polled = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < inFlight_.size(); ++i) {
        if (ended(inFlight_[i], entries[i + 1].revents, polled)) {
            release(inFlight_[i].endpoint, inFlight_[i].bytes);
            continue;
        }
        if (kept != i) inFlight_[kept] = std::move(inFlight_[i]);
        ++kept;
    }
    inFlight_.erase(inFlight_.begin() + std::ptrdiff_t(kept), inFlight_.end());
}

bool Notifier::ended(InFlight& flight, short events, Clock::time_point now) {
    HttpExchange& exchange = *flight.exchange;
    const HttpExchange::Status status = exchange.advance(events);
    if (status == HttpExchange::Status::Delivered) return true;
    if (status == HttpExchange::Status::Failed) {
        logFailure(flight.endpoint, exchange.failure());
        return true;
    }
    if (now < flight.deadline) return false;
    logFailure(flight.endpoint, "not done within " + std::to_string(deadline_.count()) + " ms (" + exchange.stage() + ")");
    return true;
}

void Notifier::giveUp() {
    for (const InFlight& flight : inFlight_) {
        logFailure(flight.endpoint, std::string("given up at shutdown (") + flight.exchange->stage() + ")");
        release(flight.endpoint, flight.bytes);
    }
    inFlight_.clear();
    for (const auto& [endpoint, queue] : waiting_) {
        for (const Pending& pending : queue) {
            logFailure(endpoint, "given up at shutdown (not started)");
            release(endpoint, pending.request.size());
        }
    }
    waiting_.clear();
}

} // namespace Korvalith::QVR::Network
