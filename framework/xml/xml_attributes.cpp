/*
 * Thin helpers that turn TinyXML's attribute and child lookups into values with defaults, so that
 * readers need not test for null. capacityHint builds on intAttribute and countChildren.
 */
#include "framework/xml/xml_attributes.h"

#include <algorithm>
#include <cstring>

namespace Vantorel::Details {

void getStringAttribute(string& value, const TiXmlElement& element, const char* name) {
    if (const char* text = element.Attribute(name)) value = text;
}

bool isAttribute(const TiXmlElement& element, const char* name, const char* literal) {
    const char* text = element.Attribute(name);
    return text != nullptr && std::strcmp(text, literal) == 0;
}

int intAttribute(const TiXmlElement& element, const char* name, int fallback) {
    int value = fallback;
    // The query writes to `value` on success alone, so the fallback survives an absent or
    // unreadable number.
    element.QueryIntAttribute(name, &value);
    return value;
}

size_t countChildren(const TiXmlElement& parent, const char* name) {
    size_t count = 0;
    forEachChild(parent, name, [&](const TiXmlElement&) { ++count; });
    return count;
}

size_t capacityHint(const TiXmlElement& parent, const char* childName) {
    const int announced = intAttribute(parent, "count", 0);
    // A count of 1000000 over three children reserves 3; a count of 2 over five reserves 2.
    return announced <= 0 ? 0 : std::min(size_t(announced), countChildren(parent, childName));
}

string getXmpPacket(const TiXmlElement& element) {
    const TiXmlElement* packet = element.FirstChildElement("rdf:RDF");
    if (packet == nullptr) return string();
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    packet->Accept(&printer);
    return string(printer.CStr(), printer.Size());
}

} // namespace Vantorel::Details
