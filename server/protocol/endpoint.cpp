/*
 * Checks a host text and a port, and joins the two into one address text. A host passes either as
 * a dotted name or as an IPv6 literal, and the colon tells the two apart in both checking and
 * joining.
 */
#include "server/protocol/endpoint.h"

#include <QHostAddress>
#include <QString>

namespace Korvalith::QVR::Endpoint {

namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;

bool isLabelByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isHostName(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostName) return false;
    size_t labelStart = 0;
    // Runs one step past the last character, so the end of the text closes the final label just as
    // a dot does.
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') {
            if (!isLabelByte(host[i])) return false;
            continue;
        }
        const size_t length = i - labelStart;
        // Refusing an empty label first keeps host[i - 1] in range below. It also refuses "a..b"
        // and a trailing dot.
        if (length == 0 || length > kMaxLabel) return false;
        if (host[labelStart] == '-' || host[i - 1] == '-') return false;
        labelStart = i + 1;
    }
    return true;
}

bool isIpv6Literal(const std::string& host) {
    QHostAddress address;
    return host.find(':') != std::string::npos && address.setAddress(QString::fromStdString(host)) &&
           address.protocol() == QAbstractSocket::IPv6Protocol && host.find('%') == std::string::npos;
}

} // namespace

bool isValidHost(const std::string& host) { return isHostName(host) || isIpv6Literal(host); }

bool isValidPort(int32_t port) { return port >= 1 && port <= 65535; }

std::string authority(const std::string& host, int32_t port) {
    const bool bracketed = host.find(':') != std::string::npos;
    // For example, "::1" and 9999 give "[::1]:9999".
    return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace Korvalith::QVR::Endpoint
