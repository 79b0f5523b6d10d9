/*
 * Checks include paths in two stages: first by the header name's spelling alone, without touching
 * the disk, then by asking realpath where a path really leads. The second stage compares canonical
 * text, so the root has to come from canonicalDirectory. A path that cannot be resolved, such as a
 * missing file, counts as outside.
 */
#include "render/shaders/include_path.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace korvalith::render {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::optional<std::string> canonical(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so free has to release it.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

} // namespace

std::string includerDirectory(std::string_view includerName) {
    const size_t last = includerName.find_last_of("/\\");
    if (last == std::string_view::npos)
        return ".";
    return std::string(includerName.substr(0, last));
}

bool isConfinedHeaderName(std::string_view headerName) {
    if (headerName.empty() || isSeparator(headerName.front()))
        return false;
    if (headerName.size() >= 2 && headerName[1] == ':')
        return false;
    size_t start = 0;
    while (start <= headerName.size()) {
        size_t end = start;
        while (end < headerName.size() && !isSeparator(headerName[end]))
            ++end;
        if (headerName.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> canonicalDirectory(const std::string& directory) { return canonical(directory); }

bool resolvesInside(const std::string& root, const std::string& path) {
    const std::optional<std::string> resolved = canonical(path);
    if (!resolved)
        return false;
    // The closing slash keeps root /a/b from matching /a/bc; "/" already ends in one, and "//"
    // would match no canonical path.
    const std::string prefix = root == "/" ? root : root + "/";
    return resolved->size() > prefix.size() && resolved->compare(0, prefix.size(), prefix) == 0;
}

} // namespace korvalith::render
