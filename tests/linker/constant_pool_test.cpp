// Finalisation of the constant pool: order, sharing, reuse of vectors by
// pairs and scalars, and padding.
#include "linker/layout/constant_pool.h"

#include <gtest/gtest.h>

#include <bit>

namespace korvalith::testing {
namespace {

using korvalith::linker::ConstantEntry;
using korvalith::linker::ConstantPool;

uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

// The last two arguments go into the struct in reverse order, maxLanes before lanes, so keep to
// the parameter order when adding cases. Words that are not given stay zero. The copy has no
// bound, so a value may have four words at most. The offset starts as 0xFFFFFFFF, which is what an
// entry without a position still has after finalize.
ConstantEntry entry(std::initializer_list<uint32_t> value, uint32_t lanes, uint32_t maxLanes) {
    ConstantEntry e{{0, 0, 0, 0}, maxLanes, lanes, 0xFFFFFFFF};
    std::copy(value.begin(), value.end(), e.value);
    return e;
}

// Rounds up to a multiple of 16 words, which is 64 bytes: 12 words become 16, and an empty list
// stays empty.
std::vector<uint32_t> padded(std::vector<uint32_t> words) {
    words.resize((words.size() + 15) / 16 * 16, 0);
    return words;
}

TEST(ConstantPoolTest, VectorsAreSortedAndStoredOnce) {
    ConstantPool pool;
    pool.entries = {entry({5, 6, 7, 8}, 4, 4), entry({1, 2, 3, 4}, 4, 4), entry({5, 6, 7, 8}, 4, 4),
                    entry({1, 2, 9, 9}, 3, 3), entry({7, 7, 7, 7}, 0, 0)};
    pool.finalize();
    // The order is by words from the first on: (1, 2, 3, 4) comes before (1, 2, 9, 9) because the
    // third word decides.
    EXPECT_EQ(pool.words, padded({1, 2, 3, 4, 1, 2, 9, 9, 5, 6, 7, 8}));
    EXPECT_EQ(pool.entries[0].poolOffset, 8u);
    EXPECT_EQ(pool.entries[1].poolOffset, 0u);
    EXPECT_EQ(pool.entries[2].poolOffset, 8u);
    EXPECT_EQ(pool.entries[3].poolOffset, 4u) << "three lanes take a full vector";
    EXPECT_EQ(pool.entries[4].poolOffset, 0xFFFFFFFFu) << "no lanes, no position";
}

TEST(ConstantPoolTest, PairsAndScalarsReuseLeadingWordsOfVectors) {
    const uint32_t one = bits(1.0f), two = bits(2.0f), three = bits(3.0f), four = bits(4.0f);
    ConstantPool pool;
    pool.entries = {
        entry({one, two, three, four}, 4, 4),
        entry({one, two}, 2, 2), // reuses the vector
        entry({0, 0}, 2, 0), // any position: the first vector not below (0, 0)
        entry({two}, 1, 1), // equals the vector's second word: not reused
        entry({bits(9.0f), 1}, 2, 2), // past every vector: appended
        entry({bits(0.5f)}, 1, 1), // below the vector but different: appended
        entry({two}, 1, 1), // stored once
    };
    pool.finalize();
    EXPECT_EQ(pool.entries[1].poolOffset, 0u);
    EXPECT_EQ(pool.entries[2].poolOffset, 0u);
    EXPECT_EQ(pool.entries[4].poolOffset, 4u);
    // What cannot be reused follows the vectors, pairs first: the pair takes words 4 and 5, then
    // the scalars come sorted, 0.5 at 6 and 2.0 at 7.
    EXPECT_EQ(pool.entries[5].poolOffset, 6u);
    EXPECT_EQ(pool.entries[3].poolOffset, 7u);
    EXPECT_EQ(pool.entries[6].poolOffset, 7u);
    EXPECT_EQ(pool.words, padded({one, two, three, four, bits(9.0f), 1, bits(0.5f), two}));
}

TEST(ConstantPoolTest, PaddingToSixtyFourBytes) {
    struct PadCase {
        uint32_t vectors;
        size_t words;
    };
    // Five vectors are 20 words and grow to 32, four fill 16 words exactly and get no padding, and
    // none leaves the pool empty.
    for (const PadCase c : {PadCase{5, 32}, PadCase{4, 16}, PadCase{0, 0}}) {
        ConstantPool pool;
        // The first word differs for each vector, so none of them is merged with another and the
        // count stays as given.
        for (uint32_t i = 0; i < c.vectors; ++i) pool.entries.push_back(entry({i, 0, 0, 0}, 4, 4));
        pool.entries.push_back(entry({}, 0, 0));
        pool.finalize();
        EXPECT_EQ(pool.words.size(), c.words) << c.vectors << " vectors";
    }
}

} // namespace
} // namespace korvalith::testing
