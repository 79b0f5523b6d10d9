// Bitmap nodes end to end: packages with JPEG bitmaps (one stream, and a
// colour stream with an alpha stream, empty or not) and with a host image
// input, made by the test fixtures, linked by the real linker and rendered
// by the CPU engine into uncompressed and block-compressed outputs.
#include "engine/cpu/block_codec/block_codec.h"
#include "engine/cpu/block_codec/block_codec_reference.h"
#include "korvalith/engine_api.h"
#include "korvalith/linker_api.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/synthetic_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace korvalith::testing;

namespace {

constexpr uint32_t kColourBitmap = 33;
constexpr uint32_t kJpegFormat = 8, kJpegWithAlphaFormat = 9, kHostImageFormat = 0;

constexpr uint32_t bitmapWord(uint32_t log2Size, uint32_t format) {
    return kColourBitmap | log2Size << 8 | log2Size << 12 | format << 24;
}

// A JPEG stream as the assembly holds it: [u32 length][bytes].
Bytes lengthPrefixed(const Bytes& stream) {
    Bytes bytes;
    appendU32(bytes, uint32_t(stream.size()));
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

uint32_t largestDifference(const RenderedLevel& level, const DecodedJpeg& oracle, uint32_t channel0, uint32_t channels) {
    uint32_t largest = 0;
    for (uint32_t y = 0; y < oracle.height; ++y)
        for (uint32_t x = 0; x < oracle.width; ++x)
            for (uint32_t c = 0; c < channels; ++c)
                largest = std::max<uint32_t>(
                    largest, uint32_t(std::abs(int(level.bytes[4 * (size_t(y) * level.width + x) + channel0 + c]) -
                                               int(oracle.pixels[(size_t(y) * oracle.width + x) * oracle.components +
                                                                 (oracle.components == 1 ? 0 : c)]))));
    return largest;
}

using LinkedBitmapRenderTest = LinkedRenderTest;

} // namespace

TEST_F(LinkedBitmapRenderTest, JpegBitmapsRenderIntoEveryBlockFormatWithMipChains) {
    const Bytes stream = encodeJpeg(dropAlpha(syntheticRgba(64, 64, 2), 3), 64, 64, {.restartRows = 1});
    const Bytes grey = encodeJpeg(dropAlpha(syntheticRgba(64, 64, 3), 1), 64, 64, {.components = 1, .lumaH = 1, .lumaV = 1});
    // Blobs: the colour stream, the grey stream, an empty stream.
    Bytes blobs = lengthPrefixed(stream);
    const uint32_t greyAt = kBlobOffset + uint32_t(blobs.size());
    const Bytes greyBlob = lengthPrefixed(grey);
    blobs.insert(blobs.end(), greyBlob.begin(), greyBlob.end());
    const uint32_t emptyAt = kBlobOffset + uint32_t(blobs.size());
    appendU32(blobs, 0);
    const GraphSpec graph =
        graphOf({{bitmapWord(6, kJpegFormat), words({kBlobOffset})},
                 {bitmapWord(6, kJpegWithAlphaFormat), words({kBlobOffset, greyAt})},
                 {bitmapWord(6, kJpegWithAlphaFormat), words({kBlobOffset, emptyAt})}},
                {{1, imageOutput(KorvalithPixelFormat_RGBA8, 1), 0},
                 {2, imageOutput(KorvalithPixelFormat_DXT1, 0), 0},
                 {3, imageOutput(KorvalithPixelFormat_DXT5, 0), 1},
                 {4, imageOutput(KorvalithPixelFormat_ATI2, 3), 0},
                 {5, imageOutput(KorvalithPixelFormat_RGBA8, 1), 1},
                 {6, imageOutput(KorvalithPixelFormat_RGBA8, 1), 2}});
    linkPackage(writeAssembly(AssemblySpec{9, 0, {graph}, blobs}));
    ASSERT_EQ(host->render(handle, {0, 1, 2, 3, 4, 5}), 0u);

    const DecodedJpeg oracle = decodeJpegWithLibjpeg(stream);
    const RenderedOutput rgba = host->takeOutput(handle, 0);
    ASSERT_EQ(rgba.levels.size(), 1u);
    EXPECT_LE(largestDifference(rgba.levels[0], oracle, 0, 3), 3u);

    // Two streams: colour and alpha; an empty alpha stream leaves alpha opaque.
    const RenderedOutput withAlpha = host->takeOutput(handle, 4);
    ASSERT_EQ(withAlpha.levels.size(), 1u);
    EXPECT_LE(largestDifference(withAlpha.levels[0], oracle, 0, 3), 3u);
    EXPECT_LE(largestDifference(withAlpha.levels[0], decodeJpegWithLibjpeg(grey), 3, 1), 1u);
    const RenderedOutput emptyAlpha = host->takeOutput(handle, 5);
    ASSERT_EQ(emptyAlpha.levels.size(), 1u);
    EXPECT_LE(largestDifference(emptyAlpha.levels[0], oracle, 0, 3), 3u);
    for (size_t i = 3; i < emptyAlpha.levels[0].bytes.size(); i += 4) ASSERT_EQ(emptyAlpha.levels[0].bytes[i], 255) << i;

    // Block outputs: a full chain of 7 levels (64 down to 1), channel order
    // 0, and level 0 the blocks the encoder makes of the RGBA8 result.
    struct Block {
        uint32_t output, code, levels;
        const RenderedLevel* source;
    };
    const Block blocks[] = {{1, korvalith::engine::ImageFormat_BC1, 7, &rgba.levels[0]},
                            {2, korvalith::engine::ImageFormat_BC3, 7, &withAlpha.levels[0]},
                            {3, korvalith::engine::ImageFormat_BC5, 3, &rgba.levels[0]}};
    for (const Block& b : blocks) {
        const RenderedOutput out = host->takeOutput(handle, b.output);
        ASSERT_EQ(out.levels.size(), b.levels) << b.output;
        EXPECT_EQ(out.texture.channelOrder, 0u);
        EXPECT_EQ(out.levels[0].bytes.size(), 16u * 16u * korvalith::engine::blockBytesOf(b.code));
        const uint32_t lastBlocks = std::max(1u, (64u >> (b.levels - 1)) / 4);
        EXPECT_EQ(out.levels.back().bytes.size(), lastBlocks * lastBlocks * korvalith::engine::blockBytesOf(b.code))
            << b.output;
        std::vector<uint8_t> expected(korvalith::engine::blockBytesOf(b.code));
        korvalith::engine::reference::BlockPixels pixels;
        for (uint32_t block = 0; block < 256; ++block) {
            for (uint32_t i = 0; i < 16; ++i)
                std::memcpy(pixels[i], &b.source->bytes[4 * ((4 * (block / 16) + i / 4) * 64 + 4 * (block % 16) + i % 4)], 4);
            korvalith::engine::reference::encodeBlock(b.code, pixels, expected.data());
            ASSERT_EQ(std::memcmp(&out.levels[0].bytes[block * expected.size()], expected.data(), expected.size()), 0)
                << "output " << b.output << " block " << block;
        }
    }
}

TEST_F(LinkedBitmapRenderTest, AHostImageInputRendersThroughTheLinkedGraph) {
    const GraphSpec graph = graphOf({{bitmapWord(5, kHostImageFormat), words({9})}},
                                    {{1, imageOutput(KorvalithPixelFormat_RGBA8, 1), 0}},
                                    {{9, KorvalithIOType_Image, {0, 0, 0, 0}}});
    linkPackage(writeAssembly(AssemblySpec{9, 0, {graph}}));
    const Bytes pixels = syntheticRgba(32, 32, 4);
    KorvalithInputImageDesc record{};
    KorvalithTexture_ texture{};
    texture.buffer = const_cast<uint8_t*>(pixels.data());
    std::memcpy(record.reserved0, &texture, sizeof texture);
    record.width = 32;
    record.height = 32;
    record.pixelFormat = KorvalithPixelFormat_RGBA8;
    ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Image, &record, nullptr), 0u);
    ASSERT_EQ(host->render(handle, {0}), 0u);
    const RenderedOutput out = host->takeOutput(handle, 0);
    ASSERT_EQ(out.levels.size(), 1u);
    EXPECT_EQ(out.levels[0].bytes, pixels);
}
