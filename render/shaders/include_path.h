// Where a quoted include may be read from: next to its includer, and never
// outside the directory of the source that started the compile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvalith::render {

// The includer's name up to its last slash or backslash, or "." without one.
std::string includerDirectory(std::string_view includerName);

// A header name that stays below its includer's directory: not empty, not
// absolute (slash, backslash or drive letter first) and without a ".."
// component between any separators.
bool isConfinedHeaderName(std::string_view headerName);

// The canonical form of an existing directory, or nothing.
std::optional<std::string> canonicalDirectory(const std::string& directory);

// Whether `path`, resolved through every symbolic link, names something
// strictly inside `root` (a canonical directory).
bool resolvesInside(const std::string& root, const std::string& path);

} // namespace korvalith::render
