// How the OpenGL engine's filter nodes are held to the CPU engine's, shared
// by the node-harness tests (the GL node drawn from the CPU engine's
// pattern images) and the linked-package tests (both engines rendering the
// same package): the measures, the bounds each node is held to with the
// known differences named where they are allowed for, and the tables of
// tested nodes.
#pragma once

#include "tests/e2e/warp_test_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvalith::testing {

constexpr double kLsb = 1.0 / 255.0;

// How a node is held to the CPU engine at every pixel: 3 in the 8-bit last
// place at most, half of one on average; or a PSNR of at least 35 dB alone.
struct Expectation {
    bool psnrOnly = false;
    // The share of components allowed more than 3 off, for 8-bit displaced
    // reads across hard edges: the CPU engine's fixed-point displacement and
    // llvmpipe's float one can land a texel apart there.
    double edgeShare = 0;
    // The CPU engine's float sharpen floors its results at 0; the pass
    // does not, so only results at or above 0 are compared.
    bool floorAtZero = false;
    double meanLsb = 0.5;
};

inline Expectation heldToPsnr() {
    Expectation expectation;
    expectation.psnrOnly = true;
    return expectation;
}

// Known differences at 8 bits, on hard edges: the CPU engine's fixed-point
// displacement lands a texel away from llvmpipe's float one at a few edge
// pixels (warps, emboss).
inline Expectation displacedRead(const Layout& layout) {
    Expectation expectation;
    if (layout.bitDepth == 0) expectation.edgeShare = 0.01;
    return expectation;
}

// The CPU engine's 8-bit and 16-bit slope blur takes its six samples at
// the nearest pixel, the pass (and the CPU engine's float kernel) filters
// them bilinearly: across a hard edge one sample can move by the edge's
// whole height, a sixth of it in the mean. Those depths are held to a PSNR.
inline Expectation slopeBlurRead(const Layout& layout) {
    Expectation expectation;
    expectation.psnrOnly = layout.bitDepth == 0;
    return expectation;
}

// The CPU engine's 8-bit sharpen works on the rounded mean of each pair of
// neighbours, in fixed point: a few edge pixels come out 4 apart.
inline Expectation sharpened(const Layout& layout) {
    Expectation expectation = displacedRead(layout);
    expectation.floorAtZero = true;
    return expectation;
}

// The CPU engine encodes an 8-bit normal as 127 n + 128.5, the pass as
// 255 (0.5 n + 0.5): up to 2 apart, 0.7 on average.
inline Expectation normalEncoded(const Layout& layout) {
    Expectation expectation;
    if (layout.bitDepth == 0) expectation.meanLsb = 1.0;
    return expectation;
}

// The CPU engine's 8-bit kernels truncate where the passes round to
// nearest: its RGBA8 bilinear lerp (>> 8), the box blur's and the fixed-point
// neighbourhood sums. Where an image is flat nothing is lost; where it
// varies smoothly, its 8-bit results lie below the OpenGL engine's by 0.5
// to 0.85 in the last place on average (measured on the program images of
// the linked tests), within 3 at every pixel. Over such images the 8-bit
// mean is held under 1.
inline Expectation truncatedByTheCpu(Expectation expectation, const Layout& layout) {
    if (layout.bitDepth == 0) expectation.meanLsb = std::max(expectation.meanLsb, 1.0);
    return expectation;
}

struct Agreement {
    double maxError = 0, meanError = 0, psnr = 0;
    double beyond3Lsb = 0; // share of the components more than 3 off
};

// Errors on the 0..1 scale over every pixel and channel. Image types give width(), height(), channels() and
// at(x, y, c) on the 0..1 scale of fixed-point formats. An 8-bit result
// (`byteResult`) is held against the 8-bit rounding of the CPU engine's
// value, which may be wider (its 15-bit grey).
template <typename Image>
Agreement agreementOf(const Image& gl, const Image& cpu, const Expectation& expectation, bool byteResult) {
    Agreement agreement;
    uint64_t beyond = 0, count = 0;
    double sum = 0, squares = 0;
    for (uint32_t y = 0; y < gl.height(); ++y)
        for (uint32_t x = 0; x < gl.width(); ++x)
            for (uint32_t c = 0; c < gl.channels(); ++c) {
                double actual = gl.at(x, y, c);
                if (expectation.floorAtZero) actual = std::max(actual, 0.0);
                double expected = cpu.at(x, y, c);
                if (byteResult) expected = std::round(std::clamp(expected, 0.0, 1.0) * 255.0) / 255.0;
                const double error = std::fabs(actual - expected);
                beyond += error > 3 * kLsb + 1e-6 ? 1 : 0;
                agreement.maxError = std::max(agreement.maxError, error);
                sum += error;
                squares += error * error;
                ++count;
            }
    agreement.meanError = count != 0 ? sum / double(count) : 0;
    agreement.beyond3Lsb = count != 0 ? double(beyond) / double(count) : 0;
    agreement.psnr = squares == 0 ? 1000.0 : 10.0 * std::log10(double(count) / squares);
    return agreement;
}

inline void expectHeldTo(const Agreement& agreement, const Expectation& expectation) {
    if (expectation.psnrOnly) {
        EXPECT_GE(agreement.psnr, 35.0);
        return;
    }
    if (expectation.edgeShare == 0) {
        EXPECT_LE(agreement.maxError, 3 * kLsb + 1e-6) << agreement.maxError / kLsb << " LSB";
    }
    EXPECT_LE(agreement.beyond3Lsb, expectation.edgeShare);
    EXPECT_LT(agreement.meanError, expectation.meanLsb * kLsb) << agreement.meanError / kLsb << " LSB";
}

// The tested nodes, each with the bound it is held to, reading the colour
// and grey sources of warp_test_nodes.h.
using TestedCases = std::vector<std::pair<TestedNode, Expectation>>;

inline TestedCases warpAndSlopeBlurCases(const Layout& layout) {
    return {{warpNode(layout, 0.02f, 1, 1, 3, false), displacedRead(layout)},
            {warpNode(layout, 0.05f, 2, 0.5f, 0, true), displacedRead(layout)},
            {warpNode(layout, -0.01f, 1, 1, 1, false), displacedRead(layout)},
            {slopeBlurNode(layout, 0.03f, 0.0f, 3), slopeBlurRead(layout)},
            {slopeBlurNode(layout, 0.02f, 0.3f, 0), slopeBlurRead(layout)},
            {directionalWarpNode(layout, 12.0f, 0.1f, 0.2f, 3, false), displacedRead(layout)},
            {directionalWarpNode(layout, -30.0f, 0.6f, 0.0f, 2, true), displacedRead(layout)}};
}

inline TestedCases embossSharpenAndNormalMapCases(const Layout& layout) {
    return {{embossNode(layout, 5.0f, 0.1f, {0.9f, 0.8f, 0.7f, 1}, {0.1f, 0.2f, 0.3f, 1}, 3), displacedRead(layout)},
            {embossNode(layout, 20.0f, 0.6f, {1.2f, 0.5f, 0.0f, 1}, {-0.1f, 0.4f, 0.9f, 1}, 0),
             displacedRead(layout)},
            {sharpenNode(layout, 1.5f, false, 3), sharpened(layout)},
            {sharpenNode(layout, 0.4f, true, 0), sharpened(layout)},
            {normalMapNode(layout, 1.0f, 3, false, 3), normalEncoded(layout)},
            {normalMapNode(layout, 4.0f, 1, true, 0), normalEncoded(layout)}};
}

inline TestedCases axisLookupAndDistanceCases(const Layout& layout) {
    return {{axisLookupNode(layout, 0, 0.3f, false), {}},
            {axisLookupNode(layout, 1, 0.75f, true), {}},
            {distanceNode(layout, 10.0f, 0, false, NotNamed, 3), heldToPsnr()},
            {distanceNode(layout, 30.0f, 1, true, NotNamed, 0), heldToPsnr()},
            {distanceNode(layout, 25.0f, 2, false, ColourPattern, 1), heldToPsnr()},
            {distanceNode(layout, 15.0f, 0, true, ColourPattern, 2), heldToPsnr()}};
}

} // namespace korvalith::testing
