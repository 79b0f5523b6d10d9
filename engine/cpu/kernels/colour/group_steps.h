// Long per-vector computations written step by step over a group of
// vectors: each step runs for every vector of the group before the next
// step starts. A chain of dependent operations is then interleaved with
// the chains of the other vectors in program order, so the processor's
// window holds independent work instead of one vector's stalled chain.
// Every vector goes through the same operations in the same order as it
// would alone, so the results are unchanged.
#pragma once

#include <utility>

namespace korvalith::engine {

// Calls step(k) for k = 0 .. Count - 1, unrolled. Inlined always, with its
// unrolling, so a step written for 256-bit lanes lands in the function
// built for them (vector_lanes.h).
template <int Count, class Step> [[gnu::always_inline]] inline void eachOfGroup(Step step) {
    [&]<int... K>(std::integer_sequence<int, K...>) __attribute__((always_inline)) {
        (step(K), ...);
    }(std::make_integer_sequence<int, Count>{});
}

} // namespace korvalith::engine
