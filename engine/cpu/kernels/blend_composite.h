// The straight-alpha compositing stage as loops the colour blend kernels
// instantiate: a kernel that composites hands the loop a mode result that
// computes m from the background and foreground pixels in registers, so a
// tile is read once and written once; compositeBlendAlphaRgba8 and
// compositeBlendAlphaRgba32F hand it one that reads m from the output tile.
// Per pixel the foreground covers a share s, the mode result shows where
// foreground and background overlap, the foreground alone where the
// background is transparent, the background where the foreground does not
// cover; colour is divided by the resulting coverage.
#pragma once

#include "engine/cpu/kernels/blend_composite_lanes.h"
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/blend_stages.h"
#include "engine/cpu/kernels/float_lanes.h"

#include <type_traits>

namespace korvalith::engine {

// --- RGBA32F --- (the loop: blend_composite_lanes.h)

// The Copy loop in 256-bit vectors: the same bits as the 128-bit loop.
// Only where compositesWide() holds; stream needs out 32-byte aligned.
bool compositesWide();
void compositeCopyRgba32FWide(uint32_t caseFlags, bool stream, float* out, const float* background,
                              const float* foreground, const float* weights, uint32_t weightStride);

// --- RGBA8 ---
//
// modeResult(i, a, b) returns the mode result of pixels i..i+3 as packed
// bytes; the Copy loop never calls it.

// share(n, c) = trunc(n / c x 32767.0 + 0.5) in single precision, saturated
// to 16 signed bits; 0 where the coverage c is 0. Lanes 0-3.
inline __m128i shareQ15(__m128i numerator, __m128i coverage) {
    const __m128 ratio = _mm_div_ps(lowLanesToFloat(numerator), lowLanesToFloat(coverage));
    const __m128i rounded = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(ratio, _mm_set1_ps(32767.0f)), _mm_set1_ps(0.5f)));
    return _mm_andnot_si128(_mm_cmpeq_epi16(coverage, _mm_setzero_si128()), _mm_packs_epi32(rounded, rounded));
}

inline __m128i compositeAlphaLanes() { return _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0); }

// Copy: min(32767, floor(257 b (k + 1) / 65536) + floor(257 a (32768 - k) / 65536)) >> 7
inline __m128i mixCopyRgba8(__m128i a, __m128i b, __m128i share) {
    const __m128i ofB = mulHigh16(widen257(b), _mm_add_epi16(share, splat16(1)));
    const __m128i ofA = mulHigh16(widen257(a), _mm_sub_epi16(splat16(0x8000), share));
    return _mm_srli_epi16(_mm_adds_epi16(ofB, ofA), 7);
}

// Other modes: the three terms of a (wa), b (kF + 1) and m (kB + 1), added
// with saturation at 32767, then >> 7.
inline __m128i mixModeRgba8(__m128i a, __m128i b, __m128i m, __m128i shareOfB, __m128i shareOfM) {
    const __m128i ofA = _mm_sub_epi16(splat16(0x8000), _mm_adds_epi16(shareOfB, shareOfM));
    const __m128i sum =
        _mm_adds_epi16(mulHigh16(widen257(a), ofA), mulHigh16(widen257(b), _mm_add_epi16(shareOfB, splat16(1))));
    return _mm_srli_epi16(_mm_adds_epi16(sum, mulHigh16(widen257(m), _mm_add_epi16(shareOfM, splat16(1)))), 7);
}

template <bool IsCopy, uint32_t Case, class Stores, class ModeResult>
void compositePixelsRgba8(const Stores& stores, uint8_t* out, const uint8_t* a, const uint8_t* b,
                          const uint16_t* weights, uint32_t stride, const ModeResult& modeResult) {
    const __m128i one = splat16(1);
    for (uint32_t i = 0; i < kBlendTilePixels; i += 4) {
        const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * i));
        const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * i));
        __m128i pm = _mm_setzero_si128();
        if constexpr (!IsCopy) pm = modeResult(i, pa, pb);
        // Per pixel (lanes 0-3): A = 257 aA, F = 257 bA, ab = A >> 1 (15-bit).
        const __m128i A = widen257(alphaBytesToLanes(pa));
        const __m128i F = widen257(alphaBytesToLanes(pb));
        const __m128i ab = _mm_srli_epi16(A, 1);
        const __m128i notA = _mm_xor_si128(A, _mm_set1_epi32(-1));
        __m128i w = _mm_setzero_si128();
        if constexpr ((Case & CompositeCase_Weight) != 0)
            w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + i * stride));
        const __m128i w1 = _mm_add_epi16(w, one);

        __m128i alpha = splat16(255); // per pixel, lanes 0-3
        __m128i shareOfB = _mm_setzero_si128(), shareOfM = _mm_setzero_si128();
        if constexpr (Case == CompositeCase_Translucent) {
            if constexpr (IsCopy) {
                const __m128i coverage = _mm_adds_epu16(A, mulHigh16(notA, F));
                shareOfB = shareQ15(F, coverage);
                alpha = _mm_srli_epi16(coverage, 8);
            } else {
                const __m128i coverage = _mm_adds_epu8(mulHigh16(notA, F), A); // byte by byte, no carry
                shareOfM = shareQ15(mulHigh16(F, A), coverage);
                shareOfB = shareQ15(_mm_subs_epu16(coverage, A), coverage);
                alpha = _mm_srli_epi16(coverage, 8);
            }
        } else if constexpr (Case != CompositeCase_Opaque) {
            // Weight: the share is w; Both: s15 = floor((w + 1) F / 65536).
            __m128i share = w;
            if constexpr (Case == CompositeCase_Both) share = mulHigh16(w1, F);
            const __m128i shareUp = _mm_add_epi16(share, one);
            const __m128i coverage = _mm_adds_epi16(mulHigh16(notA, shareUp), ab);
            alpha = _mm_srli_epi16(coverage, 7);
            if constexpr (IsCopy) {
                shareOfB = shareQ15(share, coverage);
            } else {
                // Weight: floor(A (w + 1) / 65536); Both: floor(s' A / 65536), s' = s15 + 1.
                shareOfM = shareQ15(mulHigh16(A, shareUp), coverage);
                shareOfB = shareQ15(_mm_subs_epi16(coverage, ab), coverage);
            }
        }

        __m128i halves[2];
        for (int half = 0; half < 2; ++half) {
            const __m128i la = half == 0 ? lowPixelsToLanes(pa) : highPixelsToLanes(pa);
            const __m128i lb = half == 0 ? lowPixelsToLanes(pb) : highPixelsToLanes(pb);
            const __m128i lm = half == 0 ? lowPixelsToLanes(pm) : highPixelsToLanes(pm);
            auto perPixel = [half](__m128i values) {
                return half == 0 ? lowPixelValues(values) : highPixelValues(values);
            };
            __m128i colour;
            if constexpr (IsCopy)
                colour = mixCopyRgba8(la, lb, perPixel(shareOfB));
            else if constexpr (Case == CompositeCase_Opaque)
                colour = lerpByteQ15(lb, lm, perPixel(ab)); // m weighed by the background's alpha
            else
                colour = mixModeRgba8(la, lb, lm, perPixel(shareOfB), perPixel(shareOfM));
            halves[half] = select16(compositeAlphaLanes(), perPixel(alpha), colour);
        }
        stores.put(out + 4 * i, _mm_packus_epi16(halves[0], halves[1]));
    }
}

// Calls body with the case (0, 2, 8 or 0xA of caseFlags) as a compile-time constant.
template <class Body> void withCompositeCase(uint32_t caseFlags, Body body) {
    switch (caseFlags & 0xA) {
    case CompositeCase_Opaque:
        return body(std::integral_constant<uint32_t, CompositeCase_Opaque>{});
    case CompositeCase_Weight:
        return body(std::integral_constant<uint32_t, CompositeCase_Weight>{});
    case CompositeCase_Translucent:
        return body(std::integral_constant<uint32_t, CompositeCase_Translucent>{});
    default:
        return body(std::integral_constant<uint32_t, CompositeCase_Both>{});
    }
}


// The loop of a tile's case (caseFlags & 0xA), for Copy or another mode,
// storing through stores (blend_simd.h).
template <bool IsCopy, class Stores, class ModeResult>
void compositeTileRgba8(const Stores& stores, uint32_t caseFlags, uint8_t* out, const uint8_t* background,
                        const uint8_t* foreground, const uint16_t* weights, uint32_t weightStride,
                        const ModeResult& modeResult) {
    withCompositeCase(caseFlags, [&](auto compositeCase) {
        constexpr uint32_t Case = decltype(compositeCase)::value;
        compositePixelsRgba8<IsCopy, Case>(stores, out, background, foreground, weights, weightStride, modeResult);
    });
}

// Copy takes the 256-bit loop where the processor has it, with plain
// stores, unless a streamed tile is not 32-byte aligned.
template <bool IsCopy, class Stores, class ModeResult>
void compositeTileRgba32F(const Stores& stores, uint32_t caseFlags, float* out, const float* background,
                          const float* foreground, const float* weights, uint32_t weightStride,
                          const ModeResult& modeResult) {
    if constexpr (IsCopy && !Stores::kFixesUp)
        if (compositesWide() && (!Stores::kStream || (reinterpret_cast<uintptr_t>(out) & 31) == 0)) {
            compositeCopyRgba32FWide(caseFlags, Stores::kStream, out, background, foreground, weights, weightStride);
            return;
        }
    withCompositeCase(caseFlags, [&](auto compositeCase) {
        constexpr uint32_t Case = decltype(compositeCase)::value;
        compositePixelsRgba32F<Sse2Lanes, IsCopy, Case>(stores, out, background, foreground, weights, weightStride,
                                                        modeResult);
    });
}

} // namespace korvalith::engine
