// Builds XML texts for tests (package descriptions, presets): elements with
// attributes in the order given and child elements. Attribute values are
// written with every XML special character as an entity, so any text
// round-trips through a conforming reader.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvalith::testing {

class XmlElement {
public:
    explicit XmlElement(std::string name) : name_(std::move(name)) {}

    XmlElement& attr(const std::string& name, const std::string& value);
    XmlElement& child(XmlElement element);
    // Text written as it is inside the element (for crafted input).
    XmlElement& raw(std::string text);

    std::string str() const;

private:
    void write(std::string& out, int depth) const;

    std::string name_;
    std::vector<std::pair<std::string, std::string>> attributes_;
    std::vector<XmlElement> children_;
    std::string raw_;
};

std::string escapeXmlAttribute(const std::string& value);

} // namespace korvalith::testing
