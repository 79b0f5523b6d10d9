// The file path of a rendered output: the client's folder, then a file name
// made of the package name, the graph label and the output identifier.
// Those three come from package content and from the client; their bytes
// that could leave the folder or break the name are replaced.
#pragma once

#include <cstdint>
#include <string>

namespace Korvalith::QVR::Callbacks {

// Blanks, path separators, NUL and other control bytes become "_".
std::string fileNamePart(const std::string& part);
// name "_" label "_" identifier extension: one path component.
std::string outputFileName(const std::string& packageName, const std::string& graphLabel,
                           const std::string& identifier, const std::string& extension);
// folder "/" file name: the path a notification reports.
std::string outputFilePath(const std::string& folder, const std::string& fileName);
// Whether the system takes the path: the file name and every component of
// the folder at most NAME_MAX bytes, the whole path shorter than PATH_MAX.
bool withinPathLimits(const std::string& folder, const std::string& fileName);
// Whether the depth text names a depth files are written at: exactly "8",
// "16" or "32". A render request is refused for any other text, even for
// a format that fixes its own depth.
bool isOutputDepthText(const std::string& bitdepth);
// The depth text as a base-10 integer (leading blanks and a sign allowed,
// reading stops at the first other character); 0 when it holds no number
// or one beyond 32 bits, which no format writes.
uint32_t outputDepthOf(const std::string& bitdepth);

} // namespace Korvalith::QVR::Callbacks
