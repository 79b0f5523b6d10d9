// One-lane forms of the SSE float operations whose results the compiler
// would otherwise be free to form differently: for the scalar references,
// which must compute what the kernels compute on the engine's threads
// (flush-to-zero, denormals read as zero) at any optimisation level. A
// plain `a > b ? a : b` may become a branch or a blend that keeps a
// denormal operand as it is, or a max instruction that reads it as zero;
// these always run the instruction the kernels run.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace korvalith::engine {

// maxps and minps on one lane: a > b ? a : b and a < b ? a : b, b when
// either is NaN, a denormal operand read as zero.
inline float laneMax(float a, float b) { return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(a), _mm_set_ss(b))); }
inline float laneMin(float a, float b) { return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(a), _mm_set_ss(b))); }

// cvttps2dq on one lane: truncation toward zero; 0x80000000 for NaN and for
// values outside the 32-bit range.
inline int32_t laneTruncate(float value) { return _mm_cvttss_si32(_mm_set_ss(value)); }

// cvtdq2ps on one lane.
inline float laneFloat(int32_t value) { return _mm_cvtss_f32(_mm_cvtsi32_ss(_mm_setzero_ps(), value)); }

// floor as the kernels form it: through truncation below 2^23 in
// magnitude, the value itself above (NaN and infinities unchanged).
inline float laneFloor(float value) {
    if (!(_mm_cvtss_f32(_mm_andnot_ps(_mm_set_ss(-0.0f), _mm_set_ss(value))) < 8388608.0f)) return value;
    const float truncated = laneFloat(laneTruncate(value));
    return truncated > value ? truncated - 1.0f : truncated;
}

// sqrtps on one lane.
inline float laneSqrt(float value) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(value))); }

} // namespace korvalith::engine
