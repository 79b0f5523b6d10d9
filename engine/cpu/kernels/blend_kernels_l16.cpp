// Blend kernels of 16-bit grey: 15-bit fixed point (0x7FFF = 1.0), eight
// pixels per operation. A 15-bit value x enters a high-half product as 2x,
// a weight as w + 1; Divide and SoftLight take single-precision detours.
// Every result stays in 0..0x7FFF.
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/blend_stages.h"
#include "engine/cpu/kernels/streamed_tile.h"
#include "engine/cpu/kernels/tile_prefetch.h"

namespace korvalith::engine {

namespace {

// 0x8001 / 2^30, the float nearest 1/32767.
constexpr float kInverse32767 = 32769.0f / 1073741824.0f;

// Doubling turns the 16-bit shift of a high-half product into a shift by 15. For x up to 0x7FFF
// the result is at most 0xFFFE, so it fits a lane only as an unsigned value.
inline __m128i twiceQ15(__m128i x) { return _mm_add_epi16(x, x); }
// The extra 1 makes the ends exact: weight 0x7FFF becomes 0x8000 and weighQ15 returns x unchanged,
// while weight 0 becomes 1 and the product 2x >> 16 is 0.
inline __m128i plusOne(__m128i x) { return _mm_add_epi16(x, splat16(1)); }

// floor(x (w + 1) / 32768) for x <= 0x7FFF.
inline __m128i weighQ15(__m128i x, __m128i w) { return mulHigh16(twiceQ15(x), plusOne(w)); }

struct GreyCopy {
    static constexpr uint32_t kMode = BlendMode_Copy;
    static __m128i full(__m128i, __m128i b) { return b; }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) { return lerpQ15(a, b, w); }
};

struct GreyAdd {
    static constexpr uint32_t kMode = BlendMode_Add;
    // Signed saturation stops at 0x7FFF, which is exactly 1.0 here, so no separate clamp is
    // needed: 0x6000 + 0x3000 gives 0x7FFF.
    static __m128i full(__m128i a, __m128i b) { return _mm_adds_epi16(a, b); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) { return _mm_adds_epi16(a, weighQ15(b, w)); }
};

struct GreySubtract {
    static constexpr uint32_t kMode = BlendMode_Subtract;
    // The unsigned form stops at 0; a signed saturating subtraction would let 0x1000 - 0x3000
    // through as a negative lane.
    static __m128i full(__m128i a, __m128i b) { return _mm_subs_epu16(a, b); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) { return _mm_subs_epu16(a, weighQ15(b, w)); }
};

// Full: floor(b (a + 1) / 32768); weighted: a - floor(e (w + 1) / 32768)
// with e = floor(a (32768 - b) / 32768).
struct GreyMultiply {
    static constexpr uint32_t kMode = BlendMode_Multiply;
    // An operand of 0x7FFF returns the other one exactly, whichever side it is on.
    static __m128i full(__m128i a, __m128i b) { return mulHigh16(twiceQ15(b), plusOne(a)); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) {
        // e is the part of a that a full multiply removes: all of a for b = 0, nothing for b =
        // 0x7FFF. It never exceeds a, so the plain subtraction below cannot go under 0.
        const __m128i e = mulHigh16(twiceQ15(a), _mm_sub_epi16(splat16(0x8000), b));
        return _mm_sub_epi16(a, weighQ15(e, w));
    }
};

// d = 2b - 0x7FFF. Weighted, the product is formed on d & 0x7FFF (d + 32768
// when negative) and corrected by - w, giving floor(d (w + 1) / 32768) + 1.
struct GreyAddSub {
    static constexpr uint32_t kMode = BlendMode_AddSub;
    // 2b may pass 0x7FFF and wrap as a signed lane, but the subtraction wraps it back, leaving
    // -32767..32767. The result is odd, so no b is exactly neutral: 0x3FFF gives -1 and 0x4000
    // gives 1.
    static __m128i difference(__m128i b) { return _mm_sub_epi16(twiceQ15(b), splat16(0x7FFF)); }
    static __m128i full(__m128i a, __m128i b) {
        // The saturating add caps the top at 0x7FFF and the max lifts negative sums to 0.
        return _mm_max_epi16(_mm_adds_epi16(a, difference(b)), _mm_setzero_si128());
    }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) {
        const __m128i d = difference(b);
        const __m128i negative = _mm_srai_epi16(d, 15);
        // Masking adds 32768 to a negative d, which adds w + 1 to the product; taking w off again
        // leaves the extra 1. For d = -32767 and w = 0x7FFF the product is 1 and the term 1 -
        // 32767 = -32766. With w = 0 the term is 0 for either sign.
        const __m128i term = _mm_sub_epi16(weighQ15(_mm_and_si128(d, splat16(0x7FFF)), w), _mm_and_si128(negative, w));
        return _mm_max_epi16(_mm_adds_epi16(a, term), _mm_setzero_si128());
    }
};

struct GreyMax {
    static constexpr uint32_t kMode = BlendMode_Max;
    static __m128i full(__m128i a, __m128i b) { return _mm_max_epi16(a, b); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) {
        // The difference is never negative, as weighQ15 requires, and the weighted step cannot
        // carry a past max(a, b), so a plain add is enough.
        return _mm_add_epi16(a, weighQ15(_mm_sub_epi16(_mm_max_epi16(a, b), a), w));
    }
};

struct GreyMin {
    static constexpr uint32_t kMode = BlendMode_Min;
    static __m128i full(__m128i a, __m128i b) { return _mm_min_epi16(a, b); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) {
        // Subtracting the minimum from a, not the reverse, keeps the operand of weighQ15 at or
        // above 0; the result stays between min(a, b) and a.
        return _mm_sub_epi16(a, weighQ15(_mm_sub_epi16(a, _mm_min_epi16(a, b)), w));
    }
};

// num = a, den = b, both 0xFFFF where b = 0. Full: trunc(num / (den k) +
// 0.5), k = 0x8001 / 2^30; weighted (w itself, not w + 1):
// min(0x7FFF, q + floor(a (0x8000 - w) / 32768)), q = trunc(num / den x w + 0.5).
struct GreyDivide {
    static constexpr uint32_t kMode = BlendMode_Divide;
    // Setting both operands to 0xFFFF where b is 0 makes the ratio 1, so a zero divisor gives
    // white for every a, 0 included, and no lane divides by zero.
    static void operands(__m128i a, __m128i b, __m128i& numerator, __m128i& denominator) {
        const __m128i zero = _mm_cmpeq_epi16(b, _mm_setzero_si128());
        numerator = _mm_or_si128(a, zero);
        denominator = _mm_or_si128(b, zero);
    }
    static __m128 fullHalf(__m128 numerator, __m128 denominator) {
        // Scaling the divisor by 1/32767 brings the ratio to 15-bit units: a = 0x1000 over b =
        // 0x4000 gives 8191.75, and with the added half truncates to 8192. The largest quotient,
        // about 32767 x 32767, still fits a signed 32-bit integer.
        const __m128 quotient = _mm_div_ps(numerator, _mm_mul_ps(denominator, _mm_set1_ps(kInverse32767)));
        return _mm_add_ps(quotient, _mm_set1_ps(0.5f));
    }
    static __m128 weightedHalf(__m128 numerator, __m128 denominator, __m128 w) {
        // No 1/32767 factor is needed here, because w already carries the 15-bit scale.
        return _mm_add_ps(_mm_mul_ps(_mm_div_ps(numerator, denominator), w), _mm_set1_ps(0.5f));
    }
    static __m128i full(__m128i a, __m128i b) {
        __m128i n, d;
        operands(a, b, n, d);
        return truncToInt16Sat(fullHalf(lowLanesToFloat(n), lowLanesToFloat(d)),
                               fullHalf(highLanesToFloat(n), highLanesToFloat(d)));
    }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) {
        __m128i n, d;
        operands(a, b, n, d);
        const __m128i q = truncToInt16Sat(weightedHalf(lowLanesToFloat(n), lowLanesToFloat(d), lowLanesToFloat(w)),
                                          weightedHalf(highLanesToFloat(n), highLanesToFloat(d), highLanesToFloat(w)));
        // At w = 0, q is 0 and this term is a itself; at w = 0x7FFF the term is 0. The add must
        // saturate because q alone can already be 0x7FFF.
        return _mm_adds_epi16(q, mulHigh16(twiceQ15(a), _mm_sub_epi16(splat16(0x8000), w)));
    }
};

// a <= 0x3FFF: floor(Q(a) (b + 1) / 65536);
// else 0x7FFF - floor(Q(0x7FFF - a) (0x8000 - b) / 65536).
struct GreyOverlay {
    static constexpr uint32_t kMode = BlendMode_Overlay;
    static __m128i full(__m128i a, __m128i b) {
        const __m128i upper = _mm_cmpgt_epi16(a, splat16(0x3FFF));
        // Folding the upper half gives doubleQ15 an argument of at most 0x3FFF in both branches.
        const __m128i x = select16(upper, _mm_sub_epi16(splat16(0x7FFF), a), a);
        const __m128i y = select16(upper, _mm_sub_epi16(splat16(0x8000), b), plusOne(b));
        const __m128i r = mulHigh16(doubleQ15(x), y);
        // The upper branch is the multiply of the complements, complemented back. As y is at most
        // 0x8000, r stays within 0x7FFF and the subtraction cannot go negative.
        return select16(upper, _mm_sub_epi16(splat16(0x7FFF), r), r);
    }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) { return lerpQ15(a, full(a, b), w); }
};

// X = floor((0x8000 - a) b / 32768); full a + X; weighted
// a + floor((X + 1) w / 32768) (the weight enters as w itself).
struct GreyScreen {
    static constexpr uint32_t kMode = BlendMode_Screen;
    static __m128i term(__m128i a, __m128i b) { return mulHigh16(_mm_sub_epi16(splat16(0x8000), a), twiceQ15(b)); }
    // The term is at most 0x7FFF - a, so the sum needs no saturation: a = b = 0x4000 adds 0x2000
    // and gives 0x6000.
    static __m128i full(__m128i a, __m128i b) { return _mm_add_epi16(a, term(a, b)); }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) {
        // With X + 1 and an unadjusted w the ends are still exact: w = 0 adds nothing and w =
        // 0x7FFF adds X, matching full.
        return _mm_add_epi16(a, mulHigh16(plusOne(term(a, b)), twiceQ15(w)));
    }
};

// N = Q(b) below one half, Q(0x7FFF - b) above; X = (a k)^2 below,
// sqrt(max(a k, 0)) above, X15 = trunc(X x 32767 + 0.5);
// F = min(0x7FFF, floor((X15 + 1)(0xFFFF - N) / 65536) + floor((a + 1) N / 65536)).
struct GreySoftLight {
    static constexpr uint32_t kMode = BlendMode_SoftLight;
    static __m128 curveHalf(__m128 a, __m128 upper) {
        const __m128 f = _mm_mul_ps(a, _mm_set1_ps(kInverse32767));
        // Both curves are computed for every lane and the mask picks one; the max keeps the square
        // root from seeing a negative input.
        const __m128 x = selectFloat(upper, _mm_sqrt_ps(_mm_max_ps(f, _mm_setzero_ps())), _mm_mul_ps(f, f));
        return _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(32767.0f)), _mm_set1_ps(0.5f));
    }
    static __m128i full(__m128i a, __m128i b) {
        const __m128i upper = _mm_cmpgt_epi16(b, splat16(0x3FFF));
        const __m128i n = doubleQ15(select16(upper, _mm_sub_epi16(splat16(0x7FFF), b), b));
        // Interleaving the mask with itself widens each 16-bit lane to 32 bits, lining it up with
        // the four floats of that half.
        const __m128 upperLow = _mm_castsi128_ps(_mm_unpacklo_epi16(upper, upper));
        const __m128 upperHigh = _mm_castsi128_ps(_mm_unpackhi_epi16(upper, upper));
        const __m128i x15 =
            truncToInt16Sat(curveHalf(lowLanesToFloat(a), upperLow), curveHalf(highLanesToFloat(a), upperHigh));
        // Inverting all bits gives 0xFFFF - n, so the weights of the curve and of a always sum to
        // 0xFFFF.
        const __m128i notN = _mm_xor_si128(n, _mm_set1_epi32(-1));
        return _mm_adds_epi16(mulHigh16(plusOne(x15), notN), mulHigh16(plusOne(a), n));
    }
    static __m128i weighted(__m128i a, __m128i b, __m128i w) { return lerpQ15(a, full(a, b), w); }
};

template <class Mode, bool Stream> void blendTileL16(const TileCursor& cursor) {
    constexpr uint32_t variant = FormatVariant_L16;
    BlendTile tile;
    // On false nothing is blended or stored here, and tile is not read.
    if (!startBlendTile(cursor, variant, Mode::kMode, tile)) return;
    // The body takes its addresses from target, the cursor it is handed, and not from the outer
    // cursor; output goes through stores, so one loop serves both values of Stream.
    blendIntoOutputTile<Stream>(cursor, variant, tile, [&tile](const auto& stores, const TileCursor& target) {
        uint8_t* out = target.outputTile;
        const auto* a = reinterpret_cast<const __m128i*>(target.inputTiles[0]);
        const auto* b = reinterpret_cast<const __m128i*>(target.inputTiles[1]);
        alignas(16) uint16_t scratch[kBlendTilePixels];
        uint32_t stride = 0;
        const uint16_t* weights = blendWeightsQ15(target, tile.flags, scratch, stride);
        // There is no tail loop, so kBlendTilePixels has to be a multiple of 8.
        constexpr uint32_t vectors = kBlendTilePixels / 8;
        // A null pointer selects the full-strength formula, which reads no weights.
        if (weights == nullptr) {
            for (uint32_t i = 0; i < vectors; ++i)
                stores.put(out + 16 * i, Mode::full(_mm_loadu_si128(a + i), _mm_loadu_si128(b + i)));
        } else {
            const auto* w = reinterpret_cast<const __m128i*>(weights);
            for (uint32_t i = 0; i < vectors; ++i) {
                // The stride counts whole vectors of eight weights: 1 walks through the array,
                // while 0 rereads the same eight for the whole tile.
                const __m128i weight = _mm_loadu_si128(w + i * stride);
                stores.put(out + 16 * i, Mode::weighted(_mm_loadu_si128(a + i), _mm_loadu_si128(b + i), weight));
            }
        }
    });
}

// Every path of the tile body writes the whole output tile; a streamed
// one with its own non-temporal stores.
template <class Mode> void blendKernelL16(TileCursor* cursor) {
    prefetchNextInputTiles(*cursor);
    // The choice is made once per tile and passed on as a template argument, so the pixel loops do
    // not test it.
    if (streamsOutputTile(*cursor)) blendTileL16<Mode, true>(*cursor);
    else blendTileL16<Mode, false>(*cursor);
}

} // namespace

// Each entry point only fixes the mode type; the tile handling is shared, so a new mode needs
// kMode, full and weighted.
void blendCopyKernelL16(TileCursor* cursor) { blendKernelL16<GreyCopy>(cursor); }
void blendAddKernelL16(TileCursor* cursor) { blendKernelL16<GreyAdd>(cursor); }
void blendSubtractKernelL16(TileCursor* cursor) { blendKernelL16<GreySubtract>(cursor); }
void blendMultiplyKernelL16(TileCursor* cursor) { blendKernelL16<GreyMultiply>(cursor); }
void blendAddSubKernelL16(TileCursor* cursor) { blendKernelL16<GreyAddSub>(cursor); }
void blendMaxKernelL16(TileCursor* cursor) { blendKernelL16<GreyMax>(cursor); }
void blendMinKernelL16(TileCursor* cursor) { blendKernelL16<GreyMin>(cursor); }
void blendDivideKernelL16(TileCursor* cursor) { blendKernelL16<GreyDivide>(cursor); }
void blendOverlayKernelL16(TileCursor* cursor) { blendKernelL16<GreyOverlay>(cursor); }
void blendScreenKernelL16(TileCursor* cursor) { blendKernelL16<GreyScreen>(cursor); }
void blendSoftLightKernelL16(TileCursor* cursor) { blendKernelL16<GreySoftLight>(cursor); }

} // namespace korvalith::engine
