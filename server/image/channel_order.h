// Where each channel of an engine result lies in memory.
#pragma once

#include <array>
#include <cstdint>

namespace Korvalith::QVR::FreeImage {

// The memory component that carries each channel (red, green, blue, alpha)
// of a pixel of `channels` values, by the texture's channel order (four
// 2-bit fields, field i for channel i); the identity when the order is 0
// or names a component the pixel does not have.
inline std::array<uint32_t, 4> channelComponents(uint32_t order, uint32_t channels) {
    std::array<uint32_t, 4> components{0, 1, 2, 3};
    const uint32_t effective = order == 0 ? 0xE4 : order;
    for (uint32_t i = 0; i < channels && channels > 1; ++i) {
        const uint32_t component = (effective >> (2 * i)) & 3;
        if (component >= channels) return {0, 1, 2, 3};
        components[i] = component;
    }
    return components;
}

} // namespace Korvalith::QVR::FreeImage
