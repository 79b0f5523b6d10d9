// The last step of the SSE compiler: the machine code of one function,
// appended to the linker's NativeCodeBlock writer. Construction writes the
// prologue (frame, saved registers, the constant, value-block and image
// record bases), each emitInstruction one instruction of the intermediate
// form at the locations register allocation gave it, and finish() the
// epilogue and RET. Displacements only the layout knows (binary constants,
// input and variable slots) are placeholders with fix-ups.
//
// Registers by role follow the ABI code's row of the native contract;
// value locations below the vector register count are registers, from it
// up 16-byte stack slots at [sp + 16 x slot].
#pragma once

#include "linker/dyncl/ir/compiler_base.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/x86/x64_assembler.h"

#include <cstdint>
#include <map>
#include <vector>

namespace korvalith::linker::dyncl {

// The general registers of one ABI code by role.
struct RegisterRoles {
    Gpr pool; // first argument: the EngineConstantPool
    Gpr state; // second argument: the NativeCallState
    Gpr constantBase; // the BinaryConstantPool, from state + 0
    Gpr valueBase; // the DynamicValueBlock, from state + 8 (+4 on 32-bit ABIs)
    Gpr imageRecord; // the current sampled-image record
    Gpr elementBase; // the current image's texel data
    Gpr scratch; // loop exits and texel indices; saved and restored
};

RegisterRoles registerRolesOf(uint32_t abi);

class SseEmitter {
public:
    SseEmitter(const CompileTarget& target, BinaryWriter& out, const std::vector<IrInstruction>& instructions,
               const FunctionInfo& info, uint32_t slotStride);
    SseEmitter(const SseEmitter&) = delete;
    SseEmitter& operator=(const SseEmitter&) = delete;

    void emitInstruction(const IrInstruction& instruction);
    // The epilogue and RET; the function is complete after it.
    void finish();

    uint32_t vectorRegisterCount() const { return vectorRegisterCount_; }
    uint32_t frameSize() const { return frameSize_; }

private:
    bool savesScratch() const { return (featureFlags_ & (kFeatureFlagsSampling | FeatureFlag_Loop)) != 0; }
    bool samplesImages() const { return (featureFlags_ & kFeatureFlagsSampling) != 0; }
    void writePrologue();
    void saveRegisters32(uint32_t frameNeed);
    void saveRegisters64(uint32_t frameNeed);
    void loadBases();
    void reloadImageRecord();

    X64Operand classOperand(uint32_t operandClass, uint32_t immediate, uint32_t lanes, uint32_t flags) const;
    X64Operand ownOperand(const IrInstruction& instruction) const;
    X64Operand sourceOperand(const IrInstruction& instruction, uint32_t k) const;
    Xmm resultRegister(const IrInstruction& instruction) const { return Xmm{uint8_t(instruction.resultRegister)}; }
    Xmm sourceRegister(const IrInstruction& instruction, uint32_t k) const {
        return Xmm{uint8_t(instruction.sourceRegister[k])};
    }

    void emitLoad(const IrInstruction& instruction);
    void emitStore(const IrInstruction& instruction);
    bool emitTwoOperand(const IrInstruction& instruction);
    bool emitOneOperand(const IrInstruction& instruction);
    void emitSelectImage(uint32_t image);
    void emitLoadTexel(const IrInstruction& instruction);
    void emitLoopBegin(uint32_t loop);
    void emitBreakIf(const IrInstruction& instruction);
    void emitLoopEnd(uint32_t loop);

    CompileTarget target_;
    X64Assembler code_;
    const std::vector<IrInstruction>& instructions_;
    uint32_t slotCount_;
    uint32_t featureFlags_;
    uint32_t slotStride_;
    uint32_t vectorRegisterCount_;
    bool is64Bit_;
    RegisterRoles registers_;
    uint32_t spillSize_;
    uint32_t savedVectorRegisters_ = 0; // ABI 3: xmm6 upward
    uint32_t frameSize_ = 0;
    int32_t currentImage_ = -1;
    std::map<uint32_t, uint64_t> loopStarts_;
    std::map<uint32_t, std::vector<uint64_t>> pendingExits_;
};

} // namespace korvalith::linker::dyncl
