// The image-pattern kernel of kind 12 (slots 8-15): each record samples a
// pattern image over its rectangle through its (u, v) mapping, multiplies
// the sample by the record's colour and adds it to, takes the maximum with,
// or lays it over the output, in the job's column band. Strip rows of four
// pixels at a time: coordinates in four integer lanes, texels gathered, the
// filter and the combination on vectors.
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/pattern/image_stamp.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace korvalith::engine {

namespace {

using namespace pattern;

// Four pixels' texel coordinates: integer texel and 8-bit fractions.
struct Footprints {
    // Whole texel positions, rounded down. They may lie outside the image, so they are only used
    // through readTexel.
    int32_t i[4], j[4];
    // Weights of the right and lower texel in 256ths, 0..255. They are held as 32-bit integers so
    // that four of them load as one vector.
    int32_t fx[4], fy[4];
};

// s and t are 16.16 fixed point. They are unsigned so that stepping wraps instead of overflowing,
// and become signed just before the shifts.
inline Footprints footprints(uint32_t s, uint32_t t, const StampMapping& mapping) {
    Footprints f{};
    for (uint32_t k = 0; k < 4; ++k) {
        const int32_t sk = int32_t(s + k * uint32_t(mapping.sAcross)), tk = int32_t(t + k * uint32_t(mapping.tAcross));
        // The arithmetic shift rounds down for negative positions too: -0.25 (-16384) gives texel
        // -1 with fraction 192, three quarters of the way to texel 0.
        f.i[k] = sk >> 16;
        f.j[k] = tk >> 16;
        f.fx[k] = (sk >> 8) & 255;
        f.fy[k] = (tk >> 8) & 255;
    }
    return f;
}

// Where texelAt gives no texel the value stays all zeros, so with the bilinear filter a sample
// next to such a place fades towards 0. The copy goes through memcpy and needs no alignment of the
// texel.
template <typename Texel> inline Texel readTexel(const TiledImage& image, int32_t i, int32_t j) {
    const Texel* texel = texelAt<Texel>(image, i, j);
    Texel value{};
    if (texel != nullptr) std::memcpy(&value, texel, sizeof(Texel));
    return value;
}

// The four corner texels of lane k (just one with the nearest filter).
template <typename Texel, uint32_t Filter> struct Corners {
    // First digit is the step in i, second the step in j. With the nearest filter only c00 is
    // filled and the other arrays stay uninitialised, so code reading them must sit behind the
    // same compile-time test.
    Texel c00[4], c10[4], c01[4], c11[4];
    Corners(const TiledImage& image, const Footprints& f) {
        for (uint32_t k = 0; k < 4; ++k) {
            c00[k] = readTexel<Texel>(image, f.i[k], f.j[k]);
            if constexpr (Filter == ImageFilter_Bilinear) {
                c10[k] = readTexel<Texel>(image, f.i[k] + 1, f.j[k]);
                c01[k] = readTexel<Texel>(image, f.i[k], f.j[k] + 1);
                c11[k] = readTexel<Texel>(image, f.i[k] + 1, f.j[k] + 1);
            }
        }
    }
};

// 0.00390625 is 1/256, so the weights run from 0 to 255/256 and don't reach 1.
inline __m128 fractions(const int32_t (&f)[4]) {
    return _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f))), _mm_set1_ps(0.00390625f));
}
// A weight of 0 returns a for finite inputs.
inline __m128 lerpFractions(__m128 a, __m128 b, __m128 w) { return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), w)); }

// a + ((b w) >> 16) - ((a w) >> 16) on 16-bit lanes (w = fraction x 257).
inline __m128i lerpFixed16(__m128i a, __m128i b, __m128i w) {
    // The two products are taken apart because b - a needn't fit a signed 16-bit lane. The sum may
    // wrap, but the subtraction wraps it back. With a = 1000, b = 2000 and fraction 128 (w =
    // 32896) this is 1000 + 1003 - 501 = 1502.
    return _mm_sub_epi16(_mm_add_epi16(a, _mm_mulhi_epu16(b, w)), _mm_mulhi_epu16(a, w));
}

// Unsigned 16-bit lanes to 32-bit and back (values 0..65535).
inline __m128i packUnsigned16(__m128i low, __m128i high) {
    // SSE2 packs 32-bit lanes with signed saturation only, which would cut values above 32767.
    // Shifting the range down by 32768 avoids that, and flipping the top bit undoes it: 40000
    // packs as 7232 and comes back as 40000.
    const __m128i bias = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias)), splat16(-32768));
}

// --- Per-format sampling and combination ----------------------------------

template <uint32_t Filter> struct L32FStamp {
    // Single-channel formats take their strength from the fourth colour component. Bit 0 of the
    // variant selects maximum over addition.
    __m128 intensity;
    bool maximum;
    L32FStamp(const PatternSplatRecord& record, uint32_t variant)
        : intensity(_mm_set1_ps(record.colour[3])), maximum((variant & 1) != 0) {}
    // Index counts pixels and must be a multiple of four in 16-byte aligned memory, because the
    // destination is loaded and stored with aligned instructions.
    void stamp(uint8_t* pixels, uint32_t index, const TiledImage& level, const Footprints& f) const {
        const Corners<float, Filter> c(level, f);
        __m128 sample = _mm_loadu_ps(c.c00);
        if constexpr (Filter == ImageFilter_Bilinear) {
            const __m128 wx = fractions(f.fx), wy = fractions(f.fy);
            const __m128 top = lerpFractions(sample, _mm_loadu_ps(c.c10), wx);
            const __m128 bottom = lerpFractions(_mm_loadu_ps(c.c01), _mm_loadu_ps(c.c11), wx);
            sample = lerpFractions(top, bottom, wy);
        }
        const __m128 value = _mm_mul_ps(sample, intensity);
        float* at = reinterpret_cast<float*>(pixels) + index;
        const __m128 destination = _mm_load_ps(at);
        // The sum has no upper limit in this format. The operand order of the max matters:
        // _mm_max_ps returns its second operand when either is NaN, so a NaN sample leaves the
        // destination as it was.
        _mm_store_ps(at, maximum ? _mm_max_ps(value, destination) : _mm_add_ps(destination, value));
    }
};

inline __m128i loadLanes16(const uint16_t (&values)[4]) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(values)); }
// The fractions are packed twice only to fill the vector; the low four lanes are the ones that
// count. Multiplying by 257 stretches 0..255 to 0..65535, the unsigned weight lerpFixed16 expects.
inline __m128i weights16(const int32_t (&f)[4]) {
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
    return _mm_mullo_epi16(_mm_packs_epi32(lanes, lanes), splat16(257));
}

template <uint32_t Filter> struct L16Stamp {
    __m128 intensity;
    bool maximum;
    L16Stamp(const PatternSplatRecord& record, uint32_t variant)
        : intensity(_mm_set1_ps(record.colour[3])), maximum((variant & 1) != 0) {}
    // Four pixels take 8 bytes here, so sample, value and destination live in the low half of
    // their vectors, and just that half is stored.
    void stamp(uint8_t* pixels, uint32_t index, const TiledImage& level, const Footprints& f) const {
        const Corners<uint16_t, Filter> c(level, f);
        __m128i sample = loadLanes16(c.c00);
        if constexpr (Filter == ImageFilter_Bilinear) {
            const __m128i wx = weights16(f.fx), wy = weights16(f.fy);
            sample = lerpFixed16(lerpFixed16(sample, loadLanes16(c.c10), wx),
                                 lerpFixed16(loadLanes16(c.c01), loadLanes16(c.c11), wx), wy);
        }
        // Interleaving with zero widens the lanes as unsigned numbers, so a sample above 32767
        // doesn't turn negative.
        const __m128 scaled = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(sample, _mm_setzero_si128())), intensity);
        // The limit must come before the conversion, which returns the most negative integer for
        // floats beyond the 32-bit range; a very bright product would otherwise end up as 0 in the
        // next step.
        __m128i value = _mm_cvttps_epi32(_mm_min_ps(scaled, _mm_set1_ps(32767.0f)));
        // The comparison mask clears negative values, as a negative intensity would produce.
        value = _mm_and_si128(value, _mm_cmpgt_epi32(value, _mm_setzero_si128()));
        value = _mm_packs_epi32(value, value);
        auto* at = reinterpret_cast<__m128i*>(pixels + 2 * uint64_t(index));
        const __m128i destination = _mm_loadl_epi64(at);
        // The addition saturates as signed 16-bit, so 30000 + 5000 stops at 32767.
        _mm_storel_epi64(at, maximum ? _mm_max_epi16(destination, value) : _mm_adds_epi16(destination, value));
    }
};

// Gives an Rgba32F texel a type that Corners can hold and readTexel can zero and copy as a whole.
struct Float4 {
    float channel[4];
};

template <uint32_t Filter> struct Rgba32FStamp {
    // Holds one multiplier per channel, with alpha in lane 3.
    __m128 factor;
    // Bit 0 lays the colour over the destination instead of adding it; bit 1 also multiplies the
    // colour by the sample's own alpha.
    uint32_t variant;
    Rgba32FStamp(const PatternSplatRecord& record, uint32_t v) : variant(v & 3) {
        factor = _mm_loadu_ps(colourFactor(record).channel);
    }
    // Blends one pixel. The variant affects the colour channels only; alpha is combined as an
    // "over" in every variant.
    void stampPixel(float* at, __m128 sample) const {
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 destination = _mm_load_ps(at);
        const __m128 alpha = _mm_mul_ps(sse2::broadcastLane<3>(sample), sse2::broadcastLane<3>(factor));
        const __m128 keep = _mm_sub_ps(one, alpha);
        __m128 colour = _mm_mul_ps(sample, factor);
        // Uses the alpha of the sample alone, without the record's factor, for patterns whose
        // colours are not yet multiplied by it.
        if (variant & 2) colour = _mm_mul_ps(colour, sse2::broadcastLane<3>(sample));
        colour = _mm_add_ps(colour, (variant & 1) ? _mm_mul_ps(destination, keep) : destination);
        // Two layers of alpha 0.5 give 0.5 + 0.5 x 0.5 = 0.75.
        const __m128 alphaOut = _mm_add_ps(alpha, _mm_mul_ps(keep, sse2::broadcastLane<3>(destination)));
        // Lane 3 of colour went through the colour formula and is meaningless as alpha, so the
        // mask replaces it by alphaOut.
        _mm_store_ps(at, selectFloat(_mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1)), alphaOut, colour));
    }
    void stamp(uint8_t* pixels, uint32_t index, const TiledImage& level, const Footprints& f) const {
        const Corners<Float4, Filter> c(level, f);
        float* at = reinterpret_cast<float*>(pixels) + 4 * uint64_t(index);
        // One texel fills a whole vector in this format, so the four pixels are filtered and
        // blended one after another, each with its weights spread over the channels.
        for (uint32_t k = 0; k < 4; ++k) {
            __m128 sample = _mm_loadu_ps(c.c00[k].channel);
            if constexpr (Filter == ImageFilter_Bilinear) {
                const __m128 wx = _mm_set1_ps(float(f.fx[k]) * 0.00390625f);
                const __m128 wy = _mm_set1_ps(float(f.fy[k]) * 0.00390625f);
                const __m128 top = lerpFractions(sample, _mm_loadu_ps(c.c10[k].channel), wx);
                const __m128 bottom =
                    lerpFractions(_mm_loadu_ps(c.c01[k].channel), _mm_loadu_ps(c.c11[k].channel), wx);
                sample = lerpFractions(top, bottom, wy);
            }
            stampPixel(at + 4 * k, sample);
        }
    }
};

template <uint32_t Filter> struct Rgba8Stamp {
    __m128 factor;
    uint32_t variant;
    Rgba8Stamp(const PatternSplatRecord& record, uint32_t v) : variant(v & 3) {
        factor = _mm_loadu_ps(colourFactor(record).channel);
    }
    // Two pixels' texels as 16-bit lanes.
    static __m128i texelPair(const uint32_t (&texels)[4], uint32_t first) {
        // Reads 8 bytes from texels + first, so first must be 0 or 2.
        return lowPixelsToLanes(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + first)));
    }
    static __m128i pairWeights(const int32_t (&f)[4], uint32_t first) {
        // Each pixel's fraction is repeated for its four channels, matching the lane order of
        // texelPair.
        return _mm_setr_epi16(short(f[first]), short(f[first]), short(f[first]), short(f[first]), short(f[first + 1]),
                              short(f[first + 1]), short(f[first + 1]), short(f[first + 1]));
    }
    // Sample channels in 8.8 (s16) of two pixels.
    static __m128i samplePair(const Corners<uint32_t, Filter>& c, const Footprints& f, uint32_t first) {
        const __m128i t00 = texelPair(c.c00, first);
        if constexpr (Filter == ImageFilter_Nearest) {
            return widen257(t00);
        } else {
            const __m128i fx = pairWeights(f.fx, first);
            // Only the vertical weight is stretched by 257, because lerpFixed16 takes a 16-bit
            // weight; the horizontal step multiplies bytes by the plain 8-bit fraction.
            const __m128i wy = _mm_mullo_epi16(pairWeights(f.fy, first), splat16(257));
            // Exact in 16 bits: a negative difference wraps, but the sum lies between 0 and 255 x
            // 256 = 65280. Texels 200 and 100 with fraction 64 give 51200 - 6400 = 44800, which is
            // 175 in 8.8.
            const __m128i top = _mm_add_epi16(_mm_slli_epi16(t00, 8), _mm_mullo_epi16(_mm_sub_epi16(texelPair(c.c10, first), t00), fx));
            const __m128i t01 = texelPair(c.c01, first);
            const __m128i bottom =
                _mm_add_epi16(_mm_slli_epi16(t01, 8), _mm_mullo_epi16(_mm_sub_epi16(texelPair(c.c11, first), t01), fx));
            return lerpFixed16(top, bottom, wy);
        }
    }
    // trunc(min(s16 x factor, 65535)), negatives 0, per channel.
    __m128i scaledPair(__m128i sample) const {
        const auto scale = [&](__m128i lanes) {
            // Limiting to 65535 before the conversion keeps large products out of the integer
            // overflow value, which the mask below would turn into 0.
            const __m128 value = _mm_min_ps(_mm_mul_ps(_mm_cvtepi32_ps(lanes), factor), _mm_set1_ps(65535.0f));
            const __m128i whole = _mm_cvttps_epi32(value);
            return _mm_and_si128(whole, _mm_cmpgt_epi32(whole, _mm_setzero_si128()));
        };
        // The low half holds the first pixel's four channels and the high half the second's, so
        // the same factor vector lines up with both.
        return packUnsigned16(scale(_mm_unpacklo_epi16(sample, _mm_setzero_si128())),
                              scale(_mm_unpackhi_epi16(sample, _mm_setzero_si128())));
    }
    // Takes the destination as bytes in 16-bit lanes, blends at 16-bit precision and returns lanes
    // of 0..255.
    __m128i combinePair(__m128i destinationBytes, __m128i sample) const {
        const __m128i alphaLanes = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
        __m128i source = scaledPair(sample);
        // The alpha lanes are left out, otherwise alpha would be multiplied by itself.
        if (variant & 2) source = select16(alphaLanes, source, _mm_mulhi_epu16(source, broadcastAlphaLanes(sample)));
        // Flipping all bits of a 16-bit alpha gives 65535 - alpha.
        const __m128i inverse = _mm_xor_si128(broadcastAlphaLanes(source), splat16(-1));
        const __m128i destination = widen257(destinationBytes);
        // At alpha 0 the high product loses one unit, but the final shift hides it: byte 255 is
        // 65535, becomes 65534 and still shifts down to 255.
        const __m128i kept = _mm_mulhi_epu16(destination, inverse);
        const __m128i colour = (variant & 1) ? _mm_adds_epu16(source, kept) : _mm_adds_epu16(destination, source);
        // Same rule as in Rgba32FStamp: alpha is laid over even when the colour is added.
        const __m128i alpha = _mm_adds_epu16(source, kept);
        return _mm_srli_epi16(select16(alphaLanes, alpha, colour), 8);
    }
    void stamp(uint8_t* pixels, uint32_t index, const TiledImage& level, const Footprints& f) const {
        const Corners<uint32_t, Filter> c(level, f);
        auto* at = reinterpret_cast<__m128i*>(pixels + 4 * uint64_t(index));
        const __m128i destination = _mm_load_si128(at);
        const __m128i low = combinePair(lowPixelsToLanes(destination), samplePair(c, f, 0));
        const __m128i high = combinePair(highPixelsToLanes(destination), samplePair(c, f, 2));
        // combinePair has already brought the lanes down to 0..255, so the pack only narrows them.
        _mm_store_si128(at, _mm_packus_epi16(low, high));
    }
};

// --- The record walk -------------------------------------------------------

template <typename Stamp, uint32_t Filter> void stampRecords(const PatternJob& job) {
    // Records are applied in list order and each reads what the earlier ones wrote, so reordering
    // them changes the result for the "over" variants.
    const IndexWalk walk = indexWalk(*job.output);
    auto* pixels = static_cast<uint8_t*>(job.output->pixels);
    for (const PatternSplatRecord* record = job.first; record < job.end; ++record) {
        const ColumnSpan columns = columnsInBand(*record, job);
        if (columns.first > columns.last) continue;
        // The mapping is computed for the first column inside the band, not for the record's left
        // edge, so s and t start at the pixel where the walk starts. A record without a level is
        // skipped.
        const StampMapping mapping = stampMapping(*record, job, columns.first, Filter);
        if (mapping.level == nullptr) continue;
        const Stamp stamp(*record, job.variant);
        // The row starts are kept apart from the running s and t, so each row steps from its own
        // beginning. Unsigned arithmetic lets the coordinates wrap without signed overflow.
        uint32_t sRow = uint32_t(mapping.s), tRow = uint32_t(mapping.t);
        uint32_t row = walk.rowPart(record->y0);
        // The 64-bit counter ends the loop even if y1 is the largest 32-bit value.
        for (int64_t y = record->y0; y <= record->y1; ++y) {
            uint32_t s = sRow, t = tRow;
            uint32_t column = walk.columnPart(columns.first);
            // Each step writes four whole pixels, also when the last column falls inside a group.
            // The span therefore has to start on a multiple of four, which the aligned loads in
            // the stamps need as well.
            for (int32_t x = columns.first; x <= columns.last; x += 4) {
                stamp.stamp(pixels, column | row, *mapping.level, footprints(s, t, mapping));
                s += 4 * uint32_t(mapping.sAcross);
                t += 4 * uint32_t(mapping.tAcross);
                // Adding the step and masking moves the column part of the tiled index on by one
                // group, without computing it anew from x; the row part below works the same way.
                column = (column + walk.columnStep) & walk.xMask;
            }
            sRow += uint32_t(mapping.sDown);
            tRow += uint32_t(mapping.tDown);
            row = (row + walk.rowStep) & walk.yMask;
        }
    }
}

// The early returns leave the output untouched. The order of the tests matters, since levels has
// to be checked before its first entry is read.
template <template <uint32_t> class Stamp, uint32_t Filter> void imagePatternKernel(TileCursor* cursor) {
    const PatternJob job = readPatternJob(*cursor);
    if (!patternJobRuns(job) || job.levels == nullptr || job.levels[0] == nullptr) return;
    // Level images are in the output's format (the renderer conforms them).
    if (formatCode(job.levels[0]->format) != formatCode(job.output->format)) return;
    stampRecords<Stamp<Filter>, Filter>(job);
}

} // namespace

// Entry points, one for each format and filter; the names without Nearest further down use the
// bilinear filter.
void imagePatternKernelL16Nearest(TileCursor* cursor) { imagePatternKernel<L16Stamp, ImageFilter_Nearest>(cursor); }
void imagePatternKernelL32FNearest(TileCursor* cursor) { imagePatternKernel<L32FStamp, ImageFilter_Nearest>(cursor); }
void imagePatternKernelRgba8Nearest(TileCursor* cursor) { imagePatternKernel<Rgba8Stamp, ImageFilter_Nearest>(cursor); }
void imagePatternKernelRgba32FNearest(TileCursor* cursor) {
    imagePatternKernel<Rgba32FStamp, ImageFilter_Nearest>(cursor);
}
void imagePatternKernelL16(TileCursor* cursor) { imagePatternKernel<L16Stamp, ImageFilter_Bilinear>(cursor); }
void imagePatternKernelL32F(TileCursor* cursor) { imagePatternKernel<L32FStamp, ImageFilter_Bilinear>(cursor); }
void imagePatternKernelRgba8(TileCursor* cursor) { imagePatternKernel<Rgba8Stamp, ImageFilter_Bilinear>(cursor); }
void imagePatternKernelRgba32F(TileCursor* cursor) { imagePatternKernel<Rgba32FStamp, ImageFilter_Bilinear>(cursor); }

} // namespace korvalith::engine
