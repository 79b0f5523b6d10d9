/*
 * Finds out whether an X server answers at the display that DISPLAY names, and words the result
 * for start-up and for failed renders. probeXDisplay splits the name, then picks a Unix socket, a
 * TCP address or, for a host it would have to resolve, no test at all. Each socket test ends in
 * connectsWithin, which connects, sends nothing and closes. The outcome travels in a DisplayProbe,
 * whose status decides whether the two message functions return text and whose detail supplies the
 * reason.
 */
#include "server/app/display_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Korvalith::QVR {

namespace {

struct DisplayName {
    std::string host;
    unsigned number = 0;
};

// "[host]:number[.screen]"; nullopt for anything else.
std::optional<DisplayName> parseDisplay(const std::string& text) {
    // The last colon splits the name, so a host that has colons itself stays whole: "::1:0" gives
    // host ::1 and number 0.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    DisplayName name;
    name.host = text.substr(0, colon);
    size_t at = colon + 1;
    const size_t digitsFrom = at;
    // Six digits at most keep the number below 1000000 and far from overflow; a seventh is left
    // unread and fails the check for a dot below.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digitsFrom < 6)
        name.number = name.number * 10 + unsigned(text[at++] - '0');
    if (at == digitsFrom) return std::nullopt;
    if (at < text.size() && text[at] != '.') return std::nullopt;
    return name;
}

// Connects without blocking and waits at most until the deadline; true
// when the connection was accepted.
bool connectsWithin(int family, const sockaddr* address, socklen_t length, std::chrono::milliseconds deadline) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = ::connect(fd, address, length) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        // A connection in progress becomes writable when it ends either way, so SO_ERROR tells
        // success from refusal; at the deadline poll returns 0 and the answer is false.
        connected = ::poll(&wait, 1, int(deadline.count())) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

bool unixSocketAnswers(const std::string& path, bool abstract, std::chrono::milliseconds deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    // Room is needed for one byte besides the path: a leading zero for an abstract name, a closing
    // zero for a file.
    if (path.size() + offset >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // An abstract name is its exact bytes, so the length must not take in trailing zeros. For
    // /tmp/.X11-unix/X0, 17 characters, both forms add 18 to the offset of sun_path: 1 + 17 for
    // the abstract, 17 + 1 for the file.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return connectsWithin(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length, deadline);
}

bool tcpAnswers(const std::string& host, unsigned port, std::chrono::milliseconds deadline) {
    const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, numeric.c_str(), &v4.sin_addr) == 1)
        return connectsWithin(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), deadline);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET6, numeric.c_str(), &v6.sin6_addr) == 1)
        return connectsWithin(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), deadline);
    return false;
}

bool numericHost(const std::string& host) {
    // The larger IPv6 buffer takes the 4 bytes of an IPv4 address as well.
    in6_addr scratch{};
    return host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

} // namespace

DisplayProbe probeXDisplay(const char* display, std::chrono::milliseconds deadline,
                           const std::string& socketDirectory) {
    DisplayProbe probe;
    if (display == nullptr || display[0] == '\0') {
        probe.status = DisplayProbe::Status::Unset;
        return probe;
    }
    const std::string text(display);
    const std::optional<DisplayName> name = parseDisplay(text);
    if (!name) {
        probe.status = DisplayProbe::Status::Unreachable;
        probe.detail = "DISPLAY=\"" + text + "\" is not a display name";
        return probe;
    }
    if (name->host.empty() || name->host == "unix") {
        const std::string path = socketDirectory + "/X" + std::to_string(name->number);
        // The file socket is tried only when the abstract one fails, so together they can take up
        // to twice the deadline.
        const bool answers = unixSocketAnswers(path, true, deadline) || unixSocketAnswers(path, false, deadline);
        probe.status = answers ? DisplayProbe::Status::Reachable : DisplayProbe::Status::Unreachable;
        probe.detail = "DISPLAY=\"" + text + "\": no X server answers at " + path;
        return probe;
    }
    if (!numericHost(name->host)) {
        probe.detail = "DISPLAY=\"" + text + "\"";
        return probe;
    }
    const unsigned port = 6000 + name->number;
    // The limit keeps the port in 16 bits: 59535 gives 65535, while 59536 would give 65536, which
    // the cast in tcpAnswers turns into 0.
    const bool answers = name->number < 59536 && tcpAnswers(name->host, port, deadline);
    probe.status = answers ? DisplayProbe::Status::Reachable : DisplayProbe::Status::Unreachable;
    probe.detail = "DISPLAY=\"" + text + "\": no X server answers at " + name->host + " port " + std::to_string(port);
    return probe;
}

std::string displayWarning(const DisplayProbe& probe) {
    switch (probe.status) {
    case DisplayProbe::Status::Unset:
        return "the OGL engine needs an X display and DISPLAY is not set, so every render will fail; "
               "run the server under a virtual one: xvfb-run -a qvr_server --engine=OGL";
    case DisplayProbe::Status::Unreachable:
        return "the OGL engine needs an X display and " + probe.detail +
               ", so every render will fail; set DISPLAY to a running X server, or run the server under "
               "a virtual one: xvfb-run -a qvr_server --engine=OGL";
    // Reachable and Unknown end here, so a display that was not asked is not reported as missing.
    default: return {};
    }
}

std::string displayHint(const DisplayProbe& probe) {
    switch (probe.status) {
    case DisplayProbe::Status::Unset:
        return "the OGL engine has no X display (DISPLAY is not set); run the server under xvfb-run -a";
    case DisplayProbe::Status::Unreachable:
        return "the OGL engine has no X display (" + probe.detail + "); run the server under xvfb-run -a";
    default: return {};
    }
}

} // namespace Korvalith::QVR
