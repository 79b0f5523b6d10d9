// Loading one package file: the file read, the package description made
// through the linker and one graph instance per graph. A load reads only
// its arguments and the file and touches no shared state, so it runs on any
// thread; what it makes is its own until an app takes it.
#pragma once

#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "server/package/package_memory.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Korvalith::QVR {

struct PackageLoad {
    int32_t code = 0; // 0, 7 (not read), 8 (empty), 9 (no graph) or 21 (too large)
    std::shared_ptr<Vantorel::PackageDesc> package;
    Vantorel::vector<std::shared_ptr<Vantorel::GraphInstance>> graphs;
    uint64_t keptBytes = 0; // what the package keeps: assembly, description and files
};

// A file larger than `memoryMiB` (or than packages may be), or one that
// would unpack to more than `memoryMiB`, is refused as too large.
PackageLoad loadPackage(const std::string& file, uint32_t memoryMiB);

uint64_t keptBytesOf(const Vantorel::PackageDesc& package);

} // namespace Korvalith::QVR
