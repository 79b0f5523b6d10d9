// One node input drawn through a 2D transform with the copy program
// (program 1): into a target the caller holds, or into a new texture. The
// blur nodes turn and shear their images with it; the bitmap, pattern,
// vector and text nodes draw their copies through it.
#pragma once

#include "engine/gpu/gpu_context.h"
#include "engine/gpu/nodes/node_pass.h"

namespace korvalith::engine::gpu {

// Transforms by their columns c0, c1, c2: the target's (u, v) samples the
// source at u c0 + v c1 + c2.
constexpr CopyTransform kIdentityTransform{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
// Into a target of swapped sides: (u, v) samples (1 - v, u), and back.
constexpr CopyTransform kQuarterTurn{{0, 1, 0, -1, 0, 0, 1, 0, 1}};
constexpr CopyTransform kReverseQuarterTurn{{0, -1, 0, 1, 0, 0, 0, 1, 1}};

// Draws the input through the transform (identity when null) into the
// target, opening its pass when needed; the pass stays open only when the
// target asked for it (PassFlag_KeepOpen). False when the program cannot
// be had (nothing is drawn).
bool drawTransformedPass(GpuContext& gpu, PassTarget& target, const PassInput& input,
                         const CopyTransform* transform);

// A new texture of desc holding the transformed input, written only inside
// `rect` when given. Null when the input has no lease or no texture or
// program could be had.
GpuTextureRef* renderTransformedCopy(GpuContext& gpu, GpuTextureDesc desc, PassInput& input,
                                     const CopyTransform* transform, const PixelRect* rect);

} // namespace korvalith::engine::gpu
