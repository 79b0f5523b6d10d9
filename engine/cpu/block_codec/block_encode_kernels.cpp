// The encoder kernels: for each 16x16 tile of the call's range, its 16
// blocks, block rows top to bottom, blocks left to right, each written at
// its place in the block image. The tiled kernels find a block's four rows
// as the 64 contiguous bytes at tile + 256 bx + 64 by; the row-layout twins
// read four rows of the plain image at its pitch. Both encode a block by
// the same routine, so they write the same bytes from the same pixels.
#include "engine/cpu/block_codec/block_simd.h"

namespace korvalith::engine {

namespace {

using namespace block;

enum class SourceLayout { Tiled, Rows };
enum class Bc1Alpha { Opaque, PunchThrough };

template <SourceLayout Layout>
void loadSourceBlock(const uint8_t* pixels, uint32_t log2Width, uint32_t blockX, uint32_t blockY, BlockRows& rows) {
    const uint8_t* first;
    uint64_t pitch;
    if constexpr (Layout == SourceLayout::Tiled) {
        const uint64_t tile = (uint64_t(blockY >> 2) << (log2Width + 4)) + uint64_t(blockX >> 2) * 256;
        first = pixels + 4 * tile + 256 * (blockX & 3) + 64 * (blockY & 3);
        pitch = 16;
    } else {
        pitch = uint64_t(4) << log2Width;
        first = pixels + uint64_t(4 * blockY) * pitch + 16 * uint64_t(blockX);
    }
    for (uint32_t r = 0; r < 4; ++r) rows[r] = sse2::loadBytes(first + r * pitch);
}

// BC1 with one-bit alpha: blocks holding a pixel with alpha below 128 are
// written in three-colour mode with exchanged endpoints, those pixels at
// index 3 (transparent black).
ColorBlock punchThroughAlpha(const BlockRows& rows, const ColorBlock& opaque) {
    const uint32_t opaquePixels = uint32_t(_mm_movemask_epi8(channelBytes(rows, 3))); // bit i: alpha >= 128
    if (opaquePixels == 0xFFFF) return opaque;
    const __m128i first = _mm_shuffle_epi32(rows[0], 0);
    const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(rows[0], first), _mm_cmpeq_epi32(rows[1], first)),
                                       _mm_and_si128(_mm_cmpeq_epi32(rows[2], first), _mm_cmpeq_epi32(rows[3], first)));
    if (_mm_movemask_epi8(same) == 0xFFFF) return {0x0000, 0x0001, 0xFFFFFFFF};
    // Endpoints keep their colours across the exchange; both thirds become
    // the midpoint.
    constexpr uint32_t kExchanged[4] = {1, 0, 2, 2};
    ColorBlock result{opaque.c1, opaque.c0, 0};
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t index = (opaquePixels >> i) & 1 ? kExchanged[(opaque.indices >> (2 * i)) & 3] : 3;
        result.indices |= index << (2 * i);
    }
    return result;
}

template <uint32_t Code, Bc1Alpha Alpha> void encodeBlock(const BlockRows& rows, uint8_t* out) {
    if constexpr (Code == ImageFormat_BC1) {
        const ColorBlock colour = encodeColorBlock(rows);
        storeColorBlock(Alpha == Bc1Alpha::PunchThrough ? punchThroughAlpha(rows, colour) : colour, out);
    } else if constexpr (Code == ImageFormat_BC2) {
        const uint64_t alpha = explicitAlpha(rows);
        std::memcpy(out, &alpha, 8);
        storeColorBlock(encodeColorBlock(rows), out + 8);
    } else if constexpr (Code == ImageFormat_BC3) {
        storeInterpolatedBlock(encodeInterpolatedBlock(channelBytes(rows, 3)), out);
        storeColorBlock(encodeColorBlock(rows), out + 8);
    } else if constexpr (Code == ImageFormat_BC4) {
        storeInterpolatedBlock(encodeInterpolatedBlock(channelBytes(rows, 0)), out);
    } else {
        storeInterpolatedBlock(encodeInterpolatedBlock(channelBytes(rows, 0)), out);
        storeInterpolatedBlock(encodeInterpolatedBlock(channelBytes(rows, 1)), out + 8);
    }
}

template <uint32_t Code, SourceLayout Layout, Bc1Alpha Alpha = Bc1Alpha::Opaque>
void encodeKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Range) == 0) return;
    const ImageJob& job = *cursor->job;
    const TiledImage& source = *job.inputs[0];
    auto* blocks = static_cast<uint8_t*>(job.output->pixels);
    const auto* pixels = static_cast<const uint8_t*>(source.pixels);
    if (blocks == nullptr || pixels == nullptr) return;
    constexpr uint32_t kBlockBytes = blockBytesOf(Code);
    const uint64_t blocksPerRow = uint64_t(1) << (source.log2Width - 2);
    BlockRows rows;
    for (uint32_t ty = cursor->rangeY0; ty < cursor->rangeY1; ++ty) {
        for (uint32_t tx = cursor->rangeX0; tx < cursor->rangeX1; ++tx) {
            for (uint32_t by = 4 * ty; by < 4 * ty + 4; ++by) {
                uint8_t* out = blocks + (by * blocksPerRow + 4 * tx) * kBlockBytes;
                for (uint32_t bx = 4 * tx; bx < 4 * tx + 4; ++bx, out += kBlockBytes) {
                    loadSourceBlock<Layout>(pixels, source.log2Width, bx, by, rows);
                    encodeBlock<Code, Alpha>(rows, out);
                }
            }
        }
    }
}

} // namespace

void encodeBc1Kernel(TileCursor* cursor) { encodeKernel<ImageFormat_BC1, SourceLayout::Tiled>(cursor); }
void encodeBc2Kernel(TileCursor* cursor) { encodeKernel<ImageFormat_BC2, SourceLayout::Tiled>(cursor); }
void encodeBc3Kernel(TileCursor* cursor) { encodeKernel<ImageFormat_BC3, SourceLayout::Tiled>(cursor); }
void encodeBc4Kernel(TileCursor* cursor) { encodeKernel<ImageFormat_BC4, SourceLayout::Tiled>(cursor); }
void encodeBc5Kernel(TileCursor* cursor) { encodeKernel<ImageFormat_BC5, SourceLayout::Tiled>(cursor); }

void encodeBc1LinearKernel(TileCursor* cursor) { encodeKernel<ImageFormat_BC1, SourceLayout::Rows>(cursor); }
void encodeBc1AlphaLinearKernel(TileCursor* cursor) {
    encodeKernel<ImageFormat_BC1, SourceLayout::Rows, Bc1Alpha::PunchThrough>(cursor);
}
void encodeBc2LinearKernel(TileCursor* cursor) { encodeKernel<ImageFormat_BC2, SourceLayout::Rows>(cursor); }
void encodeBc3LinearKernel(TileCursor* cursor) { encodeKernel<ImageFormat_BC3, SourceLayout::Rows>(cursor); }
void encodeBc4LinearKernel(TileCursor* cursor) { encodeKernel<ImageFormat_BC4, SourceLayout::Rows>(cursor); }
void encodeBc5LinearKernel(TileCursor* cursor) { encodeKernel<ImageFormat_BC5, SourceLayout::Rows>(cursor); }

} // namespace korvalith::engine
