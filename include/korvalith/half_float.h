// Half floats of pixels, converted exactly as the linker and the engines
// expect.
//
// halfToFloat is exact: every half, subnormals included, has a float of the
// same value; infinities stay infinite and NaNs keep their payload bits.
// floatToHalf rounds to nearest with ties away from zero, makes half
// subnormals from tiny values, gives 0x7C00 from 65520 on and 0x7E00 for
// every NaN (each with the sign). The defining form works on floats (scale
// the magnitude by 2^-112 and round at bit 13); both functions here are done
// in integers so that the result does not depend on the caller's MXCSR
// (flush-to-zero and denormals-are-zero would change the float form).
#pragma once

#include <bit>
#include <cstdint>

namespace korvalith {

inline float halfToFloat(uint16_t half) {
    const uint32_t sign = uint32_t(half & 0x8000) << 16;
    const uint32_t magnitude = half & 0x7FFFu;
    uint32_t bits;
    if (magnitude >= 0x7C00) {
        bits = 0x7F800000 | (magnitude & 0x3FF) << 13; // infinity or NaN
    } else if (magnitude >= 0x0400) {
        bits = (magnitude << 13) + (112u << 23); // rebias the exponent
    } else {
        // A subnormal: magnitude x 2^-24, exact because the product is a
        // normal float.
        bits = std::bit_cast<uint32_t>(float(magnitude) * 0x1p-24f);
    }
    return std::bit_cast<float>(sign | bits);
}

namespace HalfDetail {

// The bits of magnitude x 2^-112 as a float (no sign), rounded to nearest
// even when the product is a float subnormal, as IEEE multiplication gives
// it without flush-to-zero.
inline uint32_t scaleDown112(uint32_t magnitude) {
    const uint32_t exponent = magnitude >> 23;
    if (exponent > 112) return magnitude - (112u << 23);
    const uint32_t mantissa = (magnitude & 0x7FFFFF) | (exponent != 0 ? 0x800000u : 0u);
    // In units of 2^-149 the product is mantissa x 2^(max(exponent, 1) - 113).
    const uint32_t shift = 113 - (exponent != 0 ? exponent : 1);
    if (shift > 24) return 0; // below half of the smallest subnormal
    const uint32_t kept = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    return kept + (rest > halfway || (rest == halfway && (kept & 1) != 0) ? 1 : 0);
}

} // namespace HalfDetail

inline uint16_t floatToHalf(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (bits >> 16) & 0x8000;
    const uint32_t magnitude = bits & 0x7FFFFFFF;
    if (magnitude >= 0x7F800000) return uint16_t(sign | (magnitude == 0x7F800000 ? 0x7C00 : 0x7E00));
    // Bits 0-11 never reach the half; bit 12 rounds it.
    const uint32_t sum = HalfDetail::scaleDown112(magnitude & ~0xFFFu) + 0x1000;
    if (sum > 0x0F800000) return uint16_t(sign | 0x7C00);
    return uint16_t(sign | ((sum >> 13) & 0x7FFF));
}

} // namespace korvalith
