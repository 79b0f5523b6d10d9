// The blend node of the linked-package tests: its parameters as the
// assembly writes them, and a name that says which variant it is.
#pragma once

#include "tests/support/assembly_writer.h"

#include <array>
#include <cstdint>
#include <string>

namespace korvalith::testing {

// A crop rectangle in 1/32768ths of the node's size: x0, y0, x1, y1.
using CropRect = std::array<uint16_t, 4>;

struct LinkedBlend {
    bool colour;
    uint32_t mode;
    uint32_t alphaMode; // 0-3: flag bits 0x00, 0x20, 0x40, 0x60
    bool over;          // the alpha accumulates the foreground's
    float opacity;
};

constexpr uint32_t kNoMask = ~0u;

// A blend node's parameters with an inline opacity, a mask node when `mask`
// is not kNoMask and an inline crop rectangle when `crop` is given.
inline Bytes blendParameters(const LinkedBlend& b, uint32_t background, uint32_t foreground, uint32_t mask = kNoMask,
                             const CropRect* crop = nullptr) {
    constexpr uint32_t kInline = 1, kMaskFollows = 3;
    const bool masked = mask != kNoMask;
    const uint32_t definition = b.mode | (masked ? kMaskFollows : kInline) << 4 | (crop != nullptr ? 1u : 0u) << 6 |
                                (b.over ? 1u : 0u) << 8 | (masked ? kInline << 9 : 0u) | b.alphaMode << 11;
    Bytes parameters = words({definition, background, foreground});
    if (masked) appendU32(parameters, mask);
    appendU32(parameters, f32Bits(b.opacity));
    if (crop != nullptr) {
        appendU32(parameters, uint32_t((*crop)[0]) | uint32_t((*crop)[1]) << 16);
        appendU32(parameters, uint32_t((*crop)[2]) | uint32_t((*crop)[3]) << 16);
    }
    return parameters;
}

inline std::string blendName(const LinkedBlend& b, bool masked, bool cropped, uint32_t bitDepth) {
    return std::string(b.colour ? "colour" : "grey") + " blend mode " + std::to_string(b.mode) + " alpha mode " +
           std::to_string(b.alphaMode) + (b.over ? " over" : "") + (masked ? " masked" : "") +
           (cropped ? " cropped" : "") + " depth " + std::to_string(bitDepth);
}

} // namespace korvalith::testing
