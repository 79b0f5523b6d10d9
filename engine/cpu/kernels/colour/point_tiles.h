// What the colour point kernels (kinds 7, 8, 9, 10, 14 and 28) share around
// their arithmetic: the images a job must have for a kernel to read and
// write whole tiles, checked once in the setup phase, and the tile the
// kernel leaves when they do not fit. Output pixel i of a tile comes from
// pixel i of each input tile, so the kernels walk a tile as one run of 256
// pixels.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>
#include <cstring>

namespace korvalith::engine {

constexpr uint32_t kTilePixels = 256;

// Set by the setup phase: the job's images fit the kernel (1) or not (0).
constexpr uint32_t kPointJobFitsWord = kImageJobParamWords - 1;

// A tiled image of this format code and of the output's size: the cursor's
// tile addresses of it then name the output's tile position.
inline bool matchesOutputTiles(const ImageJob& job, const TiledImage& image, uint32_t code) {
    return formatCode(image.format) == code && !isLinear(image.format) && image.log2Width == job.output->log2Width &&
           image.log2Height == job.output->log2Height;
}

// The tiled output has the given format code and input 1 the given code at
// its size (a missing input, the shared empty image, never fits).
inline bool pointJobFits(const ImageJob& job, uint32_t inputCode, uint32_t outputCode) {
    return formatCode(job.output->format) == outputCode && !isLinear(job.output->format) &&
           matchesOutputTiles(job, *job.inputs[0], inputCode);
}

// The pixel memory of a table or parameter image holding at least `bytes`,
// else null.
inline const uint8_t* imageMemory(const TiledImage& image, uint64_t bytes) {
    if (image.pixels == nullptr || formatCode(image.format) > ImageFormat_Rgba32F || imageByteSize(image) < bytes)
        return nullptr;
    return static_cast<const uint8_t*>(image.pixels);
}

// A job that does not fit writes zeros over its output tiles, so no stale
// memory reaches a result.
inline void clearOutputTile(const TileCursor& cursor) {
    if (cursor.outputTile != nullptr) std::memset(cursor.outputTile, 0, tileByteSize(*cursor.job->output));
}

// The tile call's shared prologue: records the fit in the setup phase; in
// a tile call answers whether to compute the tile, having cleared it when
// the job does not fit or an input tile is missing.
template <class Fits> bool beginPointTile(TileCursor* cursor, Fits fits) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) job.params[kPointJobFitsWord] = fits(job) ? 1 : 0;
    if ((cursor->phase & TilePhase_Tile) == 0) return false;
    if (job.params[kPointJobFitsWord] == 1 && cursor->outputTile != nullptr && cursor->inputTiles[0] != nullptr)
        return true;
    clearOutputTile(*cursor);
    return false;
}

} // namespace korvalith::engine
