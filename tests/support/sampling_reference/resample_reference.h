// Scalar references of the kind 15 kernels, computed pixel by pixel from
// their definitions: the exact 32.32 position O + X N + Y S of every output
// pixel for the affine resample, the per-axis means and quarter mixes for
// the resize steps, plain pixel moves for transpose and shifts.
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/kernels/param_image.h"

#include <cstdint>

namespace korvalith::test {

void referenceResampleAffine(engine::TiledImage& output, const engine::TiledImage& source,
                             const engine::AffineMatrix& matrix, uint32_t tiling, const uint32_t (&border)[4]);

enum class ResizeStep { Upsample2x, UpsampleX, UpsampleY, Downsample2x, DownsampleX, DownsampleY };

// edge: bit 0 clamp x, bit 1 clamp y, bit 2 interpolate (upsampling only;
// Upsample2x always interpolates).
void referenceResizeStep(ResizeStep step, engine::TiledImage& output, const engine::TiledImage& source,
                         uint32_t edge);

void referenceTranspose(engine::TiledImage& output, const engine::TiledImage& source);
// Output (x, y) = source ((x + dx) mod width, (y + dy) mod height).
void referenceShiftPixels(engine::TiledImage& output, const engine::TiledImage& source, int32_t dx, int32_t dy);

} // namespace korvalith::test
