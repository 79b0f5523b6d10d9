// The shader digest: MD5's block transform with the Direct3D container's
// ending. Checked against its published values, against the endings built
// here block by block, against RFC 1321 through the transform alone, and
// against a second implementation written from scratch below.
#include "linker/dyncl/shader_digest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

ShaderDigest digestFromHex(std::string_view hex) {
    ShaderDigest digest{};
    for (size_t i = 0; i < 16; ++i) digest[i] = uint8_t(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return digest;
}

void putWord(uint8_t* at, uint32_t word) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(word >> (8 * i));
}

ShaderDigest digestOfState(const uint32_t state[4]) {
    ShaderDigest digest;
    for (int i = 0; i < 4; ++i) putWord(digest.data() + 4 * i, state[i]);
    return digest;
}

// A second MD5 written apart from the one under test: the sine constants
// computed, the steps as the four named functions of RFC 1321, one buffer
// for the whole padded message.
struct ReferenceMd5 {
    uint32_t sine[64];
    ReferenceMd5() {
        for (int i = 0; i < 64; ++i) sine[i] = uint32_t(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
    }
    static uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    void transform(uint32_t h[4], const uint8_t* block) const {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
                   uint32_t(block[4 * i + 3]) << 24;
        static constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        static constexpr int kOrder[64] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                           1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,
                                           5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,
                                           0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9};
        uint32_t v[4] = {h[0], h[1], h[2], h[3]}; // a, b, c, d, rotating by index
        for (int i = 0; i < 64; ++i) {
            uint32_t& a = v[(64 - i) % 4];
            const uint32_t b = v[(65 - i) % 4], c = v[(66 - i) % 4], d = v[(67 - i) % 4];
            uint32_t f;
            if (i < 16) f = (b & c) | (~b & d);
            else if (i < 32) f = (b & d) | (c & ~d);
            else if (i < 48) f = b ^ c ^ d;
            else f = c ^ (b | ~d);
            a = b + rol(a + f + x[kOrder[i]] + sine[i], kShift[i]);
        }
        for (int i = 0; i < 4; ++i) h[i] += v[i];
    }

    // The Direct3D ending as the format describes it: the message, then the
    // final block(s) built in one buffer.
    ShaderDigest digest(const std::vector<uint8_t>& message) const {
        const uint32_t n = uint32_t(message.size());
        const uint32_t bits = n * 8;
        std::vector<uint8_t> padded(message.begin(), message.begin() + (n - n % 64));
        const std::vector<uint8_t> tail(message.begin() + (n - n % 64), message.end());
        std::vector<uint8_t> last(64, 0);
        if (tail.size() >= 56) {
            std::vector<uint8_t> first(64, 0);
            std::copy(tail.begin(), tail.end(), first.begin());
            first[tail.size()] = 0x80;
            padded.insert(padded.end(), first.begin(), first.end());
            putWord(last.data(), bits);
        } else {
            putWord(last.data(), bits);
            std::copy(tail.begin(), tail.end(), last.begin() + 4);
            last[4 + tail.size()] = 0x80;
        }
        putWord(last.data() + 60, (bits >> 2) | 1);
        padded.insert(padded.end(), last.begin(), last.end());
        uint32_t h[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
        for (size_t at = 0; at < padded.size(); at += 64) transform(h, padded.data() + at);
        return digestOfState(h);
    }
};

TEST(ShaderDigestTest, PublishedValues) {
    EXPECT_EQ(shaderDigest({}), digestFromHex("140D60F6B775E2BA4E4ABED401B2E9A1"));
    EXPECT_EQ(shaderDigest(bytesOf("abc")), digestFromHex("FBF0FFB01D1F9D12864DFF8830D1B4A3"));
}

// Each length's final blocks, built here from the format's rule and fed to
// the transform: 55 bytes end in one block, 56 in two, 64 in one full
// block and then the last block with nothing of the message.
TEST(ShaderDigestTest, LengthsAtTheBlockEdgesTakeTheirFinalBlocks) {
    for (uint32_t n : {55u, 56u, 63u, 64u}) {
        std::vector<uint8_t> message(n);
        for (uint32_t i = 0; i < n; ++i) message[i] = uint8_t(i * 7 + 3);
        uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
        uint8_t block[64] = {};
        const uint32_t bits = n * 8;
        if (n == 64) {
            md5Transform(state, message.data());
            putWord(block, bits);
            block[4] = 0x80;
        } else if (n >= 56) {
            std::memcpy(block, message.data(), n);
            block[n] = 0x80;
            md5Transform(state, block);
            std::memset(block, 0, 64);
            putWord(block, bits);
        } else {
            putWord(block, bits);
            std::memcpy(block + 4, message.data(), n);
            block[4 + n] = 0x80;
        }
        putWord(block + 60, (bits >> 2) | 1);
        md5Transform(state, block);
        EXPECT_EQ(shaderDigest(message), digestOfState(state)) << n << " bytes";
    }
}

// MD5 = the transform over the message with its standard padding: 0x80,
// zeros to 56 mod 64, the 64-bit bit count.
ShaderDigest md5(std::string_view text) {
    std::vector<uint8_t> message(text.begin(), text.end());
    const uint64_t bits = uint64_t(text.size()) * 8;
    message.push_back(0x80);
    while (message.size() % 64 != 56) message.push_back(0);
    for (int i = 0; i < 8; ++i) message.push_back(uint8_t(bits >> (8 * i)));
    uint32_t state[4] = {kMd5InitialState[0], kMd5InitialState[1], kMd5InitialState[2], kMd5InitialState[3]};
    for (size_t at = 0; at < message.size(); at += 64) md5Transform(state, message.data() + at);
    return digestOfState(state);
}

TEST(ShaderDigestTest, TransformReproducesTheRfc1321TestSuite) {
    EXPECT_EQ(md5(""), digestFromHex("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(md5("a"), digestFromHex("0cc175b9c0f1b6a831c399e269772661"));
    EXPECT_EQ(md5("abc"), digestFromHex("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(md5("message digest"), digestFromHex("f96b697d7cb7938d525a2f31aaf161d0"));
    EXPECT_EQ(md5("abcdefghijklmnopqrstuvwxyz"), digestFromHex("c3fcd3d76192e4007dfb496cca67e13b"));
    EXPECT_EQ(md5("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              digestFromHex("d174ab98d277d9f5a5611c2c9f419d9f"));
    EXPECT_EQ(md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              digestFromHex("57edf4a22be3c955ac49da2e2107b67a"));
}

TEST(ShaderDigestTest, SecondImplementationAgreesOnRandomInputs) {
    const ReferenceMd5 reference;
    EXPECT_EQ(reference.digest({}), digestFromHex("140D60F6B775E2BA4E4ABED401B2E9A1"));
    std::mt19937 random(20261215);
    for (int i = 0; i < 400; ++i) {
        // Every length up to 200, then longer ones.
        const uint32_t n = i < 200 ? uint32_t(i) : random() % 5000;
        std::vector<uint8_t> message(n);
        for (uint8_t& byte : message) byte = uint8_t(random());
        ASSERT_EQ(shaderDigest(message), reference.digest(message)) << n << " bytes";
    }
}

} // namespace
} // namespace korvalith::testing
