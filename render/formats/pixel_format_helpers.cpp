// IQVRPixelFormatHelpers: answers from the static rows, no state.
#include "render/formats/pixel_format_rows.h"
#include "render/registry/module_lifecycle.h"

#include <algorithm>
#include <array>
#include <utility>

namespace korvalith::render {
namespace {

// Answers questions about a pixel format (its class, block size, name and number in each graphics
// API) from constant tables. Queries that start from a format read its row or compare its number
// with fixed ranges. The way back from a name or a Vulkan value is a binary search in arrays
// sorted at compile time, while DXGI and Metal values index ready-made tables. Format numbers
// beyond the last row get a fallback answer, not an error. The functions are reached through one
// table of pointers, which the module entry registers.
constexpr uint32_t lastFormat = QVRPixelFormat_Count - 1;

constexpr bool inRange(uint32_t value, uint32_t first, uint32_t last) { return value >= first && value <= last; }

const PixelFormatRow* rowOf(uint32_t format) { return format <= lastFormat ? &pixelFormatRows[format] : nullptr; }

uint32_t hasFlag(uint32_t format, uint8_t flag) {
    const PixelFormatRow* row = rowOf(format);
    return row && (row->flags & flag) ? 1 : 0;
}

// 64-bit FNV-1a over the name's bytes, each taken as a signed char widened
// to 64 bits (the same as plain bytes for ASCII names).
constexpr uint64_t fnv1a(const char* text) {
    // The XOR comes before the multiply, which wraps modulo 2^64; an empty text would return this
    // start value unchanged.
    uint64_t hash = 0xCBF29CE484222325u;
    for (; *text; ++text) {
        hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*text)));
        hash *= 0x100000001B3u;
    }
    return hash;
}

// (hash, format) of the names 1 to 201, sorted by hash.
constexpr auto nameHashes = [] {
    std::array<std::pair<uint64_t, uint32_t>, lastFormat> hashes{};
    // Slot format - 1 leaves out format 0, so "UNDEFINED" is not found by name, which yields 0,
    // its own number, all the same.
    for (uint32_t format = 1; format <= lastFormat; ++format)
        hashes[format - 1] = {fnv1a(pixelFormatRows[format].name), format};
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}();
// Lookups compare hashes alone, so two names with one hash would leave a format unreachable; this
// stops the build instead. Comparing neighbours is enough because the array is sorted.
static_assert(std::adjacent_find(nameHashes.begin(), nameHashes.end(),
                                 [](auto a, auto b) { return a.first == b.first; }) == nameHashes.end());

// (Vulkan value, format), sorted by Vulkan value; PVRTC2 formats are left
// out, so their Vulkan values convert back to 0.
constexpr bool isPvrtc2(uint32_t format) { return format == 154 || format == 155 || format == 158 || format == 159; }
// Sizes the array below exactly, so its fill loop must keep the same condition as this count.
constexpr size_t vkMappedCount = [] {
    size_t count = 0;
    for (uint32_t format = 0; format <= lastFormat; ++format)
        count += pixelFormatRows[format].vk != 0 && !isPvrtc2(format);
    return count;
}();
constexpr auto formatsByVk = [] {
    std::array<std::pair<uint32_t, uint32_t>, vkMappedCount> byVk{};
    size_t next = 0;
    for (uint32_t format = 0; format <= lastFormat; ++format)
        if (pixelFormatRows[format].vk != 0 && !isPvrtc2(format))
            byVk[next++] = {pixelFormatRows[format].vk, format};
    std::sort(byVk.begin(), byVk.end());
    return byVk;
}();

const char* formatName(uint32_t format) {
    const PixelFormatRow* row = rowOf(format);
    return row ? row->name : "The_Format_With_No_Name";
}

// The strings themselves are not compared: a name is known by its hash.
uint32_t formatFromName(const char* name) {
    if (!name || !*name)
        return 0;
    const uint64_t hash = fnv1a(name);
    // Pairs compare by hash, then by format. The 0 is below every stored format, so the search
    // lands on the entry with this hash and not past it.
    auto it = std::lower_bound(nameHashes.begin(), nameHashes.end(), std::pair<uint64_t, uint32_t>{hash, 0});
    return it != nameHashes.end() && it->first == hash ? it->second : 0;
}

// Depth alone: the combined formats 133 to 135 answer 0 here and in isStencilFormat, so a test for
// any depth content must also ask isDepthStencilFormat.
uint32_t isDepthFormat(uint32_t format) { return inRange(format, 129, 131); }
uint32_t isStencilFormat(uint32_t format) { return format == 132; }
uint32_t isDepthStencilFormat(uint32_t format) { return inRange(format, 133, 135); }
// Defined by exclusion, so UNDEFINED, compressed, palette and out-of-range values all answer 1.
uint32_t isColorFormat(uint32_t format) { return !inRange(format, 129, 135); }
uint32_t isCompressedFormat(uint32_t format) { return inRange(format, 136, 197); }
uint32_t isPaletteFormat(uint32_t format) { return inRange(format, 198, 201); }
uint32_t isFloatFormat(uint32_t format) { return hasFlag(format, FormatFlag_Float); }
uint32_t isNormalizedFormat(uint32_t format) { return hasFlag(format, FormatFlag_Normalized); }
uint32_t isSignedFormat(uint32_t format) { return hasFlag(format, FormatFlag_Signed); }
uint32_t isSrgbFormat(uint32_t format) { return inRange(format, 11, 197) && hasFlag(format, FormatFlag_Srgb); }

// Numbers in the gaps, such as 0, 12 or 59, and those from 133 to 201 give 0, while anything above
// 201 gives 1.
uint32_t formatSetPredicate(uint32_t format) {
    constexpr std::pair<uint32_t, uint32_t> members[] = {{1, 11},  {13, 17},  {19, 19},   {32, 58},   {60, 63},
                                                         {65, 77}, {96, 129}, {131, 131}, {132, 132}};
    if (format > lastFormat)
        return 1;
    return std::any_of(std::begin(members), std::end(members),
                       [format](auto range) { return inRange(format, range.first, range.second); });
}

// The limit is one higher than for the height because row 198 packs two texels side by side;
// format 0 returns 0.
uint32_t formatBlockWidth(uint32_t format) { return format > 198 ? 1 : pixelFormatRows[format].blockWidth; }
uint32_t formatBlockHeight(uint32_t format) { return format > 197 ? 1 : pixelFormatRows[format].blockHeight; }
uint32_t formatTexelsPerBlock(uint32_t format) { return formatBlockWidth(format) * formatBlockHeight(format); }
uint32_t formatBlockBits(uint32_t format) { return format > lastFormat ? 32 : pixelFormatRows[format].blockBits; }
uint32_t formatComponentCount(uint32_t format) { return format > lastFormat ? 4 : pixelFormatRows[format].components; }

// Format 136 gives {16, 8, 4, 4}: 4 x 4 texels in 64 / 8 bytes. Format 0 gives all zeros, so rule
// it out before dividing by a field; out-of-range formats count as one 4-byte texel.
QVRFormatBlockInfo formatBlockInfo(uint32_t format) {
    if (format > lastFormat)
        return {1, 4, 1, 1};
    return {formatTexelsPerBlock(format), formatBlockBits(format) / 8, formatBlockWidth(format),
            formatBlockHeight(format)};
}

uint32_t toVkFormat(uint32_t format) { return inRange(format, 5, 197) ? pixelFormatRows[format].vk : 0; }
uint32_t toDxgiFormat(uint32_t format) { return inRange(format, 1, 151) ? pixelFormatRows[format].dxgi : 0; }
uint32_t toMtlPixelFormat(uint32_t format) { return format <= 197 ? pixelFormatRows[format].mtlPixel : 0; }
uint32_t toMtlVertexFormat(uint32_t format) { return inRange(format, 7, 116) ? pixelFormatRows[format].mtlVertex : 0; }

uint32_t fromVkFormat(uint32_t vkFormat) {
    auto it = std::lower_bound(formatsByVk.begin(), formatsByVk.end(), std::pair<uint32_t, uint32_t>{vkFormat, 0});
    return it != formatsByVk.end() && it->first == vkFormat ? it->second : 0;
}
uint32_t fromDxgiFormat(uint32_t dxgi) { return inRange(dxgi, 2, 190) ? formatByDxgi[dxgi] : 0; }
uint32_t fromMtlPixelFormat(uint32_t mtl) { return inRange(mtl, 1, 262) ? formatByMtlPixel[mtl] : 0; }

// Filled by position: many entries share one signature, so two swapped names would still compile
// and answer the wrong question.
constexpr IQVRPixelFormatHelpers helpersTable = {
    formatName,         formatFromName,     isDepthFormat,      isStencilFormat,    isDepthStencilFormat,
    isColorFormat,      isCompressedFormat, isPaletteFormat,    isFloatFormat,      isNormalizedFormat,
    isSignedFormat,     isSrgbFormat,       formatSetPredicate, formatBlockWidth,   formatBlockHeight,
    formatTexelsPerBlock, formatBlockBits,  formatBlockInfo,    formatComponentCount, toVkFormat,
    toDxgiFormat,       toMtlPixelFormat,   toMtlVertexFormat,  fromVkFormat,       fromDxgiFormat,
    fromMtlPixelFormat,
};

} // namespace

void qvrPixelFormatHelpersModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    registerOnLoad(registry, reason, "IQVRPixelFormatHelpers", helpersTable);
}

} // namespace korvalith::render
