// The identity of one client connection, given by the TCP server; apps are
// bound to the connection that registered them.
#pragma once

#include <cstdint>

namespace Korvalith::QVR {

using ConnectionId = uint64_t;

} // namespace Korvalith::QVR
