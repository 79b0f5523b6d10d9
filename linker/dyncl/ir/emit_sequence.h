// What every machine-code emitter receives from register allocation: the
// feature bits its prologue acts on, and the instructions in the order
// they run, with the moves allocation placed before an instruction turned
// into synthetic instructions ahead of it.
#pragma once

#include "linker/dyncl/ir/compile_state.h"
#include "linker/dyncl/ir/ir_instruction.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace korvalith::linker::dyncl {

// The feature bits the prologue acts on, as one instruction needs them:
// binary constants need the pool base, value-block operands its base, image
// selection the record table and the scratch register, loops the scratch
// register. The function's are gathered by the allocation walk.
uint32_t featureFlagsOf(const IrInstruction& instruction);

// A move as the instruction that performs it: the value's own instruction
// again (a reload from its source, or zero for a loop home), a stack-slot
// load or store of the value's lanes, or a register copy.
IrInstruction moveInstruction(const RegisterMove& move, const std::vector<IrInstruction>& code,
                              uint32_t registerCount);

// Calls `emitOne` for every move and every instruction that produces code,
// in the order they run.
template <typename Emit>
void emitInOrder(const std::vector<IrInstruction>& code, const std::vector<RegisterMove>& moves,
                 uint32_t registerCount, Emit&& emitOne) {
    size_t next = 0;
    for (uint32_t i = 0; i < code.size(); ++i) {
        for (; next < moves.size() && moves[next].beforeInstruction == i; ++next)
            emitOne(moveInstruction(moves[next], code, registerCount));
        if (!(code[i].flags & IrFlag_NoCode)) emitOne(code[i]);
    }
    if (next != moves.size()) throw std::logic_error("a move lies after the function's last instruction");
}

} // namespace korvalith::linker::dyncl
