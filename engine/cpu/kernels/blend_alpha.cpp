// Straight-alpha compositing stage of the colour blend kernels, over a
// mode result already stored in the output tile (blend_composite.h holds
// the loops).
#include "engine/cpu/kernels/blend_composite.h"

namespace korvalith::engine {

// Outside Copy, out must already hold the mode result: each group of four pixels is read just
// before its composite overwrites it. weights is read only if caseFlags has bit 2; stride 0 reuses
// the same four.
void compositeBlendAlphaRgba8(uint32_t caseFlags, int32_t mode, uint8_t* out, const uint8_t* background,
                              const uint8_t* foreground, const uint16_t* weights, uint32_t weightStride) {
    // i counts pixels of four bytes, so i = 4 loads bytes 16 to 31.
    const auto storedResult = [out](uint32_t i, __m128i, __m128i) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + 4 * i));
    };
    // Copy never calls storedResult, so the earlier contents of out do not matter there.
    if (mode == BlendMode_Copy)
        compositeTileRgba8<true>(CachedStores{}, caseFlags, out, background, foreground, weights, weightStride,
                                 storedResult);
    else
        compositeTileRgba8<false>(CachedStores{}, caseFlags, out, background, foreground, weights, weightStride,
                                  storedResult);
}

// Where the resulting alpha is 0, the 1e-8 divisor floor turns 0 / 0 into 0 for finite colours.
void compositeBlendAlphaRgba32F(uint32_t caseFlags, int32_t mode, float* out, const float* background,
                                const float* foreground, const float* weights, uint32_t weightStride) {
    using Channels = Sse2Lanes::Channels;
    // The loop computes alpha itself, so the alpha loaded into m is ignored.
    const auto storedResult = [out](uint32_t i, const Channels&, const Channels&, Channels& m) {
        m = Sse2Lanes::loadChannels(out + 4 * i);
    };
    // Copy may run in the 256-bit loop; other modes stay in the 128-bit one, whose Channels
    // storedResult takes.
    if (mode == BlendMode_Copy)
        compositeTileRgba32F<true>(CachedStores{}, caseFlags, out, background, foreground, weights, weightStride,
                                   storedResult);
    else
        compositeTileRgba32F<false>(CachedStores{}, caseFlags, out, background, foreground, weights, weightStride,
                                    storedResult);
}

} // namespace korvalith::engine
