// The RGBA32F Copy compositing loop of blend_composite_lanes.h in 256-bit
// vectors, compiled for AVX2 here, and called only where the processor
// offers it (compositesWide); the 128-bit loop stays the form of every
// other processor. Every function the loop calls is inlined into the entry
// point.
#include "engine/cpu/kernels/blend_stages.h"
#include "engine/cpu/kernels/float_lanes.h"

#include <bit>
#include <cstdint>

// The loop's template, written once over a lane type, calls the functions
// of Avx2Lanes with 256-bit vectors, so it is compiled for AVX2 itself
// here, the one place its 256-bit form is instantiated: Clang refuses such
// calls from a function not built for AVX before any inlining. The region
// is spelled for each compiler; what the header includes comes first,
// above, so that nothing else in the region is built for AVX2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "engine/cpu/kernels/blend_composite_lanes.h"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#include "engine/cpu/kernels/blend_composite.h"

namespace korvalith::engine {

namespace {

struct NoModeResult {
    void operator()(uint32_t, const Avx2Lanes::Channels&, const Avx2Lanes::Channels&, Avx2Lanes::Channels&) const {}
};

template <uint32_t Case>
__attribute__((target("avx2"), flatten)) void compositeCopyCase(bool stream, float* out, const float* background,
                                                                const float* foreground, const float* weights,
                                                                uint32_t weightStride) {
    if (stream)
        compositePixelsRgba32F<Avx2Lanes, true, Case>(StreamedStores{}, out, background, foreground, weights,
                                                      weightStride, NoModeResult{});
    else
        compositePixelsRgba32F<Avx2Lanes, true, Case>(CachedStores{}, out, background, foreground, weights,
                                                      weightStride, NoModeResult{});
}

} // namespace

bool compositesWide() {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

void compositeCopyRgba32FWide(uint32_t caseFlags, bool stream, float* out, const float* background,
                              const float* foreground, const float* weights, uint32_t weightStride) {
    switch (caseFlags & 0xA) {
    case CompositeCase_Opaque:
        return compositeCopyCase<CompositeCase_Opaque>(stream, out, background, foreground, weights, weightStride);
    case CompositeCase_Weight:
        return compositeCopyCase<CompositeCase_Weight>(stream, out, background, foreground, weights, weightStride);
    case CompositeCase_Translucent:
        return compositeCopyCase<CompositeCase_Translucent>(stream, out, background, foreground, weights,
                                                            weightStride);
    default:
        return compositeCopyCase<CompositeCase_Both>(stream, out, background, foreground, weights, weightStride);
    }
}

} // namespace korvalith::engine
