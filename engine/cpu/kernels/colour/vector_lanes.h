// Float and 32-bit integer lanes as the compiler's own vector types, four
// to a vector (128 bits, SSE2) or eight (256 bits). Their arithmetic,
// comparisons, shifts and conversions compile to the instructions of the
// function that inlines them: one description of a computation serves the
// SSE2 kernels and, inlined into a function built for AVX2, their 256-bit
// forms. Each lane goes through the same IEEE single-precision operation
// in either width (no contraction into fused multiply-adds: the kernels
// are built with -ffp-contract=off, and AVX2 alone has none), so both
// widths give the same bits.
//
// Everything here is inlined whatever the optimisation level (but the
// 256-bit max and min, built for AVX themselves), so a 256-bit value never
// crosses a call between code built for SSE2 and code built for AVX2 (the
// compiler's warning that such an argument would be passed differently in
// the two is silenced here for that reason). Clang checks every call before
// inlining and refuses one that passes or returns a 256-bit vector by value
// between a function built for AVX and one that is not: the steps reach the
// 256-bit max and min with their vectors by reference, and a function built
// for AVX2 passes none to a step by value, nor takes one from it.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvalith::engine {

template <int Count> struct FloatLanes {
    static_assert(Count == 4 || Count == 8);
    static constexpr int kCount = Count;
    typedef float Floats __attribute__((vector_size(4 * Count)));
    typedef int32_t Ints __attribute__((vector_size(4 * Count)));
    typedef uint32_t Words __attribute__((vector_size(4 * Count)));
};

using Lanes128 = FloatLanes<4>;
using Lanes256 = FloatLanes<8>;

// max and min with SSE semantics, in place: value becomes max(value,
// floor) (min(value, ceiling)), the bound wherever value is not greater
// (less), so a NaN in either gives the bound. The compiler turns the
// comparison form (a > b ? a : b) into a compare and a select when an
// operand is a constant, so these name the instructions. The 256-bit forms
// are built for AVX, as is all code that reaches them; they are not marked
// always-inline, since the generic steps that call them are built for SSE2
// until inlined into that code, where these follow.
[[gnu::always_inline]] inline void raiseTo(Lanes128::Floats& value, const Lanes128::Floats& floor) {
    value = __builtin_ia32_maxps(value, floor);
}
[[gnu::always_inline]] inline void lowerTo(Lanes128::Floats& value, const Lanes128::Floats& ceiling) {
    value = __builtin_ia32_minps(value, ceiling);
}
[[gnu::target("avx")]] inline void raiseTo(Lanes256::Floats& value, const Lanes256::Floats& floor) {
    value = __builtin_ia32_maxps256(value, floor);
}
[[gnu::target("avx")]] inline void lowerTo(Lanes256::Floats& value, const Lanes256::Floats& ceiling) {
    value = __builtin_ia32_minps256(value, ceiling);
}

// min of signed 32-bit lanes, in place. SSE2 has no such instruction:
// there it is a comparison and a select; the compiler does not find the
// AVX2 one in that form.
[[gnu::always_inline]] inline void lowerTo(Lanes128::Ints& value, const Lanes128::Ints& ceiling) {
    value = value < ceiling ? value : ceiling;
}
[[gnu::target("avx2")]] inline void lowerTo(Lanes256::Ints& value, const Lanes256::Ints& ceiling) {
    value = Lanes256::Ints(_mm256_min_epi32(__m256i(value), __m256i(ceiling)));
}

// Every lane the same value.
template <class Lanes> [[gnu::always_inline]] inline typename Lanes::Floats splatFloats(float value) {
    return typename Lanes::Floats{} + value;
}

// Lanes from unaligned memory and back.
template <class Lanes> [[gnu::always_inline]] inline typename Lanes::Floats loadFloats(const float* source) {
    typename Lanes::Floats value;
    std::memcpy(&value, source, sizeof value);
    return value;
}
template <class Lanes>
[[gnu::always_inline]] inline void storeFloats(float* destination, const typename Lanes::Floats& value) {
    std::memcpy(destination, &value, sizeof value);
}

// Lane k holds values[k % 4] (a value per channel of interleaved RGBA
// floats) or values[0] (one value for grey).
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Floats channelFloats(const float (&values)[4], bool perChannel) {
    typename Lanes::Floats lanes;
    for (int k = 0; k < Lanes::kCount; ++k) lanes[k] = values[perChannel ? k % 4 : 0];
    return lanes;
}

// min(max(value, 0), 1): NaN gives 0.
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Floats unitFloats(const typename Lanes::Floats& value) {
    typename Lanes::Floats unit = value;
    raiseTo(unit, typename Lanes::Floats{});
    lowerTo(unit, splatFloats<Lanes>(1.0f));
    return unit;
}

// Truncation towards zero (cvttps2dq) and conversion of whole numbers
// (cvtdq2ps).
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Ints truncateFloats(const typename Lanes::Floats& value) {
    return __builtin_convertvector(value, typename Lanes::Ints);
}
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Floats floatsOfInts(const typename Lanes::Ints& value) {
    return __builtin_convertvector(value, typename Lanes::Floats);
}

// Whether this process may run the 256-bit forms: the processor has AVX2
// and the system saves its registers. Found once.
inline bool wideLanesAvailable() {
    static const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return available;
}

} // namespace korvalith::engine

#pragma GCC diagnostic pop
