// What register allocation must know of a function's loops before it
// walks the instructions: where each loop begins and ends, and how far
// each value must stay live once the back edges and the exits are taken
// into account. A straight-line walk alone would let a pass of a loop
// clobber a value the next pass or the code after the loop still needs.
//
// Loops: every value live across a LoopBegin is moved to a memory home
// before the loop, and every value a loop computes that is read after it
// has a home stored after each computation (LoopHomes).
#pragma once

#include "linker/dyncl/ir/compile_state.h"
#include "linker/dyncl/ir/ir_instruction.h"
#include "linker/dyncl/ir/slot_table.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace korvalith::linker::dyncl {

// Fills `loops` (innermost first, in order of their ends), `loopAtBegin`,
// `values` and `featureFlags`; throws std::logic_error for unbalanced loops.
void findAllocationLoops(const std::vector<IrInstruction>& code, RegisterAllocationTables& tables);

// Extends the values' `liveEnd` and fills `carriedBy` and `extendedDeaths`
// from the loops.
void extendLiveRanges(const std::vector<IrInstruction>& code, RegisterAllocationTables& tables);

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

    // Finds the loops and live ranges of the whole function; no homes yet.
    void analyse();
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

    // A whole allocation: clears the slot table and the moves, analyses the
    // loops, then walks the instructions, calling `allocate` for each with
    // the homes' steps around it. Returns the slot table's high water.
    template <typename Allocate>
    uint32_t allocateAll(Allocate&& allocate) {
        table_.clear();
        moves_.clear();
        analyse();
        for (uint32_t i = 0; i < code_.size(); ++i) {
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
};

} // namespace korvalith::linker::dyncl
