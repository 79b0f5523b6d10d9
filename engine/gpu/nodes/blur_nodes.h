// What the blur nodes make of their parameters, apart from the passes so
// that the tests can hold the values against their table.
#pragma once

#include "engine/core/node_params.h"
#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// Radii of the blur node in result pixels: I x factor x size / 256 - 0.5,
// at least 0.
struct BlurNodeRadii {
    float x, y;
};
BlurNodeRadii blurNodeRadii(const BlurParams& params, uint32_t log2Width, uint32_t log2Height);

enum class DirectionalBlurRouteKind {
    Short,  // at most a pixel both ways: one three-tap pass
    Axis,   // horizontal or vertical: an axis box blur
    Tiled,  // sheared copy tiling along the shear axis: blur, shear back
    Folded, // two folded sheared copies blurred and joined
};

struct DirectionalBlurRoute {
    DirectionalBlurRouteKind kind;
    float dx, dy;           // half-length of the box, texture units
    float lengthX, lengthY; // the same in pixels, unsigned
    bool xDominant;         // |dx| > |dy|: the copies are quarter-turned
    float length;           // the dominant length: the radius of the blur
    uint8_t flags;          // tiling in the copy's axes: bit 0 u (shear axis), bit 1 v (blur axis)
    float slope;            // shear routes: texture units along u per unit along v
    uint32_t levels;        // shear routes: strip levels
};
DirectionalBlurRoute directionalBlurRoute(const DirectionalBlurParams& params, uint32_t log2Width,
                                          uint32_t log2Height);
// The shear of the copy (its destination to the input) and back.
void directionalShears(const DirectionalBlurRoute& route, CopyTransform& forward, CopyTransform& inverse);

} // namespace korvalith::engine::gpu
