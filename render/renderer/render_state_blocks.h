// Render-state blocks: lists of (state id, value) pairs interned to small
// ids that draw commands carry. Id 0 is the null block.
#pragma once

#include "korvalith/render/qvr_renderer.h"

namespace korvalith::render {

bool loadRenderStateBlocks();
void releaseRenderStateBlocks();

// 0 (logged) when memory runs out.
uint32_t internRenderStateBlock(const QVRRenderStatePairs* pairs);

// Slots of the hash index (a power of two, 128 at load).
uint32_t renderStateIndexCapacity();

} // namespace korvalith::render
