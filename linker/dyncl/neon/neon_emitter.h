// The last step of the NEON compiler: the AArch64 code of one function,
// appended to the linker's NativeCodeBlock writer under the same contract
// as the x86-64 code: called as fn(x0 = EngineConstantPool,
// x1 = NativeCallState). Construction writes the prologue (frame, the low
// halves of v8-v15 that AAPCS64 asks a callee to keep, the constant,
// value-block and image record bases), each emitInstruction one
// instruction of the intermediate form at the locations register
// allocation gave it, and finish() the epilogue and RET. Offsets only the
// layout knows (binary constants, input and variable slots) are written
// unscaled into the imm12 field with a scaled fix-up.
//
// Registers by role: x9 the BinaryConstantPool, x10 the DynamicValueBlock,
// x11 the current sampled-image record, x12 its texel data, w13 scratch
// (break conditions, texel indices), x14 an address scratch for offsets no
// load form reaches; locations below 32 are v0-v31, from 32 up 16-byte
// stack slots at [sp + 16 x slot].
//
// The encodings reach only so far: a frame, an image step, a loop exit or
// an offset beyond them is written as a longer sequence where one exists,
// and refused with NeonEncodingLimit where none does.
#pragma once

#include "linker/dyncl/ir/compiler_base.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/neon/a64_assembler.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

namespace korvalith::linker::dyncl {

// A function the AArch64 encodings cannot express; the message says what
// lies out of reach.
class NeonEncodingLimit : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The frame of a function with `slotCount` locations in use.
struct NeonFrame {
    uint32_t spillBytes = 0;
    uint32_t frameBytes = 0; // 0: no frame
    uint32_t savedEnd = 8; // v8 up to (not including) this register are saved

    static NeonFrame of(uint32_t slotCount);
};

class NeonEmitter {
public:
    NeonEmitter(BinaryWriter& out, const FunctionInfo& info, uint32_t slotStride);
    NeonEmitter(const NeonEmitter&) = delete;
    NeonEmitter& operator=(const NeonEmitter&) = delete;

    void emitInstruction(const IrInstruction& instruction);
    // The epilogue and RET; the function is complete after it.
    void finish();

    const NeonFrame& frame() const { return frame_; }

private:
    // Where a load or store of an operand class goes: base register and
    // byte offset, or (with a fix-up kind) the unscaled word field the
    // layout scales.
    struct Address {
        XReg base;
        uint32_t offset = 0;
        uint32_t fixupKind = 0;
        uint64_t fixupValue = 0;
    };

    bool samplesImages() const { return (featureFlags_ & kFeatureFlagsSampling) != 0; }
    uint32_t savedSlot(uint32_t r) const;
    void writePrologue();
    void adjustStack(bool grow, uint32_t bytes);
    void reloadImageRecord();

    Address addressOf(uint32_t operandClass, uint32_t immediate, uint32_t flags) const;
    void access(bool load, VectorAccess size, VReg reg, const Address& address);
    void emitLoad(const IrInstruction& instruction);
    void emitStore(const IrInstruction& instruction);
    bool emitPermute(const IrInstruction& instruction);
    bool emitInteger(const IrInstruction& instruction);
    bool emitFloat(const IrInstruction& instruction);
    void emitSwizzle(VReg d, VReg a, uint32_t immediate);
    void emitSelect(const IrInstruction& instruction);
    void emitShift(const IrInstruction& instruction);
    void emitSelectImage(uint32_t image);
    void emitLoadTexel(const IrInstruction& instruction);
    void emitLoopBegin(uint32_t loop);
    void emitBreakIf(const IrInstruction& instruction);
    void emitLoopEnd(uint32_t loop);

    A64Assembler code_;
    BinaryWriter& out_;
    uint32_t featureFlags_;
    uint32_t slotStride_;
    NeonFrame frame_;
    int32_t currentImage_ = -1; // -1: x11 holds the record table itself
    std::map<uint32_t, uint64_t> loopStarts_;
    std::map<uint32_t, std::vector<uint64_t>> loopBreaks_;
};

} // namespace korvalith::linker::dyncl
