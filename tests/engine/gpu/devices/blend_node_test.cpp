// The blend node on each GPU engine (llvmpipe and lavapipe) through the
// node harness: every mode of grey and colour nodes in every alpha mode,
// with and without a mask, checked texel by texel against the blend
// formulas evaluated here in double precision; crop rectangles and crop
// shapes leave the background outside them.
#include "tests/support/gpu_node_harness.h"

#include "engine/core/blend_mode.h"
#include "engine/core/node_params.h"
#include "korvalith/engine_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::nodes::GpuNodeTest;
using korvalith::testing::nodes::HostImage;
namespace binary = korvalith::binary;

namespace {

constexpr uint32_t kBackground = 1, kForeground = 2, kMask = 3, kBlend = 4;
constexpr uint8_t kLog2Width = 4, kLog2Height = 3; // 16 x 8
constexpr uint32_t kTexels = 1u << (kLog2Width + kLog2Height);

using Texel = std::array<double, 4>;

// Values that reach every branch of the modes: 0 (divide), both sides of
// one half (overlay, soft light), and alphas from 0 to 1.
constexpr double kLevels[] = {0.0, 0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 1.0, 0.3, 0.05};
constexpr double kAlphas[] = {0.0, 0.25, 0.5, 0.8, 1.0};

std::vector<float> imageComponents(uint32_t channels, uint32_t seed) {
    std::vector<float> components;
    for (uint32_t i = 0; i < kTexels; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            const uint32_t k = i * 7 + c * 3 + seed * 5;
            components.push_back(float(c == 3 ? kAlphas[(i + seed) % 5] : kLevels[k % std::size(kLevels)]));
        }
    return components;
}

struct BlendCase {
    bool colour;
    uint32_t mode;
    uint8_t flags;
    double opacity;
};

// The blend formulas, from the inputs as the node reads them (a grey input
// has alpha 1), the opacity t and the mask weight w (1 without a mask).
// The composite of the separate-alpha mode weighs the colour by the
// composite alpha, and keeps it only with the "over" flag (the background's
// alpha otherwise).
// `quantise` rounds what a pass writes between passes (8-bit results).
struct BlendModel {
    BlendCase node;
    bool quantise;

    static double channelOf(uint32_t mode, double b, double f) {
        switch (mode) {
        case BlendMode_Copy: return f;
        case BlendMode_Add: return f + b;
        case BlendMode_Subtract: return b - f;
        case BlendMode_Multiply: return f * b;
        case BlendMode_AddSub: return 2 * f + b - 1;
        case BlendMode_Max: return std::max(f, b);
        case BlendMode_Min: return std::min(f, b);
        case BlendMode_Divide: return f == 0 ? 16777216.0 : b / f;
        case BlendMode_Overlay: return b < 0.5 ? 2 * b * f : 1 - 2 * (1 - b) * (1 - f);
        case BlendMode_Screen: return f + b - f * b;
        case BlendMode_SoftLight:
            return f < 0.5 ? 2 * b * f + b * b * (1 - 2 * f) : std::sqrt(b) * (2 * f - 1) + 2 * b * (1 - f);
        default: return 0;
        }
    }

    uint32_t alphaMode() const { return node.flags & 0x60u; }
    bool separateAlpha() const { return node.colour && node.mode != BlendMode_AlphaBlend && alphaMode() == 0x40; }

    // One blend at opacity t and mask weight w.
    Texel blend(const Texel& b, const Texel& f, double t, double w) const {
        const double k0 = t * w;
        const bool premultipliedCopy = !separateAlpha() && node.mode == BlendMode_Copy && alphaMode() == 0x60;
        Texel out{};
        if (node.mode == BlendMode_AlphaBlend || premultipliedCopy) {
            const double k = premultipliedCopy ? k0 * f[3] : k0;
            for (uint32_t c = 0; c < 4; ++c) out[c] = b[c] * (1 - k) + f[c] * k0;
            return out;
        }
        const bool alphaWeighs = node.colour && alphaMode() == 0;
        const bool over = node.colour && (node.flags & 1) != 0;
        const double k = alphaWeighs ? k0 * f[3] : k0;
        for (uint32_t c = 0; c < 3; ++c) out[c] = b[c] * (1 - k) + channelOf(node.mode, b[c], f[c]) * k;
        out[3] = b[3] + (over ? f[3] * k0 * (1 - b[3]) : 0.0);
        return out;
    }

    Texel operator()(const Texel& b, const Texel& f, double w) const {
        const double t = std::clamp(node.opacity, 0.0, 1.0);
        if (!separateAlpha()) return blend(b, f, t, w);
        Texel blended = node.mode == BlendMode_Copy ? f : blend(b, f, 1.0, 1.0);
        if (quantise)
            for (double& value : blended) value = std::round(std::clamp(value, 0.0, 1.0) * 255.0) / 255.0;
        const double a = f[3] * t * w;
        const double alpha = b[3] + a * (1 - b[3]);
        Texel out{};
        for (uint32_t c = 0; c < 3; ++c)
            out[c] = alpha != 0 ? (blended[c] * a * b[3] + b[c] * (alpha - a) + f[c] * (alpha - b[3])) / alpha : b[c];
        out[3] = (node.flags & 1) != 0 ? alpha : b[3];
        return out;
    }
};

std::string nameOf(const BlendCase& c, uint32_t bitDepth, bool mask) {
    return std::string(c.colour ? "colour" : "grey") + " mode " + std::to_string(c.mode) + " flags " +
           std::to_string(c.flags) + (mask ? " masked" : "") + (bitDepth == BitDepth_8 ? " 8-bit" : " float");
}

class BlendNodeTest : public GpuNodeTest {
protected:
    // Inputs of the node's bit depth: background, foreground and mask.
    void putInputs(bool colour, uint32_t bitDepth) {
        const bool eightBit = bitDepth == BitDepth_8;
        const GpuPixelFormat format = colour ? (eightBit ? GpuFormat_RGBA8 : GpuFormat_RGBA32F)
                                             : (eightBit ? GpuFormat_R8 : GpuFormat_R32F);
        const uint32_t channels = colour ? 4 : 1;
        images_[0] = HostImage::fromFloats(format, kLog2Width, kLog2Height, imageComponents(channels, 0));
        images_[1] = HostImage::fromFloats(format, kLog2Width, kLog2Height, imageComponents(channels, 3));
        images_[2] = HostImage::fromFloats(eightBit ? GpuFormat_R8 : GpuFormat_R32F, kLog2Width, kLog2Height,
                                           imageComponents(1, 8));
        for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(putImage(kBackground + i, images_[i]));
    }

    Texel texelOf(uint32_t image, uint32_t x, uint32_t y) const {
        const HostImage& source = images_[image];
        if (source.channels() == 1) return {source.at(x, y, 0), source.at(x, y, 0), source.at(x, y, 0), 1.0};
        return {source.at(x, y, 0), source.at(x, y, 1), source.at(x, y, 2), source.at(x, y, 3)};
    }

    // Renders the blend node over the inputs put last; false without a result.
    bool renderBlend(const BlendCase& c, uint32_t bitDepth, bool mask, uint8_t cropFlags = 0,
                     const std::array<uint32_t, 4>& crop = {}, const void* cropShapes = nullptr) {
        releaseNodeResult(handle(), nodeState(kBlend));
        NodeEvalFrame& node =
            frameOf(kBlend, binary::FilterKind_Blend + (c.colour ? 1 : 0), kLog2Width, kLog2Height, bitDepth);
        BlendParams& blend = node.paramsBlock.blend;
        blend.blendMode = c.mode;
        blend.blendFlags = uint8_t(c.flags | cropFlags | (mask ? BlendNodeFlag_Mask : 0));
        blend.opacity = float(c.opacity);
        std::copy(crop.begin(), crop.end(), blend.cropRect);
        blend.cropData = cropShapes;
        connect(node, 0, kBackground);
        connect(node, 1, kForeground);
        if (mask) connect(node, 2, kMask);
        return render(node);
    }

    // Every texel of the result against the model; `inside` says where the
    // blend applies (elsewhere the background shows unchanged).
    template <typename Inside>
    void expectModel(const BlendCase& c, uint32_t bitDepth, bool mask, Inside inside) {
        const std::string name = nameOf(c, bitDepth, mask);
        const HostImage result = readImage(kBlend);
        ASSERT_EQ(result.channels(), c.colour ? 4u : 1u) << name;
        ASSERT_EQ(result.width(), 16u) << name;
        const bool eightBit = bitDepth == BitDepth_8;
        const BlendModel model{c, eightBit};
        // 8-bit: the rounding of the result, and with a composite pass that
        // of the blended colour it reads, weighed by at most 1.
        const double byteBound = (0.5 + (model.separateAlpha() ? 1.0 : 0.0)) / 255.0 + 1e-5;
        for (uint32_t y = 0; y < result.height(); ++y)
            for (uint32_t x = 0; x < result.width(); ++x) {
                const Texel b = texelOf(0, x, y), f = texelOf(1, x, y);
                const double w = mask ? images_[2].at(x, y, 0) : 1.0;
                const Texel expected = inside(x, y) ? model(b, f, w) : b;
                for (uint32_t k = 0; k < result.channels(); ++k) {
                    const double want = eightBit ? std::clamp(expected[k], 0.0, 1.0) : expected[k];
                    const double bound = eightBit ? byteBound : 1e-5 * std::max(1.0, std::fabs(want));
                    ASSERT_NEAR(result.at(x, y, k), want, bound)
                        << name << " at " << x << ", " << y << " channel " << k << " from background (" << b[0]
                        << ", " << b[3] << ") foreground (" << f[0] << ", " << f[3] << ") mask " << w;
                }
            }
    }

    HostImage images_[3];
};

constexpr uint8_t kAlphaModes[] = {0x00, 0x20, 0x40, 0x60};

} // namespace

// 12 modes x grey and colour x the four alpha modes, "over" alpha and a
// mask on alternate cases, at float and 8-bit results.
TEST_F(BlendNodeTest, EveryModeFollowsTheFormulas) {
    for (const uint32_t bitDepth : {uint32_t(BitDepth_32F), uint32_t(BitDepth_8)}) {
        for (const bool colour : {false, true}) {
            putInputs(colour, bitDepth);
            uint32_t variant = 0;
            for (uint32_t mode = 0; mode < 12; ++mode)
                for (const uint8_t alphaMode : kAlphaModes) {
                    const bool mask = (variant & 1) != 0;
                    const BlendCase c{colour, mode, uint8_t(alphaMode | (variant >> 1 & 1)), 0.6};
                    ++variant;
                    ASSERT_TRUE(renderBlend(c, bitDepth, mask)) << nameOf(c, bitDepth, mask);
                    ASSERT_NO_FATAL_FAILURE(expectModel(c, bitDepth, mask, [](uint32_t, uint32_t) { return true; }));
                }
        }
    }
}

// A grey divide by a foreground of 0 at full opacity: 2^24 in a float
// result, 1 in an 8-bit one.
TEST_F(BlendNodeTest, DivideByZeroGivesTwoToTheTwentyFourth) {
    for (const uint32_t bitDepth : {uint32_t(BitDepth_32F), uint32_t(BitDepth_8)}) {
        const GpuPixelFormat format = bitDepth == BitDepth_8 ? GpuFormat_R8 : GpuFormat_R32F;
        ASSERT_TRUE(putImage(kBackground, HostImage::fromFloats(format, kLog2Width, kLog2Height,
                                                                std::vector<float>(kTexels, 0.5f))));
        ASSERT_TRUE(putImage(kForeground, HostImage::fromFloats(format, kLog2Width, kLog2Height,
                                                                std::vector<float>(kTexels, 0.0f))));
        ASSERT_TRUE(renderBlend({false, BlendMode_Divide, 0, 1.0}, bitDepth, false));
        const HostImage result = readImage(kBlend);
        for (uint32_t y = 0; y < result.height(); ++y)
            for (uint32_t x = 0; x < result.width(); ++x)
                ASSERT_EQ(result.at(x, y, 0), bitDepth == BitDepth_8 ? 1.0f : 16777216.0f) << x << ", " << y;
    }
}

// The worked cases: subtracting 0.25 from 0.5 gives 0.25; AddSub with a
// foreground of one half leaves the background.
TEST_F(BlendNodeTest, SubtractAndAddSubOfKnownValues) {
    const struct {
        uint32_t mode;
        float background, foreground, expected;
    } cases[] = {{BlendMode_Subtract, 0.5f, 0.25f, 0.25f}, {BlendMode_AddSub, 0.3f, 0.5f, 0.3f}};
    for (const auto& c : cases) {
        ASSERT_TRUE(putImage(kBackground, HostImage::fromFloats(GpuFormat_R32F, kLog2Width, kLog2Height,
                                                                std::vector<float>(kTexels, c.background))));
        ASSERT_TRUE(putImage(kForeground, HostImage::fromFloats(GpuFormat_R32F, kLog2Width, kLog2Height,
                                                                std::vector<float>(kTexels, c.foreground))));
        ASSERT_TRUE(renderBlend({false, c.mode, 0, 1.0}, BitDepth_32F, false));
        EXPECT_FLOAT_EQ(readImage(kBlend).at(3, 5, 0), c.expected) << c.mode;
    }
}

// A crop rectangle in 1/32768ths of the size: the blend inside it (weighed
// by the mask when there is one), the background unchanged outside. A
// bottom bound that shifts to 0 makes the whole level the crop.
TEST_F(BlendNodeTest, CropRectangleKeepsTheBackgroundOutside) {
    const struct {
        std::array<uint32_t, 4> rect;
        std::array<uint32_t, 4> pixels; // x0, y0, x1, y1
    } crops[] = {{{8192, 8192, 24576, 28672}, {4, 2, 12, 7}},
                 {{0, 16384, 32768, 32768}, {0, 4, 16, 8}},
                 {{8192, 0, 16384, 2047}, {0, 0, 16, 8}}};
    for (const bool colour : {false, true}) {
        putInputs(colour, BitDepth_32F);
        for (const auto& crop : crops)
            for (const bool mask : {false, true}) {
                const BlendCase c{colour, BlendMode_Multiply, uint8_t(mask ? 0x01 : 0x40), 0.8};
                ASSERT_TRUE(renderBlend(c, BitDepth_32F, mask, 0x04, crop.rect));
                ASSERT_NO_FATAL_FAILURE(expectModel(c, BitDepth_32F, mask, [&](uint32_t x, uint32_t y) {
                    return x >= crop.pixels[0] && y >= crop.pixels[1] && x < crop.pixels[2] && y < crop.pixels[3];
                }));
            }
    }
}

// Crop shapes from a command list the host holds: one strip over x and y
// in [0.25, 0.75), so columns 4-11 and rows 2-5; a second strip of no
// area adds nothing. The blend inside, the background outside.
TEST_F(BlendNodeTest, CropShapesKeepTheBackgroundOutside) {
    const auto bits = [](float value) { return std::bit_cast<uint32_t>(value); };
    const uint32_t shapes[] = {1, 4, bits(0.25f), bits(0.25f), bits(0.75f), bits(0.25f), bits(0.25f), bits(0.75f),
                               bits(0.75f), bits(0.75f), 1, 3, 0, 0, bits(1.0f), 0, 0, 0, 0};
    for (const bool colour : {false, true}) {
        putInputs(colour, BitDepth_32F);
        for (const bool mask : {false, true}) {
            const BlendCase c{colour, BlendMode_Screen, uint8_t(mask ? 0x40 : 0x01), 0.8};
            ASSERT_TRUE(renderBlend(c, BitDepth_32F, mask, 0x08, {}, shapes));
            ASSERT_NO_FATAL_FAILURE(expectModel(c, BitDepth_32F, mask, [](uint32_t x, uint32_t y) {
                return x >= 4 && x < 12 && y >= 2 && y < 6;
            }));
        }
    }
}

// Modes past the node modes give no result.
TEST_F(BlendNodeTest, AModePastTheNodeModesGivesNoResult) {
    putInputs(true, BitDepth_8);
    EXPECT_FALSE(renderBlend({true, 12, 0, 1.0}, BitDepth_8, false));
    EXPECT_FALSE(renderBlend({true, 15, 0, 1.0}, BitDepth_8, false));
}
