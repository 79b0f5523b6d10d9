// Curves sampled into lookup tables, the same in every engine: a curve is a
// list of points with Bezier handles (CurvePoint for one value,
// ColorCurvePoint for four colour channels sharing one x), each segment a
// cubic Bezier in x and in the value(s). A table of N entries samples the
// curve at u = i / (N - 1) by solving the x Bezier for u.
//
// Point lists come from node records of the engine binary or from gradient
// keys; nothing orders or bounds them, so every walk stays within its list
// and every float reaches a table only through the table's own clamping.
#pragma once

#include "engine/core/node_params.h"
#include "korvalith/engine_binary.h"

#include <cstdint>

namespace korvalith::engine {

using binary::CurvePoint;

// The colour counterpart of CurvePoint: one x with its handle positions,
// then the four channels at the point, at its in-handle and its out-handle.
struct ColorCurvePoint {
    float x, inX, outX;
    float color[4];
    float inColor[4];
    float outColor[4];
};
static_assert(sizeof(ColorCurvePoint) == 60);

// Tables hold at most this many entries.
constexpr uint32_t kMaxCurveTableEntries = 1024;

struct BezierSolution {
    uint32_t iterationsLeft; // of the 50 Newton steps allowed
    float t;
};

// Newton's method for B(t) = target, B the cubic Bezier (p0, p1, p2, p3):
// stops when |B(t) - target| < tolerance; a derivative below 1e-4 restarts
// from 0.25 (target below (p3 - p0) / 2) or 0.75. After 50 steps the last t.
BezierSolution solveBezierParameter(float p0, float p1, float p2, float p3, float target, float initialT,
                                    float tolerance);

// Samples a grey curve into `entries` floats (2 to kMaxCurveTableEntries).
// A curve that does not start at x 0 or end at x 1 is extended flat to
// them; no points at all is the identity y = x.
void buildCurveTable(uint32_t pointCount, const CurvePoint* points, float* out, uint32_t entries);
// The same for a colour curve: `entries` x four floats.
void buildColorGradientTable(uint32_t pointCount, const ColorCurvePoint* points, float* out, uint32_t entries);

// The table of a curve node, whose curve 0 is the master curve and curves
// 1 to 4 (colour nodes) the R, G, B and A curves, `entries` entries (up to
// kMaxCurveTableEntries):
// - TableFormat_Rgba8: each channel curve in its byte, then R, G and B
//   mapped through the master curve (256 steps) when it has points;
// - TableFormat_Rgba32F: each channel curve in its float, then R, G and B
//   mapped through the master curve over the range their values span;
// - TableFormat_R16: the master curve in 16-bit words;
// - any other format: the master curve in floats.
void buildChannelCurvesTable(const CurveParams& params, void* out, uint32_t entries, uint32_t format);

} // namespace korvalith::engine
