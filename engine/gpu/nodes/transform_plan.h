// How the transform node samples its input: the mapping's matrix for the
// program, whether the mapping is pixel-exact, and the size the input is
// brought to first (whole power-of-two steps) so that the final pass never
// minifies by more than the footprint of one result pixel.
#pragma once

#include "engine/gpu/gpu_context.h"

#include <cstdint>

namespace korvalith::engine {
struct NodeParams;
struct Transform2DParams;
} // namespace korvalith::engine

namespace korvalith::engine::gpu {

// No offset, and the matrix a signed permutation: mirrors, quarter turns
// and transposes (exact float comparisons).
bool isPixelExactMapping(const Transform2DParams& transform);

// log2 of the larger footprint of a result pixel on the input, to the
// nearest octave, at least 0 (0 for an empty or undefined footprint).
int32_t footprintLevel(const Transform2DParams& transform, uint32_t inputLog2Width, uint32_t inputLog2Height,
                       uint32_t resultLog2Width, uint32_t resultLog2Height);

struct TransformPlan {
    uint8_t log2Width, log2Height; // of the texture the final pass samples
    bool pixelExact;
    bool nearest; // the final pass samples with nearest filtering
};
TransformPlan planTransform(const Transform2DParams& transform, uint32_t inputLog2Width, uint32_t inputLog2Height,
                            uint32_t resultLog2Width, uint32_t resultLog2Height);

// The transform's 3x3 matrix, column-major: result (u, v, 1) to input
// coordinates about the image centre.
CopyTransform transformFromFrame(const Transform2DParams& transform);

// Brings the input's texture to desc's log2 sizes, one power of two a
// pass, sampled as `state` says; on return the input holds the new lease
// (the caller's to release; the lease it held on entry is not released),
// its weights and `state` with level 0. False when a pass target could not
// be had: the input then holds no lease.
bool resizePassInput(GpuContext& gpu, GpuTextureDesc desc, PassInput& input, SamplerState& state);

} // namespace korvalith::engine::gpu
