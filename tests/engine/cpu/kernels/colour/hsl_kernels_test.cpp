// HSL kernels (kind 9): the kernel table, both slots against the scalar
// reference on random tiles of every shape over a spread of shifts (inline
// and in bands), and the values the kernels are defined by.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/colour/hsl_kernels.h"
#include "tests/engine/cpu/kernels/colour/colour_test_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

TEST(HslKernelTable, SlotsHoldTheNamedKernels) {
    korvalith::test::registerKernelsOnce();
    EXPECT_EQ(findImageKernel(kHslKernelPacked)->kernel.load(), hslKernelPacked);
    EXPECT_EQ(findImageKernel(kHslKernelFloat)->kernel.load(), hslKernelFloat);
    registerHslKernels(0);
    EXPECT_EQ(findImageKernel(kHslKernelPacked)->kernel.load(), noopImageKernel);
    EXPECT_EQ(findImageKernel(kHslKernelFloat)->kernel.load(), noopImageKernel);
    registerHslKernels(kFeatureSse2);
    EXPECT_EQ(findImageKernel(kHslKernelFloat)->kernel.load(), hslKernelFloat);
}

uint32_t packedWord(int32_t hue, int32_t saturation, int32_t lightness) {
    return uint32_t(hue & 0xFF) | uint32_t(saturation & 0xFF) << 8 | uint32_t(lightness & 0xFF) << 16;
}

class HslKernelTest : public ColourKernelTest {};

TEST_F(HslKernelTest, PackedMatchesTheReference) {
    const uint32_t words[] = {packedWord(0, 0, 0),     packedWord(37, 127, -127),   packedWord(200, -127, 127),
                              packedWord(128, 40, -3), packedWord(255, -128, -128), packedWord(1, 5, 90)};
    uint32_t seed = 0;
    for (const KernelShape& shape : kKernelShapes) {
        OwnedImage input(shape.log2Width, shape.log2Height, ImageFormat_Rgba8);
        input.fillRandom(++seed);
        for (const uint32_t word : words) {
            KernelJobSetup setup(kHslKernelPacked, {shape.log2Width, shape.log2Height, ImageFormat_Rgba8});
            setup.inputs[0] = &input;
            setup.words = {word};
            expectKernelMatchesReference(setup, hslReferenceKernel);
        }
    }
}

TEST_F(HslKernelTest, PackedCoversEveryGreyAndPrimaryRamp) {
    // Every (R, G, B) on a 16-step lattice, so every sector, tie and
    // lightness range is met.
    OwnedImage input(8, 4, ImageFormat_Rgba8);
    for (uint32_t i = 0; i < 4096; ++i) {
        const uint8_t pixel[4] = {uint8_t((i & 15) * 17), uint8_t((i >> 4 & 15) * 17), uint8_t((i >> 8) * 17),
                                  uint8_t(i)};
        std::memcpy(input.bytes() + 4 * i, pixel, 4);
    }
    for (const uint32_t word : {packedWord(0, 0, 0), packedWord(85, 127, 0), packedWord(171, -60, 60)}) {
        KernelJobSetup setup(kHslKernelPacked, {8, 4, ImageFormat_Rgba8});
        setup.inputs[0] = &input;
        setup.words = {word};
        expectKernelMatchesReference(setup, hslReferenceKernel);
    }
}

TEST_F(HslKernelTest, FloatMatchesTheReference) {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> shift(-1.5f, 1.5f), hue(-8.0f, 8.0f);
    uint32_t seed = 0;
    for (const KernelShape& shape : kKernelShapes) {
        OwnedImage input(shape.log2Width, shape.log2Height, ImageFormat_Rgba32F);
        input.fillRandom(++seed, true);
        for (uint32_t clamp = 0; clamp < 2; ++clamp) {
            for (int trial = 0; trial < 3; ++trial) {
                KernelJobSetup setup(kHslKernelFloat, {shape.log2Width, shape.log2Height, ImageFormat_Rgba32F});
                setup.inputs[0] = &input;
                setup.words = {bits(hue(random)), bits(shift(random)), bits(shift(random)), clamp};
                expectKernelMatchesReference(setup, hslReferenceKernel);
            }
        }
    }
}

template <class T, size_t N> OwnedImage uniformTile(uint8_t format, const T (&pixel)[N]) {
    OwnedImage image(4, 4, format);
    for (uint32_t i = 0; i < 256; ++i) std::memcpy(image.bytes() + i * sizeof pixel, pixel, sizeof pixel);
    return image;
}

TEST_F(HslKernelTest, DefinedPackedValues) {
    struct Case {
        const char* name;
        uint8_t pixel[4];
        uint32_t word;
        uint8_t expected[4];
    };
    const Case cases[] = {
        {"pure red without a change", {255, 0, 0, 77}, packedWord(0, 0, 0), {254, 2, 2, 77}},
        // A grey pixel at s8 127: C = 0, S = 0, S' = 127, L = L' = 128;
        // half chroma (32639 x 127) >> 16 = 63, N = 65, span 126: the grey
        // takes the hue h8 at about half saturation. h8 85 is green: red
        // ramp 255 - 252, green 255, blue 0.
        {"grey at s8 127 and h8 85", {128, 128, 128, 255}, packedWord(85, 127, 0), {66, 190, 65, 255}},
        {"grey at s8 127 and h8 0", {128, 128, 128, 255}, packedWord(0, 127, 0), {190, 65, 65, 255}},
        // Hue 0.25, saturation 0.8, lightness 0.3 (h8 128, s8 76, l8 -51)
        // on (51, 191, 128): M 191, m 51, C 140, L 121; green is the
        // maximum, n = B - R = 77, q 140, j 23, v = 85 + 23 + 128 = 236;
        // D 242, S 146, S' 222, L' 70; half chroma 60, N 10, span 120;
        // ramps 255, 0, 117. The offsets are (s - 0.5) and (l - 0.5) of the
        // range here, half of the float forms' 2 s - 1 and 2 l - 1, which
        // would give (38, 0, 17).
        {"a hue turn with saturation and lightness offsets", {51, 191, 128, 153}, packedWord(128, 76, -51),
         {129, 10, 65, 153}},
    };
    for (const Case& c : cases) {
        const OwnedImage input = uniformTile(ImageFormat_Rgba8, c.pixel);
        KernelJobSetup setup(kHslKernelPacked, {4, 4, ImageFormat_Rgba8});
        setup.inputs[0] = &input;
        setup.words = {c.word};
        const std::vector<uint8_t> out = run(setup);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), std::vector<uint8_t>(c.expected, c.expected + 4))
            << c.name;
    }
}

TEST_F(HslKernelTest, FloatGreyStaysGreyAndBrightColoursScaleBack) {
    // s = 0.5 (no saturation change): a grey stays grey under any hue.
    const float grey[4] = {0.3f, 0.3f, 0.3f, 0.7f};
    const OwnedImage greyTile = uniformTile(ImageFormat_Rgba32F, grey);
    KernelJobSetup setup(kHslKernelFloat, {4, 4, ImageFormat_Rgba32F});
    setup.inputs[0] = &greyTile;
    setup.words = {bits(12 * 0.37f - 6), bits(0.0f), bits(0.0f), 0};
    std::vector<uint8_t> out = run(setup);
    float pixel[4];
    std::memcpy(pixel, out.data(), sizeof pixel);
    EXPECT_NEAR(pixel[0], 0.3f, 1e-6f);
    EXPECT_EQ(pixel[0], pixel[1]);
    EXPECT_EQ(pixel[1], pixel[2]);
    EXPECT_EQ(pixel[3], 0.7f);

    // A largest channel of 2 is processed at 1 and scaled back by 2; the
    // clamp word then limits every channel.
    const float bright[4] = {2.0f, 1.0f, 0.5f, 1.5f};
    const float halved[4] = {1.0f, 0.5f, 0.25f, 1.5f};
    const OwnedImage brightTile = uniformTile(ImageFormat_Rgba32F, bright),
                     halvedTile = uniformTile(ImageFormat_Rgba32F, halved);
    setup.words = {bits(0.0f), bits(0.0f), bits(0.0f), 0};
    setup.inputs[0] = &brightTile;
    out = run(setup);
    std::memcpy(pixel, out.data(), sizeof pixel);
    setup.inputs[0] = &halvedTile;
    std::vector<uint8_t> reference = run(setup);
    float halvedOut[4];
    std::memcpy(halvedOut, reference.data(), sizeof halvedOut);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pixel[c], halvedOut[c] * 2.0f) << c;
    setup.inputs[0] = &brightTile;
    setup.words[HslParam_ClampResult] = 1;
    out = run(setup);
    std::memcpy(pixel, out.data(), sizeof pixel);
    for (float channel : pixel) EXPECT_LE(channel, 1.0f);
}

} // namespace
