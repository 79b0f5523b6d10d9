// The RGBA32F Copy compositing loop of blend_composite.h in 256-bit
// vectors. Every function the loop calls is inlined into the entry point,
// which alone is compiled for AVX2 (float_lanes.h); the 128-bit loop stays
// the form of every other processor.
// The loop's template passes 256-bit vectors between functions that are
// not AVX2 functions themselves; flatten inlines them all, so no such
// call is left to take the ABI the warning is about.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/cpu/kernels/blend_composite.h"

namespace korvalith::engine {

#if defined(__clang__)

// clang checks the vector ABI at each call inside the loop's template,
// which is not an AVX2 function itself, before any inlining; a clang build
// (the fuzzers') keeps the 128-bit loop.
bool compositesWide() { return false; }

void compositeCopyRgba32FWide(uint32_t, bool, float*, const float*, const float*, const float*, uint32_t) {
    __builtin_trap();
}

#else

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

#endif

} // namespace korvalith::engine
