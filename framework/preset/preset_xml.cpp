// The preset XML text: writing one preset or a list, and reading them back.
#include "framework/preset/preset.h"

#include "framework/desc/graph_desc.h"
#include "framework/xml/bounded_xml.h"
#include "framework/xml/checked_cast.h"
#include "framework/xml/xml_attributes.h"

#include <tinyxml.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace Vantorel {

namespace {

constexpr const char* kFormatVersion = "1.1";

// Encoding covers both kinds of quote, so a value cannot end its own quoted attribute early.
void writeAttribute(std::ostream& out, const char* name, const string& value) {
    const string encoded = Details::encodeToXmlEntities(value);
    out << ' ' << name << "=\"";
    out.write(encoded.data(), std::streamsize(encoded.size()));
    out << '"';
}

// Decimal digits whatever locale the stream carries.
string decimal(size_t value) {
    // Room enough: the largest 64-bit value has 20 digits, and to_chars writes no terminator.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return string(digits, end);
}

void writeAttribute(std::ostream& out, const char* name, unsigned int value) {
    writeAttribute(out, name, decimal(value));
}

// "uid": an unsigned decimal number; blanks and tabs after it are allowed,
// anything else, nothing, or a number beyond 32 bits reads as 0.
unsigned int readUid(const TiXmlElement& element) {
    const char* text = element.Attribute("uid");
    if (text == nullptr) return 0;
    const char* end = text + std::strlen(text);
    unsigned int value = 0;
    // For an unsigned type from_chars skips no leading blanks, takes no sign and reports overflow
    // as an error. So "12" and "12 " give 12, while " 12", "-1", "12a" and "4294967296" give 0.
    const auto [rest, error] = std::from_chars(text, end, value);
    if (error != std::errc()) return 0;
    for (const char* p = rest; p != end; ++p)
        if (*p != ' ' && *p != '\t') return 0;
    return value;
}

// The document lives only for this call, so `read` must copy whatever it keeps from the element.
// It does not run when the text fails to parse or has no such top-level element, which leaves the
// caller's object untouched.
template <typename ReadElement>
bool parseTopLevel(const char* text, const char* name, ReadElement&& read) {
    TiXmlDocument document;
    if (!Details::parseBoundedXml(document, text)) return false;
    const TiXmlElement* element = document.FirstChildElement(name);
    if (element == nullptr) return false;
    read(*element);
    return true;
}

} // namespace

string Details::encodeToXmlEntities(const string& text) {
    string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes of 128 and up are negative and would pass for control
        // characters in a signed comparison. As unsigned values they go through unchanged, so
        // UTF-8 text survives.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte == 0) break;
        switch (c) {
        case '&': encoded += "&amp;"; break;
        case '<': encoded += "&lt;"; break;
        case '>': encoded += "&gt;"; break;
        case '"': encoded += "&quot;"; break;
        case '\'': encoded += "&apos;"; break;
        default:
            if (byte < 32) {
                // The longest reference, such as "&#x0A;" for a line feed, takes 6 characters and
                // a terminator.
                char reference[8];
                std::snprintf(reference, sizeof reference, "&#x%02X;", unsigned(byte));
                encoded += reference;
            } else {
                encoded += c;
            }
        }
    }
    return encoded;
}

std::ostream& operator<<(std::ostream& out, const Preset& preset) {
    out << " <kvxpreset";
    writeAttribute(out, "pkgurl", preset.mPackageUrl);
    writeAttribute(out, "label", preset.mLabel);
    out << " >\n";
    for (const Preset::InputValue& value : preset.mInputValues) {
        out << "  <presetinput";
        writeAttribute(out, "identifier", value.mIdentifier);
        writeAttribute(out, "uid", value.mUid);
        writeAttribute(out, "type", value.mType);
        // The attribute name depends on the type, and Details::parsePreset makes the same choice,
        // so the two must change together.
        writeAttribute(out, value.mType == KorvalithIOType_Image ? "filepath" : "value", value.mValue);
        out << " />\n";
    }
    out << " </kvxpreset>\n";
    return out;
}

std::ostream& operator<<(std::ostream& out, const vector<Preset>& presets) {
    // parsePresets does not rely on this count; it counts the child elements itself.
    out << "<kvxpresets formatversion=\"" << kFormatVersion << "\" count=\"" << decimal(presets.size()) << "\" >\n";
    for (const Preset& preset : presets) out << preset;
    out << "</kvxpresets>\n";
    return out;
}

// Input values are appended to those the preset already holds, and a graph's package URL replaces
// whatever the attribute gave.
void Details::parsePreset(Preset& preset, const TiXmlElement& element, const GraphDesc* graph) {
    getStringAttribute(preset.mPackageUrl, element, "pkgurl");
    if (graph != nullptr) preset.mPackageUrl = graph->mPackageUrl;
    getStringAttribute(preset.mLabel, element, "label");
    getStringAttribute(preset.mDescription, element, "description");
    forEachChild(element, "presetinput", [&](const TiXmlElement& input) {
        Preset::InputValue& value = preset.mInputValues.emplace_back();
        value.mUid = readUid(input);
        if (graph != nullptr) {
            const size_t index = graph->findInput(value.mUid);
            // A UID the graph lacks leaves the type at kNoType and the identifier empty; the entry
            // is kept all the same.
            if (index < graph->mInputsByUid.size() && index < graph->mInputs.size()) {
                value.mType = graph->mInputs[index]->mType;
                value.mIdentifier = graph->mInputs[index]->mIdentifier;
            }
        } else {
            value.mType = unsigned(intAttribute(input, "type", int(Preset::InputValue::kNoType)));
            getStringAttribute(value.mIdentifier, input, "identifier");
        }
        // Read last because the attribute name hangs on the type settled above.
        getStringAttribute(value.mValue, input, value.mType == KorvalithIOType_Image ? "filepath" : "value");
    });
}

void Details::parsePresets(vector<Preset>& presets, const TiXmlElement& element, const GraphDesc* graph) {
    // Reserving once keeps the list from reallocating while the presets are added one by one.
    presets.reserve(presets.size() + countChildren(element, "kvxpreset"));
    forEachChild(element, "kvxpreset",
                 [&](const TiXmlElement& presetElement) { parsePreset(presets.emplace_back(), presetElement, graph); });
}

bool parsePreset(Preset& preset, const char* text) {
    // With no graph given, types and identifiers are taken from the text itself.
    return parseTopLevel(text, "kvxpreset",
                         [&](const TiXmlElement& element) { Details::parsePreset(preset, element, nullptr); });
}

bool parsePresets(vector<Preset>& presets, const char* text) {
    // Presets already in the list do not count, so an empty kvxpresets element gives false.
    const size_t before = presets.size();
    return parseTopLevel(text, "kvxpresets",
                         [&](const TiXmlElement& element) { Details::parsePresets(presets, element, nullptr); }) &&
           presets.size() > before;
}

} // namespace Vantorel
