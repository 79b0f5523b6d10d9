// The AArch64 instructions generated functions are made of, one function
// per instruction form with typed operands, each appended to a
// BinaryWriter as one little-endian 32-bit word. The base words of every
// form live in one table (a64_assembler.cpp); register fields are placed
// as the architecture numbers them: Rd/Rt bits 0-4, Rn bits 5-9, Rm bits
// 16-20. Vector forms work on whole 128-bit registers unless named
// otherwise (.4S single-precision or 32-bit lanes).
#pragma once

#include <cstdint>

namespace korvalith::linker {
class BinaryWriter;
}

namespace korvalith::linker::dyncl {

using korvalith::linker::BinaryWriter;

struct VReg {
    uint8_t index; // v0-v31
};
struct XReg {
    uint8_t index; // x0-x30; 31 is sp where a form takes sp
};
inline constexpr XReg kStackPointerX{31};

// The size of a SIMD and floating-point load or store: bits 30-31 of the
// word and the opc bit that selects a Q register.
enum class VectorAccess : uint8_t { B, H, S, D, Q };
uint32_t accessBytes(VectorAccess access);

class A64Assembler {
public:
    explicit A64Assembler(BinaryWriter& out) : out_(out) {}

    uint64_t position() const;

    // --- Vector moves and constants --------------------------------------------
    void moviZero(VReg d); // MOVI vd.2D, #0
    void moviOnes(VReg d); // MOVI vd.2D, #0xFF..FF
    void mov(VReg d, VReg n) { orr(d, n, n); } // ORR vd.16B, vn.16B, vn.16B
    void dup4s(VReg d, VReg n, uint32_t lane); // DUP vd.4S, vn.S[lane]
    void ins(VReg d, uint32_t dLane, VReg n, uint32_t nLane); // INS vd.S[dLane], vn.S[nLane]
    void ext(VReg d, VReg n, VReg m, uint32_t bytes); // EXT vd.16B, vn.16B, vm.16B, #bytes
    void rev64_4s(VReg d, VReg n);

    // --- Permutes -----------------------------------------------------------------
    void zip1_2d(VReg d, VReg n, VReg m);
    void zip2_2d(VReg d, VReg n, VReg m);
    void zip1_4s(VReg d, VReg n, VReg m);
    void zip2_4s(VReg d, VReg n, VReg m);
    void zip1_8h(VReg d, VReg n, VReg m);
    void zip2_8h(VReg d, VReg n, VReg m);
    void zip1_16b(VReg d, VReg n, VReg m);
    void zip2_16b(VReg d, VReg n, VReg m);
    void uzp1_4s(VReg d, VReg n, VReg m);
    void uzp2_4s(VReg d, VReg n, VReg m);
    void trn1_4s(VReg d, VReg n, VReg m);

    // --- Bitwise ----------------------------------------------------------------------
    void and_(VReg d, VReg n, VReg m);
    void orr(VReg d, VReg n, VReg m);
    void eor(VReg d, VReg n, VReg m);
    void bic(VReg d, VReg n, VReg m); // n & ~m
    void bsl(VReg d, VReg n, VReg m); // (d & n) | (~d & m)
    void mvn(VReg d, VReg n);

    // --- 32-bit integer lanes ----------------------------------------------------------
    void shl4s(VReg d, VReg n, uint32_t count); // count 0-31
    void sshr4s(VReg d, VReg n, uint32_t count); // count 1-32
    void ushr4s(VReg d, VReg n, uint32_t count); // count 1-32
    void ushl4s(VReg d, VReg n, VReg m);
    void add4s(VReg d, VReg n, VReg m);
    void sub4s(VReg d, VReg n, VReg m);
    void mul4s(VReg d, VReg n, VReg m);
    void umull2s(VReg d, VReg n, VReg m); // UMULL vd.2D, vn.2S, vm.2S
    void cmeq4s(VReg d, VReg n, VReg m);
    void smin4s(VReg d, VReg n, VReg m);
    void smax4s(VReg d, VReg n, VReg m);

    // --- Single-precision lanes --------------------------------------------------------
    void fadd4s(VReg d, VReg n, VReg m);
    void fsub4s(VReg d, VReg n, VReg m);
    void fmul4s(VReg d, VReg n, VReg m);
    void fdiv4s(VReg d, VReg n, VReg m);
    void fminnm4s(VReg d, VReg n, VReg m);
    void fmaxnm4s(VReg d, VReg n, VReg m);
    void fcmeq4s(VReg d, VReg n, VReg m);
    void fcmge4s(VReg d, VReg n, VReg m);
    void fcmgt4s(VReg d, VReg n, VReg m);
    void scvtf4s(VReg d, VReg n);
    void fcvtzs4s(VReg d, VReg n);
    void frecpe4s(VReg d, VReg n);
    void frsqrte4s(VReg d, VReg n);
    void fsqrt4s(VReg d, VReg n);
    void fabs4s(VReg d, VReg n);
    void fneg4s(VReg d, VReg n);
    void frintp4s(VReg d, VReg n);
    void frintm4s(VReg d, VReg n);
    void frintn4s(VReg d, VReg n);
    void frintz4s(VReg d, VReg n);

    // --- Memory -------------------------------------------------------------------------
    // LDR/STR (SIMD and FP, unsigned offset): the offset is `scaled` times the
    // access size (0-4095). Returns the position of the word, for a fix-up.
    uint64_t ldr(VectorAccess access, VReg t, XReg base, uint32_t scaled);
    uint64_t str(VectorAccess access, VReg t, XReg base, uint32_t scaled);
    // LDUR/STUR (SIMD and FP, unscaled signed 9-bit byte offset).
    void ldur(VectorAccess access, VReg t, XReg base, int32_t offset);
    void stur(VectorAccess access, VReg t, XReg base, int32_t offset);
    // LDR of one element at base + (index << log2(size)); B zero-extends the
    // 32-bit index (UXTW), the others shift the 64-bit index.
    void ldrIndexed(VectorAccess access, VReg t, XReg base, XReg index);
    void ldrX(XReg t, XReg base, uint32_t scaled); // LDR xt, [base, #8 x scaled]
    void umovW(XReg t, VReg n, uint32_t lane); // UMOV wt, vn.S[lane]

    // --- Integer arithmetic ---------------------------------------------------------------
    // ADD/SUB xd, xn, #imm12 (shifted left by 12 when `high`); sp allowed.
    void addImmediate(XReg d, XReg n, uint32_t imm12, bool high = false);
    void subImmediate(XReg d, XReg n, uint32_t imm12, bool high = false);

    // --- Control flow -----------------------------------------------------------------------
    // CBNZ wt with a zero offset; returns its position for patchBranch.
    uint64_t cbnz(XReg t);
    // B to an absolute position of the code.
    void b(uint64_t target);
    // Sets the offset of the CBNZ at `at` so that it lands on `target`;
    // false when the distance is beyond its 19-bit word offset.
    bool patchCbnz(uint64_t at, uint64_t target);
    void ret();

private:
    void word(uint32_t value);
    void vector3(uint32_t base, VReg d, VReg n, VReg m);
    void vector2(uint32_t base, VReg d, VReg n);

    BinaryWriter& out_;
};

} // namespace korvalith::linker::dyncl
