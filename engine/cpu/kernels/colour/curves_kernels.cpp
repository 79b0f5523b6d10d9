// Kind 28: every channel through its own curve, input and output of one
// working format, the table in input 3.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/colour/group_steps.h"
#include "engine/cpu/kernels/colour/point_tiles.h"
#include "engine/cpu/kernels/colour/table_lookup.h"

namespace korvalith::engine {

namespace {

using namespace sse2;

template <class T> const T* curveTable(const ImageJob& job, uint32_t values) {
    return reinterpret_cast<const T*>(imageMemory(*job.inputs[2], uint64_t(values) * sizeof(T)));
}

template <class T> bool curveTile(TileCursor* cursor, uint32_t code, uint32_t values) {
    return beginPointTile(cursor, [=](const ImageJob& job) {
        return pointJobFits(job, code, code) && curveTable<T>(job, values) != nullptr;
    });
}

// (T[i] (32 - f) + T[n] f + 16) >> 5 of eight pixels, as one signed 16-bit
// multiply-add of the entry pairs by the weight pairs.
__m128i interpolateQ15(const int16_t* table, __m128i x) {
    const __m128i clamped = clampQ15(x);
    const __m128i entry = _mm_srli_epi16(clamped, 5);
    const __m128i next = _mm_min_epi16(_mm_add_epi16(entry, _mm_set1_epi16(1)), _mm_set1_epi16(1023));
    const __m128i fraction = _mm_and_si128(clamped, _mm_set1_epi16(31));
    alignas(16) uint16_t entries[8], nexts[8];
    alignas(16) int16_t low[8], high[8];
    storeBytes(entries, entry);
    storeBytes(nexts, next);
    for (uint32_t k = 0; k < 8; ++k) {
        low[k] = table[entries[k]];
        high[k] = table[nexts[k]];
    }
    const __m128i lows = loadBytes(low), highs = loadBytes(high);
    const __m128i weightHigh = fraction, weightLow = _mm_sub_epi16(_mm_set1_epi16(32), fraction);
    const __m128i round = _mm_set1_epi32(16);
    const __m128i sumLow = _mm_madd_epi16(_mm_unpacklo_epi16(lows, highs), _mm_unpacklo_epi16(weightLow, weightHigh));
    const __m128i sumHigh = _mm_madd_epi16(_mm_unpackhi_epi16(lows, highs), _mm_unpackhi_epi16(weightLow, weightHigh));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(sumLow, round), 5),
                           _mm_srai_epi32(_mm_add_epi32(sumHigh, round), 5));
}

struct FloatCurve {
    bool repeat;
    __m128 scale, offset;
    explicit FloatCurve(const ImageJob& job)
        : repeat(job.params[LookupParam_Repeat] != 0), scale(_mm_set1_ps(job.paramFloat(LookupParam_Scale))),
          offset(_mm_set1_ps(job.paramFloat(LookupParam_Offset))) {}
};

} // namespace

void curvesKernelL16(TileCursor* cursor) {
    if (!curveTile<int16_t>(cursor, ImageFormat_L16, kLookupTableEntries)) return;
    const int16_t* table = curveTable<int16_t>(*cursor->job, kLookupTableEntries);
    const uint8_t* in = cursor->inputTiles[0];
    uint8_t* out = cursor->outputTile;
    for (uint32_t i = 0; i < 2 * kTilePixels; i += 16) storeBytes(out + i, interpolateQ15(table, loadBytes(in + i)));
}

template <bool Repeat> void curvesL32FTile(const TileCursor& cursor, const float* table, const FloatCurve& curve) {
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    for (uint32_t i = 0; i < kTilePixels; i += 4) {
        const TablePositions at = tablePositionsOf<Repeat>(_mm_loadu_ps(in + i), curve.scale, curve.offset);
        _mm_storeu_ps(out + i, lerpTableFloats(table, at));
    }
}

void curvesKernelL32F(TileCursor* cursor) {
    if (!curveTile<float>(cursor, ImageFormat_L32F, kLookupTableEntries)) return;
    const float* table = curveTable<float>(*cursor->job, kLookupTableEntries);
    const FloatCurve curve(*cursor->job);
    (curve.repeat ? curvesL32FTile<true> : curvesL32FTile<false>)(*cursor, table, curve);
}

// Byte c of a pixel of value v becomes byte c of entry v.
void curvesKernelRgba8(TileCursor* cursor) {
    if (!curveTile<uint8_t>(cursor, ImageFormat_Rgba8, 4 * 256)) return;
    const uint8_t* table = curveTable<uint8_t>(*cursor->job, 4 * 256);
    const uint8_t* in = cursor->inputTiles[0];
    uint8_t* out = cursor->outputTile;
    for (uint32_t i = 0; i < 4 * kTilePixels; i += 4)
        for (uint32_t c = 0; c < 4; ++c) out[i + c] = table[4 * in[i + c] + c];
}

// One pixel a vector: channel c looks up float c of its own entries. Where
// no lane is at the last entry, each lane's next entry lies four floats on
// and one index reads both. The positions of a group of pixels are found
// before any of their lookups (group_steps.h).
template <bool Repeat> void curvesRgba32FTile(const TileCursor& cursor, const float* table, const FloatCurve& curve) {
    constexpr int kGroup = 8;
    const __m128i channel = _mm_setr_epi32(0, 1, 2, 3);
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    for (uint32_t i = 0; i < 4 * kTilePixels; i += 4 * kGroup) {
        TablePositions at[kGroup];
        __m128i entries[kGroup];
        __m128i anyLast = _mm_setzero_si128();
        eachOfGroup<kGroup>([&](int k) {
            at[k] = tablePositionsOf<Repeat>(_mm_loadu_ps(in + i + 4 * k), curve.scale, curve.offset);
            entries[k] = _mm_add_epi32(_mm_slli_epi32(at[k].entry, 2), channel);
            anyLast = _mm_or_si128(anyLast, _mm_cmpeq_epi32(at[k].entry, _mm_set1_epi32(kLookupTableEntries - 1)));
        });
        if (_mm_movemask_epi8(anyLast) == 0) {
            eachOfGroup<kGroup>([&](int k) {
                const GatheredPair<4> pair(table, entries[k]);
                _mm_storeu_ps(out + i + 4 * k, lerpFloat(pair.at, pair.after, at[k].weight));
            });
            continue;
        }
        eachOfGroup<kGroup>([&](int k) {
            const __m128 a = gatherFloats(table, entries[k]);
            const __m128 b = gatherFloats(table, _mm_add_epi32(_mm_slli_epi32(at[k].next, 2), channel));
            _mm_storeu_ps(out + i + 4 * k, lerpFloat(a, b, at[k].weight));
        });
    }
}

void curvesKernelRgba32F(TileCursor* cursor) {
    if (!curveTile<float>(cursor, ImageFormat_Rgba32F, 4 * kLookupTableEntries)) return;
    const float* table = curveTable<float>(*cursor->job, 4 * kLookupTableEntries);
    const FloatCurve curve(*cursor->job);
    (curve.repeat ? curvesRgba32FTile<true> : curvesRgba32FTile<false>)(*cursor, table, curve);
}

void registerCurvesKernels(uint32_t features) {
    // Each slot is written once with its final kernel: other contexts may be
    // creating jobs from the table meanwhile.
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Curves, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_Curves, 0,
                        {curvesKernelL16, curvesKernelL32F, curvesKernelRgba8, curvesKernelRgba32F});
    // Measured (bench_tile_costs, one worker, 256 x 256): a curves tile
    // costs about 2.1, 3.7 (repeating), 3.0 and 7.8 cast tiles (L16, L32F,
    // Rgba8, Rgba32F).
    setImageKernelGroupTileCosts(ImageKernelKind_Curves, 0, {2, 4, 3, 8});
}

} // namespace korvalith::engine
