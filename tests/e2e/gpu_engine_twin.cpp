#include "tests/e2e/gpu_engine_twin.h"

#include "tests/support/squish_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvalith::testing {
namespace {

enum class Component { Unorm8, Unorm16, Half, Float, Block };

struct Layout {
    Component component;
    uint32_t channels; // as delivered
};

Layout layoutOf(uint32_t pixelFormat) {
    switch (pixelFormat & ~uint32_t(KorvalithPixelFormat_SrgbBit)) {
    case KorvalithPixelFormat_L8: return {Component::Unorm8, 1};
    case KorvalithPixelFormat_L16: return {Component::Unorm16, 1};
    case KorvalithPixelFormat_RGBA16:
    case KorvalithPixelFormat_RGB16: return {Component::Unorm16, 4};
    case KorvalithPixelFormat_L16F: return {Component::Half, 1};
    case KorvalithPixelFormat_RGBA16F:
    case KorvalithPixelFormat_RGB16F: return {Component::Half, 4};
    case KorvalithPixelFormat_L32F: return {Component::Float, 1};
    case KorvalithPixelFormat_RGBA32F:
    case KorvalithPixelFormat_RGB32F: return {Component::Float, 4};
    default: return {isBlockFormat(pixelFormat) ? Component::Block : Component::Unorm8, 4};
    }
}

float halfToFloat(uint16_t half) {
    const uint32_t sign = uint32_t(half >> 15) << 31, exponent = half >> 10 & 0x1F, mantissa = half & 0x3FF;
    if (exponent == 0) return std::ldexp(float(mantissa), -24) * (sign != 0 ? -1.0f : 1.0f);
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | mantissa << 13);
    return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

// Component c of pixel p of a level in logical order (R, G, B, A or grey):
// integer steps for normalised formats, the value for float formats.
double componentOf(const RenderedOutput& output, const Layout& layout, const RenderedLevel& level, uint32_t p,
                   uint32_t c) {
    const uint8_t order = output.texture.channelOrder == 0 ? 0xE4 : output.texture.channelOrder;
    const uint32_t bytes = level.unitBytes / layout.channels;
    // Only 8-bit four-channel deliveries carry an order.
    const uint32_t slot = layout.channels == 4 && bytes == 1 ? (order >> (2 * c) & 3) : c;
    const uint8_t* at = level.bytes.data() + uint64_t(p) * level.unitBytes + slot * bytes;
    switch (layout.component) {
    case Component::Unorm8: return *at;
    case Component::Unorm16: {
        uint16_t word;
        std::memcpy(&word, at, 2);
        return word;
    }
    case Component::Half: {
        uint16_t word;
        std::memcpy(&word, at, 2);
        return halfToFloat(word);
    }
    default: {
        float value;
        std::memcpy(&value, at, 4);
        return value;
    }
    }
}

struct BlockCodec {
    int squishFlags;
    uint32_t channelBlocks;
};

BlockCodec blockCodecOf(uint32_t pixelFormat) {
    switch (pixelFormat & ~uint32_t(KorvalithPixelFormat_SrgbBit)) {
    case KorvalithPixelFormat_DXT1: return {squish::kDxt1, 0};
    case KorvalithPixelFormat_DXT2:
    case KorvalithPixelFormat_DXT3: return {squish::kDxt3, 0};
    case KorvalithPixelFormat_ATI1: return {0, 1};
    case KorvalithPixelFormat_ATI2: return {0, 2};
    default: return {squish::kDxt5, 0};
    }
}

// The decoded pixels of a block level, four 8-bit components each, row by
// row.
std::vector<uint8_t> decodedBlocks(const RenderedLevel& level, const BlockCodec& codec) {
    const uint32_t blocksX = std::max(1u, level.width / 4), blocksY = std::max(1u, level.height / 4);
    std::vector<uint8_t> pixels(size_t(blocksX) * blocksY * 64);
    for (uint32_t by = 0; by < blocksY; ++by)
        for (uint32_t bx = 0; bx < blocksX; ++bx) {
            uint8_t decoded[64];
            decodeSquishBlock(level.bytes.data() + (size_t(by) * blocksX + bx) * level.unitBytes, codec.squishFlags,
                              codec.channelBlocks, decoded);
            for (uint32_t row = 0; row < 4; ++row)
                std::memcpy(pixels.data() + ((size_t(by) * 4 + row) * blocksX * 4 + bx * 4) * 4, decoded + row * 16,
                            16);
        }
    return pixels;
}

void account(TwinDifference& difference, double steps, double absolute, bool beyond, uint32_t level, uint32_t pixel,
             double own, double twin) {
    ++difference.components;
    difference.largestSteps = std::max(difference.largestSteps, steps);
    difference.largestAbsolute = std::max(difference.largestAbsolute, absolute);
    if (!beyond) return;
    if (difference.componentsBeyond++ == 0) {
        difference.firstBeyondLevel = level;
        difference.firstBeyondPixel = pixel;
        difference.firstBeyondOwn = own;
        difference.firstBeyondTwin = twin;
    }
}

std::string currentTestName() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test == nullptr ? std::string("?") : std::string(test->test_suite_name()) + "." + test->name();
}

// A suite output that goes past the bound through a difference the engines
// have by definition, and the largest difference it may show there (in
// the units of TwinDifference::largestSteps).
struct KnownDifference {
    const char* name;
    const char* test; // suite and test, as in the test's name
    std::initializer_list<uint32_t> outputs;
    double largest;
};

// - The clear tie: Vulkan clears store a component whose scaled value is a
//   tie one step lower; llvmpipe's 8-bit clears round it to even (0.9 x 255
//   = 229.5: 229 against 230; 0.1: 25 against 26; 0.3: 76 on both, all in
//   colour a of the test). A hue turn of the uniform colour moves the
//   channels it mixes by two steps then. In half floats Vulkan's rule takes
//   0.5 to the half below it (2^-12 less).
// - Block encoding of lower levels: each engine reduces its own rounded
//   levels (the Vulkan engine by bilinear draws, the OpenGL engine by the
//   driver's mipmap generation), so the RGBA8 levels from level 2 on lie up
//   to one step apart; the BC4 and BC5 encoders take their end points from
//   the minimum and maximum of a block, so a one-step difference of an end
//   point moves the decoded palette by up to three steps (measured: 62
//   against 65, in 8 to 24 of 21,952 components).
// - Image stamp ties: at a pixel centre exactly on a texel edge each
//   engine reads the texel its own interpolated coordinate falls in
//   (stamp_ties.h); here Vulkan reads the other texel at 669 ties, up to
//   the ramp's brightest channel (247) on the stamps' right and bottom
//   edges.
// - The transform background over a grey input: Vulkan mixes in the whole
//   background colour, OpenGL samples it as the border colour and selects
//   its red for all four components (0.8 against 0.2 in alpha).
// - Stamped patterns in float: the instance's texture coordinates come out
//   of the two front ends' vertex programs an ulp or so apart, and a
//   bilinear read of the stamp's steep edge magnifies that by the stamp
//   texture's size (measured: up to 6.2e-5 in 25 to 48 of 262,144
//   components; the 8-bit forms of the same patterns agree within one
//   step).
constexpr KnownDifference kKnownDifferences[] = {
    {"the clear tie through a hue turn", "Engines/GlColourAgreementTest.EightBitHslWithinThePackedKernelsApproximation",
     {3, 4, 5, 7}, 2},
    {"the clear tie in half floats", "Engines/CpuGpuDifferenceTest.ClearTiesStoreOneStepLowerOnlyOnVulkan", {5},
     2.5e-4},
    {"the clear tie through a hue turn", "Engines/CpuGpuDifferenceTest.AHueTurnWidensVulkansClearTieToTwoSteps", {1},
     2.05 / 255},
    {"BC4 and BC5 end points of lower levels", "Engines/GlColourAgreementTest.BlockCompressedOutputs",
     {12, 13, 18, 19, 30, 31}, 3},
    {"image stamp ties",
     "Engines/CpuGpuDifferenceTest.ImageStampsOnPixelCentresReadTiesByEachEnginesRuleAndAgreeOffThem", {0}, 247},
    {"the transform background over a grey input",
     "Engines/CpuGpuDifferenceTest.ColourTransformsOfAGreyInputKeepItsAlphaAndShowTheBackgroundByEngine", {0},
     0.6 + kFloatBound},
    {"stamp edges read at float precision", "Engines/GlPatternAgreementTest.PatternsAgreeWithTheCpuEngine", {21, 23},
     1e-4},
};

const KnownDifference* knownDifferenceOf(const std::string& test, uint32_t output) {
    for (const KnownDifference& known : kKnownDifferences)
        if (test == std::string(known.test) + "/Vulkan" &&
            std::find(known.outputs.begin(), known.outputs.end(), output) != known.outputs.end())
            return &known;
    return nullptr;
}

} // namespace

TwinDifference compareDeliveries(const RenderedOutput& own, const RenderedOutput& twin) {
    TwinDifference difference;
    const KorvalithTexture_ &a = own.texture, &b = twin.texture;
    if (own.levels.size() != twin.levels.size() || a.width != b.width || a.height != b.height ||
        a.pixelFormat != b.pixelFormat) {
        difference.mismatch = std::to_string(own.levels.size()) + " levels of " + std::to_string(a.width) + " x " +
                              std::to_string(a.height) + " in format " + std::to_string(a.pixelFormat) +
                              " against " + std::to_string(twin.levels.size()) + " levels of " +
                              std::to_string(b.width) + " x " + std::to_string(b.height) + " in format " +
                              std::to_string(b.pixelFormat);
        return difference;
    }
    difference.comparable = true;
    const Layout layout = layoutOf(a.pixelFormat);
    for (uint32_t level = 0; level < own.levels.size(); ++level) {
        const RenderedLevel &mine = own.levels[level], &theirs = twin.levels[level];
        if (mine.bytes.size() != theirs.bytes.size()) {
            difference.comparable = false;
            difference.mismatch = "level " + std::to_string(level) + " holds " + std::to_string(mine.bytes.size()) +
                                  " bytes against " + std::to_string(theirs.bytes.size());
            return difference;
        }
        if (layout.component == Component::Block) {
            const BlockCodec codec = blockCodecOf(a.pixelFormat);
            const std::vector<uint8_t> first = decodedBlocks(mine, codec), second = decodedBlocks(theirs, codec);
            for (size_t i = 0; i < first.size(); ++i) {
                const double steps = std::abs(int(first[i]) - int(second[i]));
                account(difference, steps, steps / 255, steps > 1, level, uint32_t(i / 4), first[i], second[i]);
            }
            continue;
        }
        const uint32_t pixels = mine.width * mine.height;
        for (uint32_t p = 0; p < pixels; ++p)
            for (uint32_t c = 0; c < layout.channels; ++c) {
                const double x = componentOf(own, layout, mine, p, c), y = componentOf(twin, layout, theirs, p, c);
                switch (layout.component) {
                case Component::Unorm8:
                case Component::Unorm16: {
                    const double steps = std::fabs(x - y);
                    account(difference, steps, steps / (layout.component == Component::Unorm8 ? 255 : 65535),
                            steps > 1, level, p, x, y);
                    break;
                }
                default: {
                    const double absolute = std::fabs(x - y);
                    const double relative = absolute / std::max({1.0, std::fabs(x), std::fabs(y)});
                    const bool beyond = relative > kFloatBound || std::isnan(x) != std::isnan(y);
                    account(difference, relative, absolute, beyond, level, p, x, y);
                }
                }
            }
    }
    return difference;
}

void OpenGlTwin::opened() {
    if (twin_.linker == nullptr) {
        ASSERT_NO_FATAL_FAILURE(twin_.open());
    }
}

void OpenGlTwin::linked(const Bytes& package) {
    const Timed timed(seconds_);
    if (twin_.handle != nullptr) {
        EXPECT_EQ(twin_.functions().handleRelease(twin_.handle), 0u) << "the OpenGL twin's earlier handle";
        twin_.handle = nullptr;
    }
    ASSERT_NO_FATAL_FAILURE(twin_.linkPackage(package)) << "the OpenGL twin links the package";
}

void OpenGlTwin::closedLinked() {
    const Timed timed(seconds_);
    twin_.closeLinked();
}

void OpenGlTwin::rendered(std::span<const uint32_t> outputs, uint64_t userValue) {
    const Timed timed(seconds_);
    ASSERT_NE(twin_.handle, nullptr) << "the OpenGL twin has no handle";
    EXPECT_EQ(twin_.host->render(twin_.handle, outputs, userValue), 0u) << "the OpenGL twin's render";
}

void OpenGlTwin::inputSet(uint32_t input, uint32_t type, std::initializer_list<float> values) {
    const Timed timed(seconds_);
    ASSERT_NE(twin_.handle, nullptr) << "the OpenGL twin has no handle";
    EXPECT_EQ(twin_.host->setInput(twin_.handle, input, type, values), 0u) << "the OpenGL twin's input " << input;
}

void OpenGlTwin::taken(uint32_t output, const RenderedOutput& rendered) {
    const Timed timed(seconds_);
    ASSERT_NE(twin_.handle, nullptr) << "the OpenGL twin has no handle";
    const RenderedOutput twin = twin_.host->takeOutput(twin_.handle, output);
    if (rendered.levels.empty() && twin.levels.empty()) return;
    ++compared_;
    const TwinDifference difference = compareDeliveries(rendered, twin);
    const std::string test = currentTestName();
    const std::string name = test + " output " + std::to_string(output) + ", Vulkan against OpenGL";
    ASSERT_TRUE(difference.comparable) << name << ": " << difference.mismatch;
    if (const KnownDifference* known = knownDifferenceOf(test, output)) {
        std::printf("[vulkan-opengl] output %u: %s, largest %.4g of at most %.4g (%llu of %llu components past the "
                    "bound)\n",
                    output, known->name, difference.largestSteps, known->largest,
                    static_cast<unsigned long long>(difference.componentsBeyond),
                    static_cast<unsigned long long>(difference.components));
        EXPECT_GT(difference.componentsBeyond, 0u) << name << ": " << known->name << " no longer shows";
        EXPECT_LE(difference.largestSteps, known->largest) << name << ": " << known->name;
        return;
    }
    EXPECT_EQ(difference.componentsBeyond, 0u)
        << name << ": " << difference.componentsBeyond << " of " << difference.components
        << " components lie beyond the bound, the largest " << difference.largestSteps << " (" << difference.largestAbsolute
        << "); the first at level " << difference.firstBeyondLevel << " pixel " << difference.firstBeyondPixel << ": "
        << difference.firstBeyondOwn << " against " << difference.firstBeyondTwin;
}

} // namespace korvalith::testing
