// Half floats, bitmap conversions and JPEG pieces as they are written at
// placement.
#include "linker/translate/bitmap_piece.h"
#include "linker/layout/binary_writer.h"
#include "linker/translate/half_float.h"
#include "tests/support/assembly_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker;

// The defining float forms of the two half rules, run with the default
// MXCSR of the test thread.
uint32_t halfToFloatBitsByFloats(uint16_t half) {
    // Shifting by 13 lines the half's exponent and fraction up with the float's, but an exponent
    // of bias 15 is then read with bias 127, so the value is 2^112 too small: 0x3C00 becomes
    // 0x07800000, which is 2^-112, and the product is 1.0. Half subnormals become float subnormals
    // and come out exact too, as long as the thread does not treat subnormals as zero.
    const float product = std::bit_cast<float>(uint32_t(half & 0x7FFF) << 13) * 0x1p112f;
    uint32_t bits = std::bit_cast<uint32_t>(product);
    // A half exponent of 31 scales to 65536 or more. Setting all exponent bits makes it infinity
    // or NaN and leaves the fraction as it was.
    if (product >= 65536.0f) bits |= 0x7F800000;
    return bits | uint32_t(half & 0x8000) << 16;
}

uint16_t floatToHalfByFloats(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (bits >> 16) & 0x8000;
    const uint32_t magnitude = bits & 0x7FFFFFFF;
    if (magnitude == 0x7F800000) return uint16_t(sign | 0x7C00);
    // NaN has to leave here, or the overflow test below would turn it into infinity. The payload
    // is dropped and only the sign survives.
    if (magnitude > 0x7F800000) return uint16_t(sign | 0x7E00);
    // Clearing bits 0-11 first stops the product's own rounding from lifting a value onto a
    // halfway point. 0x32FFFFFF, just under 2^-25, scales to 0xFFF and ends as 0; uncleared it
    // would round to 0x1000 and end as 1.
    const float scaled = std::bit_cast<float>(magnitude & ~0xFFFu) * 0x1p-112f;
    // 0x1000 is half of the lowest bit kept by the shift by 13, so ties go away from zero: 1 +
    // 2^-11 scales to 0x07801000, the sum is 0x07802000 and the half 0x3C01.
    const uint32_t sum = std::bit_cast<uint32_t>(scaled) + 0x1000;
    // A sum of exactly 0x0F800000 already shifts down to 0x7C00, as for 65520; larger ones would
    // give NaN patterns or spill past the exponent.
    if (sum > 0x0F800000) return uint16_t(sign | 0x7C00);
    return uint16_t(sign | ((sum >> 13) & 0x7FFF));
}

bool isHalfNaN(uint16_t half) { return (half & 0x7C00) == 0x7C00 && (half & 0x3FF) != 0; }

// Compares bits rather than values, since NaN equals nothing and -0 equals 0. Each half must
// survive the round trip except a NaN, which returns as 0x7E00 with its sign, so 0x7E01 comes back
// as 0x7E00.
TEST(HalfFloatTest, EveryHalfConvertsByTheRuleAndBack) {
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const uint16_t half = uint16_t(h);
        const float value = halfToFloat(half);
        ASSERT_EQ(std::bit_cast<uint32_t>(value), halfToFloatBitsByFloats(half)) << std::hex << h;
        const uint16_t back = floatToHalf(value);
        ASSERT_EQ(back, isHalfNaN(half) ? (half & 0x8000) | 0x7E00 : half) << std::hex << h;
    }
}

// Stops below 0x7F800000, so infinity and NaN are left to the round trip above and the vectors
// below.
TEST(HalfFloatTest, FloatToHalfFollowsTheFloatRuleForEveryMagnitude) {
    // Bits 0-11 never matter, so these are all the magnitudes there are.
    for (uint32_t high = 0; high < (0x7F800000 >> 12); ++high) {
        const float value = std::bit_cast<float>(high << 12);
        ASSERT_EQ(floatToHalf(value), floatToHalfByFloats(value)) << std::hex << (high << 12);
        ASSERT_EQ(floatToHalf(-value), floatToHalfByFloats(-value)) << std::hex << (high << 12);
    }
}

// Literal results, so that a mistake shared by the converters and the float forms above would
// still show. 65520 is halfway between 65504, the largest finite half, and 65536, and so becomes
// infinity.
TEST(HalfFloatTest, Vectors) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float value;
        uint16_t half;
    } cases[] = {
        {1.0f, 0x3C00},          {-2.0f, 0xC000},         {65504.0f, 0x7BFF},       {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},      {1e6f, 0x7C00},          {-65520.0f, 0xFC00},      {nan, 0x7E00},
        {-nan, 0xFE00},          {0x1p-24f, 0x0001},      {0x1p-25f, 0x0001},       {0x1p-26f, 0x0000},
        {0x1p-14f, 0x0400},      {0.0f, 0x0000},          {-0.0f, 0x8000},          {0x1p-149f, 0x0000},
        {std::numeric_limits<float>::infinity(), 0x7C00}, {1.0f + 0x1p-11f, 0x3C01}, // a tie rounds away from zero
    };
    for (const auto& c : cases) EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    EXPECT_EQ(halfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(halfToFloat(0x0001), 0x1p-24f);
    EXPECT_EQ(halfToFloat(0xFC00), -std::numeric_limits<float>::infinity());
    // The payload is kept in this direction: fraction 0x201 shifted by 13 is 0x402000.
    EXPECT_EQ(std::bit_cast<uint32_t>(halfToFloat(0x7E01)), 0x7FC02000u);
}

// Runs a piece through a real writer and returns a copy of the bytes, which outlives the local
// block. The position check holds each piece to the size it announces; finish() comes before the
// block is read.
Bytes written(const PieceFillBase& piece) {
    BinaryBuffer buffer;
    BinaryBlock block(64);
    BinaryWriter writer(block, buffer);
    piece.write(writer);
    EXPECT_EQ(writer.position(), piece.size());
    writer.finish();
    const auto bytes = block.bytes();
    return Bytes(bytes.begin(), bytes.end());
}

Bytes halves(std::initializer_list<uint16_t> values) {
    Bytes bytes;
    for (uint16_t v : values) appendU16(bytes, v);
    return bytes;
}

Bytes floats(std::initializer_list<float> values) {
    Bytes bytes;
    for (float v : values) appendU32(bytes, f32Bits(v));
    return bytes;
}

// The formats are plain numbers so that a case can pass a source that is no known format. The
// pixel count is not stored, as it follows from the expected bytes.
struct ConvertCase {
    const char* name;
    uint32_t source;
    Bytes pixels;
    uint32_t target;
    Bytes expected;
};

// Where a result is truncated, the expected value repeats the float steps in order, because
// rounding just below a whole number would change it: 0x8080 / 65535 * 255 is 128 on paper. In the
// 16-bit float copy, 0x7E01 must stay as it is; a trip through float would return 0x7E00.
TEST(BitmapPieceTest, ConversionsByFormatPair) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<ConvertCase> cases = {
        {"L8 to RGBA8 replicates grey", BitmapPixelFormat_L8, {0x10, 0xF0}, BitmapPixelFormat_RGBA8,
         {0x10, 0x10, 0x10, 0xFF, 0xF0, 0xF0, 0xF0, 0xFF}},
        {"RGB8 to RGBA8 adds opaque alpha", BitmapPixelFormat_RGB8, {1, 2, 3}, BitmapPixelFormat_RGBA8, {1, 2, 3, 0xFF}},
        {"L8 to L16 times 257", BitmapPixelFormat_L8, {0x00, 0x7F, 0xFF}, BitmapPixelFormat_L16,
         halves({0x0000, 0x7F7F, 0xFFFF})},
        {"RGB16 to RGBA16", BitmapPixelFormat_RGB16, halves({1, 2, 3}), BitmapPixelFormat_RGBA16,
         halves({1, 2, 3, 0xFFFF})},
        {"RGB16F to RGBA16F keeps the bits", BitmapPixelFormat_RGB16F, halves({0x7E01, 0x8001, 0x3555}),
         BitmapPixelFormat_RGBA16F, halves({0x7E01, 0x8001, 0x3555, 0x3C00})},
        {"RGBA16 to RGBA32F", BitmapPixelFormat_RGBA16, halves({0, 1, 0x8000, 0xFFFF}), BitmapPixelFormat_RGBA32F,
         floats({0.0f, float(1.0 / 65535.0), 32768.0f * float(1.0 / 65535.0), 65535.0f * float(1.0 / 65535.0)})},
        {"RGB32F to RGBA32F", BitmapPixelFormat_RGB32F, floats({-1.0f, 2.0f, 0.5f}), BitmapPixelFormat_RGBA32F,
         floats({-1.0f, 2.0f, 0.5f, 1.0f})},
        // Mean of R, G, B times 65535, truncated; alpha ignored.
        {"RGBA8 to L16 takes the truncated mean", BitmapPixelFormat_RGBA8, {255, 0, 0, 7}, BitmapPixelFormat_L16,
         halves({uint16_t((((0.0f + 1.0f) + 0.0f) / 3.0f) * 65535.0f)})},
        {"float outside 0 to 1 is clamped for 8 bits", BitmapPixelFormat_RGBA32F,
         floats({-0.5f, 1.5f, nan, 0.5f}), BitmapPixelFormat_RGBA8, {0, 255, 0, 127}},
        {"float outside 0 to 1 stays for floats", BitmapPixelFormat_L32F, floats({-0.5f}), BitmapPixelFormat_RGBA32F,
         floats({-0.5f, -0.5f, -0.5f, 1.0f})},
        {"L16F to L32F is exact", BitmapPixelFormat_L16F, halves({0x0001}), BitmapPixelFormat_L32F, floats({0x1p-24f})},
        {"RGB8 to L32F", BitmapPixelFormat_RGB8, {255, 255, 0}, BitmapPixelFormat_L32F,
         floats({((1.0f + 1.0f) + 0.0f) / 3.0f})},
        {"RGBA32F to RGBA16F rounds by the half rule", BitmapPixelFormat_RGBA32F,
         floats({1.0f / 3.0f, 70000.0f, -1.0f, 0x1p-25f}), BitmapPixelFormat_RGBA16F,
         halves({0x3555, 0x7C00, 0xBC00, 0x0001})},
        {"L16 to RGBA8 truncates", BitmapPixelFormat_L16, halves({0x8080}), BitmapPixelFormat_RGBA8,
         {uint8_t(float(0x8080) / 65535.0f * 255.0f), uint8_t(float(0x8080) / 65535.0f * 255.0f),
          uint8_t(float(0x8080) / 65535.0f * 255.0f), 255}},
        {"an unknown source writes zeros", 4, {9, 9, 9, 9}, BitmapPixelFormat_RGBA8, {0, 0, 0, 0}},
        {"an unknown source to grey writes zeros", 12, {9, 9}, BitmapPixelFormat_L16, {0, 0}},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts pixels on the target side, so 8 expected RGBA8 bytes mean 2 pixels. This also
        // works for unknown sources, whose pixel size has no meaning.
        const uint64_t pixels = c.expected.size() / bitmapBytesPerPixel(c.target);
        const DecodeBitmapConvert piece(c.pixels.data(), c.source, c.target, pixels);
        EXPECT_EQ(piece.size(), c.expected.size());
        EXPECT_EQ(written(piece), c.expected);
    }
}

// The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
TEST(BitmapPieceTest, VectorConversionsEqualTheirScalarReferences) {
    std::mt19937 random(7);
    // Room for 301 pixels of 8 bytes, plus one because reading starts at byte 1 to leave the
    // source unaligned.
    Bytes source(301 * 8 + 1);
    for (uint8_t& byte : source) byte = uint8_t(random());
    alignas(16) uint8_t vector[301 * 16 + 16];
    alignas(16) uint8_t scalar[301 * 16 + 16];
    for (size_t offset : {0, 4, 8}) { // aligned and unaligned destinations
        // Nothing at all, one short of 16, exactly 16, and 301, which is 18 times 16 with 13 left
        // over.
        for (size_t count : {size_t(0), size_t(15), size_t(16), size_t(301)}) {
            SCOPED_TRACE(::testing::Message() << "offset " << offset << " count " << count);
            const std::span<const uint8_t> grey(source.data() + 1, count);
            // Both buffers get the same fill and are compared whole, so a write before the offset
            // or past the last pixel shows up as well as a wrong value. At offset 8, 301 pixels of
            // 16 bytes leave 8 bytes spare.
            std::memset(vector, 0xAA, sizeof vector);
            std::memset(scalar, 0xAA, sizeof scalar);
            convertL8ToL16(grey, vector + offset);
            convertL8ToL16Scalar(grey, scalar + offset);
            EXPECT_EQ(std::memcmp(vector, scalar, sizeof vector), 0);
            // The buffers are not refilled: they are equal here if the check above passed. If it
            // failed, this one may fail as a consequence.
            const std::span<const uint8_t> rgba16(source.data() + 1, count * 8);
            convertRgba16ToRgba32F(rgba16, vector + offset);
            convertRgba16ToRgba32FScalar(rgba16, scalar + offset);
            EXPECT_EQ(std::memcmp(vector, scalar, sizeof vector), 0);
        }
    }
}

TEST(BitmapPieceTest, TargetFormatsByEngineClassChannelsAndDepth) {
    // Indexed by gpu, colour, then depth. Without gpu, grey depths 0 and 1 share format 5, while
    // with gpu they are 1 and 5.
    const uint32_t expected[2][2][4] = {{{5, 5, 33, 33}, {3, 35, 35, 35}}, {{1, 5, 17, 33}, {3, 7, 19, 35}}};
    for (int gpu = 0; gpu < 2; ++gpu)
        for (int colour = 0; colour < 2; ++colour)
            for (uint32_t depth = 0; depth < 4; ++depth)
                EXPECT_EQ(bitmapTargetFormat(gpu != 0, colour != 0, depth), expected[gpu][colour][depth]);
}

// The length words come first, then the streams: 4 + 5 = 9 bytes for one stream, 4 + 4 + 5 + 2 =
// 15 for two. The last argument alone decides whether there is a second word, not the alpha
// pointer or its length.
TEST(BitmapPieceTest, JpegPiecesCarryTheirLengths) {
    const Bytes stream = {1, 2, 3, 4, 5};
    const Bytes alpha = {6, 7};
    const DecodeBitmapJpeg single(stream.data(), stream.size(), nullptr, 0, false);
    EXPECT_EQ(single.size(), 9u);
    EXPECT_EQ(written(single), concat({words({5}), stream}));
    const DecodeBitmapJpeg both(stream.data(), stream.size(), alpha.data(), alpha.size(), true);
    EXPECT_EQ(both.size(), 15u);
    EXPECT_EQ(written(both), concat({words({5, 2}), stream, alpha}));
    // A node of two streams whose alpha stream is empty still has the word.
    const DecodeBitmapJpeg emptyAlpha(stream.data(), stream.size(), nullptr, 0, true);
    EXPECT_EQ(emptyAlpha.size(), 13u);
    EXPECT_EQ(written(emptyAlpha), concat({words({5, 0}), stream}));
    // One stream read: an alpha stream given is not written.
    const DecodeBitmapJpeg ignored(stream.data(), stream.size(), alpha.data(), alpha.size(), false);
    EXPECT_EQ(written(ignored), written(single));
}

// Pieces are equal only when they write the same bytes: same source bytes
// read the same way, as many of them, into the same target.
TEST(BitmapPieceTest, EqualityAndHashFollowEveryField) {
    // All 16 bytes are zero, so the piece starting one byte later reads equal content and must
    // still differ: the address is compared, not what it holds.
    const Bytes pixels(16);
    const DecodeBitmapConvert a(pixels.data(), 1, 3, 4), same(pixels.data(), 1, 3, 4);
    EXPECT_TRUE(a.equals(same));
    EXPECT_EQ(a.hash(), same.hash());
    // Each of these differs from a in a single argument, so a field left out of equals or hash
    // fails its own case.
    const DecodeBitmapConvert otherSourceFormat(pixels.data(), 2, 3, 4), otherTarget(pixels.data(), 1, 5, 4),
        otherSource(pixels.data() + 1, 1, 3, 4), otherCount(pixels.data(), 1, 3, 8);
    for (const DecodeBitmapConvert* other : {&otherSourceFormat, &otherTarget, &otherSource, &otherCount}) {
        EXPECT_FALSE(a.equals(*other));
        EXPECT_FALSE(other->equals(a));
        EXPECT_NE(a.hash(), other->hash());
    }

    const DecodeBitmapJpeg jpeg(pixels.data(), 4, nullptr, 0, false), jpegAgain(pixels.data(), 4, nullptr, 0, false);
    EXPECT_TRUE(jpeg.equals(jpegAgain));
    EXPECT_EQ(jpeg.hash(), jpegAgain.hash());
    // twoStreams has no alpha bytes but still differs from jpeg, because it writes a second length
    // word of 0.
    const DecodeBitmapJpeg longer(pixels.data(), 8, nullptr, 0, false),
        withAlpha(pixels.data(), 4, pixels.data() + 8, 2, true), longerAlpha(pixels.data(), 4, pixels.data() + 8, 4, true),
        twoStreams(pixels.data(), 4, nullptr, 0, true);
    for (const DecodeBitmapJpeg* other : {&longer, &withAlpha, &longerAlpha, &twoStreams}) {
        EXPECT_FALSE(jpeg.equals(*other));
        EXPECT_NE(jpeg.hash(), other->hash());
    }
    EXPECT_FALSE(withAlpha.equals(longerAlpha));
    // A piece of another kind must be refused from both sides, so equals has to check the kind
    // before it compares fields.
    EXPECT_FALSE(jpeg.equals(a));
    EXPECT_FALSE(a.equals(jpeg));
}

} // namespace
} // namespace korvalith::testing
