// Entropy decoding of baseline JPEG: the bit reader over the entropy-coded
// data and the Huffman decoding of one 8x8 block into dequantised
// coefficients. The reader never reads past its end, removes stuffed zero
// bytes and stops in front of a marker; once stopped it feeds zero bits, so
// a corrupt or truncated segment decodes to something bounded instead of
// reading on. Everything here runs on one worker for one piece.
#pragma once

#include "engine/core/jpeg/jpeg_stream.h"

#include <cstdint>
#include <cstring>

namespace korvalith::engine::jpeg {

class BitReader {
public:
    BitReader(const uint8_t* begin, const uint8_t* end) : cursor_(begin), end_(end) {}

    // At least 57 valid bits from here on (zeros once stopped).
    void refill() {
        if (count_ > 56) return;
        // Whole bytes at once while none of the next eight is FF.
        if (end_ - cursor_ >= 8) {
            uint64_t next;
            std::memcpy(&next, cursor_, 8);
            if (!hasFfByte(next)) {
                const uint32_t bytes = uint32_t(63 - count_) >> 3;
                bits_ |= (__builtin_bswap64(next) >> count_) & ~(~uint64_t(0) >> (count_ + 8 * bytes));
                count_ += int32_t(8 * bytes);
                cursor_ += bytes;
                return;
            }
        }
        while (count_ <= 56) {
            if (stopped_) {
                count_ = 64;
                return;
            }
            const uint8_t* at = cursor_;
            if (at >= end_) {
                stopped_ = true;
                continue;
            }
            uint32_t byte = *at;
            if (byte == 0xFF) {
                // FF 00 is a data byte FF; FF with anything else a marker.
                if (at + 1 >= end_ || at[1] != 0x00) {
                    stopped_ = true;
                    continue;
                }
                ++cursor_;
            }
            ++cursor_;
            bits_ |= uint64_t(byte) << (56 - count_);
            count_ += 8;
        }
    }
    // At least 32 valid bits: enough for one code (at most 16 bits) and the
    // value bits after it (at most 15). While none of the next eight bytes
    // is FF, the buffer is topped up before every code without a branch on
    // the count (a count-dependent branch is mispredicted about once a
    // block): the word is ORed in at the count and the cursor moves on by
    // the whole bytes that fit. Bits past the count then hold the start of
    // the next byte, which the next refill ORs in again unchanged. A stopped
    // reader stands at a marker or at the end, so it never takes this path.
    void refillForCode() {
        if (end_ - cursor_ >= 8) [[likely]] {
            uint64_t next;
            std::memcpy(&next, cursor_, 8);
            if (!hasFfByte(next)) [[likely]] {
                bits_ |= __builtin_bswap64(next) >> count_;
                cursor_ += uint32_t(63 - count_) >> 3;
                count_ |= 56;
                return;
            }
        }
        if (count_ < 32) refill();
    }
    uint32_t peek16() const { return uint32_t(bits_ >> 48); }
    void skip(uint32_t count) {
        bits_ <<= count;
        count_ -= int32_t(count);
    }
    // The next `count` bits (0-16) as an unsigned value.
    uint32_t take(uint32_t count) {
        if (count == 0) return 0;
        const uint32_t value = uint32_t(bits_ >> (64 - count));
        skip(count);
        return value;
    }
    // Restart boundary: drops the buffered bits and continues after the next
    // restart marker at or behind the cursor (at the end when there is none).
    void restart() {
        bits_ = 0;
        count_ = 0;
        stopped_ = false;
        while (cursor_ + 1 < end_ && !(cursor_[0] == 0xFF && cursor_[1] >= 0xD0 && cursor_[1] <= 0xD7)) ++cursor_;
        cursor_ = cursor_ + 1 < end_ ? cursor_ + 2 : end_;
    }

private:
    // True when a byte of the word is 0xFF.
    static bool hasFfByte(uint64_t word) {
        const uint64_t inverted = ~word; // FF bytes become zero bytes
        return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
    }

    const uint8_t* cursor_;
    const uint8_t* end_;
    uint64_t bits_ = 0; // valid bits left-aligned; past them zeros or the next byte's first bits
    int32_t count_ = 0;
    bool stopped_ = false;
};

// Natural (row-major) position of each zigzag index: zigzag index k runs
// the block by anti-diagonals from the top-left corner.
inline constexpr uint8_t kZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// One Huffman table: its fast lookup of short codes and its full lookup.
struct HuffmanTable {
    const uint32_t* fast;
    const uint16_t* full;
};

// The code at the reader's position as a FastHuffmanEntry (length 0: none).
inline uint32_t lookupCode(const BitReader& reader, const HuffmanTable& table) {
    const uint32_t next = reader.peek16();
    const uint32_t entry = table.fast[next >> (16 - kFastHuffmanBits)];
    if ((entry & 0xFF) != 0) return entry;
    const uint32_t full = table.full[next];
    return (full & 0xFF) | (full >> 8) << FastHuffman_PayloadShift;
}

// The block's dequantised coefficients go to coefficients (64 int16, zero
// on entry; zigzag index k at positions[k], natural row-major order unless
// told), each product saturated to 16 bits; the DC predictor wraps at 16 bits as the coefficient does. A code
// that matches no entry ends the block. Returns false when the block is its
// DC value alone (true when an AC coefficient was coded, or a run of zeros). Without Store only
// the reader and the predictor move on (quant and coefficients unused).
template <bool Store = true>
inline bool decodeJpegBlock(BitReader& state, const HuffmanTable& dcTable, const HuffmanTable& acTable,
                            const uint32_t* quant, int32_t& predictor, int16_t* coefficients,
                            const uint8_t* positions = kZigzagToNatural) {
    // A local copy the compiler can keep in registers through the block.
    BitReader reader = state;
    const auto store = [&](uint32_t k, int32_t value) {
        if constexpr (!Store) return;
        const int32_t product = value * int32_t(quant[k]);
        coefficients[positions[k]] = int16_t(product < -32768 ? -32768 : product > 32767 ? 32767 : product);
    };
    reader.refillForCode();
    uint32_t entry = lookupCode(reader, dcTable);
    reader.skip(entry & 0xFF);
    uint32_t size = (entry >> FastHuffman_PayloadShift) & 15;
    const int32_t difference = entry & FastHuffman_Decoded ? int16_t(entry >> FastHuffman_PayloadShift)
                                                           : extendSign(reader.take(size), size);
    predictor = int16_t(predictor + difference);
    store(0, predictor);
    bool anyAc = false;
    for (uint32_t k = 1; k < 64;) {
        reader.refillForCode();
        entry = acTable.fast[reader.peek16() >> (16 - kFastHuffmanBits)];
        if (entry & FastHuffman_Decoded) [[likely]] {
            reader.skip(entry & 0xFF);
            k += (entry >> FastHuffman_RunShift) & FastHuffman_RunMask;
            if (k > 63) break;
            store(k++, int16_t(entry >> FastHuffman_PayloadShift));
            anyAc = true;
            continue;
        }
        entry = lookupCode(reader, acTable);
        if ((entry & 0xFF) == 0) break; // no such code
        reader.skip(entry & 0xFF);
        const uint32_t symbol = (entry >> FastHuffman_PayloadShift) & 0xFF;
        size = symbol & 15;
        const uint32_t run = symbol >> 4;
        if (size == 0) {
            if (run != 15) break; // end of block
            k += 16;              // sixteen zeros
            continue;
        }
        k += run;
        if (k > 63) break; // a run past the last coefficient
        store(k, extendSign(reader.take(size), size));
        anyAc = true;
        ++k;
    }
    state = reader;
    return anyAc;
}

} // namespace korvalith::engine::jpeg
