// Bitmap nodes on a real CPU engine context, rendered through the exported
// interface: JPEG pieces against libjpeg-turbo, raw pieces, host images of
// every host format against the conversions they define, padded host
// images against the scalar resample reference, and the input-image lock
// and unlock callbacks.
#include "engine/cpu/block_codec/block_codec_reference.h"
#include "tests/engine/cpu/block_codec_support.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/sampling_reference/output_encoding_reference.h"
#include "tests/support/sampling_reference/resample_reference.h"
#include "tests/support/synthetic_image.h"
#include "korvalith/half_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kImageUid = 40;

// Fixture that takes a binary from its builder to delivered pixels. Tests with piece data call
// render() directly; tests with host pixels go through renderHostImage(), which builds the node,
// pushes the record as input 0 and then uses render() as well.
class BitmapNodeTest : public CpuEngineTest {
protected:
    void SetUp() override {
        CpuEngineTest::SetUp();
        // The test host is built on the engine context, so the base class has to set up first.
        host = std::make_unique<EngineTestHost>(context);
    }
    void TearDown() override {
        // The reverse order of SetUp: the host goes while the context it was built on still
        // exists.
        host.reset();
        CpuEngineTest::TearDown();
    }

    // Output 0 of the binary, rendered on a new handle after `prepare`.
    RenderedOutput render(EngineBinaryBuilder& builder, uint32_t node, uint32_t pixelFormat,
                          const std::function<void(KorvalithHandle_*)>& prepare = {}) {
        // This adds the output to the caller's builder, so a builder is meant for one render()
        // call. A test that renders twice makes a second builder.
        builder.addImageOutput(1, node, pixelFormat);
        KorvalithHandle_* made = makeHandle(builder.build());
        // The order matters: the handle is attached to the host first, then `prepare` pushes its
        // inputs, and only then does the render read them.
        host->attach(made);
        if (prepare) prepare(made);
        // A failed render is recorded but does not stop the function, because a fatal assertion
        // cannot be used where a value is returned. Callers therefore assert the number of levels
        // before they index into them.
        EXPECT_EQ(host->render(made, {0}), 0u);
        return host->takeOutput(made, 0);
    }

    // Output 0 of a bitmap node that reads the image input, given `record`.
    RenderedOutput renderHostImage(const KorvalithInputImageDesc& record, bool colorKind, uint32_t log2Width,
                                   uint32_t log2Height, uint32_t bitDepth, uint32_t pixelFormat,
                                   const std::array<float, 4>& fallback = {0, 0, 0, 0}) {
        EngineBinaryBuilder builder;
        const uint32_t node = addHostBitmap(builder, kImageUid, colorKind, log2Width, log2Height, bitDepth, fallback);
        // The lambda holds `record` by reference, which is enough because render() calls it before
        // returning. The pixels behind the record must also stay alive until then, as the record
        // carries only their address.
        return render(builder, node, pixelFormat, [&](KorvalithHandle_* made) {
            // The pointer value 7 is never followed here. It is a recognisable mark that the lock
            // callback gets back as its cell, where the lock test looks for it.
            EXPECT_EQ(korvalithHandlePushSetInput(made, 0, 0, KorvalithIOType_Image, &record, reinterpret_cast<void*>(7)),
                      0u);
        });
    }

    std::unique_ptr<EngineTestHost> host;
};

// Describes host pixels without copying them: the caller keeps the buffer alive through the
// render. dataLength stays 0, which means that the length is not stated; the JPEG tests set it
// afterwards where they need it.
KorvalithInputImageDesc hostRecord(const void* pixels, uint32_t width, uint32_t height, uint32_t pixelFormat,
                                   uint8_t channelOrder = 0) {
    KorvalithInputImageDesc record{};
    KorvalithTexture_ texture{};
    texture.buffer = const_cast<void*>(pixels);
    texture.channelOrder = channelOrder;
    // The texture description travels as raw bytes inside the record's reserved field, so it is
    // copied in bytewise. KorvalithTexture_ must fit in that field, and must be filled in before
    // this copy.
    std::memcpy(record.reserved0, &texture, sizeof texture);
    record.width = width;
    record.height = height;
    record.pixelFormat = uint8_t(pixelFormat);
    record.mipCount = 1;
    return record;
}

// The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on each
// platform and a failing pixel can be reproduced.
Bytes randomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (uint8_t& byte : bytes) byte = uint8_t(random());
    return bytes;
}

// Largest channel difference between a rendered RGBA8 level and the oracle
// over the frame's pixels (grey oracles compared with every colour channel).
uint32_t largestDifference(const RenderedLevel& level, const DecodedJpeg& oracle, uint32_t channel0 = 0,
                           uint32_t channels = 3) {
    uint32_t largest = 0;
    // Only the area both images share is compared. A 200 x 120 frame in a 256 x 128 node is
    // checked over 200 x 120 pixels, and a 300 x 300 frame in a 128 x 128 node over 128 x 128. An
    // empty oracle would give 0, so the size of the level needs its own check.
    for (uint32_t y = 0; y < std::min(oracle.height, level.height); ++y) {
        for (uint32_t x = 0; x < std::min(oracle.width, level.width); ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                const uint8_t expected = oracle.pixels[(size_t(y) * oracle.width + x) * oracle.components +
                                                       (oracle.components == 1 ? 0 : c)];
                // The level must be RGBA8, four bytes a pixel. channel0 shifts which output
                // channel meets the oracle's first one: channel0 = 3 with channels = 1 compares
                // alpha with a grey oracle.
                const uint8_t actual = level.bytes[4 * (size_t(y) * level.width + x) + channel0 + c];
                largest = std::max<uint32_t>(largest, uint32_t(std::abs(int(actual) - int(expected))));
            }
        }
    }
    return largest;
}

// The synthetic picture is reduced to the component count of the encoding before it is compressed,
// so one helper makes grey and colour streams. Different seeds keep two streams in one test from
// showing the same picture.
Bytes testJpeg(uint32_t width, uint32_t height, const JpegEncoding& encoding, uint32_t seed = 1) {
    return encodeJpeg(dropAlpha(syntheticRgba(width, height, seed), encoding.components), width, height, encoding);
}

} // namespace

TEST_F(BitmapNodeTest, JpegPiecesDecodeAsLibjpegDoes) {
    struct Case {
        const char* name;
        uint32_t width, height;
        JpegEncoding encoding;
        uint32_t log2Width, log2Height;
    };
    // The cases vary chroma subsampling and restart spacing together with the fit of the frame:
    // smaller than the node, equal to it, smaller in width only to no loss of rows, and larger on
    // both sides.
    const Case cases[] = {
        {"4:2:0, a restart per MCU row, frame smaller than the node", 200, 120, {.restartRows = 1}, 8, 7},
        {"4:4:4, a restart every 5 MCUs", 128, 128, {.lumaH = 1, .lumaV = 1, .restartMcus = 5}, 7, 7},
        {"4:2:2 without restarts", 96, 64, {.lumaH = 2, .lumaV = 1}, 7, 6},
        {"a frame larger than the node is clipped", 300, 300, {.restartRows = 2}, 7, 7},
    };
    for (const Case& c : cases) {
        const Bytes stream = testJpeg(c.width, c.height, c.encoding);
        EngineBinaryBuilder builder;
        const uint32_t node =
            addPieceBitmap(builder, jpegPiece(stream), korvalith::binary::BitmapRecord::kJpegPieceFormatBit, true, c.log2Width,
                           c.log2Height, 0, 1);
        const RenderedOutput out = render(builder, node, KorvalithPixelFormat_RGBA8);
        ASSERT_EQ(out.levels.size(), 1u) << c.name;
        EXPECT_EQ(out.levels[0].width, 1u << c.log2Width);
        // JPEG decoders may round differently in the inverse transform and the colour conversion,
        // so the result is held to a small distance from libjpeg's and not to equal bytes.
        EXPECT_LE(largestDifference(out.levels[0], decodeJpegWithLibjpeg(stream)), 3u) << c.name;
        // Beyond the frame's MCUs the image is cleared, not stale.
        const uint32_t mcu = c.encoding.lumaH * 8;
        // Width of the frame rounded up to whole MCUs. With lumaH = 2 an MCU is 16 pixels wide, so
        // 200 becomes 13 * 16 = 208. That is below 256, and the last pixel of the first row must
        // then have alpha 0, whereas decoded pixels are opaque. Frames that fill the node's width
        // skip the check.
        const uint32_t gridWidth = (c.width + mcu - 1) / mcu * mcu;
        if (gridWidth < out.levels[0].width) {
            EXPECT_EQ(out.levels[0].bytes[4 * (out.levels[0].width - 1) + 3], 0) << c.name;
        }
    }
}

TEST_F(BitmapNodeTest, GreyJpegPiecesAndAlphaStreams) {
    const Bytes grey = testJpeg(64, 64, {.components = 1, .lumaH = 1, .lumaV = 1}, 3);
    const DecodedJpeg greyOracle = decodeJpegWithLibjpeg(grey);
    {
        EngineBinaryBuilder builder;
        // A grey stream for a grey node, so no channel conversion takes part and the tolerance
        // below covers only decoding and the trip through 15 bits.
        const uint32_t node = addPieceBitmap(builder, jpegPiece(grey), korvalith::binary::BitmapRecord::kJpegPieceFormatBit,
                                             false, 6, 6, 0, 1);
        const RenderedOutput out = render(builder, node, KorvalithPixelFormat_L8);
        ASSERT_EQ(out.levels.size(), 1u);
        uint32_t largest = 0;
        for (size_t i = 0; i < 64 * 64; ++i)
            largest = std::max<uint32_t>(largest, uint32_t(std::abs(int(out.levels[0].bytes[i]) - int(greyOracle.pixels[i]))));
        // 1 from the decoders, 1 from 15-bit grey (s << 7 | s) rounded back to 8 bits.
        EXPECT_LE(largest, 2u);
    }
    const Bytes colour = testJpeg(64, 64, {}, 4);
    const DecodedJpeg colourOracle = decodeJpegWithLibjpeg(colour);
    {
        EngineBinaryBuilder builder;
        // The piece carries two streams, and the last argument rises from 1 to 2 with it. The
        // first stream supplies the colour, the second the alpha.
        const uint32_t node = addPieceBitmap(builder, jpegPiece(colour, &grey), korvalith::binary::BitmapRecord::kJpegPieceFormatBit,
                                             true, 6, 6, 0, 2);
        const RenderedOutput out = render(builder, node, KorvalithPixelFormat_RGBA8);
        ASSERT_EQ(out.levels.size(), 1u);
        EXPECT_LE(largestDifference(out.levels[0], colourOracle), 3u);
        // Alpha is compared with the grey stream's own decode. The limit is 1, lower than for the
        // grey node above, because alpha in an RGBA8 image makes no trip through 15 bits.
        EXPECT_LE(largestDifference(out.levels[0], greyOracle, 3, 1), 1u);
    }
    {
        // An empty alpha stream: one decode, alpha stays opaque.
        const Bytes none;
        EngineBinaryBuilder builder;
        // The node is still declared as having two streams, and the second is present with length
        // zero. That is a different input from a piece made without an alpha stream, as in the
        // tests that pass no second argument to jpegPiece.
        const uint32_t node = addPieceBitmap(builder, jpegPiece(colour, &none), korvalith::binary::BitmapRecord::kJpegPieceFormatBit,
                                             true, 6, 6, 0, 2);
        const RenderedOutput out = render(builder, node, KorvalithPixelFormat_RGBA8);
        ASSERT_EQ(out.levels.size(), 1u);
        EXPECT_LE(largestDifference(out.levels[0], colourOracle), 3u);
        for (size_t i = 3; i < out.levels[0].bytes.size(); i += 4) ASSERT_EQ(out.levels[0].bytes[i], 255) << i;
    }
}

// A colour stream for a grey node becomes the mean of its channels, a grey
// stream for a colour node grey colour (within the decoders' and the 15-bit
// round trip's tolerance).
TEST_F(BitmapNodeTest, StreamsOfTheOtherChannelCountAreConvertedToTheNodesFormat) {
    const Bytes colour = testJpeg(32, 32, {}, 8);
    const DecodedJpeg colourOracle = decodeJpegWithLibjpeg(colour);
    EngineBinaryBuilder greyBuilder;
    const uint32_t greyNode = addPieceBitmap(greyBuilder, jpegPiece(colour), korvalith::binary::BitmapRecord::kJpegPieceFormatBit,
                                             false, 5, 5, 0, 1);
    const RenderedOutput grey = render(greyBuilder, greyNode, KorvalithPixelFormat_L8);
    ASSERT_EQ(grey.levels.size(), 1u);
    for (uint32_t i = 0; i < 32 * 32; ++i) {
        const uint8_t* rgb = &colourOracle.pixels[3 * i];
        // The plain mean, not a luma weighting: a pure green pixel of 255 gives 85 here, where the
        // usual luma weights would give about 150. It is kept as a double so that the oracle adds
        // no rounding of its own to the tolerance.
        const double mean = (double(rgb[0]) + rgb[1] + rgb[2]) / 3.0;
        ASSERT_LE(std::abs(double(grey.levels[0].bytes[i]) - mean), 4.0) << i;
    }
    const Bytes greyStream = testJpeg(32, 32, {.components = 1, .lumaH = 1, .lumaV = 1}, 9);
    const DecodedJpeg greyOracle = decodeJpegWithLibjpeg(greyStream);
    EngineBinaryBuilder colourBuilder;
    const uint32_t colourNode = addPieceBitmap(colourBuilder, jpegPiece(greyStream),
                                               korvalith::binary::BitmapRecord::kJpegPieceFormatBit, true, 5, 5, 0, 1);
    const RenderedOutput asColour = render(colourBuilder, colourNode, KorvalithPixelFormat_RGBA8);
    ASSERT_EQ(asColour.levels.size(), 1u);
    // The oracle has one component, so the helper compares red, green and blue each with the same
    // grey value. A conversion that filled only one channel would fail.
    EXPECT_LE(largestDifference(asColour.levels[0], greyOracle), 2u);
    for (size_t i = 3; i < asColour.levels[0].bytes.size(); i += 4) ASSERT_EQ(asColour.levels[0].bytes[i], 255);
}

TEST_F(BitmapNodeTest, PiecesThatDoNotHoldTheirDataShowTheFallback) {
    const Bytes stream = testJpeg(32, 32, {});
    // A piece that starts out valid and is then damaged: its first four bytes hold the stream
    // length, which is raised by 1000 beyond what the piece contains. The stream itself stays
    // decodable, so only the length can be the reason for the fallback.
    Bytes overlong = jpegPiece(stream);
    const uint32_t tooLong = uint32_t(stream.size()) + 1000;
    std::memcpy(overlong.data(), &tooLong, 4);
    // The length in front is correct this time, but the 300 bytes after it contain no JPEG marker.
    Bytes notJpeg = jpegPiece(Bytes(300, 0x42));
    // A 16 x 16 RGBA8 image needs 1024 bytes and this has 1023, the closest size that must still
    // be refused.
    const Bytes shortRaw(16 * 16 * 4 - 1, 0x77);
    struct Case {
        const char* name;
        Bytes piece;
        uint32_t kind;
    };
    // The last case has 2048 bytes, more than the 1024 a raw 16 x 16 image needs, so it is the
    // kind 1 and not a lack of data that leads to the fallback.
    const Case cases[] = {{"stream length past the piece", overlong, korvalith::binary::BitmapRecord::kJpegPieceFormatBit},
                          {"no JPEG frame", notJpeg, korvalith::binary::BitmapRecord::kJpegPieceFormatBit},
                          {"raw pixels short of the node", shortRaw, 0},
                          {"unknown piece kind", Bytes(2048, 1), 1}};
    for (const Case& c : cases) {
        EngineBinaryBuilder builder;
        const uint32_t node = addPieceBitmap(builder, c.piece, c.kind, true, 4, 4, 0, 1);
        const RenderedOutput out = render(builder, node, KorvalithPixelFormat_RGBA8);
        ASSERT_EQ(out.levels.size(), 1u) << c.name;
        // These nodes are given no fallback colour of their own, so transparent black is expected
        // in each pixel. Checking the whole level also shows that no part of the bad data was
        // drawn.
        EXPECT_TRUE(out.levels[0].uniform({0, 0, 0, 0})) << c.name;
    }
}

TEST_F(BitmapNodeTest, RawPiecesInTheNodesFormat) {
    const Bytes rgba = randomBytes(64 * 32 * 4, 5);
    EngineBinaryBuilder builder;
    const uint32_t node = addPieceBitmap(builder, rgba, 0, true, 6, 5);
    const RenderedOutput out = render(builder, node, KorvalithPixelFormat_RGBA8);
    ASSERT_EQ(out.levels.size(), 1u);
    EXPECT_EQ(out.levels[0].bytes, rgba);

    std::vector<float> floats(32 * 16);
    std::mt19937 random(6);
    // The values run from -0.5 to 1.498, on purpose beyond 0 to 1 at both ends: a clamp anywhere
    // between the piece and the L32F output would change the bytes compared below.
    for (float& value : floats) value = float(random() % 1000) / 500.0f - 0.5f;
    Bytes floatBytes(floats.size() * 4);
    std::memcpy(floatBytes.data(), floats.data(), floatBytes.size());
    EngineBinaryBuilder greyBuilder;
    const uint32_t greyNode = addPieceBitmap(greyBuilder, floatBytes, 0, false, 5, 4, 3);
    const RenderedOutput grey = render(greyBuilder, greyNode, KorvalithPixelFormat_L32F);
    ASSERT_EQ(grey.levels.size(), 1u);
    EXPECT_EQ(grey.levels[0].bytes, floatBytes);
}

// Host images whose sides are the node's: every host format, in place,
// copied or widened, against the value its conversion defines.
TEST_F(BitmapNodeTest, HostImagesOfEveryFormatWidenAsDefined) {
    constexpr uint32_t kSide = 16, kPixels = kSide * kSide;
    const auto floatsOf = [](const std::vector<float>& values) {
        Bytes bytes(values.size() * 4);
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return bytes;
    };
    // The factor 65537 repeats the 16 bits in the upper and lower half of a 32-bit word. For 65535
    // the product is 4294967295, which still fits in uint32_t and rounds to 2^32 as a float, so
    // full scale gives exactly 1.0.
    const auto unorm = [](uint16_t v) { return float(uint32_t(v) * 65537u) * 0x1p-32f; };
    struct Case {
        const char* name;
        uint32_t pixelFormat;
        // Two bits for each output channel, the lowest pair for the first. 0x1B is 00 01 10 11 in
        // binary, so the outputs read source positions 3, 2, 1 and 0. The value 0 stands apart: it
        // leaves the channels in their own order instead of reading position 0 four times.
        uint8_t order;
        uint32_t sourceBytes; // a pixel
        bool colorKind;
        uint32_t bitDepth, outputFormat;
        // The delivered bytes of a pixel from its source bytes.
        std::function<Bytes(const uint8_t*)> expected;
    };
    const Case cases[] = {
        {"RGBA8", KorvalithPixelFormat_RGBA8, 0, 4, true, 0, KorvalithPixelFormat_RGBA8,
         [](const uint8_t* p) { return Bytes(p, p + 4); }},
        {"RGBA8 in the order 0x1B", KorvalithPixelFormat_RGBA8, 0x1B, 4, true, 0, KorvalithPixelFormat_RGBA8,
         [](const uint8_t* p) { return Bytes{p[3], p[2], p[1], p[0]}; }},
        {"four bytes, alpha ignored", 4, 0, 4, true, 0, KorvalithPixelFormat_RGBA8,
         [](const uint8_t* p) { return Bytes{p[0], p[1], p[2], 255}; }},
        {"RGB8", KorvalithPixelFormat_RGB8, 0, 3, true, 0, KorvalithPixelFormat_RGBA8,
         [](const uint8_t* p) { return Bytes{p[0], p[1], p[2], 255}; }},
        {"RGB8 in the order 0x1B: position 3 reads 255", KorvalithPixelFormat_RGB8, 0x1B, 3, true, 0,
         KorvalithPixelFormat_RGBA8, [](const uint8_t* p) { return Bytes{255, p[2], p[1], 255}; }},
        {"L8 widened, then halved to 15 bits", KorvalithPixelFormat_L8, 0, 1, false, 0, KorvalithPixelFormat_L16,
         [](const uint8_t* p) {
             // The working grey has 15 bits, and its top bit is added on the way back so that full
             // scale is reached again. 255 becomes 65535, then 32767, then 65534 + 1 = 65535; 128
             // becomes 32896, then 16448, then 32897.
             const uint32_t q15 = (p[0] * 257u) >> 1, full = 2 * q15 + (q15 >> 14);
             return Bytes{uint8_t(full), uint8_t(full >> 8)};
         }},
        {"L16", KorvalithPixelFormat_L16, 0, 2, false, 0, KorvalithPixelFormat_L16,
         [](const uint8_t* p) {
             // The lowest bit of the source is lost in the 15-bit format: 1 comes back as 0, and
             // 0x8000 as 0x8001, while 0 and 0xFFFF survive unchanged.
             const uint32_t q15 = (p[0] | p[1] << 8) >> 1, full = 2 * q15 + (q15 >> 14);
             return Bytes{uint8_t(full), uint8_t(full >> 8)};
         }},
        {"RGBA16", KorvalithPixelFormat_RGBA16, 0, 8, true, 3, KorvalithPixelFormat_RGBA32F,
         [&](const uint8_t* p) {
             std::vector<float> f;
             for (int c = 0; c < 4; ++c) f.push_back(unorm(uint16_t(p[2 * c] | p[2 * c + 1] << 8)));
             return floatsOf(f);
         }},
        {"RGB16", KorvalithPixelFormat_RGB16, 0, 6, true, 3, KorvalithPixelFormat_RGBA32F,
         [&](const uint8_t* p) {
             std::vector<float> f;
             for (int c = 0; c < 3; ++c) f.push_back(unorm(uint16_t(p[2 * c] | p[2 * c + 1] << 8)));
             f.push_back(1.0f);
             return floatsOf(f);
         }},
        {"four 16-bit channels, alpha ignored", 20, 0, 8, true, 3, KorvalithPixelFormat_RGBA32F,
         [&](const uint8_t* p) {
             std::vector<float> f;
             for (int c = 0; c < 3; ++c) f.push_back(unorm(uint16_t(p[2 * c] | p[2 * c + 1] << 8)));
             f.push_back(1.0f);
             return floatsOf(f);
         }},
        {"four half floats, alpha ignored", 84, 0, 8, true, 3, KorvalithPixelFormat_RGBA32F,
         [&](const uint8_t* p) {
             std::vector<float> f;
             for (int c = 0; c < 3; ++c) f.push_back(korvalith::halfToFloat(uint16_t(p[2 * c] | p[2 * c + 1] << 8)));
             f.push_back(1.0f);
             return floatsOf(f);
         }},
        {"four floats of the second layout, as they are", 68, 0, 16, true, 3, KorvalithPixelFormat_RGBA32F,
         [](const uint8_t* p) { return Bytes(p, p + 16); }},
        {"RGBA16F", KorvalithPixelFormat_RGBA16F, 0, 8, true, 3, KorvalithPixelFormat_RGBA32F,
         [&](const uint8_t* p) {
             std::vector<float> f;
             for (int c = 0; c < 4; ++c) f.push_back(korvalith::halfToFloat(uint16_t(p[2 * c] | p[2 * c + 1] << 8)));
             return floatsOf(f);
         }},
        {"RGB16F", KorvalithPixelFormat_RGB16F, 0, 6, true, 3, KorvalithPixelFormat_RGBA32F,
         [&](const uint8_t* p) {
             std::vector<float> f;
             for (int c = 0; c < 3; ++c) f.push_back(korvalith::halfToFloat(uint16_t(p[2 * c] | p[2 * c + 1] << 8)));
             f.push_back(1.0f);
             return floatsOf(f);
         }},
        {"L16F", KorvalithPixelFormat_L16F, 0, 2, false, 3, KorvalithPixelFormat_L32F,
         [&](const uint8_t* p) { return floatsOf({korvalith::halfToFloat(uint16_t(p[0] | p[1] << 8))}); }},
        {"RGBA32F", KorvalithPixelFormat_RGBA32F, 0, 16, true, 3, KorvalithPixelFormat_RGBA32F,
         [](const uint8_t* p) { return Bytes(p, p + 16); }},
        {"RGB32F widened", KorvalithPixelFormat_RGB32F, 0, 12, true, 3, KorvalithPixelFormat_RGBA32F,
         [&](const uint8_t* p) {
             Bytes bytes(p, p + 12);
             const Bytes one = floatsOf({1.0f});
             bytes.insert(bytes.end(), one.begin(), one.end());
             return bytes;
         }},
        {"L32F", KorvalithPixelFormat_L32F, 0, 4, false, 3, KorvalithPixelFormat_L32F,
         [](const uint8_t* p) { return Bytes(p, p + 4); }},
    };
    uint32_t seed = 50;
    for (const Case& c : cases) {
        // Floats and halves from a small range of exact values; misaligned by 4 bytes in every other case.
        Bytes pixels = randomBytes(kPixels * c.sourceBytes + 64, seed++);
        // seed has already been advanced by the line above, so the first case sees 51 and is the
        // first of the misaligned ones. Inserting a case flips the alignment of those after it.
        const size_t misaligned = seed % 2 ? 4 : 0;
        // Random bytes read as floats or halves would include NaNs and infinities, so those
        // formats get ordinary numbers from -1 to just below 3. The 16-bit integer formats also
        // run at this bit depth, but keep their random bytes, as each pattern is a valid value
        // there.
        if (c.bitDepth == 3) {
            std::mt19937 random(seed);
            const bool halves = c.pixelFormat == KorvalithPixelFormat_RGBA16F || c.pixelFormat == KorvalithPixelFormat_RGB16F ||
                                c.pixelFormat == KorvalithPixelFormat_L16F || c.pixelFormat == 84;
            const bool floats = c.pixelFormat == KorvalithPixelFormat_RGBA32F || c.pixelFormat == KorvalithPixelFormat_RGB32F ||
                                c.pixelFormat == KorvalithPixelFormat_L32F || c.pixelFormat == 68;
            for (size_t i = 0; floats && i + 4 <= pixels.size(); i += 4) {
                const float value = float(random() % 4096) / 1024.0f - 1.0f;
                std::memcpy(&pixels[i], &value, 4);
            }
            for (size_t i = 0; halves && i + 2 <= pixels.size(); i += 2) {
                const uint16_t value = korvalith::floatToHalf(float(random() % 4096) / 1024.0f - 1.0f);
                std::memcpy(&pixels[i], &value, 2);
            }
        }
        std::vector<uint8_t, std::allocator<uint8_t>> aligned(pixels.size() + 64);
        // Rounds the address up to a multiple of 64 and then adds the offset, so the alignment
        // does not depend on the allocator: 0x1010 becomes 0x1040, or 0x1044 when misaligned. The
        // rounding adds at most 63 bytes, which the enlarged buffer has room for.
        uint8_t* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(aligned.data()) + 63) & ~uintptr_t(63)) + misaligned;
        std::memcpy(start, pixels.data(), kPixels * c.sourceBytes);
        const RenderedOutput out =
            renderHostImage(hostRecord(start, kSide, kSide, c.pixelFormat, c.order), c.colorKind, 4, 4, c.bitDepth, c.outputFormat);
        ASSERT_EQ(out.levels.size(), 1u) << c.name;
        const RenderedLevel& level = out.levels[0];
        // The size of a delivered pixel is taken from the level itself. If it is not the size the
        // case's function returns, the vectors differ in length and the comparison fails, so a
        // wrong output format is noticed too.
        const size_t unit = level.bytes.size() / kPixels;
        for (uint32_t i = 0; i < kPixels; ++i) {
            const Bytes expected = c.expected(start + i * c.sourceBytes);
            ASSERT_EQ(Bytes(&level.bytes[i * unit], &level.bytes[i * unit] + unit), expected) << c.name << " pixel " << i;
        }
    }
}

TEST_F(BitmapNodeTest, BlockCompressedHostImagesDecodeAndPad) {
    struct Case {
        uint32_t pixelFormat, code;
        uint32_t width, height;
    };
    const Case cases[] = {
        {KorvalithPixelFormat_DXT1, ImageFormat_BC1, 32, 16}, {KorvalithPixelFormat_DXT3, ImageFormat_BC2, 16, 16},
        {KorvalithPixelFormat_DXT5, ImageFormat_BC3, 16, 32}, {KorvalithPixelFormat_ATI1, ImageFormat_BC4, 16, 16},
        {KorvalithPixelFormat_ATI2, ImageFormat_BC5, 32, 32},
        // ceil(22 / 4) = 6 blocks a row, 3 block rows, padded to 32x16.
        {KorvalithPixelFormat_DXT1, ImageFormat_BC1, 22, 10},
    };
    uint32_t seed = 70;
    for (const Case& c : cases) {
        // Blocks are counted in whole ones, so a side that is no multiple of 4 still owns its
        // last, partly used block. The host data is packed at this width, without padding at the
        // end of a row.
        const uint32_t blocksX = (c.width + 3) / 4, blocksY = (c.height + 3) / 4;
        const Bytes blocks = randomBytes(size_t(blocksX) * blocksY * blockBytesOf(c.code), seed++);
        // Exponent of the smallest power of two that holds the side, but at least 16 pixels: 16
        // gives bit_width(15) = 4, and 22 gives bit_width(21) = 5, a side of 32.
        const uint32_t log2Width = std::max(4u, uint32_t(std::bit_width(c.width - 1)));
        const uint32_t log2Height = std::max(4u, uint32_t(std::bit_width(c.height - 1)));
        const RenderedOutput out = renderHostImage(hostRecord(blocks.data(), c.width, c.height, c.pixelFormat), true,
                                                   log2Width, log2Height, 0, KorvalithPixelFormat_RGBA8);
        ASSERT_EQ(out.levels.size(), 1u) << c.pixelFormat;
        // The blocks padded into a zeroed power-of-two block image, decoded.
        const uint32_t paddedBlocksX = (1u << log2Width) / 4;
        Bytes padded(size_t(paddedBlocksX) * ((1u << log2Height) / 4) * blockBytesOf(c.code), 0);
        // The rows must be copied one at a time, because their strides differ: in the 22 x 10 case
        // a source row has 6 blocks and a padded row 8. The blocks at the right and below stay
        // zero.
        for (uint32_t by = 0; by < blocksY; ++by)
            std::memcpy(&padded[by * paddedBlocksX * blockBytesOf(c.code)], &blocks[by * blocksX * blockBytesOf(c.code)],
                        blocksX * blockBytesOf(c.code));
        const Bytes decoded = referenceDecode(c.code, padded.data(), 1u << log2Width, 1u << log2Height);
        // An image that already has the node's size is not resampled, so the decoded blocks must
        // match byte for byte. Only the 22 x 10 case goes on to the comparison below.
        if (c.width == (1u << log2Width) && c.height == (1u << log2Height)) {
            EXPECT_EQ(out.levels[0].bytes, decoded) << c.pixelFormat;
            continue;
        }
        OwnedImage source = tiledRgba8(decoded, log2Width, log2Height);
        OwnedImage expected(log2Width, log2Height, ImageFormat_Rgba8);
        const uint32_t border[4] = {};
        // The scale maps the node's full extent onto the used part of the padded image: 22 / 32 =
        // 0.6875 across and 10 / 16 = 0.625 down. It uses the pixel size from the record, not the
        // size rounded up to blocks.
        korvalith::test::referenceResampleAffine(
            *expected.get(), source.image(),
            {float(c.width) / float(1u << log2Width), 0, 0, 0, float(c.height) / float(1u << log2Height), 0}, 7, border);
        EXPECT_EQ(out.levels[0].bytes, rasterOf(expected)) << "padded";
    }
}

// A 100 x 60 host image is padded with zeros to 128 x 64 and its area
// resampled onto the node's image: a = 100 / 128 and e = 60 / 64 for a
// 128 x 64 node; for a 64 x 64 node the target is one octave narrower,
// a = 100 / 64.
TEST_F(BitmapNodeTest, PaddedHostImagesAreResampledOntoTheirWholeArea) {
    const Bytes pixels = randomBytes(100 * 60 * 4, 80);
    Bytes padded(128 * 64 * 4, 0);
    // Source rows are 100 pixels long and padded rows 128, so each is copied separately, leaving
    // 28 zero pixels at its end and 4 zero rows below.
    for (uint32_t y = 0; y < 60; ++y) std::memcpy(&padded[y * 128 * 4], &pixels[y * 100 * 4], 100 * 4);
    OwnedImage source = tiledRgba8(padded, 7, 6);
    const uint32_t border[4] = {};
    struct Case {
        uint32_t log2Width;
        float a;
    };
    for (const Case c : {Case{7, 100.0f / 128.0f}, Case{6, 100.0f / 64.0f}}) {
        OwnedImage expected(c.log2Width, 6, ImageFormat_Rgba8);
        // With the 64-pixel node each output pixel steps 100 / 64 = 1.5625 source pixels across,
        // so this case also covers shrinking. The vertical scale is the same in both cases, as
        // both nodes are 64 high.
        korvalith::test::referenceResampleAffine(*expected.get(), source.image(), {c.a, 0, 0, 0, 60.0f / 64.0f, 0}, 7,
                                                 border);
        const RenderedOutput out = renderHostImage(hostRecord(pixels.data(), 100, 60, KorvalithPixelFormat_RGBA8), true,
                                                   c.log2Width, 6, 0, KorvalithPixelFormat_RGBA8);
        ASSERT_EQ(out.levels.size(), 1u);
        EXPECT_EQ(out.levels[0].bytes, rasterOf(expected)) << c.log2Width;
    }
}

// A host JPEG is the stream up to its end of image, whatever width and
// height the record claims: it renders as the same stream in a JPEG piece
// of a node of its power-of-two size. A frame that is not a power of two
// is then a padded host image, resampled onto the node as a raw one is.
TEST_F(BitmapNodeTest, JpegHostImagesRenderAsTheSameStreamInAPiece) {
    struct Case {
        uint32_t width, height;
        JpegEncoding encoding;
        uint32_t claimedWidth, claimedHeight; // the record's, replaced by the frame's
        uint32_t dataLength;                  // 0: not said; else bytes past the stream
    };
    // The third case claims a size of 1 x 1 for a 64 x 64 stream, so an engine that trusted the
    // record over the frame header would fail. The second and fourth state a length that reaches
    // past the end of the stream.
    const Case cases[] = {
        {16, 16, {.lumaH = 1, .lumaV = 1}, 16, 16, 0},
        {32, 32, {}, 32, 32, 100},
        {64, 64, {.restartRows = 1}, 1, 1, 0},
        {100, 60, {.restartMcus = 3}, 100, 60, 1},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        Bytes stream = testJpeg(c.width, c.height, c.encoding, c.width);
        const size_t length = stream.size();
        stream.resize(length + c.dataLength, 0xFF); // room the host handed over beyond the end
        // The record stores the address of the stream's bytes, so it has to be made after the
        // resize above, which may move them.
        KorvalithInputImageDesc record = hostRecord(stream.data(), c.claimedWidth, c.claimedHeight, 2);
        // The stated length includes the 0xFF bytes added behind the stream, so it does not tell
        // where the stream ends; the engine has to find the end of image itself.
        record.dataLength = c.dataLength == 0 ? 0 : uint32_t(stream.size());
        const uint32_t log2Width = c.width == 100 ? 7 : std::bit_width(c.width - 1);
        // A side of 16 gives bit_width(15) = 4, and 60 gives bit_width(59) = 6, the exponent of
        // the 64 rows it is padded to.
        const uint32_t log2Height = std::bit_width(c.height - 1);
        // Inside this loop `host` is the rendered output and hides the fixture's member of that
        // name; renderHostImage() and render() still use the member.
        const RenderedOutput host =
            renderHostImage(record, true, log2Width, log2Height, 0, KorvalithPixelFormat_RGBA8);

        EngineBinaryBuilder builder;
        // The piece gets the stream alone, without the added bytes, so that both routes decode the
        // same data.
        const Bytes piece = jpegPiece(Bytes(stream.begin(), stream.begin() + length));
        const uint32_t node = addPieceBitmap(builder, piece, korvalith::binary::BitmapRecord::kJpegPieceFormatBit,
                                             true, log2Width, log2Height, 0, 1);
        const RenderedOutput inPiece = render(builder, node, KorvalithPixelFormat_RGBA8);
        ASSERT_EQ(host.levels.size(), 1u) << name;
        ASSERT_EQ(inPiece.levels.size(), 1u) << name;
        // The piece's own result is first held against libjpeg. Without this, the comparisons
        // below could pass with two images that are equally wrong.
        EXPECT_LE(largestDifference(inPiece.levels[0], decodeJpegWithLibjpeg(Bytes(stream.begin(),
                                                                                  stream.begin() + length))),
                  3u)
            << name;
        if (c.width == 100) {
            // The reference resamples the engine's own decode of the piece, not libjpeg's. That
            // takes the decoders' rounding differences out of the comparison, which can then
            // demand equal bytes.
            OwnedImage source = tiledRgba8(inPiece.levels[0].bytes, log2Width, log2Height);
            OwnedImage expected(log2Width, log2Height, ImageFormat_Rgba8);
            const uint32_t border[4] = {};
            korvalith::test::referenceResampleAffine(*expected.get(), source.image(),
                                                     {100.0f / 128.0f, 0, 0, 0, 60.0f / 64.0f, 0}, 7, border);
            EXPECT_EQ(host.levels[0].bytes, rasterOf(expected)) << name;
        } else {
            EXPECT_EQ(host.levels[0].bytes, inPiece.levels[0].bytes) << name;
        }
    }
}

// The engine reads a host stream no further than its end of image, the
// length the host says it handed over, and the interface's bound; without
// an end inside them there is no image and the node shows its fallback.
TEST_F(BitmapNodeTest, JpegHostStreamsAreReadWithinWhatTheHostHandedOver) {
    const Bytes stream = testJpeg(64, 64, {.restartRows = 1});
    const std::array<float, 4> fallback = {0.0f, 1.0f, 0.0f, 1.0f};
    const Bytes fallbackPixel = {0, 255, 0, 255};
    // The complete stream is rendered first, with no length stated. It shows that the stream is
    // good, so the fallbacks below come from the missing end and nothing else.
    const RenderedOutput whole = renderHostImage(hostRecord(stream.data(), 64, 64, 2), true, 6, 6, 0,
                                                 KorvalithPixelFormat_RGBA8, fallback);
    ASSERT_EQ(whole.levels.size(), 1u);
    EXPECT_LE(largestDifference(whole.levels[0], decodeJpegWithLibjpeg(stream)), 3u);

    // Handed over in a buffer of exactly the said length, one byte short of
    // the end: an over-read is a fault the sanitizer reports.
    const Bytes cut(stream.begin(), stream.end() - 1);
    KorvalithInputImageDesc shortRecord = hostRecord(cut.data(), 64, 64, 2);
    shortRecord.dataLength = uint32_t(cut.size());
    // The whole stream in memory, but said to be shorter than its end.
    KorvalithInputImageDesc saidShort = hostRecord(stream.data(), 64, 64, 2);
    // The end-of-image marker is two bytes long, so this length stops right before it. The marker
    // is present in memory, and finding it would mean that the stated length was ignored.
    saidShort.dataLength = uint32_t(stream.size() - 2);
    // No end of image at all, in a buffer of the interface's whole bound.
    Bytes endless(KorvalithJpegDataMaxBytes, 0x00);
    // Everything but the two-byte end marker is copied, and zeros follow up to the bound. No
    // length is stated for this buffer, so only the interface's bound can stop the search.
    std::copy(stream.begin(), stream.end() - 2, endless.begin());
    for (const KorvalithInputImageDesc& record :
         {shortRecord, saidShort, hostRecord(endless.data(), 64, 64, 2)}) {
        const RenderedOutput out =
            renderHostImage(record, true, 6, 6, 0, KorvalithPixelFormat_RGBA8, fallback);
        ASSERT_EQ(out.levels.size(), 1u);
        EXPECT_TRUE(out.levels[0].uniform(fallbackPixel));
    }
}

TEST_F(BitmapNodeTest, HostImagesThatCannotBeUsedShowTheFallbackColour) {
    const Bytes pixels(64 * 64 * 4, 0x55);
    const std::array<float, 4> fallback = {1.0f, 0.5f, 0.0f, 1.0f};
    // 0.5 * 255 = 127.5 is rounded up to 128. The colour differs from the 0x55 of the pixels, so
    // an image drawn by mistake would show.
    const Bytes fallbackPixel = {255, 128, 0, 255};
    struct Case {
        const char* name;
        KorvalithInputImageDesc record;
    };
    Case cases[] = {
        {"no pixels", hostRecord(nullptr, 16, 16, KorvalithPixelFormat_RGBA8)},
        {"zero width", hostRecord(pixels.data(), 0, 16, KorvalithPixelFormat_RGBA8)},
        {"a side above 32768", hostRecord(pixels.data(), 65536, 1, KorvalithPixelFormat_RGBA8)},
        {"an unknown format", hostRecord(pixels.data(), 16, 16, 3)},
        {"JPEG data without a frame", hostRecord(pixels.data(), 64, 64, 2)},
    };
    // Refers to the JPEG case by its position, so the table's order must be kept. With a length of
    // 0 the search for the end of image could run on to the interface's bound, far past these
    // 16384 bytes.
    cases[4].record.dataLength = uint32_t(pixels.size());
    for (const Case& c : cases) {
        const RenderedOutput out = renderHostImage(c.record, true, 4, 4, 0, KorvalithPixelFormat_RGBA8, fallback);
        ASSERT_EQ(out.levels.size(), 1u) << c.name;
        EXPECT_TRUE(out.levels[0].uniform(fallbackPixel)) << c.name;
    }
    // No value pushed: the input's default, a null record.
    EngineBinaryBuilder builder;
    // render() gets no `prepare` here, so nothing is pushed for the image input before the node is
    // evaluated.
    const uint32_t node = addHostBitmap(builder, kImageUid, false, 4, 4, 0, fallback);
    const RenderedOutput out = render(builder, node, KorvalithPixelFormat_L8);
    ASSERT_EQ(out.levels.size(), 1u);
    // The grey node takes the first component of the fallback, 1.0, which gives 255. The mean of
    // its colour channels would have been 0.5, or 128.
    EXPECT_TRUE(out.levels[0].uniform({255}));
}

namespace {

// What the lock and unlock callbacks saw, in order.
struct LockLog {
    std::vector<std::string> calls;
    uint64_t cell = 0;
    uint32_t input = 0;
    KorvalithInputImageDesc wanted{};
    void* replacement = nullptr; // the record the lock hands over, if set
    Bytes* scribble = nullptr;   // pixels overwritten by unlock
};
// The callbacks are plain functions without a user pointer, so they reach the log through this
// variable. It points to a local of the running test and must be set before the first render with
// the callbacks and cleared before that local is gone.
LockLog* lockLog = nullptr;

// Stands for a host that swaps in its own image at lock time. The wanted record is copied so that
// the test can read it after the render. With no replacement set, the pushed record is left in
// place.
void onLock(KorvalithHandle_*, uint64_t cell, uint32_t input, void** image, const KorvalithInputImageDesc* wanted) {
    lockLog->calls.push_back("lock");
    lockLog->cell = cell;
    lockLog->input = input;
    lockLog->wanted = *wanted;
    if (lockLog->replacement != nullptr) *image = lockLog->replacement;
}
// An unlock counts as matching only if it names the image, cell and input of the lock before it. A
// mismatch is logged under another name, so the comparison of the call list reports it without a
// separate check.
void onUnlock(KorvalithHandle_*, uint64_t cell, uint32_t input, void* image) {
    lockLog->calls.push_back(image == lockLog->replacement && cell == lockLog->cell && input == lockLog->input
                                 ? "unlock"
                                 : "unlock of another image");
    if (lockLog->scribble != nullptr) std::fill(lockLog->scribble->begin(), lockLog->scribble->end(), 0xEE);
}

} // namespace

TEST_F(BitmapNodeTest, LockAndUnlockFrameEveryReadOfTheHostsPixels) {
    LockLog log;
    lockLog = &log;
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_InputImageLock, reinterpret_cast<KorvalithCallbackFn>(onLock)), 0u);
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_InputImageUnlock, reinterpret_cast<KorvalithCallbackFn>(onUnlock)), 0u);
    // The pushed record is replaced by the lock with the host's own; its
    // pixels are overwritten at unlock, after which nothing may read them.
    Bytes pixels = randomBytes(48 * 20 * 4, 90);
    // Unlock overwrites `pixels`, so the expected image further down has to be built from a copy
    // made beforehand.
    const Bytes original = pixels;
    KorvalithInputImageDesc lent = hostRecord(pixels.data(), 48, 20, KorvalithPixelFormat_RGBA8);
    log.replacement = &lent;
    log.scribble = &pixels;
    // The pushed image differs from the lent one in size and content, so an output made from it
    // could not match the expected one.
    const Bytes unrelated(16 * 16 * 4, 0);
    const RenderedOutput out = renderHostImage(hostRecord(unrelated.data(), 16, 16, KorvalithPixelFormat_RGBA8), true, 6, 5,
                                               0, KorvalithPixelFormat_RGBA8);
    // The exact list shows one lock and one unlock for the render, in that order, and that the
    // unlock matched the lock.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"lock", "unlock"}));
    EXPECT_EQ(log.cell, 7u);
    EXPECT_EQ(log.input, 0u);
    // The size asked for is the node's, 2^6 by 2^5, and not the 16 x 16 of the pushed record or
    // the 48 x 20 of the lent one.
    EXPECT_EQ(log.wanted.width, 64u);
    EXPECT_EQ(log.wanted.height, 32u);
    EXPECT_EQ(log.wanted.pixelFormat, KorvalithPixelFormat_RGBA8);
    EXPECT_EQ(log.wanted.mipCount, 1);
    // The output came from the lent pixels before they were overwritten.
    ASSERT_EQ(out.levels.size(), 1u);
    Bytes padded(64 * 32 * 4, 0);
    for (uint32_t y = 0; y < 20; ++y) std::memcpy(&padded[y * 64 * 4], &original[y * 48 * 4], 48 * 4);
    OwnedImage source = tiledRgba8(padded, 6, 5);
    OwnedImage expected(6, 5, ImageFormat_Rgba8);
    const uint32_t border[4] = {};
    korvalith::test::referenceResampleAffine(*expected.get(), source.image(), {48.0f / 64.0f, 0, 0, 0, 20.0f / 32.0f, 0}, 7,
                                             border);
    EXPECT_EQ(out.levels[0].bytes, rasterOf(expected));
    // The record a lock is shown names the node's working format: a 16-bit
    // colour node computes in floats, a float grey node in L32F.
    log.calls.clear();
    // The callbacks and the lent record are still in use here, with the lent pixels already
    // overwritten by 0xEE. That does not matter, as only the wanted record is looked at and the
    // output is dropped.
    renderHostImage(hostRecord(unrelated.data(), 16, 16, KorvalithPixelFormat_RGBA8), true, 4, 4, 1,
                    KorvalithPixelFormat_RGBA8);
    EXPECT_EQ(log.wanted.pixelFormat, KorvalithPixelFormat_RGBA32F);
    renderHostImage(hostRecord(unrelated.data(), 16, 16, KorvalithPixelFormat_RGBA8), false, 4, 5, 3,
                    KorvalithPixelFormat_L8);
    EXPECT_EQ(log.wanted.pixelFormat, KorvalithPixelFormat_L32F);
    EXPECT_EQ(log.wanted.height, 32u);

    // A lock that hands over no image: fallback, and no unlock.
    log = LockLog{};
    log.replacement = nullptr;
    lockLog = &log;
    // The lambda captures nothing, as lockLog is not a local, and can therefore be turned into a
    // plain function pointer with the + below.
    const auto nullLock = [](KorvalithHandle_*, uint64_t, uint32_t, void** image, const KorvalithInputImageDesc*) {
        lockLog->calls.push_back("lock");
        *image = nullptr;
    };
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_InputImageLock,
                                          reinterpret_cast<KorvalithCallbackFn>(+nullLock)),
              0u);
    const RenderedOutput fallback = renderHostImage(hostRecord(unrelated.data(), 16, 16, KorvalithPixelFormat_RGBA8), true, 4,
                                                    4, 0, KorvalithPixelFormat_RGBA8, {0, 0, 1, 1});
    // The unlock callback is still registered, so an unlock after the failed lock would appear
    // here as a second entry.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"lock"}));
    ASSERT_EQ(fallback.levels.size(), 1u);
    EXPECT_TRUE(fallback.levels[0].uniform({0, 0, 255, 255}));
    // Both callbacks are removed before `log` goes out of scope, because TearDown still works with
    // the context after the test body has ended.
    korvalithContextSetCallback(context, KorvalithCallbackSlot_InputImageLock, nullptr);
    korvalithContextSetCallback(context, KorvalithCallbackSlot_InputImageUnlock, nullptr);
    lockLog = nullptr;
}
