// The images native code reads on the GPU engines' CPU paths (program
// nodes without a usable GPU program, value programs, the pattern walk's
// parameter functions), read back from the device on each engine
// (llvmpipe and lavapipe).
#include "engine/core/context.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/host_image.h"
#include "engine/gpu/nodes/program_nodes.h"
#include "korvalith/native_contract.h"
#include "tests/support/gpu_node_harness.h"
#include "tests/support/squish_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;

namespace {

class CpuInputsTest : public korvalith::testing::nodes::GpuNodeTest {};

// Block-compressed images reach native code decoded, whatever channel mask
// their lease has: BC3 as four 8-bit channels in the engine's 8-bit order,
// BC4 as one, each texel what libsquish decodes of its block within two
// steps: libsquish truncates the interpolated values, the device decodes
// them at a precision of its own (llvmpipe lands up to 1.3 steps from the
// exact interpolant). Colour blocks keep their first endpoint above the
// second: the four-colour form, which has no transparent texel for the
// device's format to read otherwise.
TEST_F(CpuInputsTest, BlockCompressedInputsAreReadDecoded) {
    struct Case {
        const char* name;
        GpuPixelFormat format;
        int squishFlags;
        uint32_t channelBlocks; // 8-byte channel halves decoded alone (BC4), or 0
        uint32_t channels;      // of the record
    };
    const Case cases[] = {{"BC3", GpuFormat_BC3, squish::kDxt5, 0, 4}, {"BC4", GpuFormat_BC4, 0, 1, 1}};
    constexpr uint32_t kLog2Width = 4, kLog2Height = 3, kBlocksX = 4, kBlocksY = 2;
    const uint32_t order = gpuBackendTraits().rgba8Order;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t blockBytes = c.format == GpuFormat_BC4 ? 8 : 16;
        std::vector<uint8_t> blocks(kBlocksX * kBlocksY * blockBytes);
        uint32_t state = 0x9E3779B9u;
        for (uint8_t& byte : blocks) byte = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
        if (c.format == GpuFormat_BC3)
            for (uint32_t b = 0; b < kBlocksX * kBlocksY; ++b) {
                uint8_t* colour = &blocks[b * 16 + 8];
                uint16_t c0, c1;
                std::memcpy(&c0, colour, 2);
                std::memcpy(&c1, colour + 2, 2);
                if (c0 == c1) c0 = uint16_t(c1 ^ 0x8000);
                if (c0 < c1) std::swap(c0, c1);
                std::memcpy(colour, &c0, 2);
                std::memcpy(colour + 2, &c1, 2);
            }
        const PixelLayout layout{kLog2Width, kLog2Height, c.format, 0, 0, ChannelOrder_Unset};
        GpuTextureRef* lease = uploadCompressedBitmap(gpu(), blocks.data(), layout);
        ASSERT_NE(lease, nullptr);
        korvalith::native::NativeInputImage record{};
        const bool read = readInputToCpu(record, gpu(), *lease);
        releaseTexture(gpu().textures, lease);
        ASSERT_TRUE(read) << "no pixels for native code";
        const auto* pixels = static_cast<const uint8_t*>(record.pixels);
        EXPECT_EQ(record.isFloat, 0u);
        EXPECT_EQ(record.width, 16.0f);
        EXPECT_EQ(record.height, 8.0f);
        EXPECT_EQ(record.widthMask, 15u);
        EXPECT_EQ(record.heightMask, 7u);
        EXPECT_EQ(record.log2Width, kLog2Width);
        for (uint32_t b = 0; b < kBlocksX * kBlocksY; ++b) {
            uint8_t decoded[64];
            korvalith::testing::decodeSquishBlock(&blocks[b * blockBytes], c.squishFlags, c.channelBlocks, decoded);
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t x = 4 * (b % kBlocksX) + i % 4, y = 4 * (b / kBlocksX) + i / 4;
                const uint8_t* texel = pixels + (y * 16 + x) * c.channels;
                for (uint32_t channel = 0; channel < c.channels; ++channel) {
                    const uint32_t at = c.channels == 4 ? (order >> (2 * channel)) & 3 : 0;
                    EXPECT_NEAR(int(texel[at]), int(decoded[4 * i + channel]), 2)
                        << "texel " << x << "," << y << " channel " << channel;
                }
            }
        }
        hostFree(context(), const_cast<void*>(record.image));
    }
}

} // namespace
