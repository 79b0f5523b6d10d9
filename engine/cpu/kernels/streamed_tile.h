// Tile writes that bypass the caches. An output image far larger than the
// caches is evicted before anything reads it again, so writing it through
// the caches only costs: every line is first read for ownership, a third
// more memory traffic for a kernel that reads one image and writes one. A
// tile kernel whose output image is at least kStreamedOutputBytes large
// therefore writes its tile with non-temporal stores: straight from its own
// loop where that loop stores whole aligned 16-byte vectors (a blend
// tile's fix-ups are made on each vector before it is stored; 8-byte L16
// strip rows are held until eight of them fill a line, as 8-byte
// non-temporal stores measured slower here), else through writeOutputTile,
// which computes the tile into a scratch tile in the first-level cache and
// streams it out. Whoever runs the tiles (a worker's share of a chain, or
// the inline run) fences those stores before it counts as finished, so the
// next chain sees the pixels.
#pragma once

#include "engine/core/image_job.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace korvalith::engine {

// Measured on 4096 x 4096 blends, casts and resizes (bench_bandwidth): from
// 64 MiB on, streaming the output is faster on one worker and on all;
// smaller outputs may still be in a shared cache when the next node reads
// them, so they are written through the caches.
constexpr uint64_t kStreamedOutputBytes = uint64_t(64) << 20;

// True when the cursor's output tile lies in an output image of at least
// kStreamedOutputBytes (not in a scratch tile of a fused chain, whose
// intermediate outputs have no pixels) and is 16-byte aligned.
inline bool streamsOutputTile(const TileCursor& cursor) {
    const TiledImage& output = *cursor.job->output;
    if (output.pixels == nullptr || cursor.outputTile == nullptr) return false;
    const uint64_t size = imageByteSize(output);
    const auto* first = static_cast<const uint8_t*>(output.pixels);
    return size >= kStreamedOutputBytes && cursor.outputTile >= first && cursor.outputTile < first + size &&
           (reinterpret_cast<uintptr_t>(cursor.outputTile) & 15) == 0;
}

// bytes (a multiple of 64) from 16-byte aligned memory to 16-byte aligned
// memory with non-temporal stores.
inline void streamTileBytes(uint8_t* to, const uint8_t* from, size_t bytes) {
    auto* out = reinterpret_cast<__m128i*>(to);
    const auto* in = reinterpret_cast<const __m128i*>(from);
    for (size_t i = 0; i < bytes / 16; i += 4) {
        _mm_stream_si128(out + i, _mm_load_si128(in + i));
        _mm_stream_si128(out + i + 1, _mm_load_si128(in + i + 1));
        _mm_stream_si128(out + i + 2, _mm_load_si128(in + i + 2));
        _mm_stream_si128(out + i + 3, _mm_load_si128(in + i + 3));
    }
}

// Runs writeTile(cursor) on the cursor itself, or, when the output tile is
// streamed, on a copy whose output tile is a scratch tile that is streamed
// to the output afterwards. writeTile must write every byte of the tile.
template <class WriteTile> inline void writeOutputTile(const TileCursor& cursor, WriteTile writeTile) {
    if (!streamsOutputTile(cursor)) {
        writeTile(cursor);
        return;
    }
    alignas(64) uint8_t scratch[kScratchTileBytes];
    TileCursor local = cursor;
    local.outputTile = scratch;
    writeTile(static_cast<const TileCursor&>(local));
    streamTileBytes(cursor.outputTile, scratch, tileByteSize(*cursor.job->output));
}

} // namespace korvalith::engine
