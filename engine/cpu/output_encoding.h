// Output encoding: a node's tiled working image turned into the texture the
// host asked for (the encodeOutput hook): the output's pixel format in plain
// row order, optionally block-compressed, with a chain of mip levels, in
// buffers from the host's OutputMalloc callback or in one engine block.
//
// Output format word (u16 of the binary's output record): bits 0-3 the mip
// level count (0: the full chain down to 1x1), bits 4-15 the
// KorvalithPixelFormat code. Every level is made from the previous level's
// source: levels of at least 16x16 pixels by one power-of-two resize step,
// smaller levels by a squeeze of 2 per axis inside a 16-pixel image that
// wraps, so that its top-left corner is the level.
#pragma once

#include "engine/core/image_job.h"
#include "korvalith/engine_api.h"
#include "engine/cpu/block_codec/block_codec.h"

#include <cstdint>

namespace korvalith::engine {

// How one KorvalithPixelFormat is delivered.
struct OutputFormatRow {
    uint8_t format;        // ImageFormat byte, always with ImageFormat_Linear
    uint8_t unitBytes;     // per pixel, or per 4x4 block for BC formats
    ImageKernelId encoder; // kNoImageKernel for uncompressed formats
};

// The row of (format word >> 4) & 0x5F (bits 5 and 7 of the pixel-format
// code do not count). Codes without a row of their own, 0 and those above
// 92 deliver RGBA8: so do the three-channel formats, at 4 bytes a pixel.
OutputFormatRow outputFormatRow(uint32_t formatWord);

// True when bits 0-1 of the format word's pixel-format code are not 0.
constexpr bool isBlockCompressedFormat(uint32_t formatWord) { return ((formatWord >> 4) & 3) != 0; }

// Encodes the image as output `output` in the format the word gives; on
// KorvalithErrorCode_None the texture describes the pixels. The encodeOutput
// hook is this for a node's result.
KorvalithErrorCode encodeImageOutput(KorvalithHandle_& handle, TiledImage& image, KorvalithTexture_& texture,
                                     uint32_t output, uint32_t formatWord);

} // namespace korvalith::engine
