// The x86 instructions generated functions are made of, one function per
// instruction form, appended to a BinaryWriter. Every instruction is
// written in the order: mandatory prefix, REX, 0x0F, escape byte (0x38 or
// 0x3A), opcode, ModRM, SIB, displacement, immediate. A REX byte appears
// only when a register from 8 up or a 64-bit operand size asks for it, so
// under a 32-bit ABI (registers 0-7 only, `is64Bit` false) none is written.
// A memory operand that carries a fix-up has it recorded at the position of
// its four displacement bytes.
#pragma once

#include "linker/dyncl/x86/x64_operand.h"

#include <cstdint>

namespace korvalith::linker {
class BinaryWriter;
}

namespace korvalith::linker::dyncl {

using korvalith::linker::BinaryWriter;

// CMPPS predicates.
enum ComparePredicate : uint8_t {
    ComparePredicate_Equal = 0,
    ComparePredicate_Less = 1,
    ComparePredicate_LessEqual = 2,
    ComparePredicate_NotEqual = 4,
    ComparePredicate_NotLess = 5,
    ComparePredicate_NotLessEqual = 6,
};

// ROUNDPS immediates (bit 2 clear: the instruction's mode, not MXCSR's).
enum RoundingMode : uint8_t {
    RoundingMode_Nearest = 0,
    RoundingMode_Down = 1,
    RoundingMode_Up = 2,
    RoundingMode_TowardZero = 3,
};

struct OpcodeForm;

class X64Assembler {
public:
    X64Assembler(BinaryWriter& out, bool is64Bit) : out_(out), is64Bit_(is64Bit) {}

    uint64_t position() const;
    bool is64Bit() const { return is64Bit_; }

    // --- Vector moves ---------------------------------------------------------
    void movdqa(Xmm d, const X64Operand& s); // 66 0F 6F
    void movdqa(const X64Operand& d, Xmm s); // 66 0F 7F
    void movdqu(Xmm d, const X64Operand& s); // F3 0F 6F
    void movdqu(const X64Operand& d, Xmm s); // F3 0F 7F
    void movaps(Xmm d, const X64Operand& s); // 0F 28
    void movd(Xmm d, const X64Operand& s); // 66 0F 6E: m32 or a 32-bit general register
    void movd(const X64Operand& d, Xmm s); // 66 0F 7E
    void movqFromRm64(Xmm d, const X64Operand& s); // 66 REX.W 0F 6E (64-bit ABIs only)
    void movqToRm64(const X64Operand& d, Xmm s); // 66 REX.W 0F 7E (64-bit ABIs only)
    void movq(Xmm d, const X64Operand& s); // F3 0F 7E
    void movsd(Xmm d, const X64Operand& s); // F2 0F 10
    void movsd(const X64Operand& d, Xmm s); // F2 0F 11
    void movss(Xmm d, const X64Operand& s); // F3 0F 10

    // --- Integer lanes ----------------------------------------------------------
    void pxor(Xmm d, const X64Operand& s); // 66 0F EF
    void pcmpeqd(Xmm d, const X64Operand& s); // 66 0F 76
    void pand(Xmm d, const X64Operand& s); // 66 0F DB
    void pandn(Xmm d, const X64Operand& s); // 66 0F DF
    void por(Xmm d, const X64Operand& s); // 66 0F EB
    void punpcklqdq(Xmm d, const X64Operand& s); // 66 0F 6C
    void punpckhqdq(Xmm d, const X64Operand& s); // 66 0F 6D
    void punpckldq(Xmm d, const X64Operand& s); // 66 0F 62
    void punpckhdq(Xmm d, const X64Operand& s); // 66 0F 6A
    void punpcklwd(Xmm d, const X64Operand& s); // 66 0F 61
    void punpckhwd(Xmm d, const X64Operand& s); // 66 0F 69
    void punpcklbw(Xmm d, const X64Operand& s); // 66 0F 60
    void punpckhbw(Xmm d, const X64Operand& s); // 66 0F 68
    void pshufd(Xmm d, const X64Operand& s, uint8_t order); // 66 0F 70 ib
    void pslld(Xmm d, uint8_t count); // 66 0F 72 /6 ib
    void psrad(Xmm d, uint8_t count); // 66 0F 72 /4 ib
    void psrld(Xmm d, uint8_t count); // 66 0F 72 /2 ib
    void pslld(Xmm d, const X64Operand& count); // 66 0F F2
    void psrad(Xmm d, const X64Operand& count); // 66 0F E2
    void psrld(Xmm d, const X64Operand& count); // 66 0F D2
    void paddd(Xmm d, const X64Operand& s); // 66 0F FE
    void psubd(Xmm d, const X64Operand& s); // 66 0F FA
    void pmuludq(Xmm d, const X64Operand& s); // 66 0F F4
    void pmulld(Xmm d, const X64Operand& s); // 66 0F 38 40 (SSE4.1)
    void pminsd(Xmm d, const X64Operand& s); // 66 0F 38 39 (SSE4.1)
    void pmaxsd(Xmm d, const X64Operand& s); // 66 0F 38 3D (SSE4.1)

    // --- Single-precision lanes ----------------------------------------------------
    // Packed forms; each becomes its scalar twin (F3 prefix) when the source
    // is a scalar memory operand.
    void addps(Xmm d, const X64Operand& s); // 0F 58
    void subps(Xmm d, const X64Operand& s); // 0F 5C
    void mulps(Xmm d, const X64Operand& s); // 0F 59
    void divps(Xmm d, const X64Operand& s); // 0F 5E
    void minps(Xmm d, const X64Operand& s); // 0F 5D
    void maxps(Xmm d, const X64Operand& s); // 0F 5F
    void sqrtps(Xmm d, const X64Operand& s); // 0F 51
    void rcpps(Xmm d, const X64Operand& s); // 0F 53
    void rsqrtps(Xmm d, const X64Operand& s); // 0F 52
    void cmpps(Xmm d, const X64Operand& s, ComparePredicate predicate); // 0F C2 ib
    void shufps(Xmm d, const X64Operand& s, uint8_t order); // 0F C6 ib, never scalar
    void cvtdq2ps(Xmm d, const X64Operand& s); // 0F 5B
    void cvttps2dq(Xmm d, const X64Operand& s); // F3 0F 5B
    // ROUNDPS 66 0F 3A 08 ib, or ROUNDSS 66 0F 3A 0A ib for a scalar source (SSE4.1).
    void roundps(Xmm d, const X64Operand& s, RoundingMode mode);

    // --- General registers ---------------------------------------------------------
    // Under a 64-bit ABI these work on 64-bit registers (REX.W).
    void mov(Gpr d, const X64Operand& s); // 8B /r
    void mov(const X64Operand& d, Gpr s); // 89 /r
    void add(Gpr d, Gpr s); // 03 /r
    void addImmediate(Gpr d, int32_t value); // 83 /0 ib, or 81 /0 id beyond a signed byte
    void andImmediate(Gpr d, int8_t value); // 83 /4 ib
    void test32(Gpr a, Gpr b); // 85 /r, 32-bit
    void movzxByte(Gpr d, const X64Operand& s); // 0F B6, 32-bit destination
    void movzxWord(Gpr d, const X64Operand& s); // 0F B7, 32-bit destination

    // --- Control flow ------------------------------------------------------------------
    // JNZ rel32 (0F 85) with a zero displacement; returns the position of
    // its four displacement bytes.
    uint64_t jnz32();
    // JMP rel32 (E9) to an absolute position of the code.
    void jmp32(uint64_t target);
    // Writes the 32-bit displacement at `displacementAt` so that the jump
    // whose displacement ends there lands on `target`.
    void patchJump(uint64_t displacementAt, uint64_t target);
    void ret(); // C3

private:
    void encode(const OpcodeForm& form, bool wide, uint8_t reg, const X64Operand& rm, int immediate = -1);
    void packedSingle(const OpcodeForm& form, Xmm d, const X64Operand& s, int immediate = -1);

    BinaryWriter& out_;
    bool is64Bit_;
};

} // namespace korvalith::linker::dyncl
