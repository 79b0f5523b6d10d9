// Gradients of gradient-map nodes turned into lookup tables, the same in
// every engine. A node's keys (packed or float, with a midpoint in mode 1)
// are read from the engine binary as GradientKeys; linear and midpoint
// gradients are filled entry by entry between consecutive keys; smooth
// gradients become curves through the keys (expandCurveKeys,
// expandColorKeys) that curve_tables.h samples.
#pragma once

#include "engine/core/node_params.h"
#include "engine/core/tables/curve_tables.h"

#include <cstdint>

namespace korvalith::engine {

// One key as a float key: position, value (grey in every channel), and the
// midpoint in -1..1 (0 outside mode 1).
struct GradientKey {
    float position;
    float value[4];
    float midpoint;
};

// Key `index` (below keyCount) of a gradient node, from its packed or float
// layout: packed positions and grey values / 65535, colour bytes / 255, the
// i16 midpoint m as (m + 32768) / 65535 x 2 - 1.
GradientKey readGradientKey(const NodeParams& params, uint32_t index);

// The float keys of a node, position then one grey or four colour values a
// key (2 or 5 floats), whatever layout the node stores them in; `out` holds
// keyCount x that many floats.
void readFloatGradientKeys(const NodeParams& params, float* out);

struct GradientEnds {
    bool needStart; // the first key is not at 0.0 (NaN counts as not)
    bool needEnd;   // the last key is not at 1.0
};
// Float keys as readFloatGradientKeys gives them; count at least 1.
GradientEnds gradientEndFlags(const float* keys, uint32_t count, bool color);

// The points of a smooth gradient through count float keys, with handles in
// the manner of a Catmull-Rom spline scaled by smoothness, and flat
// implicit points at x 0 and 1 as the ends ask: expandedPointCount points
// (two, the identity line, for no keys).
uint32_t expandedPointCount(uint32_t count, const GradientEnds& ends);
void expandCurveKeys(const float* keys, uint32_t count, const GradientEnds& ends, CurvePoint* out, float smoothness);
void expandColorKeys(const float* keys, uint32_t count, const GradientEnds& ends, ColorCurvePoint* out,
                     float smoothness);

// A linear or midpoint gradient of 2^log2Entries entries in a TableFormat
// (entry i stands for position i / (2^log2Entries - 1)), between implicit
// keys at 0 and 2 carrying the first and last keys' values. A node without
// keys gives a table of zeros.
void fillGradientTable(const NodeParams& params, void* out, uint32_t log2Entries, uint32_t format);

} // namespace korvalith::engine
