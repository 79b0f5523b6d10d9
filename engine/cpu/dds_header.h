// The DDS file header (DirectDraw Surface, with its DX10 extension), read
// and written through a compact pixel-format word. Headers come from files:
// the readers take untrusted bytes and check every size before use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvalith::engine {

// DdsFormatCode: bit 0 alpha present; bit 1 blue-green-red byte order;
// bit 2 one channel (luminance or red); bit 3 block-compressed, the block
// kind in bits 8-11; bit 4 16-bit channels; bit 5 32-bit channels; bit 6
// float channels; bit 7 24-bit pixels. 0 means unsupported.
enum DdsFormatCode : uint32_t {
    DdsFormat_Unsupported = 0,
    DdsFormat_Rgba8 = 1,
    DdsFormat_Bgra8 = 3,
    DdsFormat_L8 = 4,
    DdsFormat_Rgba16 = 17,
    DdsFormat_L16 = 20,
    DdsFormat_Rgba16F = 81,
    DdsFormat_L16F = 84,
    DdsFormat_Rgba32F = 97,
    DdsFormat_L32F = 100,
    DdsFormat_Rgb8 = 128,
    DdsFormat_Bgr8 = 130,
    DdsFormat_Dxt1 = 0x008,
    DdsFormat_Dxt2 = 0x108,
    DdsFormat_Dxt3 = 0x508,
    DdsFormat_Dxt4 = 0x308,
    DdsFormat_Dxt5 = 0x708,
    DdsFormat_Ati1 = 0x808, // BC4
    DdsFormat_Ati2 = 0x908, // BC5
};

struct DdsPixelFormat {
    uint32_t size; // 32
    uint32_t flags;
    uint32_t fourCC;
    uint32_t bitCount;
    uint32_t redMask, greenMask, blueMask, alphaMask;
};
static_assert(sizeof(DdsPixelFormat) == 32);

// The magic "DDS " and the 124-byte header.
struct DdsHeader {
    uint32_t magic;
    uint32_t size; // 124
    uint32_t flags;
    uint32_t height;
    uint32_t width;
    uint32_t pitchOrLinearSize;
    uint32_t depth;
    uint32_t mipCount;
    uint32_t reserved1[11];
    DdsPixelFormat pixelFormat;
    uint32_t caps, caps2, caps3, caps4;
    uint32_t reserved2;
};
static_assert(sizeof(DdsHeader) == 128 && offsetof(DdsHeader, pixelFormat) == 76 && offsetof(DdsHeader, caps) == 108);

struct DdsHeaderDx10 {
    uint32_t dxgiFormat;
    uint32_t resourceDimension; // 3: a 2D texture
    uint32_t miscFlags;
    uint32_t arraySize;
    uint32_t miscFlags2; // bits 0-2: alpha mode, 2 premultiplied
};
static_assert(sizeof(DdsHeaderDx10) == 20);

struct DdsDescription {
    uint32_t width = 0, height = 0;
    uint32_t pitch = 0; // bytes per row, or a compressed level's size; 0 = derive it
    uint32_t mipCount = 1;
    uint32_t format = DdsFormat_Unsupported;
    uint32_t dx10 = 0; // 1: the format follows in a DX10 extension header
};

// Reads magic and header; false for bytes that are not a DDS header (too
// short, another magic, flags without height, width and pixel format) or
// whose pixel format has no code.
bool readDdsHeader(std::span<const uint8_t> bytes, DdsDescription& description);
// Reads the format of a DX10 extension header into description.format.
bool readDdsDx10Header(std::span<const uint8_t> bytes, DdsDescription& description);
// Writes magic and header; false (header untouched) for a code it has no
// pixel format for.
bool writeDdsHeader(std::array<uint8_t, sizeof(DdsHeader)>& header, const DdsDescription& description);

} // namespace korvalith::engine
