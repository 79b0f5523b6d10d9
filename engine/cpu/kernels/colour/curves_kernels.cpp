// Kind 28: every channel through its own curve, input and output of one
// working format, the table in input 3.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/colour/group_steps.h"
#include "engine/cpu/kernels/colour/point_tiles.h"
#include "engine/cpu/kernels/colour/table_lookup.h"
#include "engine/cpu/kernels/colour/vector_lanes.h"

#include <immintrin.h>

// 256-bit lane values pass only between functions inlined into code built
// for AVX2 (vector_lanes.h): the warning about their ABI elsewhere does not
// apply.
#pragma GCC diagnostic ignored "-Wpsabi"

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

// --- float curves, over FloatLanes: the SSE2 form and its 256-bit form ---
//
// Every lane goes through the same operations in the same order in either
// width and blends the same two entries, so both give the same bits. What
// differs by width is how a vector's lanes read their entries (the lookups
// further down) and the instruction of three small steps below, which take
// their vectors by reference (vector_lanes.h).

constexpr int32_t kLastEntry = int32_t(kLookupTableEntries - 1);
constexpr int kGroupVectors = 8;

// Whether any lane of a comparison's result is set.
[[gnu::always_inline]] inline bool anyLaneSet(const Lanes128::Ints& mask) {
    return _mm_movemask_epi8(__m128i(mask)) != 0;
}

// In place, value becomes other where mask is set, lane by lane (mask
// lanes all ones or all zeros).
[[gnu::always_inline]] inline void takeLanes(Lanes128::Floats& value, const Lanes128::Ints& mask,
                                             const Lanes128::Floats& other) {
    value = selectBits(_mm_castsi128_ps(__m128i(mask)), other, value);
}

// A vector's table offsets, stored where the lookups read them as scalars.
[[gnu::always_inline]] inline void storeOffsetLanes(uint64_t* pairs, const Lanes128::Ints& offsets) {
    *reinterpret_cast<volatile __m128i*>(pairs) = __m128i(offsets);
}

[[gnu::target("avx2")]] inline bool anyLaneSet(const Lanes256::Ints& mask) {
    return _mm256_testz_si256(__m256i(mask), __m256i(mask)) == 0;
}
[[gnu::target("avx2")]] inline void takeLanes(Lanes256::Floats& value, const Lanes256::Ints& mask,
                                             const Lanes256::Floats& other) {
    value = _mm256_blendv_ps(value, other, _mm256_castsi256_ps(__m256i(mask)));
}
[[gnu::target("avx2")]] inline void storeOffsetLanes(uint64_t* pairs, const Lanes256::Ints& offsets) {
    *reinterpret_cast<volatile __m256i*>(pairs) = __m256i(offsets);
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
template <class Lanes> struct GroupPositions {
    static constexpr int kPairs = Lanes::kCount / 2;
    // In floats, lanes 2p and 2p + 1: min(entry, 1022) x entry floats.
    alignas(32) uint64_t offsets[kGroupVectors][kPairs];
    typename Lanes::Floats weight[kGroupVectors];
    typename Lanes::Ints last[kGroupVectors]; // all ones where the entry is the last
    bool anyLast;

    // The offsets of lanes 2p and 2p + 1 of vector k.
    [[gnu::always_inline]] uint64_t offsetPair(int k, int p) const {
        return static_cast<const volatile uint64_t*>(offsets[k])[p];
    }
};

// The positions of a group's kGroupVectors vectors of floats, for entries
// of EntryFloats floats.
template <class Lanes, bool Repeat, int EntryFloats>
[[gnu::always_inline]] inline void findGroup(GroupPositions<Lanes>& group, const float* in,
                                             const typename Lanes::Floats& scale,
                                             const typename Lanes::Floats& offset) {
    static_assert(EntryFloats == 1 || EntryFloats == 4);
    using Ints = typename Lanes::Ints;
    Ints entries[kGroupVectors];
    Ints anyLast{};
    eachOfGroup<kGroupVectors>([&](int k) __attribute__((always_inline)) {
        const LanePositions<Lanes> at =
            lanePositionsOf<Lanes, Repeat>(loadFloats<Lanes>(in + Lanes::kCount * k), scale, offset);
        entries[k] = at.entry;
        group.weight[k] = at.weight;
        anyLast |= at.entry == kLastEntry;
        Ints first = at.entry;
        lowerTo(first, Ints{} + (kLastEntry - 1));
        storeOffsetLanes(group.offsets[k], first << (EntryFloats == 4 ? 2 : 0));
    });
    group.anyLast = anyLaneSet(anyLast);
    if (!group.anyLast) return;
    eachOfGroup<kGroupVectors>([&](int k) __attribute__((always_inline)) {
        group.last[k] = entries[k] == kLastEntry;
    });
}

// The two entries a vector's lanes read: each lane's entry and the one
// after it, from min(entry, 1022) on.
template <class Lanes> struct EntryPairs {
    typename Lanes::Floats first, second;
};

// The blend of each lane between the entries it read, p + (q - p) x w;
// where a lane of the group is at the last entry, that lane read (1022,
// 1023) and blends 1023 into itself (clamped) or into the first entry
// (repeating).
template <class Lanes, bool Repeat, bool AnyLast>
[[gnu::always_inline]] inline typename Lanes::Floats lerpEntries(const EntryPairs<Lanes>& read,
                                                                 const typename Lanes::Floats& firstEntry,
                                                                 const GroupPositions<Lanes>& group, int k) {
    using Floats = typename Lanes::Floats;
    if constexpr (!AnyLast) return read.first + (read.second - read.first) * group.weight[k];
    Floats entry = read.first, next = read.second;
    takeLanes(entry, group.last[k], read.second);
    if constexpr (Repeat) takeLanes(next, group.last[k], firstEntry);
    return entry + (next - entry) * group.weight[k];
}

template <class Lanes, bool Repeat, bool AnyLast, class Lookup>
[[gnu::always_inline]] inline void lookUpGroup(const GroupPositions<Lanes>& group, const Lookup& lookup, float* out) {
    eachOfGroup<kGroupVectors>([&](int k) __attribute__((always_inline)) {
        storeFloats<Lanes>(out + Lanes::kCount * k,
                           lerpEntries<Lanes, Repeat, AnyLast>(lookup(group, k), lookup.firstEntry, group, k));
    });
}

// A tile of `floats` floats (whole groups) through Lookup, whose
// operator()(group, k) reads the entry pairs of the group's vector k and
// whose firstEntry holds each lane's first entry.
template <class Lanes, bool Repeat, int EntryFloats, class Lookup>
[[gnu::always_inline]] inline void lookUpTile(const TileCursor& cursor, uint32_t floats, const FloatCurve& curve,
                                              const Lookup& lookup) {
    constexpr uint32_t kGroupFloats = Lanes::kCount * kGroupVectors;
    const auto scale = splatFloats<Lanes>(curve.scale), offset = splatFloats<Lanes>(curve.offset);
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    GroupPositions<Lanes> groups[2];
    findGroup<Lanes, Repeat, EntryFloats>(groups[0], in, scale, offset);
    for (uint32_t i = 0, current = 0; i < floats; i += kGroupFloats, current ^= 1) {
        if (i + kGroupFloats < floats)
            findGroup<Lanes, Repeat, EntryFloats>(groups[current ^ 1], in + i + kGroupFloats, scale, offset);
        if (groups[current].anyLast)
            lookUpGroup<Lanes, Repeat, true>(groups[current], lookup, out + i);
        else
            lookUpGroup<Lanes, Repeat, false>(groups[current], lookup, out + i);
    }
}

// --- the lookups of each width ---

// Entries e and e + 1 of lane 2p and the same of lane 2p + 1, from one
// pair of table offsets: an 8-byte read a lane.
[[gnu::always_inline]] inline __m128 entryPairsOf(const float* table, uint64_t offsets) {
    const __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + uint32_t(offsets))));
    return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(table + (offsets >> 32)));
}

// Grey, four pixels a vector: two lanes' pairs of entries a register; two
// shuffles part the entries from the next ones.
struct GreyLookup128 {
    const float* table;
    Lanes128::Floats firstEntry;

    [[gnu::always_inline]] EntryPairs<Lanes128> operator()(const GroupPositions<Lanes128>& group, int k) const {
        const __m128 low = entryPairsOf(table, group.offsetPair(k, 0));
        const __m128 high = entryPairsOf(table, group.offsetPair(k, 1));
        return {_mm_shuffle_ps(low, high, 0x88), _mm_shuffle_ps(low, high, 0xDD)};
    }
};

// Colour, one pixel a vector: lane c reads float c of its entry and of the
// next, four floats on.
struct ColourLookup128 {
    const float* table;
    Lanes128::Floats firstEntry;

    [[gnu::always_inline]] EntryPairs<Lanes128> operator()(const GroupPositions<Lanes128>& group, int k) const {
        const uint64_t low = group.offsetPair(k, 0), high = group.offsetPair(k, 1);
        const float* at[4] = {table + uint32_t(low), table + 1 + (low >> 32), table + 2 + uint32_t(high),
                              table + 3 + (high >> 32)};
        return {_mm_setr_ps(at[0][0], at[1][0], at[2][0], at[3][0]),
                _mm_setr_ps(at[0][4], at[1][4], at[2][4], at[3][4])};
    }
};

// Grey, eight pixels a vector: as four pixels, the pairs of lanes 0-3 in
// the low half and of lanes 4-7 in the high half.
struct GreyLookup256 {
    const float* table;
    Lanes256::Floats firstEntry;

    [[gnu::target("avx2")]] EntryPairs<Lanes256> operator()(const GroupPositions<Lanes256>& group, int k) const {
        __m128 pairs[4]; // entry, next of lanes 0 and 1; 2 and 3; 4 and 5; 6 and 7
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) pairs[p] = entryPairsOf(table, group.offsetPair(k, p));
        const __m256 low = _mm256_set_m128(pairs[2], pairs[0]), high = _mm256_set_m128(pairs[3], pairs[1]);
        return {_mm256_shuffle_ps(low, high, 0x88), _mm256_shuffle_ps(low, high, 0xDD)};
    }
};

// Float c of row c in the low half and float 4 + c of row c in the high
// half, for c = 0 .. 3: blends, which leave the shuffle port free.
[[gnu::target("avx2")]] inline __m256 diagonalOf(__m256 row0, __m256 row1, __m256 row2, __m256 row3) {
    return _mm256_blend_ps(_mm256_blend_ps(row0, row1, 0x22), _mm256_blend_ps(row2, row3, 0x88), 0xCC);
}

// Colour, two pixels a vector. Lane c of a pixel reads the four floats of
// its entry and of the next into one row; blending the pixel's four rows
// takes float c of each entry, and the two pixels' halves are regrouped
// into entries and next entries.
struct ColourLookup256 {
    const float* table;
    Lanes256::Floats firstEntry; // entry 0 in both halves

    [[gnu::target("avx2")]] EntryPairs<Lanes256> operator()(const GroupPositions<Lanes256>& group, int k) const {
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

// --- the tiles of each width ---

template <bool Repeat> void curvesL32FTileSse2(const TileCursor& cursor, const float* table, const FloatCurve& curve) {
    lookUpTile<Lanes128, Repeat, 1>(cursor, kTilePixels, curve,
                                    GreyLookup128{table, splatFloats<Lanes128>(table[0])});
}

template <bool Repeat>
void curvesRgba32FTileSse2(const TileCursor& cursor, const float* table, const FloatCurve& curve) {
    lookUpTile<Lanes128, Repeat, 4>(cursor, 4 * kTilePixels, curve,
                                    ColourLookup128{table, loadFloats<Lanes128>(table)});
}

// The first entry in every lane is splatFloats' sum written out: a function
// built for AVX2 takes no 256-bit value from a generic step's return
// (vector_lanes.h).
template <bool Repeat>
[[gnu::target("avx2")]] void curvesL32FTileAvx2(const TileCursor& cursor, const float* table,
                                                const FloatCurve& curve) {
    lookUpTile<Lanes256, Repeat, 1>(cursor, kTilePixels, curve, GreyLookup256{table, Lanes256::Floats{} + table[0]});
}

template <bool Repeat>
[[gnu::target("avx2")]] void curvesRgba32FTileAvx2(const TileCursor& cursor, const float* table,
                                                   const FloatCurve& curve) {
    const __m128 firstEntry = _mm_loadu_ps(table);
    lookUpTile<Lanes256, Repeat, 4>(cursor, 4 * kTilePixels, curve,
                                    ColourLookup256{table, _mm256_set_m128(firstEntry, firstEntry)});
}

template <bool Wide> void floatCurvesL32F(TileCursor* cursor) {
    if (!curveTile<float>(cursor, ImageFormat_L32F, kLookupTableEntries)) return;
    const float* table = curveTable<float>(*cursor->job, kLookupTableEntries);
    const FloatCurve curve(*cursor->job);
    static constexpr FloatCurveTile kTiles[2][2] = {{curvesL32FTileSse2<false>, curvesL32FTileSse2<true>},
                                                    {curvesL32FTileAvx2<false>, curvesL32FTileAvx2<true>}};
    kTiles[Wide ? 1 : 0][curve.repeat ? 1 : 0](*cursor, table, curve);
}

template <bool Wide> void floatCurvesRgba32F(TileCursor* cursor) {
    if (!curveTile<float>(cursor, ImageFormat_Rgba32F, 4 * kLookupTableEntries)) return;
    const float* table = curveTable<float>(*cursor->job, 4 * kLookupTableEntries);
    const FloatCurve curve(*cursor->job);
    static constexpr FloatCurveTile kTiles[2][2] = {{curvesRgba32FTileSse2<false>, curvesRgba32FTileSse2<true>},
                                                    {curvesRgba32FTileAvx2<false>, curvesRgba32FTileAvx2<true>}};
    kTiles[Wide ? 1 : 0][curve.repeat ? 1 : 0](*cursor, table, curve);
}

} // namespace

void curvesKernelL16(TileCursor* cursor) {
    if (!curveTile<int16_t>(cursor, ImageFormat_L16, kLookupTableEntries)) return;
    const int16_t* table = curveTable<int16_t>(*cursor->job, kLookupTableEntries);
    const uint8_t* in = cursor->inputTiles[0];
    uint8_t* out = cursor->outputTile;
    for (uint32_t i = 0; i < 2 * kTilePixels; i += 16) storeBytes(out + i, interpolateQ15(table, loadBytes(in + i)));
}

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
