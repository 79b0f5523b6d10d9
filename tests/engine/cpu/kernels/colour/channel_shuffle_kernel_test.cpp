// Channel shuffle kernel (kind 14): the kernel table, every selector set on
// random tiles of both output formats with colour and grey inputs against
// the scalar reference (inline and in bands), and inputs that cannot be
// read.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/colour/channel_shuffle_kernel.h"
#include "tests/engine/cpu/kernels/colour/colour_test_support.h"

#include <gtest/gtest.h>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

TEST(ChannelShuffleKernelTable, TheSlotHoldsTheKernel) {
    korvalith::test::registerKernelsOnce();
    EXPECT_EQ(findImageKernel(kChannelShuffleKernel)->kernel.load(), channelShuffleKernel);
    // Registering without features overwrites the slot with the noop. The table is shared by the
    // process, so the second call must restore the kernel for the tests that follow.
    registerChannelShuffleKernels(0);
    EXPECT_EQ(findImageKernel(kChannelShuffleKernel)->kernel.load(), noopImageKernel);
    registerChannelShuffleKernels(kFeatureSse2);
    EXPECT_EQ(findImageKernel(kChannelShuffleKernel)->kernel.load(), channelShuffleKernel);
}

class ChannelShuffleKernelTest : public ColourKernelTest {};

TEST_F(ChannelShuffleKernelTest, EverySelectorSetMatchesTheReference) {
    // Selectors 0 to 3 take a channel of the first input and 4 to 7 one of the second. Only the
    // low three bits count, so the last set reads as 7, 0, 6, 3.
    const std::vector<uint32_t> selectorSets[] = {
        {0, 1, 2, 3}, {4, 5, 6, 7}, {3, 3, 3, 3}, {7, 2, 4, 1}, {0x1F, 0x8, 0xE, 0x3}}; // high bits ignored
    for (const uint8_t output : {ImageFormat_Rgba8, ImageFormat_Rgba32F}) {
        // The seed grows with each image, so the inputs of a shape differ and a kernel that mixed
        // them up would be noticed.
        uint32_t seed = output;
        for (const KernelShape& shape : kKernelShapes) {
            OwnedImage colour(shape.log2Width, shape.log2Height, output),
                other(shape.log2Width, shape.log2Height, output);
            OwnedImage grey(shape.log2Width, shape.log2Height, ImageFormat_L16);
            colour.fillRandom(++seed, true);
            other.fillRandom(++seed, true);
            grey.fillRandom(++seed);
            // Grey is tried on either side but not on both at once; the other input has the format
            // of the output.
            const std::pair<const OwnedImage*, const OwnedImage*> inputPairs[] = {
                {&colour, &other}, {&grey, &colour}, {&colour, &grey}};
            for (const auto& [first, second] : inputPairs) {
                for (const std::vector<uint32_t>& selectors : selectorSets) {
                    KernelJobSetup setup(kChannelShuffleKernel, {shape.log2Width, shape.log2Height, output});
                    setup.inputs = {first, second, nullptr};
                    setup.words = selectors;
                    expectKernelMatchesReference(setup, channelShuffleReferenceKernel);
                }
            }
        }
    }
}

TEST_F(ChannelShuffleKernelTest, CopiesAndBroadcastsChannels) {
    OwnedImage a(4, 4, ImageFormat_Rgba8), b(4, 4, ImageFormat_Rgba8);
    a.fillRandom(1);
    b.fillRandom(2);
    KernelJobSetup setup(kChannelShuffleKernel, {4, 4, ImageFormat_Rgba8});
    setup.inputs = {&a, &b, nullptr};
    // These selectors take the four channels of the second input in order, so the output must
    // equal b byte for byte.
    setup.words = {4, 5, 6, 7};
    EXPECT_EQ(run(setup), std::vector<uint8_t>(b.bytes(), b.bytes() + b.size()));
    setup.words = {3, 3, 3, 3};
    const std::vector<uint8_t> alphas = run(setup);
    // The 1024 bytes are 256 pixels of four channels, and 4 * (i / 4) + 3 is the alpha of the
    // pixel that byte i belongs to: byte 5 is compared with byte 7.
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(alphas[i], a.bytes()[4 * (i / 4) + 3]) << i;
}

TEST_F(ChannelShuffleKernelTest, GreyInputsExpandTheirTopBits) {
    OwnedImage grey(4, 4, ImageFormat_L16), colour(4, 4, ImageFormat_Rgba8);
    // 127 doubles to 254 and gives 0, 128 doubles to 256 and gives 1. 0xC000 has bit 15 set, which
    // doubling pushes out of the 16 bits: 0x8000 remains and gives 0x80.
    const uint16_t values[] = {32767, 127, 128, 0xC000};
    for (uint32_t i = 0; i < 256; ++i) std::memcpy(grey.bytes() + 2 * i, &values[i % 4], 2);
    KernelJobSetup setup(kChannelShuffleKernel, {4, 4, ImageFormat_Rgba8});
    setup.inputs = {&grey, &colour, nullptr};
    setup.words = {0, 1, 2, 3};
    const std::vector<uint8_t> out = run(setup);
    const uint8_t expected[] = {255, 0, 1, 0x80}; // (2 x mod 65536) >> 8
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(out[4 * i + c], expected[i]) << i;
}

TEST_F(ChannelShuffleKernelTest, UnreadableInputsGiveZeros) {
    OwnedImage colour(5, 5, ImageFormat_Rgba8);
    const OwnedImage wrongSize(4, 4, ImageFormat_Rgba8), floats(5, 5, ImageFormat_Rgba32F);
    colour.fillRandom(3);
    KernelJobSetup setup(kChannelShuffleKernel, {5, 5, ImageFormat_Rgba8});
    // Selector 4 reads the second input only, so the readable first input cannot supply any of the
    // output.
    setup.words = {4, 4, 4, 4};
    // The second input is in turn absent, 16 x 16 for a 32 x 32 output, and float for a byte
    // output. The cast is needed because all members of the braced list must have one type.
    for (const OwnedImage* unreadable : {static_cast<const OwnedImage*>(nullptr), &wrongSize, &floats}) {
        setup.inputs = {&colour, unreadable, nullptr};
        for (uint8_t byte : run(setup)) ASSERT_EQ(byte, 0);
    }
    // Both inputs are readable now, so the zeros come from the output format alone.
    setup.output.format = ImageFormat_L16; // no colour output
    setup.inputs = {&colour, &colour, nullptr};
    for (uint8_t byte : run(setup)) ASSERT_EQ(byte, 0);
}

} // namespace
