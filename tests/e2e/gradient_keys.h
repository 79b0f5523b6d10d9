// Gradient keys as a gradient node's definition stores them: packed (a u16
// position, then a u16 grey or four bytes of colour, and an i16 midpoint in
// mode 1) or as floats.
#pragma once

#include "tests/support/assembly_writer.h"

#include <cstdint>
#include <vector>

namespace korvalith::testing {

struct GradientKey {
    float position;
    float value[4];
    float midpoint = 0.0f;
};

inline Bytes gradientKeyBytes(const std::vector<GradientKey>& keys, bool colour, bool floatKeys, uint32_t mode) {
    Bytes bytes;
    for (const GradientKey& key : keys) {
        if (floatKeys) {
            appendU32(bytes, f32Bits(key.position));
            for (uint32_t c = 0; c < (colour ? 4u : 1u); ++c) appendU32(bytes, f32Bits(key.value[c]));
            if (mode == 1) appendU32(bytes, f32Bits(key.midpoint));
            continue;
        }
        appendU16(bytes, uint16_t(key.position * 65535.0f + 0.5f));
        if (colour) {
            for (uint32_t c = 0; c < 4; ++c) bytes.push_back(uint8_t(key.value[c] * 255.0f + 0.5f));
        } else {
            appendU16(bytes, uint16_t(key.value[0] * 65535.0f + 0.5f));
        }
        if (mode == 1) appendU16(bytes, uint16_t(int16_t((key.midpoint + 1.0f) / 2.0f * 65535.0f - 32768.0f)));
    }
    return bytes;
}

} // namespace korvalith::testing
