// The socket addresses of a notification endpoint, found without blocking
// the caller: an address literal at once; a host name by getaddrinfo on a
// thread of the lookup's own, while the caller polls and gives up at its
// deadline. The system's resolver cannot be interrupted, so a thread given
// up on finishes by itself and frees what it holds; a few run at most.
// (glibc's getaddrinfo_a would do the same, but starts its helper threads
// inside the C library, where the thread sanitizer cannot follow them.)
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Korvalith::QVR::Network {

struct SocketAddress {
    sockaddr_storage storage;
    socklen_t length;
};

class AddressLookup {
public:
    enum class State { Pending, Resolved, Failed };

    // Name lookups running at once, over the process.
    static constexpr int kMaxRunning = 8;

    AddressLookup(const std::string& host, int32_t port);
    ~AddressLookup();
    AddressLookup(const AddressLookup&) = delete;
    AddressLookup& operator=(const AddressLookup&) = delete;

    // Where the lookup stands; never waits.
    State poll();
    // In the resolver's order; set once Resolved.
    const std::vector<SocketAddress>& addresses() const { return addresses_; }
    // Why the lookup failed.
    const char* failure() const { return failure_; }

    struct NameLookup;

private:
    State state_ = State::Failed;
    const char* failure_ = "the host name did not resolve";
    std::vector<SocketAddress> addresses_;
    std::shared_ptr<NameLookup> name_; // shared with its thread
};

} // namespace Korvalith::QVR::Network
