/*
 * Turns a host and port into socket addresses without making the caller wait for a name lookup.
 * Numeric hosts are settled in the constructor; names go to a detached thread that leaves its
 * result in a mutex-guarded block shared with the object. The caller polls until that result is
 * moved out, and a process-wide counter limits how many such threads run.
 */
#include "server/notify/address_lookup.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace Korvalith::QVR::Network {

namespace {

// A name seldom resolves to more; the first ones are tried in order.
constexpr size_t kMaxAddresses = 8;

// Name lookups whose thread still runs, given up on or not.
std::atomic<int> runningLookups{0};

addrinfo hintsWith(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

std::vector<SocketAddress> addressesOf(const addrinfo* list) {
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = list; entry != nullptr && addresses.size() < kMaxAddresses; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address{};
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

// getaddrinfo with the hints; empty when it fails.
std::vector<SocketAddress> resolve(const std::string& host, const std::string& service, int flags) {
    const addrinfo hints = hintsWith(flags);
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return {};
    std::vector<SocketAddress> addresses = addressesOf(list);
    freeaddrinfo(list);
    return addresses;
}

} // namespace

// Owned jointly by the lookup object and its thread, so the object may be destroyed while
// getaddrinfo still blocks.
struct AddressLookup::NameLookup {
    std::mutex mutex;
    bool done = false;
    std::vector<SocketAddress> addresses;
};

AddressLookup::AddressLookup(const std::string& host, int32_t port) {
    const std::string service = std::to_string(port);
    addresses_ = resolve(host, service, AI_NUMERICHOST | AI_NUMERICSERV);
    if (!addresses_.empty()) {
        state_ = State::Resolved;
        return;
    }
    // fetch_add returns the count before this lookup, so one that finds kMaxRunning already there
    // gives its place back.
    if (runningLookups.fetch_add(1) >= kMaxRunning) {
        --runningLookups;
        failure_ = "too many host lookups are running";
        return;
    }
    name_ = std::make_shared<NameLookup>();
    try {
        std::thread([lookup = name_, host, service] {
            std::vector<SocketAddress> addresses = resolve(host, service, AI_NUMERICSERV);
            {
                const std::lock_guard<std::mutex> lock(lookup->mutex);
                lookup->addresses = std::move(addresses);
                lookup->done = true;
            }
            --runningLookups;
        }).detach();
        state_ = State::Pending;
    } catch (const std::system_error&) {
        // The thread never started, so its own decrement will not happen.
        --runningLookups;
        name_.reset();
        failure_ = "no thread for the host lookup";
    }
}

AddressLookup::~AddressLookup() = default;

AddressLookup::State AddressLookup::poll() {
    if (state_ != State::Pending) return state_;
    {
        const std::lock_guard<std::mutex> lock(name_->mutex);
        if (!name_->done) return state_;
        addresses_ = std::move(name_->addresses);
    }
    // Released after the lock's block ends, since this may be the last reference and would destroy
    // the mutex.
    name_.reset();
    state_ = addresses_.empty() ? State::Failed : State::Resolved;
    return state_;
}

} // namespace Korvalith::QVR::Network
