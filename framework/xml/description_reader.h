// The reader of a package's description text (root element kvxdescription):
// graphs with their outputs, inputs, GUI hints and presets. Lenient: beyond
// a well-formed document with the root's asmuid and its graphs element,
// absent or unreadable attributes give defaults and unknown names their
// table's reserved value. PackageDesc::parseXml is its entry point.
#pragma once

#include "framework/desc/graph_desc.h"
#include "framework/desc/input_desc.h"
#include "framework/desc/output_desc.h"

class TiXmlElement;

namespace Vantorel::Details {

void parseOutput(const TiXmlElement& element, OutputDesc& output);

// Null when the input's type has no description (fonts, unknown types).
// The graph's outputs must be committed: the input's altered outputs are
// looked up there and list the input in turn.
InputDescPtr parseInput(const TiXmlElement& element, GraphDesc& graph);

// T: float, int and their Vector2, Vector3 and Vector4.
template <typename T>
InputDescPtr parseInputNumerical(const TiXmlElement& element);

// Empties `uses` and `names`, then appends one channel per channel element
// of the parent's child "channels" to all three lists.
void parseChannels(vector<ChannelFullDesc>& channels, vector<ChannelUse>& uses, vector<string>& names,
                   const TiXmlElement& parent);

} // namespace Vantorel::Details
