// The operands of x86-64 (and 32-bit x86) instructions as the code
// generator encodes them: general and vector registers by number, and one
// encoded r/m operand (register-direct, [base + displacement], or
// [base + index x scale]) with its REX bits, ModRM and SIB bytes, its
// displacement and the fix-up the layout later resolves on it.
#pragma once

#include <cstdint>

namespace korvalith::linker::dyncl {

// x86 register numbers: 0 ax, 1 cx, 2 dx, 3 bx, 4 sp, 5 bp, 6 si, 7 di,
// 8-15 r8-r15. Under a 32-bit ABI only 0-7 exist.
struct Gpr {
    uint8_t number;
    bool operator==(const Gpr&) const = default;
};

struct Xmm {
    uint8_t number;
    bool operator==(const Xmm&) const = default;
};

inline constexpr Gpr kStackPointer{4};

// One r/m operand. `modrm` holds mod and r/m; the instruction ORs its reg
// field in. `rex` holds only the X and B bits (R belongs to the reg field).
struct X64Operand {
    uint8_t rex = 0;
    uint8_t modrm = 0;
    uint8_t sib = 0;
    uint32_t displacement = 0;
    uint32_t fixupKind = 0; // 0: none; else a fix-up on the 4 displacement bytes
    uint64_t fixupValue = 0;
    // A single 4-byte value in memory: packed single-precision forms turn
    // into their scalar twins (F3 prefix) so that no more than it is read.
    bool scalar = false;

    uint8_t mod() const { return modrm >> 6; }
    bool isRegister() const { return mod() == 3; }
    bool hasSib() const { return !isRegister() && (modrm & 7) == 4; }
    uint32_t displacementBytes() const { return mod() == 1 ? 1 : mod() == 2 ? 4 : 0; }
};

// Register-direct: ModRM 0xC0 | r/m.
constexpr X64Operand registerOperand(uint8_t number) {
    X64Operand operand;
    operand.modrm = uint8_t(0xC0 | (number & 7));
    operand.rex = (number & 8) ? 1 : 0;
    return operand;
}
constexpr X64Operand registerOperand(Xmm xmm) { return registerOperand(xmm.number); }
constexpr X64Operand registerOperand(Gpr gpr) { return registerOperand(gpr.number); }

// [base + displacement]: mod 0 without displacement, 1 with a signed byte,
// 2 with four bytes; an sp base takes the SIB byte 0x24. The roles never
// make bp, r12 or r13 a base, which would need other forms.
constexpr X64Operand memoryOperand(Gpr base, int32_t displacement) {
    X64Operand operand;
    const uint8_t mod = displacement == 0 ? 0 : (displacement >= -128 && displacement <= 127) ? 1 : 2;
    operand.modrm = uint8_t(mod << 6 | (base.number & 7));
    operand.rex = (base.number & 8) ? 1 : 0;
    if ((base.number & 7) == 4) operand.sib = 0x24;
    operand.displacement = uint32_t(displacement);
    return operand;
}

// [base + d32] whose four displacement bytes the layout patches: always
// mod 2, the placeholder written until then.
constexpr X64Operand patchedMemoryOperand(Gpr base, uint32_t placeholder, uint32_t fixupKind, uint64_t fixupValue) {
    X64Operand operand = memoryOperand(base, 0x1000); // any value that takes mod 2
    operand.displacement = placeholder;
    operand.fixupKind = fixupKind;
    operand.fixupValue = fixupValue;
    return operand;
}

// [base + index x scale], mod 0, scale 1, 2, 4 or 8.
constexpr X64Operand indexedOperand(Gpr base, Gpr index, uint32_t scale) {
    X64Operand operand;
    const uint8_t scaleBits = scale == 8 ? 3 : scale == 4 ? 2 : scale == 2 ? 1 : 0;
    operand.modrm = 0x04;
    operand.sib = uint8_t(scaleBits << 6 | (index.number & 7) << 3 | (base.number & 7));
    operand.rex = uint8_t(((index.number & 8) ? 2 : 0) | ((base.number & 8) ? 1 : 0));
    return operand;
}

} // namespace korvalith::linker::dyncl
