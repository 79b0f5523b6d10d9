// Formats of the lookup tables that curve and gradient nodes are turned
// into, numbered as the GPU engine layer numbers its pixel formats (every
// engine uses this numbering here). Entries follow each other with no
// padding: one component a grey entry, four (R, G, B, A) a colour entry.
#pragma once

#include <cstdint>
#include <cstring>

namespace korvalith::engine {

enum TableFormat : uint32_t {
    TableFormat_R8 = 1,
    TableFormat_Rgba8 = 4,
    TableFormat_R16 = 9,
    TableFormat_Rgba16 = 12,
    TableFormat_R32F = 25,
    TableFormat_Rgba32F = 28,
};

inline uint32_t tableChannels(uint32_t format) {
    return format == TableFormat_Rgba8 || format == TableFormat_Rgba16 || format == TableFormat_Rgba32F ? 4 : 1;
}

inline uint32_t tableComponentBytes(uint32_t format) {
    switch (format) {
    case TableFormat_R8:
    case TableFormat_Rgba8: return 1;
    case TableFormat_R16:
    case TableFormat_Rgba16: return 2;
    default: return 4;
    }
}

// v x 255 + 0.5 and v x 65535 + 0.5 truncated, after clamping v to 0..1
// (NaN to 0): table values may come from keys stored as floats, which
// nothing bounds.
inline uint8_t unitToByte(float value) {
    if (!(value > 0.0f)) return 0;
    return value < 1.0f ? uint8_t(value * 255.0f + 0.5f) : 255;
}
inline uint16_t unitToWord(float value) {
    if (!(value > 0.0f)) return 0;
    return value < 1.0f ? uint16_t(value * 65535.0f + 0.5f) : 65535;
}

// Writes entry `index` of a table from its first tableChannels(format)
// values.
inline void storeTableEntry(void* table, uint32_t format, uint64_t index, const float* values) {
    const uint32_t channels = tableChannels(format);
    const uint32_t componentBytes = tableComponentBytes(format);
    auto* entry = static_cast<uint8_t*>(table) + index * channels * componentBytes;
    for (uint32_t c = 0; c < channels; ++c) {
        if (componentBytes == 1) {
            entry[c] = unitToByte(values[c]);
        } else if (componentBytes == 2) {
            const uint16_t word = unitToWord(values[c]);
            std::memcpy(entry + 2 * c, &word, 2);
        } else {
            std::memcpy(entry + 4 * c, &values[c], 4);
        }
    }
}

} // namespace korvalith::engine
