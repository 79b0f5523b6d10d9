// The location table of register allocation: one entry per location, the
// registers first and stack slots from the register count up; an entry
// holds the instruction index of the value there, kNoValue when free. The
// lowest entries are handed out first, so the table, whose highest size
// sizes the function's stack frame, stays short.
#pragma once

#include "linker/dyncl/ir/ir_instruction.h"

#include <cstdint>
#include <vector>

namespace korvalith::linker::dyncl {

class SlotTable {
public:
    SlotTable(std::vector<uint32_t>& owners, uint32_t registerCount) : owners_(owners), registerCount_(registerCount) {}

    // Empties the table and forgets its highest size.
    void clear();
    // The lowest free location (a register while one is free); the caller
    // writes its entry.
    uint32_t takeFreeSlot();
    // The lowest free stack slot, whatever registers are free.
    uint32_t takeStackSlot();
    void release(uint32_t location);

    uint32_t owner(uint32_t location) const { return location < size() ? owners_[location] : kNoValue; }
    void setOwner(uint32_t location, uint32_t value) { owners_.at(location) = value; }
    // Free registers: table entries at or above the free hint and below the
    // register count, and every register beyond the table's end.
    uint32_t freeRegisters() const;
    bool registerFree() const { return freeHint_ < registerCount_; }
    uint32_t size() const { return uint32_t(owners_.size()); }
    uint32_t registerCount() const { return registerCount_; }
    // The highest size the table reached: registers plus stack slots used.
    uint32_t highWater() const { return highWater_; }

private:
    void append();
    void advanceHint();

    std::vector<uint32_t>& owners_;
    uint32_t registerCount_;
    uint32_t freeHint_ = 0; // no entry below it is free
    uint32_t highWater_ = 0;
};

} // namespace korvalith::linker::dyncl
