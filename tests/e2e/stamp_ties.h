// Image stamps sampled nearest whose edges, and the edges of whose texels,
// fall exactly on pixel centres: a pixel centre on a texel edge is a tie,
// and each engine reads one of the two texels beside it by its own rule.
// - The CPU engine's 16.16 coordinate takes the texel right of (below) the
//   edge, exactly here, where every scale is a power of two. Its pixel
//   rectangle decides whether a pixel centre on the stamp's left or top
//   edge is drawn at all: the edge is rounded to the nearest pixel edge, a
//   centre on it to the next one, so the rectangle starts at the column
//   (row) after it, and is then widened left (up) to a multiple of 4. The
//   centre's pixel is drawn, as texel 0, unless it is the last of its block
//   of 4, which the widening does not reach back to.
// - The GPU engines snap the instance's quad onto the pixel grid, and a
//   pixel centre on the left or top edge lies outside it. Any other tie
//   goes to the texel the interpolated coordinate's last bits fall in,
//   which differs between pixels, and between OpenGL and Vulkan.
// Moved by an eighth of a pixel either way, no pixel centre lies near a
// texel edge and every engine reads the texel under it.
#pragma once

#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/e2e/program_packages.h"
#include "tests/support/pattern_definition_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::testing::stamps {

// The stamped image: 16 x 16 texels of the ramp program (x, y, x y, 1), so
// that texel (i, j) shows red (i + 0.5) / 16 and green (j + 0.5) / 16.
inline constexpr uint32_t kImageSide = 16;
// Outputs: 64 x 64 RGBA8 over opaque black.
inline constexpr uint32_t kOutputLog2 = 6, kOutputSide = 1u << kOutputLog2;
// The brightest channel of the ramp at 8 bits: (15.5 / 16) x 255.
inline constexpr double kBrightest = 247.0 / 255.0;

struct Stamp {
    uint32_t side;         // pixels the stamp spans on each axis
    uint32_t column, row;  // the pixels whose centres its left and top edges cross at the tie
};

// Two pixels a texel, whose left column and top row the CPU engine draws
// at the tie; and one pixel a texel, whose left column it leaves (column
// 43 is the last of its block).
inline constexpr std::array<Stamp, 2> kStamps = {Stamp{32, 2, 5}, Stamp{16, 43, 40}};
// Pixels the stamps are moved right and down from the tie, one output each.
inline constexpr std::array<double, 3> kShifts = {0.0, 0.125, -0.125};

// Where the texel index along one axis of a stamp may come from at one
// pixel: the texel under the pixel centre, or, at a tie, the texels on both
// sides (low = high - 1). An index outside 0..15 is no texel: the stamp
// leaves the pixel.
struct AxisReading {
    int32_t low, high;
    bool tie;
};

inline AxisReading axisReading(uint32_t side, uint32_t edgePixel, double shift, uint32_t pixel) {
    const double texel = (double(pixel) - double(edgePixel) - shift) * kImageSide / side;
    const double under = std::floor(texel);
    return {int32_t(under) - (under == texel ? 1 : 0), int32_t(under), under == texel};
}

// The pattern node: the two stamps of kStamps, both of the root, moved by
// `shift` pixels. Group 9: nearest sampling, laid over the output.
inline NodeSpec stampNode(double shift, Bytes& blobs) {
    PatternTestNode node;
    node.colour = true;
    node.bitDepth = 0;
    node.log2Width = node.log2Height = kOutputLog2;
    node.background = {0, 0, 0, 1};
    node.images = {0};
    PatternTestTree tree;
    PatternTestRecord both;
    both.recordClass = binary::PatternRecordClass_Repeat;
    both.count = 1;
    both.children = {1, 2};
    tree.records.push_back(both);
    for (const Stamp& stamp : kStamps) {
        // Offsets from the root cell's centre (0.5) to the stamp's centre,
        // in units of the output; dyadic, so exact in single precision.
        const auto centre = [&](uint32_t edgePixel) {
            return float((double(edgePixel) + 0.5 + shift + stamp.side / 2.0) / kOutputSide - 0.5);
        };
        tree.records.push_back(imagePlacement(0, 9,
                                              patternParameters({1, 1, 1, 1}, float(stamp.side) / kOutputSide, 0, 0,
                                                                centre(stamp.column), centre(stamp.row))));
    }
    return patternDefinition(node, &tree, blobs, {0});
}

// Node 0 the stamped image, nodes 1 to 3 the stamps at the shifts of
// kShifts, output i + 1 showing node i + 1.
struct StampGraph {
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    Bytes blobs;
};

inline StampGraph stampGraph() {
    StampGraph graph;
    programs::Functions functions;
    graph.nodes.push_back(programs::program(programs::kColourProgram, 4, programs::kByteDepth, {},
                                            functions.add(programs::ramp())));
    graph.blobs = std::move(functions.blobs);
    for (uint32_t i = 0; i < kShifts.size(); ++i) {
        graph.outputs.push_back({i + 1, imageOutput(KorvalithPixelFormat_RGBA8, 1), uint32_t(graph.nodes.size())});
        graph.nodes.push_back(stampNode(kShifts[i], graph.blobs));
    }
    return graph;
}

// Whose rule a delivery follows at a tie.
enum class Reader { Cpu, Gpu };

// The texel a pixel of a delivery shows: none (the background), a texel, or
// a value that is neither (a fault of its own).
struct Shown {
    bool texel = false, readable = true;
    int32_t i = -1, j = -1;
};

inline Shown shownAt(const RenderedOutput& output, uint32_t x, uint32_t y) {
    const std::vector<double> pixel = pixelOf(output, 0, y * kOutputSide + x);
    if (pixel == std::vector<double>{0, 0, 0, 1}) return {};
    const double i = pixel[0] * kImageSide - 0.5, j = pixel[1] * kImageSide - 0.5;
    Shown shown{true, true, int32_t(std::lround(i)), int32_t(std::lround(j))};
    // An 8-bit texel lies within half a step (0.03 of an index) of its index.
    shown.readable = std::fabs(i - shown.i) < 0.1 && std::fabs(j - shown.j) < 0.1 && pixel[3] == 1.0;
    return shown;
}

// Whether the delivery's pixel (x, y) is what the reader's rule allows for
// the stamps moved by `shift`.
inline bool followsRule(const Shown& shown, Reader reader, double shift, uint32_t x, uint32_t y) {
    if (!shown.readable) return false;
    for (const Stamp& stamp : kStamps) {
        const AxisReading u = axisReading(stamp.side, stamp.column, shift, x);
        const AxisReading v = axisReading(stamp.side, stamp.row, shift, y);
        const auto inside = [](int32_t index) { return index >= 0 && index < int32_t(kImageSide); };
        if (!inside(u.low) && !inside(u.high)) continue;
        if (!inside(v.low) && !inside(v.high)) continue;
        // A pixel centre on the left or top edge.
        const bool leftTie = u.tie && u.high == 0, topTie = v.tie && v.high == 0;
        if (reader == Reader::Cpu) {
            const bool leftOut = leftTie && (x + 1) % 4 == 0, topOut = topTie && (y + 1) % 4 == 0;
            if (leftOut || topOut || !inside(u.high) || !inside(v.high)) return !shown.texel;
            return shown.texel && shown.i == u.high && shown.j == v.high;
        }
        if (leftTie || topTie) return !shown.texel;
        if (!shown.texel) return !inside(u.low) || !inside(u.high) || !inside(v.low) || !inside(v.high);
        return (shown.i == u.low || shown.i == u.high) && (shown.j == v.low || shown.j == v.high) &&
               inside(shown.i) && inside(shown.j);
    }
    return !shown.texel;
}

// How two deliveries of the stamps at the tie read its pixels apart:
// pixels only the first draws, pixels only the second draws, and pixels both
// draw from different texels; each with the largest difference of any of
// their components.
struct TieReads {
    uint32_t firstOnly = 0, secondOnly = 0, otherTexel = 0;
    double firstOnlyLargest = 0, secondOnlyLargest = 0, otherTexelLargest = 0;
};

inline TieReads tieReadsOf(const RenderedOutput& first, const RenderedOutput& second) {
    TieReads reads;
    for (uint32_t y = 0; y < kOutputSide; ++y)
        for (uint32_t x = 0; x < kOutputSide; ++x) {
            const Shown a = shownAt(first, x, y), b = shownAt(second, x, y);
            if (!a.texel && !b.texel) continue;
            if (a.texel && b.texel && a.i == b.i && a.j == b.j) continue;
            const std::vector<double> p = pixelOf(first, 0, y * kOutputSide + x);
            const std::vector<double> q = pixelOf(second, 0, y * kOutputSide + x);
            double largest = 0;
            for (size_t c = 0; c < p.size(); ++c) largest = std::max(largest, std::fabs(p[c] - q[c]));
            const auto count = [&](uint32_t& pixels, double& largestSoFar) {
                ++pixels;
                largestSoFar = std::max(largestSoFar, largest);
            };
            if (!b.texel) count(reads.firstOnly, reads.firstOnlyLargest);
            else if (!a.texel) count(reads.secondOnly, reads.secondOnlyLargest);
            else count(reads.otherTexel, reads.otherTexelLargest);
        }
    return reads;
}

// The CPU engine and OpenGL on llvmpipe read every tie off the stamps' left
// and top edges alike; Vulkan on lavapipe reads these the other way from
// both (measured): ties inside the stamps, one texel over, and ties on the
// right and bottom edges, which it draws (texel 15) where the others leave
// them. The GPU engines' counts are held within kTieSlack pixels of these:
// which ties fall which way follows the last bits of the driver's
// interpolation, which its generated code, made for the processor it runs
// on, may move at a few pixels.
inline constexpr uint32_t kVulkanOtherTexel = 610, kVulkanOnlyOnTheEdges = 59;
inline constexpr uint32_t kTieSlack = 4;
// Pixels only the CPU engine draws, on the stamps' left and top edges:
// exact, as expectRule holds both engines' rules there pixel by pixel.
inline constexpr uint32_t kCpuOnlyOnTheEdges = 78;

// `count` is within kTieSlack pixels of `measured`.
inline void expectTieCount(uint32_t count, uint32_t measured, const std::string& what) {
    EXPECT_LE(count, measured + kTieSlack) << what;
    EXPECT_GE(count + kTieSlack, measured) << what;
}

// Every pixel of the delivery follows the reader's rule (a failure names
// the first few pixels that do not).
inline void expectRule(const RenderedOutput& output, Reader reader, double shift, const std::string& engine) {
    ASSERT_EQ(output.levels.size(), 1u) << engine;
    ASSERT_EQ(output.levels[0].width, kOutputSide) << engine;
    ASSERT_EQ(output.levels[0].height, kOutputSide) << engine;
    uint32_t failures = 0;
    for (uint32_t y = 0; y < kOutputSide; ++y)
        for (uint32_t x = 0; x < kOutputSide; ++x) {
            const Shown shown = shownAt(output, x, y);
            if (followsRule(shown, reader, shift, x, y)) continue;
            if (++failures <= 5)
                ADD_FAILURE() << engine << ", stamps moved by " << shift << ": pixel (" << x << ", " << y
                              << ") shows " << (shown.texel ? "texel (" + std::to_string(shown.i) + ", " +
                                                                   std::to_string(shown.j) + ")"
                                                             : std::string("the background"))
                              << (shown.readable ? "" : ", not a texel of the image");
        }
    EXPECT_EQ(failures, 0u) << engine << ", stamps moved by " << shift << ": pixels off the rule";
}

} // namespace korvalith::testing::stamps
