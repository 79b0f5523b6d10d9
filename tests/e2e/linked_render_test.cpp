// A package made with Debian's 7z from assemblies the test writer produces
// is pushed into the linker, linked for the CPU engine and rendered on it.
#include "tests/e2e/linked_render_fixture.h"
#include "tests/support/sampling_reference/output_encoding_reference.h"
#include "tests/engine/cpu/uniform_pixels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace korvalith::testing;

namespace {

// Kinds come in pairs, an even number for grey and the next one for colour: 12 and 13 for uniform
// nodes, 3 for the colour side of blends.
constexpr uint32_t kGrey = 12, kColour = 13, kColourBlend = 3;
constexpr uint32_t kBitDepthFloat = 3;

// One size serves for width and height, so each image is square; the default log2Size of 5 in the
// helpers below gives 32 by 32 pixels.
constexpr uint32_t nodeWord(uint32_t kind, uint32_t log2Size, uint32_t bitDepth, uint32_t high = 0) {
    return assemblyNodeWord(kind, log2Size, log2Size, bitDepth, high);
}

// A constant uniform colour: value mode 1 (inline) in node-word bits 24-25.
NodeSpec colour(float r, float g, float b, float a, uint32_t bitDepth = kBitDepthFloat, uint32_t log2Size = 5) {
    return {nodeWord(kColour, log2Size, bitDepth, 1), words({f32Bits(r), f32Bits(g), f32Bits(b), f32Bits(a)})};
}

// A grey node carries a single value word where a colour node carries four.
NodeSpec grey(float value, uint32_t bitDepth, uint32_t log2Size = 5) {
    return {nodeWord(kGrey, log2Size, bitDepth, 1), words({f32Bits(value)})};
}

// Blend mode 0 (copy) at a constant opacity: definition word bits 4-5 the
// opacity's value mode (1, constant), then the two node references and the
// opacity.
NodeSpec copyBlend(uint32_t background, uint32_t foreground, float opacity) {
    // Both references are positions in the graph's node list. Size and bit depth are fixed here at
    // 32 by 32 float.
    return {nodeWord(kColourBlend, 5, kBitDepthFloat), words({1u << 4, background, foreground, f32Bits(opacity)})};
}

} // namespace

TEST_F(LinkedRenderTest, UniformColoursRenderInTheirOutputFormats) {
    // Each output names an id, a format with its level count, and the position of its source node.
    // Outputs 3 and 4 both read the grey node 2, so one node is delivered in two formats.
    const GraphSpec graph = graphOf(
        {colour(1.0f, 0.0f, 0.25f, 1.0f, /*8-bit*/ 0), colour(0.5f, 0.25f, 0.75f, 1.0f), grey(1.0f, /*16-bit*/ 1)},
        {{1, imageOutput(KorvalithPixelFormat_RGBA8, 1), 0},
         {2, imageOutput(KorvalithPixelFormat_RGBA32F, 3), 1},
         {3, imageOutput(KorvalithPixelFormat_L8, 1), 2},
         {4, imageOutput(KorvalithPixelFormat_L16, 1), 2}});
    linkPackage(writeAssembly(AssemblySpec{9, 0, {graph}}));

    KorvalithHandleDesc desc{};
    ASSERT_EQ(korvalithHandleGetDesc(handle, &desc), 0u);
    EXPECT_EQ(desc.outputCount, 4u);
    // The fixture gave the linker this same engine id, and the linked binary has to carry it
    // through to the handle.
    EXPECT_EQ(desc.platformId, KorvalithEngineID_sse2);
    // Outputs are addressed here by position from 0, not by the ids 1 to 4 given in the graph.
    ASSERT_EQ(host->render(handle, {0, 1, 2, 3}), 0u);

    const RenderedOutput rgba8 = host->takeOutput(handle, 0);
    ASSERT_EQ(rgba8.levels.size(), 1u);
    EXPECT_EQ(rgba8.texture.width, 32);
    EXPECT_EQ(rgba8.texture.pixelFormat, KorvalithPixelFormat_RGBA8);
    EXPECT_EQ(rgba8.texture.channelOrder, KorvalithChannelOrder_RGBA);
    // 0.25 of 255 is 63.75, which rounds to 64.
    EXPECT_TRUE(rgba8.levels[0].uniform({255, 0, 64, 255}));

    const RenderedOutput rgba32f = host->takeOutput(handle, 1);
    ASSERT_EQ(rgba32f.levels.size(), 3u); // 32, 16 and 8 pixels wide
    EXPECT_EQ(rgba32f.levels[2].width, 8u);
    const float colour[] = {0.5f, 0.25f, 0.75f, 1.0f};
    for (const RenderedLevel& level : rgba32f.levels) EXPECT_TRUE(level.uniform(bytesOf(colour, 4)));

    const RenderedOutput l8 = host->takeOutput(handle, 2);
    EXPECT_EQ(l8.texture.pixelFormat, KorvalithPixelFormat_L8);
    EXPECT_TRUE(l8.levels.at(0).uniform({255}));
    const RenderedOutput l16 = host->takeOutput(handle, 3);
    // Full white sets both bytes of the 16-bit pixel, so this check does not depend on byte order.
    EXPECT_TRUE(l16.levels.at(0).uniform({0xFF, 0xFF}));
    // Still four after every output has been taken: one completion for each output requested.
    EXPECT_EQ(host->completed().size(), 4u);
}

TEST_F(LinkedRenderTest, ABlendOfTwoUniformColoursRendersItsExactMix) {
    // The blend is node 2 and reads nodes 0 and 1, so the single output has to name 2 to get the
    // mix.
    const GraphSpec graph = graphOf({colour(0.25f, 0.0f, 1.0f, 1.0f), colour(0.75f, 0.5f, 0.0f, 1.0f), copyBlend(0, 1, 0.5f)},
                                    {{1, imageOutput(KorvalithPixelFormat_RGBA32F, 1), 2}});
    linkPackage(writeAssembly(AssemblySpec{9, 0, {graph}}));
    ASSERT_EQ(host->render(handle, {0}), 0u);
    const RenderedOutput mix = host->takeOutput(handle, 0);
    ASSERT_EQ(mix.levels.size(), 1u);
    // Dyadic values: halfway between them is exact whatever the rounding.
    const float expected[] = {0.5f, 0.25f, 0.5f, 1.0f};
    // Red is 0.25 + 0.5 * (0.75 - 0.25) = 0.5; green goes from 0 to 0.5 and gives 0.25, blue from
    // 1 to 0 and gives 0.5.
    EXPECT_TRUE(mix.levels[0].uniform(bytesOf(expected, 4)));
}

// Every uncompressed output format from grey and colour nodes of every bit
// depth, each with a three-level mip chain, against the scalar reference of
// what encoding delivers.
TEST_F(LinkedRenderTest, EveryUncompressedFormatFromEveryWorkingFormat) {
    // The order and the count of twelve matter: the checks at the end find an output's format
    // again from its index modulo 12.
    const uint32_t formats[] = {KorvalithPixelFormat_RGBA8,   KorvalithPixelFormat_RGB8,    KorvalithPixelFormat_L8,
                                KorvalithPixelFormat_RGBA16,  KorvalithPixelFormat_RGB16,   KorvalithPixelFormat_L16,
                                KorvalithPixelFormat_RGBA32F, KorvalithPixelFormat_RGB32F,  KorvalithPixelFormat_L32F,
                                KorvalithPixelFormat_RGBA16F, KorvalithPixelFormat_RGB16F,  KorvalithPixelFormat_L16F};
    // Four different channel values make swapped channels show up; grey nodes use only the first,
    // 0.75.
    const korvalith::testing::Color value = {0.75f, 0.25f, 0.5f, 0.625f};
    struct Expected {
        uint32_t output;
        std::vector<uint8_t> pixel;
    };
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    std::vector<Expected> expected;
    // Two kinds by four bit depths make 8 nodes, and twelve formats each make 96 outputs. Output
    // 50, for example, is node 4 (colour, bit depth 0) in format 2, L8.
    for (bool colourKind : {false, true}) {
        for (uint32_t bitDepth = 0; bitDepth < 4; ++bitDepth) {
            // Taken before the push, so it is the index of the node about to be added.
            const uint32_t node = uint32_t(nodes.size());
            nodes.push_back(colourKind ? colour(value[0], value[1], value[2], value[3], bitDepth)
                                       : grey(value[0], bitDepth));
            // The expectation starts from the pixel in the node's own working format, not from the
            // float value, so the precision of that format is part of it.
            const korvalith::testing::WorkingPixel working =
                korvalith::testing::uniformWorkingPixel(value, colourKind, bitDepth);
            for (uint32_t format : formats) {
                const uint32_t output = uint32_t(outputs.size());
                outputs.push_back({output + 1, imageOutput(format, 3), node});
                expected.push_back({output, korvalith::test::deliveredPixel(working.code, working.bytes.data(), format)});
            }
        }
    }
    // Nodes and outputs are copied into the graph, not moved; the loop below still needs the size
    // of outputs.
    linkPackage(writeAssembly(AssemblySpec{9, 0, {graphOf(nodes, outputs)}}));
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < outputs.size(); ++i) all.push_back(i);
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, all.data(), uint32_t(all.size()), 3), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    for (const Expected& e : expected) {
        const RenderedOutput out = host->takeOutput(handle, e.output);
        ASSERT_EQ(out.levels.size(), 3u) << "output " << e.output;
        EXPECT_EQ(out.texture.pixelFormat, formats[e.output % 12]) << "output " << e.output;
        // Averaging equal pixels changes nothing, so all three mip levels must hold the same
        // pixel.
        for (const RenderedLevel& level : out.levels) EXPECT_TRUE(level.uniform(e.pixel)) << "output " << e.output;
    }
}
