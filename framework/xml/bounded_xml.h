// XML texts from packages and clients are parsed by TinyXML, whose parser,
// printer and destructor recurse once per level of element nesting, which
// a hostile text could use to exhaust the stack; it also looks up attributes
// linearly and reads a few bytes past the end of some unterminated texts.
// Texts therefore go through parseBoundedXml: a linear pre-scan that follows
// TinyXML's own tokenisation step by step refuses texts that are too large,
// too deeply nested or carry too many attributes on one element before
// TinyXML sees them, and TinyXML parses a copy padded with zero bytes.
#pragma once

#include <cstddef>
#include <string_view>

class TiXmlDocument;

namespace Vantorel::Details {

struct XmlLimits {
    size_t maxBytes = size_t(16) << 20;
    size_t maxDepth = 256;
    size_t maxAttributesPerElement = 1024;
};

enum class XmlShape {
    Accepted,
    TooLarge,
    TooDeep,
    TooManyAttributes,
    // TinyXML would stop with an error before the end of what it reads.
    Malformed,
};

struct XmlScan {
    XmlShape shape = XmlShape::Accepted;
    // The deepest element nesting TinyXML reaches on the text (as far as the
    // scan went).
    size_t maxDepth = 0;
};

// Zero bytes after the text that TinyXML may read past its terminator.
inline constexpr size_t kXmlPadding = 16;

// The scan of a zero-terminated text whose terminator is followed by at
// least kXmlPadding zero bytes; `length` is the text's length.
XmlScan scanXmlShape(const char* paddedText, size_t length, const XmlLimits& limits);

// Parses the zero-terminated text into `document` (UTF-8) when the scan
// accepts it. False when the text is null, refused by the scan, or not
// parsed by TinyXML.
bool parseBoundedXml(TiXmlDocument& document, const char* text, const XmlLimits& limits = XmlLimits());

} // namespace Vantorel::Details
