// Plain scalar reference of the block codec: one block, one pixel and one
// channel at a time, straight from the rules, without SIMD. Tests and
// benchmarks compare the kernels' blocks with it byte for byte. Never
// registered.
#pragma once

#include "engine/cpu/block_codec/block_codec.h"

#include <cstdint>

namespace korvalith::engine::reference {

// A block's 16 pixels in raster order, bytes R, G, B, A.
using BlockPixels = uint8_t[16][4];

ColorBlock encodeColorBlock(const BlockPixels& pixels);
InterpolatedBlock encodeInterpolatedBlock(const uint8_t (&values)[16]);
// The whole block of an ImageFormat code 8-12 (8 or 16 bytes).
void encodeBlock(uint32_t formatCode, const BlockPixels& pixels, uint8_t* block);
// BC1 with punch-through alpha (alpha below 128 transparent).
void encodeBc1AlphaBlock(const BlockPixels& pixels, uint8_t* block);
// The 16 pixels a block of an ImageFormat code 8-12 decodes to.
void decodeBlock(uint32_t formatCode, const uint8_t* block, BlockPixels& pixels);

// Base-relative encoding of one block: base and output blocks of 8 (BC1)
// or 16 bytes.
enum class BaseRelativeForm { EndpointDeltaBc1, EndpointDeltaBc23, OffsetBc1, OffsetBc2, OffsetBc3 };
void encodeBaseRelativeBlock(BaseRelativeForm form, const BlockPixels& pixels, const uint8_t* base,
                             uint8_t* block);

} // namespace korvalith::engine::reference
