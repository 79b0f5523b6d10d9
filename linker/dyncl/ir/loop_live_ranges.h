// What register allocation must know of a nest of loops before it walks
// into it: where each loop begins and ends, and how far
// each value must stay live once the back edges and the exits are taken
// into account. A straight-line walk alone would let a pass of a loop
// clobber a value the next pass or the code after the loop still needs.
//
// Loops: every value live across a LoopBegin is moved to a memory home
// before the loop, and every value a loop computes that is read after it
// has a home stored after each computation (LoopHomes).
#pragma once

#include "linker/dyncl/ir/compile_state.h"
#include "linker/dyncl/ir/emit_sequence.h"
#include "linker/dyncl/ir/ir_instruction.h"
#include "linker/dyncl/ir/slot_table.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvalith::linker::dyncl {

// Reads the nest of loops whose outermost LoopBegin is `begin`: appends
// its loops to `loops` and `loopsByBegin`, writes the allocation entry of
// every value in it, and extends the live ranges of the values it reads
// and computes (extendLiveRanges). Returns the outermost LoopEnd; throws
// std::logic_error when the loops do not nest.
uint32_t analyseLoopNest(const std::vector<IrInstruction>& code, uint32_t begin, RegisterAllocationTables& tables);

// Over the loops of one nest (from `firstLoop` to the end of `loops`):
// extends the values' `liveEnd`, fills `carriedBy` and appends to
// `extendedDeaths`.
void extendLiveRanges(const std::vector<IrInstruction>& code, RegisterAllocationTables& tables, uint32_t firstLoop);

// The memory homes that keep values across loop boundaries, for the CPU
// allocators: every value live across a LoopBegin goes to a home before
// the loop (a stack slot kept until the value dies, or its source), every
// value a loop computes that is read after it has a home that is stored
// after each computation and starts as zero, and after LoopEnd all of them
// are read from their homes, whichever exit left the loop. Also the
// eviction of a value from its register, which a home makes free.
class LoopHomes {
public:
    // Where an evicted value without a home goes: the lowest free location
    // (a stack slot once the registers are full), or always a stack slot.
    enum class Spill { LowestFreeLocation, StackSlot };

    LoopHomes(std::vector<IrInstruction>& code, SlotTable& table, std::vector<RegisterMove>& moves,
              RegisterAllocationTables& tables, uint32_t registerCount, Spill spill);

    // Forgets the tables of the function before; sizes them for this one.
    void startFunction();
    // What allocation learns as it reaches an instruction: its value's
    // entry and feature bits, and at an outermost LoopBegin the whole nest.
    void reach(uint32_t position) {
        const IrInstruction& instruction = code_[position];
        tables_.featureFlags |= featureFlagsOf(instruction);
        if (position < nestStop_) return; // the nest's analysis wrote the entry
        if (instruction.opcode == IrOp_LoopBegin) {
            nestStop_ = analyseLoopNest(code_, position, tables_) + 1;
            return;
        }
        if (instruction.opcode == IrOp_LoopEnd) throw std::logic_error("a loop ends that did not begin");
        tables_.values[position] = {instruction.lastUse, kNoValue, kNoValue, instruction.firstUse};
    }
    // Moves a value out of its register (to its home, nowhere, or a stack
    // slot); returns the register.
    uint32_t evictValue(uint32_t position, uint32_t value);
    // Frees the value's locations but `keep`.
    void releaseValue(uint32_t value, uint32_t keep);
    void enterLoop(uint32_t position);
    void storeHome(uint32_t position);
    void leaveLoop(uint32_t position);
    // Releases the values whose extended range ends at `position`.
    void releaseExtended(uint32_t position);

    // A whole allocation: clears the slot table and the moves, then walks
    // the instructions once, finding each nest of loops as it reaches it and
    // calling `allocate` for each instruction with the homes' steps around
    // it. Returns the slot table's high water.
    template <typename Allocate>
    uint32_t allocateAll(Allocate&& allocate) {
        table_.clear();
        moves_.clear();
        startFunction();
        for (uint32_t i = 0; i < code_.size(); ++i) {
            reach(i);
            IrInstruction& instruction = code_[i];
            instruction.flags &= ~IrFlag_NoCode;
            instruction.resultRegister = kNoValue;
            std::fill(std::begin(instruction.sourceRegister), std::end(instruction.sourceRegister), kNoValue);
            if (instruction.opcode == IrOp_LoopBegin) enterLoop(i);
            allocate(i);
            storeHome(i);
            if (instruction.opcode == IrOp_LoopEnd) leaveLoop(i);
            releaseExtended(i);
        }
        return table_.highWater();
    }

private:
    std::vector<IrInstruction>& code_;
    SlotTable& table_;
    std::vector<RegisterMove>& moves_;
    RegisterAllocationTables& tables_;
    uint32_t registerCount_;
    Spill spill_;
    size_t nextExtendedDeath_ = 0; // the first entry of `extendedDeaths` not yet released
    size_t nextLoopByBegin_ = 0; // the entry of `loopsByBegin` of the next LoopBegin
    uint32_t nestStop_ = 0; // the instruction after the last nest of loops found
};

} // namespace korvalith::linker::dyncl
