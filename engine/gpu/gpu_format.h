// Pixel formats, texture descriptions, usage flags and CPU image layouts of
// the GPU engine layer: the vocabulary every backend and every pass shares.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvalith::engine::gpu {

// GpuPixelFormat: one byte. Below 32 a code is uncompressed: bits 0-2 the
// channel count (1, 2 or 4; 3 only as a search candidate), bits 3-4 the
// component type. From 32 up bits 5-7 name a family of 4x4-texel blocks.
using GpuPixelFormat = uint8_t;

enum GpuFormat : GpuPixelFormat {
    GpuFormat_None = 0, // a failed format search; no texture is made of it
    GpuFormat_R8 = 1,
    GpuFormat_RG8 = 2,
    GpuFormat_RGBA8 = 4,
    GpuFormat_R16 = 9,
    GpuFormat_RG16 = 10,
    GpuFormat_RGBA16 = 12,
    GpuFormat_R16F = 17,
    GpuFormat_RG16F = 18,
    GpuFormat_RGBA16F = 20,
    GpuFormat_R32F = 25,
    GpuFormat_RG32F = 26,
    GpuFormat_RGBA32F = 28,
    GpuFormat_BC1 = 35,
    GpuFormat_BC2 = 68,
    GpuFormat_BC2Alt = 100, // behaves as BC2 everywhere
    GpuFormat_BC3 = 132,
    GpuFormat_BC3Alt = 164, // behaves as BC3 everywhere
    GpuFormat_BC4 = 193,
    GpuFormat_BC5 = 194,
    GpuFormat_Block8 = 227, // eight-byte blocks without a device format
};

// Bits 3-4 of an uncompressed code.
enum ComponentType : uint32_t {
    ComponentType_Unorm8 = 0,
    ComponentType_Unorm16 = 1,
    ComponentType_Half = 2,
    ComponentType_Float = 3,
};

constexpr bool isBlockFormat(GpuPixelFormat format) { return format >= 32; }
constexpr uint32_t channelCountOf(GpuPixelFormat format) { return format & 7u; }
constexpr uint32_t componentTypeOf(GpuPixelFormat format) { return (format >> 3) & 3u; }
constexpr GpuPixelFormat makeFormat(uint32_t componentType, uint32_t channels) {
    return GpuPixelFormat(componentType << 3 | channels);
}
// The one-channel format of the same component type.
constexpr GpuPixelFormat singleChannelOf(GpuPixelFormat format) { return GpuPixelFormat((format & 0xF8) | 1); }
// Bytes of one component: 1, 2, 2 or 4.
constexpr uint32_t componentBytesOf(GpuPixelFormat format) {
    const uint32_t type = componentTypeOf(format);
    return type == ComponentType_Unorm8 ? 1 : type == ComponentType_Float ? 4 : 2;
}
// Bytes of a texel (uncompressed codes).
constexpr uint32_t texelBytesOf(GpuPixelFormat format) { return channelCountOf(format) * componentBytesOf(format); }
// Bytes of a 4x4 block: 8 or 16; 0 for a block code the layer does not know.
uint32_t blockBytesOf(GpuPixelFormat format);

// Texture usage flags (GpuTextureDesc::usage).
enum GpuUsage : uint8_t {
    GpuUsage_RenderTarget = 0x01,
    GpuUsage_Sampled = 0x02,
    GpuUsage_Mipmapped = 0x04,   // lower levels regenerated after each pass on level 0
    GpuUsage_CpuTexture = 0x08,  // with neither 0x01 nor 0x02: CPU memory only, one level
    GpuUsage_CpuStaging = 0x10,  // exactly 0x10: a CPU upload source
    GpuUsage_Pooled = 0x20,      // no effect beyond the two classes below
    GpuUsage_NodeResult = 0x40,
    GpuUsage_Exact = 0x80,       // no wider channel count, never shared
};
// A texture is kept in the pool when usage & kPoolableUsage is non-zero,
// and charged to device memory when usage & kDeviceMemoryUsage is.
constexpr uint8_t kPoolableUsage = 0x67;
constexpr uint8_t kDeviceMemoryUsage = 0xE7;
// Capability of every block format: no render target, no mips.
constexpr uint8_t kBlockFormatCaps = 0xDA;

// The 8-byte texture request, passed by value.
struct GpuTextureDesc {
    uint8_t log2Width;
    uint8_t log2Height;
    uint8_t dimension; // 1 one-dimensional (lookup tables), 2 two-dimensional
    GpuPixelFormat format;
    uint8_t usage;     // GpuUsage
    uint8_t mipCount;  // 0 = full chain
    uint8_t reserved;  // 0, still part of the pool key
    uint8_t flags;     // bit 0: 8-bit colour and block data are sRGB-encoded
};
static_assert(sizeof(GpuTextureDesc) == 8);

constexpr uint8_t kTextureDescSrgb = 0x01;

// Levels of a texture: min(mip count, or 255 when 0; max(log2 sides) + 1).
uint32_t textureLevelCount(const GpuTextureDesc& desc);

// Bytes of level 0 (every memory charge counts level 0 only) and the row
// pitch of a level of the given log2 sizes in that format.
uint64_t textureByteSize(GpuPixelFormat format, uint32_t log2Width, uint32_t log2Height);
uint64_t textureRowPitch(GpuPixelFormat format, uint32_t log2Width);
inline uint64_t textureByteSize(const GpuTextureDesc& desc) {
    return textureByteSize(desc.format, desc.log2Width, desc.log2Height);
}

// Channel orders: four 2-bit fields, field i the memory component of
// channel i. 0 means "not said" and is resolved by the engine's rule.
enum ChannelOrder : uint32_t {
    ChannelOrder_Unset = 0,
    ChannelOrder_RGBA = 0xE4,
    ChannelOrder_BGRA = 0xC6,
};

// A CPU image or one mapped level of a texture.
struct PixelLayout {
    uint8_t log2Width;
    uint8_t log2Height;
    GpuPixelFormat format;
    uint8_t srgb;
    uint64_t rowPitch;     // bytes; 0 = the row's own byte size
    uint32_t channelOrder; // ChannelOrder
};
static_assert(sizeof(PixelLayout) == 24);
static_assert(offsetof(PixelLayout, rowPitch) == 8);
static_assert(offsetof(PixelLayout, channelOrder) == 16);

// Per-device usage support of the uncompressed formats: index component
// type x 4 + index of the highest set bit of the channel count (1 -> 0,
// 2 and 3 -> 1, 4 -> 2); each byte the usage flags the device supports.
struct FormatCaps {
    uint8_t usage[16];
};
static_assert(sizeof(FormatCaps) == 16);

// The usage flags the device supports for a format (kBlockFormatCaps for
// block codes).
uint8_t formatCapability(const FormatCaps& caps, GpuPixelFormat format);
// The format to use for `wanted` when the device must support every flag
// of `needed`: wider channel counts first (not with GpuUsage_Exact), then
// other component types; GpuFormat_None when nothing fits.
GpuPixelFormat nearestSupportedFormat(const FormatCaps& caps, GpuPixelFormat wanted, uint8_t needed);

// Channel masks: bit i = channel i (R, G, B, A).
constexpr uint8_t fullChannelMask(uint32_t channels) { return uint8_t((1u << channels) - 1); }
uint32_t highestChannelOf(uint32_t mask);

} // namespace korvalith::engine::gpu
