// The block encoders and decoders give the same bytes run inline and split
// in bands over one, two and all workers of a CPU engine context.
#include "engine/cpu/block_codec/block_codec.h"
#include "tests/support/band_invariance.h"

#include <gtest/gtest.h>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

class BlockCodecBandsTest : public BandInvarianceTest {};

struct Shape {
    uint32_t log2Width, log2Height;
};
// In tiles of 16 by 16 pixels these images measure 32x16, 2x8, 8x1 and 1x1, so the set runs from
// many tiles down to a single one that cannot be divided.
constexpr Shape kShapes[] = {{9, 8}, {5, 7}, {7, 4}, {4, 4}};

TEST_F(BlockCodecBandsTest, EncodersAndDecodersAreBandInvariant) {
    uint32_t seed = 1;
    for (const Shape shape : kShapes) {
        for (uint32_t code = ImageFormat_BC1; code <= ImageFormat_BC5; ++code) {
            OwnedImage pixels(shape.log2Width, shape.log2Height, ImageFormat_Rgba8);
            pixels.fillRandom(seed++);
            // The encoder ids must run in the same order as the format codes: BC3 lies two past
            // BC1 and so takes the id two past kEncodeBc1Kernel.
            KernelJobSetup encode(kEncodeBc1Kernel + (code - ImageFormat_BC1),
                                  {shape.log2Width, shape.log2Height, uint8_t(code | ImageFormat_Linear)});
            encode.inputs[0] = &pixels;
            EXPECT_TRUE(bandInvariant(encode)) << "encode BC" << code - 7 << " " << shape.log2Width << "x" << shape.log2Height;

            OwnedImage blocks(shape.log2Width, shape.log2Height, uint8_t(code | ImageFormat_Linear));
            // Random blocks, not the ones just encoded, keep the decode check independent of the
            // encoders and bring in bit patterns that an encoder need not write.
            blocks.fillRandom(seed++);
            KernelJobSetup decode(decodeBlockKernelId(code), {shape.log2Width, shape.log2Height, ImageFormat_Rgba8});
            decode.inputs[0] = &blocks;
            EXPECT_TRUE(bandInvariant(decode)) << "decode BC" << code - 7 << " " << shape.log2Width << "x" << shape.log2Height;
        }
    }
}

} // namespace
