// Scalar references of the kind 1, 4 and 25 kernels, computed pixel by
// pixel and channel by channel from their definitions: the window sums of
// each column in the same order of operations as the kernels, the sheared
// sample lines with their edge values, and the row shears. Conversions that
// the SSE forms saturate or truncate are spelled out (sseTruncate and the
// saturations below).
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/builders/blur_node.h"

#include <cstdint>

namespace korvalith::test {

// The four parameter words of a blur job and its tiling word.
struct BlurJobWords {
    uint32_t word[4] = {};
    uint32_t tiling = 0;
};

// The words a builder's job set-up writes, with a tiling word.
inline BlurJobWords jobWordsOf(const engine::BlurJobSetup& setup, uint32_t tiling) {
    BlurJobWords words;
    for (uint32_t i = 0; i < 4; ++i) words.word[i] = setup.words[i];
    words.tiling = tiling;
    return words;
}

// Kind 1: slots 4-7 (running sums) and 8-11 (three taps).
void referenceBoxBlur(engine::TiledImage& output, const engine::TiledImage& source, const BlurJobWords& words);
void referenceBoxBlurSubpixel(engine::TiledImage& output, const engine::TiledImage& source,
                              const BlurJobWords& words);

// Kind 4: slots 0-3 (running sums in the sheared frame; with tiling bit 0
// the output is twice as wide and columns left of the first written one
// are left as they were) and 4-7 (three taps along the line).
void referenceShearedBoxBlur(engine::TiledImage& output, const engine::TiledImage& source,
                             const BlurJobWords& words);
void referenceShearedBoxBlurSubpixel(engine::TiledImage& output, const engine::TiledImage& source,
                                     const BlurJobWords& words);
// The first output column the sheared running sums write (tiling bit 0).
int64_t shearedBlurFirstColumn(int32_t shear, uint32_t sourceWidth, uint32_t sourceHeight);

// Kind 25: dst(X, Y) = L(Y, X + s Y) (or transposed, L(X, Y + s X)) with
// the format's interpolation; and the whole-pixel diagonal shear.
void referenceShear(engine::TiledImage& output, const engine::TiledImage& source, int32_t shift, bool transposed);
void referenceShearDiagonal(engine::TiledImage& output, const engine::TiledImage& source, bool forward);

// cvttps2dq of one lane: truncation toward zero, 0x80000000 for NaN and
// values outside the 32-bit range.
int32_t sseTruncate(float value);

} // namespace korvalith::test
