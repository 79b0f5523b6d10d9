// Kind 8: a weighted sum of the four channels of a colour tile gives a grey
// tile, optionally flattened against a background level by the alpha
// channel. Point kernels, tile-wise and fusable.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

constexpr ImageKernelId kGrayscaleKernels = imageKernelId(ImageKernelKind_Grayscale, 0);

enum GrayscaleSlot : uint32_t {
    GrayscaleSlot_Rgba8ToL16 = 0,
    GrayscaleSlot_Rgba32FToL32F = 1,
    GrayscaleSlot_Rgba32FToL16 = 2,
    GrayscaleSlot_FlattenRgba8ToL16 = 3,
    GrayscaleSlot_FlattenRgba32FToL16 = 4,
    GrayscaleSlot_FlattenRgba32FToL32F = 5,
};

// Parameter words: the weights of channels 0 to 3 (memory order) and the
// background level b. RGBA8 slots (0, 3): five i16 values in 15-bit fixed
// point (32767 = 1.0), two a word, low half first (word 0 = w0 | w1 << 16,
// word 1 = w2 | w3 << 16, word 2 = b). Float slots: five f32 words.
constexpr uint32_t kGrayscaleValues = 5;
// Setup: each of the five values broadcast into a vector (four words, eight
// 16-bit lanes for the RGBA8 slots), from this word on.
constexpr uint32_t kGrayscaleWorkVectors = 16;

void writeGrayscaleWordsQ15(uint32_t* words, const int16_t (&values)[kGrayscaleValues]);
void writeGrayscaleWordsFloat(uint32_t* words, const float (&values)[kGrayscaleValues]);

// y = t0 + t1 + t2 + t3 saturating at 32767, t_k = (257 c_k x w_k) >> 16.
void grayscaleKernelRgba8ToL16(TileCursor* cursor);
// y = (w3 c3 + w2 c2) + (w1 c1 + w0 c0).
void grayscaleKernelRgba32FToL32F(TileCursor* cursor);
// The same clamped to 0..1, x 32767 + 0.5, truncated.
void grayscaleKernelRgba32FToL16(TileCursor* cursor);
// ((S + 1) A) >> 16 + ((65535 - A) b) >> 16 with A = 257 c3, saturating.
void grayscaleFlattenKernelRgba8ToL16(TileCursor* cursor);
// (S - b) c3 + b, clamped, x 32767 + 0.5, truncated.
void grayscaleFlattenKernelRgba32FToL16(TileCursor* cursor);
// (S - b) c3 + b.
void grayscaleFlattenKernelRgba32FToL32F(TileCursor* cursor);

} // namespace korvalith::engine
