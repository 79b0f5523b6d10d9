/*
 * Hashes a byte span in one pass: whole 64-byte blocks are read straight from the input, then one
 * or two blocks built on the stack carry the remainder, the end marker and the bit count. The four
 * state words are all that passes from block to block, so blocks must run in input order. Words
 * are read and written byte by byte, so the digest does not depend on the host's byte order.
 */
#include "linker/dyncl/shader_digest.h"

#include <cstring>

namespace korvalith::linker::dyncl {

namespace {

// floor(|sin(i + 1)| x 2^32), the additive constants of the 64 steps.
constexpr uint32_t kSineTable[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// Rotation amounts, four per round.
constexpr uint32_t kRotations[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Needs n from 1 to 31: at 0 the right shift would be by 32, which is undefined. The table's
// amounts run from 4 to 23.
constexpr uint32_t rotateLeft(uint32_t x, uint32_t n) { return x << n | x >> (32 - n); }

uint32_t loadLittleEndian(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void storeLittleEndian(uint8_t* bytes, uint32_t word) {
    for (uint32_t i = 0; i < 4; ++i) bytes[i] = uint8_t(word >> (8 * i));
}

} // namespace

void md5Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t words[16];
    for (uint32_t i = 0; i < 16; ++i) words[i] = loadLittleEndian(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (uint32_t step = 0; step < 64; ++step) {
        const uint32_t round = step / 16;
        uint32_t mixed, word;
        switch (round) {
        case 0:
            mixed = (b & c) | (~b & d);
            word = step;
            break;
        case 1:
            mixed = (d & b) | (~d & c);
            // Each round visits all 16 words in its own order; here step 16 gives 81 & 15 = 1 and
            // step 17 gives 86 & 15 = 6.
            word = (5 * step + 1) & 15;
            break;
        case 2:
            mixed = b ^ c ^ d;
            word = (3 * step + 5) & 15;
            break;
        default:
            mixed = c ^ (b | ~d);
            word = (7 * step) & 15;
            break;
        }
        // Formed before the shuffle below, since it needs the old a; the sums wrap modulo 2^32.
        const uint32_t rotated = rotateLeft(a + mixed + kSineTable[step] + words[word], kRotations[round][step & 3]);
        a = d;
        d = c;
        c = b;
        b += rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

ShaderDigest shaderDigest(std::span<const uint8_t> data) {
    uint32_t state[4];
    std::memcpy(state, kMd5InitialState, sizeof(state));
    const size_t whole = data.size() & ~size_t(63);
    for (size_t at = 0; at < whole; at += 64) md5Transform(state, data.data() + at);

    const size_t rest = data.size() - whole;
    // For 3 bytes the bit count is 24 and the closing word 6 | 1 = 7.
    const uint32_t bitCount = uint32_t(data.size()) * 8;
    const uint32_t closing = (bitCount >> 2) | 1;
    uint8_t block[64] = {};
    // The count, marker and closing word take 9 bytes, so at most 55 bytes of remainder fit beside
    // them. From 56 on, the remainder gets a block of its own, and the final block holds only the
    // count and closing word.
    if (rest >= 56) {
        std::memcpy(block, data.data() + whole, rest);
        block[rest] = 0x80;
        md5Transform(state, block);
        std::memset(block, 0, sizeof(block));
        storeLittleEndian(block, bitCount);
    } else {
        storeLittleEndian(block, bitCount);
        // An empty span may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (rest != 0) std::memcpy(block + 4, data.data() + whole, rest);
        block[4 + rest] = 0x80;
    }
    storeLittleEndian(block + 60, closing);
    md5Transform(state, block);

    ShaderDigest digest;
    for (uint32_t i = 0; i < 4; ++i) storeLittleEndian(digest.data() + 4 * i, state[i]);
    return digest;
}

} // namespace korvalith::linker::dyncl
