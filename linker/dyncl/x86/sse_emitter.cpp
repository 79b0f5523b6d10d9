/*
 * Turns register-allocated intermediate instructions into x86 machine code for one function. The
 * constructor writes the prologue, emitInstruction is then called in program order, and finish
 * closes the frame; the slot count and feature flags given at construction decide which registers
 * are saved and restored at both ends. An instruction's locations become registers, stack slots or
 * memory operands through sourceOperand and classOperand, and the emit methods pick the encoding.
 * The selected image and the open loops are tracked while emitting, so the order of calls shapes
 * the code.
 */
#include "linker/dyncl/x86/sse_emitter.h"

#include "korvalith/native_contract.h"
#include "linker/layout/binary_writer.h"
#include "linker/layout/fixup_kind.h"

#include <algorithm>
#include <stdexcept>

namespace korvalith::linker::dyncl {

namespace Fixup = korvalith::linker;

namespace {

// The low four bits are zero, so the placeholder passes as a multiple of 8 in emitLoad and
// emitStore until a component number is put into its low bits.
constexpr uint32_t kSlotPlaceholder = 0x40000000;
constexpr uint32_t kCallSlotsAt = 32; // NativeCallState::results
constexpr uint32_t kSeedAt = 16; // NativeCallState::seed
constexpr uint32_t kValueBlockAt64 = 8, kValueBlockAt32 = 4; // NativeCallState::valueBlock
constexpr uint32_t kImageRecordsAt = 4 * native::DynamicValueWord_ImageRecords;
constexpr uint32_t kSpillBytes = 16;
constexpr uint32_t kFirstSavedVector = 6; // ABI 3 keeps xmm6 upward

// The immediate holds four times a starting word plus a component from 0 to 3, and the result is
// the word index. For example 13 gives 3 + 1 = 4, which is byte 16 for a parameter.
uint32_t slotWord(uint32_t immediate) { return (immediate >> 2) + (immediate & 3); }

// The test is a range, so it depends on the order of the operand class enumerators; a class
// inserted between these two becomes scalar as well.
bool scalarClass(uint32_t operandClass) {
    return operandClass >= IrOperandClass_BinaryConstant && operandClass <= IrOperandClass_GlobalVariable;
}

// Value and variable slots are placed by the layout: their alignment is
// not known here, so 16-byte moves of them stay unaligned. Binary
// constants of three or four lanes are 16-byte vectors of a 16-byte
// aligned pool; every other base is 16-byte aligned.
bool knownAligned16(const X64Operand& operand, uint32_t operandClass) {
    // Decided before the fix-up test, because a binary constant also has a placeholder
    // displacement but its pool alignment is known.
    if (operandClass == IrOperandClass_BinaryConstant) return true;
    if (operand.fixupKind != 0) return false;
    return operand.displacement % 16 == 0;
}

} // namespace

// The braces fill RegisterRoles in declaration order, so the columns of the contract's table and
// the fields of the struct must keep the same order.
RegisterRoles registerRolesOf(uint32_t abi) {
    const uint8_t* row = native::kRegisterRoles[abi & 3];
    return {Gpr{row[0]}, Gpr{row[1]}, Gpr{row[2]}, Gpr{row[3]}, Gpr{row[4]}, Gpr{row[5]}, Gpr{row[6]}};
}

// Bit 0 of the ABI code means 64-bit, with 16 vector registers instead of 8. The spill size is
// computed from members declared before it, so their declaration order matters: 18 slots on a
// 64-bit ABI leave 2 on the stack, or 32 bytes. The instruction list is held by reference and must
// outlive the emitter, since sourceOperand looks values up in it.
SseEmitter::SseEmitter(const CompileTarget& target, BinaryWriter& out, const std::vector<IrInstruction>& instructions,
                       const FunctionInfo& info, uint32_t slotStride)
    : target_(target), code_(out, (target.abi & 1) != 0), instructions_(instructions), slotCount_(info.slotCount),
      featureFlags_(info.featureFlags), slotStride_(slotStride), vectorRegisterCount_((target.abi & 1) ? 16 : 8),
      is64Bit_((target.abi & 1) != 0), registers_(registerRolesOf(target.abi)),
      spillSize_(slotCount_ > vectorRegisterCount_ ? kSpillBytes * (slotCount_ - vectorRegisterCount_) : 0) {
    writePrologue();
}

// --- Frame ----------------------------------------------------------------------

void SseEmitter::writePrologue() {
    const uint32_t abi = target_.abi & 3;
    uint32_t frameNeed = spillSize_;
    if (!is64Bit_) {
        // The entry esp and the value base take 8 bytes, and the three further registers bring
        // that to 20; both are rounded up to a multiple of 16.
        frameNeed += savesScratch() ? 32 : 16;
        saveRegisters32(frameNeed);
    } else {
        // One 8-byte register is saved, but 16 bytes are reserved so that the frame need stays a
        // multiple of 16, as saveRegisters64 relies on.
        frameNeed += savesScratch() ? 16 : 0;
        const uint32_t used = std::min(slotCount_, vectorRegisterCount_);
        // Saves just the registers the function can touch: with 9 slots, xmm6 to xmm8 are kept in
        // 48 bytes.
        if (abi == 3 && used > kFirstSavedVector) {
            savedVectorRegisters_ = used - kFirstSavedVector;
            frameNeed += kSpillBytes * savedVectorRegisters_;
        }
        // With nothing to keep, the stack pointer is left alone and frameSize_ stays 0, which
        // finish tests before undoing a frame.
        if (frameNeed != 0) saveRegisters64(frameNeed);
    }
    // Comes after the saves, because on 32-bit ABIs these loads overwrite registers whose old
    // values must already be in the frame.
    loadBases();
}

// A 32-bit function may be entered with any stack alignment: it keeps the
// entry esp in its frame and aligns esp itself.
void SseEmitter::saveRegisters32(uint32_t frameNeed) {
    const Gpr entry = registers_.constantBase; // eax, loaded only after the frame is made
    code_.mov(entry, registerOperand(kStackPointer));
    // The AND rounds esp down by an amount known only at run time, so frameSize_ is not the real
    // distance to the entry esp. From 0x1004 with a need of 16, subtracting 31 gives 0xFE5 and the
    // AND gives 0xFE0, 36 bytes below. This is why finish reloads the saved esp instead of adding
    // the size back.
    frameSize_ = frameNeed + 15;
    code_.addImmediate(kStackPointer, -int32_t(frameSize_));
    code_.andImmediate(kStackPointer, -16);
    // The save area begins above the spill slots, which must start at esp itself because
    // classOperand addresses them from there. The offsets and flag tests below have to match those
    // in finish.
    const int32_t at = int32_t(spillSize_);
    code_.mov(memoryOperand(kStackPointer, at), entry);
    if (featureFlags_ & FeatureFlag_ValueBlock) code_.mov(memoryOperand(kStackPointer, at + 4), registers_.valueBase);
    if (savesScratch()) {
        code_.mov(memoryOperand(kStackPointer, at + 8), registers_.imageRecord);
        code_.mov(memoryOperand(kStackPointer, at + 12), registers_.elementBase);
        code_.mov(memoryOperand(kStackPointer, at + 16), registers_.scratch);
    }
}

// The caller's stack is 8 below a multiple of 16 at entry: subtracting the
// frame need plus 8 aligns the spill slots.
void SseEmitter::saveRegisters64(uint32_t frameNeed) {
    // With two spill slots and a saved scratch register the need is 48 and the frame 56, which
    // brings a stack pointer 8 below a multiple of 16 back to such a multiple. MOVDQA on the slots
    // faults without this. From the bottom up, the frame holds spill slots, saved vector
    // registers, then scratch.
    frameSize_ = frameNeed + 8;
    code_.addImmediate(kStackPointer, -int32_t(frameSize_));
    for (uint32_t i = 0; i < savedVectorRegisters_; ++i)
        code_.movdqa(memoryOperand(kStackPointer, int32_t(spillSize_ + kSpillBytes * i)),
                     Xmm{uint8_t(kFirstSavedVector + i)});
    if (savesScratch())
        code_.mov(memoryOperand(kStackPointer, int32_t(spillSize_ + kSpillBytes * savedVectorRegisters_)),
                  registers_.scratch);
}

// The value base must be loaded before the image record, whose address is read through it; a
// function that samples images therefore needs the value-block flag too.
void SseEmitter::loadBases() {
    if (featureFlags_ & FeatureFlag_BinaryConstants) code_.mov(registers_.constantBase, memoryOperand(registers_.state, 0));
    if (featureFlags_ & FeatureFlag_ValueBlock)
        code_.mov(registers_.valueBase,
                  memoryOperand(registers_.state, int32_t(is64Bit_ ? kValueBlockAt64 : kValueBlockAt32)));
    if (samplesImages()) reloadImageRecord();
}

// Leaves the register at record 0 and marks no image as selected. The element base is not loaded
// here, so even image 0 still needs an emitSelectImage before its texels are read.
void SseEmitter::reloadImageRecord() {
    code_.mov(registers_.imageRecord, memoryOperand(registers_.valueBase, kImageRecordsAt));
    currentImage_ = -1;
}

// Undoes the prologue under the same flags and offsets. Every restore is addressed from the stack
// pointer, so the stack pointer itself is put back last.
void SseEmitter::finish() {
    const int32_t at = int32_t(spillSize_);
    if (!is64Bit_) {
        if (savesScratch()) {
            code_.mov(registers_.elementBase, memoryOperand(kStackPointer, at + 12));
            code_.mov(registers_.scratch, memoryOperand(kStackPointer, at + 16));
            code_.mov(registers_.imageRecord, memoryOperand(kStackPointer, at + 8));
        }
        if (featureFlags_ & FeatureFlag_ValueBlock) code_.mov(registers_.valueBase, memoryOperand(kStackPointer, at + 4));
        code_.mov(kStackPointer, memoryOperand(kStackPointer, at));
    } else if (frameSize_ != 0) {
        for (uint32_t i = 0; i < savedVectorRegisters_; ++i)
            code_.movdqa(Xmm{uint8_t(kFirstSavedVector + i)},
                         memoryOperand(kStackPointer, at + int32_t(kSpillBytes * i)));
        if (savesScratch())
            code_.mov(registers_.scratch, memoryOperand(kStackPointer, at + int32_t(kSpillBytes * savedVectorRegisters_)));
        code_.addImmediate(kStackPointer, int32_t(frameSize_));
    }
    code_.ret();
}

// --- Operands -------------------------------------------------------------------

X64Operand SseEmitter::classOperand(uint32_t operandClass, uint32_t immediate, uint32_t lanes, uint32_t flags) const {
    // The operand is built from the class alone, without checking the immediate's range. What the
    // immediate means differs by class: a byte offset, a slot number, a constant's index or a
    // packed word and component.
    X64Operand operand;
    switch (operandClass) {
    case IrOperandClass_Absolute:
    case IrOperandClass_ImageDescriptor:
        // The offset is relative to the record the register points at now, so the right image must
        // have been selected before this operand is used.
        operand = memoryOperand(registers_.imageRecord, int32_t(immediate));
        break;
    case IrOperandClass_CallSlot:
        // The stride is one result's size in bytes: with a stride of 16, slot 2 lies at 32 + 32 =
        // 64.
        operand = memoryOperand(registers_.state, int32_t(kCallSlotsAt + slotStride_ * immediate));
        break;
    case IrOperandClass_Spill:
        operand = memoryOperand(kStackPointer, int32_t(kSpillBytes * immediate));
        break;
    case IrOperandClass_EngineConstant:
        operand = memoryOperand(registers_.pool, int32_t(16 * (native::kCompilerConstantFirst + immediate)));
        break;
    case IrOperandClass_BinaryConstant:
        operand = patchedMemoryOperand(registers_.constantBase, kSlotPlaceholder, Fixup::FixupKind_ConstantBytes, immediate);
        break;
    case IrOperandClass_Parameter:
        operand = memoryOperand(registers_.valueBase, int32_t(4 * slotWord(immediate)));
        break;
    case IrOperandClass_Input:
        // The component goes into the placeholder's low two bits while the fix-up carries the
        // input's number. Component 2 gives 0x40000002, no longer a multiple of 8, so a two-lane
        // load of it uses MOVSD.
        operand = patchedMemoryOperand(registers_.valueBase, kSlotPlaceholder | ((flags >> kIrInputComponentShift) & 3),
                                       Fixup::FixupKind_InputSlotBytes, immediate);
        break;
    case IrOperandClass_LocalVariable:
    case IrOperandClass_NodeVariable:
    case IrOperandClass_GlobalVariable:
        // The fix-up kind is found by adding the class's distance from the local class, so the
        // three kinds must be consecutive and in the same order as the three variable classes.
        operand = patchedMemoryOperand(registers_.valueBase, kSlotPlaceholder,
                                       Fixup::FixupKind_Class1Bytes + (operandClass - IrOperandClass_LocalVariable),
                                       slotWord(immediate));
        break;
    case IrOperandClass_Seed:
        operand = memoryOperand(registers_.state, kSeedAt);
        break;
    case IrOperandClass_RandomMultiplier:
        operand = memoryOperand(registers_.pool, int32_t(16 * (native::kRandomConstantFirst + immediate)));
        break;
    default:
        throw std::logic_error("an operand class the SSE emitter does not know");
    }
    operand.scalar = lanes == 1 && scalarClass(operandClass);
    return operand;
}

X64Operand SseEmitter::ownOperand(const IrInstruction& instruction) const {
    return classOperand(instruction.operandClass(), instruction.immediate, instruction.lanes, instruction.flags);
}

// Finds a source in one of three places: a register, a stack slot, or the memory that its own load
// would have read. On a 64-bit ABI location 18 is slot 2, at rsp + 32. In the third case the load
// is folded into the using instruction; alignment is not tested here, so allocation must leave a
// load without a location only where the using instruction can read that memory directly.
X64Operand SseEmitter::sourceOperand(const IrInstruction& instruction, uint32_t k) const {
    const uint32_t location = instruction.sourceRegister[k];
    if (location < vectorRegisterCount_) return registerOperand(uint8_t(location));
    if (location != kNoValue) return classOperand(IrOperandClass_Spill, location - vectorRegisterCount_, 4, 0);
    const IrInstruction& source = instructions_.at(instruction.src[k]);
    if (source.opcode != IrOp_Load) throw std::logic_error("a value without a location is read from memory");
    return ownOperand(source);
}

// --- Instructions -----------------------------------------------------------------

void SseEmitter::emitInstruction(const IrInstruction& instruction) {
    switch (instruction.opcode) {
    case IrOp_Zero:
        // XOR of a register with itself gives zero whatever it held, so no source is needed; the
        // compare below gives all ones in the same way.
        code_.pxor(resultRegister(instruction), registerOperand(resultRegister(instruction)));
        return;
    case IrOp_AllOnes:
        code_.pcmpeqd(resultRegister(instruction), registerOperand(resultRegister(instruction)));
        return;
    case IrOp_Load:
        emitLoad(instruction);
        return;
    case IrOp_Store:
        emitStore(instruction);
        return;
    case IrOp_ShiftLeft:
        // The immediate shifts work in place, so source 0 must already be in the result register;
        // the check in emitTwoOperand does not cover them.
        code_.pslld(resultRegister(instruction), uint8_t(instruction.immediate));
        return;
    case IrOp_ShiftRightArithmetic:
        code_.psrad(resultRegister(instruction), uint8_t(instruction.immediate));
        return;
    case IrOp_ShiftRightLogical:
        code_.psrld(resultRegister(instruction), uint8_t(instruction.immediate));
        return;
    case IrOp_SelectImage:
        emitSelectImage(instruction.immediate);
        return;
    case IrOp_LoadTexel:
        emitLoadTexel(instruction);
        return;
    case IrOp_LoopBegin:
        emitLoopBegin(instruction.immediate);
        return;
    case IrOp_LoopEnd:
        emitLoopEnd(instruction.immediate);
        return;
    case IrOp_BreakIf:
        emitBreakIf(instruction);
        return;
    default:
        break;
    }
    // Each helper returns false without writing code when the opcode is not its own, so trying one
    // after the other emits at most one instruction.
    if (emitOneOperand(instruction) || emitTwoOperand(instruction)) return;
    throw std::logic_error("an opcode the SSE lowering does not leave reached the SSE emitter");
}

// d = op(s0): the result register need not hold the source.
bool SseEmitter::emitOneOperand(const IrInstruction& instruction) {
    const Xmm d = resultRegister(instruction);
    // Evaluated inside the matching case only, since sourceOperand can throw for an instruction
    // that belongs to another helper.
    auto s0 = [&] { return sourceOperand(instruction, 0); };
    switch (instruction.opcode) {
    case IrOp_Move: code_.movdqa(d, s0()); return true;
    // From a register MOVSS replaces lane 0 and keeps the other lanes of d; from memory it clears
    // them.
    case IrOp_MoveLane0: code_.movss(d, s0()); return true;
    case IrOp_Swizzle: code_.pshufd(d, s0(), uint8_t(instruction.immediate)); return true;
    case IrOp_IntToFloat: code_.cvtdq2ps(d, s0()); return true;
    // Truncates toward zero, so -1.7 becomes -1; NaN and values out of range become 0x80000000.
    case IrOp_FloatToInt: code_.cvttps2dq(d, s0()); return true;
    // RCPPS and RSQRTPS are approximations good to about 12 bits; more precision takes further
    // instructions in the list.
    case IrOp_Reciprocal: code_.rcpps(d, s0()); return true;
    case IrOp_ReciprocalSqrt: code_.rsqrtps(d, s0()); return true;
    case IrOp_Sqrt: code_.sqrtps(d, s0()); return true;
    // ROUNDPS, used by these four cases, is an SSE4.1 instruction, so they may reach the emitter
    // only for a target that has it.
    case IrOp_Ceil: code_.roundps(d, s0(), RoundingMode_Up); return true;
    case IrOp_Floor: code_.roundps(d, s0(), RoundingMode_Down); return true;
    case IrOp_Round: code_.roundps(d, s0(), RoundingMode_Nearest); return true;
    case IrOp_Trunc: code_.roundps(d, s0(), RoundingMode_TowardZero); return true;
    default: return false;
    }
}

// d = op(d, s1): allocation formed the result in source 0's register.
bool SseEmitter::emitTwoOperand(const IrInstruction& instruction) {
    const Xmm d = resultRegister(instruction);
    // The check runs before an operand is encoded: x86 would overwrite d using whatever it held,
    // so a result placed elsewhere than source 0 would silently compute with a wrong value.
    auto s1 = [&] {
        if (instruction.sourceRegister[0] != instruction.resultRegister)
            throw std::logic_error("a two-address instruction whose result is not formed in its first source");
        return sourceOperand(instruction, 1);
    };
    switch (instruction.opcode) {
    case IrOp_InterleaveLow64: code_.punpcklqdq(d, s1()); return true;
    case IrOp_InterleaveHigh64: code_.punpckhqdq(d, s1()); return true;
    case IrOp_InterleaveLow32: code_.punpckldq(d, s1()); return true;
    case IrOp_InterleaveHigh32: code_.punpckhdq(d, s1()); return true;
    case IrOp_InterleaveLow16: code_.punpcklwd(d, s1()); return true;
    case IrOp_InterleaveHigh16: code_.punpckhwd(d, s1()); return true;
    case IrOp_InterleaveLow8: code_.punpcklbw(d, s1()); return true;
    case IrOp_InterleaveHigh8: code_.punpckhbw(d, s1()); return true;
    // The selector takes two lanes from d, then two from s1: 0x88 yields d0, d2, s0, s2 and 0xDD
    // yields d1, d3, s1, s3.
    case IrOp_EvenLanes: code_.shufps(d, s1(), 0x88); return true;
    case IrOp_OddLanes: code_.shufps(d, s1(), 0xDD); return true;
    // The count is the low 64 bits of s1 and applies to all four lanes. Counts above 31 give zero,
    // or copies of the sign bit for the arithmetic shift.
    case IrOp_ShiftLeftVariable: code_.pslld(d, s1()); return true;
    case IrOp_ShiftRightArithmeticVariable: code_.psrad(d, s1()); return true;
    case IrOp_ShiftRightLogicalVariable: code_.psrld(d, s1()); return true;
    case IrOp_And: code_.pand(d, s1()); return true;
    // PANDN inverts d, not s1: the result is ~d & s1, so the mask to be negated has to be source
    // 0.
    case IrOp_AndNot: code_.pandn(d, s1()); return true;
    case IrOp_Or: code_.por(d, s1()); return true;
    case IrOp_Xor: code_.pxor(d, s1()); return true;
    case IrOp_Add: code_.addps(d, s1()); return true;
    case IrOp_Subtract: code_.subps(d, s1()); return true;
    case IrOp_Multiply: code_.mulps(d, s1()); return true;
    case IrOp_Divide: code_.divps(d, s1()); return true;
    case IrOp_IntAdd: code_.paddd(d, s1()); return true;
    case IrOp_IntSubtract: code_.psubd(d, s1()); return true;
    // Multiplies lanes 0 and 2 as unsigned numbers into two 64-bit products; lanes 1 and 3 are
    // ignored.
    case IrOp_MultiplyWide: code_.pmuludq(d, s1()); return true;
    case IrOp_IntMultiply: code_.pmulld(d, s1()); return true;
    case IrOp_Equal: code_.cmpps(d, s1(), ComparePredicate_Equal); return true;
    case IrOp_NotEqual: code_.cmpps(d, s1(), ComparePredicate_NotEqual); return true;
    case IrOp_Less: code_.cmpps(d, s1(), ComparePredicate_Less); return true;
    case IrOp_LessEqual: code_.cmpps(d, s1(), ComparePredicate_LessEqual); return true;
    // The SSE predicates have no direct form for these two, so the negated ones stand in. With a
    // NaN in either source they give true, whereas Less and LessEqual give false.
    case IrOp_GreaterEqual: code_.cmpps(d, s1(), ComparePredicate_NotLess); return true;
    case IrOp_Greater: code_.cmpps(d, s1(), ComparePredicate_NotLessEqual); return true;
    case IrOp_IntEqual: code_.pcmpeqd(d, s1()); return true;
    // MINPS and MAXPS return s1 when either source is NaN, so exchanging the two sources can
    // change the result.
    case IrOp_Min: code_.minps(d, s1()); return true;
    case IrOp_Max: code_.maxps(d, s1()); return true;
    case IrOp_IntMin: code_.pminsd(d, s1()); return true;
    case IrOp_IntMax: code_.pmaxsd(d, s1()); return true;
    default: return false;
    }
}

// 1 lane: MOVD (4 bytes); 2: MOVQ, or MOVSD when the displacement is not a
// multiple of 8 or under a 32-bit ABI; 4: MOVDQA when known aligned, else
// MOVDQU. A 3-lane value is moved whole in a stack slot (its 16 bytes are
// its own) and as its lane 0 elsewhere.
void SseEmitter::emitLoad(const IrInstruction& instruction) {
    const Xmm d = resultRegister(instruction);
    const X64Operand m = ownOperand(instruction);
    const uint32_t operandClass = instruction.operandClass();
    const uint32_t lanes = instruction.lanes == 3 && operandClass == IrOperandClass_Spill ? 4 : instruction.lanes;
    // A two-lane parameter at word 2 has displacement 8 and uses MOVQ on a 64-bit ABI; at word 1
    // the displacement is 4 and MOVSD is used. Both clear the upper half of d.
    if (lanes == 2) {
        if (is64Bit_ && m.displacement % 8 == 0) code_.movqFromRm64(d, m);
        else code_.movsd(d, m);
    } else if (lanes == 4) {
        // MOVDQA faults on an address that is not a multiple of 16, so it is used only where the
        // alignment is proven.
        if (knownAligned16(m, operandClass)) code_.movdqa(d, m);
        else code_.movdqu(d, m);
    } else {
        code_.movd(d, m);
    }
}

// The stored value must be in a register: its location is narrowed to a register number without a
// check. The choice of width mirrors emitLoad, so a three-lane value spilled here comes back
// whole.
void SseEmitter::emitStore(const IrInstruction& instruction) {
    const Xmm s = sourceRegister(instruction, 0);
    const X64Operand m = ownOperand(instruction);
    const uint32_t operandClass = instruction.operandClass();
    const uint32_t lanes = instruction.lanes == 3 && operandClass == IrOperandClass_Spill ? 4 : instruction.lanes;
    if (lanes == 2) {
        if (is64Bit_ && m.displacement % 8 == 0) code_.movqToRm64(m, s);
        else code_.movsd(m, s);
    } else if (lanes == 4) {
        if (knownAligned16(m, operandClass)) code_.movdqa(m, s);
        else code_.movdqu(m, s);
    } else {
        code_.movd(m, s);
    }
}

// The image-record register walks the record table by 64-byte steps from
// the record it points at (record 0 after a reload).
void SseEmitter::emitSelectImage(uint32_t image) {
    // Both the record register and the element base already belong to this image.
    if (int32_t(image) == currentImage_) return;
    // After a reload the register is already at record 0, so selecting image 0 skips the addition
    // but still loads the element base. Otherwise the step is relative: from image 3 to image 1 it
    // adds -128.
    if (!(currentImage_ < 0 && image == 0)) {
        const int32_t from = currentImage_ < 0 ? 0 : currentImage_;
        code_.addImmediate(registers_.imageRecord, (int32_t(image) - from) * int32_t(native::kSampledImageRecordBytes));
    }
    code_.mov(registers_.elementBase, memoryOperand(registers_.imageRecord, 0));
    currentImage_ = int32_t(image);
}

// The element index is lane 0 of the source; the element size is the low
// byte of the immediate (1, 2, 4, 8 or 16 bytes).
void SseEmitter::emitLoadTexel(const IrInstruction& instruction) {
    const Xmm d = resultRegister(instruction);
    const Gpr scratch = registers_.scratch;
    const uint32_t size = instruction.immediate & 0xFF;
    code_.movd(registerOperand(scratch), sourceRegister(instruction, 0));
    // An x86 address can scale an index by at most 8, so for 16-byte elements the index is doubled
    // first: index 3 becomes 6, and 6 x 8 = 48 = 3 x 16.
    if (size == 16) code_.add(scratch, scratch);
    const X64Operand element = indexedOperand(registers_.elementBase, scratch, size == 16 ? 8 : size);
    switch (size) {
    case 1:
        // The index is no longer needed once the address is formed, so scratch can take the
        // zero-extended element on its way to the vector register.
        code_.movzxByte(scratch, element);
        code_.movd(d, registerOperand(scratch));
        return;
    case 2:
        code_.movzxWord(scratch, element);
        code_.movd(d, registerOperand(scratch));
        return;
    case 4: code_.movss(d, element); return;
    case 8: code_.movq(d, element); return;
    // MOVAPS faults on a misaligned address, so 16-byte texel data must start at a multiple of 16.
    case 16: code_.movaps(d, element); return;
    default: throw std::logic_error("a texel load of an element size the SSE emitter does not know");
    }
}

// --- Loops ---------------------------------------------------------------------
// A loop's first instruction re-establishes the image record, so the
// record register may point anywhere at the end of a pass; the first code
// after the loop does the same for the exits.

void SseEmitter::emitLoopBegin(uint32_t loop) {
    // Taken before the reload is written, so the jump back runs the reload on each pass and
    // currentImage_ is true for later passes as well as the first.
    loopStarts_[loop] = code_.position();
    if (samplesImages()) reloadImageRecord();
}

// Leaves the loop when the 32 bits of lane 0 are not zero. The exit address is not known yet, so
// the jump is remembered under its loop's number, which keeps the exits of nested loops apart.
void SseEmitter::emitBreakIf(const IrInstruction& instruction) {
    const Gpr scratch = registers_.scratch;
    code_.movd(registerOperand(scratch), sourceRegister(instruction, 0));
    code_.test32(scratch, scratch);
    pendingExits_[instruction.immediate].push_back(code_.jnz32());
}

void SseEmitter::emitLoopEnd(uint32_t loop) {
    // The jump back takes 5 bytes, one opcode byte and a 32-bit distance, and is not written yet.
    // If it starts at position 100, the exits are patched to land at 105, just behind it.
    const uint64_t after = code_.position() + 5;
    for (uint64_t exit : pendingExits_[loop]) code_.patchJump(exit, after);
    auto start = loopStarts_.find(loop);
    if (start == loopStarts_.end()) throw std::logic_error("a loop closes that never began");
    code_.jmp32(start->second);
    // Reached only through the exits, which may leave with different images selected; the reload
    // brings the register and currentImage_ back into agreement.
    if (samplesImages()) reloadImageRecord();
}

} // namespace korvalith::linker::dyncl
