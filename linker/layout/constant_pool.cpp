/*
 * Places the link's constants by sorting entry indices, so the entries keep the positions code
 * refers to them by. finalize stores the distinct vectors first; placeNarrow then searches that
 * sorted run for pairs and scalars and appends what it cannot reuse. Both use scratch_ as their
 * index list and clear it before refilling.
 */
#include "linker/layout/constant_pool.h"

#include <algorithm>
#include <cstring>

namespace korvalith::linker {

namespace {

constexpr uint32_t kPoolWordMultiple = 16; // 64 bytes

bool isVector(const ConstantEntry& entry) { return entry.lanes == 3 || entry.lanes == 4; }

// Lexicographic order of the first `count` value words, as unsigned numbers.
bool wordsLess(const uint32_t* a, const uint32_t* b, uint32_t count) {
    return std::lexicographical_compare(a, a + count, b, b + count);
}

bool wordsEqual(const uint32_t* a, const uint32_t* b, uint32_t count) {
    return std::equal(a, a + count, b);
}

} // namespace

void ConstantPool::finalize() {
    words.clear();
    scratch_.clear();
    bool pairs = false, scalars = false;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        const ConstantEntry& entry = entries[i];
        if (isVector(entry)) scratch_.push_back(i);
        pairs = pairs || entry.lanes == 2;
        scalars = scalars || entry.lanes == 1;
    }

    // Equal vectors become neighbours, so comparing with the previous entry is enough to store
    // each once; placeNarrow's binary search also relies on this order.
    std::sort(scratch_.begin(), scratch_.end(),
              [&](uint32_t a, uint32_t b) { return wordsLess(entries[a].value, entries[b].value, 4); });
    const ConstantEntry* previous = nullptr;
    for (uint32_t index : scratch_) {
        ConstantEntry& entry = entries[index];
        if (previous == nullptr || !wordsEqual(previous->value, entry.value, 4))
            words.insert(words.end(), entry.value, entry.value + 4);
        // Also right for a duplicate: nothing was inserted, so the last four words are still its
        // value.
        entry.poolOffset = uint32_t(words.size()) - 4;
        previous = &entry;
    }
    // Taken before anything narrow is appended: appended pairs would break the four-word stride
    // and order of the search.
    const uint32_t vectorWords = uint32_t(words.size());
    if (pairs) placeNarrow(2, vectorWords);
    if (scalars) placeNarrow(1, vectorWords);
    // 20 words grow to (1 + 1) * 16 = 32; an empty pool stays empty.
    if (words.size() % kPoolWordMultiple != 0)
        words.resize((words.size() / kPoolWordMultiple + 1) * kPoolWordMultiple, 0);
}

// Entries of `lanes` words reuse the first stored vector whose leading words
// are not below theirs when its first maxLanes words match; the others are
// appended, distinct values once, in ascending order.
void ConstantPool::placeNarrow(uint32_t lanes, uint32_t vectorWords) {
    const uint32_t vectorCount = vectorWords / 4;
    scratch_.clear();
    for (uint32_t i = 0; i < entries.size(); ++i) {
        ConstantEntry& entry = entries[i];
        if (entry.lanes != lanes) continue;
        // With vectors (1,2,3,4) and (1,5,0,0) stored, the pair (1,5) ends at low 1; with maxLanes
        // 2 it matches there and gets offset 4.
        uint32_t low = 0, high = vectorCount;
        while (low < high) {
            const uint32_t middle = (low + high) / 2;
            if (wordsLess(&words[4 * middle], entry.value, lanes)) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        const uint32_t compared = std::min(entry.maxLanes, 4u);
        // When every vector is below the value, or none is stored, low equals vectorCount and the
        // entry is appended, even with maxLanes 0.
        if (low < vectorCount && wordsEqual(&words[4 * low], entry.value, compared)) {
            entry.poolOffset = 4 * low;
        } else {
            scratch_.push_back(i);
        }
    }
    std::sort(scratch_.begin(), scratch_.end(),
              [&](uint32_t a, uint32_t b) { return wordsLess(entries[a].value, entries[b].value, lanes); });
    const ConstantEntry* previous = nullptr;
    for (uint32_t index : scratch_) {
        ConstantEntry& entry = entries[index];
        if (previous == nullptr || !wordsEqual(previous->value, entry.value, lanes))
            words.insert(words.end(), entry.value, entry.value + lanes);
        entry.poolOffset = uint32_t(words.size()) - lanes;
        previous = &entry;
    }
}

} // namespace korvalith::linker
