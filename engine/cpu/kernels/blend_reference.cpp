/*
 * Computes the blend modes for two grey and two colour formats in scalar arithmetic, as a
 * yardstick for the vector kernels. The setup phase derives crop and flag words inside the job's
 * parameters, and the tile phase reads them back, so setup has to come first. The tile phase then
 * settles what holds for the whole tile, such as a uniform mask or an opaque foreground, and sends
 * each remaining pixel to the function of its format. Composited colour pixels take two stages,
 * the second reading the mode result that the first left in out. Background alpha and crop are
 * restored last.
 */
#include "engine/cpu/kernels/blend_reference.h"

#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace korvalith::engine {

namespace {

using i64 = int64_t;

// Signed values shift arithmetically: x >> n is floor(x / 2^n).
i64 sat16(i64 x) { return std::clamp<i64>(x, -32768, 32767); }
i64 clampTo(i64 x, i64 high) { return std::clamp<i64>(x, 0, high); }
// Truncates toward zero; the callers here add 0.5 first, which rounds their non-negative quotients
// to nearest.
i64 truncFloat(float x) { return static_cast<i64>(x); }

// --- 32-bit float ---

// The kernels' maxps and minps: a denormal operand reads as zero on the
// engine's threads, whichever form a plain comparison would compile to.
float maxFloat(float a, float b) { return laneMax(a, b); }
float minFloat(float a, float b) { return laneMin(a, b); }
// A zero divisor gives 16777216 whatever a is, so 0 / 0 does not produce a NaN.
float divideFloat(float a, float b) { return b == 0.0f ? 16777216.0f / 1.0f : a / b; }
// The background a picks the branch. With b = 0.5, a = 0.25 gives 0.125 + 0.125 = 0.25, and a =
// 0.75 gives 1 - 0.25 = 0.75, so a mid-grey foreground leaves the background alone.
float overlayFloat(float a, float b) {
    const float low = b * a, high = (1.0f - b) * (1.0f - a);
    return a < 0.5f ? low + low : 1.0f - (high + high);
}
float softLightFloat(float a, float b) {
    if (b < 0.5f) return ((a * a) * (1.0f - (b + b))) + ((a * b) + (a * b));
    // Float tiles can hold negative values, so the background is raised to 0 before the root. At b
    // = 0.5 the root's factor is 0 and the rest reduces to a.
    return ((a + a) - ((a * b) + (a * b))) + (((b + b) + -1.0f) * laneSqrt(maxFloat(a, 0.0f)));
}

// Grey: t is null when no weight applies.
float greyFloat(uint32_t mode, float a, float b, const float* t) {
    // Add, Subtract, Multiply, AddSub and Screen write out their own weighted form instead of
    // using this lerp. The groupings round differently, so merging them would break a bit-for-bit
    // comparison.
    auto toward = [&](float m) { return t ? ((m - a) * *t) + a : m; };
    switch (mode) {
    case BlendMode_Copy:
        return toward(b);
    case BlendMode_Add:
        return t ? (b * *t) + a : a + b;
    case BlendMode_Subtract:
        return t ? a - (b * *t) : a - b;
    case BlendMode_Multiply:
        return t ? a - ((a - b * a) * *t) : a * b;
    case BlendMode_AddSub:
        return t ? (((b + b) + -1.0f) * *t) + a : ((b + b) + -1.0f) + a;
    case BlendMode_Max:
        return toward(maxFloat(a, b));
    case BlendMode_Min:
        return toward(minFloat(a, b));
    case BlendMode_Divide:
        return toward(divideFloat(a, b));
    case BlendMode_Overlay:
        return toward(overlayFloat(a, b));
    case BlendMode_Screen:
        return t ? ((b - a * b) * *t) + a : (a + b) - a * b;
    default:
        return toward(softLightFloat(a, b));
    }
}

// AddSub adds a before the -1 here but after it in greyFloat, which can change the last bit; the
// two functions cannot share that formula.
float colourModeFloat(uint32_t mode, float a, float b, float foregroundAlpha) {
    switch (mode) {
    case BlendMode_Add:
        return b + a;
    case BlendMode_Subtract:
        return a - b;
    case BlendMode_Multiply:
        return a * b;
    case BlendMode_AddSub:
        return ((b + b) + a) + -1.0f;
    case BlendMode_Max:
        return maxFloat(a, b);
    case BlendMode_Min:
        return minFloat(a, b);
    case BlendMode_Divide:
        return divideFloat(a, b);
    case BlendMode_Overlay:
        return overlayFloat(a, b);
    case BlendMode_Screen:
        return (a + b) - (a * b);
    case BlendMode_SoftLight:
        return softLightFloat(a, b);
    case BlendMode_PremultipliedOver:
        return ((1.0f - foregroundAlpha) * a) + b;
    default:
        return b; // Copy, AlphaBlend
    }
}

void blendPixelRgba32F(uint32_t mode, uint32_t flags, bool clamp, const float* a, const float* b, const float* t,
                       float* out) {
    if (mode == BlendMode_AlphaBlend) {
        for (int c = 0; c < 4; ++c) out[c] = t ? ((b[c] - a[c]) * *t) + a[c] : b[c];
        return;
    }
    // When compositing, the colours stay the bare mode result, because compositeRgba32F applies
    // weight and alpha itself and also overwrites the alpha written below.
    const bool composite = flags & BlendFlag_Composite;
    for (int c = 0; c < 3; ++c) {
        const float m = colourModeFloat(mode, a[c], b[c], b[3]);
        if (composite)
            out[c] = m;
        else if (flags & BlendFlag_AlphaWeight)
            out[c] = ((m - a[c]) * (t ? b[3] * *t : b[3])) + a[c];
        else
            out[c] = t ? ((m - a[c]) * *t) + a[c] : m;
    }
    // The weight scales only what the foreground adds: aA = 0.5, t = 0.5 and bA = 0.8 give 0.5 x
    // 0.5 x 0.8 + 0.5 = 0.7.
    out[3] = t && !composite ? (((1.0f - a[3]) * *t) * b[3]) + a[3] : ((1.0f - a[3]) * b[3]) + a[3];
    // For a composited pixel this bounds the mode result before it is mixed, not the final colour.
    if (clamp)
        for (int c = 0; c < 4; ++c) out[c] = minFloat(maxFloat(out[c], 0.0f), 1.0f);
}

// The compositing stage; out holds m.
void compositeRgba32F(uint32_t caseFlags, uint32_t mode, const float* a, const float* b, const float* t, float* out) {
    const float aA = a[3], bA = b[3];
    // s is the foreground's effective coverage. The 2 bit of caseFlags means a weight applies, the
    // 8 bit that the foreground is translucent. t is read only with the 2 bit, which the kernel
    // sets under the same condition that makes t non-null.
    const float s = caseFlags == 8 ? bA : caseFlags == 0xA ? bA * *t : caseFlags == 2 ? *t : 1.0f;
    // Lower bound for the divisors below, so that zero output coverage does not divide by zero.
    const float floor = std::bit_cast<float>(0x322BCC77u);
    if (mode == BlendMode_Copy) {
        const float aO = ((1.0f - aA) * s) + aA;
        for (int c = 0; c < 3; ++c) out[c] = ((b[c] * s) + (a[c] * ((1.0f - s) * aA))) / maxFloat(aO, floor);
        out[3] = aO;
    } else if (caseFlags == 0) {
        // Opaque, unweighted foreground: the mode result shows where the background covers, the
        // plain foreground elsewhere, and the output is opaque.
        for (int c = 0; c < 3; ++c) out[c] = (aA * out[c]) + ((1.0f - aA) * b[c]);
        out[3] = 1.0f;
    } else {
        // Splits the output into overlap (aA s, mode result), background alone (aA - aA s) and
        // foreground alone (s (1 - aA)). With aA = s = 0.5 each part is 0.25 and aO is 0.75, so
        // each contributes a third.
        const float aO = aA + (s * (1.0f - aA));
        for (int c = 0; c < 3; ++c)
            out[c] =
                (((out[c] * (aA * s)) + (a[c] * (aA - (aA * s)))) + (b[c] * (s * (1.0f - aA)))) / maxFloat(aO, floor);
        out[3] = aO;
    }
}

// --- 16-bit grey, 15-bit fixed point ---

i64 lerpQ15(i64 a, i64 t, i64 w) {
    // The shift works on the magnitude so that both directions round toward a. With w = 16383,
    // going from 10 to 5 steps floor(2.5) = 2 and gives 8; shifting the signed product would step
    // 3.
    const i64 step = (std::abs(t - a) * (w + 1)) >> 15;
    return t < a ? a - step : a + step;
}
// Callers mirror the upper half first, keeping x at or below 0x3FFF, so the result fits 16 bits.
i64 doubleQ15(i64 x) { return 4 * x + x / 4096; }
// 32767 x 32769 is 2^30 - 1, so this float is 1/32767 to within one part in 2^30.
constexpr float kInverse32767 = 32769.0f / 1073741824.0f;

// A zero divisor replaces both operands by 0xFFFF, making the quotient 1: full white unweighted,
// and q = w with a weight.
i64 divideL16(i64 a, i64 b, const i64* w) {
    const float num = static_cast<float>(b == 0 ? 0xFFFF : a);
    const float den = static_cast<float>(b == 0 ? 0xFFFF : b);
    if (!w) return clampTo(truncFloat(num / (den * kInverse32767) + 0.5f), 0x7FFF);
    // The quotient is saturated before the background's share joins it, then the sum is capped
    // again. With a = 1000, b = 2000 and w = 16384, q is 8192 and the share 500, giving 8692.
    const i64 q = sat16(truncFloat(num / den * static_cast<float>(*w) + 0.5f));
    return std::min<i64>(0x7FFF, q + ((a * (0x8000 - *w)) >> 15));
}

// Mixes a with its square (dark b) or its root (light b), n being the 16-bit weight of a itself.
// At b = 0 n is 0 and the square remains; at 0x3FFF and 0x4000 n is 0xFFFF, so both halves meet at
// a unchanged.
i64 softLightL16(i64 a, i64 b) {
    const bool upper = b > 0x3FFF;
    const i64 n = doubleQ15(upper ? 0x7FFF - b : b);
    const float f = static_cast<float>(a) * kInverse32767;
    const float x = upper ? laneSqrt(maxFloat(f, 0.0f)) : f * f;
    const i64 x15 = std::min<i64>(0x7FFF, truncFloat(x * 32767.0f + 0.5f));
    return std::min<i64>(0x7FFF, (((x15 + 1) * (0xFFFF - n)) >> 16) + (((a + 1) * n) >> 16));
}

// The halves meet at b: a = 0x3FFF gives (0xFFFF (b + 1)) >> 16 = b, and a = 0x4000 gives 0x7FFF -
// (0x7FFF - b), also b.
i64 overlayL16(i64 a, i64 b) {
    if (a <= 0x3FFF) return (doubleQ15(a) * (b + 1)) >> 16;
    return 0x7FFF - ((doubleQ15(0x7FFF - a) * (0x8000 - b)) >> 16);
}

i64 greyL16(uint32_t mode, i64 a, i64 b, const i64* weight) {
    if (!weight) {
        switch (mode) {
        case BlendMode_Copy:
            return b;
        case BlendMode_Add:
            return std::min<i64>(0x7FFF, a + b);
        case BlendMode_Subtract:
            return std::max<i64>(0, a - b);
        case BlendMode_Multiply:
            return (b * (a + 1)) >> 15;
        case BlendMode_AddSub:
            return clampTo(a + 2 * b - 0x7FFF, 0x7FFF);
        case BlendMode_Max:
            return std::max(a, b);
        case BlendMode_Min:
            return std::min(a, b);
        case BlendMode_Divide:
            return divideL16(a, b, nullptr);
        case BlendMode_Overlay:
            return overlayL16(a, b);
        case BlendMode_Screen:
            return a + (((0x8000 - a) * b) >> 15);
        default:
            return softLightL16(a, b);
        }
    }
    const i64 w = *weight;
    switch (mode) {
    case BlendMode_Copy:
        return lerpQ15(a, b, w);
    case BlendMode_Add:
        return std::min<i64>(0x7FFF, a + ((b * (w + 1)) >> 15));
    case BlendMode_Subtract:
        return std::max<i64>(0, a - ((b * (w + 1)) >> 15));
    case BlendMode_Multiply:
        return a - ((((a * (32768 - b)) >> 15) * (w + 1)) >> 15);
    case BlendMode_AddSub: {
        const i64 d = 2 * b - 0x7FFF;
        // The shift floors, which would take a negative step too far, hence the added 1. With w =
        // 16383, d = -3 shifts to -2 and becomes -1, mirroring the +1 that d = 3 gives.
        return clampTo(a + ((d * (w + 1)) >> 15) + (d < 0 ? 1 : 0), 0x7FFF);
    }
    case BlendMode_Max:
        return a + (((std::max(a, b) - a) * (w + 1)) >> 15);
    case BlendMode_Min:
        return a - (((a - std::min(a, b)) * (w + 1)) >> 15);
    case BlendMode_Divide:
        return divideL16(a, b, &w);
    case BlendMode_Overlay:
        return lerpQ15(a, overlayL16(a, b), w);
    case BlendMode_Screen:
        // The 1 goes on the product here, not on the weight; full weight still returns the product
        // exactly, but other weights round differently. For a product of 1 and w = 16384 this adds
        // 1, where w + 1 would add 0.
        return a + (((((0x8000 - a) * b) >> 15) + 1) * w >> 15);
    default:
        return lerpQ15(a, softLightL16(a, b), w);
    }
}

// --- 8-bit colour ---

i64 adds(i64 x, i64 y) { return std::min<i64>(255, x + y); }
i64 subs(i64 x, i64 y) { return std::max<i64>(0, x - y); }
i64 scaleByte(i64 x, i64 w) { return (257 * x * w) >> 23; }                                                 // S
// The 256 offsets the floor of a negative step. From 255 to 0 at w = 0x7FFF the step is -255 and
// the result 0; without it the step would be -256 and the masked result 255.
i64 lerpByte(i64 a, i64 t, i64 w) { return (a + ((w * (257 * (t - a) + (t < a ? 256 : 0))) >> 23)) & 255; } // L8
i64 mulBytes(i64 x, i64 y) { return (257 * x * 257 * y) >> 24; }                                            // M
// Two alphas of 128 give 128 + 63 = 191, since the product is floored.
i64 overAlpha(i64 aA, i64 bA) { return std::min<i64>(255, aA + ((257 * bA * 257 * (255 - aA)) >> 24)); }
// Valid for x up to 127. The extra 1 lets 127 reach 255, where plain doubling stops at 254.
i64 doubleByte(i64 x) { return 2 * x + (2 * x >= 128 ? 1 : 0); }
// x is a product of two bytes. Adding x / 128 makes up for dividing by 256 instead of 255: 65025
// becomes 65533, which at full weight still yields 255.
i64 multiplyWeight(i64 x, i64 w) { return (w * (x + x / 128)) >> 23; } // G
constexpr float kInverse255 = 0.003921568859f;

// The root is in 16-bit scale, 0 to 65535, to match the square it alternates with in soft light.
i64 softLightRoot(i64 a) { return std::lround(65535.0 * std::sqrt(static_cast<double>(a) / 255.0)); }

i64 fullRgba8(uint32_t mode, i64 a, i64 b, i64 bA) {
    switch (mode) {
    case BlendMode_Add:
        return adds(a, b);
    case BlendMode_Subtract:
        return subs(a, b);
    case BlendMode_Multiply:
        return mulBytes(a, b);
    case BlendMode_AddSub:
        // Splitting at 128 keeps the operand non-negative for either saturating helper: b = 128
        // adds 1, b = 127 subtracts 1.
        return b >= 128 ? adds(a, 2 * b - 255) : subs(a, 255 - 2 * b);
    case BlendMode_Max:
        return std::max(a, b);
    case BlendMode_Min:
        return std::min(a, b);
    case BlendMode_Divide: {
        const float num = static_cast<float>(b == 0 ? 255 : a), den = static_cast<float>(b == 0 ? 255 : b);
        return clampTo(truncFloat(num / (den * kInverse255) + 0.5f), 255);
    }
    case BlendMode_Overlay:
        return a < 128 ? mulBytes(doubleByte(a), b) : 255 - mulBytes(doubleByte(255 - a), 255 - b);
    case BlendMode_Screen:
        return adds(a, mulBytes(255 - a, b));
    case BlendMode_SoftLight: {
        const i64 n = b < 128 ? doubleByte(b) : doubleByte(255 - b);
        const i64 x = b >= 128 ? softLightRoot(a) : (257 * a * 257 * a) >> 16;
        // x and a are mixed in 16-bit scale with weights that sum to 65535, and capped there
        // before the shift down to a byte.
        return std::min<i64>(65535, ((x * (65535 - 257 * n)) >> 16) + ((257 * n * 257 * a) >> 16)) >> 8;
    }
    case BlendMode_PremultipliedOver:
        return adds(b, mulBytes(255 - bA, a));
    default:
        return b; // Copy, AlphaBlend
    }
}

// One lane of the weighted form; in the alpha lane a is aA and b is bA.
i64 weightedRgba8(uint32_t mode, bool alpha, i64 a, i64 b, i64 w, i64 colourWeight, i64 alphaWeight) {
    // In most modes the alpha lane moves toward 255 rather than toward b, because w already
    // contains the foreground alpha when that matters (see blendPixelRgba8).
    switch (mode) {
    case BlendMode_Copy:
        return lerpByte(a, alpha ? 255 : b, w);
    case BlendMode_Add:
        return adds(a, scaleByte(alpha ? 255 - a : b, w));
    case BlendMode_Subtract:
        return alpha ? a + scaleByte(255 - a, w) : subs(a, scaleByte(b, w));
    case BlendMode_Multiply:
        return alpha ? a + multiplyWeight(255 * (255 - a), w) : subs(a, multiplyWeight(a * (255 - b), w));
    case BlendMode_AddSub:
        if (alpha) return adds(a, scaleByte(255 - a, w));
        return b >= 128 ? adds(a, scaleByte(2 * b - 255, w)) : subs(a, scaleByte(255 - 2 * b, w));
    case BlendMode_AlphaBlend:
        return lerpByte(a, b, w);
    case BlendMode_Divide: {
        const bool unit = alpha || b == 0;
        const float num = static_cast<float>(257 * (unit ? 255 : a)), den = static_cast<float>(257 * (unit ? 255 : b));
        const i64 q = sat16(truncFloat(num / den * static_cast<float>(w) + 0.5f));
        // The sum is in 15-bit scale until the final shift by 7. For a = 100, b = 200 and w =
        // 16384 it is 8192 + 6425 = 14617, which gives 114.
        const i64 r = std::min<i64>(32767, q + ((257 * a * (32768 - w)) >> 16)) >> 7;
        // A zero colour divisor gives 255 at any positive weight, without fading in.
        return !alpha && b == 0 && w > 0 ? 255 : r;
    }
    case BlendMode_Screen: {
        const i64 scaled = (w * 257 * (alpha ? 255 : b)) >> 16;
        return adds(a, ((scaled * 257 * (255 - a)) >> 16) >> 7);
    }
    case BlendMode_PremultipliedOver:
        return std::min<i64>(32767,
                             (((colourWeight + 1) * 257 * b) >> 16) + ((257 * a * (32768 - alphaWeight)) >> 16)) >>
               7;
    default: // Max, Min, Overlay, SoftLight: toward F with alpha 255
        // The last argument can be 0 because fullRgba8 reads bA only for PremultipliedOver, which
        // has its own case above.
        return lerpByte(a, alpha ? 255 : fullRgba8(mode, a, b, 0), w);
    }
}

void blendPixelRgba8(uint32_t mode, uint32_t flags, const i64* weight, const uint8_t* a, const uint8_t* b,
                     uint8_t* out) {
    const bool translucent = flags & BlendFlag_Translucent;
    const i64 bA = b[3];
    // Compositing takes the full-strength result even when a weight exists, since compositeRgba8
    // applies the weight afterwards; the 255 stored as alpha is then replaced there.
    if ((flags & BlendFlag_Composite) || (!weight && !(flags & BlendFlag_AlphaWeight))) {
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(fullRgba8(mode, a[c], b[c], bA));
        out[3] = static_cast<uint8_t>(translucent && !(flags & BlendFlag_Composite) ? overAlpha(a[3], bA) : 255);
        return;
    }
    // Weight times foreground alpha in 15-bit scale; w = 0x7FFF with bA = 255 gives 0x7FFF again.
    const i64 d = weight ? ((*weight + 1) * 257 * bA) >> 16 : 0;
    // Widens the alpha to 15 bits by repeating its top bits, so 255 becomes exactly 0x7FFF and 128
    // becomes 16448.
    const i64 a15 = (bA << 7) | (bA >> 1);
    // A translucent foreground scales the alpha lane's weight by bA even when the colours use the
    // plain weight; with AlphaWeight both lanes use the scaled one.
    i64 colourWeight = weight ? *weight : 0, alphaWeight = translucent ? d : colourWeight;
    if (flags & BlendFlag_AlphaWeight) colourWeight = alphaWeight = weight ? d : a15;
    for (int c = 0; c < 4; ++c) {
        const i64 w = c == 3 ? alphaWeight : colourWeight;
        out[c] =
            static_cast<uint8_t>(clampTo(weightedRgba8(mode, c == 3, a[c], b[c], w, colourWeight, alphaWeight), 255));
    }
}

// Zero coverage gives a share of 0 instead of dividing by it.
i64 shareQ15(i64 n, i64 c) {
    return c > 0 ? sat16(truncFloat(static_cast<float>(n) / static_cast<float>(c) * 32767.0f + 0.5f)) : 0;
}

// The compositing stage in 15-bit fixed point; out holds m.
void compositeRgba8(uint32_t caseFlags, uint32_t mode, const uint8_t* a, const uint8_t* b, i64 w, uint8_t* out) {
    const i64 A = 257 * a[3], ab = A >> 1, F = 257 * b[3];
    // k is the foreground's share for Copy, kB the overlap's and kF that of the foreground alone.
    // The zeros are not used by Copy with caseFlags 0, as the kernel copies the foreground tile in
    // that case.
    i64 alpha = 255, k = 0, kB = 0, kF = 0;
    if (caseFlags == 8) {
        const i64 p = ((65535 - A) * F) >> 16;
        i64 coverage = std::min<i64>(65535, A + p);
        // No carry passes between the bytes. With both alphas 128, A is 0x8080 and p is 0x3FFF,
        // giving 0xBFFF where the ordinary sum is 0xC07F, so the output alpha is 191 and not 192.
        if (mode != BlendMode_Copy) // byte by byte, each byte saturated
            coverage = std::min<i64>(255, (p >> 8) + (A >> 8)) << 8 | std::min<i64>(255, (p & 255) + (A & 255));
        k = shareQ15(F, coverage);
        kB = shareQ15((F * A) >> 16, coverage);
        kF = shareQ15(std::max<i64>(0, coverage - A), coverage);
        alpha = coverage >> 8;
    } else if (caseFlags != 0) {
        // From here coverage is in 15-bit scale, unlike the 16-bit case above, so alpha is taken
        // with a shift of 7 instead of 8.
        const i64 share = caseFlags == 2 ? w : ((w + 1) * F) >> 16;
        const i64 coverage = sat16((((65535 - A) * (share + 1)) >> 16) + ab);
        k = shareQ15(share, coverage);
        kB = shareQ15((A * (share + 1)) >> 16, coverage);
        kF = shareQ15(sat16(coverage - ab), coverage);
        alpha = coverage >> 7;
    }
    for (int c = 0; c < 3; ++c) {
        const i64 ca = 257 * a[c], cb = 257 * b[c], cm = 257 * out[c];
        // Copy needs only two terms, its mode result being the foreground. In the three-term form,
        // kF and kB are rounded separately, so their sum is capped to keep the background's factor
        // positive.
        if (mode == BlendMode_Copy)
            out[c] =
                static_cast<uint8_t>(std::min<i64>(32767, ((cb * (k + 1)) >> 16) + ((ca * (32768 - k)) >> 16)) >> 7);
        else if (caseFlags == 0)
            out[c] = static_cast<uint8_t>(lerpByte(b[c], out[c], ab));
        else
            out[c] = static_cast<uint8_t>(std::min<i64>(32767, ((ca * (32768 - std::min<i64>(32767, kF + kB))) >> 16) +
                                                                   ((cb * (kF + 1)) >> 16) + ((cm * (kB + 1)) >> 16)) >>
                                          7);
    }
    out[3] = static_cast<uint8_t>(alpha);
}

// --- tile flow ---

constexpr uint32_t kPixelBytes[4] = {2, 4, 4, 16};

void setupReference(uint32_t* words, uint32_t variant) {
    const uint32_t q15 = (words[BlendParam_Opacity16] >> 1) & 0x7FFF;
    const float opacity = std::bit_cast<float>(words[BlendParam_OpacityFloat]);
    const bool floatWeights = variant == FormatVariant_L32F || variant == FormatVariant_Rgba32F;
    // Only L32F judges zero and full opacity by the float; RGBA32F uses the 15-bit value here
    // although its weights come from the float.
    const bool zero = variant == FormatVariant_L32F ? opacity == 0.0f : q15 == 0;
    const bool one = variant == FormatVariant_L32F ? opacity == 1.0f : q15 == 0x7FFF;
    for (int i = 0; i < 4; ++i) {
        words[BlendWork_Opacity + i] = floatWeights ? words[BlendParam_OpacityFloat] : q15 * 0x10001u;
        words[BlendWork_Crop + i] = words[BlendParam_CropX0 + i];
    }
    const uint32_t kept = variant >= FormatVariant_Rgba8 ? words[BlendParam_Flags] : words[BlendParam_Flags] & 3;
    // Zero opacity discards the other flags, so the tile ends as a copy of the background. Full
    // opacity leaves the Opacity flag out, which selects the unweighted formulas unless a mask
    // applies.
    words[BlendWork_Flags] = zero ? uint32_t(BlendFlag_UseBackground) : kept | (one ? 0u : uint32_t(BlendFlag_Opacity));
}

} // namespace

void blendReferenceKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    const uint32_t mode = (job.kernelId & 0xFF) / 4, variant = job.kernelId & 3;
    if (variant < FormatVariant_Rgba8 && (mode == BlendMode_AlphaBlend || mode == BlendMode_PremultipliedOver)) return;
    uint32_t* words = job.params;
    if (cursor->phase & TilePhase_Setup) setupReference(words, variant);
    if (!(cursor->phase & TilePhase_Tile)) return;

    const uint32_t bytes = kPixelBytes[variant];
    // Depends on the variant numbering: odd variants are float, and Rgba8 and above have four
    // channels.
    const bool colour = variant >= FormatVariant_Rgba8, floats = variant & 1;
    uint8_t* out = cursor->outputTile;
    const uint8_t *a = cursor->inputTiles[0], *b = cursor->inputTiles[1], *mask = cursor->inputTiles[2];
    // Makes the crop relative to this tile. The unsigned subtraction may wrap, and the cast turns
    // that into a negative bound: a crop starting at 20 seen from tile 2 gives 20 - 32 = -12.
    const int32_t x0 = static_cast<int32_t>(words[BlendWork_Crop] - 16 * cursor->tileX);
    const int32_t y0 = static_cast<int32_t>(words[BlendWork_Crop + 1] - 16 * cursor->tileY);
    const int32_t x1 = static_cast<int32_t>(words[BlendWork_Crop + 2] - 16 * cursor->tileX);
    const int32_t y1 = static_cast<int32_t>(words[BlendWork_Crop + 3] - 16 * cursor->tileY);
    auto maskFloat = [&](int i) {
        float v;
        std::memcpy(&v, mask + 4 * i, 4);
        return v;
    };
    auto maskQ15 = [&](int i) {
        uint16_t v;
        std::memcpy(&v, mask + 2 * i, 2);
        return i64(v);
    };
    auto foregroundAlpha = [&](int i) {
        if (!floats) return b[4 * i + 3] / 255.0f;
        float v;
        std::memcpy(&v, b + 16 * i + 12, 4);
        return v;
    };
    auto copyTile = [&](const uint8_t* from) { std::memmove(out, from, 256 * bytes); };

    uint32_t flags = words[BlendWork_Flags];
    if (flags & BlendFlag_Crop) {
        // The upper bounds are exclusive. A tile wholly outside is background and one wholly
        // inside needs no crop, leaving the per-pixel test to tiles on the edge.
        if (x0 > 15 || y0 > 15 || x1 <= 0 || y1 <= 0) return copyTile(a);
        if (x0 <= 0 && y0 <= 0 && x1 >= 16 && y1 >= 16) flags &= ~BlendFlag_Crop;
    }
    if (flags & BlendFlag_Mask) {
        // A uniform mask is settled for the tile: all ones drops the flag, so the unweighted
        // formulas with their own rounding run, and all zeros leaves the background. The mask tile
        // is read only under this flag.
        bool allOne = true, allZero = true;
        for (int i = 0; i < 256; ++i) {
            allOne &= floats ? maskFloat(i) == 1.0f : maskQ15(i) == 0x7FFF;
            allZero &= floats ? maskFloat(i) == 0.0f : maskQ15(i) == 0;
        }
        if (allOne)
            flags &= ~BlendFlag_Mask;
        else if (allZero)
            return copyTile(a);
    }
    if (colour && mode != BlendMode_AlphaBlend) {
        bool allOne = true, allZero = true;
        for (int i = 0; i < 256; ++i) {
            allOne &= foregroundAlpha(i) == 1.0f;
            allZero &= foregroundAlpha(i) == 0.0f;
        }
        if (allOne) {
            flags &= ~BlendFlag_AlphaWeight;
        } else {
            flags |= BlendFlag_Translucent;
            // A fully transparent foreground leaves the background only if alpha takes part in the
            // blend; otherwise its colours still count.
            if ((flags & (BlendFlag_AlphaWeight | BlendFlag_Composite)) && allZero) return copyTile(a);
        }
    }
    if (flags & BlendFlag_UseBackground) return copyTile(a);
    if (mode == BlendMode_AlphaBlend) flags &= ~(BlendFlag_AlphaWeight | BlendFlag_Composite);

    const bool copies = mode == BlendMode_Copy || mode == BlendMode_AlphaBlend || mode == BlendMode_PremultipliedOver;
    const bool masked = flags & BlendFlag_Mask, weighed = flags & BlendFlag_Opacity;
    const uint32_t composite = (masked || weighed ? 2 : 0) | (flags & BlendFlag_Translucent);
    // With an opaque, unweighted foreground these modes all reduce to b. There is no return here,
    // because the tile still needs the alpha and crop steps at the end.
    if (copies && !(flags & (BlendFlag_Mask | BlendFlag_Opacity | BlendFlag_Translucent | BlendFlag_AlphaWeight))) {
        copyTile(b);
    } else {
        const float opacity = std::bit_cast<float>(words[BlendParam_OpacityFloat]);
        const i64 q15 = (words[BlendParam_Opacity16] >> 1) & 0x7FFF;
        for (int i = 0; i < 256; ++i) {
            float t = opacity;
            i64 w = q15;
            if (masked && floats) t = weighed ? maskFloat(i) * opacity : maskFloat(i);
            // Mask times opacity in 15-bit scale; a mask value of 0x7FFF returns the opacity
            // exactly, and 0 gives 0.
            if (masked && !floats) w = weighed ? ((maskQ15(i) + 1) * 2 * q15) >> 16 : maskQ15(i);
            // The null pointers are what select the unweighted formulas in the pixel functions.
            const float* tp = masked || weighed ? &t : nullptr;
            const i64* wp = masked || weighed ? &w : nullptr;
            uint8_t* o = out + bytes * i;
            const uint8_t *pa = a + bytes * i, *pb = b + bytes * i;
            if (variant == FormatVariant_L16) {
                uint16_t va, vb;
                std::memcpy(&va, pa, 2);
                std::memcpy(&vb, pb, 2);
                const auto r = static_cast<uint16_t>(greyL16(mode, va, vb, wp));
                std::memcpy(o, &r, 2);
            } else if (variant == FormatVariant_L32F) {
                float va, vb;
                std::memcpy(&va, pa, 4);
                std::memcpy(&vb, pb, 4);
                const float r = greyFloat(mode, va, vb, tp);
                std::memcpy(o, &r, 4);
            } else if (variant == FormatVariant_Rgba8) {
                blendPixelRgba8(mode, flags, wp, pa, pb, o);
                if (flags & BlendFlag_Composite) compositeRgba8(composite, mode, pa, pb, w, o);
            } else {
                float va[4], vb[4], r[4];
                std::memcpy(va, pa, 16);
                std::memcpy(vb, pb, 16);
                // The clamp parameter takes effect only for the modes listed here.
                const bool clamp =
                    words[BlendParam_Clamp] != 0 && (mode == BlendMode_Add || mode == BlendMode_Subtract ||
                                                     mode == BlendMode_AddSub || mode == BlendMode_Divide);
                blendPixelRgba32F(mode, flags, clamp, va, vb, tp, r);
                if (flags & BlendFlag_Composite) compositeRgba32F(composite, mode, va, vb, tp, r);
                std::memcpy(o, r, 16);
            }
        }
    }
    for (int i = 0; i < 256; ++i) {
        // Pixels are stored in strips four wide and sixteen high: i = 70 is strip 1, column 2, row
        // 1, so x = 6 and y = 1.
        const int x = 4 * (i >> 6) + (i & 3), y = (i >> 2) & 15;
        // Alpha is the last quarter of a pixel, at byte 3 or 12. Both restores read a after out
        // has been written, so they need the two buffers to be separate.
        if (colour && (flags & BlendFlag_BackgroundAlpha))
            std::memcpy(out + bytes * i + 3 * bytes / 4, a + bytes * i + 3 * bytes / 4, bytes / 4);
        if ((flags & BlendFlag_Crop) && (x < x0 || x >= x1 || y < y0 || y >= y1))
            std::memcpy(out + bytes * i, a + bytes * i, bytes);
    }
}

} // namespace korvalith::engine
