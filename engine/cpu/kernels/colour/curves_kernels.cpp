// Kind 28: every channel through its own curve, input and output of one
// working format, the table in input 3.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/colour/group_steps.h"
#include "engine/cpu/kernels/colour/point_tiles.h"
#include "engine/cpu/kernels/colour/table_lookup.h"
#include "engine/cpu/kernels/colour/vector_lanes.h"

#include <immintrin.h>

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
    float scale, offset;
    explicit FloatCurve(const ImageJob& job)
        : repeat(job.params[LookupParam_Repeat] != 0), scale(job.paramFloat(LookupParam_Scale)),
          offset(job.paramFloat(LookupParam_Offset)) {}
};

using FloatCurveTile = void (*)(const TileCursor&, const float*, const FloatCurve&);

// The float curves in 256-bit vectors: every lane goes through the
// operations of its SSE2 form (table_lookup.h) in the same order and
// blends the same two entries, so both give the same bits. Built by gcc
// only: clang (the fuzzers' compiler) keeps the SSE2 forms
// (wideLanesAvailable).
namespace wide {

#if !defined(__clang__)

constexpr int32_t kLastEntry = int32_t(kLookupTableEntries - 1);

// floorFloat of eight floats.
[[gnu::target("avx2")]] inline __m256 floorFloat(__m256 value) {
    const __m256 truncated = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(value));
    const __m256 above = _mm256_cmp_ps(truncated, value, _CMP_GT_OS);
    const __m256 floored = _mm256_sub_ps(truncated, _mm256_and_ps(above, _mm256_set1_ps(1.0f)));
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), value);
    return _mm256_blendv_ps(value, floored, _mm256_cmp_ps(magnitude, _mm256_set1_ps(8388608.0f), _CMP_LT_OS));
}

// The entry and the next entry's weight of eight lanes, as
// clampedTablePositions and repeatingTablePositions find them; the next
// entry is the one after, but for the last entry.
struct TablePositions {
    __m256i entry;
    __m256 weight;
};

template <bool Repeat>
[[gnu::target("avx2")]] inline TablePositions tablePositionsOf(__m256 x, __m256 scale, __m256 offset) {
    if constexpr (Repeat) {
        const __m256 c = _mm256_add_ps(_mm256_mul_ps(x, scale), offset);
        __m256 d = _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(c, floorFloat(c)), _mm256_set1_ps(1024.0f)),
                                 _mm256_set1_ps(0.5f));
        const __m256 below = _mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_LT_OS);
        d = _mm256_add_ps(d, _mm256_and_ps(below, _mm256_set1_ps(1024.0f)));
        const __m256i entry = _mm256_and_si256(_mm256_cvttps_epi32(d), _mm256_set1_epi32(kLastEntry));
        return {entry, _mm256_sub_ps(d, _mm256_cvtepi32_ps(entry))};
    } else {
        const __m256 last = _mm256_set1_ps(1023.0f);
        const __m256 a = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(x, last), _mm256_setzero_ps()), last);
        const __m256i entry = _mm256_cvttps_epi32(a);
        return {entry, _mm256_sub_ps(a, _mm256_cvtepi32_ps(entry))};
    }
}

[[gnu::target("avx2")]] inline __m256 lerpFloat(__m256 p, __m256 q, __m256 weight) {
    return _mm256_add_ps(p, _mm256_mul_ps(_mm256_sub_ps(q, p), weight));
}

// What the lookups of a group of vectors need, found while the group
// before is looked up. Each lane reads the pair of entries from min(entry,
// 1022) on, so no read passes the table's end; a lane at the last entry
// then finds its entry second and takes it from there (`last`, kept only
// when a lane of the group is at the last entry). The table offsets are
// stored to memory and read back as scalars to address the reads, two
// lanes a 64-bit load: the store and the loads take the load and store
// ports, where moving lanes out of the vectors would take the vector ports
// the lookups need, and finding them a group ahead gives the stores time
// to land. The offsets are volatile, or the compiler turns them back into
// lane moves.
template <int Vectors> struct GroupPositions {
    alignas(32) uint64_t offsets[Vectors][4]; // in floats, lanes 2p and 2p + 1: min(entry, 1022) x entry floats
    __m256 weight[Vectors];
    __m256 last[Vectors]; // all ones where the entry is the last
    bool anyLast;

    [[gnu::target("avx2")]] void storeOffsets(int vector, __m256i offsetLanes) {
        *reinterpret_cast<volatile __m256i*>(offsets[vector]) = offsetLanes;
    }
    // The offsets of lanes 2p and 2p + 1.
    uint64_t offsetPair(int vector, int p) const { return static_cast<const volatile uint64_t*>(offsets[vector])[p]; }
};

constexpr int kGroupVectors = 8;
using Group = GroupPositions<kGroupVectors>;

// The positions of a group's kGroupVectors x 8 floats, for entries of
// EntryFloats floats.
template <bool Repeat, int EntryFloats>
[[gnu::target("avx2")]] inline void findGroup(Group& group, const float* in, __m256 scale, __m256 offset) {
    static_assert(EntryFloats == 1 || EntryFloats == 4);
    __m256i entries[kGroupVectors];
    __m256i anyLast = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int k = 0; k < kGroupVectors; ++k) {
        const TablePositions at = tablePositionsOf<Repeat>(_mm256_loadu_ps(in + 8 * k), scale, offset);
        entries[k] = at.entry;
        group.weight[k] = at.weight;
        anyLast = _mm256_or_si256(anyLast, _mm256_cmpeq_epi32(at.entry, _mm256_set1_epi32(kLastEntry)));
        const __m256i first = _mm256_min_epi32(at.entry, _mm256_set1_epi32(kLastEntry - 1));
        group.storeOffsets(k, _mm256_slli_epi32(first, EntryFloats == 4 ? 2 : 0));
    }
    group.anyLast = _mm256_testz_si256(anyLast, anyLast) == 0;
    if (!group.anyLast) return;
#pragma GCC unroll 8
    for (int k = 0; k < kGroupVectors; ++k)
        group.last[k] = _mm256_castsi256_ps(_mm256_cmpeq_epi32(entries[k], _mm256_set1_epi32(kLastEntry)));
}

// The two entries a vector's lanes read: each lane's entry and the one
// after it, from min(entry, 1022) on.
struct EntryPairs {
    __m256 first, second;
};

// The blend of each lane between the entries it read; where a lane of the
// group is at the last entry, that lane read (1022, 1023) and blends 1023
// into itself (clamped) or into the first entry (repeating).
template <bool Repeat, bool AnyLast>
[[gnu::target("avx2")]] inline __m256 lerpEntries(const EntryPairs& read, __m256 firstEntry, const Group& group,
                                                  int k) {
    if constexpr (!AnyLast) return lerpFloat(read.first, read.second, group.weight[k]);
    const __m256 entry = _mm256_blendv_ps(read.first, read.second, group.last[k]);
    const __m256 next = Repeat ? _mm256_blendv_ps(read.second, firstEntry, group.last[k]) : read.second;
    return lerpFloat(entry, next, group.weight[k]);
}

template <bool Repeat, bool AnyLast, class Lookup>
[[gnu::target("avx2")]] inline void lookUpGroup(const Group& group, const Lookup& lookup, float* out) {
#pragma GCC unroll 8
    for (int k = 0; k < kGroupVectors; ++k)
        _mm256_storeu_ps(out + 8 * k, lerpEntries<Repeat, AnyLast>(lookup(group, k), lookup.firstEntry, group, k));
}

// A tile of `floats` floats (whole groups) through Lookup, whose
// operator()(group, k) reads the entry pairs of the group's vector k and
// whose firstEntry holds each lane's first entry.
template <bool Repeat, int EntryFloats, class Lookup>
[[gnu::target("avx2")]] inline void lookUpTile(const TileCursor& cursor, uint32_t floats, const FloatCurve& curve,
                                               const Lookup& lookup) {
    constexpr uint32_t kGroupFloats = 8 * kGroupVectors;
    const __m256 scale = _mm256_set1_ps(curve.scale), offset = _mm256_set1_ps(curve.offset);
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    Group groups[2];
    findGroup<Repeat, EntryFloats>(groups[0], in, scale, offset);
    for (uint32_t i = 0, current = 0; i < floats; i += kGroupFloats, current ^= 1) {
        if (i + kGroupFloats < floats)
            findGroup<Repeat, EntryFloats>(groups[current ^ 1], in + i + kGroupFloats, scale, offset);
        if (groups[current].anyLast)
            lookUpGroup<Repeat, true>(groups[current], lookup, out + i);
        else
            lookUpGroup<Repeat, false>(groups[current], lookup, out + i);
    }
}

// Grey: eight pixels a vector, each lane's pair of entries in one 8-byte
// read; two lanes share a 128-bit register, and two 32-bit shuffles part
// the entries from the next ones.
struct GreyLookup {
    const float* table;
    __m256 firstEntry;

    [[gnu::target("avx2")]] EntryPairs operator()(const Group& group, int k) const {
        __m128 pairs[4]; // entry, next of lanes 0 and 1; 2 and 3; 4 and 5; 6 and 7
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            const uint64_t offsets = group.offsetPair(k, p);
            const __m128 low =
                _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + uint32_t(offsets))));
            pairs[p] = _mm_loadh_pi(low, reinterpret_cast<const __m64*>(table + (offsets >> 32)));
        }
        const __m256 low = _mm256_set_m128(pairs[2], pairs[0]), high = _mm256_set_m128(pairs[3], pairs[1]);
        return {_mm256_shuffle_ps(low, high, 0x88), _mm256_shuffle_ps(low, high, 0xDD)};
    }
};

template <bool Repeat>
[[gnu::target("avx2")]] void curvesL32FTile(const TileCursor& cursor, const float* table, const FloatCurve& curve) {
    lookUpTile<Repeat, 1>(cursor, kTilePixels, curve, GreyLookup{table, _mm256_set1_ps(table[0])});
}

// Float c of row c in the low half and float 4 + c of row c in the high
// half, for c = 0 .. 3: blends, which leave the shuffle port free.
[[gnu::target("avx2")]] inline __m256 diagonalOf(__m256 row0, __m256 row1, __m256 row2, __m256 row3) {
    return _mm256_blend_ps(_mm256_blend_ps(row0, row1, 0x22), _mm256_blend_ps(row2, row3, 0x88), 0xCC);
}

// Colour: two pixels a vector. Lane c of a pixel reads the four floats of
// its entry and of the next into one row; blending the pixel's four rows
// takes float c of each entry, and the two pixels' halves are regrouped
// into entries and next entries.
struct ColourLookup {
    const float* table;
    __m256 firstEntry; // entry 0 in both halves

    [[gnu::target("avx2")]] EntryPairs operator()(const Group& group, int k) const {
        __m256 rows[8];
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            const uint64_t offsets = group.offsetPair(k, p);
            rows[2 * p] = _mm256_loadu_ps(table + uint32_t(offsets));
            rows[2 * p + 1] = _mm256_loadu_ps(table + (offsets >> 32));
        }
        const __m256 low = diagonalOf(rows[0], rows[1], rows[2], rows[3]);
        const __m256 high = diagonalOf(rows[4], rows[5], rows[6], rows[7]);
        return {_mm256_permute2f128_ps(low, high, 0x20), _mm256_permute2f128_ps(low, high, 0x31)};
    }
};

template <bool Repeat>
[[gnu::target("avx2")]] void curvesRgba32FTile(const TileCursor& cursor, const float* table,
                                               const FloatCurve& curve) {
    const __m128 firstEntry = _mm_loadu_ps(table);
    lookUpTile<Repeat, 4>(cursor, 4 * kTilePixels, curve,
                          ColourLookup{table, _mm256_set_m128(firstEntry, firstEntry)});
}

#else

// Never chosen (wideLanesAvailable).
template <bool Repeat> void curvesL32FTile(const TileCursor&, const float*, const FloatCurve&) { __builtin_trap(); }
template <bool Repeat> void curvesRgba32FTile(const TileCursor&, const float*, const FloatCurve&) { __builtin_trap(); }

#endif

} // namespace wide

} // namespace

void curvesKernelL16(TileCursor* cursor) {
    if (!curveTile<int16_t>(cursor, ImageFormat_L16, kLookupTableEntries)) return;
    const int16_t* table = curveTable<int16_t>(*cursor->job, kLookupTableEntries);
    const uint8_t* in = cursor->inputTiles[0];
    uint8_t* out = cursor->outputTile;
    for (uint32_t i = 0; i < 2 * kTilePixels; i += 16) storeBytes(out + i, interpolateQ15(table, loadBytes(in + i)));
}

template <bool Repeat> void curvesL32FTile(const TileCursor& cursor, const float* table, const FloatCurve& curve) {
    const __m128 scale = _mm_set1_ps(curve.scale), offset = _mm_set1_ps(curve.offset);
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    for (uint32_t i = 0; i < kTilePixels; i += 4) {
        const TablePositions at = tablePositionsOf<Repeat>(_mm_loadu_ps(in + i), scale, offset);
        _mm_storeu_ps(out + i, lerpTableFloats(table, at));
    }
}

namespace {

template <bool Wide> void floatCurvesL32F(TileCursor* cursor) {
    if (!curveTile<float>(cursor, ImageFormat_L32F, kLookupTableEntries)) return;
    const float* table = curveTable<float>(*cursor->job, kLookupTableEntries);
    const FloatCurve curve(*cursor->job);
    static constexpr FloatCurveTile kTiles[2][2] = {{curvesL32FTile<false>, curvesL32FTile<true>},
                                                    {wide::curvesL32FTile<false>, wide::curvesL32FTile<true>}};
    kTiles[Wide ? 1 : 0][curve.repeat ? 1 : 0](*cursor, table, curve);
}

} // namespace

void curvesKernelL32F(TileCursor* cursor) {
    (wideLanesAvailable() ? floatCurvesL32F<true> : floatCurvesL32F<false>)(cursor);
}
void curvesKernelL32FSse2(TileCursor* cursor) { floatCurvesL32F<false>(cursor); }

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
    const __m128 scale = _mm_set1_ps(curve.scale), offset = _mm_set1_ps(curve.offset);
    const __m128i channel = _mm_setr_epi32(0, 1, 2, 3);
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    for (uint32_t i = 0; i < 4 * kTilePixels; i += 4 * kGroup) {
        TablePositions at[kGroup];
        __m128i entries[kGroup];
        __m128i anyLast = _mm_setzero_si128();
        eachOfGroup<kGroup>([&](int k) {
            at[k] = tablePositionsOf<Repeat>(_mm_loadu_ps(in + i + 4 * k), scale, offset);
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

namespace {

template <bool Wide> void floatCurvesRgba32F(TileCursor* cursor) {
    if (!curveTile<float>(cursor, ImageFormat_Rgba32F, 4 * kLookupTableEntries)) return;
    const float* table = curveTable<float>(*cursor->job, 4 * kLookupTableEntries);
    const FloatCurve curve(*cursor->job);
    static constexpr FloatCurveTile kTiles[2][2] = {{curvesRgba32FTile<false>, curvesRgba32FTile<true>},
                                                    {wide::curvesRgba32FTile<false>, wide::curvesRgba32FTile<true>}};
    kTiles[Wide ? 1 : 0][curve.repeat ? 1 : 0](*cursor, table, curve);
}

} // namespace

void curvesKernelRgba32F(TileCursor* cursor) {
    (wideLanesAvailable() ? floatCurvesRgba32F<true> : floatCurvesRgba32F<false>)(cursor);
}
void curvesKernelRgba32FSse2(TileCursor* cursor) { floatCurvesRgba32F<false>(cursor); }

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
    // Rgba8, Rgba32F), the float ones 1.5 and 4.0 in 256-bit vectors.
    const bool wide = wideLanesAvailable();
    setImageKernelGroupTileCosts(ImageKernelKind_Curves, 0, {2, uint8_t(wide ? 2 : 4), 3, uint8_t(wide ? 4 : 8)});
}

} // namespace korvalith::engine
