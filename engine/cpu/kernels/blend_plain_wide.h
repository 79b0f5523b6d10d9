// Float add and multiply of whole RGBA32F tiles in 256-bit vectors, where
// the processor has AVX2: the blends without weights (no mask, opacity or
// alpha weighting), compositing or fix-ups, the streaming form whose
// one-worker time its stores bound. Two pixels a vector; every float goes
// through the operations of the 128-bit body (blend_kernels_float.cpp) in
// the same order with the same operands, so both give the same bits, and a
// streamed tile's lines leave in half as many stores.
#pragma once

#include <cstdint>

namespace korvalith::engine {

// Whether the 256-bit loop may run: the processor has AVX2.
bool plainBlendsWide();

// BlendMode_Add or BlendMode_Multiply of a tile, each channel's result
// clamped to 0..1 with clamp, alpha (1 - aA) bA + aA; stream: non-temporal
// stores, out 32-byte aligned. Only where plainBlendsWide() holds.
void blendPlainRgba32FWide(int32_t mode, bool clamp, bool stream, float* out, const float* background,
                           const float* foreground);

// The same blends through the 128-bit body, for the tests.
void blendPlainRgba32FNarrow(int32_t mode, bool clamp, bool stream, float* out, const float* background,
                             const float* foreground);

} // namespace korvalith::engine
