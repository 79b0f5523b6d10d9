// CPU pixel conversion and mip reduction. Components move as raw values of
// their type (8-bit, 16-bit and half as integers, float as its bits), so
// every conversion is exact to the bit and independent of the FPU mode.
#include "engine/gpu/gpu_pixels.h"

#include "engine/gpu/gpu_backend.h"
#include "korvalith/half_float.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

// In single precision rounded to nearest, 255 times the first and 65535 times the second give
// exactly 1. A full 8-bit or 16-bit component therefore becomes 1.0 as float and 0x3C00 as half.
constexpr float kInv255 = 0.003921569f;
constexpr float kInv65535 = 1.5259022e-05f;
constexpr float kSmallestNormalHalf = 0x1p-14f;

// Reads through memcpy, so a component may lie at any address and no aliasing rule is broken. The
// default case serves both two-byte types, 16-bit unorm and half, since only their bits are moved
// here.
[[gnu::always_inline]] inline uint32_t loadComponent(const uint8_t* at, uint32_t type) {
    switch (type) {
    case ComponentType_Unorm8:
        return *at;
    case ComponentType_Float: {
        uint32_t bits;
        std::memcpy(&bits, at, 4);
        return bits;
    }
    default: {
        uint16_t value;
        std::memcpy(&value, at, 2);
        return value;
    }
    }
}

// Takes the raw form loadComponent returns and writes just the component's own bytes, so its
// neighbours keep their values. Bits above the type's width are cut off, not saturated: the value
// must already be in range.
[[gnu::always_inline]] inline void storeComponent(uint8_t* at, uint32_t type, uint32_t raw) {
    switch (type) {
    case ComponentType_Unorm8:
        *at = uint8_t(raw);
        return;
    case ComponentType_Float:
        std::memcpy(at, &raw, 4);
        return;
    default: {
        const uint16_t value = uint16_t(raw);
        std::memcpy(at, &value, 2);
    }
    }
}

// Half of a value in [0, 1] by truncation: the exponent's top bit and low
// four bits become the half's exponent. Exact from 2^-14 to 1; smaller
// values, which that rule would turn into wrong subnormals, are rounded.
uint16_t fastHalf(float value) {
    // Above this limit the bits are regrouped: 0.5 is 0x3F000000, whose top part is 0 and whose
    // low part is 0x3800, the half for 0.5. In the same way 1.0 gives 0x3C00.
    if (value < kSmallestNormalHalf) return floatToHalf(value);
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    return uint16_t((bits >> 30) << 14 | ((bits >> 13) & 0x3FFF));
}

// Rounds to nearest: 0.5 with a scale of 255 becomes 127.5 + 0.5 = 128. Both limits are tested
// before the cast, because converting a float that does not fit into uint32_t is undefined.
uint32_t floatToUnorm(float value, float scale, uint32_t maximum) {
    if (!(value > 0.0f)) return 0; // NaN included
    if (value >= 1.0f) return maximum;
    return uint32_t(value * scale + 0.5f);
}

// Half bits to a unorm of `bits` bits: floor(h x 2^bits), saturated.
uint32_t halfToUnorm(uint16_t half, uint32_t bits) {
    // Positive half bits grow with their value, so integer comparisons are enough. 0x3BFF is the
    // largest half below 1; what lies above it, infinity and positive NaN included, saturates,
    // while a set sign bit gives 0 even for NaN.
    if ((half & 0x8000) != 0 || half == 0) return 0;
    if (half > 0x3BFF) return (1u << bits) - 1;
    // The product stays below 2^bits: with 8 bits the largest half left gives 255.875, cut to 255,
    // and 0.5 gives 128.
    return uint32_t(halfToFloat(half) * float(1u << bits));
}

uint32_t toFloatBits(float value) { return std::bit_cast<uint32_t>(value); }
float fromFloatBits(uint32_t bits) { return std::bit_cast<float>(bits); }

// Equal types return at once, which also keeps NaN bits unchanged. Each case then has three
// targets left, and its last return serves the one not tested.
[[gnu::always_inline]] inline uint32_t convertComponent(uint32_t raw, uint32_t from, uint32_t to) {
    if (from == to) return raw;
    switch (from) {
    case ComponentType_Unorm8:
        // 257 is 65535 / 255, so 255 becomes 65535 and 0x80 becomes 0x8080. The shift by 8 in the
        // opposite direction restores the same byte.
        if (to == ComponentType_Unorm16) return raw * 257;
        if (to == ComponentType_Half) return fastHalf(float(raw) * kInv255);
        return toFloatBits(float(raw) * kInv255);
    case ComponentType_Unorm16:
        if (to == ComponentType_Unorm8) return raw >> 8;
        if (to == ComponentType_Half) return fastHalf(float(raw) * kInv65535);
        return toFloatBits(float(raw) * kInv65535);
    case ComponentType_Half:
        if (to == ComponentType_Unorm8) return halfToUnorm(uint16_t(raw), 8);
        if (to == ComponentType_Unorm16) return halfToUnorm(uint16_t(raw), 16);
        return toFloatBits(halfToFloat(uint16_t(raw)));
    default:
        if (to == ComponentType_Unorm8) return floatToUnorm(fromFloatBits(raw), 255.0f, 255);
        if (to == ComponentType_Unorm16) return floatToUnorm(fromFloatBits(raw), 65535.0f, 65535);
        return floatToHalf(fromFloatBits(raw));
    }
}

uint64_t rowBytesOf(const PixelLayout& layout) { return textureRowPitch(layout.format, layout.log2Width); }
// A row pitch of 0 stands for rows without a gap between them.
uint64_t pitchOf(const PixelLayout& layout) { return layout.rowPitch != 0 ? layout.rowPitch : rowBytesOf(layout); }
// Block formats count rows of blocks, each four texels high. The height is raised to 4 first,
// because a lower level still takes one block and the unsigned subtraction would wrap: log2Height
// 5 gives 8 rows, 0 to 2 give 1.
uint32_t rowCountOf(const PixelLayout& layout) {
    const uint32_t log2Rows = isBlockFormat(layout.format) ? std::max(layout.log2Height, uint8_t(2)) - 2u
                                                           : layout.log2Height;
    return 1u << log2Rows;
}

// Memory position of a channel through a resolved order.
uint32_t positionOf(uint32_t order, uint32_t channel) { return (order >> (2 * channel)) & 3u; }

void copyRows(uint8_t* dst, uint64_t dstPitch, const uint8_t* src, uint64_t srcPitch, uint64_t rowBytes,
              uint32_t rows) {
    // Equal pitches allow a single copy, gaps between rows included. The last row counts only its
    // own bytes, since the memory may end there: 4 rows of 100 bytes at a pitch of 256 copy 868
    // bytes, not 1024. At least one row is required, which rowCountOf ensures.
    if (dstPitch == srcPitch) {
        std::memcpy(dst, src, dstPitch * (rows - 1) + rowBytes);
        return;
    }
    for (uint32_t y = 0; y < rows; ++y) std::memcpy(dst + y * dstPitch, src + y * srcPitch, rowBytes);
}

// Expects a resolved order; an unset one would not match even where rgba8Order means B, G, R, A.
bool isBgra8(GpuPixelFormat format, uint32_t order) {
    return order == ChannelOrder_BGRA && componentTypeOf(format) == ComponentType_Unorm8 &&
           channelCountOf(format) == 4;
}

// Which source component feeds each destination component written.
struct ComponentMap {
    // Stays 0 until the map is complete, so an early return of componentMapOf makes convertPixels
    // write nothing.
    uint32_t count = 0;    // components written per texel
    uint32_t dst[4]{};     // destination component positions
    uint32_t src[4]{};     // source component positions
    uint32_t dstTexel = 0; // components per texel on each side
    uint32_t srcTexel = 0;
};

// All four components, R and B exchanged when exactly one side keeps
// 8-bit pixels as B, G, R, A; or the one component the masks name. An
// empty map when the layouts cannot be converted that way.
ComponentMap componentMapOf(const PixelLayout& dstLayout, uint32_t dstOrder, uint32_t dstMask,
                            const PixelLayout& srcLayout, uint32_t srcOrder, uint32_t srcMask) {
    ComponentMap map;
    const uint32_t dstChannels = channelCountOf(dstLayout.format);
    const uint32_t srcChannels = channelCountOf(srcLayout.format);
    map.dstTexel = dstChannels;
    map.srcTexel = srcChannels;
    // The source mask plays no part here: both sides need four components and all of them move.
    if (dstMask == 15) {
        if (dstChannels != 4 || srcChannels != 4) return map;
        // When both sides or neither keep B, G, R, A, the positions already agree. Otherwise
        // component 0 reads position 2 and component 2 reads position 0, while 1 and 3 stay in
        // place.
        const bool exchange = isBgra8(dstLayout.format, dstOrder) != isBgra8(srcLayout.format, srcOrder);
        map.count = 4;
        for (uint32_t k = 0; k < 4; ++k) {
            map.dst[k] = k;
            map.src[k] = exchange && (k == 0 || k == 2) ? 2 - k : k;
        }
        return map;
    }
    if (dstMask == 0 || srcMask == 0) return map;
    const uint32_t dstPosition = positionOf(dstOrder, highestChannelOf(dstMask));
    const uint32_t srcPosition = positionOf(srcOrder, highestChannelOf(srcMask));
    // A position outside the texel would reach into a later one, and past the row at its end:
    // position 3 of a one-component layout is three texels further on.
    if (dstPosition >= dstChannels || srcPosition >= srcChannels) return map;
    map.count = 1;
    map.dst[0] = dstPosition;
    map.src[0] = srcPosition;
    return map;
}

// One row of texels, the component types fixed at compile time so that the
// per-component choice of conversion folds away.
using RowConverter = void (*)(uint8_t* dst, const uint8_t* src, uint32_t width, const ComponentMap& map);

// Destination components the map does not list keep their value, so a call for one channel leaves
// the others of a four-component texel intact.
template <uint32_t From, uint32_t To>
void convertRow(uint8_t* dst, const uint8_t* src, uint32_t width, const ComponentMap& map) {
    constexpr uint32_t fromBytes = From == ComponentType_Unorm8 ? 1 : From == ComponentType_Float ? 4 : 2;
    constexpr uint32_t toBytes = To == ComponentType_Unorm8 ? 1 : To == ComponentType_Float ? 4 : 2;
    for (uint32_t x = 0; x < width; ++x) {
        for (uint32_t k = 0; k < map.count; ++k) {
            // With four 2-byte components per texel, position 2 of texel 3 is read at (3 * 4 + 2)
            // * 2 = 28 bytes.
            const uint32_t raw = loadComponent(src + (x * map.srcTexel + map.src[k]) * fromBytes, From);
            storeComponent(dst + (x * map.dstTexel + map.dst[k]) * toBytes, To, convertComponent(raw, From, To));
        }
    }
}

template <uint32_t From> constexpr std::array<RowConverter, 4> convertersFrom() {
    return {convertRow<From, 0>, convertRow<From, 1>, convertRow<From, 2>, convertRow<From, 3>};
}

// Indexed by source type, then destination type, so the component type values must be 0 to 3.
// Another type would need a row and a column here and its own case in convertComponent.
constexpr std::array<std::array<RowConverter, 4>, 4> kRowConverters = {convertersFrom<0>(), convertersFrom<1>(),
                                                                        convertersFrom<2>(), convertersFrom<3>()};

// The two, three or four values of a box, by component type.
uint32_t averageComponents(const uint32_t* values, uint32_t count, uint32_t type) {
    // The count passed is 2 or 4; the unorm and float cases read all four values for anything but
    // 2.
    switch (type) {
    case ComponentType_Unorm8:
    case ComponentType_Unorm16:
        // A pair rounds down and a box of four rounds to nearest: 1 and 2 give 1, but 1, 2, 2, 2
        // give (7 + 1) >> 2 = 2. The sum of four 16-bit values fits easily in 32 bits.
        return count == 2 ? (values[0] + values[1]) >> 1 : (values[0] + values[1] + values[2] + values[3] + 1) >> 2;
    case ComponentType_Half: {
        float sum = 0;
        for (uint32_t i = 0; i < count; ++i) sum += halfToFloat(uint16_t(values[i]));
        return floatToHalf(sum * (count == 2 ? 0.5f : 0.25f));
    }
    default: {
        const float a = fromFloatBits(values[0]);
        const float b = fromFloatBits(values[1]);
        if (count == 2) return toFloatBits((a + b) * 0.5f);
        return toFloatBits((a + b + fromFloatBits(values[2]) + fromFloatBits(values[3])) * 0.25f);
    }
    }
}

} // namespace

uint32_t resolveChannelOrder(GpuPixelFormat format, uint32_t order, uint32_t rgba8Order) {
    if (order != ChannelOrder_Unset) return order;
    if (!isBlockFormat(format) && channelCountOf(format) == 4 && componentTypeOf(format) == ComponentType_Unorm8)
        return rgba8Order;
    return ChannelOrder_RGBA;
}

void convertPixels(uint8_t* dst, const PixelLayout& dstLayout, uint32_t dstMask, const uint8_t* src,
                   const PixelLayout& srcLayout, uint32_t srcMask, uint32_t rgba8Order) {
    // The destination's size drives the loops for both sides, so unequal sizes would run past one
    // of the buffers.
    if (dstLayout.log2Width != srcLayout.log2Width || dstLayout.log2Height != srcLayout.log2Height) return;
    const uint32_t dstOrder = resolveChannelOrder(dstLayout.format, dstLayout.channelOrder, rgba8Order);
    const uint32_t srcOrder = resolveChannelOrder(srcLayout.format, srcLayout.channelOrder, rgba8Order);
    const uint32_t rows = rowCountOf(dstLayout);
    const uint64_t dstPitch = pitchOf(dstLayout);
    const uint64_t srcPitch = pitchOf(srcLayout);
    if (dstLayout.format == srcLayout.format) {
        // Within one format a plain copy is right only when masks and orders agree; otherwise
        // components have to move. Blocks are copied whole whatever the masks say, as they hold no
        // separate components to pick. Source and destination must not overlap, because the copy
        // uses memcpy.
        const bool fullMask = dstMask == srcMask && dstMask == fullChannelMask(channelCountOf(dstLayout.format));
        if (isBlockFormat(dstLayout.format) || (fullMask && dstOrder == srcOrder)) {
            copyRows(dst, dstPitch, src, srcPitch, rowBytesOf(dstLayout), rows);
            return;
        }
    }
    if (isBlockFormat(dstLayout.format) || isBlockFormat(srcLayout.format)) return;
    const ComponentMap map = componentMapOf(dstLayout, dstOrder, dstMask, srcLayout, srcOrder, srcMask);
    if (map.count == 0) return;
    const RowConverter convert = kRowConverters[componentTypeOf(srcLayout.format)][componentTypeOf(dstLayout.format)];
    const uint32_t width = 1u << dstLayout.log2Width;
    for (uint32_t y = 0; y < rows; ++y) convert(dst + y * dstPitch, src + y * srcPitch, width, map);
}

void downsampleLevelCpu(uint8_t* dst, const PixelLayout& dstLayout, const uint8_t* src, const PixelLayout& srcLayout,
                        uint32_t mask, uint32_t rgba8Order) {
    const GpuPixelFormat format = dstLayout.format;
    if (format != srcLayout.format || isBlockFormat(format) || mask == 0) return;
    const bool halveWidth = dstLayout.log2Width != srcLayout.log2Width;
    const bool halveHeight = dstLayout.log2Height != srcLayout.log2Height;
    if (!halveWidth && !halveHeight) return;
    // Each side must stay as it is or halve exactly once: 8x8 to 4x4 and 8x1 to 4x1 pass, 8x8 to
    // 2x2 writes nothing.
    if ((halveWidth && dstLayout.log2Width + 1 != srcLayout.log2Width) ||
        (halveHeight && dstLayout.log2Height + 1 != srcLayout.log2Height))
        return;
    const uint32_t channels = channelCountOf(format);
    uint32_t first = 0;
    uint32_t count = channels;
    // Mask 15 takes every component the format has, so it also serves formats with fewer than
    // four. Another mask reduces one component, whose position comes from the destination's order
    // and is used in both levels.
    if (mask != 15) {
        first = positionOf(resolveChannelOrder(format, dstLayout.channelOrder, rgba8Order), highestChannelOf(mask));
        if (first >= channels) return;
        count = 1;
    }
    const uint32_t type = componentTypeOf(format);
    const uint32_t component = componentBytesOf(format);
    const uint32_t texel = texelBytesOf(format);
    const uint64_t dstPitch = pitchOf(dstLayout);
    const uint64_t srcPitch = pitchOf(srcLayout);
    const uint32_t width = 1u << dstLayout.log2Width;
    const uint32_t height = 1u << dstLayout.log2Height;
    const uint32_t boxSize = halveWidth && halveHeight ? 4 : 2;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row0 = src + uint64_t(halveHeight ? 2 * y : y) * srcPitch;
        const uint8_t* row1 = halveHeight ? row0 + srcPitch : row0;
        uint8_t* out = dst + y * dstPitch;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t x0 = halveWidth ? 2 * x : x;
            const uint32_t x1 = halveWidth ? x0 + 1 : x0;
            for (uint32_t k = first; k < first + count; ++k) {
                const uint64_t offset = k * component;
                uint32_t values[4];
                if (boxSize == 4) {
                    values[0] = loadComponent(row0 + x0 * texel + offset, type);
                    values[1] = loadComponent(row0 + x1 * texel + offset, type);
                    values[2] = loadComponent(row1 + x0 * texel + offset, type);
                    values[3] = loadComponent(row1 + x1 * texel + offset, type);
                } else {
                    values[0] = loadComponent(row0 + x0 * texel + offset, type);
                    // When one side halves, the pair lies along it. Reducing 4x1 to 2x1 reads
                    // texels 2 and 3 for x = 1; reducing 1x4 to 1x2 reads rows 2 and 3 for y = 1.
                    values[1] = loadComponent((halveWidth ? row0 + x1 * texel : row1 + x0 * texel) + offset, type);
                }
                storeComponent(out + x * texel + offset, type, averageComponents(values, boxSize, type));
            }
        }
    }
}

void buildMipChainCpu(GpuBackendRecord& backend, GpuTexture& texture, uint32_t mask) {
    const uint32_t levels = textureLevelCount(texture.desc);
    const uint32_t rgba8Order = gpuBackendTraits().rgba8Order;
    // Ascending order matters, because each level is the source of the next.
    for (uint32_t level = 1; level < levels; ++level) {
        PixelLayout dstLayout{};
        PixelLayout srcLayout{};
        uint8_t* dst = mapTextureLevel(texture, backend, TextureAccess_Write, &dstLayout, level);
        const uint8_t* src = mapTextureLevel(texture, backend, TextureAccess_Read, &srcLayout, level - 1);
        if (dst != nullptr && src != nullptr) downsampleLevelCpu(dst, dstLayout, src, srcLayout, mask, rgba8Order);
        // Both accesses are ended before the null test, even if a mapping failed, so neither stays
        // open. Returning then keeps later levels from being reduced out of one that was not
        // written.
        endTextureAccess(texture, backend, level);
        endTextureAccess(texture, backend, level - 1);
        if (dst == nullptr || src == nullptr) return;
    }
}

} // namespace korvalith::engine::gpu
