// Scalar reference of the vector rasteriser, for tests: pixel by pixel, the
// edge rules written out plainly in 64-bit arithmetic with the same limits,
// no masks, no SIMD, no shared edges.
#pragma once

#include <cstdint>

namespace korvalith::engine::reference {

// True when the strip command at command covers pixel (x, y) of an output
// of 2^log2Width x 2^log2Height pixels.
bool stripCoversPixel(const uint8_t* command, uint32_t log2Width, uint32_t log2Height, uint32_t x, uint32_t y);

// Interprets the command list over a tiled image of the working format
// code (1 L16, 2 Rgba8, 5 L32F, 7 Rgba32F) in place.
void rasterizeVector(const uint8_t* commands, uint8_t* tiledPixels, uint32_t log2Width, uint32_t log2Height,
                     uint32_t formatCode);

} // namespace korvalith::engine::reference
