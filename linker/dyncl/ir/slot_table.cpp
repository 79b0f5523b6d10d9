/*
 * Hands out and takes back table entries, always the lowest free one, by keeping a hint below
 * which nothing is free. New entries are appended as free, so the caller must record an owner
 * before the next call. Freed entries at the end are trimmed, while the highest size is kept.
 */
#include "linker/dyncl/ir/slot_table.h"

#include "linker/dyncl/ir/ir_instruction.h"

#include <algorithm>

namespace korvalith::linker::dyncl {

void SlotTable::clear() {
    owners_.clear();
    freeHint_ = 0;
    highWater_ = 0;
}

void SlotTable::append() {
    owners_.push_back(kNoValue);
    highWater_ = std::max(highWater_, size());
}

void SlotTable::advanceHint() {
    while (freeHint_ < size() && owners_[freeHint_] != kNoValue) ++freeHint_;
}

uint32_t SlotTable::takeFreeSlot() {
    const uint32_t location = freeHint_++;
    if (location == size()) {
        append();
    } else {
        advanceHint();
    }
    return location;
}

uint32_t SlotTable::takeStackSlot() {
    while (size() < registerCount_) append();
    // The search starts at the register count, so the hint moves only when no register was free
    // and this slot was the lowest free entry.
    uint32_t location = registerCount_;
    while (location < size() && owners_[location] != kNoValue) ++location;
    if (location == size()) append();
    if (location == freeHint_) {
        ++freeHint_;
        advanceHint();
    }
    return location;
}

// With entry 1 free and 2 the last, releasing 2 trims both and leaves the hint at 1.
void SlotTable::release(uint32_t location) {
    owners_.at(location) = kNoValue;
    freeHint_ = std::min(freeHint_, location);
    if (location + 1 != size()) return;
    while (!owners_.empty() && owners_.back() == kNoValue) owners_.pop_back();
    freeHint_ = std::min(freeHint_, size());
}

uint32_t SlotTable::freeRegisters() const {
    uint32_t free = 0;
    const uint32_t end = std::min(registerCount_, size());
    for (uint32_t r = freeHint_; r < end; ++r)
        if (owners_[r] == kNoValue) ++free;
    if (size() < registerCount_) free += registerCount_ - size();
    return free;
}

} // namespace korvalith::linker::dyncl
