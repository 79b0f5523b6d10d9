// The intermediate form every backend of the function-graph compiler works
// on: a linear list of instructions in single-assignment style, each
// producing at most one value of one to four 32-bit lanes, named by the
// index of the instruction that produced it. The builder keeps use chains
// as instructions are appended, so register allocation can walk next uses
// without a liveness pass.
#pragma once

#include <cstdint>

namespace korvalith::linker::dyncl {

inline constexpr uint32_t kNoValue = 0xFFFFFFFF;

enum IrOp : uint32_t {
    IrOp_Zero = 0,
    IrOp_AllOnes = 1,
    IrOp_Load = 2, // lanes words from the location of flags class and immediate
    IrOp_Store = 3, // no result; stores lanes words of src0
    IrOp_Move = 4, // produced only by allocation
    IrOp_MoveLane0 = 5, // lane 0 of a; the other lanes of the destination keep their contents
    IrOp_InterleaveLow64 = 6, // (a0, a1, b0, b1)
    IrOp_InterleaveHigh64 = 7, // (a2, a3, b2, b3)
    IrOp_InterleaveLow32 = 8, // (a0, b0, a1, b1)
    IrOp_InterleaveHigh32 = 9, // (a2, b2, a3, b3)
    IrOp_InterleaveLow16 = 10,
    IrOp_InterleaveHigh16 = 11,
    IrOp_InterleaveLow8 = 12,
    IrOp_InterleaveHigh8 = 13,
    IrOp_Swizzle = 14, // lane i = a lane ((immediate >> 2i) & 3)
    IrOp_EvenLanes = 15, // (a0, a2, b0, b2)
    IrOp_OddLanes = 16, // (a1, a3, b1, b3)
    IrOp_ShiftLeft = 17, // immediate: count
    IrOp_ShiftRightArithmetic = 18,
    IrOp_ShiftRightLogical = 19,
    IrOp_ShiftLeftVariable = 20, // count in lane 0 of src1
    IrOp_ShiftRightArithmeticVariable = 21,
    IrOp_ShiftRightLogicalVariable = 22,
    IrOp_And = 23,
    IrOp_AndNot = 24, // ~a & b
    IrOp_Or = 25,
    IrOp_Xor = 26,
    IrOp_Not = 27,
    IrOp_Select = 28, // (mask & a) | (~mask & b)
    IrOp_IntToFloat = 29,
    IrOp_FloatToInt = 30, // rounded toward zero
    IrOp_FloatBitsToUint = 31,
    IrOp_UintBitsToFloat = 32,
    IrOp_Add = 33,
    IrOp_Subtract = 34,
    IrOp_Multiply = 35,
    IrOp_Divide = 36,
    IrOp_Reciprocal = 37,
    IrOp_Log = 38,
    IrOp_Log2 = 39,
    IrOp_Exp2 = 40,
    IrOp_Sin = 41,
    IrOp_Cos = 42,
    IrOp_Atan2 = 43, // src0 x, src1 y: atan2(y, x)
    IrOp_Abs = 44,
    IrOp_Negate = 45,
    IrOp_IntAdd = 46,
    IrOp_IntSubtract = 47,
    IrOp_MultiplyWide = 48, // lanes 0-1: unsigned 64-bit a0 * b0; lanes 2-3 backend-specific
    IrOp_IntMultiply = 49,
    IrOp_Equal = 50,
    IrOp_NotEqual = 51,
    IrOp_Less = 52,
    IrOp_LessEqual = 53,
    IrOp_GreaterEqual = 54,
    IrOp_Greater = 55,
    IrOp_IntEqual = 56,
    IrOp_Ceil = 57,
    IrOp_Floor = 58,
    IrOp_Round = 59,
    IrOp_Trunc = 60,
    IrOp_ReciprocalSqrt = 61,
    IrOp_Min = 62,
    IrOp_Max = 63,
    IrOp_IntMin = 64,
    IrOp_IntMax = 65,
    IrOp_SelectImage = 66, // immediate: image slot; no result
    IrOp_LoadTexel = 67, // immediate: element size (bits 0-7), index lane (bits 8-9)
    IrOp_TextureSample = 68, // immediate: image slot; flags bits 20-21 the sampling flags
    IrOp_Sqrt = 69,
    IrOp_LoopBegin = 70, // immediate: loop id (the Loop node's index)
    IrOp_LoopEnd = 71, // jumps back to the matching LoopBegin
    IrOp_BreakIf = 72, // leaves loop `immediate` when lane 0 of src0 is non-zero
    IrOp_Count = 73,
};

enum IrOperandClass : uint32_t {
    IrOperandClass_Absolute = 0,
    IrOperandClass_CallSlot = 1, // per-call result slot `immediate`
    IrOperandClass_Spill = 2, // allocation only
    IrOperandClass_EngineConstant = 3, // EngineConstantPool entry immediate + 2
    IrOperandClass_BinaryConstant = 4, // BinaryConstantPool entry `immediate`
    IrOperandClass_Parameter = 5, // dynamic value block word (immediate >> 2) + (immediate & 3)
    IrOperandClass_Input = 6, // the value slot of the input whose link UID is `immediate`; component in flags 8-9
    IrOperandClass_LocalVariable = 7, // slot word (immediate >> 2) + (immediate & 3) of its area
    IrOperandClass_NodeVariable = 8,
    IrOperandClass_GlobalVariable = 9,
    IrOperandClass_Seed = 10, // the u32 seed of the call state
    IrOperandClass_RandomMultiplier = 11, // EngineConstantPool entry 59 + immediate
    IrOperandClass_ImageDescriptor = 12, // byte `immediate` of the selected image's descriptor
};

inline constexpr uint32_t kIrOperandClassMask = 0xF;
inline constexpr uint32_t IrFlag_MemoryOperand = 0x10; // may be read again from its source at any time
inline constexpr uint32_t IrFlag_NoCode = 0x20; // set by allocation
inline constexpr uint32_t kIrInputComponentShift = 8;
inline constexpr uint32_t kIrSampleFlagsShift = 20;
inline constexpr uint32_t IrValueClass_Float = 0x10000;
inline constexpr uint32_t IrValueClass_Integer = 0x20000;
inline constexpr uint32_t IrValueClass_Boolean = 0x40000;
inline constexpr uint32_t kIrValueClassMask = 0x70000;

// 16 words, one cache line each: allocation reads the instructions of
// values far behind the one it places, and a large function's list is
// read by several passes. Words 12-15 are zero when the instruction is
// created; register allocation writes them and the emitters read them.
// Where a value is while allocation runs is kept apart
// (RegisterAllocationTables::values).
struct alignas(64) IrInstruction {
    uint32_t opcode;
    uint32_t lanes; // 1-4
    uint32_t src[3]; // instruction indices of the sources, kNoValue when absent
    uint32_t immediate;
    uint32_t flags;
    uint32_t firstUse; // first instruction that reads this value
    uint32_t lastUse;
    uint32_t nextUse[3]; // per source: the next instruction after this one that reads the same value
    uint32_t resultRegister;
    uint32_t sourceRegister[3];

    uint32_t operandClass() const { return flags & kIrOperandClassMask; }
};
static_assert(sizeof(IrInstruction) == 64);

// Variables and parameters are addressed as variable * 4 + component.
constexpr uint32_t makeSlot(uint32_t variable, uint32_t component) { return variable * 4 | component; }
constexpr uint32_t slotVariable(uint32_t slot) { return slot >> 2; }
constexpr uint32_t slotComponent(uint32_t slot) { return slot & 3; }

enum SlotKind : uint32_t { SlotKind_Parameter = 0, SlotKind_Local = 1, SlotKind_Node = 2, SlotKind_Global = 3 };

constexpr uint32_t slotKindClass(uint32_t kind) {
    constexpr uint32_t kClasses[4] = {IrOperandClass_Parameter, IrOperandClass_LocalVariable,
                                      IrOperandClass_NodeVariable, IrOperandClass_GlobalVariable};
    return kClasses[kind & 3];
}

} // namespace korvalith::linker::dyncl
