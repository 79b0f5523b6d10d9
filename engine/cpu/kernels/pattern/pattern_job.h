// The parameter words of a kind 12 job as the pattern kernels read them,
// and the walk over a record's columns that every kernel of the kind
// shares: the record's box clipped to the job's column band, visited in
// blocks of four columns (column part of the tiled pixel index, wrapped by
// a mask) and rows (row part, likewise).
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/kernels/pattern/pattern_kernels.h"
#include "engine/cpu/kernels/tile_order.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvalith::engine::pattern {

struct PatternJob {
    const PatternSplatRecord* first;
    const PatternSplatRecord* end;
    int32_t columnBegin;
    int32_t columnEnd;
    uint32_t word6; // shape, or the level count of an image job
    uint32_t variant;
    TiledImage* const* levels;
    TiledImage* output;
};

template <typename T> T jobPointer(const ImageJob& job, uint32_t word) {
    uint64_t address;
    std::memcpy(&address, job.params + word, sizeof(address));
    return reinterpret_cast<T>(address);
}

inline PatternJob readPatternJob(const TileCursor& cursor) {
    const ImageJob& job = *cursor.job;
    PatternJob view{};
    view.first = jobPointer<const PatternSplatRecord*>(job, PatternJobWord_FirstRecord);
    view.end = jobPointer<const PatternSplatRecord*>(job, PatternJobWord_EndRecord);
    view.columnBegin = int32_t(job.params[PatternJobWord_ColumnBegin]);
    view.columnEnd = int32_t(job.params[PatternJobWord_ColumnEnd]);
    view.word6 = job.params[PatternJobWord_Shape];
    view.variant = job.params[PatternJobWord_Variant];
    view.levels = jobPointer<TiledImage* const*>(job, PatternJobWord_Levels);
    view.output = job.output;
    return view;
}

// The columns of a record inside the band, or an empty range (first > last).
struct ColumnSpan {
    int32_t first;
    int32_t last;
};
inline ColumnSpan columnsInBand(const PatternSplatRecord& record, const PatternJob& job) {
    if (record.x0 > job.columnEnd - 1 || record.x1 < job.columnBegin) return {1, 0};
    return {std::max(record.x0, job.columnBegin), std::min(record.x1, job.columnEnd - 1)};
}

// A job the kernels can run: pixels, a list that does not run backwards,
// a band that lies in one 16-column tile column run.
inline bool patternJobRuns(const PatternJob& job) {
    return job.output != nullptr && job.output->pixels != nullptr && job.first != nullptr && job.first < job.end &&
           job.columnBegin < job.columnEnd && (job.columnBegin & 3) == 0;
}

// Tiled index parts of a wrapping walk over the output: index = x part |
// y part, each kept reduced by its mask; adding columnStep moves four
// columns, rowStep one row and rowPairStep two (filling the bits between so
// that the carry crosses them), each followed by the mask.
struct IndexWalk {
    uint32_t xMask;
    uint32_t yMask;
    uint32_t columnStep;
    uint32_t rowStep;
    uint32_t rowPairStep;
    uint32_t log2Width;

    uint32_t columnPart(int32_t x) const { return encodeTileX(uint32_t(x)) & xMask; }
    uint32_t rowPart(int32_t y) const { return encodeTileY(uint32_t(y), log2Width) & yMask; }
};

inline IndexWalk indexWalk(const TiledImage& image) {
    const TileWalker walker = makeTileWalker(image.log2Width, image.log2Height, 0);
    return {walker.xMask, walker.yMask, encodeTileX(4), walker.yPlusOne, walker.yPlusOne + 4, image.log2Width};
}

} // namespace korvalith::engine::pattern
