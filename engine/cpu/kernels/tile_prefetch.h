// Reading the next tile's inputs ahead of its kernel. A 16x16 tile of a
// four-float image is exactly one 4 KiB page, and the hardware's stream
// prefetchers stop at page boundaries: left alone, every tile of a
// streaming kernel starts with a run of demand misses while the prefetcher
// learns the new page. Measured on 4096 x 4096 images (bench_bandwidth),
// fetching the whole next input tile into the second-level cache while the
// current tile computes takes a quarter off one worker's time for casts and
// a tenth for blends, and a fifth off all workers' casts; fetching into the
// first level only (non-temporal hint) is slower than no prefetch at all,
// fetching only the first lines of each page helps much less, and fetching
// further ahead gains nothing measurable.
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/sse2_ops.h"

#include <cstddef>
#include <cstdint>

namespace korvalith::engine {

// The tile the cursor's band runs after (tileX, tileY): bands and inline
// runs take their tiles row by row within rangeX0 .. rangeX1. False after
// the band's last tile.
inline bool nextTileOfBand(const TileCursor& cursor, uint32_t& x, uint32_t& y) {
    if (cursor.tileX + 1 < cursor.rangeX1) {
        x = cursor.tileX + 1;
        y = cursor.tileY;
        return true;
    }
    if (cursor.tileY + 1 >= cursor.rangeY1) return false;
    x = cursor.rangeX0;
    y = cursor.tileY + 1;
    return true;
}

// Asks for bytes (whole 64-byte lines from `from`, which is line-aligned)
// in the second-level cache.
inline void prefetchLinesToL2(const uint8_t* from, size_t bytes) {
    for (size_t offset = 0; offset < bytes; offset += 64) sse2::prefetchLineToL2(from + offset);
}

// The tile of `input` a kernel that reads its inputs at the output's tile
// index reads at output tile (x, y); null for an input without pixels (one
// the chain carries in a scratch tile, already in the cache, or the empty
// image) and for a tile past the input's end.
inline const uint8_t* inputTileAt(const ImageJob& job, const TiledImage& input, uint32_t x, uint32_t y) {
    if (input.pixels == nullptr) return nullptr;
    const uint64_t offset = tileByteOffset(input, job.output->log2Width, x, y);
    if (offset + tileByteSize(input) > imageByteSize(input)) return nullptr;
    return static_cast<const uint8_t*>(input.pixels) + offset;
}

// Fetches the input tiles of the band's next tile, for kernels that read
// their inputs at the output's tile index only.
inline void prefetchNextInputTiles(const TileCursor& cursor) {
    uint32_t x = 0, y = 0;
    if (!nextTileOfBand(cursor, x, y)) return;
    for (const TiledImage* input : cursor.job->inputs)
        if (const uint8_t* tile = inputTileAt(*cursor.job, *input, x, y)) prefetchLinesToL2(tile, tileByteSize(*input));
}

// Fetches the 2 x 2 tiles of input 0, (2x, 2y) to (2x + 1, 2y + 1), that a
// halving reads for the band's next output tile (x, y): a halving reads
// four tiles for each it writes, and each begins a new page.
inline void prefetchNextHalvingSourceTiles(const TileCursor& cursor) {
    uint32_t x = 0, y = 0;
    if (!nextTileOfBand(cursor, x, y)) return;
    const TiledImage& input = *cursor.job->inputs[0];
    if (input.pixels == nullptr) return;
    const uint32_t bytes = tileByteSize(input);
    for (uint32_t dy = 0; dy < 2; ++dy) {
        for (uint32_t dx = 0; dx < 2; ++dx) {
            const uint64_t offset = tileByteOffset(input, input.log2Width, 2 * x + dx, 2 * y + dy);
            if (offset + bytes <= imageByteSize(input))
                prefetchLinesToL2(static_cast<const uint8_t*>(input.pixels) + offset, bytes);
        }
    }
}

} // namespace korvalith::engine
