// The inverse DCT of baseline JPEG: the integer Chen-Wang transform with
// 11-bit constants W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108,
// W7 = 565 and 181 for 1/sqrt 2 in 8-bit fixed point. The row pass scales
// the DC term by 2^11 and adds 128, each output shifted right by 8; the
// column pass scales by 2^8, adds 8192, rounds its odd part by +4 >> 3 and
// shifts each output right by 14 before the level shift of 128 and the
// clamp to 0..255. All arithmetic wraps at 32 bits, so corrupt blocks give
// defined samples and the SSE2 form equals the scalar one on every input.
#pragma once

#include <cstdint>

namespace korvalith::engine::jpeg {

// coefficients: 64 dequantised values in natural row-major order (row =
// vertical frequency). Writes 8 rows of 8 samples at the given stride.
void inverseDctBlock(const int16_t* coefficients, uint8_t* samples, uint32_t stride);
void inverseDctBlockReference(const int16_t* coefficients, uint8_t* samples, uint32_t stride);

// The SSE2 transform's own coefficient layout, which the entropy decoder
// writes directly: eight groups of eight, group (h, p) holding for the four
// rows of half h (rows 0 4 2 6, then 1 7 5 3) the horizontal frequencies
// of pair p ((0 4), (2 6), (1 7), (5 3)) side by side. The DC coefficient
// is at 0. The position of natural index i:
constexpr uint32_t idctPairPosition(uint32_t natural) {
    constexpr uint8_t laneOfRow[8] = {0, 0, 2, 3, 1, 2, 3, 1};
    constexpr uint8_t pairOfColumn[8] = {0, 2, 1, 3, 0, 3, 1, 2};
    constexpr uint8_t sideOfColumn[8] = {0, 0, 0, 1, 1, 0, 1, 1};
    const uint32_t row = natural >> 3, column = natural & 7;
    return ((row & 1) * 4 + pairOfColumn[column]) * 8 + laneOfRow[row] * 2 + sideOfColumn[column];
}
// coefficients in the pair layout, 16-byte aligned.
void inverseDctBlockPaired(const int16_t* paired, uint8_t* samples, uint32_t stride);

// How blocks are transformed: one at a time in 128-bit vectors, or two at
// once in 256-bit vectors where the processor and the system offer AVX2;
// both give the same samples.
enum class JpegTransform { Sse2, Avx2 };
// Avx2 when the processor has AVX2 and the system keeps its registers, else
// Sse2; found once per process.
JpegTransform fastestJpegTransform();
// Two blocks in the pair layout at once, each into its own samples; only
// where fastestJpegTransform() is Avx2.
void inverseDctBlockPairedTwice(const int16_t* first, const int16_t* second, uint8_t* firstSamples,
                                uint8_t* secondSamples, uint32_t stride);

// The samples of a block whose only coefficient is its DC value (equal to
// the full transform of such a block).
inline uint8_t dcOnlySample(int32_t dc) {
    const int32_t value = ((dc + 4) >> 3) + 128;
    return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
}

} // namespace korvalith::engine::jpeg
