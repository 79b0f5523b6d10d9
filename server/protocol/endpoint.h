// A client app's notification endpoint: what a host text and a port must be
// before a notification is addressed to them.
#pragma once

#include <cstdint>
#include <string>

namespace Korvalith::QVR::Endpoint {

// A host name of letters, digits and hyphens in dot-separated labels (RFC
// 1123, at most 253 bytes), or an IPv4 or IPv6 address literal.
bool isValidHost(const std::string& host);
bool isValidPort(int32_t port);
// "host:port" with an IPv6 literal in brackets, as a URL or an HTTP Host
// header carries it; only for a host and a port that passed the checks
// above.
std::string authority(const std::string& host, int32_t port);

} // namespace Korvalith::QVR::Endpoint
