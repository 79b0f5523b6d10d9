/*
 * Translates the register allocator's decisions into forms an emitter can handle: the feature bits
 * an instruction needs, and ordinary instructions standing for copies, spills and reloads. Those
 * synthetic instructions name their locations directly in the register fields and leave `src`
 * empty, so they take no part in the use chains.
 */
#include "linker/dyncl/ir/emit_sequence.h"

#include "linker/dyncl/ir/compiler_base.h"

#include <algorithm>

namespace korvalith::linker::dyncl {

uint32_t featureFlagsOf(const IrInstruction& instruction) {
    uint32_t flags = 0;
    if (instruction.opcode == IrOp_Load || instruction.opcode == IrOp_Store) {
        const uint32_t operandClass = instruction.operandClass();
        if (operandClass == IrOperandClass_BinaryConstant) flags |= FeatureFlag_BinaryConstants;
        // Relies on the enum keeping all value block classes between these two.
        if (operandClass >= IrOperandClass_Parameter && operandClass <= IrOperandClass_GlobalVariable)
            flags |= FeatureFlag_ValueBlock;
    }
    if (instruction.opcode == IrOp_SelectImage) flags |= FeatureFlag_ValueBlock | FeatureFlag_SampleNearestWrap;
    if (instruction.opcode == IrOp_LoopBegin) flags |= FeatureFlag_Loop;
    return flags;
}

namespace {

IrInstruction emptyInstruction(uint32_t opcode, uint32_t lanes) {
    IrInstruction instruction{};
    instruction.opcode = opcode;
    instruction.lanes = lanes;
    // Zero would be a valid value index and register, so unused fields need kNoValue.
    std::fill(std::begin(instruction.src), std::end(instruction.src), kNoValue);
    std::fill(std::begin(instruction.sourceRegister), std::end(instruction.sourceRegister), kNoValue);
    instruction.resultRegister = kNoValue;
    return instruction;
}

} // namespace

IrInstruction moveInstruction(const RegisterMove& move, const std::vector<IrInstruction>& code,
                              uint32_t registerCount) {
    const uint32_t lanes = move.value == kNoValue ? 4 : code.at(move.value).lanes;
    if (move.from == kNoValue) {
        if (move.value == kNoValue) {
            IrInstruction zero = emptyInstruction(IrOp_Zero, 4);
            zero.resultRegister = move.to;
            return zero;
        }
        const IrInstruction& own = code.at(move.value);
        // These opcodes are rebuilt from opcode, immediate and flags alone; anything else would
        // need sources that may no longer be in a register.
        if (own.opcode != IrOp_Load && own.opcode != IrOp_Zero && own.opcode != IrOp_AllOnes)
            throw std::logic_error("a value is reloaded that cannot be computed again");
        IrInstruction again = emptyInstruction(own.opcode, lanes);
        again.immediate = own.immediate;
        // The copy must not inherit the mark that the original emits no code.
        again.flags = own.flags & ~IrFlag_NoCode;
        again.resultRegister = move.to;
        return again;
    }
    // With 16 registers, location 18 is spill slot 2. This test comes before the one on `to`, so a
    // move out of a stack slot must name a register as its target.
    if (move.from >= registerCount) {
        IrInstruction load = emptyInstruction(IrOp_Load, lanes);
        load.flags = IrOperandClass_Spill;
        load.immediate = move.from - registerCount;
        load.resultRegister = move.to;
        return load;
    }
    if (move.to >= registerCount) {
        IrInstruction store = emptyInstruction(IrOp_Store, lanes);
        store.flags = IrOperandClass_Spill;
        store.immediate = move.to - registerCount;
        // A store produces no value, so resultRegister stays kNoValue.
        store.sourceRegister[0] = move.from;
        return store;
    }
    IrInstruction copy = emptyInstruction(IrOp_Move, lanes);
    copy.sourceRegister[0] = move.from;
    copy.resultRegister = move.to;
    return copy;
}


} // namespace korvalith::linker::dyncl
