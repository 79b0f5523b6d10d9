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
#include <functional>
#include <random>
#include <string>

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

constexpr uint32_t kGreyBitmap = 32;
constexpr uint32_t kBitDepth8 = 0, kBitDepthFloat = 3;
constexpr uint32_t kSide = 32, kPixels = kSide * kSide;

Bytes randomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (uint8_t& byte : bytes) byte = uint8_t(random());
    return bytes;
}

template <typename T> T load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Half floats widened exactly: a normal half moves its exponent (rebased
// from 15 to 127) and mantissa into a float, a subnormal one is its
// mantissa x 2^-24 (the values here have no infinity or NaN). Written with
// integers, as the test runs with denormals flushed.
float widenHalf(uint16_t half) {
    const uint32_t exponent = (half >> 10) & 31, mantissa = half & 0x3FF;
    float magnitude = std::ldexp(float(mantissa), -24);
    if (exponent != 0) {
        const uint32_t bits = (exponent + 112) << 23 | mantissa << 13;
        std::memcpy(&magnitude, &bits, 4);
    }
    return (half & 0x8000) != 0 ? -magnitude : magnitude;
}

// A 16-bit channel as a float: v x 65537 / 2^32.
float unorm16(uint16_t value) { return float(uint32_t(value) * 65537u) * 0x1p-32f; }

// A tiled 15-bit grey value (the linear value halved) written out as 16 bits.
uint16_t greyOut(uint16_t linear) {
    const uint32_t tiled = linear >> 1;
    return uint16_t(tiled * 2 + (tiled >> 14));
}

Bytes floatBytes(const std::vector<float>& values) {
    Bytes bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Host pixels of one format, and the output the linked graph must deliver
// for them, written from the format's definition.
struct HostFormatCase {
    const char* name;
    uint32_t pixelFormat;
    uint8_t channelOrder;
    Bytes pixels;
    uint32_t kind, bitDepth, outputFormat;
    Bytes expected;
};

// The floats of each pixel: one grey channel, or three colour channels and
// alpha (1 unless stored), each `bytes` bytes long and widened by `read`.
Bytes widenedPixels(const Bytes& pixels, uint32_t stride, uint32_t channels, uint32_t bytes, bool alphaStored,
                    const std::function<float(const uint8_t*)>& read) {
    std::vector<float> out;
    for (uint32_t p = 0; p < kPixels; ++p) {
        const uint8_t* pixel = &pixels[size_t(p) * stride];
        if (channels == 1) {
            out.push_back(read(pixel));
            continue;
        }
        for (uint32_t c = 0; c < 3; ++c) out.push_back(read(pixel + c * bytes));
        out.push_back(alphaStored ? read(pixel + 3 * bytes) : 1.0f);
    }
    return floatBytes(out);
}

Bytes randomHalves(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(count * 2);
    for (size_t i = 0; i < count; ++i) {
        uint16_t half = uint16_t(random());
        if ((half & 0x7C00) == 0x7C00) half &= 0xBFFF; // no infinity or NaN
        std::memcpy(&bytes[2 * i], &half, 2);
    }
    return bytes;
}

Bytes randomFloats(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.5f, 1.5f);
    std::vector<float> floats(count);
    for (float& f : floats) f = value(random);
    return floatBytes(floats);
}

std::vector<HostFormatCase> hostFormatCases() {
    std::vector<HostFormatCase> cases;
    const uint32_t colour = kColourBitmap;
    auto bytes8 = [&](const char* name, uint32_t format, uint8_t order, uint32_t stride, bool alphaStored) {
        const Bytes pixels = randomBytes(kPixels * stride, format + order);
        const uint32_t orderBits = order == 0 ? 0xE4 : order;
        Bytes expected;
        for (uint32_t p = 0; p < kPixels; ++p)
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t from = (orderBits >> (2 * c)) & 3;
                expected.push_back((c == 3 && !alphaStored) || from >= stride ? 255 : pixels[p * stride + from]);
            }
        cases.push_back({name, format, order, pixels, colour, kBitDepth8, KorvalithPixelFormat_RGBA8, expected});
    };
    bytes8("RGBA8", KorvalithPixelFormat_RGBA8, 0, 4, true);
    bytes8("RGBA8 in the order alpha, blue, green, red", KorvalithPixelFormat_RGBA8, 0x1B, 4, true);
    bytes8("four bytes, alpha opaque", 4, 0, 4, false);
    bytes8("RGB8", KorvalithPixelFormat_RGB8, 0, 3, false);

    const Bytes l8 = randomBytes(kPixels, 12);
    Bytes l8Out;
    for (uint8_t v : l8) appendU16(l8Out, greyOut(uint16_t(v * 257)));
    cases.push_back({"L8", KorvalithPixelFormat_L8, 0, l8, kGreyBitmap, kBitDepth8, KorvalithPixelFormat_L16, l8Out});
    const Bytes l16 = randomBytes(kPixels * 2, 28);
    Bytes l16Out;
    for (uint32_t p = 0; p < kPixels; ++p) appendU16(l16Out, greyOut(load<uint16_t>(&l16[2 * p])));
    cases.push_back(
        {"L16", KorvalithPixelFormat_L16, 0, l16, kGreyBitmap, kBitDepth8, KorvalithPixelFormat_L16, l16Out});

    auto floats = [&](const char* name, uint32_t format, Bytes pixels, uint32_t stride, uint32_t channels,
                      uint32_t bytes, bool alphaStored, const std::function<float(const uint8_t*)>& read) {
        const bool grey = channels == 1;
        const Bytes expected = widenedPixels(pixels, stride, channels, bytes, alphaStored, read);
        cases.push_back({name, format, 0, std::move(pixels), grey ? kGreyBitmap : colour, kBitDepthFloat,
                         uint32_t(grey ? KorvalithPixelFormat_L32F : KorvalithPixelFormat_RGBA32F), expected});
    };
    const auto u16 = [](const uint8_t* at) { return unorm16(load<uint16_t>(at)); };
    const auto f16 = [](const uint8_t* at) { return widenHalf(load<uint16_t>(at)); };
    const auto f32 = [](const uint8_t* at) { return load<float>(at); };
    floats("RGBA16", KorvalithPixelFormat_RGBA16, randomBytes(kPixels * 8, 16), 8, 4, 2, true, u16);
    floats("four 16-bit channels, alpha opaque", 20, randomBytes(kPixels * 8, 20), 8, 4, 2, false, u16);
    floats("RGB16", KorvalithPixelFormat_RGB16, randomBytes(kPixels * 6, 24), 6, 3, 2, false, u16);
    floats("RGBA32F", KorvalithPixelFormat_RGBA32F, randomFloats(kPixels * 4, 64), 16, 4, 4, true, f32);
    floats("four floats, the second layout", 68, randomFloats(kPixels * 4, 68), 16, 4, 4, true, f32);
    floats("RGB32F", KorvalithPixelFormat_RGB32F, randomFloats(kPixels * 3, 72), 12, 3, 4, false, f32);
    floats("L32F", KorvalithPixelFormat_L32F, randomFloats(kPixels, 76), 4, 1, 4, false, f32);
    floats("RGBA16F", KorvalithPixelFormat_RGBA16F, randomHalves(kPixels * 4, 80), 8, 4, 2, true, f16);
    floats("four halves, alpha opaque", 84, randomHalves(kPixels * 4, 84), 8, 4, 2, false, f16);
    floats("RGB16F", KorvalithPixelFormat_RGB16F, randomHalves(kPixels * 3, 88), 6, 3, 2, false, f16);
    floats("L16F", KorvalithPixelFormat_L16F, randomHalves(kPixels, 92), 2, 1, 2, false, f16);

    struct Block {
        const char* name;
        uint32_t format, code;
    };
    using namespace korvalith::engine;
    for (const Block b : {Block{"DXT1", KorvalithPixelFormat_DXT1, ImageFormat_BC1},
                          Block{"DXT2", KorvalithPixelFormat_DXT2, ImageFormat_BC2},
                          Block{"DXT3", KorvalithPixelFormat_DXT3, ImageFormat_BC2},
                          Block{"DXT4", KorvalithPixelFormat_DXT4, ImageFormat_BC3},
                          Block{"DXT5", KorvalithPixelFormat_DXT5, ImageFormat_BC3},
                          Block{"ATI1", KorvalithPixelFormat_ATI1, ImageFormat_BC4},
                          Block{"ATI2", KorvalithPixelFormat_ATI2, ImageFormat_BC5}}) {
        const uint32_t blockBytes = blockBytesOf(b.code), blocksPerRow = kSide / 4;
        const Bytes blocks = randomBytes(size_t(blocksPerRow) * blocksPerRow * blockBytes, b.format);
        Bytes expected(kPixels * 4);
        reference::BlockPixels decoded;
        for (uint32_t block = 0; block < blocksPerRow * blocksPerRow; ++block) {
            reference::decodeBlock(b.code, &blocks[block * blockBytes], decoded);
            const uint32_t x0 = 4 * (block % blocksPerRow), y0 = 4 * (block / blocksPerRow);
            for (uint32_t i = 0; i < 16; ++i)
                std::memcpy(&expected[4 * ((y0 + i / 4) * kSide + x0 + i % 4)], decoded[i], 4);
        }
        cases.push_back({b.name, b.format, 0, blocks, colour, kBitDepth8, KorvalithPixelFormat_RGBA8, expected});
    }
    return cases;
}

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

// Every host image format through a linked package: one bitmap node a
// format, each reading its own image input, in the working format the
// host's pixels widen to, delivered in that format. JPEG data renders as
// the same stream in a JPEG bitmap of the package.
TEST_F(LinkedBitmapRenderTest, EveryHostImageFormatRendersThroughTheLinkedGraph) {
    const std::vector<HostFormatCase> cases = hostFormatCases();
    const Bytes stream = encodeJpeg(dropAlpha(syntheticRgba(kSide, kSide, 7), 3), kSide, kSide, {.restartRows = 1});
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    std::vector<InputSpec> inputs;
    for (uint32_t i = 0; i <= cases.size(); ++i) {
        const bool jpeg = i == cases.size();
        const uint32_t kind = jpeg ? kColourBitmap : cases[i].kind, depth = jpeg ? kBitDepth8 : cases[i].bitDepth;
        nodes.push_back({assemblyNodeWord(kind, 5, 5, depth, kHostImageFormat), words({100 + i})});
        outputs.push_back({1 + i, imageOutput(jpeg ? uint32_t(KorvalithPixelFormat_RGBA8) : cases[i].outputFormat, 1), i});
        inputs.push_back({100 + i, KorvalithIOType_Image, {0, 0, 0, 0}});
    }
    // The same stream as a JPEG bitmap of the package.
    const uint32_t jpegPiece = uint32_t(nodes.size());
    nodes.push_back({bitmapWord(5, kJpegFormat), words({kBlobOffset})});
    outputs.push_back({200, imageOutput(KorvalithPixelFormat_RGBA8, 1), jpegPiece});
    linkPackage(writeAssembly(AssemblySpec{9, 0, {graphOf(nodes, outputs, inputs)}, lengthPrefixed(stream)}));

    std::vector<KorvalithInputImageDesc> records(cases.size() + 1);
    for (uint32_t i = 0; i < records.size(); ++i) {
        const bool jpeg = i == cases.size();
        KorvalithTexture_ texture{};
        texture.buffer = const_cast<uint8_t*>(jpeg ? stream.data() : cases[i].pixels.data());
        texture.channelOrder = jpeg ? 0 : cases[i].channelOrder;
        std::memcpy(records[i].reserved0, &texture, sizeof texture);
        records[i].width = kSide;
        records[i].height = kSide;
        records[i].pixelFormat = uint8_t(jpeg ? uint32_t(KorvalithPixelFormat_JpegData) : cases[i].pixelFormat);
        records[i].mipCount = 1;
        records[i].dataLength = jpeg ? uint32_t(stream.size()) : 0;
        ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, i, KorvalithIOType_Image, &records[i], nullptr), 0u);
    }
    std::vector<uint32_t> all(outputs.size());
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, all.data(), uint32_t(all.size()), 1), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const RenderedOutput out = host->takeOutput(handle, i);
        ASSERT_EQ(out.levels.size(), 1u) << cases[i].name;
        const Bytes& actual = out.levels[0].bytes;
        ASSERT_EQ(actual.size(), cases[i].expected.size()) << cases[i].name;
        size_t first = 0;
        while (first < actual.size() && actual[first] == cases[i].expected[first]) ++first;
        EXPECT_EQ(first, actual.size()) << cases[i].name << ": the first byte that differs";
    }
    const RenderedOutput hostJpeg = host->takeOutput(handle, uint32_t(cases.size()));
    const RenderedOutput pieceJpeg = host->takeOutput(handle, uint32_t(cases.size() + 1));
    ASSERT_EQ(hostJpeg.levels.size(), 1u);
    ASSERT_EQ(pieceJpeg.levels.size(), 1u);
    EXPECT_EQ(hostJpeg.levels[0].bytes, pieceJpeg.levels[0].bytes);
    EXPECT_LE(largestDifference(hostJpeg.levels[0], decodeJpegWithLibjpeg(stream), 0, 3), 3u);
}
