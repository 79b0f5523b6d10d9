// The RGBA32F straight-alpha compositing loop of blend_composite.h,
// written once over a lane type (float_lanes.h). Its 128-bit form is
// instantiated wherever blend_composite.h is included; its 256-bit form
// only in blend_composite_wide.cpp, which compiles this header inside an
// AVX2 region and includes everything the header includes before it,
// outside the region.
#pragma once

#include "engine/cpu/kernels/blend_stages.h"

#include <bit>
#include <cstdint>

namespace korvalith::engine {

// The coverage floor of the float stage: the single-precision 1e-8.
constexpr float kCoverageFloor = 1e-8f;
static_assert(std::bit_cast<uint32_t>(kCoverageFloor) == 0x322BCC77);

enum CompositeCase : uint32_t {
    CompositeCase_Opaque = 0,      // no weights, opaque foreground
    CompositeCase_Weight = 2,      // weights, opaque foreground
    CompositeCase_Translucent = 8, // no weights, translucent foreground
    CompositeCase_Both = 0xA,      // weights, translucent foreground
};

// --- RGBA32F ---
//
// The loop takes Lanes::kPixels pixels at a time in channel form
// (float_lanes.h): the per-pixel coefficients meet the colour channels as
// they are, and alpha is stored as computed. Every float goes through the
// same operations in the same order in either width.
// modeResult(i, a, b, m) sets the colour channels of m to the mode result
// of pixels i..i+3 (channels of __m128: only the 128-bit loop runs other
// modes); the Copy loop never calls it.

template <class Lanes, bool IsCopy, uint32_t Case, class Stores, class ModeResult>
void compositePixelsRgba32F(const Stores& stores, float* out, const float* a, const float* b, const float* weights,
                            uint32_t stride, const ModeResult& modeResult) {
    using Vector = typename Lanes::Vector;
    const Vector one = Lanes::splat(1.0f);
    for (uint32_t i = 0; i < kBlendTilePixels; i += Lanes::kPixels) {
        const typename Lanes::Channels pa = Lanes::loadChannels(a + 4 * i);
        const typename Lanes::Channels pb = Lanes::loadChannels(b + 4 * i);
        typename Lanes::Channels pm{};
        if constexpr (!IsCopy) modeResult(i, pa, pb, pm);
        const Vector aA = pa.a, bA = pb.a;
        const Vector cover = Lanes::sub(one, aA);
        Vector share = one;
        if constexpr (Case == CompositeCase_Translucent) share = bA;
        if constexpr (Case == CompositeCase_Both) share = Lanes::mul(bA, Lanes::loadPerPixel(weights, i, stride));
        if constexpr (Case == CompositeCase_Weight) share = Lanes::loadPerPixel(weights, i, stride);

        // Per-pixel coefficients of m, a and b, the divisor and the alpha.
        Vector ofM{}, ofA{}, ofB{}, divisor = one, alpha{};
        if constexpr (IsCopy) {
            alpha = Lanes::add(Lanes::mul(cover, share), aA);
            ofB = share;
            ofA = Lanes::mul(Lanes::sub(one, share), aA);
            divisor = Lanes::max(alpha, Lanes::splat(kCoverageFloor));
        } else if constexpr (Case == CompositeCase_Opaque) {
            alpha = one;
            ofM = aA;
            ofB = cover;
        } else {
            alpha = Lanes::add(aA, Lanes::mul(share, cover));
            ofM = Lanes::mul(aA, share);
            ofA = Lanes::sub(aA, ofM);
            ofB = Lanes::mul(share, cover);
            divisor = Lanes::max(alpha, Lanes::splat(kCoverageFloor));
        }
        const Vector inA[3] = {pa.r, pa.g, pa.b}, inB[3] = {pb.r, pb.g, pb.b}, inM[3] = {pm.r, pm.g, pm.b};
        Vector colour[3];
        for (int c = 0; c < 3; ++c) {
            if constexpr (IsCopy) {
                // (b s + a ((1 - s) aA)) / max(aO, 1e-8)
                colour[c] = Lanes::div(Lanes::add(Lanes::mul(inB[c], ofB), Lanes::mul(inA[c], ofA)), divisor);
            } else if constexpr (Case == CompositeCase_Opaque) {
                // aA m + (1 - aA) b, no division
                colour[c] = Lanes::add(Lanes::mul(ofM, inM[c]), Lanes::mul(ofB, inB[c]));
            } else {
                // (m (aA s) + a (aA - aA s) + b (s (1 - aA))) / max(aO, 1e-8)
                const Vector sum = Lanes::add(Lanes::add(Lanes::mul(inM[c], ofM), Lanes::mul(inA[c], ofA)),
                                              Lanes::mul(inB[c], ofB));
                colour[c] = Lanes::div(sum, divisor);
            }
        }
        Lanes::storeChannels(stores, out + 4 * i, {colour[0], colour[1], colour[2], alpha});
    }
}

} // namespace korvalith::engine
