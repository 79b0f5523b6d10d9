// CPU pixel conversion and mip reduction between PixelLayouts: every
// readback, upload and CPU staging copy of the GPU engines goes through
// convertPixels. Pure functions over caller memory; the layouts are trusted.
#pragma once

#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// What an unset channel order (0) of a four-channel layout means: the
// engine's order of 8-bit pixels (GpuBackendTraits::rgba8Order) for 8-bit
// formats, R, G, B, A for the others; one- and two-channel layouts map
// channel i to component i.
uint32_t resolveChannelOrder(GpuPixelFormat format, uint32_t order, uint32_t rgba8Order);

// Writes the destination rectangle from the source, for the destination's
// channels; layouts of different sizes write nothing.
void convertPixels(uint8_t* dst, const PixelLayout& dstLayout, uint32_t dstMask, const uint8_t* src,
                   const PixelLayout& srcLayout, uint32_t srcMask, uint32_t rgba8Order);
// Writes the next smaller level from a level of the same format (2x2, 2x1
// or 1x2 boxes) for the mask's channels.
void downsampleLevelCpu(uint8_t* dst, const PixelLayout& dstLayout, const uint8_t* src, const PixelLayout& srcLayout,
                        uint32_t mask, uint32_t rgba8Order);
// Fills levels 1.. of a texture with CPU storage from level 0 by
// successive reductions.
void buildMipChainCpu(GpuBackendRecord& backend, GpuTexture& texture, uint32_t mask);

} // namespace korvalith::engine::gpu
