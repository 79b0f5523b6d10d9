// Register allocation of the NEON backend: one pass over a function's
// instructions in order gives every value one of the 32 vector registers,
// a 16-byte stack slot, or no location when it can be read again from its
// source; records each instruction's operand and result locations; marks
// the loads nothing reads; and lists the copies, spills and reloads the
// emitter performs before given instructions. NEON has no memory operands:
// every operand is in a register when its instruction runs. When all 32
// are taken, the value read furthest in the future leaves its register.
//
// Three encodings read their operands after they have started writing the
// result, so the result must not share those operands' registers: Select
// (BSL overwrites d before it has read b and c), the Swizzles that are a
// DUP then an INS (immediates 1, 2, 3 and 64), and ShiftLeftVariable (the
// broadcast count is formed in d before the shift reads a).
//
// Loops are handled as the SSE allocator handles them, by LoopHomes.
#pragma once

#include "linker/dyncl/ir/compile_state.h"
#include "linker/dyncl/ir/ir_instruction.h"
#include "linker/dyncl/ir/loop_live_ranges.h"
#include "linker/dyncl/ir/slot_table.h"

#include <cstdint>
#include <vector>

namespace korvalith::linker::dyncl {

inline constexpr uint32_t kNeonRegisterCount = 32;

// Whether the result of the instruction must not be formed in the register
// of operand k.
bool neonResultAvoidsOperand(const IrInstruction& instruction, uint32_t k);

class NeonRegisterAllocator {
public:
    // Fewer registers than 32 only to test eviction under pressure.
    NeonRegisterAllocator(std::vector<IrInstruction>& code, std::vector<uint32_t>& owners,
                          std::vector<RegisterMove>& moves, RegisterAllocationTables& tables,
                          uint32_t registerCount = kNeonRegisterCount);

    // Allocates the whole function; returns the number of locations used
    // (registers plus stack slots).
    uint32_t run();

private:

    void allocate(uint32_t position);
    bool dies(const IrInstruction& instruction, uint32_t k, uint32_t position) const;
    bool isOperand(const IrInstruction& instruction, uint32_t value) const;
    void loadOperands(IrInstruction& instruction, uint32_t position);
    void placeResult(IrInstruction& instruction, uint32_t position);
    void retireOperands(IrInstruction& instruction, uint32_t position);
    uint32_t takeRegister(const IrInstruction& instruction, uint32_t position, uint32_t avoidMask);

    std::vector<IrInstruction>& code_;
    const uint32_t* traits_;
    uint32_t registerCount_;
    SlotTable table_;
    std::vector<RegisterMove>& moves_;
    RegisterAllocationTables& tables_;
    LoopHomes homes_;
};

} // namespace korvalith::linker::dyncl
