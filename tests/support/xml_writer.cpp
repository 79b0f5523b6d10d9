/*
 * Collects a tree of elements by value and serialises it recursively into one string, indenting
 * two spaces per level. Only attribute values are escaped; element names, attribute names and raw
 * text go out unchanged, which lets tests craft malformed input.
 */
#include "tests/support/xml_writer.h"

#include <cstdio>

namespace korvalith::testing {

std::string escapeXmlAttribute(const std::string& value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // The unsigned cast keeps UTF-8 bytes from 128 up out of this branch where char is
            // signed. A newline becomes &#x0A;, since a reader would turn a literal one into a
            // space; six characters and the terminator fit the buffer.
            if (static_cast<unsigned char>(c) < 32) {
                char reference[8];
                std::snprintf(reference, sizeof reference, "&#x%02X;", unsigned(static_cast<unsigned char>(c)));
                out += reference;
            } else {
                out += c;
            }
        }
    }
    return out;
}

XmlElement& XmlElement::attr(const std::string& name, const std::string& value) {
    attributes_.emplace_back(name, value);
    return *this;
}

// Stores its own copy, so later changes to the caller's element don't show up here.
XmlElement& XmlElement::child(XmlElement element) {
    children_.push_back(std::move(element));
    return *this;
}

XmlElement& XmlElement::raw(std::string text) {
    raw_ += std::move(text);
    return *this;
}

std::string XmlElement::str() const {
    std::string out;
    write(out, 0);
    return out;
}

void XmlElement::write(std::string& out, int depth) const {
    out.append(size_t(depth) * 2, ' ');
    out += "<" + name_;
    for (const auto& [name, value] : attributes_) out += " " + name + "=\"" + escapeXmlAttribute(value) + "\"";
    if (children_.empty() && raw_.empty()) {
        out += "/>\n";
        return;
    }
    out += ">\n";
    // Raw text precedes the children whatever the call order, with no indentation or newline
    // added.
    out += raw_;
    for (const XmlElement& child : children_) child.write(out, depth + 1);
    out.append(size_t(depth) * 2, ' ');
    out += "</" + name_ + ">\n";
}

} // namespace korvalith::testing
