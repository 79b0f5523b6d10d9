// Block compression (kernel kind 5, ImageKernelKind_BlockCodec): BC1-BC5
// encoders from RGBA8 images and decoders back to tiled RGBA8.
//
// Block images hold plain rows of 4x4 blocks whatever their linear flag:
// block (bx, by) starts at byte (by x W/4 + bx) x blockBytes, W the pixel
// width (at least 16). BC1 and BC4 blocks are 8 bytes, BC2, BC3 and BC5 16.
// All block fields are little-endian:
// - colour block: u16 c0, u16 c1 (red bits 11-15, green 5-10, blue 0-4),
//   u32 indices (pixel i in bits 2i..2i+1; pixel i = 4 x row + column);
// - explicit alpha (BC2 bytes 0-7): pixel i's alpha nibble in bits 4i..4i+3;
// - interpolated block: u8 a0, u8 a1, 48-bit indices (pixel i in 3i..3i+2).
//
// Every kernel here acts only on phase-2 (range) calls and encodes or
// decodes the 16 blocks of each 16x16 tile of the range; calls over
// disjoint ranges write disjoint bytes.
#pragma once

#include "engine/core/image_job.h"

#include <array>
#include <cstdint>

namespace korvalith::engine {

// Encoders, kind 5 slots 0-4, the slot of BC n being n - 1.
constexpr ImageKernelId kEncodeBc1Kernel = 0x500;
constexpr ImageKernelId kEncodeBc2Kernel = 0x501;
constexpr ImageKernelId kEncodeBc3Kernel = 0x502;
constexpr ImageKernelId kEncodeBc4Kernel = 0x503;
constexpr ImageKernelId kEncodeBc5Kernel = 0x504;
// Decoders, kind 5 slots 11-15: this base plus the block image's
// ImageFormat code (8-12).
constexpr ImageKernelId kDecodeBlockKernelBase = 0x503;

inline ImageKernelId decodeBlockKernelId(uint32_t formatByte) { return kDecodeBlockKernelBase + formatCode(formatByte); }

// Bytes of one 4x4 block of an ImageFormat code 8-12.
constexpr uint32_t blockBytesOf(uint32_t formatByte) {
    const uint32_t code = formatByte & ImageFormat_CodeMask;
    return code == ImageFormat_BC1 || code == ImageFormat_BC4 ? 8 : 16;
}
inline bool isBlockFormat(uint32_t formatByte) {
    const uint32_t code = formatCode(formatByte);
    return code >= ImageFormat_BC1 && code <= ImageFormat_BC5;
}

struct ColorBlock {
    uint16_t c0, c1;
    uint32_t indices;
    bool operator==(const ColorBlock&) const = default;
};

struct InterpolatedBlock {
    uint8_t a0, a1;
    uint64_t indices; // 48 bits
    bool operator==(const InterpolatedBlock&) const = default;
};

// Endpoint pairs of single-colour blocks, by 8-bit channel value: c0 in bits
// 0-15, c1 in bits 16-31 (5-bit codes for red and blue, 6-bit for green).
extern const std::array<uint32_t, 256> solidColorEndpoints5;
extern const std::array<uint32_t, 256> solidColorEndpoints6;

// The block routines of the encoders, SSE2 forms. rows: the block's four
// rows of four RGBA8 pixels (16 bytes each, any alignment).
ColorBlock encodeColorBlock(const uint8_t* const (&rows)[4]);
// values: 16 bytes of one channel in pixel order.
InterpolatedBlock encodeInterpolatedBlock(const uint8_t* values);

// The tiled encoders (input 1 a tiled RGBA8 image, output a block image of
// the same log2 size) and decoders (input 1 a block image, output a tiled
// RGBA8 image of the same log2 size).
void encodeBc1Kernel(TileCursor* cursor);
void encodeBc2Kernel(TileCursor* cursor);
void encodeBc3Kernel(TileCursor* cursor);
void encodeBc4Kernel(TileCursor* cursor);
void encodeBc5Kernel(TileCursor* cursor);
void decodeBc1Kernel(TileCursor* cursor);
void decodeBc2Kernel(TileCursor* cursor);
void decodeBc3Kernel(TileCursor* cursor);
void decodeBc4Kernel(TileCursor* cursor);
void decodeBc5Kernel(TileCursor* cursor);

// Row-layout twins of the encoders: input 1 holds RGBA8 pixels in plain
// rows (pixel (x, y) at 4 (y W + x)); the blocks written are those of the
// tiled encoder on the same pixels. encodeBc1AlphaLinearKernel writes BC1
// with punch-through alpha: an alpha byte below 128 is transparent. No
// kernel table holds these.
void encodeBc1LinearKernel(TileCursor* cursor);
void encodeBc1AlphaLinearKernel(TileCursor* cursor);
void encodeBc2LinearKernel(TileCursor* cursor);
void encodeBc3LinearKernel(TileCursor* cursor);
void encodeBc4LinearKernel(TileCursor* cursor);
void encodeBc5LinearKernel(TileCursor* cursor);

// Base-relative encoders: input 1 a block image (the base), input 2 a tiled
// RGBA8 image of the base's size, output a block image like the base. Each
// call processes the whole image, whatever its phase and range, so a job of
// these kernels must run as one call. No kernel table holds these.
// Endpoint deltas: the base block's endpoints minus those fitted to the
// source, field by field modulo each field's range, indices 0 (BC2/BC3 form:
// an opaque alpha half of eight 0xFF bytes before it).
void endpointDeltaBc1Kernel(TileCursor* cursor);
void endpointDeltaBc23Kernel(TileCursor* cursor);
// Offset encoding: base endpoints plus fitted ones, indices chosen against
// the summed endpoints plus the base's indices (modulo 4); the 16-byte forms
// write the source's explicit or interpolated alpha half.
void offsetEncodeBc1Kernel(TileCursor* cursor);
void offsetEncodeBc2Kernel(TileCursor* cursor);
void offsetEncodeBc3Kernel(TileCursor* cursor);

} // namespace korvalith::engine
