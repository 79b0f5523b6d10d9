// The Direct3D 10 shader tokens generated pixel shaders are made of, one
// function per instruction or declaration form, appended as u32 tokens to
// a BinaryWriter. An instruction token is its opcode, the test-nonzero bit
// (18) and its length in tokens (bits 24-30); the operand tokens follow,
// each with its extended modifier token, indices or immediate values.
#pragma once

#include "linker/dyncl/dxbc/dxbc_operand.h"

#include <cstdint>
#include <initializer_list>

namespace korvalith::linker {
class BinaryWriter;
}

namespace korvalith::linker::dyncl {

using korvalith::linker::BinaryWriter;

enum DxbcOpcode : uint32_t {
    DxbcOpcode_Add = 0,
    DxbcOpcode_And = 1,
    DxbcOpcode_BreakC = 3,
    DxbcOpcode_Div = 14,
    DxbcOpcode_EndLoop = 22,
    DxbcOpcode_Eq = 24,
    DxbcOpcode_Exp = 25,
    DxbcOpcode_Ftoi = 27,
    DxbcOpcode_Ge = 29,
    DxbcOpcode_IAdd = 30,
    DxbcOpcode_IEq = 32,
    DxbcOpcode_IShl = 41,
    DxbcOpcode_IShr = 42,
    DxbcOpcode_Itof = 43,
    DxbcOpcode_Log = 47,
    DxbcOpcode_Loop = 48,
    DxbcOpcode_Lt = 49,
    DxbcOpcode_Min = 51,
    DxbcOpcode_Max = 52,
    DxbcOpcode_Mov = 54,
    DxbcOpcode_Movc = 55,
    DxbcOpcode_Mul = 56,
    DxbcOpcode_Ne = 57,
    DxbcOpcode_Not = 59,
    DxbcOpcode_Or = 60,
    DxbcOpcode_Ret = 62,
    DxbcOpcode_RoundNe = 64,
    DxbcOpcode_RoundNi = 65,
    DxbcOpcode_RoundPi = 66,
    DxbcOpcode_RoundZ = 67,
    DxbcOpcode_Rsq = 68,
    DxbcOpcode_Sample = 69,
    DxbcOpcode_Sqrt = 75,
    DxbcOpcode_SinCos = 77,
    DxbcOpcode_UMul = 81,
    DxbcOpcode_UShr = 85,
    DxbcOpcode_Xor = 87,
    DxbcOpcode_DclResource = 88,
    DxbcOpcode_DclConstantBuffer = 89,
    DxbcOpcode_DclSampler = 90,
    DxbcOpcode_DclInputPs = 98,
    DxbcOpcode_DclOutput = 101,
    DxbcOpcode_DclTemps = 104,
};

// The version token of a pixel shader of model 4.0.
inline constexpr uint32_t kDxbcPixelShader40 = 0x40;

class DxbcAssembler {
public:
    explicit DxbcAssembler(BinaryWriter& out) : out_(out) {}

    // --- Declarations ----------------------------------------------------------
    void dclInputPsLinear(const DxbcOperand& input); // 0x03001062
    void dclOutput(const DxbcOperand& output); // 0x03000065
    void dclConstantBuffer(uint32_t rows); // 0x04000059 cb0[rows], immediate-indexed
    void dclTemps(uint32_t count); // 0x02000068
    void dclResourceTexture2dFloat(uint32_t t); // 0x04001858, return types float x4 (0x5555)
    void dclSampler(uint32_t s); // 0x0300005A, default mode

    // --- Instructions ----------------------------------------------------------
    void mov(const DxbcOperand& d, const DxbcOperand& s);
    void movc(const DxbcOperand& d, const DxbcOperand& condition, const DxbcOperand& a, const DxbcOperand& b);
    // One source: itof, ftoi, log, exp, not, round_*, rsq, sqrt.
    void unary(DxbcOpcode opcode, const DxbcOperand& d, const DxbcOperand& a);
    // Two sources: add, mul, div, and, or, xor, comparisons, min, max,
    // iadd, ishl, ishr, ushr.
    void binary(DxbcOpcode opcode, const DxbcOperand& d, const DxbcOperand& a, const DxbcOperand& b);
    void sincos(const DxbcOperand& sine, const DxbcOperand& cosine, const DxbcOperand& a);
    void umul(const DxbcOperand& high, const DxbcOperand& low, const DxbcOperand& a, const DxbcOperand& b);
    void sample(const DxbcOperand& d, const DxbcOperand& uv, const DxbcOperand& resource, const DxbcOperand& sampler);
    void loop(); // 0x01000030
    void endloop(); // 0x01000016
    void breakcNz(const DxbcOperand& condition); // test bit 18 set
    void ret(); // 0x0100003E

private:
    void instruction(uint32_t opcodeWord, std::initializer_list<const DxbcOperand*> operands);
    void operand(const DxbcOperand& operand);

    BinaryWriter& out_;
};

// The tokens an operand takes: the operand token, its extended token, its
// indices or immediate values.
uint32_t dxbcOperandLength(const DxbcOperand& operand);
uint32_t dxbcOperandToken(const DxbcOperand& operand);

} // namespace korvalith::linker::dyncl
