// Endpoint pairs of single-colour blocks. The entry for a channel value v
// is, among all code pairs c0 >= c1, the one whose two-thirds colour
// floor((2 E(c0) + E(c1) + 1) / 3) lies nearest v (E the code's 8-bit
// expansion by bit replication); ties go to the smaller c0 - c1, then to
// the smaller c0. Computed at compile time from that rule.
#include "engine/cpu/block_codec/block_codec.h"

#include <array>

namespace korvalith::engine {

namespace {

template <uint32_t Bits> constexpr uint32_t expandCode(uint32_t code) {
    return (code << (8 - Bits)) | (code >> (2 * Bits - 8));
}

struct Pair {
    uint32_t c0 = 0, c1 = 0;
    bool found = false;
};

constexpr bool preferred(const Pair& candidate, const Pair& best) {
    if (!best.found) return true;
    const uint32_t spread = candidate.c0 - candidate.c1, bestSpread = best.c0 - best.c1;
    return spread < bestSpread || (spread == bestSpread && candidate.c0 < best.c0);
}

// First the preferred pair for each two-thirds colour t, then for each v
// the preferred pair among the colours nearest v.
template <uint32_t Bits> constexpr std::array<uint32_t, 256> makeSolidColorTable() {
    std::array<Pair, 256> byThird{};
    for (uint32_t c0 = 0; c0 < (1u << Bits); ++c0) {
        for (uint32_t c1 = 0; c1 <= c0; ++c1) {
            const uint32_t third = (2 * expandCode<Bits>(c0) + expandCode<Bits>(c1) + 1) / 3;
            const Pair candidate{c0, c1, true};
            if (preferred(candidate, byThird[third])) byThird[third] = candidate;
        }
    }
    std::array<uint32_t, 256> table{};
    for (int32_t v = 0; v < 256; ++v) {
        Pair best{};
        for (int32_t error = 0; !best.found; ++error) {
            for (const int32_t third : {v - error, v + error}) {
                if (third >= 0 && third < 256 && byThird[third].found && preferred(byThird[third], best))
                    best = byThird[third];
            }
        }
        table[v] = best.c0 | best.c1 << 16;
    }
    return table;
}

} // namespace

// Constant-initialised: read-only data, no start-up code.
constinit const std::array<uint32_t, 256> solidColorEndpoints5 = makeSolidColorTable<5>();
constinit const std::array<uint32_t, 256> solidColorEndpoints6 = makeSolidColorTable<6>();

} // namespace korvalith::engine
