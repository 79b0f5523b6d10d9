// One 4 x 4 block decoded to RGBA8 with libsquish, for the tests that
// hold block-compressed outputs against their sources.
#pragma once

#include <cstdint>
#include <cstring>

#include <squish.h>

namespace korvalith::testing {

// `channelBlocks`: the block is one (BC4) or two (BC5) 8-byte channel
// halves. libsquish's BC4 and BC5 flags fall back to BC1 in the Debian
// build, so each half is decoded as the alpha half of a BC3 block instead;
// the channels it does not hold stay 0. Otherwise `squishFlags` names the
// format.
inline void decodeSquishBlock(const uint8_t* block, int squishFlags, uint32_t channelBlocks,
                              uint8_t (&decoded)[64]) {
    if (channelBlocks == 0) {
        squish::Decompress(decoded, block, squishFlags);
        return;
    }
    std::memset(decoded, 0, sizeof decoded);
    for (uint32_t h = 0; h < channelBlocks; ++h) {
        uint8_t bc3[16] = {}, pixels[64];
        std::memcpy(bc3, block + 8 * h, 8);
        squish::Decompress(pixels, bc3, squish::kDxt5);
        for (uint32_t i = 0; i < 16; ++i) decoded[4 * i + h] = pixels[4 * i + 3];
    }
}

} // namespace korvalith::testing
