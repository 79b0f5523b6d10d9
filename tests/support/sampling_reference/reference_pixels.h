// Pixels of the four working formats as the scalar references see them:
// up to four channels, each an integer or the bits of a float, read from
// and written to a tiled image by coordinates.
#pragma once

#include "engine/core/image_job.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace korvalith::test {

struct Pixel {
    uint32_t channel[4] = {};
};

struct Format {
    uint32_t channels;
    uint32_t channelBytes;
    bool floats;
    bool grey16;
};

inline Format formatOf(const engine::TiledImage& image) {
    switch (engine::formatCode(image.format)) {
    case engine::ImageFormat_L16: return {1, 2, false, true};
    case engine::ImageFormat_Rgba8: return {4, 1, false, false};
    case engine::ImageFormat_L32F: return {1, 4, true, false};
    default: return {4, 4, true, false};
    }
}

inline Pixel readPixel(const engine::TiledImage& image, uint32_t x, uint32_t y) {
    const Format format = formatOf(image);
    const uint64_t index = engine::tiledPixelIndex(x, y, image.log2Width);
    const uint8_t* at = static_cast<const uint8_t*>(image.pixels) + index * format.channels * format.channelBytes;
    Pixel pixel;
    for (uint32_t c = 0; c < format.channels; ++c)
        std::memcpy(&pixel.channel[c], at + c * format.channelBytes, format.channelBytes);
    return pixel;
}

inline void writePixel(engine::TiledImage& image, uint32_t x, uint32_t y, const Pixel& pixel) {
    const Format format = formatOf(image);
    const uint64_t index = engine::tiledPixelIndex(x, y, image.log2Width);
    uint8_t* at = static_cast<uint8_t*>(image.pixels) + index * format.channels * format.channelBytes;
    for (uint32_t c = 0; c < format.channels; ++c)
        std::memcpy(at + c * format.channelBytes, &pixel.channel[c], format.channelBytes);
}

inline float asFloat(uint32_t bits) { return std::bit_cast<float>(bits); }
inline uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }

// ((p + 1)(65535 - w) >> 16) + ((q + 1) w >> 16), saturated to 16 bits: the
// biased blend of 15-bit grey and of bytes; w is 0..65535.
inline uint32_t lerpQ16(uint32_t p, uint32_t q, uint32_t w) {
    const uint32_t sum = (((p + 1) * (65535 - w)) >> 16) + (((q + 1) * w) >> 16);
    return sum < 65535 ? sum : 65535;
}
inline float lerpFloat(float p, float q, uint32_t w) { return p + (q - p) * (float(w) * 0x1p-16f); }

template <typename Op> Pixel perChannel(const Format& format, Op op) {
    Pixel result;
    for (uint32_t c = 0; c < format.channels; ++c) result.channel[c] = op(c);
    return result;
}

} // namespace korvalith::test
