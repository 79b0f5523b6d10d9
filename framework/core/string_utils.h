// Text conversions between UTF-8 (the framework's strings), UTF-16 (the
// linker's entry names) and UCS-4 (string input values for the engine).
// They never fail and never validate: malformed sequences decode by the same
// arithmetic as well-formed ones, and a byte-order mark is a character.
#pragma once

#include "framework/core/memory.h"

#include <cstdint>

namespace Vantorel::Details::StringUtils {

// Code points followed by one 0 element.
vector<uint32_t> utf8ToUcs4(const string& text);
u16string utf8ToUtf16(const string& text);
string utf16ToUtf8(const u16string& text);

} // namespace Vantorel::Details::StringUtils
