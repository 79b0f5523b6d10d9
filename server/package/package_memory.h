// The package memory setting, in MiB: what one package may unpack while it
// loads (the linker's option 0), and what the packages of one connection's
// apps may keep in all (their assemblies, descriptions and files).
#pragma once

#include <cstdint>

namespace Korvalith::QVR {

inline constexpr uint32_t kDefaultPackageMemoryMiB = 512;

inline constexpr uint64_t mebibytes(uint32_t count) { return uint64_t(count) << 20; }

} // namespace Korvalith::QVR
