// The uniform-colour node on a real CPU engine context: the builder's
// pixels in every working format, and whole renders through the exported
// interface into every uncompressed output format with full mip chains,
// in the engine's block and in the host's buffers, before and after the
// colour input changes.
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/engine/cpu/uniform_pixels.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/sampling_reference/output_encoding_reference.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::deliveredPixel;

namespace {

// Checks one colour at two points of its way through the engine. The builder fixture makes a node
// frame, calls the builder and compares the pixels of the result with uniformWorkingPixel. The
// render fixture builds a graph with one output per format, renders it through the test host and
// compares each mip level with that same working pixel passed through deliveredPixel. Its second
// render follows a change of input and of buffer policy on the same handle, so the order of those
// calls matters.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Equal bytes, with any NaN float equal to any other.
bool samePixel(const uint8_t* pixel, const std::vector<uint8_t>& expected, bool floats) {
    if (!floats) return std::memcmp(pixel, expected.data(), expected.size()) == 0;
    // Steps through the pixel a float at a time, so the flag may be set just for formats made of
    // 32-bit floats.
    for (size_t i = 0; i < expected.size(); i += 4) {
        float a, b;
        std::memcpy(&a, pixel + i, 4);
        std::memcpy(&b, &expected[i], 4);
        // Comparing bits rather than values keeps 0 and -0 apart and lets NaNs with different
        // payloads pass.
        if (std::bit_cast<uint32_t>(a) != std::bit_cast<uint32_t>(b) && !(std::isnan(a) && std::isnan(b))) return false;
    }
    return true;
}

class UniformColorBuilderTest : public CpuEngineTest {
protected:
    // The caller owns the returned image and must release it. The default size byte 0x54 means 32
    // x 16, width in the high half.
    TiledImage* build(const Color& color, bool colorKind, uint32_t bitDepth, uint8_t sizeLog2 = 0x54) {
        NodeEvalFrame frame{};
        // The parameters live inside the frame, so the frame has to stay in place until the
        // builder returns.
        frame.params = &frame.paramsBlock;
        // The colour kind directly follows the grey one in the numbering.
        frame.paramsBlock.kind = uint8_t(korvalith::binary::FilterKind_UniformColor + (colorKind ? 1 : 0));
        frame.paramsBlock.sizeLog2 = sizeLog2;
        frame.paramsBlock.formatFlags = uint16_t(bitDepth);
        // Four floats are copied for grey as well; the expected grey pixel is derived from the
        // first one.
        std::memcpy(frame.paramsBlock.uniformColor.color, color.data(), 16);
        return buildUniformColorNode(*context, *handle, frame);
    }
};

} // namespace

TEST_F(UniformColorBuilderTest, FillsEveryPixelInTheNodesWorkingFormat) {
    struct Case {
        const char* name;
        Color color;
        bool colorKind;
        uint32_t bitDepth;
    };
    // Colours written with one value have zeros in the other three, which matters for grey rows
    // alone in that they must not affect the result.
    const Case cases[] = {
        {"8-bit colour clamps and rounds to 255, 0, 128, 255", {1.5f, -0.2f, 0.5f, 1.0f}, true, BitDepth_8},
        {"16-bit grey 0.5 is 16384", {0.5f}, false, BitDepth_16},
        {"8-bit grey rounds in 15 bits", {0.25f}, false, BitDepth_8},
        {"grey above 1 is 0x7FFF", {1.01f}, false, BitDepth_8},
        {"16-bit colour computes in floats clamped to 0..1", {1.5f, -0.5f, 0.25f, 1.0f}, true, BitDepth_16},
        {"float colour is not clamped", {1.5f, -0.5f, 0.25f, 2.0f}, true, BitDepth_32F},
        {"half-float grey is a float", {-3.0f}, false, BitDepth_16F},
        {"NaN gives 0 in 8-bit channels", {kNaN, 0.5f, kNaN, 1.0f}, true, BitDepth_8},
        {"NaN gives 0 in 15-bit grey", {kNaN}, false, BitDepth_8},
        {"NaN gives 0 in clamped floats", {kNaN, 0.5f, 0.5f, kNaN}, true, BitDepth_16},
        {"NaN stays in float grey", {kNaN}, false, BitDepth_32F},
        {"NaN stays in unclamped float colour", {kNaN, 0.5f, 0.5f, 1.0f}, true, BitDepth_16F},
    };
    for (const Case& c : cases) {
        TiledImage* image = build(c.color, c.colorKind, c.bitDepth);
        ASSERT_NE(image, nullptr) << c.name;
        // The expected bytes also carry the format code, so one call settles both which format the
        // node should choose and what it should hold.
        const WorkingPixel expected = uniformWorkingPixel(c.color, c.colorKind, c.bitDepth);
        EXPECT_EQ(image->format, expected.code) << c.name;
        EXPECT_EQ(image->log2Width, 5u);
        EXPECT_EQ(image->log2Height, 4u);
        // A fresh image has a single reference, held by this test.
        EXPECT_EQ(image->refCount, 1u);
        const bool floats = expected.code == ImageFormat_L32F || expected.code == ImageFormat_Rgba32F;
        const auto* pixels = static_cast<const uint8_t*>(image->pixels);
        uint32_t wrong = 0;
        // 512 is 32 x 16. Since the pixels should be identical, a straight walk through memory
        // will do whatever order the tiles are stored in. Failures are counted so that a bad fill
        // reports once and not 512 times.
        for (uint32_t i = 0; i < 512; ++i)
            wrong += !samePixel(pixels + i * expected.bytes.size(), expected.bytes, floats);
        EXPECT_EQ(wrong, 0u) << c.name;
        release(image);
    }
    // The values themselves, beside the formula above.
    TiledImage* rgba = build({1.5f, -0.2f, 0.5f, 1.0f}, true, BitDepth_8);
    uint32_t word;
    std::memcpy(&word, rgba->pixels, 4);
    // Red is the lowest byte: 1.5 clamps to FF, -0.2 to 00, 0.5 x 255 + 0.5 = 128 is 80, and alpha
    // 1 is FF.
    EXPECT_EQ(word, 0xFF8000FFu);
    release(rgba);
    TiledImage* grey = build({0.5f}, false, BitDepth_16);
    // 0.5 x 32767 + 0.5 = 16384, rounded to nearest.
    EXPECT_EQ(*static_cast<const uint16_t*>(grey->pixels), 16384u);
    release(grey);
}

TEST_F(UniformColorBuilderTest, SizesAreClampedTo16Through16384) {
    // 0x2F asks for log2 sizes 2 and 15, which lie just outside the range on either side and come
    // back as 4 and 14.
    TiledImage* image = build({0.5f}, false, BitDepth_8, 0x2F);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->log2Width, 4u);
    EXPECT_EQ(image->log2Height, 14u);
    // The last pixel of the image, so a fill that stopped short on the long side would show.
    EXPECT_EQ(static_cast<const uint16_t*>(image->pixels)[16 * 16384 - 1], 16384u);
    release(image);
}

namespace {

// The position in this list is also the output index used when rendering and taking results.
constexpr uint32_t kOutputFormats[] = {
    KorvalithPixelFormat_RGBA8,   KorvalithPixelFormat_RGB8,   KorvalithPixelFormat_L8,
    KorvalithPixelFormat_RGBA16,  KorvalithPixelFormat_RGB16,  KorvalithPixelFormat_L16,
    KorvalithPixelFormat_RGBA32F, KorvalithPixelFormat_RGB32F, KorvalithPixelFormat_L32F,
    KorvalithPixelFormat_RGBA16F, KorvalithPixelFormat_RGB16F, KorvalithPixelFormat_L16F,
};
constexpr uint32_t kOutputCount = std::size(kOutputFormats);

// The low four bits tell the grey formats from those with three or four channels.
bool greyFormat(uint32_t pixelFormat) { return (pixelFormat & 15) == 12; }

// A 32x16 uniform node whose colour is input 0, with one output per format,
// each asking for the full mip chain (6 levels).
BuiltBinary uniformGraph(bool colorKind, uint32_t bitDepth, const Color& initial) {
    EngineBinaryBuilder builder;
    // The node's input takes one float for grey and four for colour, so the initial value must
    // have the matching length.
    const std::vector<float> words = colorKind ? std::vector<float>(initial.begin(), initial.end())
                                               : std::vector<float>{initial[0]};
    const uint32_t node = addUniformFromInput(builder, 1, words, colorKind, 5, 4, bitDepth);
    for (uint32_t i = 0; i < kOutputCount; ++i) builder.addImageOutput(100 + i, node, kOutputFormats[i], 0);
    return builder.build();
}

class UniformColorRenderTest : public CpuEngineTest {
protected:
    // Renders every output and checks each level of each texture against the
    // delivered pixel of the colour.
    void renderAndCheck(EngineTestHost& host, KorvalithHandle_* target, const Color& color, bool colorKind,
                        uint32_t bitDepth, uint64_t userValue, const std::string& what) {
        // Completions and buffer requests pile up in the host, so the counts checked later hold
        // for this render alone only if the records are cleared first.
        host.clearRecords();
        // The indices are spelt out and must cover 0 to kOutputCount - 1; a new entry in the
        // format list needs one here too.
        ASSERT_EQ(host.render(target, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, userValue), 0u) << what;
        ASSERT_EQ(host.completed().size(), kOutputCount) << what;
        const WorkingPixel working = uniformWorkingPixel(color, colorKind, bitDepth);
        for (uint32_t i = 0; i < kOutputCount; ++i) {
            const uint32_t format = kOutputFormats[i];
            const std::string where = what + " format " + std::to_string(format);
            // Outputs are expected to complete in the order requested, each carrying the caller's
            // value.
            EXPECT_EQ(host.completed()[i], std::make_pair(i, userValue)) << where;
            const RenderedOutput out = host.takeOutput(target, i);
            EXPECT_EQ(out.texture.width, 32u) << where;
            EXPECT_EQ(out.texture.height, 16u) << where;
            EXPECT_EQ(out.texture.pixelFormat, format) << where;
            EXPECT_EQ(out.texture.channelOrder, greyFormat(format) ? 0u : 0xE4u) << where;
            // 32, 16, 8, 4, 2 and 1 make six levels. The check is fatal because the loop below
            // indexes them.
            ASSERT_EQ(out.texture.mipCount, 6u) << where;
            // One expected pixel serves every level, since averaging equal pixels leaves them
            // unchanged.
            const std::vector<uint8_t> expected = deliveredPixel(working.code, working.bytes.data(), format);
            for (uint32_t level = 0; level < 6; ++level) {
                const RenderedLevel& pixels = out.levels[level];
                EXPECT_EQ(pixels.width, std::max(1u, 32u >> level)) << where;
                // The height runs out first: 16 >> 5 is 0, and the last level is held at one row.
                EXPECT_EQ(pixels.height, std::max(1u, 16u >> level)) << where;
                EXPECT_TRUE(pixels.uniform(expected)) << where << " level " << level;
            }
        }
    }
};

} // namespace

TEST_F(UniformColorRenderTest, EveryOutputFormatAndBitDepthWithMipChainsFollowsTheInput) {
    // The two colours differ in each channel, so a render that kept the old input cannot pass the
    // second check.
    const Color first = {0.25f, 0.5f, 0.75f, 1.0f};
    const Color second = {0.8125f, 0.125f, 0.3125f, 0.625f};
    for (bool colorKind : {false, true}) {
        // Walks the depth codes as plain numbers, for grey and for colour nodes alike.
        for (uint32_t bitDepth = 0; bitDepth < 4; ++bitDepth) {
            const std::string what = std::string(colorKind ? "colour" : "grey") + " depth " + std::to_string(bitDepth);
            KorvalithHandle_* target = makeHandle(uniformGraph(colorKind, bitDepth, first));
            ASSERT_NE(target, nullptr);
            EngineTestHost host(context);
            host.attach(target);
            renderAndCheck(host, target, first, colorKind, bitDepth, 7, what + " in the engine's block");
            // A callback that answers null at level 0 is not asked again.
            ASSERT_EQ(host.bufferRequests().size(), kOutputCount);
            for (const auto& request : host.bufferRequests()) EXPECT_EQ(request.level, 0u);

            // From here on the host supplies memory for the levels, which changes how often it is
            // asked.
            host.setBufferPolicy({.provide = true});
            // The input type must match the node kind. For grey the first of the four values is
            // the one expected in the pixels.
            ASSERT_EQ(host.setInput(target, 0, colorKind ? KorvalithIOType_Float4 : KorvalithIOType_Float,
                                    {second[0], second[1], second[2], second[3]}),
                      0u);
            // The caller's value changes from 7 to 8, so completions of the first render cannot be
            // taken for those of the second.
            renderAndCheck(host, target, second, colorKind, bitDepth, 8, what + " in host buffers");
            // Six levels per output, each asked for at its unpadded pitch.
            ASSERT_EQ(host.bufferRequests().size(), 6 * kOutputCount);
            // Requests run level by level within an output, so entry 5 is the 1 x 1 level of
            // output 0, an RGBA8 image: one pixel of 4 bytes gives both the pitch and the size.
            const auto& request = host.bufferRequests()[5];
            EXPECT_EQ(request.output, 0u);
            EXPECT_EQ(request.level, 5u);
            EXPECT_EQ(request.userValue, 8u);
            EXPECT_EQ(request.pitch, 4u);
            EXPECT_EQ(request.levelBytes, 4u);
            // The alignment does not shrink with the level: it stays at 8 or more even for 4
            // bytes.
            EXPECT_GE(request.alignment, 8u);
        }
    }
}
