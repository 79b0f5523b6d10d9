// Ties the Vulkan column of the pixel-format rows to the VK_FORMAT_* values
// of the installed Vulkan headers, at compile time.
#include "render/formats/pixel_format_rows.h"

#include <vulkan/vulkan_core.h>

namespace korvalith::render {
namespace {

// Reads the Vulkan column of one row as a constant expression, and the checks below all go through
// it, so they run during compilation and a wrong row stops the build. Each assertion pins one row
// to a named format. The count at the end then shows that the remaining rows, such as 6, hold
// zero. The two parts depend on each other: a new mapping needs both its own assertion and a
// higher count. A row number past the end of the table fails as well, because an out-of-range read
// is not a constant expression.
constexpr uint32_t vk(uint32_t format) { return pixelFormatRows[format].vk; }

// The rows have their own numbering, and no single offset leads to the Vulkan value: row 8 holds
// 10 (R8_SNORM) but row 9 holds 13 (R8_UINT), because Vulkan puts the scaled formats in between.
static_assert(vk(5) == VK_FORMAT_R4G4_UNORM_PACK8);
static_assert(vk(7) == VK_FORMAT_R8_UNORM);
static_assert(vk(8) == VK_FORMAT_R8_SNORM);
static_assert(vk(9) == VK_FORMAT_R8_UINT);
static_assert(vk(10) == VK_FORMAT_R8_SINT);
static_assert(vk(11) == VK_FORMAT_R8_SRGB);
// Packed names list the components from the highest bit down, so B4G4R4A4 has blue in the top four
// bits. Rows 17 and 19 hold 3 and 2, the reverse of Vulkan's order.
static_assert(vk(17) == VK_FORMAT_B4G4R4A4_UNORM_PACK16);
static_assert(vk(19) == VK_FORMAT_R4G4B4A4_UNORM_PACK16);
static_assert(vk(21) == VK_FORMAT_B5G6R5_UNORM_PACK16);
static_assert(vk(22) == VK_FORMAT_R5G6B5_UNORM_PACK16);
static_assert(vk(24) == VK_FORMAT_A1R5G5B5_UNORM_PACK16);
static_assert(vk(25) == VK_FORMAT_R5G5B5A1_UNORM_PACK16);
static_assert(vk(26) == VK_FORMAT_B5G5R5A1_UNORM_PACK16);
// Rows 34 and 35 have no assertion and must therefore stay zero for the final count to hold.
static_assert(vk(32) == VK_FORMAT_R8G8_UNORM);
static_assert(vk(33) == VK_FORMAT_R8G8_SNORM);
static_assert(vk(36) == VK_FORMAT_R8G8_UINT);
static_assert(vk(37) == VK_FORMAT_R8G8_SINT);
static_assert(vk(38) == VK_FORMAT_R8G8_SRGB);
static_assert(vk(39) == VK_FORMAT_R16_UNORM);
static_assert(vk(40) == VK_FORMAT_R16_SNORM);
static_assert(vk(41) == VK_FORMAT_R16_UINT);
static_assert(vk(42) == VK_FORMAT_R16_SINT);
static_assert(vk(43) == VK_FORMAT_R16_SFLOAT);
// Four groups of five rows start at 45, 50, 55 and 60, each in the order UNORM, SNORM, UINT, SINT,
// SRGB. A BGR row is five above its RGB row; mixing the two up would keep the texel size and show
// only as swapped red and blue.
static_assert(vk(45) == VK_FORMAT_R8G8B8_UNORM);
static_assert(vk(46) == VK_FORMAT_R8G8B8_SNORM);
static_assert(vk(47) == VK_FORMAT_R8G8B8_UINT);
static_assert(vk(48) == VK_FORMAT_R8G8B8_SINT);
static_assert(vk(49) == VK_FORMAT_R8G8B8_SRGB);
static_assert(vk(50) == VK_FORMAT_B8G8R8_UNORM);
static_assert(vk(51) == VK_FORMAT_B8G8R8_SNORM);
static_assert(vk(52) == VK_FORMAT_B8G8R8_UINT);
static_assert(vk(53) == VK_FORMAT_B8G8R8_SINT);
static_assert(vk(54) == VK_FORMAT_B8G8R8_SRGB);
static_assert(vk(55) == VK_FORMAT_R8G8B8A8_UNORM);
static_assert(vk(56) == VK_FORMAT_R8G8B8A8_SNORM);
static_assert(vk(57) == VK_FORMAT_R8G8B8A8_UINT);
static_assert(vk(58) == VK_FORMAT_R8G8B8A8_SINT);
static_assert(vk(59) == VK_FORMAT_R8G8B8A8_SRGB);
static_assert(vk(60) == VK_FORMAT_B8G8R8A8_UNORM);
static_assert(vk(61) == VK_FORMAT_B8G8R8A8_SNORM);
static_assert(vk(62) == VK_FORMAT_B8G8R8A8_UINT);
static_assert(vk(63) == VK_FORMAT_B8G8R8A8_SINT);
static_assert(vk(64) == VK_FORMAT_B8G8R8A8_SRGB);
static_assert(vk(67) == VK_FORMAT_R16G16_UNORM);
static_assert(vk(69) == VK_FORMAT_R16G16_SNORM);
static_assert(vk(71) == VK_FORMAT_R16G16_UINT);
static_assert(vk(72) == VK_FORMAT_R16G16_SINT);
static_assert(vk(73) == VK_FORMAT_R16G16_SFLOAT);
static_assert(vk(75) == VK_FORMAT_R32_UINT);
static_assert(vk(76) == VK_FORMAT_R32_SINT);
static_assert(vk(77) == VK_FORMAT_R32_SFLOAT);
// Both 10-bit families keep alpha in the top two bits and differ in the component at the lowest
// bits: red in rows 86 and 87, blue in rows 90 and 91.
static_assert(vk(86) == VK_FORMAT_A2B10G10R10_UNORM_PACK32);
static_assert(vk(87) == VK_FORMAT_A2B10G10R10_UINT_PACK32);
static_assert(vk(90) == VK_FORMAT_A2R10G10B10_UNORM_PACK32);
static_assert(vk(91) == VK_FORMAT_A2R10G10B10_UINT_PACK32);
static_assert(vk(94) == VK_FORMAT_B10G11R11_UFLOAT_PACK32);
static_assert(vk(95) == VK_FORMAT_E5B9G9R9_UFLOAT_PACK32);
static_assert(vk(96) == VK_FORMAT_R16G16B16_UNORM);
static_assert(vk(97) == VK_FORMAT_R16G16B16_SNORM);
static_assert(vk(98) == VK_FORMAT_R16G16B16_UINT);
static_assert(vk(99) == VK_FORMAT_R16G16B16_SINT);
static_assert(vk(100) == VK_FORMAT_R16G16B16_SFLOAT);
static_assert(vk(102) == VK_FORMAT_R16G16B16A16_UNORM);
static_assert(vk(103) == VK_FORMAT_R16G16B16A16_SNORM);
static_assert(vk(104) == VK_FORMAT_R16G16B16A16_UINT);
static_assert(vk(105) == VK_FORMAT_R16G16B16A16_SINT);
static_assert(vk(106) == VK_FORMAT_R16G16B16A16_SFLOAT);
// From row 108 to row 128 the Vulkan value is the row number minus 7: row 108 holds 101 and row
// 128 holds 121.
static_assert(vk(108) == VK_FORMAT_R32G32_UINT);
static_assert(vk(109) == VK_FORMAT_R32G32_SINT);
static_assert(vk(110) == VK_FORMAT_R32G32_SFLOAT);
static_assert(vk(111) == VK_FORMAT_R32G32B32_UINT);
static_assert(vk(112) == VK_FORMAT_R32G32B32_SINT);
static_assert(vk(113) == VK_FORMAT_R32G32B32_SFLOAT);
static_assert(vk(114) == VK_FORMAT_R32G32B32A32_UINT);
static_assert(vk(115) == VK_FORMAT_R32G32B32A32_SINT);
static_assert(vk(116) == VK_FORMAT_R32G32B32A32_SFLOAT);
static_assert(vk(117) == VK_FORMAT_R64_UINT);
static_assert(vk(118) == VK_FORMAT_R64_SINT);
static_assert(vk(119) == VK_FORMAT_R64_SFLOAT);
static_assert(vk(120) == VK_FORMAT_R64G64_UINT);
static_assert(vk(121) == VK_FORMAT_R64G64_SINT);
static_assert(vk(122) == VK_FORMAT_R64G64_SFLOAT);
static_assert(vk(123) == VK_FORMAT_R64G64B64_UINT);
static_assert(vk(124) == VK_FORMAT_R64G64B64_SINT);
static_assert(vk(125) == VK_FORMAT_R64G64B64_SFLOAT);
static_assert(vk(126) == VK_FORMAT_R64G64B64A64_UINT);
static_assert(vk(127) == VK_FORMAT_R64G64B64A64_SINT);
static_assert(vk(128) == VK_FORMAT_R64G64B64A64_SFLOAT);
// The distance is 5 from here through row 151: row 129 holds 124 and row 151 holds 146.
static_assert(vk(129) == VK_FORMAT_D16_UNORM);
static_assert(vk(130) == VK_FORMAT_X8_D24_UNORM_PACK32);
static_assert(vk(131) == VK_FORMAT_D32_SFLOAT);
static_assert(vk(132) == VK_FORMAT_S8_UINT);
static_assert(vk(133) == VK_FORMAT_D16_UNORM_S8_UINT);
static_assert(vk(134) == VK_FORMAT_D24_UNORM_S8_UINT);
static_assert(vk(135) == VK_FORMAT_D32_SFLOAT_S8_UINT);
static_assert(vk(136) == VK_FORMAT_BC1_RGB_UNORM_BLOCK);
static_assert(vk(137) == VK_FORMAT_BC1_RGB_SRGB_BLOCK);
static_assert(vk(138) == VK_FORMAT_BC1_RGBA_UNORM_BLOCK);
static_assert(vk(139) == VK_FORMAT_BC1_RGBA_SRGB_BLOCK);
static_assert(vk(140) == VK_FORMAT_BC2_UNORM_BLOCK);
static_assert(vk(141) == VK_FORMAT_BC2_SRGB_BLOCK);
static_assert(vk(142) == VK_FORMAT_BC3_UNORM_BLOCK);
static_assert(vk(143) == VK_FORMAT_BC3_SRGB_BLOCK);
// In rows 144 to 149 the second row of a pair is the signed form, not the sRGB form as in the
// other BC pairs, so adding 1 to a row does not always select sRGB.
static_assert(vk(144) == VK_FORMAT_BC4_UNORM_BLOCK);
static_assert(vk(145) == VK_FORMAT_BC4_SNORM_BLOCK);
static_assert(vk(146) == VK_FORMAT_BC5_UNORM_BLOCK);
static_assert(vk(147) == VK_FORMAT_BC5_SNORM_BLOCK);
static_assert(vk(148) == VK_FORMAT_BC6H_UFLOAT_BLOCK);
static_assert(vk(149) == VK_FORMAT_BC6H_SFLOAT_BLOCK);
static_assert(vk(150) == VK_FORMAT_BC7_UNORM_BLOCK);
static_assert(vk(151) == VK_FORMAT_BC7_SRGB_BLOCK);
// These are extension formats with values far above the core range. The four UNORM rows come
// first, so the sRGB partner is four rows on (152 and 156), not the next row.
static_assert(vk(152) == VK_FORMAT_PVRTC1_2BPP_UNORM_BLOCK_IMG);
static_assert(vk(153) == VK_FORMAT_PVRTC1_4BPP_UNORM_BLOCK_IMG);
static_assert(vk(154) == VK_FORMAT_PVRTC2_2BPP_UNORM_BLOCK_IMG);
static_assert(vk(155) == VK_FORMAT_PVRTC2_4BPP_UNORM_BLOCK_IMG);
static_assert(vk(156) == VK_FORMAT_PVRTC1_2BPP_SRGB_BLOCK_IMG);
static_assert(vk(157) == VK_FORMAT_PVRTC1_4BPP_SRGB_BLOCK_IMG);
static_assert(vk(158) == VK_FORMAT_PVRTC2_2BPP_SRGB_BLOCK_IMG);
static_assert(vk(159) == VK_FORMAT_PVRTC2_4BPP_SRGB_BLOCK_IMG);
// From here to row 197 the distance is 13: row 160 holds 147 and row 197 holds 184.
static_assert(vk(160) == VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK);
static_assert(vk(161) == VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK);
static_assert(vk(162) == VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK);
static_assert(vk(163) == VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK);
static_assert(vk(164) == VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK);
static_assert(vk(165) == VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK);
static_assert(vk(166) == VK_FORMAT_EAC_R11_UNORM_BLOCK);
static_assert(vk(167) == VK_FORMAT_EAC_R11_SNORM_BLOCK);
static_assert(vk(168) == VK_FORMAT_EAC_R11G11_UNORM_BLOCK);
static_assert(vk(169) == VK_FORMAT_EAC_R11G11_SNORM_BLOCK);
static_assert(vk(170) == VK_FORMAT_ASTC_4x4_UNORM_BLOCK);
static_assert(vk(171) == VK_FORMAT_ASTC_4x4_SRGB_BLOCK);
static_assert(vk(172) == VK_FORMAT_ASTC_5x4_UNORM_BLOCK);
static_assert(vk(173) == VK_FORMAT_ASTC_5x4_SRGB_BLOCK);
static_assert(vk(174) == VK_FORMAT_ASTC_5x5_UNORM_BLOCK);
static_assert(vk(175) == VK_FORMAT_ASTC_5x5_SRGB_BLOCK);
static_assert(vk(176) == VK_FORMAT_ASTC_6x5_UNORM_BLOCK);
static_assert(vk(177) == VK_FORMAT_ASTC_6x5_SRGB_BLOCK);
static_assert(vk(178) == VK_FORMAT_ASTC_6x6_UNORM_BLOCK);
static_assert(vk(179) == VK_FORMAT_ASTC_6x6_SRGB_BLOCK);
static_assert(vk(180) == VK_FORMAT_ASTC_8x5_UNORM_BLOCK);
static_assert(vk(181) == VK_FORMAT_ASTC_8x5_SRGB_BLOCK);
static_assert(vk(182) == VK_FORMAT_ASTC_8x6_UNORM_BLOCK);
static_assert(vk(183) == VK_FORMAT_ASTC_8x6_SRGB_BLOCK);
static_assert(vk(184) == VK_FORMAT_ASTC_8x8_UNORM_BLOCK);
static_assert(vk(185) == VK_FORMAT_ASTC_8x8_SRGB_BLOCK);
static_assert(vk(186) == VK_FORMAT_ASTC_10x5_UNORM_BLOCK);
static_assert(vk(187) == VK_FORMAT_ASTC_10x5_SRGB_BLOCK);
static_assert(vk(188) == VK_FORMAT_ASTC_10x6_UNORM_BLOCK);
static_assert(vk(189) == VK_FORMAT_ASTC_10x6_SRGB_BLOCK);
static_assert(vk(190) == VK_FORMAT_ASTC_10x8_UNORM_BLOCK);
static_assert(vk(191) == VK_FORMAT_ASTC_10x8_SRGB_BLOCK);
static_assert(vk(192) == VK_FORMAT_ASTC_10x10_UNORM_BLOCK);
static_assert(vk(193) == VK_FORMAT_ASTC_10x10_SRGB_BLOCK);
static_assert(vk(194) == VK_FORMAT_ASTC_12x10_UNORM_BLOCK);
static_assert(vk(195) == VK_FORMAT_ASTC_12x10_SRGB_BLOCK);
static_assert(vk(196) == VK_FORMAT_ASTC_12x12_UNORM_BLOCK);
static_assert(vk(197) == VK_FORMAT_ASTC_12x12_SRGB_BLOCK);

// Proves that no row outside the assertions has a Vulkan value. It only counts and cannot tell
// which row is at fault; the assertions supply the identity of the mapped rows.
constexpr bool unmappedAreZero() {
    uint32_t mapped = 0;
    // The comparison adds 0 or 1 for each row, so the sum is a number of rows, not a sum of format
    // values.
    for (uint32_t format = 0; format < QVRPixelFormat_Count; ++format)
        mapped += vk(format) != 0;
    // 157 is the number of assertions above, which name distinct rows with nonzero formats. One
    // more mapped row without an assertion would give 158 and fail here.
    return mapped == 157;
}
static_assert(unmappedAreZero());

} // namespace
} // namespace korvalith::render
