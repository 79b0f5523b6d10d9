// The 17 pattern shapes on four lanes: each a profile P(u, v, p) and, for
// shapes 15 and 16, an offset O(u, v, p), in the shape's space where the
// shape spans -1..1 on both axes. Every operation is the one the scalar
// reference (pattern_reference.cpp) performs, in the same order, so both
// give the same bits; comparisons count the rim as inside.
//
// Notation as in the reference: q = u^2 + v^2, t = min(q, 1), r =
// sqrt(max(q, 0)), m = max(|u|, |v|); min(a, b) and max(a, b) are minps and
// maxps with a first (b when either is NaN).
#pragma once

#include "engine/cpu/kernels/pattern/pattern_kernels.h"

#include <emmintrin.h>

#include <cstdint>

namespace korvalith::engine::pattern {

// Softness floor of shapes 7, 10 and 12: 2^-11 in the add kernels of the
// grey formats, 2^-10 in the other six.
constexpr float kGreyAddEpsilon = 0x1p-11f;
constexpr float kEpsilon = 0x1p-10f;

// Per-instance constants of a shape, formed once per record.
struct ShapeConstants {
    float parameter; // p
    float softness; // 7: 1 / (p + e)
    float frequency; // 9: 6 p + 1.5
    float fade; // 10: 1 / ((1 - p) + e); 12: 0.5 / ((1 - p) + e)
    float core; // 13: 0.77 p
    float rampTop; // 8: 0.5 - 0.5 p, multiplied into the value scale by the kernels
};

inline ShapeConstants shapeConstants(uint32_t shape, float p, float epsilon) {
    ShapeConstants c{};
    c.parameter = p;
    c.softness = 1.0f / (p + epsilon);
    c.frequency = 6.0f * p + 1.5f;
    c.fade = (shape == PatternShape_FadingRing ? 0.5f : 1.0f) / ((1.0f - p) + epsilon);
    c.core = 0.77f * p;
    c.rampTop = 0.5f - 0.5f * p;
    return c;
}

constexpr bool shapeHasOffset(uint32_t shape) {
    return shape == PatternShape_OffsetRampSquare || shape == PatternShape_Hemisphere;
}

namespace simd {

inline __m128 splat(float value) { return _mm_set1_ps(value); }
inline __m128 absolute(__m128 x) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); }
inline __m128 truncated(__m128 x) { return _mm_cvtepi32_ps(_mm_cvttps_epi32(x)); }
// Lanes where the mask is set keep x, the others become +0.
inline __m128 keepWhere(__m128 mask, __m128 x) { return _mm_and_ps(mask, x); }

// min(max(s, 0), 1).
inline __m128 clampUnit(__m128 s) { return _mm_min_ps(_mm_max_ps(s, _mm_setzero_ps()), splat(1.0f)); }
// s^2 (3 - 2 s).
inline __m128 smoothStep(__m128 s) {
    return _mm_mul_ps(_mm_mul_ps(s, s), _mm_sub_ps(splat(3.0f), _mm_mul_ps(splat(2.0f), s)));
}
// 1 + s^2 (2 s - 3).
inline __m128 fallStep(__m128 s) {
    return _mm_add_ps(splat(1.0f), _mm_mul_ps(_mm_mul_ps(s, s), _mm_sub_ps(_mm_mul_ps(splat(2.0f), s), splat(3.0f))));
}
// (((t - 4) t + 6) t - 4) t + 1, which is (1 - t)^4.
inline __m128 bellPolynomial(__m128 t) {
    __m128 b = _mm_mul_ps(_mm_sub_ps(t, splat(4.0f)), t);
    b = _mm_mul_ps(_mm_add_ps(b, splat(6.0f)), t);
    b = _mm_mul_ps(_mm_sub_ps(b, splat(4.0f)), t);
    return _mm_add_ps(b, splat(1.0f));
}

// 2^(-16 t) by a cubic on the fraction and an exponent subtraction; exactly
// 2^-16 at t = 1.
inline __m128 exp2Falloff(__m128 t) {
    const __m128 g = _mm_mul_ps(splat(16.0f), t);
    const __m128i n = _mm_cvttps_epi32(g);
    const __m128 e = _mm_min_ps(_mm_sub_ps(g, _mm_cvtepi32_ps(n)), splat(1.0f));
    __m128 w = _mm_add_ps(splat(0.2312491f), _mm_mul_ps(e, splat(-0.039592266f)));
    w = _mm_add_ps(splat(-0.6916566f), _mm_mul_ps(e, w));
    w = _mm_add_ps(splat(1.0f), _mm_mul_ps(e, w));
    return _mm_castsi128_ps(_mm_sub_epi32(_mm_castps_si128(w), _mm_slli_epi32(n, 23)));
}

// About cos(2 pi x): 1 at integers, -1 at half-integers.
inline __m128 cosineTurns(__m128 x) {
    const __m128 a = absolute(x);
    const __m128 d = _mm_sub_ps(a, truncated(_mm_add_ps(a, splat(0.5f))));
    const __m128 e = _mm_sub_ps(splat(0.25f), absolute(d));
    const __m128 h = absolute(e);
    const __m128 s = _mm_sub_ps(splat(1.0f), _mm_mul_ps(splat(4.0f), h));
    const __m128 w = _mm_sub_ps(_mm_mul_ps(s, s), splat(1.0f));
    const __m128 c = _mm_mul_ps(w, _mm_sub_ps(_mm_mul_ps(splat(0.22393668f), w), splat(0.7760633f)));
    return _mm_or_ps(absolute(c), _mm_and_ps(e, splat(-0.0f))); // c with the sign of e
}

struct ShapeLanes {
    __m128 parameter, softness, frequency, fade, core;
};

inline ShapeLanes shapeLanes(const ShapeConstants& c) {
    return {splat(c.parameter), splat(c.softness), splat(c.frequency), splat(c.fade), splat(c.core)};
}

// The profile of shape S at (u, v); for shape 8 without its factor 0.5 -
// 0.5 p (the kernels fold it into their value scale). Shapes with an offset
// store it in offset.
template <uint32_t S> inline __m128 shapeProfile(__m128 u, __m128 v, const ShapeLanes& k, __m128& offset) {
    const __m128 one = splat(1.0f);
    const __m128 zero = _mm_setzero_ps();
    const __m128 q = _mm_add_ps(_mm_mul_ps(u, u), _mm_mul_ps(v, v));
    const __m128 t = _mm_min_ps(q, one);
    const __m128 au = absolute(u);
    const __m128 m = _mm_max_ps(au, absolute(v));
    if constexpr (S == PatternShape_Square) {
        return keepWhere(_mm_cmple_ps(m, one), one);
    } else if constexpr (S == PatternShape_Disc) {
        return keepWhere(_mm_cmple_ps(q, one), one);
    } else if constexpr (S == PatternShape_Paraboloid) {
        return _mm_sub_ps(one, t);
    } else if constexpr (S == PatternShape_Bell) {
        return _mm_max_ps(bellPolynomial(t), zero);
    } else if constexpr (S == PatternShape_Gaussian) {
        return _mm_max_ps(_mm_sub_ps(exp2Falloff(t), splat(0x1p-16f)), zero);
    } else if constexpr (S == PatternShape_SharpBell || S == PatternShape_Cone) {
        const __m128 s = _mm_sub_ps(one, _mm_min_ps(_mm_sqrt_ps(_mm_max_ps(q, zero)), one));
        if constexpr (S == PatternShape_Cone) return s;
        const __m128 s2 = _mm_mul_ps(s, s);
        return _mm_mul_ps(s2, s2);
    } else if constexpr (S == PatternShape_Pyramid) {
        return _mm_sub_ps(one, _mm_min_ps(m, one));
    } else if constexpr (S == PatternShape_SoftSquare) {
        const __m128 x = smoothStep(clampUnit(_mm_mul_ps(_mm_sub_ps(one, au), k.softness)));
        const __m128 y = smoothStep(clampUnit(_mm_mul_ps(_mm_sub_ps(one, absolute(v)), k.softness)));
        return _mm_mul_ps(x, y);
    } else if constexpr (S == PatternShape_RampSquare) {
        return keepWhere(_mm_cmple_ps(m, one), _mm_add_ps(u, one));
    } else if constexpr (S == PatternShape_StripedParaboloid) {
        const __m128 stripes = _mm_add_ps(splat(0.5f), _mm_mul_ps(splat(0.5f), cosineTurns(_mm_mul_ps(k.frequency, u))));
        return _mm_mul_ps(_mm_max_ps(_mm_sub_ps(one, q), zero), stripes);
    } else if constexpr (S == PatternShape_HalfBell) {
        return _mm_mul_ps(bellPolynomial(t), fallStep(clampUnit(_mm_mul_ps(u, k.fade))));
    } else if constexpr (S == PatternShape_PinchedBell) {
        const __m128 pinch = _mm_sub_ps(one, au);
        return _mm_mul_ps(bellPolynomial(t), _mm_mul_ps(pinch, pinch));
    } else if constexpr (S == PatternShape_FadingRing) {
        const __m128 below = _mm_sub_ps(t, one);
        const __m128 ring = _mm_mul_ps(_mm_mul_ps(t, _mm_mul_ps(below, below)), splat(6.75f));
        return _mm_mul_ps(fallStep(clampUnit(_mm_mul_ps(_mm_add_ps(one, u), k.fade))), ring);
    } else if constexpr (S == PatternShape_Capsule) {
        const __m128 along = _mm_max_ps(_mm_sub_ps(au, k.core), zero);
        const __m128 d = _mm_add_ps(_mm_mul_ps(v, v), _mm_mul_ps(along, along));
        const __m128 value = _mm_max_ps(_mm_sub_ps(one, _mm_mul_ps(splat(20.0f), d)), zero);
        return keepWhere(_mm_cmple_ps(au, one), value);
    } else if constexpr (S == PatternShape_OffsetRampSquare) {
        const __m128 inside = _mm_cmple_ps(m, one);
        offset = keepWhere(inside, k.parameter);
        return keepWhere(inside, _mm_mul_ps(splat(0.5f), _mm_add_ps(u, one)));
    } else {
        static_assert(S == PatternShape_Hemisphere);
        offset = k.parameter;
        return _mm_sqrt_ps(_mm_max_ps(_mm_sub_ps(one, t), zero));
    }
}

} // namespace simd

} // namespace korvalith::engine::pattern
