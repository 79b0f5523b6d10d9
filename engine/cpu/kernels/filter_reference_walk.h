// For the scalar references of the neighbourhood and sampling kernels: the
// output pixels of a call, one at a time, wherever the call writes them (the
// tiles of a range call at their image addresses, the one tile of a tile
// call at the cursor's output tile), and the plain arithmetic helpers the
// references share.
#pragma once

#include "engine/cpu/kernels/filter_tiles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvalith::engine::reference {

// pixel(x, y, address of the output pixel) for every pixel of the call.
template <class Pixel> void forEachOutputPixel(const TileCursor& cursor, Pixel pixel) {
    const uint32_t bytes = (1u << log2BitsPerPixel(cursor.job->output->format)) / 8;
    const auto tile = [&](uint32_t tx, uint32_t ty, uint8_t* out) {
        for (uint32_t y = ty * 16; y < ty * 16 + 16; ++y)
            for (uint32_t x = tx * 16; x < tx * 16 + 16; ++x)
                pixel(int32_t(x), int32_t(y), out + (((x >> 2) & 3) * 64 + (y & 15) * 4 + (x & 3)) * bytes);
    };
    if (cursor.phase & TilePhase_Tile) {
        tile(cursor.tileX, cursor.tileY, cursor.outputTile);
    } else if (cursor.phase & TilePhase_Range) {
        forEachRangeTile(cursor, tile);
    }
}

template <class T> T read(const TiledImage& image, int64_t index) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(image.pixels) + index * int64_t(sizeof(T)), sizeof(T));
    return value;
}
template <class T> void write(uint8_t* at, T value) { std::memcpy(at, &value, sizeof(T)); }

inline int32_t saturate16(int32_t value) { return std::clamp(value, -32768, 32767); }
inline int32_t saturateByte(int32_t value) { return std::clamp(value, 0, 255); }
// (a x b) >> 16 of signed 16-bit values, as pmulhw.
inline int32_t highProductSigned(int32_t a, int32_t b) { return (int32_t(int16_t(a)) * int32_t(int16_t(b))) >> 16; }
// (a + b + 1) >> 1, as pavgw and pavgb.
inline uint32_t roundingAverage(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }

} // namespace korvalith::engine::reference
