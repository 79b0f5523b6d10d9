// The renderer's settings, given to the renderer's constructor and to
// setOptions, which pass them on to the engine binding.
#pragma once

#include "korvalith/engine_binary.h"

#include <cstddef>

namespace Vantorel {

struct RenderOptions {
    size_t mMemoryBudget = 0; // bytes, for each of the engine's two memory pools
    size_t mCoresCount = 0;   // engine worker threads a handle may use; 0 counts as 1
    size_t mMaxNodeSize = korvalith::binary::kMaxNodeSizeLog2; // log2 of the largest node width and height
};

} // namespace Vantorel
