// The engine binary's BinaryConstantPool: the literal constants generated
// code reads, collected as one entry per constant use during the link and
// finalised once by the layout. Equal values are stored once, scalars and
// pairs reuse the leading words of stored vectors where they can, and the
// pool is padded to a multiple of 64 bytes. Code refers to an entry by its
// index; the layout turns indices into pool offsets through fix-ups.
#pragma once

#include <cstdint>
#include <vector>

namespace korvalith::linker {

struct ConstantEntry {
    uint32_t value[4]; // the constant's four 32-bit lanes
    // Leading lanes whose value matters when a stored position is reused
    // (0: any position will do).
    uint32_t maxLanes;
    // Lanes the pool must hold: 0 none (no pool position), 1 a scalar, 2 a
    // pair, 3 or 4 a 16-byte vector.
    uint32_t lanes;
    uint32_t poolOffset; // after finalisation: word offset of the value in the pool
};
static_assert(sizeof(ConstantEntry) == 28);

class ConstantPool {
public:
    // Index-addressed over the whole link.
    std::vector<ConstantEntry> entries;
    // The pool's words after finalize(): the BinaryConstantPool verbatim.
    std::vector<uint32_t> words;

    // Lays out the pool and gives every entry with 1 to 4 lanes its
    // poolOffset: first the distinct vectors in ascending order of their
    // four words (unsigned), then the pairs and then the scalars that found
    // no stored vector to reuse, each group ascending, then zero words to a
    // multiple of 16 words. Runs once per link.
    void finalize();

private:
    void placeNarrow(uint32_t lanes, uint32_t vectorWords);

    std::vector<uint32_t> scratch_;
};

} // namespace korvalith::linker
