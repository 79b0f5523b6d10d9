// Kind 6 kernels: the layout kernels (linear <-> tiled, whole-image, phase 2)
// and the tile-wise format conversion, plus the kind's table filler.
#include "engine/core/fresh_pages.h"
#include "engine/core/image_job.h"
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/streamed_tile.h"
#include "engine/cpu/pixel_convert.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

namespace korvalith::engine {

namespace {

using namespace sse2;

enum class Layout { ToTiled, ToLinear };

// One strip row of 4 pixels between the two layouts. L16 pixels change
// range: 15-bit in tiled images, full range in linear ones.
template <uint32_t PixelBytes, Layout To>
void moveStripRow(uint8_t* destination, const uint8_t* source) {
    if constexpr (PixelBytes == 2) {
        const __m128i value = loadLow8(source);
        storeLow8(destination, To == Layout::ToTiled
                                   ? _mm_srli_epi16(value, 1)
                                   : _mm_add_epi16(_mm_slli_epi16(value, 1), _mm_srli_epi16(value, 14)));
    } else {
        for (uint32_t offset = 0; offset < 4 * PixelBytes; offset += 16)
            storeBytes(destination + offset, loadBytes(source + offset));
    }
}

// Tile (c, r) of the tiled image holds the 16x16 pixels at (16 c, 16 r) of
// the linear one (row stride = the image width), in tile order.
template <uint32_t PixelBytes, Layout To> void layoutKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Range) == 0) return;
    const ImageJob& job = *cursor->job;
    const TiledImage& output = *job.output;
    const TiledImage& input = *job.inputs[0];
    if (output.pixels == nullptr || input.pixels == nullptr) return;
    uint8_t* tiled = static_cast<uint8_t*>(To == Layout::ToTiled ? output.pixels : input.pixels);
    uint8_t* linear = static_cast<uint8_t*>(To == Layout::ToTiled ? input.pixels : output.pixels);
    const uint32_t log2Width = output.log2Width;
    const uint64_t rowBytes = uint64_t(PixelBytes) << log2Width;
    // A linear output is often the host's buffer, fresh from its allocator:
    // a band of whole rows is this worker's alone, so its pages are mapped
    // here at once rather than by a fault on each first store.
    if (To == Layout::ToLinear && cursor->rangeX0 == 0 && cursor->rangeX1 == 1u << log2TilesX(output))
        prefaultForWriting(linear + uint64_t(cursor->rangeY0) * 16 * rowBytes,
                           uint64_t(cursor->rangeY1 - cursor->rangeY0) * 16 * rowBytes);
    for (uint32_t tileRow = cursor->rangeY0; tileRow < cursor->rangeY1; ++tileRow) {
        for (uint32_t tileColumn = cursor->rangeX0; tileColumn < cursor->rangeX1; ++tileColumn) {
            uint8_t* tile = tiled + ((uint64_t(tileRow) << (log2Width + 4)) + uint64_t(tileColumn) * 256) * PixelBytes;
            uint8_t* block = linear + uint64_t(tileRow) * 16 * rowBytes + uint64_t(tileColumn) * 16 * PixelBytes;
            for (uint32_t y = 0; y < 16; ++y) {
                for (uint32_t strip = 0; strip < 4; ++strip) {
                    uint8_t* tiledRow = tile + (strip * 64 + y * 4) * PixelBytes;
                    uint8_t* linearRow = block + y * rowBytes + strip * 4 * PixelBytes;
                    if constexpr (To == Layout::ToTiled) moveStripRow<PixelBytes, To>(tiledRow, linearRow);
                    else moveStripRow<PixelBytes, To>(linearRow, tiledRow);
                }
            }
        }
    }
}

} // namespace

void tileLayoutKernelL16(TileCursor* cursor) { layoutKernel<2, Layout::ToTiled>(cursor); }
void tileLayoutKernelL32F(TileCursor* cursor) { layoutKernel<4, Layout::ToTiled>(cursor); }
void tileLayoutKernelRgba8(TileCursor* cursor) { layoutKernel<4, Layout::ToTiled>(cursor); }
void tileLayoutKernelRgba32F(TileCursor* cursor) { layoutKernel<16, Layout::ToTiled>(cursor); }
void linearLayoutKernelL16(TileCursor* cursor) { layoutKernel<2, Layout::ToLinear>(cursor); }
void linearLayoutKernelL32F(TileCursor* cursor) { layoutKernel<4, Layout::ToLinear>(cursor); }
void linearLayoutKernelRgba8(TileCursor* cursor) { layoutKernel<4, Layout::ToLinear>(cursor); }
void linearLayoutKernelRgba32F(TileCursor* cursor) { layoutKernel<16, Layout::ToLinear>(cursor); }

// Run k of the output (its tile (c, r) with k = r x tiles per row + c) comes
// from run k of input 1. A run past the end of a smaller input is skipped.
void convertFormatKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Tile) == 0 || cursor->outputTile == nullptr) return;
    const ImageJob& job = *cursor->job;
    const TiledImage& input = *job.inputs[0];
    if (input.pixels == nullptr || formatCode(input.format) > ImageFormat_Rgba32F) return;
    const uint64_t run = (uint64_t(cursor->tileY) << log2TilesX(*job.output)) + cursor->tileX;
    const uint64_t runBytes = uint64_t(kPixelRunLength) << log2BitsPerPixel(input.format) >> 3;
    if ((run + 1) * runBytes > imageByteSize(input)) return;
    const uint8_t* source = static_cast<const uint8_t*>(input.pixels) + run * runBytes;
    const uint32_t sourceLinear = isLinear(input.format) ? 1 : 0;
    // A pair without a conversion leaves the run as it was.
    if (!convertsFormat(input.format, job.output->format)) return;
    // Nothing is fetched ahead: a band's runs follow one another in memory
    // and the processor's stream prefetch follows them by itself; fetching
    // the next run as a run starts only competed with it (4096 x 4096 RGBA8
    // to RGBA16F on one worker: 1.69-1.80 x its bound with the fetch,
    // 1.53-1.59 without; RGBA32F to RGBA8 and to RGBA16F likewise faster;
    // bench_bandwidth).
    // Nothing reads the converted run back, so a streamed output tile is
    // written straight to memory.
    const PixelRunConverter converter = streamsOutputTile(*cursor)
                                            ? streamingPixelRunConverter(input.format, job.output->format)
                                            : pixelRunConverter(input.format, job.output->format);
    converter(cursor->outputTile, source, sourceLinear);
}

void registerConvertKernels(uint32_t features) {
    // Each slot is written once with its final kernel: other contexts may be
    // creating jobs from the table meanwhile.
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Convert, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_Convert, 0,
                        {tileLayoutKernelL16, tileLayoutKernelL32F, tileLayoutKernelRgba8, tileLayoutKernelRgba32F});
    setImageKernelGroup(ImageKernelKind_Convert, 4,
                        {linearLayoutKernelL16, linearLayoutKernelL32F, linearLayoutKernelRgba8,
                         linearLayoutKernelRgba32F});
    setImageKernel(ImageKernelKind_Convert, 8, convertFormatKernel);
    // Measured (bench_tile_costs, one worker, 256 x 256): a layout tile costs
    // 0.2 to 0.3 cast tiles, in Rgba32F about 1.6 into tiles and 1.4 out.
    setImageKernelTileCost(kTileLayoutKernels + FormatVariant_Rgba32F, 1, 2);
}

} // namespace korvalith::engine
