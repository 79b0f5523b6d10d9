#include "framework/xml/bounded_xml.h"

#include "framework/core/memory.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>

namespace Vantorel::Details {

namespace {

using Cursor = const unsigned char*;

// The scan walks the text exactly as TinyXML's parser does in UTF-8 mode:
// the same white-space rules (byte-order marks included), the same
// multi-byte steps through text, the same entity skips and the same places
// where it gives up. Where TinyXML's walk recurses into an element, the scan
// keeps a depth count instead. A cursor of null is TinyXML's error.
class ShapeScanner {
public:
    ShapeScanner(Cursor text, size_t length, const XmlLimits& limits)
        : text_(text), end_(text + length), limits_(limits) {}

    XmlScan run();

private:
    static bool isWhite(unsigned char c) { return c != 0 && (std::isspace(c) || c == '\n' || c == '\r'); }
    static bool isAlpha(unsigned char c) { return c < 127 ? std::isalpha(c) != 0 : true; }
    static bool isAlphaNum(unsigned char c) { return c < 127 ? std::isalnum(c) != 0 : true; }
    static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
    static bool isHexDigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    static bool isNameByte(unsigned char c) { return isAlphaNum(c) || c == '_' || c == '-' || c == '.' || c == ':'; }

    static Cursor skipWhite(Cursor p);
    static bool startsWith(Cursor p, const char* tag, bool ignoreCase = false);
    static Cursor readName(Cursor p);
    static Cursor getChar(Cursor p);
    static Cursor getEntity(Cursor p);
    static Cursor readText(Cursor p, const char* endTag, bool trimWhiteSpace);
    static Cursor parseText(Cursor p);
    static Cursor parseCdata(Cursor p);
    static Cursor parseComment(Cursor p);
    static Cursor parseUnknown(Cursor p);
    static Cursor parseAttribute(Cursor p);
    static Cursor parseDeclaration(Cursor p);

    // A node other than an element, at p (a '<'); null when TinyXML would
    // fail. Sets `element` instead when the node is an element.
    static Cursor parseLeafNode(Cursor p, bool& element);
    // An element's start tag; on success `name` is its name and `open` tells
    // whether content follows (false for "/>").
    Cursor parseStartTag(Cursor p, std::string_view& name, bool& open);
    // A whole element with everything inside it.
    Cursor parseElement(Cursor p);
    Cursor refuse(XmlShape shape) {
        if (result_.shape == XmlShape::Accepted) result_.shape = shape;
        return nullptr;
    }
    // A cursor past the padding would mean the walk left the text: never
    // expected, refused all the same.
    bool outside(Cursor p) const { return p != nullptr && p > end_ + kXmlPadding / 2; }

    Cursor text_;
    Cursor end_;
    XmlLimits limits_;
    XmlScan result_;
};

Cursor ShapeScanner::skipWhite(Cursor p) {
    if (p == nullptr || *p == 0) return nullptr;
    while (*p != 0) {
        if (p[0] == 0xEF && ((p[1] == 0xBB && p[2] == 0xBF) || (p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)))) {
            p += 3;
            continue;
        }
        if (!isWhite(*p)) break;
        ++p;
    }
    return p;
}

bool ShapeScanner::startsWith(Cursor p, const char* tag, bool ignoreCase) {
    if (p == nullptr || *p == 0) return false;
    auto fold = [ignoreCase](unsigned char c) { return ignoreCase && c < 128 ? std::tolower(c) : int(c); };
    while (*p != 0 && *tag != 0 && fold(*p) == fold(static_cast<unsigned char>(*tag))) {
        ++p;
        ++tag;
    }
    return *tag == 0;
}

Cursor ShapeScanner::readName(Cursor p) {
    if (p == nullptr || *p == 0 || !(isAlpha(*p) || *p == '_')) return nullptr;
    while (*p != 0 && isNameByte(*p)) ++p;
    return p;
}

Cursor ShapeScanner::getChar(Cursor p) {
    // TinyXML's table of UTF-8 sequence lengths by lead byte; the bytes of a
    // sequence are stepped over whatever they are.
    const unsigned char lead = *p;
    const int length = lead >= 0xF5 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (length > 1) return p + length;
    return lead == '&' ? getEntity(p) : p + 1;
}

Cursor ShapeScanner::getEntity(Cursor p) {
    if (p[1] == '#' && p[2] != 0) {
        const bool hex = p[2] == 'x';
        if (hex && p[3] == 0) return nullptr;
        // A character reference reaches to the next ';', however far, and
        // holds only digits between its last 'x' (or the '#') and that ';'.
        const char* semicolon = std::strchr(reinterpret_cast<const char*>(p + (hex ? 3 : 2)), ';');
        if (semicolon == nullptr) return nullptr;
        const Cursor end = reinterpret_cast<Cursor>(semicolon);
        for (Cursor q = end - 1; *q != (hex ? 'x' : '#'); --q)
            if (!(hex ? isHexDigit(*q) : isDigit(*q))) return nullptr;
        return end + 1;
    }
    for (const char* entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
        const size_t length = std::strlen(entity);
        if (std::strncmp(entity, reinterpret_cast<const char*>(p), length) == 0) return p + length;
    }
    return p + 1;
}

Cursor ShapeScanner::readText(Cursor p, const char* endTag, bool trimWhiteSpace) {
    if (!trimWhiteSpace || !TiXmlBase::IsWhiteSpaceCondensed()) {
        while (p != nullptr && *p != 0 && !startsWith(p, endTag)) p = getChar(p);
    } else {
        p = skipWhite(p);
        while (p != nullptr && *p != 0 && !startsWith(p, endTag)) p = isWhite(*p) ? p + 1 : getChar(p);
    }
    return p != nullptr ? p + std::strlen(endTag) : nullptr;
}

Cursor ShapeScanner::parseText(Cursor p) {
    p = readText(p, "<", true);
    return p != nullptr ? p - 1 : nullptr;
}

Cursor ShapeScanner::parseCdata(Cursor p) {
    p += std::strlen("<![CDATA[");
    while (*p != 0 && !startsWith(p, "]]>")) ++p;
    return readText(p, "]]>", false);
}

Cursor ShapeScanner::parseComment(Cursor p) {
    p += std::strlen("<!--");
    while (*p != 0 && !startsWith(p, "-->")) ++p;
    return p + std::strlen("-->");
}

Cursor ShapeScanner::parseUnknown(Cursor p) {
    ++p;
    while (*p != 0 && *p != '>') ++p;
    return *p == '>' ? p + 1 : p;
}

Cursor ShapeScanner::parseAttribute(Cursor p) {
    p = skipWhite(p);
    if (p == nullptr) return nullptr;
    p = readName(p);
    if (p == nullptr || *p == 0) return nullptr;
    p = skipWhite(p);
    if (p == nullptr || *p != '=') return nullptr;
    p = skipWhite(p + 1);
    if (p == nullptr || *p == 0) return nullptr;
    if (*p == '\'') return readText(p + 1, "'", false);
    if (*p == '"') return readText(p + 1, "\"", false);
    while (*p != 0 && !isWhite(*p) && *p != '/' && *p != '>') {
        if (*p == '\'' || *p == '"') return nullptr;
        ++p;
    }
    return p;
}

Cursor ShapeScanner::parseDeclaration(Cursor p) {
    p += std::strlen("<?xml");
    while (p != nullptr && *p != 0) {
        if (*p == '>') return p + 1;
        p = skipWhite(p);
        if (startsWith(p, "version", true) || startsWith(p, "encoding", true) || startsWith(p, "standalone", true)) {
            p = parseAttribute(p);
        } else {
            while (*p != 0 && *p != '>' && !isWhite(*p)) ++p;
        }
    }
    return nullptr;
}

Cursor ShapeScanner::parseLeafNode(Cursor p, bool& element) {
    element = false;
    if (startsWith(p, "<?xml", true)) return parseDeclaration(p);
    if (startsWith(p, "<!--")) return parseComment(p);
    if (startsWith(p, "<![CDATA[")) return parseCdata(p);
    if (startsWith(p, "<!")) return parseUnknown(p);
    if (isAlpha(p[1]) || p[1] == '_') {
        element = true;
        return p;
    }
    return parseUnknown(p);
}

Cursor ShapeScanner::parseStartTag(Cursor p, std::string_view& name, bool& open) {
    const Cursor start = skipWhite(p + 1);
    p = readName(start);
    if (p == nullptr || *p == 0) return nullptr;
    name = std::string_view(reinterpret_cast<const char*>(start), size_t(p - start));
    size_t attributes = 0;
    for (;;) {
        p = skipWhite(p);
        if (p == nullptr) return nullptr;
        if (*p == '/') {
            if (p[1] != '>') return nullptr;
            open = false;
            return p + 2;
        }
        if (*p == '>') {
            open = true;
            return p + 1;
        }
        // TinyXML checks each new attribute against every earlier one.
        if (++attributes > limits_.maxAttributesPerElement) return refuse(XmlShape::TooManyAttributes);
        p = parseAttribute(p);
        if (p == nullptr || *p == 0) return nullptr;
    }
}

Cursor ShapeScanner::parseElement(Cursor p) {
    vector<std::string_view> open; // names of the elements whose content is being read
    std::string_view name;
    bool descend = false;
    for (;;) {
        // An element at the current nesting: one more level of TinyXML's walk.
        if (open.size() == limits_.maxDepth) return refuse(XmlShape::TooDeep);
        if (open.size() + 1 > result_.maxDepth) result_.maxDepth = open.size() + 1;
        p = parseStartTag(p, name, descend);
        if (p == nullptr) return nullptr;
        if (descend) {
            open.push_back(name);
            p = skipWhite(p);
        } else if (open.empty()) {
            return p;
        } else {
            p = skipWhite(p);
        }
        // The content of the innermost open element, up to its end tag or
        // the start of a child element.
        for (;;) {
            if (p == nullptr || *p == 0 || outside(p)) return nullptr;
            if (*p != '<') {
                p = parseText(p);
            } else if (startsWith(p, "</")) {
                // Only the exact end tag "</name>" closes the element.
                const std::string_view current = open.back();
                if (std::strncmp(reinterpret_cast<const char*>(p + 2), current.data(), current.size()) != 0 ||
                    p[2 + current.size()] != '>')
                    return nullptr;
                p += current.size() + 3;
                open.pop_back();
                if (open.empty()) return p;
            } else {
                bool element = false;
                p = parseLeafNode(p, element);
                if (element) break;
            }
            p = skipWhite(p);
        }
    }
}

XmlScan ShapeScanner::run() {
    if (size_t(end_ - text_) > limits_.maxBytes) {
        refuse(XmlShape::TooLarge);
        return result_;
    }
    Cursor p = skipWhite(text_);
    while (p != nullptr && *p != 0) {
        // TinyXML ends the document quietly at anything but a node.
        if (*p != '<') break;
        bool element = false;
        const bool declaration = startsWith(p, "<?xml", true);
        p = parseLeafNode(p, element);
        if (element) p = parseElement(p);
        // A declaration it cannot read ends TinyXML's document without an
        // error; nothing after it is parsed.
        if (p == nullptr && declaration) break;
        if (p == nullptr || outside(p)) {
            refuse(XmlShape::Malformed);
            break;
        }
        p = skipWhite(p);
    }
    return result_;
}

} // namespace

XmlScan scanXmlShape(const char* paddedText, size_t length, const XmlLimits& limits) {
    return ShapeScanner(reinterpret_cast<Cursor>(paddedText), length, limits).run();
}

bool parseBoundedXml(TiXmlDocument& document, const char* text, const XmlLimits& limits) {
    if (text == nullptr) return false;
    const size_t length = std::strlen(text);
    if (length > limits.maxBytes) return false;
    vector<char> padded(length + 1 + kXmlPadding, '\0');
    std::memcpy(padded.data(), text, length);
    if (scanXmlShape(padded.data(), length, limits).shape != XmlShape::Accepted) return false;
    // UTF-8 throughout, so that white space (byte-order marks included) and
    // character references read the same everywhere in the text.
    document.Parse(padded.data(), nullptr, TIXML_ENCODING_UTF8);
    return !document.Error();
}

} // namespace Vantorel::Details
