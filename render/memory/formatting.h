#pragma once

#include <cstdarg>
#include <cstdio>

namespace korvalith::render {

// The length vsnprintf gives the formatted text, measured on a copy of the
// arguments so that the caller can still format with them; negative when
// the format cannot be measured.
inline int formattedLength(const char* format, va_list arguments) {
    va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    return length;
}

} // namespace korvalith::render
