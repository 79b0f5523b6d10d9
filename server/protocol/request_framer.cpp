/*
 * Buffers incoming bytes and hands them out piece by piece. Each call to next() trims leading
 * white space, then either cuts off bytes that open no document or resumes the bracket scan where
 * it stopped. The scan fields all describe the document at the front of the buffer, so take() and
 * clear() reset them together whenever that front changes.
 */
#include "server/protocol/request_framer.h"

namespace Korvalith::QVR {

namespace {

bool isJsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool opensDocument(char c) { return c == '{' || c == '['; }

} // namespace

RequestFramer::RequestFramer(size_t maxDocumentBytes) : maxDocumentBytes_(maxDocumentBytes) {}

void RequestFramer::append(const QByteArray& bytes) { buffer_.append(bytes); }

void RequestFramer::clear() {
    buffer_.clear();
    scanned_ = 0;
    depth_ = 0;
    inString_ = false;
    escaped_ = false;
}

bool RequestFramer::hasPartial() const { return !buffer_.isEmpty(); }

void RequestFramer::skipWhiteSpace() {
    // Removing bytes now would shift the buffer under scanned_.
    if (scanned_ != 0) return; // inside a document
    int first = 0;
    while (first < buffer_.size() && isJsonWhiteSpace(buffer_[first])) ++first;
    buffer_.remove(0, first);
}

bool RequestFramer::scanDocument() {
    const size_t size = size_t(buffer_.size());
    const char* bytes = buffer_.constData();
    for (; scanned_ < size; ++scanned_) {
        const char c = bytes[scanned_];
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
        } else if (c == '"') {
            inString_ = true;
        } else if (opensDocument(c)) {
            ++depth_;
        } else if (c == '}' || c == ']') {
            // The scan starts on an opening bracket, so depth_ is at least 1 here and cannot wrap
            // below zero.
            if (--depth_ == 0) {
                // Steps past the closing bracket so that scanned_ is the document's length:
                // {"a":"}"} gives 9, its quoted brace not counted.
                ++scanned_;
                return true;
            }
        }
    }
    return false;
}

RequestFramer::Piece RequestFramer::take(Kind kind, size_t end) {
    Piece piece{kind, buffer_.left(int(end))};
    buffer_.remove(0, int(end));
    scanned_ = 0;
    depth_ = 0;
    inString_ = false;
    escaped_ = false;
    return piece;
}

RequestFramer::Piece RequestFramer::next() {
    skipWhiteSpace();
    if (buffer_.isEmpty()) return {};
    if (scanned_ == 0 && !opensDocument(buffer_[0])) {
        // Up to the next byte that could open a document.
        int end = 1;
        while (end < buffer_.size() && !opensDocument(buffer_[end])) ++end;
        // From xy {"a":1} this takes the first three bytes, and the next call finds the document.
        return take(Kind::Malformed, size_t(end));
    }
    const bool complete = scanDocument();
    // Tested before completeness, so a finished document over the cap is refused too; one of
    // exactly the cap passes.
    if (scanned_ > maxDocumentBytes_) {
        clear();
        return {Kind::Oversized, {}};
    }
    return complete ? take(Kind::Document, scanned_) : Piece{};
}

} // namespace Korvalith::QVR
