/*
 * Reads packed gradient keys and turns them into tables by one of two routes. fillGradientTable
 * interpolates between neighbouring keys directly and writes entries in one forward pass. The
 * other route unpacks the keys to plain floats, asks gradientEndFlags which ends are missing,
 * sizes the output with expandedPointCount and expands the keys into Bezier points that the curve
 * sampler accepts. The same end flags must be used for the count and the expansion, or the points
 * overrun their buffer.
 */
#include "engine/core/tables/gradient_tables.h"

#include "engine/core/tables/table_format.h"

#include <cstring>

namespace korvalith::engine {

namespace {

// Keys are packed bytes that may lie at unaligned addresses, so values are copied out instead of
// read through a cast pointer.
template <typename T> T readAt(const uint8_t* bytes, uint32_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

// The channels of both point forms, so one expansion serves both.
float& valueOf(CurvePoint& point, uint32_t) { return point.y; }
// For a grey point the channel number is ignored, as there is only one value.
float& inValueOf(CurvePoint& point, uint32_t) { return point.inY; }
float& outValueOf(CurvePoint& point, uint32_t) { return point.outY; }
float& valueOf(ColorCurvePoint& point, uint32_t c) { return point.color[c]; }
float& inValueOf(ColorCurvePoint& point, uint32_t c) { return point.inColor[c]; }
float& outValueOf(ColorCurvePoint& point, uint32_t c) { return point.outColor[c]; }

// With both handles on the point, a segment between two such points is sampled as a straight line.
template <uint32_t C, class Point> Point flatPoint(float x, const float* value) {
    Point point{};
    point.x = point.inX = point.outX = x;
    for (uint32_t c = 0; c < C; ++c) valueOf(point, c) = inValueOf(point, c) = outValueOf(point, c) = value[c];
    return point;
}

template <uint32_t C, class Point> void putOutHandleOnPoint(Point& point) {
    point.outX = point.x;
    for (uint32_t c = 0; c < C; ++c) outValueOf(point, c) = valueOf(point, c);
}
template <uint32_t C, class Point> void putInHandleOnPoint(Point& point) {
    point.inX = point.x;
    for (uint32_t c = 0; c < C; ++c) inValueOf(point, c) = valueOf(point, c);
}

// Handles of point j from its neighbours: along the slope through them, a
// share s / 2 of the distance to each.
template <uint32_t C, class Point> void setInteriorHandles(Point* points, uint32_t j, float smoothness) {
    Point& previous = points[j - 1];
    Point& next = points[j + 1];
    Point& point = points[j];
    // Example with smoothness 0.5, neighbours (0, 0) and (1, 1) and the point at (0.5, 0.2): the
    // slope is 1 and both distances are 0.5, so the handles land at (0.375, 0.075) and (0.625,
    // 0.325). Smoothness 0 leaves them on the point.
    const float before = point.x - previous.x, after = next.x - point.x;
    point.inX = point.x - (before * smoothness) / 2.0f;
    point.outX = point.x + (after * smoothness) / 2.0f;
    for (uint32_t c = 0; c < C; ++c) {
        const float slope = (valueOf(next, c) - valueOf(previous, c)) / (next.x - previous.x);
        inValueOf(point, c) = valueOf(point, c) - ((slope * before) * smoothness) / 2.0f;
        outValueOf(point, c) = valueOf(point, c) + ((slope * after) * smoothness) / 2.0f;
    }
}

// An end point's free handle: a share s / 2 of the way from the point
// towards its neighbour's facing handle.
template <uint32_t C, class Point> void outHandleTowards(Point& point, Point& next, float smoothness) {
    // Reads the neighbour's in-handle, so that must already be final. From (0, 0) towards a handle
    // at (0.375, 0.075) with smoothness 0.5, the result is (0.09375, 0.01875).
    point.outX = point.x + ((next.inX - point.x) * smoothness) / 2.0f;
    for (uint32_t c = 0; c < C; ++c)
        outValueOf(point, c) = valueOf(point, c) + ((inValueOf(next, c) - valueOf(point, c)) * smoothness) / 2.0f;
}
template <uint32_t C, class Point> void inHandleTowards(Point& point, Point& previous, float smoothness) {
    point.inX = point.x + ((previous.outX - point.x) * smoothness) / 2.0f;
    for (uint32_t c = 0; c < C; ++c)
        inValueOf(point, c) = valueOf(point, c) + ((outValueOf(previous, c) - valueOf(point, c)) * smoothness) / 2.0f;
}

template <uint32_t C, class Point>
void expandKeys(const float* keys, uint32_t count, const GradientEnds& ends, Point* points, float smoothness) {
    // Keys are laid out as a position followed by C values, as readFloatGradientKeys writes them.
    constexpr uint32_t stride = 1 + C;
    if (count == 0) {
        // Without keys the result is a ramp from 0 to 1 in every channel.
        const float zero[4] = {}, one[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        points[0] = flatPoint<C, Point>(0.0f, zero);
        points[1] = flatPoint<C, Point>(1.0f, one);
        return;
    }
    uint32_t n = 0;
    // The added end points repeat the nearest key's values, so the curve is constant outside the
    // keys.
    if (ends.needStart) points[n++] = flatPoint<C, Point>(0.0f, keys + 1);
    for (uint32_t k = 0; k < count; ++k) points[n++] = flatPoint<C, Point>(keys[k * stride], keys + k * stride + 1);
    if (ends.needEnd) points[n++] = flatPoint<C, Point>(1.0f, keys + uint64_t(count - 1) * stride + 1);

    // Interior points go first because the end points derive their free handles from these. With
    // two points the loop does nothing.
    for (uint32_t j = 1; j + 1 < n; ++j) setInteriorHandles<C>(points, j, smoothness);
    Point& first = points[0];
    Point& last = points[n - 1];
    putInHandleOnPoint<C>(first);
    if (ends.needStart) {
        putOutHandleOnPoint<C>(first);
        // Overwrites the handle just computed for the first real key: the stretch from 0 to it
        // must stay flat, and a slanted handle would bend it. The other end does the same with
        // point n - 2.
        putInHandleOnPoint<C>(points[1]);
    } else if (n == 2) {
        // Two points have no interior neighbour to aim at, so the segment between them stays
        // straight.
        putOutHandleOnPoint<C>(first);
    } else {
        outHandleTowards<C>(first, points[1], smoothness);
    }
    putOutHandleOnPoint<C>(last);
    if (ends.needEnd) {
        putInHandleOnPoint<C>(last);
        putOutHandleOnPoint<C>(points[n - 2]);
    } else if (n == 2) {
        putInHandleOnPoint<C>(last);
    } else {
        inHandleTowards<C>(last, points[n - 2], smoothness);
    }
}

// The fill of mode 1: the midpoint bends the parameter, then smoothstep.
float midpointFactor(float p, float midpoint) {
    // The bend leaves p = 0 and p = 1 in place, so neighbouring segments still meet. A midpoint of
    // 0.5 turns p = 0.5 into q = 0.375 and a factor of about 0.316; a midpoint of 0 gives plain
    // smoothstep.
    const float q = p + (midpoint * p) * (p - 1.0f);
    return (q * q) * (3.0f - 2.0f * q);
}

// The last entry a segment ending at `position` fills: trunc(last x
// position), at most the last entry; -1 (none) below entry 0.
int64_t segmentEnd(float position, uint32_t last) {
    const float end = float(last) * position;
    // Written as a negation so that a NaN position also ends at the last entry and never reaches
    // the integer conversion. With last = 255, position 0.5 gives 127.5, entry 127.
    if (!(end < float(last))) return last;
    return end > -1.0f ? int64_t(end) : -1;
}

} // namespace

GradientKey readGradientKey(const NodeParams& params, uint32_t index) {
    const GradientMapParams& gradient = params.gradientMap;
    const bool color = binary::isColorKind(params.kind);
    const bool floats = gradient.floatKeys != 0;
    const uint32_t size = binary::gradientKeySize(floats, color, gradient.gradientMode);
    // The key size depends on number format, colour and mode, so it must be computed with the same
    // three inputs that the offsets below assume. The index is not checked here.
    const uint8_t* key = gradient.gradientKeys + uint64_t(index) * size;
    GradientKey read{};
    if (floats) {
        read.position = readAt<float>(key, 0);
        // A grey key has one value; all four channels read the same offset and receive it.
        for (uint32_t c = 0; c < 4; ++c) read.value[c] = readAt<float>(key, color ? 4 + 4 * c : 4);
        // In other modes the midpoint keeps its 0.
        if (gradient.gradientMode == 1) read.midpoint = readAt<float>(key, color ? 20 : 8);
    } else {
        read.position = float(readAt<uint16_t>(key, 0)) / 65535.0f;
        for (uint32_t c = 0; c < 4; ++c)
            read.value[c] = color ? float(key[2 + c]) / 255.0f : float(readAt<uint16_t>(key, 2)) / 65535.0f;
        // The signed word is shifted to 0..65535 in int arithmetic and then scaled to -1..1:
        // -32768 gives -1 and 32767 gives 1.
        if (gradient.gradientMode == 1)
            read.midpoint = (float(readAt<int16_t>(key, color ? 6 : 4) + 32768) / 65535.0f) * 2.0f - 1.0f;
    }
    return read;
}

// The output needs room for keyCount x 5 floats for colour kinds, x 2 for grey. Midpoints are
// dropped, as the Bezier expansion does not use them.
void readFloatGradientKeys(const NodeParams& params, float* out) {
    const uint32_t channels = binary::isColorKind(params.kind) ? 4 : 1;
    for (uint32_t k = 0; k < params.gradientMap.keyCount; ++k) {
        const GradientKey key = readGradientKey(params, k);
        *out++ = key.position;
        for (uint32_t c = 0; c < channels; ++c) *out++ = key.value[c];
    }
}

// Needs at least one key, since it reads the first and the last position. Keys from 0.2 to 1 give
// a needed start and no needed end.
GradientEnds gradientEndFlags(const float* keys, uint32_t count, bool color) {
    const uint32_t stride = color ? 5 : 2;
    return {!(keys[0] == 0.0f), !(keys[uint64_t(count - 1) * stride] == 1.0f)};
}

uint32_t expandedPointCount(uint32_t count, const GradientEnds& ends) {
    return count == 0 ? 2 : count + (ends.needStart ? 1 : 0) + (ends.needEnd ? 1 : 0);
}

void expandCurveKeys(const float* keys, uint32_t count, const GradientEnds& ends, CurvePoint* out, float smoothness) {
    expandKeys<1>(keys, count, ends, out, smoothness);
}

void expandColorKeys(const float* keys, uint32_t count, const GradientEnds& ends, ColorCurvePoint* out,
                     float smoothness) {
    expandKeys<4>(keys, count, ends, out, smoothness);
}

void fillGradientTable(const NodeParams& params, void* out, uint32_t log2Entries, uint32_t format) {
    const uint32_t entries = 1u << log2Entries;
    const uint32_t last = entries - 1;
    const uint32_t count = params.gradientMap.keyCount;
    const float zero[4] = {};
    // Handled before any key is read, because the code below starts from key 0.
    if (count == 0) {
        for (uint32_t i = 0; i < entries; ++i) storeTableEntry(out, format, i, zero);
        return;
    }
    const bool midpoints = params.gradientMap.gradientMode == 1;
    // The implicit first key is key 0 (values and midpoint) moved to 0.
    GradientKey a = readGradientKey(params, 0);
    a.position = 0.0f;
    uint32_t current = 0;
    // Runs one round past the last key, to fill what remains after it.
    for (uint32_t k = 0; k <= count && current <= last; ++k) {
        GradientKey b = readGradientKey(params, k < count ? k : count - 1);
        // Any position above 1 makes segmentEnd return the last entry. When the last key is the
        // segment's start, both ends hold the same values and the remainder is constant.
        if (k == count) b.position = 2.0f;
        // Equal positions would also divide by zero in p below. A first key at 0 takes this path,
        // as the start already holds it.
        if (b.position == a.position) continue; // the earlier key stays the segment start
        const int64_t end = segmentEnd(b.position, last);
        // current carries over between segments, so no entry is written twice. With 256 entries
        // and a key at 0.5, the first segment ends at entry 127 and the next begins at 128; a key
        // that lies behind current fills nothing.
        for (; int64_t(current) <= end; ++current) {
            const float p = (float(current) / float(last) - a.position) / (b.position - a.position);
            // The bend belongs to the key that opens the segment, so b's midpoint matters only
            // once b has become a.
            const float factor = midpoints ? midpointFactor(p, a.midpoint) : p;
            float value[4];
            for (uint32_t c = 0; c < 4; ++c) value[c] = a.value[c] + (b.value[c] - a.value[c]) * factor;
            storeTableEntry(out, format, current, value);
        }
        a = b;
    }
}

} // namespace korvalith::engine
