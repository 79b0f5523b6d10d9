// The SSE compiler's emit step: register allocation over the finished
// instruction list, then the emitter, which receives before each
// instruction the moves allocation placed there (as synthetic
// instructions) and then the instruction itself unless it produces no
// code.
#include "linker/layout/binary_writer.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/x86/sse_emitter.h"
#include "linker/dyncl/x86/sse_register_allocator.h"

#include <algorithm>
#include <stdexcept>

namespace korvalith::linker::dyncl {

namespace {

// The feature bits the prologue acts on, as the instructions need them:
// binary constants need the pool base, value-block operands its base, image
// selection the record table and the scratch register, loops the scratch
// register.
uint32_t requiredFeatureFlags(const std::vector<IrInstruction>& code) {
    uint32_t flags = 0;
    for (const IrInstruction& instruction : code) {
        if (instruction.opcode == IrOp_Load || instruction.opcode == IrOp_Store) {
            const uint32_t operandClass = instruction.operandClass();
            if (operandClass == IrOperandClass_BinaryConstant) flags |= FeatureFlag_BinaryConstants;
            if (operandClass >= IrOperandClass_Parameter && operandClass <= IrOperandClass_GlobalVariable)
                flags |= FeatureFlag_ValueBlock;
        }
        if (instruction.opcode == IrOp_SelectImage) flags |= FeatureFlag_ValueBlock | FeatureFlag_SampleNearestWrap;
        if (instruction.opcode == IrOp_LoopBegin) flags |= FeatureFlag_Loop;
    }
    return flags;
}

IrInstruction emptyInstruction(uint32_t opcode, uint32_t lanes) {
    IrInstruction instruction{};
    instruction.opcode = opcode;
    instruction.lanes = lanes;
    std::fill(std::begin(instruction.src), std::end(instruction.src), kNoValue);
    std::fill(std::begin(instruction.sourceRegister), std::end(instruction.sourceRegister), kNoValue);
    instruction.resultRegister = kNoValue;
    return instruction;
}

// A move as the instruction that performs it: the value's own instruction
// again (a reload from its source, or zero for a loop home), a stack-slot
// load or store of the value's lanes, or a register copy.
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
        if (own.opcode != IrOp_Load && own.opcode != IrOp_Zero && own.opcode != IrOp_AllOnes)
            throw std::logic_error("a value is reloaded that cannot be computed again");
        IrInstruction again = emptyInstruction(own.opcode, lanes);
        again.immediate = own.immediate;
        again.flags = own.flags & ~IrFlag_NoCode;
        again.resultRegister = move.to;
        return again;
    }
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
        store.sourceRegister[0] = move.from;
        return store;
    }
    IrInstruction copy = emptyInstruction(IrOp_Move, lanes);
    copy.sourceRegister[0] = move.from;
    copy.resultRegister = move.to;
    return copy;
}

} // namespace

void GraphCompiler::emitSse(korvalith::linker::BinaryWriter& out) {
    std::vector<IrInstruction>& code = state_.instructions;
    info_.featureFlags |= requiredFeatureFlags(code);
    SseRegisterAllocator allocator(code, state_.constants(), registerCount_, state_.registerOwners, state_.moves,
                                   state_.allocationTables);
    info_.slotCount = std::max(info_.slotCount, allocator.run());
    SseEmitter emitter(target_, out, code, info_, 4 * lanes_);
    const std::vector<RegisterMove>& moves = state_.moves;
    size_t next = 0;
    for (uint32_t i = 0; i < code.size(); ++i) {
        for (; next < moves.size() && moves[next].beforeInstruction == i; ++next)
            emitter.emitInstruction(moveInstruction(moves[next], code, registerCount_));
        if (!(code[i].flags & IrFlag_NoCode)) emitter.emitInstruction(code[i]);
    }
    if (next != moves.size()) throw std::logic_error("a move lies after the function's last instruction");
    emitter.finish();
}

} // namespace korvalith::linker::dyncl
