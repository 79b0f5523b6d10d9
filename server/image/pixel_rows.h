// An engine result's rows as file values: the conversion every writer of
// integer and float files shares, so that a file written without a
// FreeImage bitmap holds the values the bitmap would.
#pragma once

#include "server/image/channel_order.h"
#include "server/image/output_formats.h"

#include "korvalith/half_float.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Korvalith::QVR::FreeImage {

// A file value from a normalised one: integer levels clamped to 0-1 (NaN
// to 0), scaled and truncated; floats as they are.
template <typename Target>
Target fromNormalised(float value) {
    if constexpr (std::is_same_v<Target, float>) {
        return value;
    } else {
        constexpr float kMaxLevel = float(std::numeric_limits<Target>::max());
        const float clamped = value > 0.0f ? std::min(value, 1.0f) : 0.0f;
        return Target(clamped * kMaxLevel);
    }
}

// A normalised value from a source value: integer levels divided by their
// largest level (so that every level of a depth comes back exactly when
// written at that depth), half floats widened, floats as they are.
template <typename Source>
float normalised(Source value, bool half) {
    if constexpr (std::is_same_v<Source, float>) {
        return value;
    } else {
        if (half) return korvalith::halfToFloat(uint16_t(value));
        return float(value) / float(std::numeric_limits<Source>::max());
    }
}

// One row of the texture as red, green, blue, alpha in the file's value
// type, into `out` (texture.width pixels). Integer levels of the file's own
// depth are copied unchanged, which is what the normalised path gives them.
template <typename Source, typename Target>
void readRow(const OutputTexture& texture, uint32_t row, std::array<Target, 4>* out) {
    const uint32_t channels = getChannels(texture);
    const std::array<uint32_t, 4> component = channelComponents(texture.channelOrder, channels);
    const bool half = isHalfFloat(texture.channelFormat);
    const Source* values = static_cast<const Source*>(texture.pixels) + size_t(row) * texture.width * channels;
    auto convert = [half](Source value) {
        if constexpr (std::is_same_v<Source, Target> && !std::is_same_v<Source, float>)
            if (!half) return Target(value);
        return fromNormalised<Target>(normalised(value, half));
    };
    const Target opaque = fromNormalised<Target>(1.0f);
    for (uint32_t x = 0; x < texture.width; ++x, values += channels) {
        std::array<Target, 4>& pixel = out[x];
        pixel[0] = convert(values[component[0]]);
        pixel[1] = channels >= 3 ? convert(values[component[1]]) : Target(0);
        pixel[2] = channels >= 3 ? convert(values[component[2]]) : Target(0);
        pixel[3] = channels == 4 ? convert(values[component[3]]) : opaque;
    }
}

} // namespace Korvalith::QVR::FreeImage
