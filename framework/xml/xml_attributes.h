// Small readers of TinyXML elements shared by the description and preset
// readers. Attribute values arrive as TinyXML delivers them: entities
// decoded, UTF-8.
#pragma once

#include "framework/core/memory.h"

#include <tinyxml.h>

namespace Vantorel::Details {

// Sets `value` to the attribute's text when the attribute exists; leaves it
// unchanged otherwise, so a field's constructed value is its default.
void getStringAttribute(string& value, const TiXmlElement& element, const char* name);

// The whole attribute text equals `literal`; false when absent.
bool isAttribute(const TiXmlElement& element, const char* name, const char* literal);

// The attribute read by TinyXML's integer query; `fallback` when absent or
// not a number.
int intAttribute(const TiXmlElement& element, const char* name, int fallback);

// Child elements of that name.
size_t countChildren(const TiXmlElement& parent, const char* name);

// Room for the elements a `count` hint announces, but never for more than
// the elements present.
size_t capacityHint(const TiXmlElement& parent, const char* childName);

// The XMP packet of the element's child "rdf:RDF" printed back to XML text
// (four blanks per level, a line feed after every line); empty without one.
string getXmpPacket(const TiXmlElement& element);

// Every child element of that name, in document order.
template <typename Visit>
void forEachChild(const TiXmlElement& parent, const char* name, Visit&& visit) {
    for (const TiXmlElement* child = parent.FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name))
        visit(*child);
}

} // namespace Vantorel::Details
