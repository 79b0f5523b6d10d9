// What the neighbourhood and sampling kernels (emboss, normal map, sharpen,
// warps, slope blur, axis lookup, distance field) share around their
// arithmetic: the check, made once in the setup phase, that a job's images
// are what the kernel reads and writes; the walk of a range call over its
// tiles; and the tiles a job writes when its images do not fit (zeros, so
// that no stale memory reaches a result).
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/kernels/colour/point_tiles.h"

#include <cstdint>
#include <cstring>

namespace korvalith::engine {

// A tiled image of this format code and these log2 sizes, at least one
// tile (16 pixels) on each side. The shared empty image never is one.
inline bool isTiledImage(const TiledImage& image, uint32_t code, uint32_t log2Width, uint32_t log2Height) {
    return formatCode(image.format) == code && !isLinear(image.format) && image.log2Width == log2Width &&
           image.log2Height == log2Height && log2Width >= 4 && log2Height >= 4;
}
// The same at the output's size.
inline bool isOutputSized(const ImageJob& job, const TiledImage& image, uint32_t code) {
    return isTiledImage(image, code, job.output->log2Width, job.output->log2Height);
}
// A tiled image of this code of any size from 16 to 16384 pixels a side.
inline bool isTiledImage(const TiledImage& image, uint32_t code) {
    return formatCode(image.format) == code && !isLinear(image.format) && image.log2Width >= 4 &&
           image.log2Height >= 4 && image.log2Width <= 14 && image.log2Height <= 14;
}

inline uint8_t* outputTileAt(const ImageJob& job, uint32_t tileX, uint32_t tileY) {
    const TiledImage& output = *job.output;
    return static_cast<uint8_t*>(output.pixels) + tileByteOffset(output, output.log2Width, tileX, tileY);
}

// Range kernels: body(tileX, tileY, tile address) for every tile of the
// call's range, tile rows top to bottom, tiles left to right.
template <class Body> void forEachRangeTile(const TileCursor& cursor, Body body) {
    const ImageJob& job = *cursor.job;
    for (uint32_t ty = cursor.rangeY0; ty < cursor.rangeY1; ++ty)
        for (uint32_t tx = cursor.rangeX0; tx < cursor.rangeX1; ++tx) body(tx, ty, outputTileAt(job, tx, ty));
}

// A job that does not fit writes zeros: a tile call over its output tile
// (clearOutputTile: the image's, or a scratch tile of a fused chain), a
// range call over every tile of its range. Nothing is written when the
// output has no pixels or is not a tiled image of at least one tile.
inline void clearRange(const TileCursor& cursor) {
    const TiledImage& output = *cursor.job->output;
    if (output.pixels == nullptr || isLinear(output.format) || output.log2Width < 4 || output.log2Height < 4 ||
        formatCode(output.format) > ImageFormat_Rgba32F)
        return;
    forEachRangeTile(cursor, [&](uint32_t, uint32_t, uint8_t* tile) { std::memset(tile, 0, tileByteSize(output)); });
}

} // namespace korvalith::engine
