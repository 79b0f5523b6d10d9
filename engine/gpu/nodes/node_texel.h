// Quantities the neighbourhood passes derive from the texture they read and
// from an angle in turns, computed once here for every node family.
#pragma once

#include "engine/gpu/gpu_records.h"

#include <cmath>

namespace korvalith::engine::gpu {

// One texel of a texture in texture coordinates (step), and its size
// relative to 256 per axis (scale = 2^(log2 size - 8), exact).
struct TexelGrid {
    float step[2];
    float scale[2];
};

// A lease's grid; the grid of a 256-pixel square without a lease (the pass
// then draws nothing).
inline TexelGrid texelGridOf(const GpuTextureRef* lease) {
    const int32_t log2Width = lease != nullptr ? lease->texture->desc.log2Width : 8;
    const int32_t log2Height = lease != nullptr ? lease->texture->desc.log2Height : 8;
    return {{std::ldexp(1.0f, -log2Width), std::ldexp(1.0f, -log2Height)},
            {std::ldexp(1.0f, log2Width - 8), std::ldexp(1.0f, log2Height - 8)}};
}

struct Direction {
    float cosine, sine;
};

// The direction of an angle in turns, as (a + a) x pi in single precision.
inline Direction directionOf(float turns) {
    Direction direction{};
    ::sincosf((turns + turns) * 3.1415927f, &direction.sine, &direction.cosine);
    return direction;
}

} // namespace korvalith::engine::gpu
