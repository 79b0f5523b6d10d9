#include "server/notify/http_message.h"

#include "server/protocol/endpoint.h"

#include <charconv>

namespace Korvalith::QVR::Network {

namespace {

constexpr std::string_view kStatusPrefix = "HTTP/1.";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A whole decimal number, nothing else.
template <typename Number>
bool parseDecimal(std::string_view text, Number& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// "HTTP/1.x NNN[ reason]": the status code, 0 when the line is not one.
int statusOf(std::string_view line) {
    if (line.size() < kStatusPrefix.size() + 5 || line.substr(0, kStatusPrefix.size()) != kStatusPrefix) return 0;
    line.remove_prefix(kStatusPrefix.size());
    if (line[0] < '0' || line[0] > '9' || line[1] != ' ') return 0;
    int status = 0;
    if (!parseDecimal(line.substr(2, 3), status) || status < 100 || status > 599) return 0;
    return line.size() == 5 || line[5] == ' ' ? status : 0;
}

// Replies that end with their head whatever they announce.
bool hasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

} // namespace

std::string postRequest(const std::string& host, int32_t port, std::string_view body) {
    std::string request = "POST / HTTP/1.1\r\nHost: " + Endpoint::authority(host, port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n";
    request.append(body);
    return request;
}

ReplyReader::ReplyReader(size_t maxBytes) : maxBytes_(maxBytes) {}

ReplyReader::State ReplyReader::fail(const char* why) {
    failure_ = why;
    return state_ = State::Failed;
}

ReplyReader::State ReplyReader::append(std::string_view bytes) {
    if (state_ != State::NeedMore) return state_;
    received_ += bytes.size();
    if (received_ > maxBytes_) return fail("the reply is larger than allowed");
    if (headComplete_) {
        bodyReceived_ += bytes.size();
    } else {
        head_.append(bytes);
        if (readHead() != State::NeedMore) return state_;
    }
    if (headComplete_ && contentLength_ && bodyReceived_ >= *contentLength_) state_ = State::Complete;
    return state_;
}

ReplyReader::State ReplyReader::readHead() {
    const size_t checked = std::min(head_.size(), kStatusPrefix.size());
    if (std::string_view(head_).substr(0, checked) != kStatusPrefix.substr(0, checked))
        return fail("the reply is not HTTP");
    // Each byte is scanned once however the head arrives in pieces.
    const size_t end = head_.find(kHeadEnd, headScanned_);
    if (end == std::string::npos) {
        headScanned_ = head_.size() < kHeadEnd.size() ? 0 : head_.size() - (kHeadEnd.size() - 1);
        return state_;
    }
    bodyReceived_ = head_.size() - (end + kHeadEnd.size());
    head_.resize(end + kHeadEnd.size());
    headComplete_ = true;
    return parseHead(std::string_view(head_).substr(0, end));
}

ReplyReader::State ReplyReader::parseHead(std::string_view head) {
    size_t lineEnd = head.find(kLineEnd);
    status_ = statusOf(head.substr(0, lineEnd));
    if (status_ == 0) return fail("the reply is not HTTP");
    while (lineEnd != std::string_view::npos) {
        const size_t start = lineEnd + kLineEnd.size();
        lineEnd = head.find(kLineEnd, start);
        const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("the reply is not HTTP");
        if (!equalsIgnoringCase(line.substr(0, colon), "Content-Length")) continue;
        uint64_t length = 0;
        if (!parseDecimal(trimmed(line.substr(colon + 1)), length) || (contentLength_ && *contentLength_ != length))
            return fail("the reply is not HTTP");
        contentLength_ = length;
    }
    if (hasNoBody(status_)) contentLength_ = 0;
    return state_;
}

ReplyReader::State ReplyReader::finish() {
    if (state_ != State::NeedMore) return state_;
    if (received_ == 0) return fail("the listener closed the connection without a reply");
    if (!headComplete_ || contentLength_) return fail("the reply ended early");
    return state_ = State::Complete;
}

} // namespace Korvalith::QVR::Network
