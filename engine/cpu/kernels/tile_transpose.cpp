// Whole-pixel moves, one 16x16 output tile per call: transpose (swap the
// axes), tile copy (fusable: the input tile may be a chain's scratch tile)
// and whole-tile shift with wrap-around. Results are bit-exact copies.
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

namespace korvalith::engine {

namespace {

using namespace sse2;

template <uint32_t PixelBytes> uint32_t stripRowOffset(uint32_t strip, uint32_t row) {
    return (strip * 64 + row * 4) * PixelBytes;
}

// Output strip k, rows 4j..4j+3 = the transpose of input strip j, rows
// 4k..4k+3 (output pixel (x, y) = input pixel (y, x) inside the tile).
void transposeBlock4Bytes(uint8_t* destination, const uint8_t* source) {
    const __m128i r0 = loadBytes(source), r1 = loadBytes(source + 16);
    const __m128i r2 = loadBytes(source + 32), r3 = loadBytes(source + 48);
    const __m128i low01 = _mm_unpacklo_epi32(r0, r1), low23 = _mm_unpacklo_epi32(r2, r3);
    const __m128i high01 = _mm_unpackhi_epi32(r0, r1), high23 = _mm_unpackhi_epi32(r2, r3);
    storeBytes(destination, _mm_unpacklo_epi64(low01, low23));
    storeBytes(destination + 16, _mm_unpackhi_epi64(low01, low23));
    storeBytes(destination + 32, _mm_unpacklo_epi64(high01, high23));
    storeBytes(destination + 48, _mm_unpackhi_epi64(high01, high23));
}

// Two rows of four 16-bit pixels per vector; the block is two vectors.
void transposeBlock2Bytes(uint8_t* destination, const uint8_t* source) {
    const __m128i rows01 = loadBytes(source), rows23 = loadBytes(source + 16);
    const __m128i columns01 = _mm_unpacklo_epi16(rows01, _mm_srli_si128(rows01, 8));
    const __m128i columns23 = _mm_unpacklo_epi16(rows23, _mm_srli_si128(rows23, 8));
    storeBytes(destination, _mm_unpacklo_epi32(columns01, columns23));
    storeBytes(destination + 16, _mm_unpackhi_epi32(columns01, columns23));
}

// Each pixel is one vector: moved pixel by pixel.
void transposeBlock16Bytes(uint8_t* destination, const uint8_t* source) {
    for (uint32_t row = 0; row < 4; ++row)
        for (uint32_t column = 0; column < 4; ++column)
            storeBytes(destination + (column * 4 + row) * 16, loadBytes(source + (row * 4 + column) * 16));
}

template <uint32_t PixelBytes> void transposeKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Tile) == 0 || cursor->outputTile == nullptr) return;
    const TiledImage& input = *cursor->job->inputs[0];
    if (input.pixels == nullptr) return;
    // Input tile (column ty, row tx); the input's width is the output's
    // height. Tile coordinates wrap so that a mismatched input is still read
    // inside its pixels.
    const uint32_t column = cursor->tileY & ((1u << log2TilesX(input)) - 1);
    const uint32_t row = cursor->tileX & ((1u << log2TilesY(input)) - 1);
    const uint8_t* inputTile = static_cast<const uint8_t*>(input.pixels) +
                               ((uint64_t(row) << (input.log2Width + 4)) + uint64_t(column) * 256) * PixelBytes;
    for (uint32_t k = 0; k < 4; ++k) {
        for (uint32_t j = 0; j < 4; ++j) {
            uint8_t* destination = cursor->outputTile + stripRowOffset<PixelBytes>(k, 4 * j);
            const uint8_t* source = inputTile + stripRowOffset<PixelBytes>(j, 4 * k);
            if constexpr (PixelBytes == 2) transposeBlock2Bytes(destination, source);
            else if constexpr (PixelBytes == 4) transposeBlock4Bytes(destination, source);
            else transposeBlock16Bytes(destination, source);
        }
    }
}

template <uint32_t PixelBytes> void copyWholeTile(uint8_t* destination, const uint8_t* source) {
    for (uint32_t offset = 0; offset < 256 * PixelBytes; offset += 64) {
        const __m128i a = loadBytes(source + offset), b = loadBytes(source + offset + 16);
        const __m128i c = loadBytes(source + offset + 32), d = loadBytes(source + offset + 48);
        storeBytes(destination + offset, a);
        storeBytes(destination + offset + 16, b);
        storeBytes(destination + offset + 32, c);
        storeBytes(destination + offset + 48, d);
    }
}

template <uint32_t PixelBytes> void copyTileKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Tile) == 0 || cursor->outputTile == nullptr || cursor->inputTiles[0] == nullptr)
        return;
    copyWholeTile<PixelBytes>(cursor->outputTile, cursor->inputTiles[0]);
}

// Output tile (tx, ty) = input 1's tile at ((16 tx + word 0) mod width,
// (16 ty + word 1) mod height). The offsets are whole tiles; any lower bits
// are dropped so that the copy is always one whole source tile.
template <uint32_t PixelBytes> void shiftTilesKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Tile) == 0 || cursor->outputTile == nullptr) return;
    const ImageJob& job = *cursor->job;
    const TiledImage& input = *job.inputs[0];
    if (input.pixels == nullptr) return;
    const TileWalker walker = makeTileWalker(input.log2Width, input.log2Height, 0);
    const uint32_t x = (16 * cursor->tileX + job.params[kShiftOffsetXWord]) & ~15u;
    const uint32_t y = (16 * cursor->tileY + job.params[kShiftOffsetYWord]) & ~15u;
    copyWholeTile<PixelBytes>(cursor->outputTile, static_cast<const uint8_t*>(input.pixels) +
                                                      uint64_t(walkerPixelIndex(walker, x, y)) * PixelBytes);
}

} // namespace

void transposeKernelL16(TileCursor* cursor) { transposeKernel<2>(cursor); }
void transposeKernelL32F(TileCursor* cursor) { transposeKernel<4>(cursor); }
void transposeKernelRgba8(TileCursor* cursor) { transposeKernel<4>(cursor); }
void transposeKernelRgba32F(TileCursor* cursor) { transposeKernel<16>(cursor); }
void copyTileKernelL16(TileCursor* cursor) { copyTileKernel<2>(cursor); }
void copyTileKernelL32F(TileCursor* cursor) { copyTileKernel<4>(cursor); }
void copyTileKernelRgba8(TileCursor* cursor) { copyTileKernel<4>(cursor); }
void copyTileKernelRgba32F(TileCursor* cursor) { copyTileKernel<16>(cursor); }
void shiftTilesKernelL16(TileCursor* cursor) { shiftTilesKernel<2>(cursor); }
void shiftTilesKernelL32F(TileCursor* cursor) { shiftTilesKernel<4>(cursor); }
void shiftTilesKernelRgba8(TileCursor* cursor) { shiftTilesKernel<4>(cursor); }
void shiftTilesKernelRgba32F(TileCursor* cursor) { shiftTilesKernel<16>(cursor); }

} // namespace korvalith::engine
