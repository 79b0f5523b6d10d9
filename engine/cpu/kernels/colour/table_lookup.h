// Steps of the table lookups: where floats fall in a 1024-entry table
// (entry and weight of the next entry), clamped or repeating, written once
// over FloatLanes (vector_lanes.h) for the SSE2 kernels and their 256-bit
// forms; the SSE2 gathers of the gradient maps; and the 15-bit index forms
// of the integer lookups.
#pragma once

#include "engine/cpu/kernels/colour/lookup_kernels.h"
#include "engine/cpu/kernels/colour/vector_lanes.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <cstdint>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvalith::engine {

// floor of each lane, exact for every value: below 2^23 in magnitude
// through truncation (one less where that rounded up), above it the value
// itself (already whole), NaN and infinities unchanged.
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Floats floorFloats(const typename Lanes::Floats& value) {
    using Floats = typename Lanes::Floats;
    using Ints = typename Lanes::Ints;
    const Floats truncated = floatsOfInts<Lanes>(truncateFloats<Lanes>(value));
    const Floats floored = truncated - Floats((truncated > value) & Ints(splatFloats<Lanes>(1.0f)));
    const Floats magnitude = Floats(Ints(value) & 0x7FFFFFFF);
    const Ints whole = magnitude < 8388608.0f;
    return Floats((Ints(floored) & whole) | (Ints(value) & ~whole));
}

// A lane's entry and the weight of the entry after it.
template <class Lanes> struct LanePositions {
    typename Lanes::Ints entry;
    typename Lanes::Floats weight;
};

// Clamped: a = x x 1023 clamped to 0..1023 (NaN to 0); entry trunc(a).
// Repeating (a sampler of 1024 texels): c = x x scale + offset, d = (c -
// floor(c)) x 1024 - 0.5, plus 1024 when negative, entry trunc(d) modulo
// 1024; a NaN or infinite c leaves d NaN: entry 0 with a NaN weight.
template <class Lanes, bool Repeat>
[[gnu::always_inline]] inline LanePositions<Lanes> lanePositionsOf(const typename Lanes::Floats& x,
                                                                    const typename Lanes::Floats& scale,
                                                                    const typename Lanes::Floats& offset) {
    using Floats = typename Lanes::Floats;
    using Ints = typename Lanes::Ints;
    if constexpr (Repeat) {
        const Floats c = x * scale + offset;
        Floats d = (c - floorFloats<Lanes>(c)) * 1024.0f - 0.5f;
        // Elsewhere the sum adds +0, which turns a -0 into +0.
        d = d + Floats((d < 0.0f) & Ints(splatFloats<Lanes>(1024.0f)));
        const Ints entry = truncateFloats<Lanes>(d) & int32_t(kLookupTableEntries - 1);
        return {entry, d - floatsOfInts<Lanes>(entry)};
    } else {
        const Floats last = splatFloats<Lanes>(1023.0f);
        Floats a = x * last;
        raiseTo(a, Floats{});
        lowerTo(a, last);
        const Ints entry = truncateFloats<Lanes>(a);
        return {entry, a - floatsOfInts<Lanes>(entry)};
    }
}

// The entry after each lane's: the next one, but for the last entry, whose
// next is itself (clamped) or the first (repeating).
template <class Lanes, bool Repeat>
[[gnu::always_inline]] inline typename Lanes::Ints nextEntries(const typename Lanes::Ints& entry) {
    constexpr int32_t kLast = int32_t(kLookupTableEntries - 1);
    // The comparison gives -1 where the entry is the last: it stays there.
    if constexpr (Repeat) return (entry + 1) & kLast;
    else return entry + 1 + (entry == kLast);
}

// Entry, next entry and the weight of the next one, for four lanes.
struct TablePositions {
    __m128i entry;
    __m128i next;
    __m128 weight;
};

template <bool Repeat> inline TablePositions tablePositionsOf(__m128 x, __m128 scale, __m128 offset) {
    const LanePositions<Lanes128> at = lanePositionsOf<Lanes128, Repeat>(x, scale, offset);
    return {__m128i(at.entry), __m128i(nextEntries<Lanes128, Repeat>(at.entry)), at.weight};
}

// The four 32-bit lanes of an index vector; indexes are never negative,
// and unsigned lanes address a table without sign extension.
struct LaneIndexes {
    alignas(16) uint32_t lane[4];
    explicit LaneIndexes(__m128i indexes) { _mm_store_si128(reinterpret_cast<__m128i*>(lane), indexes); }
};

// table[index] of four lanes.
inline __m128 gatherFloats(const float* table, __m128i indexes) {
    const LaneIndexes at(indexes);
    return _mm_setr_ps(table[at.lane[0]], table[at.lane[1]], table[at.lane[2]], table[at.lane[3]]);
}

// Lanes whose entry is the table's last: their next entry is not the one
// after it (clamped: itself, repeating: the first).
inline bool anyLastEntry(__m128i entry) {
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(entry, _mm_set1_epi32(kLookupTableEntries - 1)))) != 0;
}

// A one-float table's lerp of four lanes between entry and next entry.
// Where no lane is at the last entry, each lane's two entries are
// neighbours and come from one 8-byte load.
inline __m128 lerpTableFloats(const float* table, const TablePositions& at) {
    if (anyLastEntry(at.entry))
        return sse2::lerpFloat(gatherFloats(table, at.entry), gatherFloats(table, at.next), at.weight);
    const LaneIndexes lanes(at.entry);
    const auto pairAt = [table](uint32_t index) {
        return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + index)));
    };
    const __m128 low = _mm_unpacklo_ps(pairAt(lanes.lane[0]), pairAt(lanes.lane[1]));  // a0 a1 b0 b1
    const __m128 high = _mm_unpacklo_ps(pairAt(lanes.lane[2]), pairAt(lanes.lane[3])); // a2 a3 b2 b3
    return sse2::lerpFloat(_mm_movelh_ps(low, high), _mm_movehl_ps(high, low), at.weight);
}

// Eight 15-bit inputs limited to 0x7FFF and shifted right: the indexes of
// a lookup, 16 bits a lane.
template <int Shift> inline __m128i q15Indexes(__m128i values) { return _mm_srli_epi16(sse2::clampQ15(values), Shift); }

} // namespace korvalith::engine

#pragma GCC diagnostic pop
