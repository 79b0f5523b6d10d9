// Blend kernels of the float working formats: L32F (four grey elements per
// operation) and RGBA32F (one pixel per vector, the alphas of four pixels
// gathered into one vector). Single precision, evaluated operation by
// operation in the written order; nothing is fused or reassociated.
#include "engine/cpu/kernels/blend_composite.h"
#include "engine/cpu/kernels/blend_plain_wide.h"
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/blend_stages.h"
#include "engine/cpu/kernels/streamed_tile.h"

namespace korvalith::engine {

namespace {

inline __m128 minusOne() { return _mm_set1_ps(-1.0f); }
inline __m128 one() { return _mm_set1_ps(1.0f); }

// ((target - a) x t) + a
inline __m128 lerpFloat(__m128 a, __m128 target, __m128 t) {
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(target, a), t), a);
}

inline __m128 twice(__m128 x) { return _mm_add_ps(x, x); }

// Each mode gives its result m on one channel (result, also the RGBA32F
// colour value); grey kernels use greyFull without weight and greyWeighted
// with one, which default to m and the lerp toward m.
template <class Mode> struct FloatModeForms {
    static __m128 greyFull(__m128 a, __m128 b) { return Mode::result(a, b, b); }
    static __m128 greyWeighted(__m128 a, __m128 b, __m128 t) { return lerpFloat(a, Mode::result(a, b, b), t); }
};

struct FloatCopy : FloatModeForms<FloatCopy> {
    static constexpr int32_t kMode = BlendMode_Copy;
    static __m128 result(__m128, __m128 b, __m128) { return b; }
};

struct FloatAdd : FloatModeForms<FloatAdd> {
    static constexpr int32_t kMode = BlendMode_Add;
    static __m128 result(__m128 a, __m128 b, __m128) { return _mm_add_ps(b, a); }
    static __m128 greyFull(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
    static __m128 greyWeighted(__m128 a, __m128 b, __m128 t) { return _mm_add_ps(_mm_mul_ps(b, t), a); }
};

struct FloatSubtract : FloatModeForms<FloatSubtract> {
    static constexpr int32_t kMode = BlendMode_Subtract;
    static __m128 result(__m128 a, __m128 b, __m128) { return _mm_sub_ps(a, b); }
    static __m128 greyWeighted(__m128 a, __m128 b, __m128 t) { return _mm_sub_ps(a, _mm_mul_ps(b, t)); }
};

struct FloatMultiply : FloatModeForms<FloatMultiply> {
    static constexpr int32_t kMode = BlendMode_Multiply;
    static __m128 result(__m128 a, __m128 b, __m128) { return _mm_mul_ps(a, b); }
    // a - ((a - b x a) x t)
    static __m128 greyWeighted(__m128 a, __m128 b, __m128 t) {
        return _mm_sub_ps(a, _mm_mul_ps(_mm_sub_ps(a, _mm_mul_ps(b, a)), t));
    }
};

struct FloatAddSub : FloatModeForms<FloatAddSub> {
    static constexpr int32_t kMode = BlendMode_AddSub;
    static __m128 result(__m128 a, __m128 b, __m128) { return _mm_add_ps(_mm_add_ps(twice(b), a), minusOne()); }
    static __m128 greyFull(__m128 a, __m128 b) { return _mm_add_ps(_mm_add_ps(twice(b), minusOne()), a); }
    static __m128 greyWeighted(__m128 a, __m128 b, __m128 t) {
        return _mm_add_ps(_mm_mul_ps(_mm_add_ps(twice(b), minusOne()), t), a);
    }
};

// maxps/minps return their second operand on ties and NaN: a if a > b, else b.
struct FloatMax : FloatModeForms<FloatMax> {
    static constexpr int32_t kMode = BlendMode_Max;
    static __m128 result(__m128 a, __m128 b, __m128) { return _mm_max_ps(a, b); }
};

struct FloatMin : FloatModeForms<FloatMin> {
    static constexpr int32_t kMode = BlendMode_Min;
    static __m128 result(__m128 a, __m128 b, __m128) { return _mm_min_ps(a, b); }
};

// 16777216.0 / 1.0 wherever b == 0.0 (either sign), else a / b.
struct FloatDivide : FloatModeForms<FloatDivide> {
    static constexpr int32_t kMode = BlendMode_Divide;
    static __m128 result(__m128 a, __m128 b, __m128) {
        const __m128 zero = _mm_cmpeq_ps(b, _mm_setzero_ps());
        return _mm_div_ps(selectFloat(zero, _mm_set1_ps(16777216.0f), a), selectFloat(zero, one(), b));
    }
};

// 2(b x a) where a < 0.5, else 1 - 2((1 - b) x (1 - a)); NaN takes the second.
struct FloatOverlay : FloatModeForms<FloatOverlay> {
    static constexpr int32_t kMode = BlendMode_Overlay;
    static __m128 result(__m128 a, __m128 b, __m128) {
        const __m128 low = twice(_mm_mul_ps(b, a));
        const __m128 high = _mm_sub_ps(one(), twice(_mm_mul_ps(_mm_sub_ps(one(), b), _mm_sub_ps(one(), a))));
        return selectFloat(_mm_cmplt_ps(a, _mm_set1_ps(0.5f)), low, high);
    }
};

struct FloatScreen : FloatModeForms<FloatScreen> {
    static constexpr int32_t kMode = BlendMode_Screen;
    static __m128 result(__m128 a, __m128 b, __m128) { return _mm_sub_ps(_mm_add_ps(a, b), _mm_mul_ps(a, b)); }
    static __m128 greyWeighted(__m128 a, __m128 b, __m128 t) {
        return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(b, _mm_mul_ps(a, b)), t), a);
    }
};

// b < 0.5: ((a x a) x (1 - 2b)) + 2(a x b);
// else (2a - 2(a x b)) + ((2b + (-1)) x sqrt(max(a, 0))).
struct FloatSoftLight : FloatModeForms<FloatSoftLight> {
    static constexpr int32_t kMode = BlendMode_SoftLight;
    static __m128 result(__m128 a, __m128 b, __m128) {
        const __m128 ab2 = twice(_mm_mul_ps(a, b));
        const __m128 low = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(a, a), _mm_sub_ps(one(), twice(b))), ab2);
        const __m128 root = _mm_sqrt_ps(_mm_max_ps(a, _mm_setzero_ps()));
        const __m128 high = _mm_add_ps(_mm_sub_ps(twice(a), ab2), _mm_mul_ps(_mm_add_ps(twice(b), minusOne()), root));
        return selectFloat(_mm_cmplt_ps(b, _mm_set1_ps(0.5f)), low, high);
    }
};

// ((1 - alpha(b)) x a) + b, with alpha(b) broadcast over the pixel.
struct FloatPremultipliedOver {
    static constexpr int32_t kMode = BlendMode_PremultipliedOver;
    static __m128 result(__m128 a, __m128 b, __m128 foregroundAlpha) {
        return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one(), foregroundAlpha), a), b);
    }
};

struct FloatAlphaBlend {
    static constexpr int32_t kMode = BlendMode_AlphaBlend;
};

template <class Mode, bool Stream> void blendTileL32F(const TileCursor& cursor) {
    constexpr uint32_t variant = FormatVariant_L32F;
    BlendTile tile;
    if (!startBlendTile(cursor, variant, Mode::kMode, tile)) return;
    blendIntoOutputTile<Stream>(cursor, variant, tile, [&tile](const auto& stores, const TileCursor& target) {
        auto* out = reinterpret_cast<float*>(target.outputTile);
        const auto* a = reinterpret_cast<const float*>(target.inputTiles[0]);
        const auto* b = reinterpret_cast<const float*>(target.inputTiles[1]);
        alignas(16) float scratch[kBlendTilePixels];
        uint32_t stride = 0;
        const float* weights = blendWeightsFloat(target, tile.flags, scratch, stride);
        if (weights == nullptr) {
            for (uint32_t i = 0; i < kBlendTilePixels; i += 4)
                stores.put(out + i, Mode::greyFull(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
        } else {
            for (uint32_t i = 0; i < kBlendTilePixels; i += 4) {
                const __m128 t = _mm_loadu_ps(weights + i * stride);
                stores.put(out + i, Mode::greyWeighted(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i), t));
            }
        }
    });
}

// Every path of the tile body writes the whole output tile; a streamed
// one with its own non-temporal stores. The float kernels fetch nothing
// ahead: the tiles of a band follow one another in memory, which the
// processor's stream prefetch follows by itself, and fetching the next
// tile of each input as a tile starts only competes with it (4096 x 4096
// RGBA32F add, multiply and over on one worker: 30-41 ms with the fetch,
// 22-26 ms without; L32F the same either way; bench_bandwidth).
template <class Mode> void blendKernelL32F(TileCursor* cursor) {
    if (streamsOutputTile(*cursor)) blendTileL32F<Mode, true>(*cursor);
    else blendTileL32F<Mode, false>(*cursor);
}

// How an RGBA32F pixel is weighed: Plain stores m and the unweighted alpha
// (also the form the compositing stage starts from); Weight uses t for
// colour and alpha; AlphaOnly weighs colour by alpha(b); AlphaTimesWeight
// weighs colour by alpha(b) x t and alpha by t.
enum class ColourWeighting { Plain, Weight, AlphaOnly, AlphaTimesWeight };

template <class Mode, bool Clamp, ColourWeighting Weighting, int Pixel, class Stores> inline void
storePixelRgba32F(const Stores& stores, float* out, __m128 a, __m128 b, __m128 foregroundAlphas,
                  __m128 colourWeights, __m128 alphas) {
    __m128 value = Mode::result(a, b, broadcastFloat<Pixel>(foregroundAlphas));
    if constexpr (Weighting != ColourWeighting::Plain)
        value = lerpFloat(a, value, broadcastFloat<Pixel>(colourWeights));
    value = withAlpha(value, broadcastFloat<Pixel>(alphas));
    if constexpr (Clamp) value = _mm_min_ps(_mm_max_ps(value, _mm_setzero_ps()), one());
    stores.put(out, value);
}

template <class Mode, bool Clamp, ColourWeighting Weighting, class Stores>
void blendPixelsRgba32F(const Stores& stores, float* out, const float* a, const float* b, const float* weights,
                        uint32_t stride) {
    constexpr bool hasWeight = Weighting == ColourWeighting::Weight || Weighting == ColourWeighting::AlphaTimesWeight;
    for (uint32_t i = 0; i < kBlendTilePixels; i += 4) {
        const float* pa = a + 4 * i;
        const float* pb = b + 4 * i;
        const __m128 a0 = _mm_loadu_ps(pa), a1 = _mm_loadu_ps(pa + 4), a2 = _mm_loadu_ps(pa + 8),
                     a3 = _mm_loadu_ps(pa + 12);
        const __m128 b0 = _mm_loadu_ps(pb), b1 = _mm_loadu_ps(pb + 4), b2 = _mm_loadu_ps(pb + 8),
                     b3 = _mm_loadu_ps(pb + 12);
        const __m128 aA = gatherAlphas(a0, a1, a2, a3);
        const __m128 bA = gatherAlphas(b0, b1, b2, b3);
        const __m128 cover = _mm_sub_ps(one(), aA);
        __m128 t = _mm_setzero_ps();
        __m128 alphas;
        if constexpr (hasWeight) {
            t = _mm_loadu_ps(weights + i * stride);
            alphas = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(cover, t), bA), aA);
        } else {
            alphas = _mm_add_ps(_mm_mul_ps(cover, bA), aA);
        }
        __m128 colourWeights = t;
        if constexpr (Weighting == ColourWeighting::AlphaOnly) colourWeights = bA;
        if constexpr (Weighting == ColourWeighting::AlphaTimesWeight) colourWeights = _mm_mul_ps(bA, t);
        float* po = out + 4 * i;
        storePixelRgba32F<Mode, Clamp, Weighting, 0>(stores, po, a0, b0, bA, colourWeights, alphas);
        storePixelRgba32F<Mode, Clamp, Weighting, 1>(stores, po + 4, a1, b1, bA, colourWeights, alphas);
        storePixelRgba32F<Mode, Clamp, Weighting, 2>(stores, po + 8, a2, b2, bA, colourWeights, alphas);
        storePixelRgba32F<Mode, Clamp, Weighting, 3>(stores, po + 12, a3, b3, bA, colourWeights, alphas);
    }
}

// The compositing stage fed with the mode result m of each pixel computed
// in registers, as the plain form would have stored it (its colour lanes;
// clamped by the clamped bodies).
template <class Mode, bool Clamp, class Stores>
void compositeModeRgba32F(const Stores& stores, uint32_t caseFlags, float* out, const float* a, const float* b,
                          const float* weights, uint32_t stride) {
    using Channels = Sse2Lanes::Channels;
    const auto modeResult = [](uint32_t, const Channels& pa, const Channels& pb, Channels& m) {
        if constexpr (Mode::kMode != BlendMode_Copy) {
            const auto channel = [&pb](__m128 inA, __m128 inB) {
                const __m128 value = Mode::result(inA, inB, pb.a);
                if constexpr (Clamp) return _mm_min_ps(_mm_max_ps(value, _mm_setzero_ps()), one());
                return value;
            };
            m.r = channel(pa.r, pb.r);
            m.g = channel(pa.g, pb.g);
            m.b = channel(pa.b, pb.b);
        }
    };
    compositeTileRgba32F<Mode::kMode == BlendMode_Copy>(stores, caseFlags, out, a, b, weights, stride, modeResult);
}

// AlphaBlend: all four channels ((b - a) x t) + a, one weight per pixel.
template <class Stores>
void alphaBlendPixelsRgba32F(const Stores& stores, float* out, const float* a, const float* b, const float* weights,
                             uint32_t stride) {
    for (uint32_t i = 0; i < kBlendTilePixels; i += 4) {
        const __m128 t = _mm_loadu_ps(weights + i * stride);
        const __m128 pixelWeights[4] = {broadcastFloat<0>(t), broadcastFloat<1>(t), broadcastFloat<2>(t),
                                        broadcastFloat<3>(t)};
        for (uint32_t p = 0; p < 4; ++p) {
            const uint32_t at = 4 * (i + p);
            stores.put(out + at, lerpFloat(_mm_loadu_ps(a + at), _mm_loadu_ps(b + at), pixelWeights[p]));
        }
    }
}

// Add and multiply without weights take the 256-bit loop where there is
// one (blend_plain_wide.h): with plain stores, a streamed tile 32-byte
// aligned. False when the tile is left to the 128-bit body.
template <class Mode, bool Clamp, class Stores>
bool blendPlainWide(const Stores&, float* out, const float* a, const float* b) {
    if constexpr ((Mode::kMode == BlendMode_Add || Mode::kMode == BlendMode_Multiply) && !Stores::kFixesUp) {
        if (plainBlendsWide() && (!Stores::kStream || (reinterpret_cast<uintptr_t>(out) & 31) == 0)) {
            blendPlainRgba32FWide(Mode::kMode, Clamp, Stores::kStream, out, a, b);
            return true;
        }
    }
    return false;
}

template <class Mode, bool Clamp, bool Stream> void blendTileRgba32F(const TileCursor& cursor) {
    constexpr uint32_t variant = FormatVariant_Rgba32F;
    BlendTile tile;
    if (!startBlendTile(cursor, variant, Mode::kMode, tile)) return;
    blendIntoOutputTile<Stream>(cursor, variant, tile, [&tile](const auto& stores, const TileCursor& target) {
        const uint32_t flags = tile.flags;
        auto* out = reinterpret_cast<float*>(target.outputTile);
        const auto* a = reinterpret_cast<const float*>(target.inputTiles[0]);
        const auto* b = reinterpret_cast<const float*>(target.inputTiles[1]);
        alignas(16) float scratch[kBlendTilePixels];
        uint32_t stride = 0;
        const float* weights = blendWeightsFloat(target, flags, scratch, stride);
        using Weighting = ColourWeighting;
        if constexpr (Mode::kMode == BlendMode_AlphaBlend) {
            alphaBlendPixelsRgba32F(stores, out, a, b, weights, stride);
        } else if (flags & BlendFlag_Composite) {
            const uint32_t caseFlags = (weights != nullptr ? 2u : 0u) | (flags & BlendFlag_Translucent);
            compositeModeRgba32F<Mode, Clamp>(stores, caseFlags, out, a, b, weights, stride);
        } else if (flags & BlendFlag_AlphaWeight) {
            if (weights != nullptr)
                blendPixelsRgba32F<Mode, Clamp, Weighting::AlphaTimesWeight>(stores, out, a, b, weights, stride);
            else
                blendPixelsRgba32F<Mode, Clamp, Weighting::AlphaOnly>(stores, out, a, b, weights, stride);
        } else if (weights != nullptr) {
            blendPixelsRgba32F<Mode, Clamp, Weighting::Weight>(stores, out, a, b, weights, stride);
        } else if (!blendPlainWide<Mode, Clamp>(stores, out, a, b)) {
            blendPixelsRgba32F<Mode, Clamp, Weighting::Plain>(stores, out, a, b, weights, stride);
        }
    });
}

// As blendKernelL32F: nothing fetched ahead.
template <class Mode, bool Clamp> void blendKernelRgba32F(TileCursor* cursor) {
    if (streamsOutputTile(*cursor)) blendTileRgba32F<Mode, Clamp, true>(*cursor);
    else blendTileRgba32F<Mode, Clamp, false>(*cursor);
}

void blendAddClampedRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatAdd, true>(cursor); }
void blendAddUnclampedRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatAdd, false>(cursor); }
void blendSubtractClampedRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatSubtract, true>(cursor); }
void blendSubtractUnclampedRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatSubtract, false>(cursor); }
void blendAddSubClampedRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatAddSub, true>(cursor); }
void blendAddSubUnclampedRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatAddSub, false>(cursor); }
void blendDivideClampedRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatDivide, true>(cursor); }
void blendDivideUnclampedRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatDivide, false>(cursor); }

bool clampsResults(const TileCursor* cursor) { return cursor->job->params[BlendParam_Clamp] != 0; }

template <class Mode, bool Clamp> void blendPlainNarrow(bool stream, float* out, const float* a, const float* b) {
    if (stream) blendPixelsRgba32F<Mode, Clamp, ColourWeighting::Plain>(StreamedStores{}, out, a, b, nullptr, 0);
    else blendPixelsRgba32F<Mode, Clamp, ColourWeighting::Plain>(CachedStores{}, out, a, b, nullptr, 0);
}

} // namespace

void blendPlainRgba32FNarrow(int32_t mode, bool clamp, bool stream, float* out, const float* background,
                             const float* foreground) {
    if (mode == BlendMode_Add) {
        if (clamp) blendPlainNarrow<FloatAdd, true>(stream, out, background, foreground);
        else blendPlainNarrow<FloatAdd, false>(stream, out, background, foreground);
    } else {
        if (clamp) blendPlainNarrow<FloatMultiply, true>(stream, out, background, foreground);
        else blendPlainNarrow<FloatMultiply, false>(stream, out, background, foreground);
    }
}

void blendCopyKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatCopy>(cursor); }
void blendAddKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatAdd>(cursor); }
void blendSubtractKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatSubtract>(cursor); }
void blendMultiplyKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatMultiply>(cursor); }
void blendAddSubKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatAddSub>(cursor); }
void blendMaxKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatMax>(cursor); }
void blendMinKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatMin>(cursor); }
void blendDivideKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatDivide>(cursor); }
void blendOverlayKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatOverlay>(cursor); }
void blendScreenKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatScreen>(cursor); }
void blendSoftLightKernelL32F(TileCursor* cursor) { blendKernelL32F<FloatSoftLight>(cursor); }

void blendCopyKernelRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatCopy, false>(cursor); }
void blendAddKernelRgba32F(TileCursor* cursor) {
    clampsResults(cursor) ? blendAddClampedRgba32F(cursor) : blendAddUnclampedRgba32F(cursor);
}
void blendSubtractKernelRgba32F(TileCursor* cursor) {
    clampsResults(cursor) ? blendSubtractClampedRgba32F(cursor) : blendSubtractUnclampedRgba32F(cursor);
}
void blendMultiplyKernelRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatMultiply, false>(cursor); }
void blendAddSubKernelRgba32F(TileCursor* cursor) {
    clampsResults(cursor) ? blendAddSubClampedRgba32F(cursor) : blendAddSubUnclampedRgba32F(cursor);
}
void blendMaxKernelRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatMax, false>(cursor); }
void blendMinKernelRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatMin, false>(cursor); }
void blendAlphaBlendKernelRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatAlphaBlend, false>(cursor); }
void blendDivideKernelRgba32F(TileCursor* cursor) {
    clampsResults(cursor) ? blendDivideClampedRgba32F(cursor) : blendDivideUnclampedRgba32F(cursor);
}
void blendOverlayKernelRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatOverlay, false>(cursor); }
void blendScreenKernelRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatScreen, false>(cursor); }
void blendSoftLightKernelRgba32F(TileCursor* cursor) { blendKernelRgba32F<FloatSoftLight, false>(cursor); }
void blendPremultipliedOverKernelRgba32F(TileCursor* cursor) {
    blendKernelRgba32F<FloatPremultipliedOver, false>(cursor);
}

} // namespace korvalith::engine
