// Reading the next tile's inputs ahead of its kernel. A 16x16 tile of a
// four-float image is exactly one 4 KiB page, and the hardware's stream
// prefetchers stop at page boundaries: left alone, every tile of a
// streaming kernel starts with a run of demand misses while the prefetcher
// learns the new page. Measured on 4096 x 4096 images (bench_bandwidth),
// fetching the whole next input tile into the second-level cache while the
// current tile computes took a quarter off one worker's time for casts and
// a tenth for blends, and a fifth off all workers' casts; fetching into the
// first level only (non-temporal hint) is slower than no prefetch at all,
// fetching only the first lines of each page helps much less, and fetching
// further ahead gains nothing measurable. On a processor whose stream
// prefetch follows the tiles of a band across pages by itself, the same
// fetch slows the casts and the float blends instead, which therefore do
// without it (layout_kernels.cpp, blend_kernels_float.cpp).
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

// The 2 x 2 tiles of input 0, (2x, 2y) to (2x + 1, 2y + 1), that a
// halving reads for the band's next output tile (x, y): a halving reads
// four tiles for each it writes, and each begins a new page. They are
// fetched a part at a time, one part beside each strip row the current
// tile computes, so that the requests keep pace with the demand loads
// instead of queueing ahead of them: fetching all four tiles at once as the
// tile starts left a four-float halving's demand loads waiting behind the
// burst (one worker 24 ms against 14 ms spread, 4096 x 4096). Four-float
// tiles are fetched into the first-level cache, the others into the second:
// a four-float halving reads each source line once, soon after its fetch,
// and with the second-level hint it ran 5 to 14 % slower on all workers and
// 5 to 18 % slower on one (RGBA32F 4096 x 4096, medians of alternating
// runs); the RGBA8 and L16 halvings gained nothing from the first level.
// The 512-bit four-float halving, which reads by offsets, fetches half a
// tile at once instead: as each output half strip begins, what the same
// half strip of the next tile reads (fetchHalfStrip; resize_steps.cpp).
class HalvingSourceAhead {
public:
    static constexpr uint32_t kPartsPerTile = 16; // 64 parts of the four tiles in all
    static constexpr uint32_t kFourFloatTileBytes = 256 * 16;

    HalvingSourceAhead() = default; // fetches nothing
    explicit HalvingSourceAhead(const TileCursor& cursor) {
        uint32_t x = 0, y = 0;
        const TiledImage& input = *cursor.job->inputs[0];
        if (input.pixels == nullptr || !nextTileOfBand(cursor, x, y)) return;
        const uint32_t bytes = tileByteSize(input);
        const uint64_t imageBytes = imageByteSize(input);
        const uint64_t first = tileByteOffset(input, input.log2Width, 2 * x, 2 * y);
        const uint64_t below = tileByteOffset(input, input.log2Width, 0, 1); // one row of tiles on
        for (uint32_t d = 0; d < 4; ++d) {
            const uint64_t offset = first + (d & 1) * uint64_t(bytes) + (d >> 1) * below;
            if (offset + bytes <= imageBytes) tiles_[d] = static_cast<const uint8_t*>(input.pixels) + offset;
        }
    }

    // Fetches part `part` (0 .. kPartsPerTile - 1) of tile `tile` (0 .. 3)
    // of the four, each kTileBytes long (the input's tileByteSize).
    template <uint32_t kTileBytes> void fetchPart(uint32_t tile, uint32_t part) const {
        if constexpr (kTileBytes == kFourFloatTileBytes)
            forEachLineOfPart<kTileBytes>(tile, part, [](const uint8_t* line) { sse2::prefetchLine(line); });
        else
            forEachLineOfPart<kTileBytes>(tile, part, [](const uint8_t* line) { sse2::prefetchLineToL2(line); });
    }

    // Fetches the source of the next tile's output half strip (strip,
    // half) into the first-level cache, all its lines at once.
    template <uint32_t kTileBytes> void fetchHalfStrip(uint32_t strip, uint32_t half) const {
        forEachLineOfHalfStrip<kTileBytes>(strip, half, [](const uint8_t* line) { sse2::prefetchLine(line); });
    }

    // visit(line) for the lines the next tile's output half strip (strip,
    // half), rows 8 x half to 8 x half + 7 of strip `strip` (0 .. 3), reads:
    // half strip % 2 of tile strip / 2 + 2 x half of the four (two of its
    // four strips), in storage order; none past the input's end.
    // One loop from the half's first line: reached through the parts
    // instead, the compiler kept each line's offset in a register of its
    // own, and the 512-bit four-float halving ran a fifth slower on all
    // workers (4096 x 4096).
    template <uint32_t kTileBytes, class Visit>
    void forEachLineOfHalfStrip(uint32_t strip, uint32_t half, Visit visit) const {
        static_assert(kTileBytes % 128 == 0);
        const uint8_t* tile = tiles_[strip / 2 + 2 * half];
        if (tile == nullptr) return;
        const uint8_t* first = tile + strip % 2 * (kTileBytes / 2);
        for (uint32_t at = 0; at < kTileBytes / 2; at += 64) visit(first + at);
    }

    // visit(line) for the 64-byte lines of the tile, in storage order, that
    // begin within the part; none of a tile past the input's end. The tile
    // size is fixed at compile time, so that a part costs its line fetches
    // and little more.
    template <uint32_t kTileBytes, class Visit>
    void forEachLineOfPart(uint32_t tile, uint32_t part, Visit visit) const {
        constexpr uint32_t kPartBytes = kTileBytes / kPartsPerTile;
        static_assert(kPartBytes * kPartsPerTile == kTileBytes && (64 % kPartBytes == 0 || kPartBytes % 64 == 0));
        const uint8_t* first = tiles_[tile];
        if (first == nullptr) return;
        const uint32_t from = part * kPartBytes;
        if constexpr (kPartBytes < 64) {
            if (from % 64 == 0) visit(first + from); // parts smaller than a line: the one a line begins in
        } else {
            for (uint32_t at = from; at < from + kPartBytes; at += 64) visit(first + at);
        }
    }

private:
    const uint8_t* tiles_[4] = {}; // null past the input's end and after the band's last tile
};

} // namespace korvalith::engine
