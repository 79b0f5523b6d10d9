// The backend's part of filling the kernel tables: every kind except the
// shared kinds 21-23 gets its slots written here.
#pragma once

#include <cstdint>

namespace korvalith::engine {

void fillBackendImageKernels(uint32_t cpuFeatures);

} // namespace korvalith::engine
