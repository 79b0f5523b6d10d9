#pragma once

#include "korvalith/render/qvr_resource_table.h"

#include <cstdint>

namespace korvalith::render {

inline constexpr uint32_t resourceCommitStep = 8192;
inline constexpr uint32_t defaultResourceCapacity = uint32_t{1} << 24;

// Entries the table reserves at its next load: a multiple of 8192 up to
// 2^24 (the default; tests and valgrind runs use fewer). Returns false,
// changing nothing, for any other count.
bool setResourceTableCapacity(uint32_t entries);

} // namespace korvalith::render
