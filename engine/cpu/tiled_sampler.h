// Point samplers of a tiled image at normalised coordinates: one texel
// (nearest) or one bilinear sample, with coordinates wrapping around the
// image. Colour samplers read RGBA32F or RGBA8 pixels, grey samplers L32F
// or 15-bit L16 pixels; integers are scaled to 0..1.
#pragma once

#include <cstdint>

namespace korvalith::engine {

struct TiledSampler {
    const void* pixels; // a tiled image
    float scaleX, scaleY; // normalised coordinate to pixels: normally the width and height
    uint32_t floatPixels; // 1: float pixels; anything else: integer pixels
    uint32_t xMask, yMask; // width - 1 and height - 1
    uint32_t log2Width;
};

// Flags bit 8: bilinear; clear, nearest.
constexpr uint32_t kSampleBilinear = 0x100;

// Reads u = coordinates[0], v = coordinates[1] and writes red, green, blue
// and alpha into coordinates[0..3].
void sampleTiledColor(float (&coordinates)[4], const TiledSampler& sampler, uint32_t flags);
// Reads u and v and writes the grey value into coordinates[0].
void sampleTiledGrey(float (&coordinates)[2], const TiledSampler& sampler, uint32_t flags);

} // namespace korvalith::engine
