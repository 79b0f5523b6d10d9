// The Direct3D 10/11 compiler's last step: the DxbcShaderRecord of one
// compiled pixel program. Temporary assignment has given every value a
// temporary and folded loads, zero and all-ones values, swizzles and sign
// modifiers into their readers' operands; the emitter encodes each
// remaining instruction as tokens, reads folded operands from the pixel
// position v0, constant buffer 0, the variables' temporaries or
// immediates, and lists after the container where each constant-buffer row
// comes from.
//
// Constant buffer 0, rows in order: the seed (when read); one per
// parameter word read; one per distinct input read (by link UID); one per
// local variable read or written; one per node variable only read.
// Temporaries: the allocation's slotCount, then the global variables, the
// written node variables and the written local variables, by number. A
// written local variable starts from its row and keeps its writes in its
// temporary: a shader cannot write the value block.
#pragma once

#include "linker/dyncl/dxbc/dxbc_assembler.h"
#include "linker/dyncl/ir/compile_state.h"
#include "linker/dyncl/ir/compiler_base.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalith::linker::dyncl {

// The register files of shader model 4.0 hold 4096 temporaries; the
// emitter also refuses constant buffers beyond 4096 rows.
inline constexpr uint32_t kDxbcMaxTemporaries = 4096;
inline constexpr uint32_t kDxbcMaxConstantRows = 4096;

// Writes the DxbcShaderRecord of the function whose instructions `state`
// holds, already given temporaries (in the instructions and the moves,
// their count in info.slotCount; info.imageCount the texture slots of the
// link), at the writer's position: the record, then its
// row entries, with a fix-up of kind 3 on each input entry and of kinds 4
// and 5 on the variable entries. Numbers the shader resources
// (finalizeNumbering) and, when the record is written, drops the constant
// entries the function created: the shader carries its constants as
// immediates. Returns why the function cannot become a shader, with nothing
// written, when it needs more temporaries or rows than Direct3D allows.
std::optional<std::string> emitDxbcShaderRecord(CompileState& state, const FunctionInfo& info, BinaryWriter& out);

class DxbcEmitter {
public:
    DxbcEmitter(CompileState& state, const FunctionInfo& info, BinaryWriter& out);

    // Empty when the shader fits Direct3D's register files.
    std::optional<std::string> limitProblem() const;
    void writeHead();
    void emitInstruction(const IrInstruction& instruction);
    // A move the temporary assignment placed before an instruction.
    void emitMove(const RegisterMove& move);
    void finish();

    [[noreturn]] static void malformed(const char* what);

private:
    struct Rows {
        uint32_t seed = 0; // 1 when the seed is read
        uint32_t inputBase = 0;
        uint32_t localBase = 0;
        uint32_t nodeBase = 0;
        uint32_t count = 0; // constantRows
    };

    // --- Operands --------------------------------------------------------------
    DxbcOperand source(const IrInstruction& instruction, uint32_t j) const;
    DxbcOperand folded(const IrInstruction& value) const;
    DxbcOperand loadOperand(const IrInstruction& load) const;
    DxbcOperand slotOperand(uint32_t kind, uint32_t slot, uint32_t lanes) const;
    DxbcOperand destination(const IrInstruction& instruction) const;
    DxbcOperand variableTemporary(uint32_t number, uint32_t swizzle) const;
    uint32_t samplerOf(uint32_t samplingFlags) const;

    // --- Instruction forms -----------------------------------------------------
    void store(const IrInstruction& instruction);
    void laneMove(const IrInstruction& instruction, uint32_t mask0, uint32_t swizzle0, uint32_t mask1,
                  uint32_t swizzle1);
    void unary(DxbcOpcode opcode, const IrInstruction& instruction);
    void binary(DxbcOpcode opcode, const IrInstruction& instruction, bool exchanged = false);
    void shift(DxbcOpcode opcode, const IrInstruction& instruction);
    void sample(const IrInstruction& instruction);

    // --- Tables ----------------------------------------------------------------
    void initializeWrittenLocals();
    void writeRowEntries();

    CompileState& state_;
    const FunctionInfo& info_;
    BinaryWriter& out_;
    DxbcAssembler assembler_;
    const ShaderResourceCollector& resources_;
    uint64_t recordStart_ = 0;
    uint32_t variableTemporaries_ = 0; // global, written node and written local variables
    std::vector<uint32_t> localTemporaries_; // per local variable: its temporary number, kNoValue
    uint32_t samplingVariants_ = 0;
    Rows rows_;
    uint32_t samplers_[4] = {kNoValue, kNoValue, kNoValue, kNoValue}; // per sampling variant
};

} // namespace korvalith::linker::dyncl
