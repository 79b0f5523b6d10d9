// Pixel-format conversion of the CPU engine (kernel kind 6,
// ImageKernelKind_Convert): converters between the eight uncompressed
// ImageFormat codes, one run of 256 pixels per call, and the layout kernels
// that move images between the tiled and the linear layout.
#pragma once

#include "engine/core/image_job.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace korvalith::engine {

// Kind 6 ids: layout kernels take the FormatVariant of the image's code.
constexpr ImageKernelId kTileLayoutKernels = 0x600;   // linear to tiled, + variant
constexpr ImageKernelId kLinearLayoutKernels = 0x604; // tiled to linear, + variant
constexpr ImageKernelId kConvertFormatKernel = 0x608; // input 1's code to the output's code

// Scale constants of the conversions, as the floats the results are
// defined with.
constexpr float kInverse255 = 0.003921569f;
constexpr float kInverse65535 = 1.5259022e-05f;
constexpr float kInverse32767 = 3.0518509e-05f;
constexpr float kOneThird = 0.33333334f;

constexpr uint32_t kPixelRunLength = 256;

// Converts one run of 256 consecutive pixels. sourceLinear is bit 5 of the
// source's format byte: 1 means 16-bit source values are full range
// (0xFFFF = 1.0), 0 means 15-bit (0x7FFF = 1.0). A pair without a conversion
// leaves the destination as it was.
using PixelRunConverter = void (*)(void* destination, const void* source, uint32_t sourceLinear);

// Indexed by source code x 8 + destination code, codes 0-7: the SSE2
// converters.
extern const std::array<PixelRunConverter, 64> converterTable;

// The converter of a pair of format bytes; the no-op converter for codes
// outside 0-7. RGBA8 to RGBA16F takes quadRgba8ToRgba16FConverter, else
// wideRgba8ToRgba16FConverter, where this process may run it.
PixelRunConverter pixelRunConverter(uint32_t sourceFormat, uint32_t destinationFormat);

// RGBA8 to RGBA16F in 256-bit AVX2 lanes with the F16C half conversion,
// the same bits as the SSE2 converter, with non-temporal stores when
// streamed (see streamingPixelRunConverter); null where the processor or
// the system lacks AVX2 or F16C, or in a build without the form.
PixelRunConverter wideRgba8ToRgba16FConverter(bool streamed);

// The same in 512-bit lanes (AVX-512F and F16C), streamed a 64-byte line a
// store; null where the processor or the system lacks them, or in a build
// without the form.
PixelRunConverter quadRgba8ToRgba16FConverter(bool streamed);

// Half-float bits of a float: infinities give 0x7C00, NaNs 0x7E00; finite
// values keep the top 11 mantissa bits' worth of the float after scaling by
// 2^-112 and round half up; too large becomes infinity, tiny values become
// denormals or zero through the scaling. The sign is carried in every case.
inline uint16_t halfFromFloat(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (bits >> 16) & 0x8000;
    const uint32_t magnitude = bits & 0x7FFFFFFF;
    if (magnitude > 0x7F7FFFFF) return uint16_t((magnitude == 0x7F800000 ? 0x7C00 : 0x7E00) | sign);
    const float scaled = std::bit_cast<float>(bits & 0x7FFFF000) * 0x1p-112f;
    const uint32_t rounded = std::min(std::bit_cast<uint32_t>(scaled) + 0x1000, 0x0F800000u);
    return uint16_t((rounded >> 13) | sign);
}

// The same conversion written with non-temporal stores, for a destination
// run at a 16-byte aligned address in an output too large to be read from
// the caches again (streamed_tile.h); the caller fences the stores.
PixelRunConverter streamingPixelRunConverter(uint32_t sourceFormat, uint32_t destinationFormat);

// False for a pair whose converter leaves the destination as it was.
bool convertsFormat(uint32_t sourceFormat, uint32_t destinationFormat);

// convertFormatKernel (id 0x608): tile-wise; the k-th 256-pixel run of
// input 1 in storage order becomes the k-th run of the output, so both must
// have the same size and layout (both tiled or both linear).
void convertFormatKernel(TileCursor* cursor);

// Whole-image layout kernels (phase 2 over the given tile range): output and
// input 1 have the same size. L16 changes range on the way: linear to tiled
// stores v >> 1, tiled to linear v x 2 + (v >> 14).
void tileLayoutKernelL16(TileCursor* cursor);
void tileLayoutKernelL32F(TileCursor* cursor);
void tileLayoutKernelRgba8(TileCursor* cursor);
void tileLayoutKernelRgba32F(TileCursor* cursor);
void linearLayoutKernelL16(TileCursor* cursor);
void linearLayoutKernelL32F(TileCursor* cursor);
void linearLayoutKernelRgba8(TileCursor* cursor);
void linearLayoutKernelRgba32F(TileCursor* cursor);

} // namespace korvalith::engine
