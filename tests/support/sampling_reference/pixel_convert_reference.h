// Scalar references of the pixel-run converters and the layout kernels,
// written pixel by pixel from the conversion table.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::test {

// One run of 256 pixels from sourceCode to destinationCode (codes 0-7); a
// pair without a conversion leaves the destination as it was.
void referenceConvertRun(uint32_t sourceCode, uint32_t destinationCode, void* destination, const void* source,
                         uint32_t sourceLinear);

// Pixel (x, y) moved between a tiled and a linear image of the same size and
// working format (L16 halved on the way in, widened on the way out).
void referenceTiledToLinear(engine::TiledImage& linear, const engine::TiledImage& tiled);
void referenceLinearToTiled(engine::TiledImage& tiled, const engine::TiledImage& linear);

} // namespace korvalith::test
