// Scalar reference of what output encoding delivers for one pixel of a
// tiled working image: the linear layout (L16 widened from 15 bits to full
// range) and then the converter of the output's format, from the tables of
// the pixel formats, not from the engine's.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>
#include <vector>

namespace korvalith::test {

// The ImageFormat code a KorvalithPixelFormat is delivered in: its own for
// L8, L16, RGBA16, L16F, L32F, RGBA16F and RGBA32F; RGBA8 for RGBA8, the
// three-channel formats and every other uncompressed code.
uint32_t deliveredImageCode(uint32_t pixelFormat);

// The delivered bytes of one pixel of a tiled image in a working format
// (ImageFormat_L16, _L32F, _Rgba8 or _Rgba32F).
std::vector<uint8_t> deliveredPixel(uint32_t workingCode, const void* pixel, uint32_t pixelFormat);

// The delivered rows of the top-left width x height pixels of a tiled
// working image, packed without padding.
std::vector<uint8_t> deliveredLevel(const engine::TiledImage& tiled, uint32_t width, uint32_t height,
                                    uint32_t pixelFormat);

} // namespace korvalith::test
