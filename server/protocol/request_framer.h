// Cuts the byte stream of one connection into requests. A request is one
// JSON document whose top level is an object or an array; its end is found
// by counting brackets outside strings, so a document split across reads is
// joined and two documents in one read are two requests. Bytes before a
// document that cannot start one are returned as one malformed piece. The
// scan keeps its state between reads, so every byte is looked at once.
#pragma once

#include <QByteArray>

#include <cstddef>

namespace Korvalith::QVR {

class RequestFramer {
public:
    enum class Kind {
        NeedMore,  // nothing complete yet
        Document,  // bytes of one complete document (brackets balanced)
        Malformed, // bytes that start no document
        Oversized, // the document being read exceeds the cap: the stream is unusable
    };
    struct Piece {
        Kind kind = Kind::NeedMore;
        QByteArray bytes;
    };

    explicit RequestFramer(size_t maxDocumentBytes);

    void append(const QByteArray& bytes);
    // The next piece; call until it answers NeedMore (or Oversized).
    Piece next();
    // Bytes of a document begun but not finished (white space not counted).
    bool hasPartial() const;
    // Drops what is buffered and starts afresh.
    void clear();

private:
    void skipWhiteSpace();
    // Advances the scan; true when the document's closing bracket was met.
    bool scanDocument();
    Piece take(Kind kind, size_t end);

    size_t maxDocumentBytes_;
    QByteArray buffer_;
    size_t scanned_ = 0; // bytes of the current document already scanned
    size_t depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

} // namespace Korvalith::QVR
