// Byte sizes, capabilities and the nearest-format search of GpuPixelFormat.
#include "engine/gpu/gpu_format.h"

#include <algorithm>
#include <bit>

namespace korvalith::engine::gpu {

namespace {

// Index of a format's capability byte: component type x 4 + the index of
// the highest set bit of its channel count.
uint32_t capsIndexOf(GpuPixelFormat format) {
    const uint32_t channels = std::max(channelCountOf(format), 1u);
    return componentTypeOf(format) * 4 + uint32_t(std::bit_width(channels) - 1);
}

// The candidate with another channel count: type bits (and block bits) kept.
GpuPixelFormat withChannels(GpuPixelFormat format, uint32_t channels) {
    return GpuPixelFormat((format & 0xF8) | channels);
}

bool covers(const FormatCaps& caps, GpuPixelFormat format, uint8_t needed) {
    return (formatCapability(caps, format) & needed) == needed;
}

// Step 2 of the search: the first wider channel count (or the format
// itself when it is a new type's first candidate) that covers the need.
GpuPixelFormat searchChannels(const FormatCaps& caps, GpuPixelFormat format, uint8_t needed, bool includeSelf) {
    const uint32_t limit = (needed & GpuUsage_Exact) != 0 ? channelCountOf(format) : 4;
    for (uint32_t channels = channelCountOf(format); channels != 0 && channels <= limit; channels *= 2) {
        const GpuPixelFormat candidate = withChannels(format, channels);
        if ((candidate != format || includeSelf) && covers(caps, candidate, needed)) return candidate;
    }
    return GpuFormat_None;
}

} // namespace

uint32_t blockBytesOf(GpuPixelFormat format) {
    switch (format) {
    case GpuFormat_BC1:
    case GpuFormat_BC4:
    case GpuFormat_Block8:
        return 8;
    case GpuFormat_BC2:
    case GpuFormat_BC2Alt:
    case GpuFormat_BC3:
    case GpuFormat_BC3Alt:
    case GpuFormat_BC5:
        return 16;
    default:
        return 0;
    }
}

uint32_t textureLevelCount(const GpuTextureDesc& desc) {
    const uint32_t chain = uint32_t(std::max(desc.log2Width, desc.log2Height)) + 1;
    return std::min(desc.mipCount == 0 ? 255u : uint32_t(desc.mipCount), chain);
}

uint64_t textureRowPitch(GpuPixelFormat format, uint32_t log2Width) {
    if (isBlockFormat(format)) return uint64_t(blockBytesOf(format)) << (log2Width >= 2 ? log2Width - 2 : 0);
    return uint64_t(texelBytesOf(format)) << log2Width;
}

uint64_t textureByteSize(GpuPixelFormat format, uint32_t log2Width, uint32_t log2Height) {
    const uint32_t rows = isBlockFormat(format) ? (log2Height >= 2 ? log2Height - 2 : 0) : log2Height;
    return textureRowPitch(format, log2Width) << rows;
}

uint8_t formatCapability(const FormatCaps& caps, GpuPixelFormat format) {
    if (isBlockFormat(format)) return kBlockFormatCaps;
    return caps.usage[capsIndexOf(format)];
}

GpuPixelFormat nearestSupportedFormat(const FormatCaps& caps, GpuPixelFormat wanted, uint8_t needed) {
    if (covers(caps, wanted, needed)) return wanted;
    GpuPixelFormat current = wanted;
    bool firstType = true;
    // At most three component types are tried: each step moves to half
    // float, or from 16-bit to float, and the search ends at half float.
    for (uint32_t step = 0; step < 4; ++step) {
        const GpuPixelFormat found = searchChannels(caps, current, needed, !firstType);
        if (found != GpuFormat_None) return found;
        const uint32_t type = componentTypeOf(current);
        if (type == ComponentType_Half) return GpuFormat_None;
        const bool toFloat = type == ComponentType_Unorm16 && (needed & GpuUsage_Exact) == 0;
        current = makeFormat(toFloat ? ComponentType_Float : ComponentType_Half, channelCountOf(wanted));
        firstType = false;
    }
    return GpuFormat_None;
}

uint32_t highestChannelOf(uint32_t mask) { return mask == 0 ? 0 : uint32_t(std::bit_width(mask & 15u) - 1); }

} // namespace korvalith::engine::gpu
