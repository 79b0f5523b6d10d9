// The eight shape kernels of kind 12 (slots 0-7): per record, the shape on
// blocks of 4 columns by 2 rows, combined into the output by adding or by
// the second mode (grey: maximum; colour: premultiplied over). One template
// per shape and format; the job's shape picks the instance once per job.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/sse2_ops.h"
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/pattern/pattern_job.h"
#include "engine/cpu/kernels/pattern/pattern_shapes.h"

#include <emmintrin.h>

#include <cstdint>
#include <utility>

namespace korvalith::engine {

namespace {

using namespace pattern;
using namespace pattern::simd;
using sse2::broadcastLane;

// Two rows of four pixels of a shape: values of row y and row y + 1.
struct RowPair {
    __m128 top;
    __m128 bottom;
};

// value = P x scale (+ O x offsetScale for shapes with an offset): the grey
// kernels' per-pixel value, the intensity folded into scale.
template <uint32_t S> inline __m128 greyValue(__m128 profile, __m128 offset, __m128 scale, __m128 offsetScale) {
    const __m128 value = _mm_mul_ps(profile, scale);
    // The offset has its own scale without the record's intensity: a grey record of intensity 0
    // still writes its offset, while its profile term vanishes.
    if constexpr (shapeHasOffset(S)) return _mm_add_ps(value, _mm_mul_ps(offset, offsetScale));
    return value;
}

// Colour kernels: (P + O) x scale, scale 1 except for shape 8 (its ramp
// top) and the 8-bit kernels (32768).
template <uint32_t S> inline __m128 coverage(__m128 profile, __m128 offset, __m128 scale) {
    // Unlike the grey kernels, the offset joins the profile before scaling, so the record's colour
    // and alpha later weigh both.
    if constexpr (shapeHasOffset(S)) profile = _mm_add_ps(profile, offset);
    return _mm_mul_ps(profile, scale);
}

// trunc(min(max(x, -32768), 32767)): saturating float to 16-bit in 32-bit lanes.
inline __m128i saturatedInt16(__m128 x) {
    // The clamp must come before the conversion, which turns out-of-range floats into the most
    // negative integer; 40000 would otherwise end up as -32768 after packing. With x as the first
    // operand of maxps, a NaN becomes -32768.
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(x, splat(-32768.0f)), splat(32767.0f)));
}

// --- Per-format combination ------------------------------------------------

// Grey 15-bit: two rows of one strip in one vector.
template <bool Max> struct L16Pixels {
    // This member hides the namespace constant of the same name, hence the qualified
    // pattern::kEpsilon.
    static constexpr float kEpsilon = Max ? pattern::kEpsilon : kGreyAddEpsilon;
    __m128 scale, offsetScale;
    L16Pixels(const PatternSplatRecord& record, float rampFactor)
        : scale(splat((record.colour[3] * 32767.0f) * rampFactor)), offsetScale(splat(32767.0f)) {}
    template <uint32_t S> void combine(uint8_t* pixels, uint32_t index, RowPair profile, RowPair offset) const {
        // Packing puts row y in the low four words and row y + 1 in the high four, which is how
        // eight consecutive pixels of a strip lie in memory.
        const __m128i value = _mm_packs_epi32(saturatedInt16(greyValue<S>(profile.top, offset.top, scale, offsetScale)),
                                              saturatedInt16(greyValue<S>(profile.bottom, offset.bottom, scale, offsetScale)));
        auto* at = reinterpret_cast<__m128i*>(pixels + 2 * uint64_t(index));
        // The aligned access needs index to be the first pixel of a 4 by 2 block, a multiple of
        // eight.
        const __m128i destination = _mm_load_si128(at);
        // The maximum is signed, so a negative value never lowers a destination. Adding saturates
        // at 32767 (30000 + 5000 gives 32767) and then floors at 0 (100 - 300 gives 0), which
        // keeps the word within 15 bits.
        _mm_store_si128(at, Max ? _mm_max_epi16(destination, value)
                                : _mm_max_epi16(_mm_adds_epi16(destination, value), _mm_setzero_si128()));
    }
};

// Float grey has no clamp in either mode: sums may pass 1, and a negative intensity can take them
// below 0.
template <bool Max> struct L32FPixels {
    static constexpr float kEpsilon = Max ? pattern::kEpsilon : kGreyAddEpsilon;
    __m128 scale, offsetScale;
    L32FPixels(const PatternSplatRecord& record, float rampFactor)
        : scale(splat(record.colour[3] * rampFactor)), offsetScale(splat(1.0f)) {}
    void combineRow(float* at, __m128 value) const {
        const __m128 destination = _mm_load_ps(at);
        // The operand order matters for NaN: maxps returns its second operand, so a NaN value
        // leaves the destination as it was. In the adding mode a NaN spreads to the output.
        _mm_store_ps(at, Max ? _mm_max_ps(value, destination) : _mm_add_ps(destination, value));
    }
    template <uint32_t S> void combine(uint8_t* pixels, uint32_t index, RowPair profile, RowPair offset) const {
        float* row = reinterpret_cast<float*>(pixels) + index;
        combineRow(row, greyValue<S>(profile.top, offset.top, scale, offsetScale));
        combineRow(row + 4, greyValue<S>(profile.bottom, offset.bottom, scale, offsetScale));
    }
};

// Colour floats: one pixel per vector; colour = (red a, green a, blue a, a).
template <bool Over> struct Rgba32FPixels {
    static constexpr float kEpsilon = pattern::kEpsilon;
    __m128 colour, scale;
    // The setter takes its lanes from high to low, so alpha lands in lane 3, where
    // broadcastLane<3> and the alpha mask expect it.
    Rgba32FPixels(const PatternSplatRecord& record, float rampFactor)
        : colour(_mm_set_ps(record.colour[3], record.colour[2] * record.colour[3], record.colour[1] * record.colour[3],
                            record.colour[0] * record.colour[3])),
          scale(splat(rampFactor)) {}
    void combinePixel(float* at, __m128 s) const {
        const __m128 destination = _mm_load_ps(at);
        const __m128 source = _mm_mul_ps(colour, s); // c S and a S
        if constexpr (Over) {
            // Source alpha already includes the coverage. With a S = 0.25 and a destination alpha
            // of 0.5, keep is 0.75 and the new alpha 0.375 + 0.25 = 0.625.
            const __m128 keep = _mm_sub_ps(splat(1.0f), broadcastLane<3>(source));
            _mm_store_ps(at, _mm_add_ps(_mm_mul_ps(destination, keep), source));
        } else {
            // Colour adds; alpha adds a S (1 - D.alpha), a union.
            const __m128 inverseAlpha = _mm_sub_ps(splat(1.0f), broadcastLane<3>(destination));
            const __m128 alphaLane = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
            // Colours take the whole source (factor 1) and only alpha is damped: 0.5 over a stored
            // 0.5 adds 0.25 and gives 0.75.
            const __m128 factor = selectFloat(alphaLane, inverseAlpha, splat(1.0f));
            _mm_store_ps(at, _mm_add_ps(destination, _mm_mul_ps(source, factor)));
        }
    }
    void combineRow(float* row, __m128 s) const {
        combinePixel(row, broadcastLane<0>(s));
        combinePixel(row + 4, broadcastLane<1>(s));
        combinePixel(row + 8, broadcastLane<2>(s));
        combinePixel(row + 12, broadcastLane<3>(s));
    }
    template <uint32_t S> void combine(uint8_t* pixels, uint32_t index, RowPair profile, RowPair offset) const {
        // The index counts pixels of four floats; widening it to 64 bits first keeps the product
        // from wrapping. A strip row is 16 floats, so row y + 1 starts 16 further on.
        float* row = reinterpret_cast<float*>(pixels) + 4 * uint64_t(index);
        combineRow(row, coverage<S>(profile.top, offset.top, scale));
        combineRow(row + 16, coverage<S>(profile.bottom, offset.bottom, scale));
    }
};

// trunc(max(x, 0) + 1) limited to 32767: a channel's colour word.
inline int16_t colourWord(float x) {
    // The result lies in 1 to 32767 and fits a signed word. NaN and negative input give 1, which
    // contributes nothing, since 1 times any 16-bit weight shifted right by 16 is 0.
    const float bounded = _mm_cvtss_f32(_mm_min_ss(
        _mm_add_ss(_mm_max_ss(_mm_set_ss(x), _mm_setzero_ps()), _mm_set_ss(1.0f)), _mm_set_ss(32767.0f)));
    return int16_t(_mm_cvttss_si32(_mm_set_ss(bounded)));
}

// 8-bit colour: 16-bit lanes, two pixels per vector. Coverage
// s = trunc(32768 (P + O)) + 1 as an unsigned 16-bit weight; a channel's
// contribution q = (W s) >> 16.
template <bool Over> struct Rgba8Pixels {
    static constexpr float kEpsilon = pattern::kEpsilon;
    __m128i words;
    __m128 scale;
    Rgba8Pixels(const PatternSplatRecord& record, float rampFactor) : scale(splat(32768.0f * rampFactor)) {
        // 510 is twice 255 because full coverage weighs 32768, half of 65536. Alpha 1 gives the
        // word 511, and (511 x 32768) >> 16 = 255; half coverage weighs 16385 and gives 127.
        const float alpha = 510.0f * record.colour[3];
        const int16_t red = colourWord(alpha * record.colour[0]), green = colourWord(alpha * record.colour[1]),
                      blue = colourWord(alpha * record.colour[2]), opacity = colourWord(alpha);
        words = _mm_setr_epi16(red, green, blue, opacity, red, green, blue, opacity);
    }
    // Two pixels (16-bit lanes) with their coverage weights.
    __m128i combinePair(__m128i destination, __m128i weight) const {
        const __m128i contribution = mulHigh16(words, weight); // at most 32766
        // Intensities above 1 can push a contribution past 255. The stored amount is capped here,
        // while the alpha arithmetic below reads the uncapped contribution.
        const __m128i q = _mm_min_epi16(contribution, splat16(255));
        if constexpr (Over) {
            // Source alpha in 1.15 (255 gives 32767); from 256 on nothing of the destination is kept.
            const __m128i alpha = _mm_min_epi16(broadcastAlphaLanes(contribution), splat16(256));
            // Alpha 128 gives 16384 + 64 = 16448 and keep = 16320, so a destination of 200 retains
            // (400 x 16320) >> 16 = 99. Alpha 0 keeps the destination exactly. Alpha 256 gives
            // 32896, which the saturating subtraction turns into keep 0 instead of wrapping.
            const __m128i alpha15 = _mm_add_epi16(_mm_slli_epi16(alpha, 7), _mm_srli_epi16(alpha, 1));
            const __m128i keep = _mm_subs_epu16(splat16(0x8000), alpha15);
            return _mm_add_epi16(mulHigh16(_mm_slli_epi16(destination, 1), keep), q); // packed with saturation
        } else {
            const __m128i colour = _mm_min_epi16(_mm_add_epi16(destination, q), splat16(255));
            // Alpha as a union: D + (257 (255 - D) (q + 1)) >> 16, limited to 255.
            const __m128i unclaimed = _mm_mullo_epi16(_mm_sub_epi16(splat16(255), destination), splat16(257));
            // Unclaimed is at most 255 x 257 = 65535 and fits an unsigned word. For D = 128 and a
            // contribution of 128: (32639 x 129) >> 16 = 64, so alpha becomes 192. The + 1 lets a
            // contribution of 255 fill an empty destination completely, while 0 still adds
            // nothing. Claimed can reach 32766, so it is capped before the signed addition, which
            // could overflow otherwise.
            const __m128i claimed = mulHigh16(unclaimed, _mm_add_epi16(contribution, splat16(1)));
            const __m128i alpha =
                _mm_min_epi16(_mm_add_epi16(destination, _mm_min_epi16(claimed, splat16(255))), splat16(255));
            return select16(_mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1), alpha, colour);
        }
    }
    void combineRow(uint8_t* row, __m128i weights) const {
        auto* at = reinterpret_cast<__m128i*>(row);
        const __m128i destination = _mm_load_si128(at);
        const __m128i low = combinePair(lowPixelsToLanes(destination), lowPixelValues(weights));
        const __m128i high = combinePair(highPixelsToLanes(destination), highPixelValues(weights));
        _mm_store_si128(at, _mm_packus_epi16(low, high));
    }
    template <uint32_t S> void combine(uint8_t* pixels, uint32_t index, RowPair profile, RowPair offset) const {
        const __m128i top = saturatedInt16(coverage<S>(profile.top, offset.top, scale));
        const __m128i bottom = saturatedInt16(coverage<S>(profile.bottom, offset.bottom, scale));
        // The addition has to wrap: full coverage saturates at 32767 and becomes 0x8000, read as
        // the unsigned weight 32768. Zero coverage weighs 1, too little to contribute even with
        // the largest colour word.
        const __m128i weights = _mm_add_epi16(_mm_packs_epi32(top, bottom), splat16(1));
        uint8_t* row = pixels + 4 * uint64_t(index);
        combineRow(row, weights);
        // combineRow reads the low four weights, so the shift brings those of row y + 1 down.
        combineRow(row + 16, _mm_srli_si128(weights, 8));
    }
};

// --- The record walk -------------------------------------------------------

template <uint32_t S, typename Pixels> void splatRecords(const PatternJob& job) {
    const IndexWalk walk = indexWalk(*job.output);
    auto* pixels = static_cast<uint8_t*>(job.output->pixels);
    // Records are applied in list order, which shows in the output wherever premultiplied-over
    // records overlap.
    for (const PatternSplatRecord* record = job.first; record < job.end; ++record) {
        const ColumnSpan columns = columnsInBand(*record, job);
        if (columns.first > columns.last) continue;
        const ShapeConstants constants = shapeConstants(S, record->shapeParameter, Pixels::kEpsilon);
        const ShapeLanes lanes = shapeLanes(constants);
        // shapeProfile leaves the ramp factor out for this one shape, so it must be passed here;
        // every other shape gets 1.
        const Pixels format(*record, S == PatternShape_RampSquare ? constants.rampTop : 1.0f);
        const __m128 lane = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
        // A band starting inside the record jumps straight to its first column: with x0 = 8 and
        // columns.first = 16, u starts at uOrigin + 8 dudx for lane 0 and uOrigin + 11 dudx for
        // lane 3.
        const float skipped = float(columns.first - record->x0);
        __m128 uColumn = _mm_add_ps(_mm_add_ps(splat(record->uOrigin), _mm_mul_ps(splat(record->dudx), lane)),
                                    splat(record->dudx * skipped));
        __m128 vColumn = _mm_add_ps(_mm_add_ps(splat(record->vOrigin), _mm_mul_ps(splat(record->dvdx), lane)),
                                    splat(record->dvdx * skipped));
        const __m128 uAcross = splat(4.0f * record->dudx), vAcross = splat(4.0f * record->dvdx);
        const __m128 uDown = splat(record->dudy), vDown = splat(record->dvdy);
        const uint32_t firstRow = walk.rowPart(record->y0);
        uint32_t column = walk.columnPart(columns.first);
        // Blocks are combined whole, even when columns.last or y1 falls inside one; pixels beyond
        // them get whatever the profile gives there.
        for (int32_t x = columns.first; x <= columns.last; x += 4) {
            __m128 u = uColumn, v = vColumn;
            uint32_t row = firstRow;
            // The 64-bit counter keeps y += 2 from overflowing when y1 is near the 32-bit limit.
            for (int64_t y = record->y0; y <= record->y1; y += 2) {
                // Rows are reached by repeated addition, one step at a time. Multiplying by the
                // row number or stepping two rows at once could round differently and change
                // output bits.
                const __m128 uBelow = _mm_add_ps(u, uDown), vBelow = _mm_add_ps(v, vDown);
                // Shapes without an offset never write these, so they must start at zero.
                RowPair offset{_mm_setzero_ps(), _mm_setzero_ps()};
                const RowPair profile{shapeProfile<S>(u, v, lanes, offset.top),
                                      shapeProfile<S>(uBelow, vBelow, lanes, offset.bottom)};
                // The column and row parts occupy separate bits of the tile-order index, so OR
                // joins them.
                format.template combine<S>(pixels, column | row, profile, offset);
                u = _mm_add_ps(uBelow, uDown);
                v = _mm_add_ps(vBelow, vDown);
                row = (row + walk.rowPairStep) & walk.yMask;
            }
            // The next block starts from the saved top-row position, because u and v have moved
            // down the column.
            uColumn = _mm_add_ps(uColumn, uAcross);
            vColumn = _mm_add_ps(vColumn, vAcross);
            column = (column + walk.columnStep) & walk.xMask;
        }
    }
}

// The fold compares the job's shape with each S and calls the matching instance, turning a runtime
// number into a template argument so that the pixel loops contain no shape branch.
template <typename Pixels, uint32_t... S>
void splatByShape(const PatternJob& job, std::integer_sequence<uint32_t, S...>) {
    // A shape index outside the table splats nothing.
    ((job.word6 == S ? splatRecords<S, Pixels>(job) : void()), ...);
}

template <typename Pixels> void patternShapeKernel(TileCursor* cursor) {
    const PatternJob job = readPatternJob(*cursor);
    if (!patternJobRuns(job)) return;
    splatByShape<Pixels>(job, std::make_integer_sequence<uint32_t, PatternShape_Count>());
}

} // namespace

void patternAddKernelL16(TileCursor* cursor) { patternShapeKernel<L16Pixels<false>>(cursor); }
void patternAddKernelL32F(TileCursor* cursor) { patternShapeKernel<L32FPixels<false>>(cursor); }
void patternAddKernelRgba8(TileCursor* cursor) { patternShapeKernel<Rgba8Pixels<false>>(cursor); }
void patternAddKernelRgba32F(TileCursor* cursor) { patternShapeKernel<Rgba32FPixels<false>>(cursor); }
void patternMaxKernelL16(TileCursor* cursor) { patternShapeKernel<L16Pixels<true>>(cursor); }
void patternMaxKernelL32F(TileCursor* cursor) { patternShapeKernel<L32FPixels<true>>(cursor); }
// For the colour formats the true argument selects premultiplied over, not a maximum.
void patternMaxKernelRgba8(TileCursor* cursor) { patternShapeKernel<Rgba8Pixels<true>>(cursor); }
void patternMaxKernelRgba32F(TileCursor* cursor) { patternShapeKernel<Rgba32FPixels<true>>(cursor); }

// Without SSE2 the whole kind is filled with the no-op kernel, so no slot leads to vector code.
void registerPatternKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Pattern, noopImageKernel);
        return;
    }
    // Each group of four slots lists the formats in the same order: L16, L32F, Rgba8, Rgba32F. A
    // kernel placed out of order would treat pixels as the wrong format.
    setImageKernelGroup(ImageKernelKind_Pattern, 0,
                        {patternAddKernelL16, patternAddKernelL32F, patternAddKernelRgba8, patternAddKernelRgba32F});
    setImageKernelGroup(ImageKernelKind_Pattern, 4,
                        {patternMaxKernelL16, patternMaxKernelL32F, patternMaxKernelRgba8, patternMaxKernelRgba32F});
    setImageKernelGroup(ImageKernelKind_Pattern, 8,
                        {imagePatternKernelL16Nearest, imagePatternKernelL32FNearest, imagePatternKernelRgba8Nearest,
                         imagePatternKernelRgba32FNearest});
    setImageKernelGroup(ImageKernelKind_Pattern, 12,
                        {imagePatternKernelL16, imagePatternKernelL32F, imagePatternKernelRgba8,
                         imagePatternKernelRgba32F});
}

} // namespace korvalith::engine
