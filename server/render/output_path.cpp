#include "server/render/output_path.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

namespace Korvalith::QVR::Callbacks {

std::string fileNamePart(const std::string& part) {
    std::string safe = part;
    for (char& c : safe) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '/' || c == '\\') c = '_';
    }
    return safe;
}

std::string outputFileName(const std::string& packageName, const std::string& graphLabel,
                           const std::string& identifier, const std::string& extension) {
    return fileNamePart(packageName) + "_" + fileNamePart(graphLabel) + "_" + fileNamePart(identifier) + extension;
}

std::string outputFilePath(const std::string& folder, const std::string& fileName) { return folder + "/" + fileName; }

bool withinPathLimits(const std::string& folder, const std::string& fileName) {
    if (fileName.size() > NAME_MAX || folder.size() + 1 + fileName.size() >= PATH_MAX) return false;
    size_t start = 0;
    while (start < folder.size()) {
        const size_t end = std::min(folder.find('/', start), folder.size());
        if (end - start > NAME_MAX) return false;
        start = end + 1;
    }
    return true;
}

bool isOutputDepthText(const std::string& bitdepth) {
    return bitdepth == "8" || bitdepth == "16" || bitdepth == "32";
}

uint32_t outputDepthOf(const std::string& bitdepth) {
    errno = 0;
    const long depth = std::strtol(bitdepth.c_str(), nullptr, 10);
    if (errno != 0 || depth < 0 || depth > long(std::numeric_limits<int32_t>::max())) return 0;
    return uint32_t(depth);
}

} // namespace Korvalith::QVR::Callbacks
