// One placed instance into splat records: its rotation, its box in output
// units, the copies wrapping asks for, and per copy the pixel rectangle
// (widened to 4 x 4 blocks) and the mapping of pixels to shape space.
//
// Pixel rectangles end at the image's right or bottom edge, but not at its
// left or top edge: with or without wrapping, what lies left of column 0 or
// above row 0 is written at the other edge (the kernels write pixel (x, y)
// at (x mod width, y mod height)). So that one record stays one pass of the
// kernels, it reaches at most one image size past the left or top edge.
#include "engine/cpu/builders/pattern/pattern_renderer.h"
#include "engine/cpu/builders/pattern/pattern_workers.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace korvalith::engine {

namespace {

using namespace binary;

// Largest float below 2^31: what positions and sizes are held to.
constexpr float kLargestPosition = 2147483520.0f;
// Copies of one instance along an axis, at most.
constexpr uint32_t kMaxCopies = 65536;

// About sin(2 pi (t - 0.25)) for the fraction f of |t|, by an odd
// polynomial on min(f, 1 - f) - 0.25.
float turnPolynomial(float t) {
    const float magnitude = std::fabs(t);
    const float f = magnitude - laneFloat(laneTruncate(magnitude));
    const float g = laneMin(f, 1.0f - f) - 0.25f;
    const float g2 = g * g;
    const float g3 = g * g2, g5 = g2 * g3, g7 = g2 * g5;
    return ((g * 6.2831855f - g3 * 41.3417f) + g5 * 81.60525f) - g7 * 74.137184f;
}

struct Rotation {
    float c, s;
};

Rotation rotationOf(float turns) {
    if (std::bit_cast<uint32_t>(turns) == 0 || !std::isfinite(turns)) return {1.0f, 0.0f};
    return {turnPolynomial(turns + 0.5f), turnPolynomial(turns + 0.25f)};
}

float clampPosition(float value) { return laneMin(laneMax(value, -kLargestPosition), kLargestPosition); }

// trunc(v) as the kernels' conversions give it, 0 for a value that does
// not fit in 32 bits.
int32_t pixelEdge(float value) {
    const int32_t edge = laneTruncate(value);
    return edge == INT32_MIN ? 0 : edge;
}

// floor through truncation.
float floorOf(float value) { return laneFloor(value); }

// Copies along one axis: the first copy's shifted centre and the count.
struct AxisCopies {
    float centre;
    uint32_t count;
};

AxisCopies wrapAxis(float centre, float extent, float low, float period, float periodInverse) {
    const float k = floorOf(((centre - extent / 2) - low) * periodInverse);
    const float shifted = centre - k * period;
    const float v = ((shifted + extent / 2) - low) * periodInverse;
    if (!(v > 0.0f)) return {shifted, 0};
    const float whole = floorOf(v);
    const float covered = whole == v ? whole : whole + 1.0f;
    return {shifted, covered >= float(kMaxCopies) ? kMaxCopies : uint32_t(laneTruncate(covered))};
}

struct Instance {
    float w, h; // box in output units
    float cx, cy; // box centre
    float dudx, dudy, dvdx, dvdy;
    float colour[4];
    float shapeParameter;
};

void emitCopy(PatternRenderState& state, const Instance& instance, float cx, float cy, uint32_t slot, uint32_t kind) {
    const float width = float(state.width), height = float(state.height);
    int32_t right = pixelEdge((cx + instance.w * 0.5f) * width + 0.5f);
    int32_t bottom = pixelEdge((cy + instance.h * 0.5f) * height + 0.5f);
    int32_t left = pixelEdge((cx - instance.w * 0.5f) * width + 0.5f);
    int32_t top = pixelEdge((cy - instance.h * 0.5f) * height + 0.5f);
    right = std::min(right, int32_t(state.width));
    bottom = std::min(bottom, int32_t(state.height));
    left = std::max(left, -int32_t(state.width));
    top = std::max(top, -int32_t(state.height));
    if (left >= right || top >= bottom) return;
    PatternSplatRecord record;
    std::copy_n(instance.colour, 4, record.colour);
    record.x0 = left & ~3;
    record.y0 = top & ~3;
    record.x1 = ((right + 3) & ~3) - 1;
    record.y1 = ((bottom + 3) & ~3) - 1;
    const float fx = (float(record.x0) - width * cx) + 0.5f;
    const float fy = (float(record.y0) - height * cy) + 0.5f;
    record.dudx = instance.dudx;
    record.dudy = instance.dudy;
    record.spare = 0.0f;
    record.uOrigin = fx * instance.dudx + fy * instance.dudy;
    record.dvdx = instance.dvdx;
    record.dvdy = instance.dvdy;
    record.shapeParameter = instance.shapeParameter;
    record.vOrigin = fx * instance.dvdx + fy * instance.dvdy;

    const uint64_t pixels = uint64_t(record.x1 + 1 - record.x0) * uint64_t(record.y1 + 1 - record.y0);
    if (spendPatternWork(state, slot, 1 + (pixels >> 8))) placePatternRecord(*state.workers, slot, kind, record);
}

} // namespace

void emitPatternInstance(PatternRenderState& state, const float (&parameters)[16], const PatternWalkFrame& frame,
                         uint32_t kind) {
    const Rotation rotation = rotationOf(parameters[PatternParameter_Rotation]);
    float p[16];
    std::memcpy(p, parameters, sizeof(p));
    for (uint32_t word : {4u, 5u, 6u, 7u, 12u, 13u, 14u, 15u}) p[word] = clampPosition(p[word]);
    float bw = p[PatternParameter_Extent], bh = p[PatternParameter_Extent + 1];
    const float sx = p[PatternParameter_Scale], sy = p[PatternParameter_Scale + 1];
    if (std::bit_cast<uint32_t>(bw) == 0) {
        bw = std::fabs(sx * rotation.c) + std::fabs(sy * rotation.s);
        bh = std::fabs(sx * rotation.s) + std::fabs(sy * rotation.c);
    }
    const float size = p[14], one = p[15];
    Instance instance;
    instance.w = (bw * state.windowInverse[0]) * size;
    instance.h = (bh * state.windowInverse[1]) * size;
    instance.cx = (((p[6] + state.windowOrigin[0]) + p[12]) * state.windowInverse[0]) * one;
    instance.cy = (((p[7] + state.windowOrigin[1]) + p[13]) * state.windowInverse[1]) * one;
    instance.shapeParameter = p[PatternParameter_ShapeParameter] * one;
    std::copy_n(p, 4, instance.colour);
    const float a = 2.0f / (sx * size), b = 2.0f / (sy * size);
    instance.dudx = (a * rotation.c) * state.pixelScale[0];
    instance.dudy = (a * rotation.s) * state.pixelScale[2];
    instance.dvdx = (b * rotation.s) * state.pixelScale[1];
    instance.dvdy = (b * rotation.c) * state.pixelScale[3];

    AxisCopies across{instance.cx, 1}, down{instance.cy, 1};
    if (state.wrapX || state.wrapY) {
        const float l = state.rectangle[0], m = state.rectangle[1], o = state.rectangle[2], r = state.rectangle[3];
        const float dl = state.wrapX ? (instance.cx - instance.w / 2) - l : 0.0f;
        const float dt = state.wrapY ? (instance.cy - instance.h / 2) - m : 0.0f;
        const float dr = state.wrapX ? (instance.cx + instance.w / 2) - o : 0.0f;
        const float db = state.wrapY ? (instance.cy + instance.h / 2) - r : 0.0f;
        const bool inside = !std::signbit(dl) && !std::signbit(dt) && dr <= 0.0f && db <= 0.0f;
        if (!inside) {
            if (state.wrapX) across = wrapAxis(instance.cx, instance.w, l, o - l, state.periodInverse[0]);
            if (state.wrapY) down = wrapAxis(instance.cy, instance.h, m, r - m, state.periodInverse[1]);
        }
    }
    const float periodX = state.rectangle[2] - state.rectangle[0], periodY = state.rectangle[3] - state.rectangle[1];
    const auto overBudget = [&] { return state.overBudget.load(std::memory_order_relaxed); };
    for (uint32_t j = 0; j < down.count && !overBudget(); ++j)
        for (uint32_t i = 0; i < across.count && !overBudget(); ++i)
            emitCopy(state, instance, across.centre - float(i) * periodX, down.centre - float(j) * periodY, frame.slot,
                     kind);
}

} // namespace korvalith::engine
