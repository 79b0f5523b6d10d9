// Blend kernels of 8-bit colour in integer arithmetic (Divide aside).
// Four pixels are loaded at a time and worked on as two vectors of eight
// 16-bit lanes (two pixels, R G B A each); weights are 15-bit. In weighted
// cases every lane, alpha included, follows the mode's formula with its own
// weight; the mode chooses the alpha lane's operand so that alpha moves
// from aA toward 255.
#include "engine/cpu/kernels/blend_composite.h"
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/blend_stages.h"
#include "engine/cpu/kernels/streamed_tile.h"
#include "engine/cpu/kernels/tile_prefetch.h"

#include <array>

namespace korvalith::engine {

namespace {

// The float nearest 1/255.
constexpr float kInverse255 = 0.003921568859f;

inline __m128i alphaLanes() { return _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0); }
inline __m128i byteMax() { return splat16(255); }
inline __m128i complementByte(__m128i x) { return _mm_sub_epi16(byteMax(), x); }
// 255 in the alpha lanes of byte values.
inline __m128i withOpaqueAlpha(__m128i bytes) { return _mm_or_si128(bytes, _mm_set_epi16(255, 0, 0, 0, 255, 0, 0, 0)); }

// Round to nearest: entry i = round(65535 sqrt(i / 255)) = the integer
// nearest sqrt(16842495 i), since 65535^2 / 255 = 16842495.
constexpr uint32_t nearestSquareRoot(uint64_t value) {
    uint64_t root = 0;
    for (uint64_t bit = uint64_t(1) << 31; bit != 0; bit >>= 1)
        if ((root | bit) * (root | bit) <= value) root |= bit;
    return static_cast<uint32_t>(value - root * root > root ? root + 1 : root);
}
constexpr std::array<uint32_t, 256> makeSoftLightSqrtTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) table[i] = nearestSquareRoot(uint64_t(16842495) * i);
    return table;
}

// Only the low 16 bits of an entry are used.
constexpr std::array<uint32_t, 256> softLightSqrtTable = makeSoftLightSqrtTable();
static_assert(softLightSqrtTable[1] == 4104 && softLightSqrtTable[64] == 32832 && softLightSqrtTable[128] == 46431 &&
              softLightSqrtTable[255] == 65535);

// Each mode gives full(a, b), its full-strength result on the colour lanes
// (the alpha lane is set by the caller), and weighted(a, b, w, colourWeight)
// on every lane, w holding the colour weight in lanes 0-2 and 4-6 and the
// alpha-lane weight in lanes 3 and 7.

struct Rgba8Copy {
    static constexpr int32_t kMode = BlendMode_Copy;
    static __m128i full(__m128i, __m128i b) { return b; }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) { return lerpByteQ15(a, withOpaqueAlpha(b), w); }
};

// Alpha operand 255 - aA, added like the colour operand.
struct Rgba8Add {
    static constexpr int32_t kMode = BlendMode_Add;
    static __m128i full(__m128i a, __m128i b) { return addByteSat(a, b); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) {
        return addByteSat(a, scaleByteQ15(select16(alphaLanes(), complementByte(a), b), w));
    }
};

// Colour subs(a, S(b, w)); alpha aA + S(255 - aA, w).
struct Rgba8Subtract {
    static constexpr int32_t kMode = BlendMode_Subtract;
    static __m128i full(__m128i a, __m128i b) { return _mm_subs_epu16(a, b); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) {
        const __m128i scaled = scaleByteQ15(select16(alphaLanes(), complementByte(a), b), w);
        return select16(alphaLanes(), _mm_add_epi16(a, scaled), _mm_subs_epu16(a, scaled));
    }
};

// Colour subs(a, G(a (255 - b), w)); alpha aA + G(255 (255 - aA), w), with
// G(X, w) = floor(w (X + floor(X / 128)) / 2^23).
struct Rgba8Multiply {
    static constexpr int32_t kMode = BlendMode_Multiply;
    static __m128i full(__m128i a, __m128i b) { return mulBytes(a, b); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) {
        const __m128i x =
            _mm_mullo_epi16(select16(alphaLanes(), byteMax(), a), complementByte(select16(alphaLanes(), a, b)));
        const __m128i g = _mm_srli_epi16(mulHigh16(w, _mm_add_epi16(x, _mm_srli_epi16(x, 7))), 7);
        return select16(alphaLanes(), _mm_add_epi16(a, g), _mm_subs_epu16(a, g));
    }
};

// b >= 128 adds 2b - 255, b < 128 subtracts 255 - 2b; the alpha lane adds 255 - aA.
struct Rgba8AddSub {
    static constexpr int32_t kMode = BlendMode_AddSub;
    static __m128i full(__m128i a, __m128i b) {
        const __m128i sum = _mm_sub_epi16(_mm_add_epi16(a, _mm_add_epi16(b, b)), byteMax());
        return _mm_min_epi16(_mm_max_epi16(sum, _mm_setzero_si128()), byteMax());
    }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) {
        const __m128i up = _mm_or_si128(_mm_cmpgt_epi16(b, splat16(127)), alphaLanes());
        const __m128i twiceB = _mm_add_epi16(b, b);
        const __m128i colourOperand = select16(up, _mm_sub_epi16(twiceB, byteMax()), _mm_sub_epi16(byteMax(), twiceB));
        const __m128i scaled = scaleByteQ15(select16(alphaLanes(), complementByte(a), colourOperand), w);
        return select16(up, addByteSat(a, scaled), _mm_subs_epu16(a, scaled));
    }
};

struct Rgba8Max {
    static constexpr int32_t kMode = BlendMode_Max;
    static __m128i full(__m128i a, __m128i b) { return _mm_max_epi16(a, b); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) {
        return lerpByteQ15(a, withOpaqueAlpha(full(a, b)), w);
    }
};

struct Rgba8Min {
    static constexpr int32_t kMode = BlendMode_Min;
    static __m128i full(__m128i a, __m128i b) { return _mm_min_epi16(a, b); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) {
        return lerpByteQ15(a, withOpaqueAlpha(full(a, b)), w);
    }
};

struct Rgba8AlphaBlend {
    static constexpr int32_t kMode = BlendMode_AlphaBlend;
    static __m128i full(__m128i, __m128i b) { return b; }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) { return lerpByteQ15(a, b, w); }
};

// Full: trunc(num / (den x 0.003921568859) + 0.5) with num = a, den = b,
// both 255 where b = 0. Weighted: R = min(32767, Q + floor(257 a (32768 - w)
// / 65536)), Q = trunc(257 num / (257 den) x w + 0.5), the alpha lane at a
// ratio of 1; then a colour byte over a foreground 0 is 255 once w > 0.
struct Rgba8Divide {
    static constexpr int32_t kMode = BlendMode_Divide;
    static __m128 fullHalf(__m128 numerator, __m128 denominator) {
        const __m128 quotient = _mm_div_ps(numerator, _mm_mul_ps(denominator, _mm_set1_ps(kInverse255)));
        return _mm_add_ps(quotient, _mm_set1_ps(0.5f));
    }
    static __m128 weightedHalf(__m128 numerator, __m128 denominator, __m128 w) {
        return _mm_add_ps(_mm_mul_ps(_mm_div_ps(numerator, denominator), w), _mm_set1_ps(0.5f));
    }
    static __m128i full(__m128i a, __m128i b) {
        const __m128i zero = _mm_cmpeq_epi16(b, _mm_setzero_si128());
        const __m128i n = select16(zero, byteMax(), a);
        const __m128i d = select16(zero, byteMax(), b);
        const __m128i q = truncToInt16Sat(fullHalf(lowLanesToFloat(n), lowLanesToFloat(d)),
                                          fullHalf(highLanesToFloat(n), highLanesToFloat(d)));
        return _mm_min_epi16(q, byteMax());
    }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) {
        const __m128i zero = _mm_andnot_si128(alphaLanes(), _mm_cmpeq_epi16(b, _mm_setzero_si128()));
        const __m128i unitRatio = _mm_or_si128(zero, alphaLanes());
        const __m128i n = widen257(select16(unitRatio, byteMax(), a));
        const __m128i d = widen257(select16(unitRatio, byteMax(), b));
        const __m128i q = truncToInt16Sat(weightedHalf(lowLanesToFloat(n), lowLanesToFloat(d), lowLanesToFloat(w)),
                                          weightedHalf(highLanesToFloat(n), highLanesToFloat(d), highLanesToFloat(w)));
        const __m128i kept = mulHigh16(widen257(a), _mm_sub_epi16(splat16(0x8000), w));
        const __m128i result = _mm_srli_epi16(_mm_adds_epi16(q, kept), 7);
        const __m128i saturate = _mm_and_si128(zero, _mm_cmpgt_epi16(w, _mm_setzero_si128()));
        return select16(saturate, byteMax(), result);
    }
};

// a < 128: M(Dbl(a), b); a >= 128: 255 - M(Dbl(255 - a), 255 - b).
struct Rgba8Overlay {
    static constexpr int32_t kMode = BlendMode_Overlay;
    static __m128i full(__m128i a, __m128i b) {
        const __m128i upper = _mm_cmpgt_epi16(a, splat16(127));
        const __m128i x = select16(upper, complementByte(a), a);
        const __m128i y = select16(upper, complementByte(b), b);
        const __m128i r = mulBytes(doubleByte(x), y);
        return select16(upper, complementByte(r), r);
    }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) {
        return lerpByteQ15(a, withOpaqueAlpha(full(a, b)), w);
    }
};

// Full adds(a, M(255 - a, b)); weighted adds(a, floor(floor(w 257 b' /
// 2^16) 257 (255 - a) / 2^16) >> 7) with b' = b, alpha 255.
struct Rgba8Screen {
    static constexpr int32_t kMode = BlendMode_Screen;
    static __m128i full(__m128i a, __m128i b) { return addByteSat(a, mulBytes(complementByte(a), b)); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) {
        const __m128i scaled = mulHigh16(w, widen257(withOpaqueAlpha(b)));
        return addByteSat(a, _mm_srli_epi16(mulHigh16(scaled, widen257(complementByte(a))), 7));
    }
};

// softLightSqrtTable[a] in the colour lanes (lanes 3 and 7 get 0).
inline __m128i softLightRoots(__m128i a) {
    const auto at = [](int byte) { return static_cast<short>(softLightSqrtTable[byte]); };
    return _mm_set_epi16(0, at(_mm_extract_epi16(a, 6)), at(_mm_extract_epi16(a, 5)), at(_mm_extract_epi16(a, 4)), 0,
                         at(_mm_extract_epi16(a, 2)), at(_mm_extract_epi16(a, 1)), at(_mm_extract_epi16(a, 0)));
}

// N = Dbl(b) below 128, Dbl(255 - b) from 128; X = table[a] from 128,
// floor((257 a)^2 / 65536) below; F = min(65535, floor(X (65535 - 257 N) /
// 65536) + floor(257 N 257 a / 65536)) >> 8.
struct Rgba8SoftLight {
    static constexpr int32_t kMode = BlendMode_SoftLight;
    static __m128i full(__m128i a, __m128i b) {
        const __m128i upper = _mm_cmpgt_epi16(b, splat16(127));
        const __m128i n = widen257(doubleByte(select16(upper, complementByte(b), b)));
        const __m128i a257 = widen257(a);
        const __m128i x = select16(upper, softLightRoots(a), mulHigh16(a257, a257));
        const __m128i notN = _mm_xor_si128(n, _mm_set1_epi32(-1));
        return _mm_srli_epi16(_mm_adds_epu16(mulHigh16(x, notN), mulHigh16(n, a257)), 8);
    }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i) {
        return lerpByteQ15(a, withOpaqueAlpha(full(a, b)), w);
    }
};

// Full (translucent, no weights): adds(b, M(255 - bA, a)). Weighted, every
// lane: min(32767, floor((w + 1) 257 b / 65536) + floor(257 a (32768 - wα) /
// 65536)) >> 7, w the colour weight, wα the pixel's alpha-lane weight.
struct Rgba8PremultipliedOver {
    static constexpr int32_t kMode = BlendMode_PremultipliedOver;
    static __m128i full(__m128i a, __m128i b) {
        return addByteSat(b, mulBytes(complementByte(broadcastAlphaLanes(b)), a));
    }
    static __m128i weighted(__m128i a, __m128i b, __m128i w, __m128i colourWeight) {
        const __m128i ofB = mulHigh16(_mm_add_epi16(colourWeight, splat16(1)), widen257(b));
        const __m128i ofA = mulHigh16(widen257(a), _mm_sub_epi16(splat16(0x8000), broadcastAlphaLanes(w)));
        return _mm_srli_epi16(_mm_adds_epi16(ofB, ofA), 7);
    }
};

// The per-tile case: how colour and alpha lanes are formed.
enum class Rgba8Case {
    Opaque,            // 0: F, alpha 255 (also what the compositing stage starts from)
    Translucent,       // 8: F, alpha OA(aA, bA)
    Weight,            // 2: W with w in every lane
    WeightTranslucent, // 0xA: W with w, alpha lane D = floor((w + 1) 257 bA / 65536)
    AlphaWeight,       // 0x208: W with A15 = (bA << 7) | (bA >> 1) in every lane
    AlphaTimesWeight,  // 0x20A: W with D in every lane
};

// OA(aA, bA) = min(255, aA + floor(257 bA x 257 (255 - aA) / 2^24)) in every lane.
inline __m128i overAlpha(__m128i a, __m128i b) {
    return addByteSat(a, _mm_srli_epi16(mulHigh16(widen257(b), widen257(complementByte(a))), 8));
}

template <class Mode, Rgba8Case Case> inline __m128i blendLanesRgba8(__m128i a, __m128i b, __m128i w) {
    if constexpr (Case == Rgba8Case::Opaque) {
        return select16(alphaLanes(), byteMax(), Mode::full(a, b));
    } else if constexpr (Case == Rgba8Case::Translucent) {
        return select16(alphaLanes(), overAlpha(a, b), Mode::full(a, b));
    } else if constexpr (Case == Rgba8Case::Weight) {
        return Mode::weighted(a, b, w, w);
    } else if constexpr (Case == Rgba8Case::AlphaWeight) {
        const __m128i foregroundAlpha = broadcastAlphaLanes(b);
        const __m128i a15 = _mm_or_si128(_mm_slli_epi16(foregroundAlpha, 7), _mm_srli_epi16(foregroundAlpha, 1));
        return Mode::weighted(a, b, a15, a15);
    } else {
        const __m128i d = mulHigh16(_mm_add_epi16(w, splat16(1)), widen257(broadcastAlphaLanes(b)));
        if constexpr (Case == Rgba8Case::WeightTranslucent)
            return Mode::weighted(a, b, select16(alphaLanes(), d, w), w);
        else
            return Mode::weighted(a, b, d, d);
    }
}

// Four pixels blended as two halves of two pixels each, packed back to bytes.
template <class Mode, Rgba8Case Case> inline __m128i blendFourPixelsRgba8(__m128i pa, __m128i pb, __m128i w) {
    const __m128i low = blendLanesRgba8<Mode, Case>(lowPixelsToLanes(pa), lowPixelsToLanes(pb), lowPixelValues(w));
    const __m128i high = blendLanesRgba8<Mode, Case>(highPixelsToLanes(pa), highPixelsToLanes(pb), highPixelValues(w));
    return _mm_packus_epi16(low, high);
}

template <class Mode, Rgba8Case Case, class Stores>
void blendPixelsRgba8(const Stores& stores, uint8_t* out, const uint8_t* a, const uint8_t* b, const uint16_t* weights,
                      uint32_t stride) {
    for (uint32_t i = 0; i < kBlendTilePixels; i += 4) {
        const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * i));
        const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * i));
        __m128i w = _mm_setzero_si128();
        if constexpr (Case != Rgba8Case::Opaque && Case != Rgba8Case::Translucent && Case != Rgba8Case::AlphaWeight)
            w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + i * stride));
        stores.put(out + 4 * i, blendFourPixelsRgba8<Mode, Case>(pa, pb, w));
    }
}

// The compositing stage fed with the mode's full-strength result (alpha
// 255) computed from each group's pixels, the bytes the opaque case would
// have stored.
template <class Mode, class Stores>
void compositeModeRgba8(const Stores& stores, uint32_t caseFlags, uint8_t* out, const uint8_t* a, const uint8_t* b,
                        const uint16_t* weights, uint32_t stride) {
    const auto fullStrength = [](uint32_t, __m128i pa, __m128i pb) {
        return blendFourPixelsRgba8<Mode, Rgba8Case::Opaque>(pa, pb, _mm_setzero_si128());
    };
    compositeTileRgba8<Mode::kMode == BlendMode_Copy>(stores, caseFlags, out, a, b, weights, stride, fullStrength);
}

template <class Mode, bool Stream> void blendTileRgba8(const TileCursor& cursor) {
    constexpr uint32_t variant = FormatVariant_Rgba8;
    BlendTile tile;
    if (!startBlendTile(cursor, variant, Mode::kMode, tile)) return;
    blendIntoOutputTile<Stream>(cursor, variant, tile, [&tile](const auto& stores, const TileCursor& target) {
        const uint32_t flags = tile.flags;
        uint8_t* out = target.outputTile;
        const uint8_t* a = target.inputTiles[0];
        const uint8_t* b = target.inputTiles[1];
        alignas(16) uint16_t scratch[kBlendTilePixels];
        uint32_t stride = 0;
        const uint16_t* weights = blendWeightsQ15(target, flags, scratch, stride);
        const bool translucent = (flags & BlendFlag_Translucent) != 0;
        if (flags & BlendFlag_Composite) {
            const uint32_t caseFlags = (weights != nullptr ? 2u : 0u) | (flags & BlendFlag_Translucent);
            compositeModeRgba8<Mode>(stores, caseFlags, out, a, b, weights, stride);
        } else if (flags & BlendFlag_AlphaWeight) { // kept only on translucent tiles
            if (weights != nullptr)
                blendPixelsRgba8<Mode, Rgba8Case::AlphaTimesWeight>(stores, out, a, b, weights, stride);
            else
                blendPixelsRgba8<Mode, Rgba8Case::AlphaWeight>(stores, out, a, b, weights, stride);
        } else if (weights != nullptr) {
            if (translucent)
                blendPixelsRgba8<Mode, Rgba8Case::WeightTranslucent>(stores, out, a, b, weights, stride);
            else
                blendPixelsRgba8<Mode, Rgba8Case::Weight>(stores, out, a, b, weights, stride);
        } else {
            if (translucent)
                blendPixelsRgba8<Mode, Rgba8Case::Translucent>(stores, out, a, b, weights, stride);
            else
                blendPixelsRgba8<Mode, Rgba8Case::Opaque>(stores, out, a, b, weights, stride);
        }
    });
}

// Every path of the tile body writes the whole output tile; a streamed
// one with its own non-temporal stores.
template <class Mode> void blendKernelRgba8(TileCursor* cursor) {
    prefetchNextInputTiles(*cursor);
    if (streamsOutputTile(*cursor)) blendTileRgba8<Mode, true>(*cursor);
    else blendTileRgba8<Mode, false>(*cursor);
}

} // namespace

void blendCopyKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8Copy>(cursor); }
void blendAddKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8Add>(cursor); }
void blendSubtractKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8Subtract>(cursor); }
void blendMultiplyKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8Multiply>(cursor); }
void blendAddSubKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8AddSub>(cursor); }
void blendMaxKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8Max>(cursor); }
void blendMinKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8Min>(cursor); }
void blendAlphaBlendKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8AlphaBlend>(cursor); }
void blendDivideKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8Divide>(cursor); }
void blendOverlayKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8Overlay>(cursor); }
void blendScreenKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8Screen>(cursor); }
void blendSoftLightKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8SoftLight>(cursor); }
void blendPremultipliedOverKernelRgba8(TileCursor* cursor) { blendKernelRgba8<Rgba8PremultipliedOver>(cursor); }

} // namespace korvalith::engine
