// Base-relative block encoders: a block image (the base, input 1) combined
// field by field with the endpoints fitted to a tiled RGBA8 source (input
// 2). The fit is single-pass: the covariance diagonal of the colour
// encoder, but the raw box corners quantised by truncation. Each call
// writes every block of the output, whatever its phase and range.
#include "engine/cpu/block_codec/block_simd.h"

#include <xmmintrin.h>

namespace korvalith::engine {

namespace {

using namespace block;

enum class Form { EndpointDeltaBc1, EndpointDeltaBc23, OffsetBc1, OffsetBc2, OffsetBc3 };

constexpr bool isWide(Form form) { return form != Form::EndpointDeltaBc1 && form != Form::OffsetBc1; }

struct Endpoints {
    uint16_t e0, e1;
};

// k0 takes each channel's maximum (its minimum where the channel is
// reversed), k1 the other corner; 8 bits truncated to 5:6:5.
Endpoints fittedEndpoints(const BlockRows& rows) {
    const uint32_t low = uint32_t(_mm_cvtsi128_si32(blockMinimum(rows)));
    const uint32_t high = uint32_t(_mm_cvtsi128_si32(blockMaximum(rows)));
    uint32_t centre = 0;
    for (uint32_t c = 0; c < 3; ++c) centre |= ((channelOf(low, c) + channelOf(high, c) + 1) >> 1) << (8 * c);
    const Reversal reversal = reversedChannels(blockCovariances(rows, centre));
    const bool reversed[3] = {reversal.red, reversal.green, false};
    uint32_t k0[3], k1[3];
    for (uint32_t c = 0; c < 3; ++c) {
        k0[c] = channelOf(reversed[c] ? low : high, c);
        k1[c] = channelOf(reversed[c] ? high : low, c);
    }
    return {packEndpoint(k0[0], k0[1], k0[2]), packEndpoint(k1[0], k1[1], k1[2])};
}

// Each 5:6:5 field on its own, modulo its range: no carry between fields.
uint16_t addFields(uint16_t a, uint16_t b) {
    const uint32_t red = ((a & 0xF800u) + (b & 0xF800u)) & 0xF800u;
    const uint32_t green = ((a & 0x07E0u) + (b & 0x07E0u)) & 0x07E0u;
    const uint32_t blue = ((a & 0x001Fu) + (b & 0x001Fu)) & 0x001Fu;
    return uint16_t(red | green | blue);
}
uint16_t subtractFields(uint16_t a, uint16_t b) {
    // Each field borrows from a bit just above it.
    const uint32_t red = (((a & 0xF800u) | 0x10000u) - (b & 0xF800u)) & 0xF800u;
    const uint32_t green = (((a & 0x07E0u) | 0x800u) - (b & 0x07E0u)) & 0x07E0u;
    const uint32_t blue = (((a & 0x001Fu) | 0x20u) - (b & 0x001Fu)) & 0x001Fu;
    return uint16_t(red | green | blue);
}

// RGB of an endpoint in 8 bits per channel, alpha 0.
uint32_t expandedEndpoint(uint16_t code) {
    const uint32_t r = code >> 11, g = (code >> 5) & 63, b = code & 31;
    return ((r << 3) | (r >> 2)) | ((g << 2) | (g >> 4)) << 8 | ((b << 3) | (b >> 2)) << 16;
}

// Each pixel's index by projection onto the line P0-P1 in the metric
// 128 dR^2 + 8192 dG^2 + dB^2: position trunc(dot x steps / len + 0.5)
// with the reciprocal estimate of len, clamped, then 0 at e0, 1 at e1, the
// steps between as 2 (and 3). One byte per pixel.
__m128i projectedIndices(const BlockRows& rows, Endpoints ends, bool punchThrough) {
    const uint32_t p0 = expandedEndpoint(ends.e0), p1 = expandedEndpoint(ends.e1);
    const int32_t dR = int32_t(channelOf(p1, 0)) - int32_t(channelOf(p0, 0));
    const int32_t dG = int32_t(channelOf(p1, 1)) - int32_t(channelOf(p0, 1));
    const int32_t dB = int32_t(channelOf(p1, 2)) - int32_t(channelOf(p0, 2));
    const int32_t length = 128 * dR * dR + 8192 * dG * dG + dB * dB;
    const bool fourColour = ends.e0 > ends.e1;
    const int16_t steps = fourColour ? 3 : 2;
    const float reciprocal = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(float(length))));
    const __m128 scale = _mm_set1_ps(float(steps) * reciprocal);
    const __m128i zero = _mm_setzero_si128();
    const __m128i origin = _mm_unpacklo_epi8(_mm_set1_epi32(int32_t(p0)), zero);
    // Lane pairs: dR ΔR + 64 dG ΔG (then x 128), and dB ΔB.
    const __m128i direction = _mm_set_epi16(0, int16_t(dB), int16_t(64 * dG), int16_t(dR), 0, int16_t(dB),
                                            int16_t(64 * dG), int16_t(dR));
    __m128i positions[4];
    for (uint32_t r = 0; r < 4; ++r) {
        const __m128i low = _mm_madd_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(rows[r], zero), origin), direction);
        const __m128i high = _mm_madd_epi16(_mm_sub_epi16(_mm_unpackhi_epi8(rows[r], zero), origin), direction);
        const __m128i redGreen = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(low), _mm_castsi128_ps(high), 0x88));
        const __m128i blue = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(low), _mm_castsi128_ps(high), 0xDD));
        const __m128i dot = _mm_add_epi32(_mm_slli_epi32(redGreen, 7), blue);
        const __m128 t = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(dot), scale), _mm_set1_ps(0.5f));
        positions[r] = length == 0 ? zero : _mm_cvttps_epi32(t);
    }
    const __m128i first = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(positions[0], positions[1]), zero),
                                        _mm_set1_epi16(steps));
    const __m128i second = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(positions[2], positions[3]), zero),
                                         _mm_set1_epi16(steps));
    const __m128i position = _mm_packus_epi16(first, second);
    __m128i index = _mm_add_epi8(position, _mm_set1_epi8(1));
    index = _mm_andnot_si128(_mm_cmpeq_epi8(position, zero), index);
    index = sse2::selectBits(_mm_cmpeq_epi8(position, _mm_set1_epi8(char(steps))), _mm_set1_epi8(1), index);
    if (punchThrough && !fourColour) {
        const __m128i transparent = _mm_cmpgt_epi8(channelBytes(rows, 3), _mm_set1_epi8(-1)); // alpha < 128
        index = sse2::selectBits(transparent, _mm_set1_epi8(3), index);
    }
    return index;
}

// The base's 2-bit indices, one byte per pixel.
__m128i indexBytesOf(uint32_t word) {
    alignas(16) uint8_t bytes[16];
    for (uint32_t i = 0; i < 16; ++i) bytes[i] = uint8_t((word >> (2 * i)) & 3);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

template <Form F> void encodeBlock(const BlockRows& rows, const uint8_t* base, uint8_t* out) {
    constexpr uint32_t kColourOffset = isWide(F) ? 8 : 0;
    const ColorBlock baseColour = loadColorBlock(base + kColourOffset);
    const Endpoints fitted = fittedEndpoints(rows);
    if constexpr (F == Form::EndpointDeltaBc1 || F == Form::EndpointDeltaBc23) {
        if constexpr (F == Form::EndpointDeltaBc23) std::memset(out, 0xFF, 8); // opaque as BC2 and as BC3
        storeColorBlock({subtractFields(baseColour.c0, fitted.e0), subtractFields(baseColour.c1, fitted.e1), 0},
                        out + kColourOffset);
    } else {
        const Endpoints summed{addFields(baseColour.c0, fitted.e0), addFields(baseColour.c1, fitted.e1)};
        const __m128i chosen = projectedIndices(rows, summed, F == Form::OffsetBc1);
        const __m128i combined = _mm_and_si128(_mm_add_epi8(chosen, indexBytesOf(baseColour.indices)),
                                               _mm_set1_epi8(3));
        if constexpr (F == Form::OffsetBc2) {
            const uint64_t alpha = explicitAlpha(rows);
            std::memcpy(out, &alpha, 8);
        } else if constexpr (F == Form::OffsetBc3) {
            storeInterpolatedBlock(encodeInterpolatedBlock(channelBytes(rows, 3)), out);
        }
        storeColorBlock({summed.e0, summed.e1, packIndices2(combined)}, out + kColourOffset);
    }
}

template <Form F> void baseRelativeKernel(TileCursor* cursor) {
    const ImageJob& job = *cursor->job;
    const TiledImage& base = *job.inputs[0];
    const auto* baseBlocks = static_cast<const uint8_t*>(base.pixels);
    const auto* pixels = static_cast<const uint8_t*>(job.inputs[1]->pixels);
    auto* blocks = static_cast<uint8_t*>(job.output->pixels);
    if (baseBlocks == nullptr || pixels == nullptr || blocks == nullptr) return;
    constexpr uint32_t kBlockBytes = isWide(F) ? 16 : 8;
    const uint32_t log2Width = base.log2Width;
    const uint64_t blocksPerRow = uint64_t(1) << (log2Width - 2);
    const uint64_t blockRows = uint64_t(1) << (base.log2Height - 2);
    BlockRows rows;
    for (uint64_t by = 0; by < blockRows; ++by) {
        for (uint64_t bx = 0; bx < blocksPerRow; ++bx) {
            const uint8_t* first = pixels + 4 * ((uint64_t(by >> 2) << (log2Width + 4)) + (bx >> 2) * 256) +
                                   256 * (bx & 3) + 64 * (by & 3);
            for (uint32_t r = 0; r < 4; ++r) rows[r] = sse2::loadBytes(first + 16 * r);
            const uint64_t offset = (by * blocksPerRow + bx) * kBlockBytes;
            encodeBlock<F>(rows, baseBlocks + offset, blocks + offset);
        }
    }
}

} // namespace

void endpointDeltaBc1Kernel(TileCursor* cursor) { baseRelativeKernel<Form::EndpointDeltaBc1>(cursor); }
void endpointDeltaBc23Kernel(TileCursor* cursor) { baseRelativeKernel<Form::EndpointDeltaBc23>(cursor); }
void offsetEncodeBc1Kernel(TileCursor* cursor) { baseRelativeKernel<Form::OffsetBc1>(cursor); }
void offsetEncodeBc2Kernel(TileCursor* cursor) { baseRelativeKernel<Form::OffsetBc2>(cursor); }
void offsetEncodeBc3Kernel(TileCursor* cursor) { baseRelativeKernel<Form::OffsetBc3>(cursor); }

} // namespace korvalith::engine
