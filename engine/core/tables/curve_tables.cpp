/*
 * Turns point lists into lookup tables by walking the segments once, in step with rising sample
 * positions. CompletedCurve presents the list as if it reached from 0 to 1, and sampleCurve asks
 * the current Segment for each entry, which either interpolates linearly or solves the x Bezier
 * and evaluates the values at that parameter. The node tables are built on top: each channel curve
 * is sampled first, and the master curve is then applied to the results, so this order matters.
 */
#include "engine/core/tables/curve_tables.h"

#include "engine/core/tables/table_format.h"

#include <cmath>

namespace korvalith::engine {

namespace {

constexpr uint32_t kNewtonSteps = 50;

float bezier(float p0, float p1, float p2, float p3, float t) {
    const float s = 1.0f - t;
    return p0 * (s * s * s) + 3.0f * p1 * t * (s * s) + 3.0f * p2 * (t * t) * s + p3 * (t * t * t);
}

// The derivative of bezier in t. With a handle on its point (p1 == p0) it is 0 at t = 0, a case
// the solver has to catch before dividing.
float bezierSlope(float p0, float p1, float p2, float p3, float t) {
    const float s = 1.0f - t;
    return 3.0f * ((p1 - p0) * (s * s) + 2.0f * (p2 - p1) * t * s + (p3 - p2) * (t * t));
}

// One point of either curve form, with C values at the point and at each
// handle.
template <uint32_t C> struct SegmentPoint {
    float x, inX, outX;
    float value[C], inValue[C], outValue[C];
};

// The two overloads bring both point types to one form, so the sampling code is written once for 1
// and for 4 channels.
SegmentPoint<1> segmentPoint(const CurvePoint& point) {
    return {point.x, point.inX, point.outX, {point.y}, {point.inY}, {point.outY}};
}

SegmentPoint<4> segmentPoint(const ColorCurvePoint& point) {
    SegmentPoint<4> made{point.x, point.inX, point.outX, {}, {}, {}};
    for (uint32_t c = 0; c < 4; ++c) {
        made.value[c] = point.color[c];
        made.inValue[c] = point.inColor[c];
        made.outValue[c] = point.outColor[c];
    }
    return made;
}

// A point with its handles on it.
template <uint32_t C> SegmentPoint<C> flatPoint(float x, const float (&value)[C]) {
    SegmentPoint<C> made{x, x, x, {}, {}, {}};
    for (uint32_t c = 0; c < C; ++c) made.value[c] = made.inValue[c] = made.outValue[c] = value[c];
    return made;
}

// The points of a curve completed by flat points at x 0 and x 1 where the
// curve does not reach them (a NaN x counts as not reaching).
template <uint32_t C, class Point> class CompletedCurve {
public:
    // Needs at least one point. No x equals both 0 and 1, so even a single point gets a lead or a
    // tail and size() is at least 2, which sampleCurve relies on when it reads points 0 and 1 at
    // once.
    CompletedCurve(const Point* points, uint32_t count) : points_(points), count_(count) {
        lead_ = !(points[0].x == 0.0f);
        tail_ = !(points[count - 1].x == 1.0f);
    }
    uint32_t size() const { return count_ + lead_ + tail_; }
    SegmentPoint<C> at(uint32_t k) const {
        if (lead_ && k == 0) return flatPoint<C>(0.0f, segmentPoint(points_[0]).value);
        // Shifts past the added lead point. Stored points at x 0.2, 0.5 and 1 give lead 1, tail 0
        // and size 4; k = 1 is then stored point 0.
        const uint32_t stored = k - lead_;
        if (stored == count_) return flatPoint<C>(1.0f, segmentPoint(points_[count_ - 1]).value);
        return segmentPoint(points_[stored]);
    }

private:
    // Borrowed, not copied: the list must outlive this object.
    const Point* points_;
    uint32_t count_;
    // Each is 0 or 1, kept as a number so that it can be added to counts and subtracted from
    // indices.
    uint32_t lead_, tail_;
};

// The segment between points r and s, with what the walk keeps while it
// stays there: a straight segment's slopes, a curved one's last Newton
// solution.
template <uint32_t C> struct Segment {
    SegmentPoint<C> r, s;
    bool straight;
    float slope[C];
    // The middle of the segment is the first guess; replacing the segment resets it, as a
    // parameter from the previous one means nothing here.
    float start = 0.5f;

    Segment(const SegmentPoint<C>& from, const SegmentPoint<C>& to) : r(from), s(to) {
        // Straight means that both facing handles lie exactly on their points, in x and in every
        // channel. One moved handle makes the whole segment curved for all channels.
        straight = r.outX == r.x && s.inX == s.x;
        for (uint32_t c = 0; c < C; ++c)
            straight = straight && r.outValue[c] == r.value[c] && s.inValue[c] == s.value[c];
        // Read only when the segment is straight.
        for (uint32_t c = 0; c < C; ++c) slope[c] = (s.value[c] - r.value[c]) / (s.x - r.x);
    }

    void sample(float u, float tolerance, float* out) {
        if (straight) {
            for (uint32_t c = 0; c < C; ++c) out[c] = r.value[c] + (u - r.x) * slope[c];
            return;
        }
        // Samples come in rising order, so the last solution is close to the next and few steps
        // are needed. The result is used even if the solver ran out of steps.
        start = solveBezierParameter(r.x, r.outX, s.inX, s.x, u, start, tolerance).t;
        for (uint32_t c = 0; c < C; ++c) out[c] = bezier(r.value[c], r.outValue[c], s.inValue[c], s.value[c], start);
    }
};

template <uint32_t C> void copyValues(const float (&value)[C], float* out) {
    for (uint32_t c = 0; c < C; ++c) out[c] = value[c];
}

// Samples u = i / (entries - 1) in order. A sample within half a step of
// the current segment's ends takes that end's value; one past its end
// moves on to the segment that holds it (the last one at most).
template <uint32_t C, class Point>
void sampleCurve(const CompletedCurve<C, Point>& curve, float* out, uint32_t entries) {
    // A table of one entry divides by 1 instead of 0 and samples u = 0.
    const uint32_t last = entries > 1 ? entries - 1 : 1;
    // Also serves as the solver's tolerance, so x is matched to within half an entry. For 256
    // entries it is 1/510, about 0.002.
    const float halfStep = 1.0f / (2.0f * float(last));
    uint32_t index = 0;
    Segment<C> segment(curve.at(0), curve.at(1));
    for (uint32_t i = 0; i < entries; ++i) {
        const float u = float(i) / float(last);
        float* entry = out + uint64_t(i) * C;
        // The ends are tested before the walk moves on. With points at 0, 0.5 and 1 and 5 entries,
        // u = 0 and 0.5 copy the ends of the first segment, 0.25 is sampled in it, 0.75 moves to
        // the second and 1 copies its end.
        if (std::fabs(u - segment.r.x) < halfStep) {
            copyValues(segment.r.value, entry);
        } else if (std::fabs(u - segment.s.x) < halfStep) {
            copyValues(segment.s.value, entry);
        } else {
            // One sample may pass several short segments, hence a loop. The bound keeps index + 1
            // a valid point, and a NaN end stops the walk because the comparison is false.
            while (u > segment.s.x && index + 2 < curve.size()) {
                ++index;
                segment = Segment<C>(curve.at(index), curve.at(index + 1));
            }
            segment.sample(u, halfStep, entry);
        }
    }
}

void identityTable(float* out, uint32_t entries, uint32_t channels) {
    const uint32_t last = entries > 1 ? entries - 1 : 1;
    for (uint32_t i = 0; i < entries; ++i)
        for (uint32_t c = 0; c < channels; ++c) out[uint64_t(i) * channels + c] = float(i) / float(last);
}

// Curve `curve` of a node, or no points when the node has fewer curves.
void sampleNodeCurve(const CurveParams& params, uint32_t curve, float* out, uint32_t entries) {
    // The fixed bound keeps the array index below 5 even if curveCount is larger.
    const bool present = curve < params.curveCount && curve < 5;
    // An absent curve counts as empty and so becomes the identity, which leaves the master curve's
    // input unchanged.
    const uint32_t count = present ? params.pointCounts[curve] : 0;
    buildCurveTable(count, count != 0 ? reinterpret_cast<const CurvePoint*>(params.curvePoints[curve]) : nullptr, out,
                    entries);
}

bool masterHasPoints(const CurveParams& params) { return params.curveCount >= 1 && params.pointCounts[0] != 0; }

// round(position x (entries - 1)) kept inside the table; NaN reads entry 0.
uint32_t masterIndex(float position, uint32_t entries) {
    // Adding a half before truncation rounds to nearest: position 0.5 in 256 entries gives 127.5 +
    // 0.5, entry 128. The range is checked before the conversion, since converting a float outside
    // the integer's range is undefined.
    const float index = position * float(entries - 1) + 0.5f;
    if (!(index >= 0.0f)) return 0;
    return index < float(entries - 1) ? uint32_t(index) : entries - 1;
}

void buildRgba8ChannelTable(const CurveParams& params, uint8_t* out, uint32_t entries) {
    // Sized for the largest table; buildChannelCurvesTable has capped entries before this is
    // reached.
    float samples[kMaxCurveTableEntries];
    for (uint32_t c = 0; c < 4; ++c) {
        sampleNodeCurve(params, 1 + c, samples, entries);
        for (uint32_t i = 0; i < entries; ++i) out[4 * i + c] = unitToByte(samples[i]);
    }
    if (!masterHasPoints(params)) return;
    // Always 256 samples, whatever the table's length, because the master is indexed by the
    // channel byte already stored. Alpha is left out of the mapping.
    sampleNodeCurve(params, 0, samples, 256);
    uint8_t master[256];
    for (uint32_t i = 0; i < 256; ++i) master[i] = unitToByte(samples[i]);
    for (uint32_t i = 0; i < entries; ++i)
        for (uint32_t c = 0; c < 3; ++c) out[4 * i + c] = master[out[4 * i + c]];
}

// Channel values beyond 0..1 are mapped through the master curve over the
// range they span, and scaled back to it.
void applyMasterCurve(const float* master, float* out, uint32_t entries, uint32_t channel) {
    // Starting from 0 and 1 keeps the span at least 1, so the division below never meets 0. NaN
    // values fail both comparisons and do not affect the range.
    float low = 0.0f, high = 1.0f;
    for (uint32_t i = 0; i < entries; ++i) {
        const float value = out[4 * i + channel];
        if (value < low) low = value;
        if (value > high) high = value;
    }
    const bool widened = low < 0.0f || high > 1.0f;
    const float span = high - low;
    for (uint32_t i = 0; i < entries; ++i) {
        float& value = out[4 * i + channel];
        // With values from -0.5 to 1.5 the span is 2: a value of 0.5 is looked up at (0.5 + 0.5) /
        // 2 = 0.5, and a master result of 0.6 there comes back as 0.6 x 2 - 0.5 = 0.7.
        value = widened ? master[masterIndex((value - low) / span, entries)] * span + low
                        : master[masterIndex(value, entries)];
    }
}

void buildRgba32FChannelTable(const CurveParams& params, float* out, uint32_t entries) {
    float samples[kMaxCurveTableEntries];
    for (uint32_t c = 0; c < 4; ++c) {
        sampleNodeCurve(params, 1 + c, samples, entries);
        for (uint32_t i = 0; i < entries; ++i) out[4 * i + c] = samples[i];
    }
    if (!masterHasPoints(params)) return;
    sampleNodeCurve(params, 0, samples, entries);
    for (uint32_t c = 0; c < 3; ++c) applyMasterCurve(samples, out, entries, c);
}

} // namespace

BezierSolution solveBezierParameter(float p0, float p1, float p2, float p3, float target, float initialT,
                                    float tolerance) {
    float t = initialT;
    for (uint32_t left = kNewtonSteps; left > 0; --left) {
        const float difference = bezier(p0, p1, p2, p3, t) - target;
        // The test precedes the step, so a good first guess returns with all 50 left. For the
        // curve 0, 1/3, 2/3, 1, where x equals t, target 0.25 from t = 0.5 takes one step and
        // returns 49.
        if (std::fabs(difference) < tolerance) return {left, t};
        const float slope = bezierSlope(p0, p1, p2, p3, t);
        // Dividing by so small a slope would magnify the difference more than 10000 times and
        // throw t far outside the segment.
        if (std::fabs(slope) < 1e-4f)
            t = target < (p3 - p0) * 0.5f ? 0.25f : 0.75f;
        else
            t = t - difference / slope;
    }
    return {0, t};
}

void buildCurveTable(uint32_t pointCount, const CurvePoint* points, float* out, uint32_t entries) {
    if (pointCount == 0) return identityTable(out, entries, 1);
    sampleCurve(CompletedCurve<1, CurvePoint>(points, pointCount), out, entries);
}

void buildColorGradientTable(uint32_t pointCount, const ColorCurvePoint* points, float* out, uint32_t entries) {
    if (pointCount == 0) return identityTable(out, entries, 4);
    sampleCurve(CompletedCurve<4, ColorCurvePoint>(points, pointCount), out, entries);
}

void buildChannelCurvesTable(const CurveParams& params, void* out, uint32_t entries, uint32_t format) {
    // The cap protects the fixed sample buffers on the stack; entries beyond it are not written.
    if (entries > kMaxCurveTableEntries) entries = kMaxCurveTableEntries;
    switch (format) {
    case TableFormat_Rgba8: return buildRgba8ChannelTable(params, static_cast<uint8_t*>(out), entries);
    case TableFormat_Rgba32F: return buildRgba32FChannelTable(params, static_cast<float*>(out), entries);
    case TableFormat_R16: {
        float samples[kMaxCurveTableEntries];
        sampleNodeCurve(params, 0, samples, entries);
        for (uint32_t i = 0; i < entries; ++i) storeTableEntry(out, TableFormat_R16, i, &samples[i]);
        return;
    }
    default: return sampleNodeCurve(params, 0, static_cast<float*>(out), entries);
    }
}

} // namespace korvalith::engine
