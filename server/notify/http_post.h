// One HTTP POST of a JSON body to a client app, made and waited for on the
// calling thread.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <string>

namespace Korvalith::QVR::Network {

// How long the exchange may go without transferring a byte.
inline constexpr int kTransferTimeoutMs = 200;

// Posts to "http://host:port/" (no proxy) and returns when the exchange
// has ended: answered, failed or timed out. A host or port that is not a
// valid endpoint sends nothing. Nothing is reported or thrown; the reply's
// body is read and dropped.
void send_json_post(const std::string& host, int32_t port, const QByteArray& body);

} // namespace Korvalith::QVR::Network
