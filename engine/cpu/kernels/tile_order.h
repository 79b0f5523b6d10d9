// Tile-order coordinates of TiledImage pixels. A pixel of an image of width
// 2^L sits at index (x & 3) | (y & 15) << 2 | (x & 12) << 4 | (x >> 4) << 8 |
// (y >> 4) << (L + 4): 16x16 tiles of four 4-pixel-wide strips, rows top to
// bottom inside a strip. Kernels keep a coordinate as its own bits of that
// index, so a pixel index is the OR of an x part and a y part, a step is an
// addition and wrapping is an AND.
#pragma once

#include <cstdint>

namespace korvalith::engine {

// x bits of the index: bits 0-1 the column in the strip, bits 6-7 the strip,
// bits 8 up the tile column. Bits 2-5 (the in-tile row) stay clear.
constexpr uint32_t encodeTileX(uint32_t x) { return (x & 3) | (x & ~3u) << 4; }

// y bits of the index: bits 2-5 the row in the tile, bits L+4 up the tile row.
constexpr uint32_t encodeTileY(uint32_t y, uint32_t log2Width) { return (y & 15) << 2 | (y & ~15u) << log2Width; }

// The in-tile row bits: filled in an x step so that a carry out of bit 1
// runs on into bit 6.
constexpr uint32_t kTileRowBits = 0x3C;

// Tiling bits of a job's tiling word (the word after the parameter block).
enum TilingBit : uint32_t {
    TilingBit_ClampX = 1,   // x does not wrap
    TilingBit_ClampY = 2,   // y does not wrap
    TilingBit_Bilinear = 4, // resample kernels: bilinear filter
};

// How a kernel walks one source image in tile-order encoding. On a wrapping
// axis the mask reduces a coordinate modulo the size and the limit is
// 0x7FFFFFFF; on a non-wrapping axis the mask keeps every bit of that axis
// and the limit is the encoded last column or row, so that (c & ~limit) != 0
// marks a coordinate outside the image (negative ones included).
struct TileWalker {
    uint32_t xMask;
    uint32_t yMask;
    int32_t xLimit;
    int32_t yLimit;
    uint32_t log2Width;
    uint32_t tiling;
    uint32_t xPlusOne; // added to an encoded x to step one column
    uint32_t yPlusOne; // added to an encoded y to step one row
};

constexpr TileWalker makeTileWalker(uint32_t log2Width, uint32_t log2Height, uint32_t tiling) {
    const uint32_t lastX = encodeTileX((1u << log2Width) - 1);
    const uint32_t lastY = encodeTileY((1u << log2Height) - 1, log2Width) | kTileRowBits;
    const bool clampX = (tiling & TilingBit_ClampX) != 0;
    const bool clampY = (tiling & TilingBit_ClampY) != 0;
    TileWalker walker{};
    walker.xMask = clampX ? ~kTileRowBits : lastX;
    walker.yMask = clampY ? ((0x0FFFFFFFu << (log2Width + 4)) | kTileRowBits) : lastY;
    walker.xLimit = clampX ? int32_t(lastX) : 0x7FFFFFFF;
    walker.yLimit = clampY ? int32_t(lastY) : 0x7FFFFFFF;
    walker.log2Width = log2Width;
    walker.tiling = tiling;
    walker.xPlusOne = kTileRowBits | 1;
    walker.yPlusOne = encodeTileX((1u << log2Width) - 1) | 4;
    return walker;
}

// Pixel index of (x, y) reduced by the walker's masks; x and y may be
// negative or past the image on a wrapping axis.
constexpr uint32_t walkerPixelIndex(const TileWalker& walker, uint32_t x, uint32_t y) {
    return (encodeTileX(x) & walker.xMask) | (encodeTileY(y, walker.log2Width) & walker.yMask);
}

} // namespace korvalith::engine
