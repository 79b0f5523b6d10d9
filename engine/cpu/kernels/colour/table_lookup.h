// SSE2 steps of the table lookups: where four values fall in a 1024-entry
// table (entry, next entry, weight), clamped or repeating, and the 15-bit
// index forms of the integer lookups.
#pragma once

#include "engine/cpu/kernels/colour/lookup_kernels.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <cstdint>

namespace korvalith::engine {

// floor of four floats, exact for every value: below 2^23 in magnitude
// through truncation (one less where that rounded up), above it the value
// itself (already whole), NaN and infinities unchanged.
inline __m128 floorFloat(__m128 value) {
    const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(value));
    const __m128 floored = _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, value), _mm_set1_ps(1.0f)));
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), value);
    return sse2::selectBits(_mm_cmplt_ps(magnitude, _mm_set1_ps(8388608.0f)), floored, value);
}

// Entry, next entry and the weight of the next one, for four lanes.
struct TablePositions {
    __m128i entry;
    __m128i next;
    __m128 weight;
};

// a = x x 1023 clamped to 0..1023 (NaN to 0); entry trunc(a), next one
// further but at most 1023.
inline TablePositions clampedTablePositions(__m128 x) {
    const __m128 last = _mm_set1_ps(1023.0f);
    const __m128 a = _mm_min_ps(_mm_max_ps(_mm_mul_ps(x, last), _mm_setzero_ps()), last);
    const __m128i entry = _mm_cvttps_epi32(a);
    // cmpeq gives -1 where the entry is the last: next stays there.
    const __m128i next =
        _mm_add_epi32(_mm_add_epi32(entry, _mm_set1_epi32(1)), _mm_cmpeq_epi32(entry, _mm_set1_epi32(1023)));
    return {entry, next, _mm_sub_ps(a, _mm_cvtepi32_ps(entry))};
}

// A repeating sampler of 1024 texels: c = x x scale + offset, d = (c -
// floor(c)) x 1024 - 0.5, plus 1024 when negative; the last texel blends
// into the first. A NaN or infinite c leaves d NaN: entry 0 with a NaN
// weight.
inline TablePositions repeatingTablePositions(__m128 x, __m128 scale, __m128 offset) {
    const __m128 c = _mm_add_ps(_mm_mul_ps(x, scale), offset);
    __m128 d = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(c, floorFloat(c)), _mm_set1_ps(1024.0f)), _mm_set1_ps(0.5f));
    d = _mm_add_ps(d, _mm_and_ps(_mm_cmplt_ps(d, _mm_setzero_ps()), _mm_set1_ps(1024.0f)));
    const __m128i mask = _mm_set1_epi32(1023);
    const __m128i entry = _mm_and_si128(_mm_cvttps_epi32(d), mask);
    const __m128i next = _mm_and_si128(_mm_add_epi32(entry, _mm_set1_epi32(1)), mask);
    return {entry, next, _mm_sub_ps(d, _mm_cvtepi32_ps(entry))};
}

template <bool Repeat> inline TablePositions tablePositionsOf(__m128 x, __m128 scale, __m128 offset) {
    return Repeat ? repeatingTablePositions(x, scale, offset) : clampedTablePositions(x);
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

// table[index] and table[index + Step] of four lanes, from one index each.
template <uint32_t Step> struct GatheredPair {
    __m128 at, after;
    GatheredPair(const float* table, __m128i indexes) {
        const LaneIndexes lanes(indexes);
        const float *p0 = table + lanes.lane[0], *p1 = table + lanes.lane[1];
        const float *p2 = table + lanes.lane[2], *p3 = table + lanes.lane[3];
        at = _mm_setr_ps(*p0, *p1, *p2, *p3);
        after = _mm_setr_ps(p0[Step], p1[Step], p2[Step], p3[Step]);
    }
};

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
