// The working pixel a uniform-colour node fills its result with, from the
// value ranges alone: 15-bit grey and 8-bit channels rounded (0 below 0 and
// for NaN, full above 1); floats as given, those of a 16-bit colour node
// clamped to 0..1 (NaN to 0).
#pragma once

#include "engine/core/image_job.h"
#include "engine/core/node_params.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvalith::testing {

using Color = std::array<float, 4>;

struct WorkingPixel {
    uint32_t code; // ImageFormat
    std::vector<uint8_t> bytes;
};

inline uint32_t roundedUnit(float value, float scale, uint32_t top) {
    if (!(value >= 0.0f)) return 0;
    return value > 1.0f ? top : uint32_t(value * scale + 0.5f);
}

template <typename T> std::vector<uint8_t> bytesOf(const T* values, size_t count) {
    std::vector<uint8_t> bytes(sizeof(T) * count);
    std::memcpy(bytes.data(), values, bytes.size());
    return bytes;
}

inline WorkingPixel uniformWorkingPixel(const Color& color, bool colorKind, uint32_t bitDepth) {
    using namespace korvalith::engine;
    if (!colorKind && bitDepth <= BitDepth_16) {
        const auto grey = uint16_t(roundedUnit(color[0], 32767.0f, 0x7FFF));
        return {ImageFormat_L16, bytesOf(&grey, 1)};
    }
    if (!colorKind) return {ImageFormat_L32F, bytesOf(&color[0], 1)};
    if (bitDepth == BitDepth_8) {
        uint8_t bytes[4];
        for (int c = 0; c < 4; ++c) bytes[c] = uint8_t(roundedUnit(color[c], 255.0f, 255));
        return {ImageFormat_Rgba8, bytesOf(bytes, 4)};
    }
    Color floats = color;
    if (bitDepth == BitDepth_16)
        for (float& c : floats) c = !(c > 0.0f) ? 0.0f : c < 1.0f ? c : 1.0f;
    return {ImageFormat_Rgba32F, bytesOf(floats.data(), 4)};
}

} // namespace korvalith::testing
