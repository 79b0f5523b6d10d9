/*
 * Turns register-allocated IR instructions into AArch64 code, one call per instruction in program
 * order. The constructor fixes the stack frame and writes the prologue at once, so the slot count
 * and feature flags must be final by then; finish() restores the saved registers and returns.
 * Operands in memory are reduced to a base register and an offset, with a fix-up where the layout
 * decides the final offset. The emitter also tracks at compile time which image record x11 points
 * at, and resets that knowledge wherever control flow can join. Shapes AArch64 cannot encode raise
 * NeonEncodingLimit, while broken input raises logic_error.
 */
#include "linker/dyncl/neon/neon_emitter.h"

#include "korvalith/native_contract.h"
#include "linker/dyncl/neon/neon_register_allocator.h"
#include "linker/layout/binary_writer.h"
#include "linker/layout/fixup_kind.h"

#include <algorithm>
#include <string>

namespace korvalith::linker::dyncl {

namespace Fixup = korvalith::linker;

namespace {

// Fixed roles for the whole function. x0 and x1 are the first two argument registers of AAPCS64;
// x9 to x14 are caller-saved there, so the prologue need not preserve them.
constexpr XReg kPool{0}, kState{1}, kConstantBase{9}, kValueBase{10}, kImageRecord{11}, kElementBase{12};
// Overwritten freely: x13 carries texel indexes and loop conditions, x14 addresses too far for one
// instruction. Neither holds a value from one IR instruction to the next.
constexpr XReg kScratch{13}, kAddressScratch{14};
constexpr uint32_t kCallSlotsAt = 32; // NativeCallState::results
constexpr uint32_t kSeedAt = 16; // NativeCallState::seed
constexpr uint32_t kValueBlockAt = 8; // NativeCallState::valueBlock
constexpr uint32_t kImageRecordsAt = 4 * native::DynamicValueWord_ImageRecords;
constexpr uint32_t kSpillBytes = 16;
constexpr uint32_t kFirstSaved = 8, kSavedEnd = 16; // AAPCS64 keeps the low halves of v8-v15
constexpr uint32_t kImm12 = 4096;
// Two ADD/SUB immediates (the second shifted by 12) reach below 2^24.
constexpr uint32_t kTwoStepReach = 1u << 24;

// Adds the component in the low two bits to the word number above them: 22 gives 5 + 2 = 7.
uint32_t slotWord(uint32_t immediate) { return (immediate >> 2) + (immediate & 3); }

// Arithmetic works on registers only, so a location in the stack-slot range must have been moved
// into a register by an earlier load.
VReg vreg(uint32_t location) {
    if (location >= kNeonRegisterCount) throw std::logic_error("a NEON operand outside the vector registers");
    return VReg{uint8_t(location)};
}

VReg result(const IrInstruction& instruction) { return vreg(instruction.resultRegister); }
VReg source(const IrInstruction& instruction, uint32_t k) { return vreg(instruction.sourceRegister[k]); }

// A spill moves the whole register whatever the lane count, so no lane is lost across it.
// Elsewhere, lane counts other than 2 and 4 move a single word.
VectorAccess accessOf(uint32_t lanes, uint32_t operandClass) {
    if (operandClass == IrOperandClass_Spill) return VectorAccess::Q;
    return lanes == 2 ? VectorAccess::D : lanes == 4 ? VectorAccess::Q : VectorAccess::S;
}

VectorAccess texelAccess(uint32_t size) {
    switch (size) {
    case 1: return VectorAccess::B;
    case 2: return VectorAccess::H;
    case 4: return VectorAccess::S;
    case 8: return VectorAccess::D;
    case 16: return VectorAccess::Q;
    default: throw std::logic_error("a texel load of an element size the NEON emitter does not know");
    }
}

} // namespace

// Spill slots take 16 bytes each and every used register from v8 to v15 takes 8, rounded up to the
// 16-byte alignment sp needs. With 11 slots, all in registers, v8 to v10 need 24 bytes and the
// frame is 32. Two slots past the register count add 32 bytes to the full 64, giving 96.
NeonFrame NeonFrame::of(uint32_t slotCount) {
    NeonFrame frame;
    frame.spillBytes = slotCount > kNeonRegisterCount ? kSpillBytes * (slotCount - kNeonRegisterCount) : 0;
    uint32_t saved = 64;
    if (slotCount >= 1 && slotCount <= 8) saved = 0;
    if (slotCount >= 9 && slotCount <= 16) saved = 8 * (slotCount - 8);
    frame.frameBytes = (frame.spillBytes + saved + 15) & ~15u;
    // Clamped to 8 at the low end, so the save and restore loops run zero times when no register
    // from v8 up is used.
    frame.savedEnd = std::max(kFirstSaved, std::min(slotCount, kSavedEnd));
    return frame;
}

NeonEmitter::NeonEmitter(BinaryWriter& out, const FunctionInfo& info, uint32_t slotStride)
    : code_(out), out_(out), featureFlags_(info.featureFlags), slotStride_(slotStride),
      frame_(NeonFrame::of(info.slotCount)) {
    // The saved registers lie above the spill slots, 8 bytes apart, within
    // the scaled reach of STR Dt.
    if (frame_.spillBytes + 8 * (kSavedEnd - kFirstSaved) > 8 * (kImm12 - 1))
        throw NeonEncodingLimit("its " + std::to_string(info.slotCount - kNeonRegisterCount) +
                                " spill slots lie beyond the reach of AArch64 stack offsets");
    // Code is appended during construction, so nothing else may be written to this function before
    // the emitter exists.
    writePrologue();
}

// --- Frame ----------------------------------------------------------------------

// The saved low half of register r, above the spill slots, in units of 8 bytes.
uint32_t NeonEmitter::savedSlot(uint32_t r) const { return (frame_.spillBytes + 8 * (r - kFirstSaved)) / 8; }

void NeonEmitter::writePrologue() {
    if (frame_.frameBytes != 0) {
        // The stack is lowered before the stores, so the saved values never lie below sp, where
        // they could be overwritten.
        adjustStack(true, frame_.frameBytes);
        for (uint32_t r = kFirstSaved; r < frame_.savedEnd; ++r)
            code_.str(VectorAccess::D, VReg{uint8_t(r)}, kStackPointerX, savedSlot(r));
    }
    if (featureFlags_ & FeatureFlag_BinaryConstants) code_.ldrX(kConstantBase, kState, 0);
    if (featureFlags_ & FeatureFlag_ValueBlock) code_.ldrX(kValueBase, kState, kValueBlockAt / 8);
    // Must follow the load of x10, since the image record pointer is read through it.
    if (samplesImages()) reloadImageRecord();
}

// A frame of 4096 bytes or more takes two steps, the first a multiple of
// 4096, so sp stays 16-byte aligned between them.
void NeonEmitter::adjustStack(bool grow, uint32_t bytes) {
    // Both directions share this step, so the prologue and the epilogue split a given frame size
    // in the same way.
    auto step = [&](uint32_t imm12, bool high) {
        if (grow) code_.subImmediate(kStackPointerX, kStackPointerX, imm12, high);
        else code_.addImmediate(kStackPointerX, kStackPointerX, imm12, high);
    };
    if (bytes < kImm12) {
        step(bytes, false);
        return;
    }
    // 5008 bytes become one step of 1 shifted by 12 and one of 912; an exact multiple such as 8192
    // needs only the first.
    step(bytes >> 12, true);
    if ((bytes & (kImm12 - 1)) != 0) step(bytes & (kImm12 - 1), false);
}

// Points x11 back at record 0. The -1 says that no image is selected and x12 is not valid, so the
// next select loads x12 even when it asks for image 0.
void NeonEmitter::reloadImageRecord() {
    code_.ldrX(kImageRecord, kValueBase, kImageRecordsAt / 8);
    currentImage_ = -1;
}

// Call once, after the last instruction. The registers are reloaded from the same slots the
// prologue used, and before sp is raised, while their memory still belongs to the frame.
void NeonEmitter::finish() {
    if (frame_.frameBytes != 0) {
        for (uint32_t r = kFirstSaved; r < frame_.savedEnd; ++r)
            code_.ldr(VectorAccess::D, VReg{uint8_t(r)}, kStackPointerX, savedSlot(r));
        adjustStack(false, frame_.frameBytes);
    }
    code_.ret();
}

// --- Memory ---------------------------------------------------------------------

NeonEmitter::Address NeonEmitter::addressOf(uint32_t operandClass, uint32_t immediate, uint32_t flags) const {
    // Offsets are in bytes when no fix-up is attached. With a fix-up, the offset is a word count
    // placed in the instruction's immediate field, and the slot number travels in the fix-up for
    // the layout to resolve.
    switch (operandClass) {
    case IrOperandClass_Absolute:
    case IrOperandClass_ImageDescriptor:
        // Relative to the record x11 points at now, so the result depends on the last image
        // selected, or on record 0 after a reload.
        return {kImageRecord, immediate};
    case IrOperandClass_CallSlot:
        // The stride is the byte width of one call slot, four bytes per lane: with a stride of 16,
        // slot 2 lies at 32 + 32 = 64.
        return {kState, kCallSlotsAt + slotStride_ * immediate};
    case IrOperandClass_Spill:
        // Spill slots start at sp itself, with the saved registers above them, so this offset does
        // not depend on how many registers were saved.
        return {kStackPointerX, kSpillBytes * immediate};
    case IrOperandClass_EngineConstant:
        return {kPool, 16 * (native::kCompilerConstantFirst + immediate)};
    case IrOperandClass_BinaryConstant:
        return {kConstantBase, 0, Fixup::FixupKind_ConstantScaled, immediate};
    case IrOperandClass_Parameter:
        return {kValueBase, 4 * slotWord(immediate)};
    case IrOperandClass_Input:
        // The component comes from the flags and becomes the word offset, while the immediate
        // identifies the input slot for the fix-up.
        return {kValueBase, (flags >> kIrInputComponentShift) & 3, Fixup::FixupKind_InputSlotScaled, immediate};
    case IrOperandClass_LocalVariable:
    case IrOperandClass_NodeVariable:
    case IrOperandClass_GlobalVariable:
        // Relies on the three Class fix-up kinds being numbered in the same order as the local,
        // node and global operand classes. Reordering either enumeration would bind variables to
        // the wrong storage.
        return {kValueBase, 0, Fixup::FixupKind_Class1Scaled + (operandClass - IrOperandClass_LocalVariable),
                slotWord(immediate)};
    case IrOperandClass_Seed:
        return {kState, kSeedAt};
    case IrOperandClass_RandomMultiplier:
        return {kPool, 16 * (native::kRandomConstantFirst + immediate)};
    default:
        throw std::logic_error("an operand class the NEON emitter does not know");
    }
}

// The scaled form where the offset is a multiple of the access size within
// its reach; else the unscaled form for offsets below 256; else the
// address formed in x14 first. A fix-up leaves the layout an unscaled word
// field to scale.
void NeonEmitter::access(bool load, VectorAccess size, VReg reg, const Address& address) {
    if (address.fixupKind != 0) {
        // The layout divides the slot's byte offset by the access size,
        // truncating: only binary constants are placed aligned to their
        // size, so value slots are reached one word at a time.
        if (size != VectorAccess::S && address.fixupKind != Fixup::FixupKind_ConstantScaled)
            throw NeonEncodingLimit("a value slot is read or written wider than one word");
        // The offset goes into the scaled field as it stands. The position returned by the load or
        // store then ties the fix-up to exactly that word.
        const uint64_t at = load ? code_.ldr(size, reg, address.base, address.offset)
                                 : code_.str(size, reg, address.base, address.offset);
        out_.block().addFixup(at, address.fixupKind, address.fixupValue);
        return;
    }
    const uint32_t bytes = accessBytes(size);
    // For a 16-byte access, offset 48 is encoded here as 3. Offset 40 is no multiple of 16 and
    // falls through to the unscaled form.
    if (address.offset % bytes == 0 && address.offset / bytes < kImm12) {
        if (load) code_.ldr(size, reg, address.base, address.offset / bytes);
        else code_.str(size, reg, address.base, address.offset / bytes);
        return;
    }
    // Offsets are unsigned here, so only the non-negative half of the signed 9-bit range is used.
    if (address.offset < 256) {
        if (load) code_.ldur(size, reg, address.base, int32_t(address.offset));
        else code_.stur(size, reg, address.base, int32_t(address.offset));
        return;
    }
    if (address.offset >= kTwoStepReach) throw NeonEncodingLimit("an offset lies beyond the reach of AArch64 loads");
    // For a 16-byte access at 4104, x14 becomes base + 4096 and then gains 8. The base register
    // itself stays unchanged, as later instructions still use it.
    code_.addImmediate(kAddressScratch, address.base, address.offset >> 12, true);
    code_.addImmediate(kAddressScratch, kAddressScratch, address.offset & (kImm12 - 1));
    if (load) code_.ldr(size, reg, kAddressScratch, 0);
    else code_.str(size, reg, kAddressScratch, 0);
}

void NeonEmitter::emitLoad(const IrInstruction& instruction) {
    const uint32_t operandClass = instruction.operandClass();
    // The operand class decides both the width and the address, which keeps a spill reload the
    // same width as the spill store.
    access(true, accessOf(instruction.lanes, operandClass), result(instruction),
           addressOf(operandClass, instruction.immediate, instruction.flags));
}

void NeonEmitter::emitStore(const IrInstruction& instruction) {
    const uint32_t operandClass = instruction.operandClass();
    access(false, accessOf(instruction.lanes, operandClass), source(instruction, 0),
           addressOf(operandClass, instruction.immediate, instruction.flags));
}

// --- Instructions -----------------------------------------------------------------

void NeonEmitter::emitInstruction(const IrInstruction& instruction) {
    // Instructions without a vector result must be handled in this switch: the three group
    // functions below read the result register before they look at the opcode, and that read
    // throws for a location outside the registers.
    switch (instruction.opcode) {
    case IrOp_Zero: code_.moviZero(result(instruction)); return;
    case IrOp_AllOnes: code_.moviOnes(result(instruction)); return;
    case IrOp_Load: emitLoad(instruction); return;
    case IrOp_Store: emitStore(instruction); return;
    case IrOp_Select: emitSelect(instruction); return;
    case IrOp_ShiftLeft:
    case IrOp_ShiftRightArithmetic:
    case IrOp_ShiftRightLogical:
    case IrOp_ShiftLeftVariable: emitShift(instruction); return;
    case IrOp_SelectImage: emitSelectImage(instruction.immediate); return;
    case IrOp_LoadTexel: emitLoadTexel(instruction); return;
    case IrOp_LoopBegin: emitLoopBegin(instruction.immediate); return;
    case IrOp_LoopEnd: emitLoopEnd(instruction.immediate); return;
    case IrOp_BreakIf: emitBreakIf(instruction); return;
    default: break;
    }
    // Each group returns false without writing code when the opcode is not its own, so the next
    // can be tried.
    if (emitPermute(instruction) || emitInteger(instruction) || emitFloat(instruction)) return;
    throw std::logic_error("an opcode the NEON lowering does not leave reached the NEON emitter");
}

bool NeonEmitter::emitPermute(const IrInstruction& instruction) {
    const VReg d = result(instruction);
    // Operands are looked up only when a case asks for them, so an instruction with one source
    // never has its second source location checked. The integer and float groups do the same.
    auto a = [&] { return source(instruction, 0); };
    auto b = [&] { return source(instruction, 1); };
    switch (instruction.opcode) {
    case IrOp_Move: code_.mov(d, a()); return true;
    // Only lane 0 is written. The other three lanes keep what d already held, so d counts as an
    // input here.
    case IrOp_MoveLane0: code_.ins(d, 0, a(), 0); return true;
    case IrOp_InterleaveLow64: code_.zip1_2d(d, a(), b()); return true;
    case IrOp_InterleaveHigh64: code_.zip2_2d(d, a(), b()); return true;
    case IrOp_InterleaveLow32: code_.zip1_4s(d, a(), b()); return true;
    case IrOp_InterleaveHigh32: code_.zip2_4s(d, a(), b()); return true;
    case IrOp_InterleaveLow16: code_.zip1_8h(d, a(), b()); return true;
    case IrOp_InterleaveHigh16: code_.zip2_8h(d, a(), b()); return true;
    case IrOp_InterleaveLow8: code_.zip1_16b(d, a(), b()); return true;
    case IrOp_InterleaveHigh8: code_.zip2_16b(d, a(), b()); return true;
    case IrOp_Swizzle: emitSwizzle(d, a(), instruction.immediate); return true;
    case IrOp_EvenLanes: code_.uzp1_4s(d, a(), b()); return true;
    case IrOp_OddLanes: code_.uzp2_4s(d, a(), b()); return true;
    default: return false;
    }
}

bool NeonEmitter::emitInteger(const IrInstruction& instruction) {
    const VReg d = result(instruction);
    auto a = [&] { return source(instruction, 0); };
    auto b = [&] { return source(instruction, 1); };
    switch (instruction.opcode) {
    case IrOp_And: code_.and_(d, a(), b()); return true;
    case IrOp_Or: code_.orr(d, a(), b()); return true;
    case IrOp_Xor: code_.eor(d, a(), b()); return true;
    case IrOp_AndNot: code_.bic(d, b(), a()); return true; // ~a & b
    case IrOp_Not: code_.mvn(d, a()); return true;
    case IrOp_IntAdd: code_.add4s(d, a(), b()); return true;
    case IrOp_IntSubtract: code_.sub4s(d, a(), b()); return true;
    case IrOp_IntMultiply: code_.mul4s(d, a(), b()); return true;
    // Reads only lanes 0 and 1 of both operands and fills d with two 64-bit products.
    case IrOp_MultiplyWide: code_.umull2s(d, a(), b()); return true;
    case IrOp_IntEqual: code_.cmeq4s(d, a(), b()); return true;
    case IrOp_IntMin: code_.smin4s(d, a(), b()); return true;
    case IrOp_IntMax: code_.smax4s(d, a(), b()); return true;
    case IrOp_IntToFloat: code_.scvtf4s(d, a()); return true;
    // Values out of range saturate and NaN gives 0, so code that expects another convention for
    // them has to arrange it in the IR.
    case IrOp_FloatToInt: code_.fcvtzs4s(d, a()); return true;
    default: return false;
    }
}

bool NeonEmitter::emitFloat(const IrInstruction& instruction) {
    const VReg d = result(instruction);
    auto a = [&] { return source(instruction, 0); };
    auto b = [&] { return source(instruction, 1); };
    switch (instruction.opcode) {
    case IrOp_Add: code_.fadd4s(d, a(), b()); return true;
    case IrOp_Subtract: code_.fsub4s(d, a(), b()); return true;
    case IrOp_Multiply: code_.fmul4s(d, a(), b()); return true;
    case IrOp_Divide: code_.fdiv4s(d, a(), b()); return true;
    // This and the reciprocal square root below are single estimate instructions; no refinement
    // step is added here.
    case IrOp_Reciprocal: code_.frecpe4s(d, a()); return true;
    case IrOp_ReciprocalSqrt: code_.frsqrte4s(d, a()); return true;
    case IrOp_Sqrt: code_.fsqrt4s(d, a()); return true;
    case IrOp_Abs: code_.fabs4s(d, a()); return true;
    case IrOp_Negate: code_.fneg4s(d, a()); return true;
    case IrOp_Equal: code_.fcmeq4s(d, a(), b()); return true;
    // NEON has no floating-point not-equal compare, so the equal mask is inverted. A lane with a
    // NaN compares unequal and so ends as all ones.
    case IrOp_NotEqual:
        code_.fcmeq4s(d, a(), b());
        code_.mvn(d, d);
        return true;
    case IrOp_GreaterEqual: code_.fcmge4s(d, a(), b()); return true;
    case IrOp_Greater: code_.fcmgt4s(d, a(), b()); return true;
    // Less and less-or-equal are the greater forms with operands swapped. A NaN in either operand
    // makes the lane false, which inverting the opposite compare would not.
    case IrOp_Less: code_.fcmgt4s(d, b(), a()); return true;
    case IrOp_LessEqual: code_.fcmge4s(d, b(), a()); return true;
    case IrOp_Ceil: code_.frintp4s(d, a()); return true;
    case IrOp_Floor: code_.frintm4s(d, a()); return true;
    case IrOp_Round: code_.frintn4s(d, a()); return true;
    case IrOp_Trunc: code_.frintz4s(d, a()); return true;
    // When one operand is a quiet NaN the other operand is the result, in either order.
    case IrOp_Min: code_.fminnm4s(d, a(), b()); return true;
    case IrOp_Max: code_.fmaxnm4s(d, a(), b()); return true;
    default: return false;
    }
}

// One sequence per immediate the compiler produces; the DUP-then-INS forms
// read a after writing d, which allocation keeps apart.
void NeonEmitter::emitSwizzle(VReg d, VReg a, uint32_t immediate) {
    // The immediate holds two bits per result lane, lane 0 lowest, each naming a source lane. 57
    // is binary 00 11 10 01, so the result is lanes 1, 2, 3, 0.
    switch (immediate) {
    case 0: code_.dup4s(d, a, 0); return;
    case 1:
    case 2:
    case 3:
        code_.dup4s(d, a, 0);
        // The broadcast filled d with lane 0; this puts lane 1, 2 or 3 into lane 0. If d were a,
        // the wanted lane would already be gone.
        code_.ins(d, 0, a, immediate);
        return;
    case 40:
        // Result lanes 0, 2, 2, 0: TRN1 gives 0, 0, 2, 2 and the rotation by one lane finishes it.
        // Only d is read after the first step, so d may be a.
        code_.trn1_4s(d, a, a);
        code_.ext(d, d, d, 4);
        return;
    case 57: code_.ext(d, a, a, 4); return;
    case 64:
        code_.dup4s(d, a, 0);
        code_.ins(d, 3, a, 1);
        return;
    case 80: code_.zip1_4s(d, a, a); return;
    case 85: code_.dup4s(d, a, 1); return;
    case 198:
        // Result lanes 2, 1, 0, 3: REV64 gives 1, 0, 3, 2 and the rotation by 12 bytes brings the
        // last lane to the front.
        code_.rev64_4s(d, a);
        code_.ext(d, d, d, 12);
        return;
    case 245:
        // Result lanes 1, 1, 3, 3: UZP2 gives 1, 3, 1, 3 and ZIP1 doubles its low two lanes.
        code_.uzp2_4s(d, a, a);
        code_.zip1_4s(d, d, d);
        return;
    case 250: code_.zip2_4s(d, a, a); return;
    default: throw std::logic_error("a swizzle the NEON emitter has no sequence for");
    }
}

// BSL takes the mask in d: d is formed from a unless it is a already.
void NeonEmitter::emitSelect(const IrInstruction& instruction) {
    const VReg d = result(instruction);
    const VReg b = source(instruction, 1), c = source(instruction, 2);
    // With equal choices the mask has no effect, so a copy is enough, and d may share a register
    // with them.
    if (b.index == c.index) {
        code_.mov(d, b);
        return;
    }
    const VReg a = source(instruction, 0);
    // Copying the mask into d would destroy a choice that BSL still has to read. The allocator
    // must keep d apart from both.
    if (d.index == b.index || d.index == c.index) throw std::logic_error("a select whose result shares an operand");
    if (d.index != a.index) code_.mov(d, a);
    code_.bsl(d, b, c);
}

// Counts of 32 or more give zero, or the sign for the arithmetic shift.
// The variable count is broadcast into d first (allocation keeps d apart
// from a), so the count's own register is not changed.
void NeonEmitter::emitShift(const IrInstruction& instruction) {
    const VReg d = result(instruction), a = source(instruction, 0);
    const uint32_t count = instruction.immediate;
    switch (instruction.opcode) {
    case IrOp_ShiftLeft:
        // shl4s masks its count, so a count of 32 would otherwise leave the value unshifted.
        if (count >= 32) code_.moviZero(d);
        else code_.shl4s(d, a, count);
        return;
    case IrOp_ShiftRightArithmetic:
        // SSHR and USHR cannot encode a count of 0, so that case becomes a plain move.
        if (count == 0) code_.mov(d, a);
        else code_.sshr4s(d, a, std::min(count, 32u));
        return;
    case IrOp_ShiftRightLogical:
        if (count == 0) code_.mov(d, a);
        else if (count >= 32) code_.moviZero(d);
        else code_.ushr4s(d, a, count);
        return;
    default: {
        const VReg b = source(instruction, 1);
        // The broadcast below would overwrite the value before USHL reads it. Sharing d with the
        // count register is harmless, because DUP reads it in the same instruction.
        if (d.index == a.index) throw std::logic_error("a variable shift whose result shares its value operand");
        code_.dup4s(d, b, 0);
        code_.ushl4s(d, a, d);
        return;
    }
    }
}

// x11 walks the record table by 64-byte steps from the record it points at
// (record 0 after a reload); a step of 4096 bytes or more takes two
// instructions.
void NeonEmitter::emitSelectImage(uint32_t image) {
    // x11 and x12 are already right for this image, so no code is needed.
    if (int32_t(image) == currentImage_) return;
    const uint32_t from = currentImage_ < 0 ? 0 : uint32_t(currentImage_);
    const bool forward = image > from;
    const uint64_t bytes = uint64_t(forward ? image - from : from - image) * native::kSampledImageRecordBytes;
    if (bytes >= kTwoStepReach) throw NeonEncodingLimit("it selects images too far apart for AArch64 code");
    // From image 2 to image 70 is 68 records of 64 bytes, or 4352: a step of 1 shifted by 12 and
    // one of 256. Going back subtracts the same amounts.
    auto step = [&](uint32_t imm12, bool high) {
        if (forward) code_.addImmediate(kImageRecord, kImageRecord, imm12, high);
        else code_.subImmediate(kImageRecord, kImageRecord, imm12, high);
    };
    if (bytes >= kImm12) step(uint32_t(bytes >> 12), true);
    if ((bytes & (kImm12 - 1)) != 0) step(uint32_t(bytes & (kImm12 - 1)), false);
    // The first doubleword of the record becomes the base address for texel loads. It is loaded
    // even when x11 did not move, since after a reload x12 may still belong to another image.
    code_.ldrX(kElementBase, kImageRecord, 0);
    currentImage_ = int32_t(image);
}

// The element index is the lane of a named in bits 8-9 of the immediate;
// the element size is its low byte.
void NeonEmitter::emitLoadTexel(const IrInstruction& instruction) {
    // An immediate of 0x204 means 4-byte elements indexed by lane 2.
    const VectorAccess size = texelAccess(instruction.immediate & 0xFF);
    code_.umovW(kScratch, source(instruction, 0), (instruction.immediate >> 8) & 3);
    // The index counts elements, not bytes, since the load scales it by the element size. The
    // image must have been selected before, as x12 supplies the base.
    code_.ldrIndexed(size, result(instruction), kElementBase, kScratch);
}

// --- Loops ---------------------------------------------------------------------
// A loop's first instruction re-establishes the image record, so x11 may
// point anywhere at the end of a pass; the first code after the loop does
// the same for the exits.

void NeonEmitter::emitLoopBegin(uint32_t loop) {
    // Recorded before the reload, so the branch back runs the reload again and each pass starts
    // from record 0, matching what the emitter assumes.
    loopStarts_[loop] = code_.position();
    if (samplesImages()) reloadImageRecord();
}

// Leaves the loop when lane 0 of the condition is nonzero. The exit address is not known yet, so
// the branch is kept under the loop's number until emitLoopEnd patches it.
void NeonEmitter::emitBreakIf(const IrInstruction& instruction) {
    code_.umovW(kScratch, source(instruction, 0), 0);
    loopBreaks_[instruction.immediate].push_back(code_.cbnz(kScratch));
}

void NeonEmitter::emitLoopEnd(uint32_t loop) {
    // The address just past the 4-byte closing branch: with that branch at 0x200, exits land on
    // 0x204. No code may be added between this line and the branch, or the exits would miss.
    const uint64_t after = code_.position() + 4;
    for (uint64_t exit : loopBreaks_[loop])
        if (!code_.patchCbnz(exit, after)) throw NeonEncodingLimit("a loop exit lies beyond the reach of CBNZ");
    // Each CBNZ can be patched only once, so the list is dropped in case the loop number is used
    // again.
    loopBreaks_.erase(loop);
    auto start = loopStarts_.find(loop);
    if (start == loopStarts_.end()) throw std::logic_error("a loop closes that never began");
    code_.b(start->second);
    // Only the exits reach this code. They may come from points with different images selected, so
    // x11 and the tracked image are set back to a common state.
    if (samplesImages()) reloadImageRecord();
}

} // namespace korvalith::linker::dyncl
