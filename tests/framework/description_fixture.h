// Description texts for the framework tests, written with the test-side XML
// writer: one that uses every element and attribute of the format, and the
// small pieces other tests assemble.
#pragma once

#include "tests/support/xml_writer.h"

#include <initializer_list>
#include <string>

namespace Vantorel::fixtures {

using korvalith::testing::XmlElement;

XmlElement channel(const std::string& components, const std::string& names, const std::string& colorSpace);
XmlElement channels(std::initializer_list<XmlElement> list);
XmlElement xmp(const std::string& title);
// A kvxdescription root with asmuid and the graphs.
XmlElement description(std::initializer_list<XmlElement> graphs, const std::string& asmuid = "42");
// A graph with one image output (UID 1) and the inputs.
XmlElement simpleGraph(const std::string& label, std::initializer_list<XmlElement> inputs = {});

// An input element with its type, identifier, altered outputs (a
// comma-separated list) and, when not empty, its default.
XmlElement inputElement(unsigned int uid, int type, const std::string& identifier, const std::string& alters,
                        const std::string& defaultValue = "");

// Every element and attribute of the description format (asmuid 42): graph
// "Material" with image output 1, integer output 2 and float output 3,
// inputs 10 (float, slider), 11 (float3, colour), 12 (image), 13 (string),
// 14 (font, skipped), 15 ("$outputsize", integer3, combo box), 16
// (integer4, no GUI), a preset, groups and XMP packets; a graph without
// outputs; graph "Second"; global inputs.
std::string fullDescription();

} // namespace Vantorel::fixtures
