// The bitmap node on llvmpipe through the node harness: raw pieces in the
// node's format, JPEG pieces of one and two streams decoded on the workers
// and held against libjpeg, and every piece that cannot be used, each of
// which leaves the node its fill colour without reading past the piece.
#include "tests/support/gl_node_harness.h"

#include "engine/core/node_params.h"
#include "korvalith/engine_api.h"
#include "korvalith/engine_binary.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/synthetic_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::DecodedJpeg;
using korvalith::testing::decodeJpegWithLibjpeg;
using korvalith::testing::dropAlpha;
using korvalith::testing::encodeJpeg;
using korvalith::testing::gl::GlNodeTest;
using korvalith::testing::gl::HostImage;
namespace binary = korvalith::binary;

namespace {

constexpr uint32_t kGreyBitmap = binary::FilterKind_Bitmap;
constexpr uint32_t kColourBitmap = binary::FilterKind_Bitmap + 1;
constexpr uint32_t kJpegPiece = binary::BitmapRecord::kJpegPieceFormatBit;
constexpr uint32_t kOneStream = 1, kTwoStreams = 2;
constexpr float kFill[4] = {0.2f, 0.4f, 0.6f, 0.8f};

class GlBitmapNodeTest : public GlNodeTest {
protected:
    // Renders a bitmap node of the piece; its fill colour is kFill.
    HostImage renderPiece(uint32_t kind, uint8_t log2Width, uint8_t log2Height, uint32_t bitDepth,
                          uint32_t format, uint32_t layout, const std::vector<uint8_t>& piece) {
        NodeEvalFrame& node = frameOf(1, kind, log2Width, log2Height, bitDepth);
        BitmapParams& bitmap = node.paramsBlock.bitmap;
        bitmap.bitmapFormat = format;
        bitmap.bitmapLayout = layout;
        bitmap.pieceData = piece.empty() ? nullptr : piece.data();
        bitmap.pieceSize = piece.size();
        std::copy(std::begin(kFill), std::end(kFill), bitmap.imageRect);
        EXPECT_TRUE(render(node));
        return readImage(1);
    }
};

void appendU32(std::vector<uint8_t>& bytes, uint32_t value) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), at, at + 4);
}

// A JpegPiece: the lengths, then the streams.
std::vector<uint8_t> jpegPiece(const std::vector<uint8_t>& colour, const std::vector<uint8_t>* alpha = nullptr) {
    std::vector<uint8_t> piece;
    appendU32(piece, uint32_t(colour.size()));
    if (alpha != nullptr) appendU32(piece, uint32_t(alpha->size()));
    piece.insert(piece.end(), colour.begin(), colour.end());
    if (alpha != nullptr) piece.insert(piece.end(), alpha->begin(), alpha->end());
    return piece;
}

std::vector<uint8_t> colourStream(uint32_t width, uint32_t height, uint32_t seed) {
    return encodeJpeg(dropAlpha(korvalith::testing::syntheticRgba(width, height, seed), 3), width, height,
                      {.restartRows = 1});
}
std::vector<uint8_t> greyStream(uint32_t width, uint32_t height, uint32_t seed) {
    return encodeJpeg(dropAlpha(korvalith::testing::syntheticRgba(width, height, seed), 1), width, height,
                      {.components = 1, .lumaH = 1, .lumaV = 1});
}

// The oracle's value of component c at (x, y) on the 0..1 scale; 0 outside
// the frame.
double oracleAt(const DecodedJpeg& oracle, uint32_t x, uint32_t y, uint32_t c) {
    if (x >= oracle.width || y >= oracle.height) return 0.0;
    return oracle.pixels[(size_t(y) * oracle.width + x) * oracle.components + (oracle.components == 1 ? 0 : c)] /
           255.0;
}

// The largest difference of the result's component c from `want`, in units
// of 1/255.
template <typename Want> double largestDifference(const HostImage& image, uint32_t c, Want want) {
    double largest = 0;
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x)
            largest = std::max(largest, std::fabs(image.at(x, y, c) - want(x, y)) * 255.0);
    return largest;
}

// Colour and grey streams at and beside the node's size: the frame from the
// top-left corner, clipped to the node, zero (alpha too) beyond it; the
// decoder against libjpeg within the 3 steps the core's decoder is held
// to, alpha from a second stream within 1.
TEST_F(GlBitmapNodeTest, JpegPiecesDecodeIntoTheNode) {
    const std::vector<uint8_t> colour64 = colourStream(64, 64, 2), grey64 = greyStream(64, 64, 3);
    // 4:2:0 MCUs are 16 pixels high: 48 rows end the grid, below it the
    // decoder writes zeros.
    const std::vector<uint8_t> colourWide = colourStream(100, 48, 4);
    const std::vector<uint8_t> colourSmall = colourStream(8, 8, 5);
    struct Case {
        std::string name;
        uint32_t kind;
        uint8_t log2Width, log2Height;
        std::vector<uint8_t> piece;
        uint32_t layout;
        const std::vector<uint8_t>* colour;
        const std::vector<uint8_t>* alpha;
        GpuPixelFormat format;
    };
    const std::vector<Case> cases = {
        {"colour at the node's size", kColourBitmap, 6, 6, jpegPiece(colour64), kOneStream, &colour64, nullptr,
         GpuFormat_RGBA8},
        {"colour with an alpha stream", kColourBitmap, 6, 6, jpegPiece(colour64, &grey64), kTwoStreams, &colour64,
         &grey64, GpuFormat_RGBA8},
        {"grey into one 16-bit channel", kGreyBitmap, 6, 6, jpegPiece(grey64), kOneStream, &grey64, nullptr,
         GpuFormat_R16},
        {"a wider frame clipped, a lower one padded", kColourBitmap, 6, 6, jpegPiece(colourWide), kOneStream,
         &colourWide, nullptr, GpuFormat_RGBA8},
        {"a node smaller than 16 pixels", kColourBitmap, 3, 3, jpegPiece(colourSmall), kOneStream, &colourSmall,
         nullptr, GpuFormat_RGBA8},
        {"grey stream on a colour node", kColourBitmap, 6, 6, jpegPiece(grey64), kOneStream, &grey64, nullptr,
         GpuFormat_RGBA8},
    };
    for (const Case& c : cases) {
        const HostImage image = renderPiece(c.kind, c.log2Width, c.log2Height, BitDepth_8, kJpegPiece, c.layout, c.piece);
        ASSERT_EQ(image.format, c.format) << c.name;
        ASSERT_EQ(image.width(), 1u << c.log2Width) << c.name;
        ASSERT_EQ(image.height(), 1u << c.log2Height) << c.name;
        const DecodedJpeg oracle = decodeJpegWithLibjpeg(*c.colour);
        ASSERT_NE(oracle.components, 0u) << c.name;
        for (uint32_t channel = 0; channel < image.channels() && channel < 3; ++channel)
            EXPECT_LE(largestDifference(image, channel,
                                        [&](uint32_t x, uint32_t y) { return oracleAt(oracle, x, y, channel); }),
                      3.0 + 1e-3)
                << c.name << " channel " << channel;
        if (image.channels() != 4) continue;
        const DecodedJpeg alpha = c.alpha != nullptr ? decodeJpegWithLibjpeg(*c.alpha) : DecodedJpeg{};
        EXPECT_LE(largestDifference(image, 3,
                                    [&](uint32_t x, uint32_t y) {
                                        if (x >= oracle.width || y >= oracle.height) return 0.0;
                                        return c.alpha != nullptr ? oracleAt(alpha, x, y, 0) : 1.0;
                                    }),
                  1.0 + 1e-3)
            << c.name << " alpha";
    }
}

// A colour stream on a grey node: the mean of red, green and blue.
TEST_F(GlBitmapNodeTest, AColourStreamOnAGreyNodeGivesTheMeanOfItsChannels) {
    const std::vector<uint8_t> stream = colourStream(32, 32, 6);
    const HostImage image = renderPiece(kGreyBitmap, 5, 5, BitDepth_8, kJpegPiece, kOneStream, jpegPiece(stream));
    ASSERT_EQ(image.channels(), 1u);
    const DecodedJpeg oracle = decodeJpegWithLibjpeg(stream);
    EXPECT_LE(largestDifference(image, 0,
                                [&](uint32_t x, uint32_t y) {
                                    return (oracleAt(oracle, x, y, 0) + oracleAt(oracle, x, y, 1) +
                                            oracleAt(oracle, x, y, 2)) /
                                           3.0;
                                }),
              3.5);
}

// Raw pieces hold the node's own format at its size, R, G, B, A in order:
// they arrive unchanged.
TEST_F(GlBitmapNodeTest, RawPiecesKeepEveryComponent) {
    struct Case {
        const char* name;
        uint32_t kind, bitDepth;
        GpuPixelFormat format;
    };
    const Case cases[] = {
        {"8-bit colour", kColourBitmap, BitDepth_8, GpuFormat_RGBA8},
        {"8-bit grey", kGreyBitmap, BitDepth_8, GpuFormat_R8},
        {"16-bit colour", kColourBitmap, BitDepth_16, GpuFormat_RGBA16},
        {"16-bit grey", kGreyBitmap, BitDepth_16, GpuFormat_R16},
        {"half colour", kColourBitmap, BitDepth_16F, GpuFormat_RGBA16F},
        {"float grey", kGreyBitmap, BitDepth_32F, GpuFormat_R32F},
        {"float colour", kColourBitmap, BitDepth_32F, GpuFormat_RGBA32F},
    };
    for (const Case& c : cases) {
        std::vector<float> components;
        const uint32_t channels = channelCountOf(c.format);
        for (uint32_t i = 0; i < 16 * 8 * channels; ++i) components.push_back(float((i * 37 + 5) % 256) / 255.0f);
        const HostImage source = HostImage::fromFloats(c.format, 4, 3, components);
        const HostImage image = renderPiece(c.kind, 4, 3, c.bitDepth, 0, channels == 4 ? 2 : 0, source.bytes);
        ASSERT_EQ(image.format, c.format) << c.name;
        EXPECT_EQ(image.bytes, source.bytes) << c.name;
    }
}

// Pieces that cannot be used: the node is its fill colour, and nothing is
// read beyond the piece (each piece is exactly its bytes long).
TEST_F(GlBitmapNodeTest, UnusablePiecesGiveTheFillColour) {
    const std::vector<uint8_t> colour = colourStream(32, 32, 7), grey = greyStream(32, 32, 8);
    std::vector<uint8_t> longColour = jpegPiece(colour);
    const uint32_t tooLong = uint32_t(colour.size() + 1);
    std::memcpy(longColour.data(), &tooLong, 4);
    std::vector<uint8_t> longAlpha = jpegPiece(colour, &grey);
    const uint32_t alphaTooLong = uint32_t(grey.size() + 1);
    std::memcpy(longAlpha.data() + 4, &alphaTooLong, 4);
    const std::vector<uint8_t> notJpeg(600, 0x5A);
    const std::vector<uint8_t> frameOnly(colour.begin(), colour.begin() + 40);
    struct Case {
        std::string name;
        uint32_t format, layout;
        std::vector<uint8_t> piece;
    };
    const std::vector<Case> cases = {
        {"two streams, the first grey", kJpegPiece, kTwoStreams, jpegPiece(grey, &grey)},
        {"two streams, the alpha stream not JPEG", kJpegPiece, kTwoStreams, jpegPiece(colour, &notJpeg)},
        {"no JPEG at all", kJpegPiece, kOneStream, jpegPiece(notJpeg)},
        {"a stream cut before its frame", kJpegPiece, kOneStream, jpegPiece(frameOnly)},
        {"a colour length past the piece", kJpegPiece, kOneStream, longColour},
        {"an alpha length past the piece", kJpegPiece, kTwoStreams, longAlpha},
        {"lengths alone, cut", kJpegPiece, kTwoStreams, std::vector<uint8_t>(6, 0)},
        {"no piece", kJpegPiece, kOneStream, {}},
        {"raw pixels short of the node", 0, 2, std::vector<uint8_t>(32 * 32 * 4 - 1, 0x33)},
        {"an unknown source kind", 1, 2, std::vector<uint8_t>(32 * 32 * 4, 0x33)},
    };
    for (const Case& c : cases) {
        const HostImage image = renderPiece(kColourBitmap, 5, 5, BitDepth_8, c.format, c.layout, c.piece);
        ASSERT_EQ(image.format, GpuFormat_RGBA8) << c.name;
        for (uint32_t channel = 0; channel < 4; ++channel)
            EXPECT_LE(largestDifference(image, channel, [&](uint32_t, uint32_t) { return double(kFill[channel]); }),
                      0.5 + 1e-3)
                << c.name << " channel " << channel;
    }
}

void* refuseLargeBlocks(uint64_t size, uint64_t alignment) {
    if (size >= (64u << 10)) return nullptr;
    void* memory = nullptr;
    return posix_memalign(&memory, alignment < 8 ? 8 : alignment, size) == 0 ? memory : nullptr;
}
void releaseBlock(void* pointer) { std::free(pointer); }

// The decoder's workspace (more than half a megabyte) refused by the host's
// allocator: the piece gives no texture and the node its fill colour.
TEST_F(GlBitmapNodeTest, ARefusedDecoderWorkspaceGivesTheFillColour) {
    const std::vector<uint8_t> piece = jpegPiece(colourStream(32, 32, 9));
    korvalithContextSetCallback(&context(), KorvalithCallbackSlot_Malloc,
                                reinterpret_cast<KorvalithCallbackFn>(refuseLargeBlocks));
    korvalithContextSetCallback(&context(), KorvalithCallbackSlot_Free, reinterpret_cast<KorvalithCallbackFn>(releaseBlock));
    const HostImage image = renderPiece(kColourBitmap, 5, 5, BitDepth_8, kJpegPiece, kOneStream, piece);
    korvalithContextSetCallback(&context(), KorvalithCallbackSlot_Malloc, nullptr);
    korvalithContextSetCallback(&context(), KorvalithCallbackSlot_Free, nullptr);
    ASSERT_EQ(image.format, GpuFormat_RGBA8);
    for (uint32_t channel = 0; channel < 4; ++channel)
        EXPECT_LE(largestDifference(image, channel, [&](uint32_t, uint32_t) { return double(kFill[channel]); }),
                  0.5 + 1e-3)
            << "channel " << channel;
}

// Without pixels the node is its fill colour at every depth, as the CPU
// engine fills it: 16-bit colour clamped to 0..1, floats as they are.
TEST_F(GlBitmapNodeTest, ANodeWithoutPixelsIsItsFillColour) {
    struct Case {
        const char* name;
        uint32_t kind, bitDepth;
        float fill[4];
        float expected[4];
        double tolerance;
    };
    const Case cases[] = {
        {"8-bit colour", kColourBitmap, BitDepth_8, {0.2f, 0.4f, 0.6f, 0.8f}, {0.2f, 0.4f, 0.6f, 0.8f}, 0.5 / 255},
        {"8-bit grey", kGreyBitmap, BitDepth_8, {0.3f, 0, 0, 0}, {0.3f}, 0.5 / 255},
        {"16-bit colour", kColourBitmap, BitDepth_16, {1.5f, -0.5f, 0.25f, 1}, {1, 0, 0.25f, 1}, 0.5 / 65535},
        {"float colour", kColourBitmap, BitDepth_32F, {1.5f, -0.5f, 0.25f, 1}, {1.5f, -0.5f, 0.25f, 1}, 0},
    };
    for (const Case& c : cases) {
        NodeEvalFrame& node = frameOf(1, c.kind, 4, 4, c.bitDepth);
        std::copy(std::begin(c.fill), std::end(c.fill), node.paramsBlock.bitmap.imageRect);
        ASSERT_TRUE(render(node)) << c.name;
        const HostImage image = readImage(1);
        for (uint32_t channel = 0; channel < image.channels(); ++channel)
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x)
                    ASSERT_NEAR(image.at(x, y, channel), c.expected[channel], c.tolerance + 1e-7)
                        << c.name << " channel " << channel;
    }
}

} // namespace
