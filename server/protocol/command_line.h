// The server's command line. Options are "name=value" words; an unknown
// option, a value that does not parse or a port outside 1-65535 is refused
// with a message, and "--help" asks for the usage text.
#pragma once

#include "server/package/package_memory.h"

#include <cstdint>
#include <string>

namespace Korvalith::QVR::DataIn {

struct Args {
    enum class Outcome { Run, Help, Refused };

    int32_t port = 9999;
    int32_t engine = 0; // 0 CPU, 1 OGL, 2 DX, 3 MTL, 4 VK
    bool listenAll = false; // all addresses instead of loopback only
    // A request not complete this long after its first byte is answered
    // as malformed and dropped.
    int32_t requestTimeoutMs = 1000;
    // A connection that completes no request for this long is closed.
    int32_t idleTimeoutS = 60;
    // One notification's time from connecting to its last byte.
    int32_t notifyTimeoutMs = 2000;
    // The package memory setting (server/package/package_memory.h).
    int32_t packageMemoryMiB = int32_t(kDefaultPackageMemoryMiB);

    // Reads argv[1..]; argv[0], the program path, is skipped. On Refused,
    // `message` says why.
    Outcome initialize(int argc, const char* const* argv, std::string& message);

    static std::string usage(const char* program);
};

} // namespace Korvalith::QVR::DataIn
