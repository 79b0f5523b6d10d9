// The decoder kernels: for each 16x16 tile of the call's range, the 16
// blocks that cover it, each into its 64 contiguous bytes of the tiled
// RGBA8 output (tile + 256 bx + 64 by, four rows of four pixels).
//
// Colour blocks decode as this engine defines them: in four-colour mode
// (c0 > c1) the thirds come from a chain of rounded halvings of the
// channel difference; otherwise the third colour is the rounded mean and
// the fourth transparent black, also in the colour half of BC2 and BC3,
// where it overrides the alpha field.
#include "engine/cpu/block_codec/block_simd.h"

namespace korvalith::engine {

namespace {

using namespace block;

uint32_t expandEndpoint(uint16_t code) {
    const uint32_t r = code >> 11, g = (code >> 5) & 63, b = code & 31;
    return ((r << 3) | (r >> 2)) | ((g << 2) | (g >> 4)) << 8 | ((b << 3) | (b >> 2)) << 16 | 0xFF000000u;
}

// The four palette colours of a colour block as RGBA8 words.
void colorPalette(uint16_t c0, uint16_t c1, uint32_t (&palette)[4]) {
    const __m128i x0 = _mm_cvtsi32_si128(int32_t(expandEndpoint(c0)));
    const __m128i x1 = _mm_cvtsi32_si128(int32_t(expandEndpoint(c1)));
    __m128i third, twoThirds;
    if (c0 > c1) {
        // M about 2/3 of |x0 - x1|: avg(L, avg(avg(L, avg(avg(L, 0), 0)), 0)).
        const __m128i zero = _mm_setzero_si128();
        const __m128i above = _mm_subs_epu8(x0, x1), below = _mm_subs_epu8(x1, x0);
        const __m128i span = _mm_or_si128(above, below);
        const __m128i m = _mm_avg_epu8(
            span, _mm_avg_epu8(_mm_avg_epu8(span, _mm_avg_epu8(_mm_avg_epu8(span, zero), zero)), zero));
        // Where x0 > x1 the third colour lies M above x1, else M below (M is
        // 0 where they are equal); the fourth lies M from x0 toward x1.
        const __m128i x0Greater = _mm_xor_si128(_mm_cmpeq_epi8(above, zero), _mm_set1_epi8(-1));
        third = sse2::selectBits(x0Greater, _mm_add_epi8(x1, m), _mm_sub_epi8(x1, m));
        twoThirds = sse2::selectBits(x0Greater, _mm_sub_epi8(x0, m), _mm_add_epi8(x0, m));
    } else {
        third = _mm_avg_epu8(x0, x1);
        twoThirds = _mm_setzero_si128();
    }
    const __m128i words = _mm_unpacklo_epi64(_mm_unpacklo_epi32(x0, x1), _mm_unpacklo_epi32(third, twoThirds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(palette), words);
}

// Pixel words of a colour block; transparent: bit i for pixels at the
// transparent black of a three-colour block.
void decodeColorBlock(const uint8_t* block, uint32_t (&pixels)[16], uint32_t& transparent) {
    const ColorBlock colour = loadColorBlock(block);
    uint32_t palette[4];
    colorPalette(colour.c0, colour.c1, palette);
    transparent = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t index = (colour.indices >> (2 * i)) & 3;
        pixels[i] = palette[index];
        if (index == 3 && colour.c0 <= colour.c1) transparent |= 1u << i;
    }
}

// a0 + (k - 1)(a1 - a0) / n, truncated toward zero: n = 7 when a0 > a1,
// else 5 with indices 6 and 7 giving 0 and 255.
void interpolatedPalette(uint32_t a0, uint32_t a1, uint8_t (&palette)[8]) {
    const int32_t first = int32_t(a0), last = int32_t(a1);
    const int32_t steps = a0 > a1 ? 7 : 5;
    palette[0] = uint8_t(a0);
    palette[1] = uint8_t(a1);
    for (int32_t k = 2; k < 8; ++k) palette[k] = uint8_t(first + (k - 1) * (last - first) / steps);
    if (steps == 5) {
        palette[6] = 0;
        palette[7] = 255;
    }
}

void decodeInterpolatedBlock(const uint8_t* block, uint8_t (&values)[16]) {
    uint64_t word;
    std::memcpy(&word, block, 8);
    uint8_t palette[8];
    interpolatedPalette(block[0], block[1], palette);
    for (uint32_t i = 0; i < 16; ++i) values[i] = palette[(word >> (16 + 3 * i)) & 7];
}

template <uint32_t Code> void decodeBlock(const uint8_t* block, uint32_t (&pixels)[16]) {
    uint32_t transparent = 0;
    uint8_t first[16], second[16];
    if constexpr (Code == ImageFormat_BC1) {
        decodeColorBlock(block, pixels, transparent);
    } else if constexpr (Code == ImageFormat_BC2 || Code == ImageFormat_BC3) {
        decodeColorBlock(block + 8, pixels, transparent);
        if constexpr (Code == ImageFormat_BC2) {
            for (uint32_t i = 0; i < 16; ++i) first[i] = uint8_t(((block[i / 2] >> (4 * (i & 1))) & 15) * 17);
        } else {
            decodeInterpolatedBlock(block, first);
        }
        for (uint32_t i = 0; i < 16; ++i)
            pixels[i] = (transparent >> i) & 1 ? 0 : (pixels[i] & 0xFFFFFF) | uint32_t(first[i]) << 24;
    } else if constexpr (Code == ImageFormat_BC4) {
        decodeInterpolatedBlock(block, first);
        for (uint32_t i = 0; i < 16; ++i) pixels[i] = first[i] * 0x010101u | 0xFF000000u;
    } else {
        decodeInterpolatedBlock(block, first);
        decodeInterpolatedBlock(block + 8, second);
        for (uint32_t i = 0; i < 16; ++i) pixels[i] = first[i] | uint32_t(second[i]) << 8 | 0xFF000000u;
    }
}

template <uint32_t Code> void decodeKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Range) == 0) return;
    const ImageJob& job = *cursor->job;
    const TiledImage& source = *job.inputs[0];
    const auto* blocks = static_cast<const uint8_t*>(source.pixels);
    auto* output = static_cast<uint8_t*>(job.output->pixels);
    if (blocks == nullptr || output == nullptr) return;
    constexpr uint32_t kBlockBytes = blockBytesOf(Code);
    const uint32_t log2Width = source.log2Width;
    const uint64_t blocksPerRow = uint64_t(1) << (log2Width - 2);
    alignas(16) uint32_t pixels[16];
    for (uint32_t ty = cursor->rangeY0; ty < cursor->rangeY1; ++ty) {
        for (uint32_t tx = cursor->rangeX0; tx < cursor->rangeX1; ++tx) {
            uint8_t* tile = output + 4 * ((uint64_t(ty) << (log2Width + 4)) + uint64_t(tx) * 256);
            for (uint32_t by = 0; by < 4; ++by) {
                const uint8_t* block = blocks + ((4 * ty + by) * blocksPerRow + 4 * tx) * kBlockBytes;
                for (uint32_t bx = 0; bx < 4; ++bx, block += kBlockBytes) {
                    decodeBlock<Code>(block, pixels);
                    uint8_t* out = tile + 256 * bx + 64 * by;
                    for (uint32_t r = 0; r < 4; ++r)
                        sse2::storeBytes(out + 16 * r, _mm_load_si128(reinterpret_cast<const __m128i*>(pixels + 4 * r)));
                }
            }
        }
    }
}

} // namespace

void decodeBc1Kernel(TileCursor* cursor) { decodeKernel<ImageFormat_BC1>(cursor); }
void decodeBc2Kernel(TileCursor* cursor) { decodeKernel<ImageFormat_BC2>(cursor); }
void decodeBc3Kernel(TileCursor* cursor) { decodeKernel<ImageFormat_BC3>(cursor); }
void decodeBc4Kernel(TileCursor* cursor) { decodeKernel<ImageFormat_BC4>(cursor); }
void decodeBc5Kernel(TileCursor* cursor) { decodeKernel<ImageFormat_BC5>(cursor); }

} // namespace korvalith::engine
