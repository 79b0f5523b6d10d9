// The lookup textures of the gradient map and curve nodes: their size,
// dimension and format follow from the node and its result format alone.
#pragma once

#include "engine/gpu/gpu_format.h"

#include <cstdint>

namespace korvalith::engine {
struct NodeParams;
} // namespace korvalith::engine

namespace korvalith::engine::gpu {

struct LookupTableShape {
    uint8_t log2Width;
    uint8_t log2Height;
    uint8_t dimension; // 1 a table sampled along its length, 2 the key rows of stepped gradients
    GpuPixelFormat format;
    bool staged; // filled through a CPU staging texture, else uploaded from the pass's own buffer
};

// Stepped gradients (mode 3): the keys, plus an implicit key at 0 with the
// first key's value when the first key is not at 0.
uint32_t steppedGradientKeyCount(const NodeParams& params);
bool steppedGradientNeedsStart(const NodeParams& params);

// Mode 3: n' keys (at least 2, rounded up to a power of two) x 2 rows of
// floats; mode 2, and linear gradients of 16-bit, half or float results:
// 1024 floats; linear gradients of 8-bit results: 256 bytes. One channel
// for grey nodes, four for colour ones.
LookupTableShape gradientTableShape(const NodeParams& params, GpuPixelFormat resultFormat);
// 1024 floats; two-dimensional when the node outputs the table itself.
LookupTableShape curveTableShape(const NodeParams& params);

} // namespace korvalith::engine::gpu
