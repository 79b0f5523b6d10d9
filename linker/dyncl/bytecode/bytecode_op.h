// FunctionBytecode: the program for a stack machine that replaces native
// code when a link's target has none. Little-endian u32 words: bits 0-15
// the opcode, bits 16-31 a u16 operand. A binary operation pops b, then a,
// and pushes a op b; values are 32-bit (floats, masks, or in seed functions
// integers).
#pragma once

#include <cstdint>

namespace korvalith::linker::dyncl {

enum BytecodeOp : uint32_t {
    BytecodeOp_Return = 0, // end of a main function; the stack holds the result, component 0 deepest
    BytecodeOp_PushImmediate = 1, // followed by the 32-bit value
    BytecodeOp_Pop = 2,
    BytecodeOp_Dup = 3,
    BytecodeOp_Over = 4, // push a copy of the value below the top
    BytecodeOp_Load = 5, // operand: value slot
    BytecodeOp_Store = 6, // operand: value slot; the top stays
    BytecodeOp_Add = 7,
    BytecodeOp_Subtract = 8,
    BytecodeOp_Multiply = 9,
    BytecodeOp_Divide = 10,
    BytecodeOp_Negate = 11,
    BytecodeOp_Modulo = 12, // a - floor(a / b) * b
    BytecodeOp_Min = 13,
    BytecodeOp_Max = 14,
    BytecodeOp_Less = 15,
    BytecodeOp_Greater = 16,
    BytecodeOp_Equal = 17,
    BytecodeOp_NotEqual = 18,
    BytecodeOp_And = 19, // bitwise, so also the and of masks
    BytecodeOp_Or = 20,
    BytecodeOp_Not = 21,
    BytecodeOp_Jump = 22, // operand: signed word distance
    BytecodeOp_JumpIfTrue = 23, // pops
    BytecodeOp_Random = 24, // pops max, pushes max times the next random number
    BytecodeOp_Abs = 25,
    BytecodeOp_Floor = 26,
    BytecodeOp_Ceil = 27,
    BytecodeOp_Cos = 28,
    BytecodeOp_Sin = 29,
    BytecodeOp_Sqrt = 30,
    BytecodeOp_Tan = 31,
    BytecodeOp_Log = 32,
    BytecodeOp_Exp = 33,
    BytecodeOp_Exp2 = 34,
    BytecodeOp_Atan2 = 35, // pops y, then x
    BytecodeOp_PolarToCartesian = 36, // pops angle, then radius; pushes x, then y
    BytecodeOp_RandomInit = 37, // first word of a main function that draws random numbers
    BytecodeOp_SetSeed = 38, // pops; the seed becomes the value
    BytecodeOp_AddSeed = 39, // pops; the value is added to the incoming seed
    BytecodeOp_LoadInteger = 40, // operand: value slot of an integer, pushed as float
    BytecodeOp_LoadBoolean = 41, // operand: value slot, pushed as mask
    BytecodeOp_Zero = 42,
    BytecodeOp_One = 43,
    BytecodeOp_SampleGrayscale = 44, // operand: texture binding; pops y, x; pushes one sample
    BytecodeOp_SampleColor = 45, // pushes r, g, b, a
    BytecodeOp_Log2 = 46,
    BytecodeOp_LoopBegin = 47, // followed by the maximum pass count (0: unbounded)
    BytecodeOp_LoopBack = 48, // operand: distance to the loop's condition
    BytecodeOp_LoopEnd = 49,
    BytecodeOp_Pow = 50,
};

// Added to the opcode half of a sampling word: bilinear filtering (bit 0
// of the node's sampling flags).
inline constexpr uint32_t kBytecodeSampleBilinear = 0x100;

constexpr uint32_t bytecodeWord(uint32_t op, uint32_t operand = 0) { return op | operand << 16; }
constexpr uint32_t bytecodeOpcode(uint32_t word) { return word & 0xFFFF; }
constexpr uint32_t bytecodeOperand(uint32_t word) { return word >> 16; }

// The word distance of a jump: target position minus the jump word's
// position, in words, minus 1 (positions in bytes).
constexpr int64_t bytecodeJumpDistance(uint64_t jumpWord, uint64_t target) {
    return (int64_t(target) - int64_t(jumpWord)) / 4 - 1;
}

} // namespace korvalith::linker::dyncl
