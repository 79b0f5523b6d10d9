/*
 * Maps numeric codes to fixed words and single numbers to one-element float vectors; the two local
 * name tables share a bounds-checked lookup, while the IO type word comes from the framework.
 */
#include "server/reply/data_out.h"

#include "framework/core/io_type.h"

#include <iterator>

namespace Korvalith::QVR::Utils {

namespace {

template <size_t N>
std::string lookUp(const char* const (&table)[N], unsigned int index, const char* fallback) {
    // The index is unsigned, so one comparison covers both ends: with the four GUI type names, 3
    // gives "bool" and 4 gives the fallback.
    return index < N ? table[index] : fallback;
}

} // namespace

std::string kvxIOTypeToString(unsigned int type) { return Vantorel::ioTypeWord(type); }

std::string kvxGuiWidgetToString(unsigned int widget) {
    static constexpr const char* kNames[] = {"NoWidget",    "Slider",   "Angle", "Color",   "Togglebutton",
                                             "Enumbuttons", "Combobox", "Image", "Position"};
    return lookUp(kNames, widget, "internalCount");
}

std::string kvxGuiTypeToString(unsigned int guiType) {
    static constexpr const char* kNames[] = {"image", "integer", "float", "bool"};
    return lookUp(kNames, guiType, "unknown");
}

std::vector<float> valueToVector(float value) { return {value}; }
std::vector<float> valueToVector(int value) { return {float(value)}; }

} // namespace Korvalith::QVR::Utils
