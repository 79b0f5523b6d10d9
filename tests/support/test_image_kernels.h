// Point-wise test kernels for image-job tests and benchmarks: "copy" and
// "add 1" over the bytes of the output's tiles, in every phase a kernel can
// be called with. Being point-wise, they give the same bytes whatever the
// tile order, band split or fusion, so a plain loop over the whole buffer
// is their reference. Header-only; it uses engine internals, so whoever
// includes it links an engine's objects.
#pragma once

#include "engine/core/image_job.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvalith::testing {

// Bytes of one tile of an image; images smaller than a tile have one
// partial tile holding all their pixels.
inline uint64_t tileBytes(const engine::TiledImage& image) {
    const uint32_t log2Pixels = std::min<uint32_t>(image.log2Width, 4) + std::min<uint32_t>(image.log2Height, 4);
    const uint32_t log2Bits = engine::log2BitsPerPixel(image.format);
    return (uint64_t(1) << (log2Pixels + log2Bits)) >> 3;
}

// Calls tile(cursor) for every tile a call is responsible for: the one tile
// of a phase-4 call, or each tile of the range of a phase-2 or phase-3 call
// (whose addresses the kernel computes itself).
template <typename TileFn>
void forEachCursorTile(engine::TileCursor* cursor, TileFn tile) {
    if (cursor->phase == engine::TilePhase_Tile) {
        tile(*cursor);
        return;
    }
    if ((cursor->phase & engine::TilePhase_Range) == 0) return;
    engine::TileCursor walk = *cursor;
    for (uint32_t y = cursor->rangeY0; y < cursor->rangeY1; ++y) {
        for (uint32_t x = cursor->rangeX0; x < cursor->rangeX1; ++x) {
            walk.tileX = x;
            walk.tileY = y;
            engine::computeTileAddresses(walk);
            tile(walk);
        }
    }
}

inline void copyTestKernel(engine::TileCursor* cursor) {
    forEachCursorTile(cursor, [](const engine::TileCursor& at) {
        std::memcpy(at.outputTile, at.inputTiles[0], tileBytes(*at.job->output));
    });
}

inline void addOneTestKernel(engine::TileCursor* cursor) {
    forEachCursorTile(cursor, [](const engine::TileCursor& at) {
        // Locals, not cursor fields: byte stores may alias the cursor, which
        // would keep the loop from being vectorised.
        const uint8_t* in = at.inputTiles[0];
        uint8_t* out = at.outputTile;
        const uint64_t bytes = tileBytes(*at.job->output);
        for (uint64_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(in[i] + 1);
    });
}

// What a chain of copies and `adds` add-1 kernels makes of the source bytes.
inline std::vector<uint8_t> addedBytes(const uint8_t* source, uint64_t size, uint32_t adds) {
    std::vector<uint8_t> expected(source, source + size);
    for (uint8_t& byte : expected) byte = static_cast<uint8_t>(byte + adds);
    return expected;
}

// Bytes 0 to 250 repeating (a prime period), so that neighbouring tiles differ.
inline void fillTestPattern(void* pixels, uint64_t size, uint32_t seed = 0) {
    auto* bytes = static_cast<uint8_t*>(pixels);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i + seed) % 251);
}

} // namespace korvalith::testing
