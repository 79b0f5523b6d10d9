// The pixel formats' static data, one row per QVRPixelFormat indexed by
// value: name, block width and height in texels, bits per block, component
// count, class flags, then the format's value in the Vulkan, DXGI, Metal
// pixel and Metal vertex enumerations (0: none). The Vulkan column is tied to
// the installed headers' VK_FORMAT_* values by vk_format_check.cpp.
#pragma once

#include "korvalith/render/qvr_pixel_format.h"

#include <cstdint>

namespace korvalith::render {

// Holds the constant data behind the format queries: a table with one row per format number, and
// two arrays that lead from DXGI and Metal pixel values back to a format. A query uses the format
// number as index into pixelFormatRows and reads one column, or tests flags against a FormatFlag
// bit. The two arrays are written out separately, so a changed dxgi or mtlPixel value may need a
// matching change there. Vulkan has no such array here, because the helpers build theirs from the
// vk column at compile time.
enum FormatFlag : uint8_t {
    // No row sets this together with FormatFlag_Normalized; plain integer rows set neither. The
    // shared-exponent format E5B9G9R9_UFLOAT (95) and the depth format D32_SFLOAT (131) count as
    // float too.
    FormatFlag_Float = 1,      // SFLOAT, SBFLOAT or UFLOAT in the name
    // In a combined depth-stencil row the depth part decides: D24_UNORM_S8_UINT (134) is
    // normalized although its stencil is an integer. The palette rows 198 to 201 do not carry the
    // flag.
    FormatFlag_Normalized = 2, // UNORM, SNORM or SRGB
    // Float does not imply signed, so the two need separate tests: DXBC6H_UFLOAT (148) holds just
    // 1, while DXBC6H_SFLOAT (149) holds 1 | 4 = 5.
    FormatFlag_Signed = 4,     // SNORM, SINT, SFLOAT or SBFLOAT
    // Comes with FormatFlag_Normalized in every row that has it, giving 2 | 8 = 10. These rows lie
    // between 11 and 197, and isSrgbFormat checks that range before the flag, so an sRGB row
    // placed outside it would be reported as not sRGB.
    FormatFlag_Srgb = 8,
};

// One format's properties. The rows are filled by position, so the order of the fields is the
// order of the columns: swapping two integer fields here can still compile and give each the
// other's data. A constant too large for its field is rejected by the compiler, since braces do
// not allow narrowing. Columns left off the end of a row would become 0, which for the four API
// columns reads as no equivalent.
struct PixelFormatRow {
    // A string literal, so the pointer formatName hands out stays valid for the whole run. The
    // helpers hash the names of rows 1 to 201 at compile time, so each must be non-null and differ
    // from the others; changing a spelling also changes what formatFromName accepts, and upper and
    // lower case count as different.
    const char* name;
    // Above 1 not just for compressed formats but also where several texels share a byte: R1_UNORM
    // has 8 and CLUT_P4 has 2. A width in texels must be rounded up to whole blocks: 10 texels at
    // a block width of 4 take (10 + 3) / 4 = 3 blocks. Row 0 holds 0, so UNDEFINED must be ruled
    // out before such a division.
    uint8_t blockWidth;
    // Above 1 just in the compressed rows 136 to 197, where it runs from 4 to 12. It can differ
    // from the width, so each axis needs its own rounding: an image of 100 x 100 texels in
    // ASTC_8x5_UNORM takes 13 blocks across and 20 down.
    uint8_t blockHeight;
    // The size of a whole block, not of a texel: ASTC_12x12_UNORM spends 128 bits on 144 texels,
    // less than one bit each, so sizes have to be worked out in blocks. An image of 256 x 256
    // texels in DXBC1_RGB_UNORM is 64 x 64 blocks of 8 bytes, 32768 bytes. Padding is included:
    // D32_SFLOAT_S8_UINT holds 64, though its parts need 40. Every value is a multiple of 8, so
    // the division to bytes is exact. The field has 16 bits because R64G64B64A64_UINT needs 256,
    // one more than a byte can hold.
    uint16_t blockBits;
    // Unused bits, stencil and a shared exponent count as components: B8G8R8X8_UNORM has 4,
    // X8_D24_UNORM 2, D24_UNORM_S8_UINT 2 and E5B9G9R9_UFLOAT 4. Dividing blockBits by this number
    // therefore does not give the bits of a channel in general, and for compressed formats it
    // means nothing.
    uint8_t components;
    // FormatFlag values joined with OR; 0 for UNDEFINED, for the plain UINT rows and for the
    // palette rows. Depth, stencil, compressed and palette are not flags: the helpers tell them by
    // number, with 129 to 135 for depth and stencil, 136 to 197 for compressed and 198 to 201 for
    // palette.
    uint8_t flags;
    // Needs 32 bits because the PVRTC rows hold extension values from 1000054000 up. Do not match
    // rows to Vulkan by name: several packed formats list their components in the opposite order
    // there. Row 86, R10G10B10A2_UNORM, holds 64, which is VK_FORMAT_A2B10G10R10_UNORM_PACK32.
    uint32_t vk;
    // A byte is enough, as the highest value is 190, in row 4. Some rows share a value because
    // DXGI does not separate them: 71 stands in rows 136 and 138, DXBC1 without and with alpha,
    // and 45 in rows 130 and 134. From row 152 on the column is 0 and toDxgiFormat does not read
    // it, so a value added there would also need that function's range extended.
    uint8_t dxgi;
    // Needs 16 bits because D32_SFLOAT_S8_UINT holds 260. Values repeat here as well: 130 and 131
    // each serve a DXBC1 format with and one without alpha, and 255 serves both X8_D24_UNORM and
    // D24_UNORM_S8_UINT. Converting such a format to Metal and back can therefore end at its twin.
    uint16_t mtlPixel;
    // A separate enumeration from mtlPixel, so equal numbers mean different formats: 30 is
    // R8G8_UNORM as a pixel format but R32G32B32_SFLOAT as a vertex format. Some formats have just
    // one of the two: R8G8B8_UNORM is 8 here and has no pixel value. Values other than 0 occur in
    // rows 7 to 116 alone, the range toMtlVertexFormat lets through, and there is no table for the
    // way back.
    uint8_t mtlVertex;
};

// The position of a row is its format number, and the helpers compare against fixed numbers, so
// inserting or moving a row shifts every later format and breaks those ranges as well as the two
// arrays below. The number after each row is a plain comment that the compiler does not check. A
// row too many fails to compile; a row too few leaves a zeroed one at the end, whose null name
// stops the helpers' compile-time hashing. Row 136 reads as 4 x 4 texels in 64 bits, 3 components,
// normalized, Vulkan 131, DXGI 71, Metal pixel 130, no vertex format.
inline constexpr PixelFormatRow pixelFormatRows[QVRPixelFormat_Count] = {
    {"UNDEFINED", 0, 0, 0, 0, 0, 0, 0, 0, 0}, // 0
    {"R1_UNORM", 8, 1, 8, 1, FormatFlag_Normalized, 0, 66, 0, 0}, // 1
    {"R2_UNORM", 4, 1, 8, 1, FormatFlag_Normalized, 0, 0, 0, 0}, // 2
    {"R4_UNORM", 2, 1, 8, 1, FormatFlag_Normalized, 0, 0, 0, 0}, // 3
    {"R4G4_UNORM", 1, 1, 8, 2, FormatFlag_Normalized, 0, 190, 0, 0}, // 4
    {"G4R4_UNORM", 1, 1, 8, 2, FormatFlag_Normalized, 1, 0, 0, 0}, // 5
    {"A8_UNORM", 1, 1, 8, 1, FormatFlag_Normalized, 0, 0, 1, 0}, // 6
    {"R8_UNORM", 1, 1, 8, 1, FormatFlag_Normalized, 9, 61, 10, 47}, // 7
    {"R8_SNORM", 1, 1, 8, 1, FormatFlag_Normalized | FormatFlag_Signed, 10, 63, 12, 48}, // 8
    {"R8_UINT", 1, 1, 8, 1, 0, 13, 62, 13, 45}, // 9
    {"R8_SINT", 1, 1, 8, 1, FormatFlag_Signed, 14, 64, 14, 46}, // 10
    {"R8_SRGB", 1, 1, 8, 1, FormatFlag_Normalized | FormatFlag_Srgb, 15, 0, 11, 0}, // 11
    {"B2G3R3_UNORM", 1, 1, 8, 3, FormatFlag_Normalized, 0, 0, 0, 0}, // 12
    {"R4G4B4A4_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 42, 0}, // 13
    {"R4G4B4X4_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 14
    {"B4G4R4A4_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 115, 0, 0}, // 15
    {"B4G4R4X4_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 16
    {"A4R4G4B4_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 3, 0, 0, 0}, // 17
    {"X4R4G4B4_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 18
    {"A4B4G4R4_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 2, 0, 0, 0}, // 19
    {"X4B4G4R4_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 20
    {"R5G6B5_UNORM", 1, 1, 16, 3, FormatFlag_Normalized, 5, 85, 40, 0}, // 21
    {"B5G6R5_UNORM", 1, 1, 16, 3, FormatFlag_Normalized, 4, 85, 0, 0}, // 22
    {"R5G5B5A1_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 41, 0}, // 23
    {"B5G5R5A1_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 8, 86, 0, 0}, // 24
    {"A1B5G5R5_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 6, 0, 0, 0}, // 25
    {"A1R5G5B5_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 7, 0, 0, 0}, // 26
    {"R5G5B5X1_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 27
    {"B5G5R5X1_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 28
    {"X1R5G5B5_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 29
    {"X1B5G5R5_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 30
    {"B2G3R3A8_UNORM", 1, 1, 16, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 31
    {"R8G8_UNORM", 1, 1, 16, 2, FormatFlag_Normalized, 16, 49, 30, 7}, // 32
    {"R8G8_SNORM", 1, 1, 16, 2, FormatFlag_Normalized | FormatFlag_Signed, 17, 51, 32, 10}, // 33
    {"G8R8_UNORM", 1, 1, 16, 2, FormatFlag_Normalized, 0, 0, 0, 0}, // 34
    {"G8R8_SNORM", 1, 1, 16, 2, FormatFlag_Normalized | FormatFlag_Signed, 0, 0, 0, 0}, // 35
    {"R8G8_UINT", 1, 1, 16, 2, 0, 20, 50, 33, 1}, // 36
    {"R8G8_SINT", 1, 1, 16, 2, FormatFlag_Signed, 21, 52, 34, 4}, // 37
    {"R8G8_SRGB", 1, 1, 16, 2, FormatFlag_Normalized | FormatFlag_Srgb, 22, 0, 31, 0}, // 38
    {"R16_UNORM", 1, 1, 16, 1, FormatFlag_Normalized, 70, 56, 20, 51}, // 39
    {"R16_SNORM", 1, 1, 16, 1, FormatFlag_Normalized | FormatFlag_Signed, 71, 58, 22, 52}, // 40
    {"R16_UINT", 1, 1, 16, 1, 0, 74, 57, 23, 49}, // 41
    {"R16_SINT", 1, 1, 16, 1, FormatFlag_Signed, 75, 59, 24, 50}, // 42
    {"R16_SFLOAT", 1, 1, 16, 1, FormatFlag_Float | FormatFlag_Signed, 76, 54, 25, 53}, // 43
    {"R16_SBFLOAT", 1, 1, 16, 1, FormatFlag_Float | FormatFlag_Signed, 0, 0, 0, 0}, // 44
    {"R8G8B8_UNORM", 1, 1, 24, 3, FormatFlag_Normalized, 23, 0, 0, 8}, // 45
    {"R8G8B8_SNORM", 1, 1, 24, 3, FormatFlag_Normalized | FormatFlag_Signed, 24, 0, 0, 11}, // 46
    {"R8G8B8_UINT", 1, 1, 24, 3, 0, 27, 0, 0, 2}, // 47
    {"R8G8B8_SINT", 1, 1, 24, 3, FormatFlag_Signed, 28, 0, 0, 5}, // 48
    {"R8G8B8_SRGB", 1, 1, 24, 3, FormatFlag_Normalized | FormatFlag_Srgb, 29, 0, 0, 0}, // 49
    {"B8G8R8_UNORM", 1, 1, 24, 3, FormatFlag_Normalized, 30, 0, 0, 0}, // 50
    {"B8G8R8_SNORM", 1, 1, 24, 3, FormatFlag_Normalized | FormatFlag_Signed, 31, 0, 0, 0}, // 51
    {"B8G8R8_UINT", 1, 1, 24, 3, 0, 34, 0, 0, 0}, // 52
    {"B8G8R8_SINT", 1, 1, 24, 3, FormatFlag_Signed, 35, 0, 0, 0}, // 53
    {"B8G8R8_SRGB", 1, 1, 24, 3, FormatFlag_Normalized | FormatFlag_Srgb, 36, 0, 0, 0}, // 54
    {"R8G8B8A8_UNORM", 1, 1, 32, 4, FormatFlag_Normalized, 37, 28, 70, 9}, // 55
    {"R8G8B8A8_SNORM", 1, 1, 32, 4, FormatFlag_Normalized | FormatFlag_Signed, 38, 31, 72, 12}, // 56
    {"R8G8B8A8_UINT", 1, 1, 32, 4, 0, 41, 30, 73, 3}, // 57
    {"R8G8B8A8_SINT", 1, 1, 32, 4, FormatFlag_Signed, 42, 32, 74, 6}, // 58
    {"R8G8B8A8_SRGB", 1, 1, 32, 4, FormatFlag_Normalized | FormatFlag_Srgb, 43, 29, 71, 0}, // 59
    {"B8G8R8A8_UNORM", 1, 1, 32, 4, FormatFlag_Normalized, 44, 87, 80, 42}, // 60
    {"B8G8R8A8_SNORM", 1, 1, 32, 4, FormatFlag_Normalized | FormatFlag_Signed, 45, 0, 0, 0}, // 61
    {"B8G8R8A8_UINT", 1, 1, 32, 4, 0, 48, 0, 0, 0}, // 62
    {"B8G8R8A8_SINT", 1, 1, 32, 4, FormatFlag_Signed, 49, 0, 0, 0}, // 63
    {"B8G8R8A8_SRGB", 1, 1, 32, 4, FormatFlag_Normalized | FormatFlag_Srgb, 50, 91, 81, 0}, // 64
    {"R8G8B8X8_UNORM", 1, 1, 32, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 65
    {"B8G8R8X8_UNORM", 1, 1, 32, 4, FormatFlag_Normalized, 0, 88, 0, 0}, // 66
    {"R16G16_UNORM", 1, 1, 32, 2, FormatFlag_Normalized, 77, 35, 60, 19}, // 67
    {"G16R16_UNORM", 1, 1, 32, 2, FormatFlag_Normalized, 0, 0, 0, 0}, // 68
    {"R16G16_SNORM", 1, 1, 32, 2, FormatFlag_Normalized | FormatFlag_Signed, 78, 37, 62, 22}, // 69
    {"G16R16_SNORM", 1, 1, 32, 2, FormatFlag_Normalized | FormatFlag_Signed, 0, 0, 0, 0}, // 70
    {"R16G16_UINT", 1, 1, 32, 2, 0, 81, 36, 63, 13}, // 71
    {"R16G16_SINT", 1, 1, 32, 2, FormatFlag_Signed, 82, 38, 64, 16}, // 72
    {"R16G16_SFLOAT", 1, 1, 32, 2, FormatFlag_Float | FormatFlag_Signed, 83, 34, 65, 25}, // 73
    {"R16G16_SBFLOAT", 1, 1, 32, 2, FormatFlag_Float | FormatFlag_Signed, 0, 0, 0, 0}, // 74
    {"R32_UINT", 1, 1, 32, 1, 0, 98, 42, 53, 36}, // 75
    {"R32_SINT", 1, 1, 32, 1, FormatFlag_Signed, 99, 43, 54, 32}, // 76
    {"R32_SFLOAT", 1, 1, 32, 1, FormatFlag_Float | FormatFlag_Signed, 100, 41, 55, 28}, // 77
    {"A2R10G10B10_UNORM", 1, 1, 32, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 78
    {"A2R10G10B10_UINT", 1, 1, 32, 4, 0, 0, 0, 0, 0}, // 79
    {"A2R10G10B10_SNORM", 1, 1, 32, 4, FormatFlag_Normalized | FormatFlag_Signed, 0, 0, 0, 0}, // 80
    {"A2R10G10B10_SINT", 1, 1, 32, 4, FormatFlag_Signed, 0, 0, 0, 0}, // 81
    {"A2B10G10R10_UNORM", 1, 1, 32, 4, FormatFlag_Normalized, 0, 0, 0, 0}, // 82
    {"A2B10G10R10_UINT", 1, 1, 32, 4, 0, 0, 0, 0, 0}, // 83
    {"A2B10G10R10_SNORM", 1, 1, 32, 4, FormatFlag_Normalized | FormatFlag_Signed, 0, 0, 0, 0}, // 84
    {"A2B10G10R10_SINT", 1, 1, 32, 4, FormatFlag_Signed, 0, 0, 0, 0}, // 85
    {"R10G10B10A2_UNORM", 1, 1, 32, 4, FormatFlag_Normalized, 64, 24, 90, 41}, // 86
    {"R10G10B10A2_UINT", 1, 1, 32, 4, 0, 68, 25, 91, 0}, // 87
    {"R10G10B10A2_SNORM", 1, 1, 32, 4, FormatFlag_Normalized | FormatFlag_Signed, 0, 0, 0, 40}, // 88
    {"R10G10B10A2_SINT", 1, 1, 32, 4, FormatFlag_Signed, 0, 0, 0, 0}, // 89
    {"B10G10R10A2_UNORM", 1, 1, 32, 4, FormatFlag_Normalized, 58, 0, 94, 0}, // 90
    {"B10G10R10A2_UINT", 1, 1, 32, 4, 0, 62, 0, 0, 0}, // 91
    {"B10G10R10A2_SNORM", 1, 1, 32, 4, FormatFlag_Normalized | FormatFlag_Signed, 0, 0, 0, 0}, // 92
    {"B10G10R10A2_SINT", 1, 1, 32, 4, FormatFlag_Signed, 0, 0, 0, 0}, // 93
    {"B10G11R11_UFLOAT", 1, 1, 32, 3, FormatFlag_Float, 122, 26, 92, 0}, // 94
    {"E5B9G9R9_UFLOAT", 1, 1, 32, 4, FormatFlag_Float, 123, 67, 93, 0}, // 95
    {"R16G16B16_UNORM", 1, 1, 48, 3, FormatFlag_Normalized, 84, 0, 0, 20}, // 96
    {"R16G16B16_SNORM", 1, 1, 48, 3, FormatFlag_Normalized | FormatFlag_Signed, 85, 0, 0, 23}, // 97
    {"R16G16B16_UINT", 1, 1, 48, 3, 0, 88, 0, 0, 14}, // 98
    {"R16G16B16_SINT", 1, 1, 48, 3, FormatFlag_Signed, 89, 0, 0, 17}, // 99
    {"R16G16B16_SFLOAT", 1, 1, 48, 3, FormatFlag_Float | FormatFlag_Signed, 90, 0, 0, 26}, // 100
    {"R16G16B16_SBFLOAT", 1, 1, 48, 3, FormatFlag_Float | FormatFlag_Signed, 0, 0, 0, 0}, // 101
    {"R16G16B16A16_UNORM", 1, 1, 64, 4, FormatFlag_Normalized, 91, 11, 110, 21}, // 102
    {"R16G16B16A16_SNORM", 1, 1, 64, 4, FormatFlag_Normalized | FormatFlag_Signed, 92, 13, 112, 24}, // 103
    {"R16G16B16A16_UINT", 1, 1, 64, 4, 0, 95, 12, 113, 15}, // 104
    {"R16G16B16A16_SINT", 1, 1, 64, 4, FormatFlag_Signed, 96, 14, 114, 18}, // 105
    {"R16G16B16A16_SFLOAT", 1, 1, 64, 4, FormatFlag_Float | FormatFlag_Signed, 97, 10, 115, 27}, // 106
    {"R16G16B16A16_SBFLOAT", 1, 1, 64, 4, FormatFlag_Float | FormatFlag_Signed, 0, 0, 0, 0}, // 107
    {"R32G32_UINT", 1, 1, 64, 2, 0, 101, 17, 103, 37}, // 108
    {"R32G32_SINT", 1, 1, 64, 2, FormatFlag_Signed, 102, 18, 104, 33}, // 109
    {"R32G32_SFLOAT", 1, 1, 64, 2, FormatFlag_Float | FormatFlag_Signed, 103, 16, 105, 29}, // 110
    {"R32G32B32_UINT", 1, 1, 96, 3, 0, 104, 7, 0, 38}, // 111
    {"R32G32B32_SINT", 1, 1, 96, 3, FormatFlag_Signed, 105, 8, 0, 34}, // 112
    {"R32G32B32_SFLOAT", 1, 1, 96, 3, FormatFlag_Float | FormatFlag_Signed, 106, 6, 0, 30}, // 113
    {"R32G32B32A32_UINT", 1, 1, 128, 4, 0, 107, 3, 123, 39}, // 114
    {"R32G32B32A32_SINT", 1, 1, 128, 4, FormatFlag_Signed, 108, 4, 124, 35}, // 115
    {"R32G32B32A32_SFLOAT", 1, 1, 128, 4, FormatFlag_Float | FormatFlag_Signed, 109, 2, 125, 31}, // 116
    {"R64_UINT", 1, 1, 64, 1, 0, 110, 0, 0, 0}, // 117
    {"R64_SINT", 1, 1, 64, 1, FormatFlag_Signed, 111, 0, 0, 0}, // 118
    {"R64_SFLOAT", 1, 1, 64, 1, FormatFlag_Float | FormatFlag_Signed, 112, 0, 0, 0}, // 119
    {"R64G64_UINT", 1, 1, 128, 2, 0, 113, 0, 0, 0}, // 120
    {"R64G64_SINT", 1, 1, 128, 2, FormatFlag_Signed, 114, 0, 0, 0}, // 121
    {"R64G64_SFLOAT", 1, 1, 128, 2, FormatFlag_Float | FormatFlag_Signed, 115, 0, 0, 0}, // 122
    {"R64G64B64_UINT", 1, 1, 192, 3, 0, 116, 0, 0, 0}, // 123
    {"R64G64B64_SINT", 1, 1, 192, 3, FormatFlag_Signed, 117, 0, 0, 0}, // 124
    {"R64G64B64_SFLOAT", 1, 1, 192, 3, FormatFlag_Float | FormatFlag_Signed, 118, 0, 0, 0}, // 125
    {"R64G64B64A64_UINT", 1, 1, 256, 4, 0, 119, 0, 0, 0}, // 126
    {"R64G64B64A64_SINT", 1, 1, 256, 4, FormatFlag_Signed, 120, 0, 0, 0}, // 127
    {"R64G64B64A64_SFLOAT", 1, 1, 256, 4, FormatFlag_Float | FormatFlag_Signed, 121, 0, 0, 0}, // 128
    {"D16_UNORM", 1, 1, 16, 1, FormatFlag_Normalized, 124, 55, 250, 0}, // 129
    {"X8_D24_UNORM", 1, 1, 32, 2, FormatFlag_Normalized, 125, 45, 255, 0}, // 130
    {"D32_SFLOAT", 1, 1, 32, 1, FormatFlag_Float | FormatFlag_Signed, 126, 40, 252, 0}, // 131
    {"S8_UINT", 1, 1, 8, 1, 0, 127, 0, 253, 0}, // 132
    {"D16_UNORM_S8_UINT", 1, 1, 32, 2, FormatFlag_Normalized, 128, 118, 0, 0}, // 133
    {"D24_UNORM_S8_UINT", 1, 1, 32, 2, FormatFlag_Normalized, 129, 45, 255, 0}, // 134
    {"D32_SFLOAT_S8_UINT", 1, 1, 64, 2, FormatFlag_Float | FormatFlag_Signed, 130, 20, 260, 0}, // 135
    {"DXBC1_RGB_UNORM", 4, 4, 64, 3, FormatFlag_Normalized, 131, 71, 130, 0}, // 136
    {"DXBC1_RGB_SRGB", 4, 4, 64, 3, FormatFlag_Normalized | FormatFlag_Srgb, 132, 72, 131, 0}, // 137
    {"DXBC1_RGBA_UNORM", 4, 4, 64, 4, FormatFlag_Normalized, 133, 71, 130, 0}, // 138
    {"DXBC1_RGBA_SRGB", 4, 4, 64, 4, FormatFlag_Normalized | FormatFlag_Srgb, 134, 72, 131, 0}, // 139
    {"DXBC2_UNORM", 4, 4, 128, 4, FormatFlag_Normalized, 135, 74, 132, 0}, // 140
    {"DXBC2_SRGB", 4, 4, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 136, 75, 133, 0}, // 141
    {"DXBC3_UNORM", 4, 4, 128, 4, FormatFlag_Normalized, 137, 77, 134, 0}, // 142
    {"DXBC3_SRGB", 4, 4, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 138, 78, 135, 0}, // 143
    {"DXBC4_UNORM", 4, 4, 64, 1, FormatFlag_Normalized, 139, 80, 140, 0}, // 144
    {"DXBC4_SNORM", 4, 4, 64, 1, FormatFlag_Normalized | FormatFlag_Signed, 140, 81, 141, 0}, // 145
    {"DXBC5_UNORM", 4, 4, 128, 2, FormatFlag_Normalized, 141, 83, 142, 0}, // 146
    {"DXBC5_SNORM", 4, 4, 128, 2, FormatFlag_Normalized | FormatFlag_Signed, 142, 84, 143, 0}, // 147
    {"DXBC6H_UFLOAT", 4, 4, 128, 3, FormatFlag_Float, 143, 95, 151, 0}, // 148
    {"DXBC6H_SFLOAT", 4, 4, 128, 3, FormatFlag_Float | FormatFlag_Signed, 144, 96, 150, 0}, // 149
    {"DXBC7_UNORM", 4, 4, 128, 4, FormatFlag_Normalized, 145, 98, 152, 0}, // 150
    {"DXBC7_SRGB", 4, 4, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 146, 99, 153, 0}, // 151
    {"PVRTC1_2BPP_UNORM", 8, 4, 64, 4, FormatFlag_Normalized, 1000054000, 0, 164, 0}, // 152
    {"PVRTC1_4BPP_UNORM", 4, 4, 64, 4, FormatFlag_Normalized, 1000054001, 0, 166, 0}, // 153
    {"PVRTC2_2BPP_UNORM", 8, 4, 64, 4, FormatFlag_Normalized, 1000054002, 0, 0, 0}, // 154
    {"PVRTC2_4BPP_UNORM", 4, 4, 64, 4, FormatFlag_Normalized, 1000054003, 0, 0, 0}, // 155
    {"PVRTC1_2BPP_SRGB", 8, 4, 64, 4, FormatFlag_Normalized | FormatFlag_Srgb, 1000054004, 0, 165, 0}, // 156
    {"PVRTC1_4BPP_SRGB", 4, 4, 64, 4, FormatFlag_Normalized | FormatFlag_Srgb, 1000054005, 0, 167, 0}, // 157
    {"PVRTC2_2BPP_SRGB", 8, 4, 64, 4, FormatFlag_Normalized | FormatFlag_Srgb, 1000054006, 0, 0, 0}, // 158
    {"PVRTC2_4BPP_SRGB", 4, 4, 64, 4, FormatFlag_Normalized | FormatFlag_Srgb, 1000054007, 0, 0, 0}, // 159
    {"ETC2_R8G8B8_UNORM", 4, 4, 64, 3, FormatFlag_Normalized, 147, 0, 180, 0}, // 160
    {"ETC2_R8G8B8_SRGB", 4, 4, 64, 3, FormatFlag_Normalized | FormatFlag_Srgb, 148, 0, 181, 0}, // 161
    {"ETC2_R8G8B8A1_UNORM", 4, 4, 64, 4, FormatFlag_Normalized, 149, 0, 182, 0}, // 162
    {"ETC2_R8G8B8A1_SRGB", 4, 4, 64, 4, FormatFlag_Normalized | FormatFlag_Srgb, 150, 0, 183, 0}, // 163
    {"ETC2_R8G8B8A8_UNORM", 4, 4, 128, 4, FormatFlag_Normalized, 151, 0, 178, 0}, // 164
    {"ETC2_R8G8B8A8_SRGB", 4, 4, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 152, 0, 179, 0}, // 165
    {"ETC2_EAC_R11_UNORM", 4, 4, 64, 1, FormatFlag_Normalized, 153, 0, 170, 0}, // 166
    {"ETC2_EAC_R11_SNORM", 4, 4, 64, 1, FormatFlag_Normalized | FormatFlag_Signed, 154, 0, 172, 0}, // 167
    {"ETC2_EAC_R11G11_UNORM", 4, 4, 128, 2, FormatFlag_Normalized, 155, 0, 174, 0}, // 168
    {"ETC2_EAC_R11G11_SNORM", 4, 4, 128, 2, FormatFlag_Normalized | FormatFlag_Signed, 156, 0, 176, 0}, // 169
    {"ASTC_4x4_UNORM", 4, 4, 128, 4, FormatFlag_Normalized, 157, 0, 204, 0}, // 170
    {"ASTC_4x4_SRGB", 4, 4, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 158, 0, 186, 0}, // 171
    {"ASTC_5x4_UNORM", 5, 4, 128, 4, FormatFlag_Normalized, 159, 0, 205, 0}, // 172
    {"ASTC_5x4_SRGB", 5, 4, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 160, 0, 187, 0}, // 173
    {"ASTC_5x5_UNORM", 5, 5, 128, 4, FormatFlag_Normalized, 161, 0, 206, 0}, // 174
    {"ASTC_5x5_SRGB", 5, 5, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 162, 0, 188, 0}, // 175
    {"ASTC_6x5_UNORM", 6, 5, 128, 4, FormatFlag_Normalized, 163, 0, 207, 0}, // 176
    {"ASTC_6x5_SRGB", 6, 5, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 164, 0, 189, 0}, // 177
    {"ASTC_6x6_UNORM", 6, 6, 128, 4, FormatFlag_Normalized, 165, 0, 208, 0}, // 178
    {"ASTC_6x6_SRGB", 6, 6, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 166, 0, 190, 0}, // 179
    {"ASTC_8x5_UNORM", 8, 5, 128, 4, FormatFlag_Normalized, 167, 0, 210, 0}, // 180
    {"ASTC_8x5_SRGB", 8, 5, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 168, 0, 192, 0}, // 181
    {"ASTC_8x6_UNORM", 8, 6, 128, 4, FormatFlag_Normalized, 169, 0, 211, 0}, // 182
    {"ASTC_8x6_SRGB", 8, 6, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 170, 0, 193, 0}, // 183
    {"ASTC_8x8_UNORM", 8, 8, 128, 4, FormatFlag_Normalized, 171, 0, 212, 0}, // 184
    {"ASTC_8x8_SRGB", 8, 8, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 172, 0, 194, 0}, // 185
    {"ASTC_10x5_UNORM", 10, 5, 128, 4, FormatFlag_Normalized, 173, 0, 213, 0}, // 186
    {"ASTC_10x5_SRGB", 10, 5, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 174, 0, 195, 0}, // 187
    {"ASTC_10x6_UNORM", 10, 6, 128, 4, FormatFlag_Normalized, 175, 0, 214, 0}, // 188
    {"ASTC_10x6_SRGB", 10, 6, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 176, 0, 196, 0}, // 189
    {"ASTC_10x8_UNORM", 10, 8, 128, 4, FormatFlag_Normalized, 177, 0, 215, 0}, // 190
    {"ASTC_10x8_SRGB", 10, 8, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 178, 0, 197, 0}, // 191
    {"ASTC_10x10_UNORM", 10, 10, 128, 4, FormatFlag_Normalized, 179, 0, 216, 0}, // 192
    {"ASTC_10x10_SRGB", 10, 10, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 180, 0, 198, 0}, // 193
    {"ASTC_12x10_UNORM", 12, 10, 128, 4, FormatFlag_Normalized, 181, 0, 217, 0}, // 194
    {"ASTC_12x10_SRGB", 12, 10, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 182, 0, 199, 0}, // 195
    {"ASTC_12x12_UNORM", 12, 12, 128, 4, FormatFlag_Normalized, 183, 0, 218, 0}, // 196
    {"ASTC_12x12_SRGB", 12, 12, 128, 4, FormatFlag_Normalized | FormatFlag_Srgb, 184, 0, 200, 0}, // 197
    {"CLUT_P4", 2, 1, 8, 1, 0, 0, 0, 0, 0}, // 198
    {"CLUT_P4A4", 1, 1, 8, 2, 0, 0, 0, 0, 0}, // 199
    {"CLUT_P8", 1, 1, 8, 1, 0, 0, 0, 0, 0}, // 200
    {"CLUT_P8A8", 1, 1, 16, 2, 0, 0, 0, 0, 0}, // 201
};

// Formats by DXGI_FORMAT value and by MTLPixelFormat value: not plain
// inverses of the columns above (several values share a format).
inline constexpr uint8_t formatByDxgi[191] = {
    0, 0, 116, 114, 115, 0, 113, 111, 112, 0, 106, 102, 104, 103, 105, 0,
    110, 108, 109, 0, 135, 0, 0, 0, 86, 87, 94, 0, 55, 59, 57, 56,
    58, 0, 73, 67, 71, 69, 72, 0, 131, 77, 75, 76, 0, 134, 0, 134,
    0, 32, 36, 33, 37, 0, 43, 129, 39, 41, 40, 42, 0, 7, 9, 8,
    10, 6, 1, 95, 0, 0, 0, 138, 139, 0, 140, 141, 0, 142, 143, 0,
    144, 145, 0, 146, 147, 21, 23, 60, 66, 0, 0, 64, 0, 64, 0, 148,
    149, 0, 150, 151, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4,
};

// Sixteen entries to a line, so value 80 is the first entry of the sixth line and gives 60. Where
// rows share a value one is chosen: 130 gives 138, the DXBC1 format with alpha, and 255 gives 134.
// Some values lead back to a format whose own row does not hold them: 160 to 163 give the same
// PVRTC1 formats as 164 to 167, 43 gives 26, and the stencil views 261 and 262 give the combined
// formats 135 and 134. The last index is 262, the upper bound fromMtlPixelFormat checks, so the
// two must change together.
inline constexpr uint8_t formatByMtlPixel[263] = {
    0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 7, 11, 8, 9, 10, 0,
    0, 0, 0, 0, 39, 0, 40, 41, 42, 43, 0, 0, 0, 0, 32, 38,
    33, 36, 37, 0, 0, 0, 0, 0, 21, 23, 13, 26, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 75, 76, 77, 0, 0, 0, 0, 67, 0, 69, 71,
    72, 73, 0, 0, 0, 0, 55, 59, 56, 57, 58, 0, 0, 0, 0, 0,
    60, 64, 0, 0, 0, 0, 0, 0, 0, 0, 86, 87, 94, 95, 90, 0,
    0, 0, 0, 0, 0, 0, 0, 108, 109, 110, 0, 0, 0, 0, 102, 0,
    103, 104, 105, 106, 0, 0, 0, 0, 0, 0, 0, 114, 115, 116, 0, 0,
    0, 0, 138, 139, 140, 141, 142, 143, 0, 0, 0, 0, 144, 145, 146, 147,
    0, 0, 0, 0, 0, 0, 149, 148, 150, 151, 0, 0, 0, 0, 0, 0,
    152, 156, 153, 157, 152, 156, 153, 157, 0, 0, 166, 0, 167, 0, 168, 0,
    169, 0, 164, 165, 160, 161, 162, 163, 0, 0, 171, 173, 175, 177, 179, 0,
    181, 183, 185, 187, 189, 191, 193, 195, 197, 0, 0, 0, 170, 172, 174, 176,
    178, 0, 180, 182, 184, 186, 188, 190, 192, 194, 196, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 129, 0, 131, 132, 0, 134,
    0, 0, 0, 0, 135, 135, 134,
};

} // namespace korvalith::render
