// LZMA blobs: every header kind both ways, buffer lists, the output streams,
// and hostile sizes and data.
#include "linker/package/lzma_blob.h"

#include "tests/support/package_fixture.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker;

// Every fifth byte is random and the others hold one value for 64 positions, wrapping to 0 at i =
// 16384, so the data compresses well but not trivially. The same seed gives the same bytes.
Bytes sample(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = i % 5 == 0 ? uint8_t(random()) : uint8_t(i / 64);
    return bytes;
}

// The span views the string's own memory. A temporary argument works only within the full
// expression that makes it, as in the calls below.
std::span<const uint8_t> spanOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// properties may stay null except for SeparateProperties, which the encoder refuses without a
// place to write them.
std::string compress(LzmaBlobKind kind, const Bytes& data, uint8_t* properties = nullptr,
                     const LzmaEncoderSettings& settings = LzmaEncoderSettings()) {
    std::string blob;
    StringOutStream out(blob);
    EXPECT_TRUE(lzmaCompressBuffer(kind, out, data, settings, properties));
    return blob;
}

TEST(LzmaBlobTest, EveryKindRoundTrips) {
    const Bytes data = sample(200000, 1);
    for (LzmaBlobKind kind : {LzmaBlobKind::SeparateProperties, LzmaBlobKind::Properties, LzmaBlobKind::Size32,
                              LzmaBlobKind::Size64}) {
        uint8_t properties[kLzmaPropertiesSize] = {};
        const std::string blob = compress(kind, data, properties);
        // About 40000 of the 200000 bytes are random, so less than half is well within reach.
        ASSERT_LT(blob.size(), data.size() / 2) << int(kind);
        // Ten bytes too many, to show that size goes in as the capacity and comes back as the
        // decoded length.
        Bytes decoded(data.size() + 10);
        uint64_t size = decoded.size();
        ASSERT_TRUE(lzmaDecompress(kind, decoded.data(), &size, spanOf(blob), properties)) << int(kind);
        EXPECT_EQ(size, data.size());
        decoded.resize(size_t(size));
        EXPECT_EQ(decoded, data) << int(kind);
    }
    const std::string sized = compress(LzmaBlobKind::Size32, data);
    // 200000 is 0x030D40, stored low byte first as 40 0D 03. The uint8_t casts keep a byte above
    // 127 from being sign-extended.
    EXPECT_EQ(uint8_t(sized[0]) | (uint8_t(sized[1]) << 8) | (uint8_t(sized[2]) << 16), int(data.size()));
    for (LzmaBlobKind kind : {LzmaBlobKind::Size32, LzmaBlobKind::Size64}) {
        std::string text;
        ASSERT_TRUE(lzmaDecompressToString(kind, text, spanOf(compress(kind, data))));
        EXPECT_EQ(Bytes(text.begin(), text.end()), data);
    }
}

TEST(LzmaBlobTest, BufferListsEncodeAsOneStream) {
    // The empty buffer in the middle must not end the stream: the result is 1000 + 70000 bytes.
    const Bytes a = sample(1000, 2), b, c = sample(70000, 3);
    const std::span<const uint8_t> buffers[] = {a, b, c};
    std::ostringstream stream;
    StdOutStream out(stream);
    ASSERT_TRUE(lzmaCompress(LzmaBlobKind::Size64, out, buffers, LzmaEncoderSettings()));
    std::string text;
    ASSERT_TRUE(lzmaDecompressToString(LzmaBlobKind::Size64, text, spanOf(stream.str())));
    Bytes joined = a;
    joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(Bytes(text.begin(), text.end()), joined);

    // text still holds the 71000 bytes from above, so finding it empty shows that the decode
    // replaced it.
    const std::string empty = compress(LzmaBlobKind::Size32, {});
    ASSERT_TRUE(lzmaDecompressToString(LzmaBlobKind::Size32, text, spanOf(empty)));
    EXPECT_TRUE(text.empty());
}

TEST(LzmaBlobTest, SettingsReachTheEncoder) {
    const Bytes data = sample(5000, 4);
    LzmaEncoderSettings settings;
    settings.level = 1;
    settings.dictionarySize = 1 << 16;
    settings.literalContextBits = 0;
    settings.literalPositionBits = 2;
    settings.positionBits = 0;
    settings.fastBytes = 64;
    const std::string blob = compress(LzmaBlobKind::Properties, data, nullptr, settings);
    // lc + lp * 9 + pb * 45, then the dictionary size.
    EXPECT_EQ(uint8_t(blob[0]), 18);
    // 1 << 16 is stored low byte first in bytes 1 to 4 as 00 00 01 00, so byte 3 is the one that
    // is set.
    EXPECT_EQ(uint8_t(blob[3]), 1);
    Bytes decoded(data.size());
    uint64_t size = decoded.size();
    ASSERT_TRUE(lzmaDecompress(LzmaBlobKind::Properties, decoded.data(), &size, spanOf(blob)));
    EXPECT_EQ(decoded, data);
    settings.literalContextBits = 4; // lc + lp above 4: refused
    std::string refused;
    StringOutStream out(refused);
    EXPECT_FALSE(lzmaCompressBuffer(LzmaBlobKind::Properties, out, data, settings));
}

TEST(LzmaBlobTest, ASmallBufferTakesTheStart) {
    const Bytes data = sample(10000, 5);
    const std::string blob = compress(LzmaBlobKind::Size32, data);
    // With a capacity of 100 for 10000 bytes the decode succeeds and stops when the buffer is
    // full; it is not treated as an error.
    Bytes start(100);
    uint64_t size = start.size();
    ASSERT_TRUE(lzmaDecompress(LzmaBlobKind::Size32, start.data(), &size, spanOf(blob)));
    EXPECT_EQ(size, 100u);
    EXPECT_TRUE(std::equal(start.begin(), start.end(), data.begin()));
}

TEST(LzmaBlobTest, HostileBlobsAreRefused) {
    const Bytes data = sample(10000, 6);
    std::string blob = compress(LzmaBlobKind::Size64, data);
    // Filled beforehand so that the check after the first refusal proves a failed decode clears
    // the string.
    std::string text = "kept";

    // A declared size far beyond the data, and beyond the limit.
    std::string huge = blob;
    // A Size64 blob starts with eight size bytes, then one properties byte and four dictionary
    // size bytes.
    for (int i = 0; i < 8; ++i) huge[i] = char(0xFF);
    EXPECT_FALSE(lzmaDecompressToString(LzmaBlobKind::Size64, text, spanOf(huge)));
    EXPECT_TRUE(text.empty());
    std::string beyond = blob;
    beyond[4] = 1; // 4 GiB more than the data: above the default limit
    EXPECT_FALSE(lzmaDecompressToString(LzmaBlobKind::Size64, text, spanOf(beyond)));
    // The limit is 9999 for 10000 declared bytes, so one byte over is enough to be refused.
    EXPECT_FALSE(lzmaDecompressToString(LzmaBlobKind::Size64, text, spanOf(blob), data.size() - 1));

    // Truncated data, a size smaller than the data, corrupt properties.
    EXPECT_FALSE(lzmaDecompressToString(LzmaBlobKind::Size64, text, spanOf(blob.substr(0, blob.size() / 2))));
    std::string smaller = blob;
    // 10000 is 0x2710, so the low byte goes from 0x10 to 0x0F without a borrow and the header
    // declares 9999. Unlike a small output buffer, a header that disagrees with the stream is an
    // error.
    smaller[0] = char(uint8_t(smaller[0]) - 1);
    EXPECT_FALSE(lzmaDecompressToString(LzmaBlobKind::Size64, text, spanOf(smaller)));
    std::string badProperties = blob;
    // The largest valid properties byte is 8 + 4 * 9 + 4 * 45 = 224, so 225 is the first invalid
    // one.
    badProperties[8] = char(225);
    EXPECT_FALSE(lzmaDecompressToString(LzmaBlobKind::Size64, text, spanOf(badProperties)));
    // A hostile dictionary size is not allocated.
    std::string bigDictionary = blob;
    for (int i = 9; i < 13; ++i) bigDictionary[i] = char(0xFF);
    ASSERT_TRUE(lzmaDecompressToString(LzmaBlobKind::Size64, text, spanOf(bigDictionary)));
    EXPECT_EQ(Bytes(text.begin(), text.end()), data);

    Bytes out(16);
    uint64_t size = out.size();
    // Twelve bytes are one short of the 13-byte header.
    EXPECT_FALSE(lzmaDecompress(LzmaBlobKind::Size64, out.data(), &size, spanOf(blob.substr(0, 12))));
    EXPECT_FALSE(lzmaDecompress(LzmaBlobKind::SeparateProperties, out.data(), &size, spanOf(blob), nullptr));
    EXPECT_FALSE(lzmaDecompress(LzmaBlobKind(7), out.data(), &size, spanOf(blob)));
    std::string unused;
    StringOutStream sink(unused);
    EXPECT_FALSE(lzmaCompressBuffer(LzmaBlobKind::SeparateProperties, sink, data, LzmaEncoderSettings(), nullptr));
}

TEST(LzmaBlobTest, AFailingStreamFailsTheEncode) {
    std::ostringstream stream;
    // Once badbit is set, writes to the stream fail, and the encoder must pass that on as its own
    // result.
    stream.setstate(std::ios::badbit);
    StdOutStream out(stream);
    EXPECT_FALSE(lzmaCompressBuffer(LzmaBlobKind::Size32, out, sample(100, 7), LzmaEncoderSettings()));
}

} // namespace
} // namespace korvalith::testing
