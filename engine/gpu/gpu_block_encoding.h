// Block-compressed outputs (BC1 to BC5) encoded on the GPU: per 4x4 block,
// endpoints and indices are drawn into small RGBA8 textures (one texel per
// block), a packing pass lays them out as the blocks' bytes and the packed
// rows are read straight into the level buffers. Lower mip levels are
// encoded together from one atlas of all levels.
#pragma once

#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_output_encoding.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// The 16 texel centres of a block relative to its origin, row by row, two
// (u, v) pairs per vec4: x at 1/8, 3/8, 5/8, 7/8 of the block width, y
// likewise. blockSize is one block in texture coordinates.
void blockSampleOffsets(float (&offsets)[32], float blockWidth, float blockHeight);

// Encodes every level of `levels` (description: the output's block format
// and log2 sizes, its mip count) from the lease's channels; false when a
// texture or pass could not be had, and the levels are then incomplete.
bool encodeCompressedOutput(GpuContext& gpu, const LevelBuffer* levels, const GpuTextureDesc& description,
                            GpuTextureRef& lease);

// Where level i (1 .. levelCount - 1) of a texture sits in its mip atlas,
// in texels; a level smaller than the minimum cell fills its cell with
// repeated copies of itself.
struct MipAtlasLayout {
    uint8_t log2Width = 0;
    uint8_t log2Height = 0;
    uint32_t x[16] = {};
    uint32_t y[16] = {};
};
MipAtlasLayout mipAtlasLayout(uint32_t log2Width, uint32_t log2Height, uint32_t levelCount, uint32_t minimumLog2);

// Levels 1 and up of the lease's texture laid out in one new texture of
// format `format` (RGBA8 or R8), sampled from the lease's channels; null
// when no texture could be had.
GpuTextureRef* buildMipAtlas(GpuContext& gpu, GpuTextureRef& source, GpuPixelFormat format, MipAtlasLayout& layout);

// One encoding run into `levels`: without an atlas, level 0 of the source
// into levels[0]; with one, the source is that atlas (buildMipAtlas) and
// levels 1 .. mip count - 1 are filled from it. `description` carries the
// block format, the log2 sizes of level 0 of the output and the mip count.
// False when a texture or pass could not be had.
bool encodeBlockCompressed(GpuContext& gpu, const LevelBuffer* levels, const GpuTextureDesc& description,
                           GpuTextureRef& source, const MipAtlasLayout* atlas);

// A new texture of the description holding the source's channels (a
// single channel spread as grey with alpha 1 into four); lower levels
// regenerated when the description is mipmapped. Null when none could be had.
GpuTextureRef* copyToNewTexture(GpuContext& gpu, const GpuTextureDesc& description, GpuTextureRef& source);

} // namespace korvalith::engine::gpu
