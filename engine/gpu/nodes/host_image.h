// Host images made uploadable: an image the host lends through the input
// lock (any of the interface's pixel formats and sizes, 8-bit channels in
// the host's order, or JPEG data) described by a PixelLayout of
// power-of-two sides, a GPU format and the layer's channel order, with the
// converted pixels in an engine buffer whenever the host's own cannot be
// uploaded as they are.
#pragma once

#include "engine/gpu/gpu_context.h"
#include "korvalith/engine_api.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// The largest side of a host image, as every engine takes them.
constexpr uint32_t kMaxHostImageSide = 32768;

// What prepareHostImage made: the layout (format 0: the image cannot be
// used) and the engine buffer holding its pixels, or null when the host's
// buffer is used as it is with the layout's row pitch. The buffer is the
// caller's (hostFree).
struct PreparedHostImage {
    PixelLayout layout{};
    uint8_t* buffer = nullptr;
};

// Prepares the image record (the 32 bytes of KorvalithInputImageDesc, with
// its KorvalithTexture_ in front). 8-bit four-channel pixels end in
// `rgba8Order` unless the host's order is already that or R, G, B, A.
// JPEG data is decoded (its frame's width and height are written back into
// the record); images whose power-of-two sides exceed 2^maxLog2Side, and
// buffers that cannot be had, give format 0.
PreparedHostImage prepareHostImage(GpuContext& gpu, KorvalithInputImageDesc& image, uint32_t rgba8Order,
                                   uint32_t maxLog2Side);

// A texture programs can sample holding the block-compressed pixels the
// layout describes (its row pitch is the source's); null when none could
// be had.
GpuTextureRef* uploadCompressedBitmap(GpuContext& gpu, const uint8_t* pixels, const PixelLayout& layout);

} // namespace korvalith::engine::gpu
