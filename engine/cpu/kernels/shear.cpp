// shearKernel and shearDiagonalKernel (kind 25): every row of the source
// shifted sideways by an amount that grows with the row index, wrapping on
// both axes. Plain: dst(X, Y) = L(Y, X + s Y / 65536); transposed:
// dst(X, Y) = L(X, Y + s X / 65536), source rows becoming output columns;
// L is the format's interpolated read along a row (line_samples.h). The
// diagonal kernels move whole pixels, one column per row either way.
//
// Positions are exact 64-bit 16.16 values, s x row included, so a shear of
// any size never overflows; the column wraps modulo the source width.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/blur_kernels.h"
#include "engine/cpu/kernels/line_samples.h"

namespace korvalith::engine {

namespace {

// Byte offset of row `row` of strip `strip` inside an output tile.
template <typename Format> uint32_t tileRowOffset(uint32_t strip, uint32_t row) {
    return (strip * 64 + row * 4) * Format::kPixelBytes;
}

template <typename Format>
typename Format::Samples readLine(const LineSource& source, uint32_t row, int64_t position) {
    const LinePosition at = linePosition(position);
    return Format::lerp(source.pixels, fiveColumns(source, row & (source.height - 1), at.column, false), at.fraction);
}

template <typename Format> void shearTilePlain(const TileCursor& cursor, const LineSource& source, int32_t shift) {
    const int64_t x0 = 16 * int64_t(cursor.tileX), y0 = 16 * int64_t(cursor.tileY);
    for (uint32_t strip = 0; strip < 4; ++strip) {
        for (uint32_t row = 0; row < 16; ++row) {
            const int64_t y = y0 + row;
            const int64_t position = (x0 + 4 * strip) * 65536 + y * shift;
            Format::store4(cursor.outputTile + tileRowOffset<Format>(strip, row),
                           readLine<Format>(source, uint32_t(y), position));
        }
    }
}

// Four source rows at a time give a 4 x 4 block of the output: source row
// X0 + c, positions Y .. Y + 3, is output column X0 + c, rows Y .. Y + 3.
template <typename Format>
void shearTileTransposed(const TileCursor& cursor, const LineSource& source, int32_t shift) {
    const int64_t x0 = 16 * int64_t(cursor.tileX), y0 = 16 * int64_t(cursor.tileY);
    for (uint32_t strip = 0; strip < 4; ++strip) {
        for (uint32_t block = 0; block < 4; ++block) {
            typename Format::Samples rows[4];
            for (uint32_t c = 0; c < 4; ++c) {
                const int64_t sourceRow = x0 + 4 * strip + c;
                rows[c] = readLine<Format>(source, uint32_t(sourceRow), (y0 + 4 * block) * 65536 + sourceRow * shift);
            }
            Format::transpose4x4(rows);
            for (uint32_t r = 0; r < 4; ++r)
                Format::store4(cursor.outputTile + tileRowOffset<Format>(strip, 4 * block + r), rows[r]);
        }
    }
}

template <typename Format> void shearKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Tile) == 0 || cursor->outputTile == nullptr) return;
    const ImageJob& job = *cursor->job;
    if (job.inputs[0]->pixels == nullptr) return;
    const LineSource source = lineSourceOf(*job.inputs[0]);
    const auto shift = int32_t(job.params[ShearWord_Shift]);
    if (job.params[ShearWord_Transposed] != 0) shearTileTransposed<Format>(*cursor, source, shift);
    else shearTilePlain<Format>(*cursor, source, shift);
}

// dst(x, y) = src((x + y) mod W, y) with word 0 set, src((x - y) mod W, y)
// without: copies of whole pixels, gathered by their wrapped columns.
template <typename Format> void shearDiagonalKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Tile) == 0 || cursor->outputTile == nullptr) return;
    const ImageJob& job = *cursor->job;
    if (job.inputs[0]->pixels == nullptr) return;
    const LineSource source = lineSourceOf(*job.inputs[0]);
    const int64_t direction = job.params[ShearWord_Shift] != 0 ? 1 : -1;
    const int64_t x0 = 16 * int64_t(cursor->tileX), y0 = 16 * int64_t(cursor->tileY);
    for (uint32_t strip = 0; strip < 4; ++strip) {
        for (uint32_t row = 0; row < 16; ++row) {
            const int64_t y = y0 + row;
            const FiveColumns five =
                fiveColumns(source, uint32_t(y) & (source.height - 1), x0 + 4 * strip + direction * y, false);
            Format::store4(cursor->outputTile + tileRowOffset<Format>(strip, row),
                           Format::gather4(source.pixels, five.index));
        }
    }
}

// The diagonal shear copies whole pixels: its grey form must not pass the
// 15-bit clamp the interpolating store applies.
struct L16Copy : L16Line {
    static void store4(uint8_t* out, Samples samples) { sse2::storeLow8(out, samples); }
};

} // namespace

void shearKernelL16(TileCursor* cursor) { shearKernel<L16Line>(cursor); }
void shearKernelL32F(TileCursor* cursor) { shearKernel<L32FLine>(cursor); }
void shearKernelRgba8(TileCursor* cursor) { shearKernel<Rgba8Line>(cursor); }
void shearKernelRgba32F(TileCursor* cursor) { shearKernel<Rgba32FLine>(cursor); }
void shearDiagonalKernelL16(TileCursor* cursor) { shearDiagonalKernel<L16Copy>(cursor); }
void shearDiagonalKernelL32F(TileCursor* cursor) { shearDiagonalKernel<L32FLine>(cursor); }

void registerShearKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Shear, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_Shear, kShearKernels & 0xFF,
                        {shearKernelL16, shearKernelL32F, shearKernelRgba8, shearKernelRgba32F});
    setImageKernel(ImageKernelKind_Shear, (kShearDiagonalKernels & 0xFF) + 0, shearDiagonalKernelL16);
    setImageKernel(ImageKernelKind_Shear, (kShearDiagonalKernels & 0xFF) + 1, shearDiagonalKernelL32F);
    // Measured (bench_tile_costs, one worker, 256 x 256): a shear tile costs
    // about 2.2, 2.1, 3.2 and 2.4 cast tiles (L16, L32F, Rgba8, Rgba32F), a
    // diagonal shear tile 1.7 (both formats).
    setImageKernelGroupTileCosts(ImageKernelKind_Shear, kShearKernels & 0xFF, {2, 2, 3, 2});
    setImageKernelTileCost(kShearDiagonalKernels, 2, 2);
}

} // namespace korvalith::engine
