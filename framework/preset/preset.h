// Presets: named sets of input values of one graph. Captured from a graph
// instance, applied to one, and written and read as XML text (format "1.1").
#pragma once

#include "framework/core/memory.h"

#include <ostream>

class TiXmlElement;

namespace Vantorel {

class GraphDesc;
class GraphInstance;

class Preset {
public:
    enum ApplyMode {
        Apply_Reset = 0, // inputs the preset does not set go back to their defaults (images excepted)
        Apply_Merge = 1, // inputs the preset does not set keep their values
    };

    struct InputValue {
        static constexpr unsigned int kNoType = 0xFFFF;

        unsigned int mUid = 0;
        string mIdentifier;
        unsigned int mType = kNoType; // KorvalithIOType
        // Numerical inputs: their text form; strings: the string; images: a
        // file path.
        string mValue;
    };

    // Appends the instance's non-default inputs and takes the graph's
    // package URL; the label, description and earlier values stay.
    void fill(const GraphInstance& instance);
    // True when at least one value reached an input (also one whose text the
    // input refused).
    bool apply(GraphInstance& instance, ApplyMode mode) const;

    string mPackageUrl;
    string mLabel;
    string mDescription;
    vector<InputValue> mInputValues;
};

// The XML text of one preset (a kvxpreset element) or of a list (a
// kvxpresets element). Every attribute value is entity-encoded.
std::ostream& operator<<(std::ostream& out, const Preset& preset);
std::ostream& operator<<(std::ostream& out, const vector<Preset>& presets);

// Reads the first top-level kvxpreset element of the text; false, with the
// preset unchanged, when the text does not parse or has none.
bool parsePreset(Preset& preset, const char* text);
// Appends the presets of the first top-level kvxpresets element; true when
// the list grew.
bool parsePresets(vector<Preset>& presets, const char* text);

namespace Details {

// The element forms. With a graph description, the package URL and each
// value's type and identifier come from the graph.
void parsePreset(Preset& preset, const TiXmlElement& element, const GraphDesc* graph);
void parsePresets(vector<Preset>& presets, const TiXmlElement& element, const GraphDesc* graph);

// "&", "<", ">", the two quotes and the bytes 0 to 31 as entities, up to the
// text's first zero byte.
string encodeToXmlEntities(const string& text);

} // namespace Details

} // namespace Vantorel
