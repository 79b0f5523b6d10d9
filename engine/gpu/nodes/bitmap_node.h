// The bitmap node's fit of a host image to the node on the device.
#pragma once

#include "engine/gpu/gpu_context.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// A texture of desc's sides and channels holding the prepared pixels of a
// host image of width x height (their layout has the power-of-two sides
// that hold it): one upload, then at most one conversion draw (component
// type, channels, the real pixels of a padded image) and one resize draw
// per power of two per axis. Null when a texture or pass cannot be had.
GpuTextureRef* fitHostImage(GpuContext& gpu, const uint8_t* pixels, const PixelLayout& layout, uint32_t width,
                            uint32_t height, GpuTextureDesc desc);

} // namespace korvalith::engine::gpu
