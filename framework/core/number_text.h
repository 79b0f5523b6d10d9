// Numbers as text, the way the standard streams read and write them in the
// classic locale: extraction skips leading white space and takes the
// longest prefix that reads as a number; writing uses the default stream
// format (decimal integers, floats with 6 significant digits as %g).
#pragma once

#include "framework/core/math_vector.h"
#include "framework/core/memory.h"

#include <string_view>

namespace Vantorel::Details {

template <typename C>
struct ExtractedNumber {
    // What the extraction stored: the number, 0 when none could be read, the
    // largest value of that sign when out of range.
    C value{};
    bool failed = false; // the stream's fail or bad state afterwards
};

// C: int, unsigned int or float.
template <typename C>
ExtractedNumber<C> extractNumber(std::string_view text);

// C: int or float.
template <typename C>
void appendNumber(string& out, C value);

// The components of a scalar or vector value (ValueTraits) joined by ","
// without blanks, each written as appendNumber writes it.
template <typename T>
string valueAsString(const T& value) {
    using Traits = ValueTraits<T>;
    const auto* components = Traits::components(value);
    string text;
    for (size_t i = 0; i < Traits::count; ++i) {
        if (i != 0) text += ',';
        appendNumber(text, components[i]);
    }
    return text;
}

} // namespace Vantorel::Details
