// Register allocation of the SSE backend: one pass over a function's
// instructions in order gives every value a vector register, a 16-byte
// stack slot, or no location when it is read again from its source
// (constants, parameters, inputs, engine constants); records each
// instruction's operand and result locations; marks the instructions that
// produce no code; and lists the copies, spills and reloads the emitter
// performs before given instructions. It honours the two-address form of
// SSE, takes operands from memory where an instruction accepts them, swaps
// the operands of commutative instructions to reuse a dying register, and
// evicts the value read furthest in the future.
//
// Loops: the straight-line pass alone would let a pass of a loop clobber
// values the next pass or the code after the loop still needs. So every
// value live across a LoopBegin is moved to a memory home before the loop
// (a stack slot kept until the value dies, or its source), and every value
// a loop computes that is read after it has a home that is stored after
// each computation and starts as zero; after LoopEnd all of them are read
// from their homes, whichever exit left the loop.
#pragma once

#include "linker/layout/constant_pool.h"
#include "linker/dyncl/ir/compile_state.h"
#include "linker/dyncl/ir/ir_instruction.h"
#include "linker/dyncl/ir/loop_live_ranges.h"
#include "linker/dyncl/ir/slot_table.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvalith::linker::dyncl {

// Whether an SSE opcode's packed single-precision form has a scalar twin
// that reads a single 4-byte value from memory.
bool sseHasScalarTwin(uint32_t opcode);

class SseRegisterAllocator {
public:
    SseRegisterAllocator(std::vector<IrInstruction>& code, std::vector<ConstantEntry>& constants,
                         uint32_t registerCount, std::vector<uint32_t>& owners, std::vector<RegisterMove>& moves,
                         RegisterAllocationTables& tables);

    // Allocates the whole function; returns the number of locations used
    // (registers plus stack slots).
    uint32_t run();

private:
    struct Operand {
        uint32_t value = kNoValue;
        uint32_t state = 0; // OperandState bits
        uint32_t nextUse = kNoValue;
    };

    bool dies(const IrInstruction& instruction, uint32_t k, uint32_t position) const;

    // One instruction.
    void allocate(uint32_t position);
    bool foldLoad(IrInstruction& instruction);
    Operand describe(const IrInstruction& instruction, uint32_t k, uint32_t position, uint32_t traits) const;
    bool memoryHome(const IrInstruction& value, uint32_t opcode) const;
    void chooseOperandOrder(IrInstruction& instruction, Operand (&operands)[2], uint32_t traits, bool same,
                            bool& swappable);
    uint32_t countNeed(Operand (&operands)[2], uint32_t traits, bool same);
    void chooseVictims(uint32_t need, const Operand (&operands)[2]);
    uint32_t nearestVictimUse() const;
    void dropNearestVictim();
    void tradeForMemory(IrInstruction& instruction, Operand (&operands)[2], uint32_t traits, bool same,
                        bool& swappable, uint32_t& need);
    void shareResult(IrInstruction& instruction, Operand (&operands)[2], uint32_t traits, bool same, bool swappable,
                     uint32_t need);
    void placeOperands(IrInstruction& instruction, Operand (&operands)[2], uint32_t position, bool same);
    void placeResult(IrInstruction& instruction, Operand (&operands)[2], uint32_t position, uint32_t traits);
    void retireOperands(IrInstruction& instruction, Operand (&operands)[2], uint32_t position, bool same);
    uint32_t allocateRegister(uint32_t position);
    void markPackedConstant(const IrInstruction& load, uint32_t opcode);
    void swapOperands(IrInstruction& instruction, Operand (&operands)[2]);

    std::vector<IrInstruction>& code_;
    std::vector<ConstantEntry>& constants_;
    const uint32_t* traits_;
    uint32_t registerCount_;
    SlotTable table_;
    std::vector<RegisterMove>& moves_;
    LoopHomes homes_;
    std::vector<uint32_t> victims_; // registers, furthest next use first
    // (next use, register) of every register an instruction may take.
    std::vector<std::pair<uint32_t, uint32_t>> candidates_;
    uint32_t victimCursor_ = 0;

    std::vector<RegisterAllocationTables::Value>& values_; // as RegisterAllocationTables describes them
};

} // namespace korvalith::linker::dyncl
