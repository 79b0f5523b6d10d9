// The framework's texts (strings from its aligned allocator) as the
// server's records hold them.
#pragma once

#include "framework/core/memory.h"

#include <string>

namespace Korvalith::QVR {

inline std::string toStdString(const Vantorel::string& value) { return std::string(value.data(), value.size()); }

} // namespace Korvalith::QVR
