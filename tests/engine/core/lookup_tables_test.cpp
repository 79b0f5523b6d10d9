// Curve and gradient tables: the Newton solve, curves sampled into tables,
// smooth gradients expanded into curves, linear and midpoint gradient fills
// and curve-node tables, on hand-made keys and points; and hostile keys and
// points, which stay inside their lists and reach integer tables clamped.
#include "engine/core/tables/curve_tables.h"
#include "engine/core/tables/gradient_tables.h"
#include "engine/core/tables/table_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace korvalith::engine;
using korvalith::binary::FilterKind_Curve;
using korvalith::binary::FilterKind_GradientMap;

namespace {

// There is no clamp, so q must already lie in 0..1. The midpoint cases below pass p * p and 1 - (1
// - p) * (1 - p), which stay in that range for p in 0..1.
float smoothstep(float q) { return q * q * (3 - 2 * q); }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Both handles sit on the point itself, in the order point, in-handle, out-handle. Between two
// such points x and y move with the same Bezier weight, so the segment is a straight line whatever
// the parameter does.
CurvePoint linePoint(float x, float y) { return {x, y, x, y, x, y}; }

// Little-endian key bytes as a node record stores them.
struct KeyBytes {
    std::vector<uint8_t> bytes;
    // Appends the value's bytes in host order with no padding, so the type of T alone sets the
    // field's width: a plain 0.5f adds four bytes, put<uint16_t>(0) adds two. Returning the object
    // lets a whole key be written as one chain.
    template <typename T> KeyBytes& put(T value) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
        return *this;
    }
};

// The count is passed apart from the bytes, so a test can announce fewer keys than it stored. In
// the keys built here, gradient mode 1 goes with a midpoint after each value and mode 0 with none.
NodeParams gradientParams(const KeyBytes& keys, uint32_t count, bool color, bool floatKeys, uint32_t mode) {
    NodeParams params{};
    params.kind = uint8_t(FilterKind_GradientMap + (color ? 1 : 0));
    params.gradientMap.keyCount = count;
    params.gradientMap.floatKeys = floatKeys ? 1 : 0;
    params.gradientMap.gradientMode = mode;
    // Only the address is kept: the KeyBytes must outlive the params, and a later put could move
    // the buffer and leave this pointer dangling.
    params.gradientMap.gradientKeys = keys.bytes.data();
    return params;
}

TEST(SolveBezierParameter, ConvergesOnAStraightCubic) {
    // Control values at thirds reduce the cubic to x(t) = t with slope 1, so one Newton step from
    // the guess 0.5 lands on the target 0.4 up to rounding. That is why most of the iteration
    // budget must remain.
    const BezierSolution solved = solveBezierParameter(0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f, 0.4f, 0.5f, 1e-6f);
    EXPECT_NEAR(solved.t, 0.4f, 1e-6f);
    EXPECT_GT(solved.iterationsLeft, 40u);
}

TEST(SolveBezierParameter, AFlatDerivativeRestartsAndStepsAreBounded) {
    // Flat at t = 0 (p1 = p0): the first step restarts from 0.25 or 0.75.
    const BezierSolution low = solveBezierParameter(0.0f, 0.0f, 1.0f, 1.0f, 0.1f, 0.0f, 1e-6f);
    // Puts t back into the cubic with control values 0, 0, 1, 1, which is 3t^2(1 - t) + t^3, and
    // checks the value reached instead of t. The root for 0.1 is near t = 0.196.
    EXPECT_NEAR(0.0f * 0 + 3 * low.t * low.t * (1 - low.t) + low.t * low.t * low.t, 0.1f, 1e-5f);
    // No solution: every step is used and the answer is whatever t became.
    const BezierSolution none = solveBezierParameter(0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.5f, 1e-6f);
    // With four zero control values the cubic is 0 everywhere and can't reach 0.5, so only the
    // iteration limit ends the loop.
    EXPECT_EQ(none.iterationsLeft, 0u);
}

TEST(BuildCurveTable, NoPointsIsTheIdentityAndStraightSegmentsInterpolate) {
    float table[1024];
    // A count of zero goes with a null list, so the points must not be read. The comparison is
    // exact: entry i is i / 1023, which puts the last entry on 1.
    buildCurveTable(0, nullptr, table, 1024);
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(table[i], float(i) / 1023.0f) << i;

    const CurvePoint line[] = {linePoint(0.0f, 1.0f), linePoint(1.0f, 0.0f)};
    buildCurveTable(2, line, table, 1024);
    EXPECT_EQ(table[0], 1.0f);
    EXPECT_EQ(table[1023], 0.0f);
    EXPECT_NEAR(table[512], 1.0f - 512.0f / 1023.0f, 1e-6f);
}

TEST(BuildCurveTable, ExtendsFlatToBothEndsAndWalksEverySegment) {
    const CurvePoint points[] = {linePoint(0.25f, 0.2f), linePoint(0.5f, 0.8f), linePoint(0.75f, 0.4f)};
    float table[256];
    buildCurveTable(3, points, table, 256);
    // Entries are 1/255 apart, so half a step is 1/510. Entry 64 has u = 0.25098, within that
    // distance of the point at 0.25, and is expected to be 0.2 exactly instead of the 0.20235 that
    // the line would give.
    const float halfStep = 1.0f / 510.0f;
    for (uint32_t i = 0; i < 256; ++i) {
        const float u = float(i) / 255.0f;
        // The slopes come from the points: (0.8 - 0.2) / 0.25 = 2.4 and (0.4 - 0.8) / 0.25 = -1.6.
        // Entry 100 has u = 0.3922 and so expects 0.2 + 0.1422 * 2.4 = 0.5412.
        float expected = u <= 0.25f   ? 0.2f
                         : u >= 0.75f ? 0.4f
                         : u < 0.5f   ? 0.2f + (u - 0.25f) * 2.4f
                                      : 0.8f + (u - 0.5f) * -1.6f;
        // Within half a step of a point the sample is the point's value.
        for (const CurvePoint& point : points)
            if (std::fabs(u - point.x) < halfStep) expected = point.y;
        EXPECT_NEAR(table[i], expected, 1e-5f) << i;
    }
}

TEST(BuildCurveTable, ACurvedSegmentFollowsItsBezier) {
    // x handles at thirds (x(t) = t), y an ease-in: y(t) = t^3.
    const CurvePoint points[] = {{0.0f, 0.0f, 0.0f, 0.0f, 1.0f / 3, 0.0f}, {1.0f, 1.0f, 2.0f / 3, 0.0f, 1.0f, 1.0f}};
    float table[1024];
    buildCurveTable(2, points, table, 1024);
    for (uint32_t i : {100u, 400u, 700u, 1000u}) {
        const float u = float(i) / 1023.0f;
        // Since x(t) = t, the parameter at u is u itself and y is its cube: entry 700 has u =
        // 0.684 and expects about 0.320. A straight segment would give 0.684 and fail.
        EXPECT_NEAR(table[i], u * u * u, 2e-3f) << i;
    }
}

TEST(BuildCurveTable, UnorderedAndNaNPointsStayInsideTheList) {
    // Out of order: the walk moves through every segment and still ends on
    // the flat tail at x 1 (the sanitizer build checks every access).
    const CurvePoint unordered[] = {linePoint(0.9f, 0.1f), linePoint(0.1f, -3.0f), linePoint(0.5f, 0.5f)};
    float table[1024];
    buildCurveTable(3, unordered, table, 1024);
    // The first sample lies before the first listed point's x of 0.9, so it takes that point's y,
    // although a later point has a smaller x. The tail likewise takes the last listed point's y.
    EXPECT_EQ(table[0], 0.1f);
    EXPECT_EQ(table[1023], 0.5f);
    // A NaN x stops the walk at its segment; the first samples still come
    // from the flat lead-in.
    const CurvePoint withNaN[] = {linePoint(0.5f, 0.25f), linePoint(kNaN, 5.0f), {0.75f, 0.5f, kNaN, 0, 1e30f, -1e30f}};
    buildCurveTable(3, withNaN, table, 1024);
    EXPECT_EQ(table[0], 0.25f);
    // Entry 400 is at u = 0.391, still left of the first point at 0.5, so the NaN behind it must
    // not affect the value.
    EXPECT_EQ(table[400], 0.25f);
}

TEST(BuildColorGradientTable, SharesOneXAndInterpolatesEachChannel) {
    // Each point holds three x values, then three sets of four channel values. All handles equal
    // their point, so every channel is linear: the first rises, the second and fourth fall, and
    // the third stays at 0.5.
    const ColorCurvePoint points[] = {
        {0.0f, 0.0f, 0.0f, {0, 1, 0.5f, 1}, {0, 1, 0.5f, 1}, {0, 1, 0.5f, 1}},
        {1.0f, 1.0f, 1.0f, {1, 0, 0.5f, 0}, {1, 0, 0.5f, 0}, {1, 0, 0.5f, 0}},
    };
    std::vector<float> table(4 * 1024);
    buildColorGradientTable(2, points, table.data(), 1024);
    const float u = 300.0f / 1023.0f;
    EXPECT_NEAR(table[4 * 300 + 0], u, 1e-6f);
    EXPECT_NEAR(table[4 * 300 + 1], 1.0f - u, 1e-6f);
    EXPECT_EQ(table[4 * 300 + 2], 0.5f);
    EXPECT_NEAR(table[4 * 300 + 3], 1.0f - u, 1e-6f);
}

TEST(GradientEndFlags, TellWhichImplicitKeysAreNeeded) {
    // A grey key is two floats, position and value; a colour key is five, position and four
    // channels. The last argument selects that stride, and with the wrong one the last key's
    // position would be read from another field.
    const float grey[] = {0.0f, 0.1f, 1.0f, 0.9f};
    GradientEnds ends = gradientEndFlags(grey, 2, false);
    EXPECT_FALSE(ends.needStart);
    EXPECT_FALSE(ends.needEnd);
    const float color[] = {kNaN, 0, 0, 0, 0, 0.5f, 1, 1, 1, 1};
    ends = gradientEndFlags(color, 2, true);
    // A NaN position does not count as a key at 0, so a start key is still needed. The last key
    // sits at 0.5, short of 1, so an end key is needed too.
    EXPECT_TRUE(ends.needStart);
    EXPECT_TRUE(ends.needEnd);
}

TEST(ExpandCurveKeys, TwoEndKeysMakeTheIdentityLine) {
    const float keys[] = {0.0f, 0.0f, 1.0f, 1.0f};
    const GradientEnds ends = gradientEndFlags(keys, 2, false);
    CurvePoint points[2];
    // The count is asserted before expanding because the array has room for exactly two points; a
    // larger count would mean writes past its end.
    ASSERT_EQ(expandedPointCount(2, ends), 2u);
    expandCurveKeys(keys, 2, ends, points, 0.7f);
    for (const CurvePoint& point : points) {
        EXPECT_EQ(point.inX, point.x);
        EXPECT_EQ(point.outY, point.y);
    }
    float table[1024];
    buildCurveTable(2, points, table, 1024);
    for (uint32_t i = 0; i < 1024; i += 31) EXPECT_NEAR(table[i], float(i) / 1023.0f, 1e-6f);
}

TEST(ExpandCurveKeys, InteriorHandlesFollowTheNeighboursAndImplicitEndsAreFlat) {
    // Keys at 0.2 (0.0), 0.6 (1.0), 1.0 (0.5): a flat implicit start at 0.
    const float keys[] = {0.2f, 0.0f, 0.6f, 1.0f, 1.0f, 0.5f};
    const GradientEnds ends = gradientEndFlags(keys, 3, false);
    ASSERT_TRUE(ends.needStart);
    ASSERT_FALSE(ends.needEnd);
    CurvePoint points[4];
    ASSERT_EQ(expandedPointCount(3, ends), 4u);
    const float s = 0.5f;
    expandCurveKeys(keys, 3, ends, points, s);
    EXPECT_EQ(points[0].x, 0.0f);
    EXPECT_EQ(points[0].y, 0.0f);
    EXPECT_EQ(points[0].outX, 0.0f); // flat lead-in
    EXPECT_EQ(points[1].inX, 0.2f);
    // Point 2 (x 0.6): slope through its neighbours (0.5 - 0) / (1 - 0.2).
    const float slope = 0.5f / 0.8f;
    // Both neighbours are 0.4 away, so each handle reaches 0.4 * 0.5 / 2 = 0.1 to its side, giving
    // x 0.5 and 0.7. With slope 0.625 the handle heights are 0.9375 and 1.0625.
    EXPECT_FLOAT_EQ(points[2].inX, 0.6f - 0.4f * s / 2);
    EXPECT_FLOAT_EQ(points[2].inY, 1.0f - slope * 0.4f * s / 2);
    EXPECT_FLOAT_EQ(points[2].outX, 0.6f + 0.4f * s / 2);
    EXPECT_FLOAT_EQ(points[2].outY, 1.0f + slope * 0.4f * s / 2);
    // The last key: in-handle towards point 2's out-handle; out-handle on it.
    EXPECT_FLOAT_EQ(points[3].inX, 1.0f + (points[2].outX - 1.0f) * s / 2);
    // Point 2's out-handle is (0.7, 1.0625), and a quarter of the way towards it from (1, 0.5) is
    // (0.925, 0.640625). The result therefore depends on point 2's handles.
    EXPECT_FLOAT_EQ(points[3].inY, 0.5f + (points[2].outY - 0.5f) * s / 2);
    EXPECT_EQ(points[3].outX, 1.0f);
}

TEST(ExpandColorKeys, OneKeyGivesItsColourEverywhere) {
    const float keys[] = {0.3f, 0.1f, 0.2f, 0.3f, 0.4f};
    const GradientEnds ends = gradientEndFlags(keys, 1, true);
    ColorCurvePoint points[3];
    // The single key at 0.3 touches neither end, so both implicit keys are added: 1 + 2 = 3
    // points. They must carry the key's own colour, or the exact comparison below would fail near
    // the ends.
    ASSERT_EQ(expandedPointCount(1, ends), 3u);
    expandColorKeys(keys, 1, ends, points, 1.0f);
    std::vector<float> table(4 * 1024);
    buildColorGradientTable(3, points, table.data(), 1024);
    for (uint32_t i = 0; i < 1024; i += 17)
        for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(table[4 * i + c], keys[1 + c]) << i;
}

TEST(FillGradientTable, OneKeyFillsTheWholeTable) {
    KeyBytes keys;
    // A packed colour key without a midpoint is six bytes: a 16-bit position, then one byte per
    // channel. The position 0.3 becomes 19660.
    keys.put<uint16_t>(uint16_t(0.3 * 65535)).put<uint8_t>(10).put<uint8_t>(20).put<uint8_t>(30).put<uint8_t>(40);
    std::vector<uint8_t> table(4 * 256, 0xCD);
    // The table size is passed as a power of two, so 8 means 256 entries. The 0xCD fill differs
    // from the expected 10 and 40, so an entry left unwritten shows up.
    fillGradientTable(gradientParams(keys, 1, true, false, 0), table.data(), 8, TableFormat_Rgba8);
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(table[4 * i], 10) << i;
        ASSERT_EQ(table[4 * i + 3], 40) << i;
    }
}

TEST(FillGradientTable, BlackToWhiteOnRgba8) {
    KeyBytes keys;
    // In little-endian order 0xFF000000 is stored as 0, 0, 0, 255, which is opaque black. Both
    // keys have alpha 255, so alpha must stay constant while the colour ramps.
    keys.put<uint16_t>(0).put<uint32_t>(0xFF000000u).put<uint16_t>(65535).put<uint32_t>(0xFFFFFFFFu);
    std::vector<uint8_t> table(4 * 256, 0xCD);
    fillGradientTable(gradientParams(keys, 2, true, false, 0), table.data(), 8, TableFormat_Rgba8);
    EXPECT_EQ(table[4 * 128], 128);
    EXPECT_EQ(table[4 * 128 + 3], 255);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[4 * 255], 255);
}

TEST(FillGradientTable, MidpointsBendTheParameter) {
    struct Case {
        float midpoint;
        float (*expected)(float p);
    };
    const Case cases[] = {
        {0.0f, [](float p) { return 3 * p * p - 2 * p * p * p; }},
        {1.0f, [](float p) { return smoothstep(p * p); }},
        {-1.0f, [](float p) { return smoothstep(1 - (1 - p) * (1 - p)); }},
    };
    for (const Case& c : cases) {
        KeyBytes keys;
        // Each float key is position, value, midpoint. The second key's midpoint stays 0 in every
        // case, so the bend must come from the key that starts the segment. Halfway along,
        // midpoints 0, 1 and -1 give 0.5, 0.15625 and 0.84375.
        keys.put(0.0f).put(0.0f).put(c.midpoint).put(1.0f).put(1.0f).put(0.0f);
        float table[1024];
        fillGradientTable(gradientParams(keys, 2, false, true, 1), table, 10, TableFormat_R32F);
        for (uint32_t i = 0; i < 1024; i += 93)
            EXPECT_NEAR(table[i], c.expected(float(i) / 1023.0f), 1e-5f) << c.midpoint << " at " << i;
    }
}

TEST(FillGradientTable, PackedMidpointsMapToMinusOneToOne) {
    KeyBytes keys;
    keys.put<uint16_t>(0).put<uint16_t>(0).put<int16_t>(-32768).put<uint16_t>(65535).put<uint16_t>(65535).put<int16_t>(
        32767);
    const NodeParams params = gradientParams(keys, 2, false, false, 1);
    // Both extremes must map exactly. Dividing by 32767 alone would turn -32768 into about
    // -1.00003, just outside the range.
    EXPECT_EQ(readGradientKey(params, 0).midpoint, -1.0f);
    EXPECT_EQ(readGradientKey(params, 1).midpoint, 1.0f);
    EXPECT_EQ(readGradientKey(params, 1).value[0], 1.0f);
}

TEST(FillGradientTable, KeysAtOnePositionKeepTheEarlierAsTheSegmentStart) {
    // 0.5: grey 0.2 then 0.8, then 1.0: 1.0. The second 0.5 key is skipped.
    KeyBytes keys;
    keys.put(0.5f).put(0.2f).put(0.5f).put(0.8f).put(1.0f).put(1.0f);
    float table[1024];
    fillGradientTable(gradientParams(keys, 3, false, true, 0), table, 10, TableFormat_R32F);
    EXPECT_EQ(table[0], 0.2f);
    // Entry 511 is at u = 0.4995, just before the first key, so it still has the flat lead-in
    // value.
    EXPECT_EQ(table[511], 0.2f);
    const float p = (768.0f / 1023.0f - 0.5f) / 0.5f;
    // The segment runs from 0.2 at 0.5 to 1.0 at 1.0, hence the factor 0.8. Here p is about 0.5015
    // and the value about 0.601; starting from the skipped key's 0.8 would give about 0.9.
    EXPECT_FLOAT_EQ(table[768], 0.2f + 0.8f * p);
    EXPECT_EQ(table[1023], 1.0f);
}

TEST(FillGradientTable, HostileFloatKeysFillEveryEntryWithinRange) {
    KeyBytes keys;
    // Read as position and value pairs, the keys are (NaN, 5), (-1e30, NaN), (1e30, -2) and (0.7,
    // infinity): unordered, out of range and not finite all at once.
    keys.put(kNaN).put(5.0f).put(-1e30f).put(kNaN).put(1e30f).put(-2.0f).put(0.7f).put(
        std::numeric_limits<float>::infinity());
    std::vector<uint16_t> table(1024, 0xCDCD);
    fillGradientTable(gradientParams(keys, 4, false, true, 0), table.data(), 10, TableFormat_R16);
    for (uint16_t word : table) EXPECT_NE(word, 0xCDCD);
    std::vector<uint8_t> bytes(4 * 1024, 0xCD);
    // The key bytes are still present, but a count of zero decides: the table must be cleared to
    // zero, not left with its fill pattern.
    const NodeParams none = gradientParams(keys, 0, true, true, 0);
    fillGradientTable(none, bytes.data(), 10, TableFormat_Rgba8);
    for (uint8_t byte : bytes) EXPECT_EQ(byte, 0);
}

// Slot 0 is the master curve and slots 1 to 4 are red, green, blue and alpha. The result points
// into the vectors, so they must outlive it and must not be resized while it is in use.
CurveParams curveParams(std::vector<std::vector<CurvePoint>>& curves) {
    CurveParams params{};
    params.curveCount = uint32_t(curves.size());
    for (size_t c = 0; c < curves.size(); ++c) {
        params.pointCounts[c] = uint32_t(curves[c].size());
        // Indexing element 0 of an empty vector is undefined, so an empty curve is given as a null
        // pointer with a count of 0.
        params.curvePoints[c] = curves[c].empty() ? nullptr : &curves[c][0].x;
    }
    return params;
}

TEST(BuildChannelCurvesTable, Rgba8MapsChannelCurvesThenTheMaster) {
    // Master inverts; red halves; alpha is a step at 0.5 drawn as a line.
    std::vector<std::vector<CurvePoint>> curves = {{linePoint(0, 1), linePoint(1, 0)},
                                                   {linePoint(0, 0), linePoint(1, 0.5f)},
                                                   {},
                                                   {},
                                                   {linePoint(0, 1), linePoint(1, 1)}};
    std::vector<uint8_t> table(4 * 256);
    buildChannelCurvesTable(curveParams(curves), table.data(), 256, TableFormat_Rgba8);
    for (uint32_t v : {0u, 100u, 255u}) {
        // Red is rounded to a byte before the master inverts it, so the expected value is built
        // the same way: v = 100 gives 50, then 255 - 50 = 205.
        const uint8_t red = unitToByte(float(v) / 255.0f * 0.5f);
        EXPECT_EQ(table[4 * v + 0], 255 - red) << v;
        EXPECT_EQ(table[4 * v + 1], 255 - v) << v;
        EXPECT_EQ(table[4 * v + 3], 255) << v; // alpha is not mapped through the master
    }
    // Without master points the channel tables are left as they are.
    curves[0].clear();
    // The params are built again because clearing the curve changes its count and pointer.
    buildChannelCurvesTable(curveParams(curves), table.data(), 256, TableFormat_Rgba8);
    EXPECT_EQ(table[4 * 100 + 1], 100);
}

TEST(BuildChannelCurvesTable, FloatValuesBeyondOneAreMappedOverTheirRange) {
    std::vector<std::vector<CurvePoint>> curves = {
        {linePoint(0, 0), linePoint(1, 0.5f)}, {linePoint(0, 0), linePoint(1, 1.4f)}, {}, {}, {}};
    std::vector<float> table(4 * 1024);
    buildChannelCurvesTable(curveParams(curves), table.data(), 1024, TableFormat_Rgba32F);
    // Red spans 0..1.4: v -> master[(v / 1.4) x 1023] x 1.4 = v / 2.
    EXPECT_NEAR(table[4 * 1023], 0.7f, 1e-3f);
    // Dividing by 1.4 keeps the lookup inside the master's 1024 entries; 1.4 * 1023 would be about
    // 1432. The factor then restores the scale, so this entry is about 0.350.
    EXPECT_NEAR(table[4 * 512], 0.5f * 1.4f * 512 / 1023, 1e-3f);
    // Green stays within 0..1: master[v x 1023] = v / 2.
    EXPECT_NEAR(table[4 * 1023 + 1], 0.5f, 1e-6f);
    EXPECT_EQ(table[4 * 600 + 3], 600.0f / 1023.0f);
}

TEST(BuildChannelCurvesTable, GreyTablesCarryTheMasterCurve) {
    std::vector<std::vector<CurvePoint>> curves = {{linePoint(0, 0.25f), linePoint(1, 2.0f)}};
    uint16_t words[1024];
    buildChannelCurvesTable(curveParams(curves), words, 1024, TableFormat_R16);
    EXPECT_EQ(words[0], uint16_t(0.25f * 65535 + 0.5f));
    EXPECT_EQ(words[1023], 65535); // clamped
    float floats[1024];
    buildChannelCurvesTable(curveParams(curves), floats, 1024, TableFormat_R32F);
    // The float format keeps the 2.0 that the 16-bit table above has to clamp to 65535.
    EXPECT_EQ(floats[1023], 2.0f);
}

TEST(StoreTableEntry, IntegerEntriesAreClampedAndRounded) {
    const float values[] = {-0.5f, kNaN, 0.5f, 1.5f};
    uint8_t bytes[4];
    storeTableEntry(bytes, TableFormat_Rgba8, 0, values);
    EXPECT_EQ(bytes[0], 0);
    // NaN must become 0 before the integer conversion, since converting NaN to an integer is
    // undefined in C++.
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 128);
    EXPECT_EQ(bytes[3], 255);
    uint16_t words[4];
    storeTableEntry(words, TableFormat_Rgba16, 0, values);
    // 0.5 * 65535 is 32767.5, which rounds up to 32768, just as 127.5 becomes 128 in the byte
    // format.
    EXPECT_EQ(words[2], 32768);
    EXPECT_EQ(words[3], 65535);
}

} // namespace
