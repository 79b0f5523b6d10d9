// How the neighbourhood kernels walk a tile and read neighbours: two rows
// of one tile strip (4 x 2 pixels) at a time, their centre pixels in whole
// vectors, the rows above and below from the strip's own column part, and
// the one pixel left of and right of each row from the neighbouring strip,
// shifted in. Neighbour parts are stepped once per strip and per row pair
// (one add and one AND, then the clamp of a non-tiling axis); nothing
// recomputes a full index.
#pragma once

#include "engine/cpu/kernels/filter_tiles.h"
#include "engine/cpu/kernels/neighbourhood/neighbourhood_kernels.h"
#include "engine/cpu/kernels/tiled_sampling.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <cstring>

namespace korvalith::engine {

// What every neighbourhood job's setup phase stores at kNeighbourSetupWord:
// whether its images fit, and the addressing of the image whose neighbours
// it reads (from that image's sizes and the job's clampBits).
struct NeighbourSetup {
    uint32_t fits;
    TileAddressing addressing;
};
static_assert(kNeighbourSetupWord * 4 + sizeof(NeighbourSetup) <= kImageJobParamWords * 4);

inline NeighbourSetup loadNeighbourSetup(const ImageJob& job, uint32_t word) {
    NeighbourSetup setup;
    std::memcpy(&setup, &job.params[word], sizeof setup);
    return setup;
}
inline void storeNeighbourSetup(ImageJob& job, uint32_t word, bool fits, const TiledImage& sampled) {
    const NeighbourSetup setup{fits ? 1u : 0u, makeTileAddressing(sampled.log2Width, sampled.log2Height, clampBits(job))};
    std::memcpy(&job.params[word], &setup, sizeof setup);
}

// The parts of one row pair: the strip's first column, the columns left of
// and right of the strip, and the rows y0 - 1, y0, y0 + 1 and y0 + 2, each
// wrapped or clamped. Pixel (x0 + i, y0 + j) is at column + i | rows[j + 1].
struct RowPairParts {
    uint32_t x0, y0;
    int32_t column, left, right;
    int32_t rows[4];
    uint32_t tileOffset; // pixel index of (x0, y0) in its tile
};

template <class Body> void forEachRowPair(const TileAddressing& at, uint32_t tileX, uint32_t tileY, Body body) {
    RowPairParts parts;
    for (uint32_t strip = 0; strip < 4; ++strip) {
        parts.x0 = tileX * 16 + strip * 4;
        parts.column = columnPart(int32_t(parts.x0));
        parts.left = previousColumn(at, parts.column);
        parts.right = nextColumn(at, parts.column | 3);
        for (uint32_t pair = 0; pair < 8; ++pair) {
            parts.y0 = tileY * 16 + pair * 2;
            const int32_t row = rowPart(int32_t(parts.y0), at.log2Width);
            parts.rows[0] = previousRow(at, row);
            parts.rows[1] = row;
            parts.rows[2] = nextRow(at, row);
            parts.rows[3] = nextRow(at, parts.rows[2]);
            parts.tileOffset = strip * 64 + pair * 8;
            body(parts);
        }
    }
}

inline const uint8_t* pixelBytes(const TiledImage& image, int32_t index, uint32_t pixelSize) {
    return static_cast<const uint8_t*>(image.pixels) + int64_t(index) * pixelSize;
}

// 16-bit pixels of a row pair as eight lanes, the upper row in lanes 0-3,
// and the same eight positions moved one pixel in each direction.
struct Q15Pair {
    __m128i centre, left, right, up, down;
};

inline uint16_t readQ15(const TiledImage& image, int32_t index) {
    uint16_t value;
    std::memcpy(&value, pixelBytes(image, index, 2), 2);
    return value;
}

inline Q15Pair readQ15Pair(const TiledImage& image, const RowPairParts& p) {
    Q15Pair pair;
    pair.centre = sse2::loadBytes(pixelBytes(image, p.column | p.rows[1], 2));
    pair.up = _mm_unpacklo_epi64(sse2::loadLow8(pixelBytes(image, p.column | p.rows[0], 2)), pair.centre);
    pair.down = _mm_unpacklo_epi64(_mm_srli_si128(pair.centre, 8), sse2::loadLow8(pixelBytes(image, p.column | p.rows[3], 2)));
    pair.left = _mm_insert_epi16(_mm_insert_epi16(_mm_slli_epi64(pair.centre, 16), readQ15(image, p.left | p.rows[1]), 0),
                                 readQ15(image, p.left | p.rows[2]), 4);
    pair.right = _mm_insert_epi16(_mm_insert_epi16(_mm_srli_epi64(pair.centre, 16), readQ15(image, p.right | p.rows[1]), 3),
                                  readQ15(image, p.right | p.rows[2]), 7);
    return pair;
}

// Signed 16-bit lanes 0-3 and 4-7 as two vectors of floats.
inline __m128 lowQ15Floats(__m128i v) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)); }
inline __m128 highQ15Floats(__m128i v) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)); }

// 32-bit pixels (L32F, Rgba8) of a row pair: one vector per row.
struct WordPair {
    __m128i centre[2], left[2], right[2], up[2], down[2];
};

inline WordPair readWordPair(const TiledImage& image, const RowPairParts& p) {
    WordPair pair;
    for (int j = 0; j < 2; ++j) {
        pair.centre[j] = sse2::loadBytes(pixelBytes(image, p.column | p.rows[j + 1], 4));
        uint32_t left, right;
        std::memcpy(&left, pixelBytes(image, p.left | p.rows[j + 1], 4), 4);
        std::memcpy(&right, pixelBytes(image, p.right | p.rows[j + 1], 4), 4);
        pair.left[j] = _mm_or_si128(_mm_slli_si128(pair.centre[j], 4), _mm_cvtsi32_si128(int(left)));
        pair.right[j] = _mm_or_si128(_mm_srli_si128(pair.centre[j], 4), _mm_slli_si128(_mm_cvtsi32_si128(int(right)), 12));
    }
    pair.up[0] = sse2::loadBytes(pixelBytes(image, p.column | p.rows[0], 4));
    pair.up[1] = pair.centre[0];
    pair.down[0] = pair.centre[1];
    pair.down[1] = sse2::loadBytes(pixelBytes(image, p.column | p.rows[3], 4));
    return pair;
}

// Four float channels of one pixel and its four neighbours.
struct Rgba32FNeighbours {
    __m128 centre, left, right, up, down;
};

inline __m128 readRgba32F(const TiledImage& image, int32_t index) {
    return _mm_loadu_ps(reinterpret_cast<const float*>(pixelBytes(image, index, 16)));
}

// Pixel (x0 + i, y0 + j) of a row pair with its neighbours.
inline Rgba32FNeighbours readRgba32FNeighbours(const TiledImage& image, const RowPairParts& p, int i, int j) {
    const int32_t row = p.rows[j + 1];
    return {readRgba32F(image, (p.column + i) | row), readRgba32F(image, i == 0 ? p.left | row : (p.column + i - 1) | row),
            readRgba32F(image, i == 3 ? p.right | row : (p.column + i + 1) | row),
            readRgba32F(image, (p.column + i) | p.rows[j]), readRgba32F(image, (p.column + i) | p.rows[j + 2])};
}

// The body of a kernel over one tile: the job, the addressing of the
// sampled input, the tile's position and the output tile's address.
using NeighbourTile = void (*)(const ImageJob&, const TileAddressing&, uint32_t, uint32_t, uint8_t*);

// The shared frame of the kernels: the setup phase stores whether the job
// fits and the addressing of the sampled input; a range call runs the tile
// body over its range, a tile call over its one tile (whose output may be a
// scratch tile of a fused chain); a job that does not fit writes zeros.
template <bool (*Fits)(const ImageJob&), NeighbourTile Tile, uint32_t SampledInput>
void neighbourKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) storeNeighbourSetup(job, kNeighbourSetupWord, Fits(job), *job.inputs[SampledInput]);
    const NeighbourSetup setup = loadNeighbourSetup(job, kNeighbourSetupWord);
    if (cursor->phase & TilePhase_Tile) {
        if (cursor->outputTile == nullptr) return;
        if (setup.fits == 0) return clearOutputTile(*cursor);
        return Tile(job, setup.addressing, cursor->tileX, cursor->tileY, cursor->outputTile);
    }
    if ((cursor->phase & TilePhase_Range) == 0 || job.output->pixels == nullptr) return;
    if (setup.fits == 0) return clearRange(*cursor);
    forEachRangeTile(*cursor, [&](uint32_t tx, uint32_t ty, uint8_t* out) { Tile(job, setup.addressing, tx, ty, out); });
}

} // namespace korvalith::engine
