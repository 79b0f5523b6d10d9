/*
 * Turns requests for SSE and general register instructions into x86 machine code bytes, appended
 * to the writer out_. A table of constant opcode forms feeds one encoder, which adds the REX
 * prefix, ModRM, SIB, displacement and immediate around the opcode and records a fixup when the
 * operand asks for one. Single-precision arithmetic passes through a step that switches to the
 * scalar instruction when the operand is marked scalar. Jumps and the return are written directly;
 * a forward jump is emitted with an empty displacement and must be patched once its target
 * position is known.
 */
#include "linker/dyncl/x86/x64_assembler.h"

#include "linker/layout/binary_writer.h"

#include <span>
#include <stdexcept>

namespace korvalith::linker::dyncl {

// A mandatory prefix (0 for none) and the opcode bytes after it: 0x0F, an
// optional escape byte and the opcode; or a one-byte opcode.
struct OpcodeForm {
    // Kept apart from the opcode bytes because a REX prefix has to stand between the two.
    uint8_t prefix;
    uint8_t length;
    // Only the first length bytes are emitted; the zeros after them are padding.
    uint8_t bytes[3];
};

namespace {

constexpr uint8_t kOperandSize = 0x66;
constexpr uint8_t kRepeatNotZero = 0xF2;
constexpr uint8_t kRepeat = 0xF3;
// REX bits without the 0x40 base, which encode adds only if at least one bit is set.
constexpr uint8_t kRexW = 0x08;
constexpr uint8_t kRexR = 0x04;

constexpr OpcodeForm form66(uint8_t opcode) { return {kOperandSize, 2, {0x0F, opcode, 0}}; }
constexpr OpcodeForm form66Escape38(uint8_t opcode) { return {kOperandSize, 3, {0x0F, 0x38, opcode}}; }
constexpr OpcodeForm formF3(uint8_t opcode) { return {kRepeat, 2, {0x0F, opcode, 0}}; }
constexpr OpcodeForm formF2(uint8_t opcode) { return {kRepeatNotZero, 2, {0x0F, opcode, 0}}; }
constexpr OpcodeForm formPs(uint8_t opcode) { return {0, 2, {0x0F, opcode, 0}}; }
constexpr OpcodeForm formOneByte(uint8_t opcode) { return {0, 1, {opcode, 0, 0}}; }

// Every encoding the generated code uses.
constexpr OpcodeForm kMovdqaLoad = form66(0x6F), kMovdqaStore = form66(0x7F);
constexpr OpcodeForm kMovdquLoad = formF3(0x6F), kMovdquStore = formF3(0x7F);
constexpr OpcodeForm kMovapsLoad = formPs(0x28);
// With REX.W set, these same two opcodes move 64 bits instead of 32.
constexpr OpcodeForm kMovdLoad = form66(0x6E), kMovdStore = form66(0x7E);
constexpr OpcodeForm kMovqLoad = formF3(0x7E);
constexpr OpcodeForm kMovsdLoad = formF2(0x10), kMovsdStore = formF2(0x11);
constexpr OpcodeForm kMovssLoad = formF3(0x10);
constexpr OpcodeForm kPxor = form66(0xEF), kPcmpeqd = form66(0x76), kPand = form66(0xDB), kPandn = form66(0xDF),
                     kPor = form66(0xEB);
constexpr OpcodeForm kPunpcklqdq = form66(0x6C), kPunpckhqdq = form66(0x6D), kPunpckldq = form66(0x62),
                     kPunpckhdq = form66(0x6A), kPunpcklwd = form66(0x61), kPunpckhwd = form66(0x69),
                     kPunpcklbw = form66(0x60), kPunpckhbw = form66(0x68);
constexpr OpcodeForm kPshufd = form66(0x70);
constexpr OpcodeForm kShiftImmediate = form66(0x72); // /6 left, /4 arithmetic right, /2 logical right
constexpr OpcodeForm kPslld = form66(0xF2), kPsrad = form66(0xE2), kPsrld = form66(0xD2);
constexpr OpcodeForm kPaddd = form66(0xFE), kPsubd = form66(0xFA), kPmuludq = form66(0xF4);
constexpr OpcodeForm kPmulld = form66Escape38(0x40), kPminsd = form66Escape38(0x39), kPmaxsd = form66Escape38(0x3D);
constexpr OpcodeForm kAddps = formPs(0x58), kSubps = formPs(0x5C), kMulps = formPs(0x59), kDivps = formPs(0x5E),
                     kMinps = formPs(0x5D), kMaxps = formPs(0x5F), kSqrtps = formPs(0x51), kRcpps = formPs(0x53),
                     kRsqrtps = formPs(0x52), kCmpps = formPs(0xC2), kShufps = formPs(0xC6);
constexpr OpcodeForm kCvtdq2ps = formPs(0x5B), kCvttps2dq = formF3(0x5B);
constexpr OpcodeForm kRoundps = {kOperandSize, 3, {0x0F, 0x3A, 0x08}};
// The scalar rounding differs from the packed one in its last opcode byte, not in its prefix, so
// packedSingle cannot derive it.
constexpr OpcodeForm kRoundss = {kOperandSize, 3, {0x0F, 0x3A, 0x0A}};
constexpr OpcodeForm kMovLoad = formOneByte(0x8B), kMovStore = formOneByte(0x89), kAdd = formOneByte(0x03);
constexpr OpcodeForm kGroup1Byte = formOneByte(0x83), kGroup1Word = formOneByte(0x81); // /0 add, /4 and
constexpr OpcodeForm kTest = formOneByte(0x85);
constexpr OpcodeForm kMovzxByte = formPs(0xB6), kMovzxWord = formPs(0xB7);

// Operation numbers that go in the ModRM reg field in place of a register; all are below 8, so
// they never set REX.R.
constexpr uint8_t kAddExtension = 0, kAndExtension = 4;
constexpr uint8_t kShiftLeftExtension = 6, kShiftArithmeticExtension = 4, kShiftLogicalExtension = 2;

} // namespace

uint64_t X64Assembler::position() const { return out_.position(); }

// Writes one instruction in the order the processor demands: prefix, REX, opcode, ModRM, SIB,
// displacement, immediate. The reg argument is a register number or an operation number, and rm
// supplies the other operand. A negative immediate means there is none, so callers pass a signed
// byte as its unsigned pattern: -16 arrives as 240. With a four-byte displacement the longest
// result is 12 bytes, which fits the buffer.
void X64Assembler::encode(const OpcodeForm& form, bool wide, uint8_t reg, const X64Operand& rm, int immediate) {
    uint8_t bytes[16];
    uint32_t n = 0;
    if (form.prefix != 0) bytes[n++] = form.prefix;
    // The fourth bit of a register number does not fit in ModRM and goes into REX.R: register 9
    // sets that bit and leaves 1 for the reg field.
    const uint8_t rex = uint8_t(rm.rex | ((reg & 8) ? kRexR : 0) | (wide ? kRexW : 0));
    if (rex != 0) {
        // In 32-bit mode the bytes 0x40 to 0x4F are complete inc and dec instructions, so a REX
        // prefix there would change the meaning of the code. A wide operation is refused for the
        // same reason.
        if (!is64Bit_) throw std::logic_error("a 32-bit function names a register that only 64-bit code has");
        bytes[n++] = uint8_t(0x40 | rex);
    }
    for (uint32_t i = 0; i < form.length; ++i) bytes[n++] = form.bytes[i];
    // The shift binds tighter than the or, so register 9 adds 1 << 3 = 8; rm.modrm must arrive
    // with its reg field zero.
    bytes[n++] = uint8_t(rm.modrm | (reg & 7) << 3);
    if (rm.hasSib()) bytes[n++] = rm.sib;
    const uint32_t displacementAt = n;
    for (uint32_t i = 0; i < rm.displacementBytes(); ++i) bytes[n++] = uint8_t(rm.displacement >> (8 * i));
    if (immediate >= 0) bytes[n++] = uint8_t(immediate);
    // Must come before the bytes are written, while the writer's position is still the start of
    // this instruction and adding displacementAt gives the displacement itself.
    if (rm.fixupKind != 0) out_.block().addFixup(out_.position() + displacementAt, rm.fixupKind, rm.fixupValue);
    out_.bytes(std::span<const uint8_t>(bytes, n));
}

// For a scalar operand, puts 0xF3 in front of the same opcode: 0F 58 (addps) becomes F3 0F 58
// (addss), which reads 4 bytes from memory instead of 16 and needs no alignment. Only forms whose
// F3 variant is the scalar twin may come through here.
void X64Assembler::packedSingle(const OpcodeForm& form, Xmm d, const X64Operand& s, int immediate) {
    OpcodeForm chosen = form;
    if (s.scalar) chosen.prefix = kRepeat;
    encode(chosen, false, d.number, s, immediate);
}

// A memory operand must be 16-byte aligned or the instruction faults; movdqu accepts any address.
void X64Assembler::movdqa(Xmm d, const X64Operand& s) { encode(kMovdqaLoad, false, d.number, s); }
// In stores the reg field holds the source and rm the destination, hence the reversed arguments.
void X64Assembler::movdqa(const X64Operand& d, Xmm s) { encode(kMovdqaStore, false, s.number, d); }
void X64Assembler::movdqu(Xmm d, const X64Operand& s) { encode(kMovdquLoad, false, d.number, s); }
void X64Assembler::movdqu(const X64Operand& d, Xmm s) { encode(kMovdquStore, false, s.number, d); }
void X64Assembler::movaps(Xmm d, const X64Operand& s) { encode(kMovapsLoad, false, d.number, s); }
void X64Assembler::movd(Xmm d, const X64Operand& s) { encode(kMovdLoad, false, d.number, s); }
void X64Assembler::movd(const X64Operand& d, Xmm s) { encode(kMovdStore, false, s.number, d); }
// Needs REX.W, so encode throws for it in a 32-bit function; movq below loads 64 bits without it.
void X64Assembler::movqFromRm64(Xmm d, const X64Operand& s) { encode(kMovdLoad, true, d.number, s); }
void X64Assembler::movqToRm64(const X64Operand& d, Xmm s) { encode(kMovdStore, true, s.number, d); }
void X64Assembler::movq(Xmm d, const X64Operand& s) { encode(kMovqLoad, false, d.number, s); }
void X64Assembler::movsd(Xmm d, const X64Operand& s) { encode(kMovsdLoad, false, d.number, s); }
void X64Assembler::movsd(const X64Operand& d, Xmm s) { encode(kMovsdStore, false, s.number, d); }
void X64Assembler::movss(Xmm d, const X64Operand& s) { encode(kMovssLoad, false, d.number, s); }

void X64Assembler::pxor(Xmm d, const X64Operand& s) { encode(kPxor, false, d.number, s); }
void X64Assembler::pcmpeqd(Xmm d, const X64Operand& s) { encode(kPcmpeqd, false, d.number, s); }
void X64Assembler::pand(Xmm d, const X64Operand& s) { encode(kPand, false, d.number, s); }
// Inverts the destination, not the source: d becomes ~d & s.
void X64Assembler::pandn(Xmm d, const X64Operand& s) { encode(kPandn, false, d.number, s); }
void X64Assembler::por(Xmm d, const X64Operand& s) { encode(kPor, false, d.number, s); }
void X64Assembler::punpcklqdq(Xmm d, const X64Operand& s) { encode(kPunpcklqdq, false, d.number, s); }
void X64Assembler::punpckhqdq(Xmm d, const X64Operand& s) { encode(kPunpckhqdq, false, d.number, s); }
void X64Assembler::punpckldq(Xmm d, const X64Operand& s) { encode(kPunpckldq, false, d.number, s); }
void X64Assembler::punpckhdq(Xmm d, const X64Operand& s) { encode(kPunpckhdq, false, d.number, s); }
void X64Assembler::punpcklwd(Xmm d, const X64Operand& s) { encode(kPunpcklwd, false, d.number, s); }
void X64Assembler::punpckhwd(Xmm d, const X64Operand& s) { encode(kPunpckhwd, false, d.number, s); }
void X64Assembler::punpcklbw(Xmm d, const X64Operand& s) { encode(kPunpcklbw, false, d.number, s); }
void X64Assembler::punpckhbw(Xmm d, const X64Operand& s) { encode(kPunpckhbw, false, d.number, s); }
// Each two bits of order pick the source lane for one result lane, lowest first: 0x00 copies lane
// 0 everywhere, 0xE4 keeps the order.
void X64Assembler::pshufd(Xmm d, const X64Operand& s, uint8_t order) { encode(kPshufd, false, d.number, s, order); }
void X64Assembler::pslld(Xmm d, uint8_t count) {
    encode(kShiftImmediate, false, kShiftLeftExtension, registerOperand(d), count);
}
void X64Assembler::psrad(Xmm d, uint8_t count) {
    encode(kShiftImmediate, false, kShiftArithmeticExtension, registerOperand(d), count);
}
void X64Assembler::psrld(Xmm d, uint8_t count) {
    encode(kShiftImmediate, false, kShiftLogicalExtension, registerOperand(d), count);
}
// One count, taken from the low 64 bits of the operand, shifts all four lanes, so bits 32 to 63
// must be clear too.
void X64Assembler::pslld(Xmm d, const X64Operand& count) { encode(kPslld, false, d.number, count); }
void X64Assembler::psrad(Xmm d, const X64Operand& count) { encode(kPsrad, false, d.number, count); }
void X64Assembler::psrld(Xmm d, const X64Operand& count) { encode(kPsrld, false, d.number, count); }
void X64Assembler::paddd(Xmm d, const X64Operand& s) { encode(kPaddd, false, d.number, s); }
void X64Assembler::psubd(Xmm d, const X64Operand& s) { encode(kPsubd, false, d.number, s); }
// Multiplies only lanes 0 and 2, as unsigned numbers, and yields two 64-bit products.
void X64Assembler::pmuludq(Xmm d, const X64Operand& s) { encode(kPmuludq, false, d.number, s); }
void X64Assembler::pmulld(Xmm d, const X64Operand& s) { encode(kPmulld, false, d.number, s); }
void X64Assembler::pminsd(Xmm d, const X64Operand& s) { encode(kPminsd, false, d.number, s); }
void X64Assembler::pmaxsd(Xmm d, const X64Operand& s) { encode(kPmaxsd, false, d.number, s); }

void X64Assembler::addps(Xmm d, const X64Operand& s) { packedSingle(kAddps, d, s); }
void X64Assembler::subps(Xmm d, const X64Operand& s) { packedSingle(kSubps, d, s); }
void X64Assembler::mulps(Xmm d, const X64Operand& s) { packedSingle(kMulps, d, s); }
void X64Assembler::divps(Xmm d, const X64Operand& s) { packedSingle(kDivps, d, s); }
// Operand order matters here and in maxps: if either input is NaN, the result is s.
void X64Assembler::minps(Xmm d, const X64Operand& s) { packedSingle(kMinps, d, s); }
void X64Assembler::maxps(Xmm d, const X64Operand& s) { packedSingle(kMaxps, d, s); }
void X64Assembler::sqrtps(Xmm d, const X64Operand& s) { packedSingle(kSqrtps, d, s); }
void X64Assembler::rcpps(Xmm d, const X64Operand& s) { packedSingle(kRcpps, d, s); }
void X64Assembler::rsqrtps(Xmm d, const X64Operand& s) { packedSingle(kRsqrtps, d, s); }
void X64Assembler::cmpps(Xmm d, const X64Operand& s, ComparePredicate predicate) {
    packedSingle(kCmpps, d, s, predicate);
}
// Goes straight to encode because there is no scalar twin; s is read whole even if marked scalar.
// The two low result lanes come from d, the two high ones from s.
void X64Assembler::shufps(Xmm d, const X64Operand& s, uint8_t order) { encode(kShufps, false, d.number, s, order); }
void X64Assembler::cvtdq2ps(Xmm d, const X64Operand& s) { encode(kCvtdq2ps, false, d.number, s); }
// The F3 prefix here selects truncation rather than a scalar form, so this must not pass through
// packedSingle.
void X64Assembler::cvttps2dq(Xmm d, const X64Operand& s) { encode(kCvttps2dq, false, d.number, s); }
void X64Assembler::roundps(Xmm d, const X64Operand& s, RoundingMode mode) {
    encode(s.scalar ? kRoundss : kRoundps, false, d.number, s, mode);
}

void X64Assembler::mov(Gpr d, const X64Operand& s) { encode(kMovLoad, is64Bit_, d.number, s); }
void X64Assembler::mov(const X64Operand& d, Gpr s) { encode(kMovStore, is64Bit_, s.number, d); }
void X64Assembler::add(Gpr d, Gpr s) { encode(kAdd, is64Bit_, d.number, registerOperand(s)); }

// The short form sign-extends its byte, so it covers only -128 to 127: -16 is stored as 0xF0,
// while 128 would be read back as -128 and takes the four-byte form.
void X64Assembler::addImmediate(Gpr d, int32_t value) {
    if (value >= -128 && value <= 127) {
        encode(kGroup1Byte, is64Bit_, kAddExtension, registerOperand(d), uint8_t(value));
        return;
    }
    encode(kGroup1Word, is64Bit_, kAddExtension, registerOperand(d));
    // The encoder handles only one-byte immediates, so the four bytes are appended right after it.
    out_.u32(uint32_t(value));
}

// The byte is sign-extended to the full register, so -16 clears the low four bits and keeps the
// rest.
void X64Assembler::andImmediate(Gpr d, int8_t value) {
    encode(kGroup1Byte, is64Bit_, kAndExtension, registerOperand(d), uint8_t(value));
}

void X64Assembler::test32(Gpr a, Gpr b) { encode(kTest, false, b.number, registerOperand(a)); }
// Writing the 32-bit register also clears its upper half in 64-bit code, so no wide form is
// needed.
void X64Assembler::movzxByte(Gpr d, const X64Operand& s) { encode(kMovzxByte, false, d.number, s); }
void X64Assembler::movzxWord(Gpr d, const X64Operand& s) { encode(kMovzxWord, false, d.number, s); }

// Returns the position of the displacement, the last four bytes, for patchJump. Until patched, the
// jump leads to the next instruction.
uint64_t X64Assembler::jnz32() {
    const uint8_t bytes[6] = {0x0F, 0x85, 0, 0, 0, 0};
    out_.bytes(bytes);
    return out_.position() - 4;
}

// For targets already known. The distance counts from the end of the five-byte instruction: at
// position 100 with target 40 it is 40 - 105 = -65.
void X64Assembler::jmp32(uint64_t target) {
    const uint64_t end = out_.position() + 5;
    out_.u8(0xE9);
    out_.u32(uint32_t(int32_t(int64_t(target) - int64_t(end))));
}

// The displacement ends the instruction, so the distance counts from four bytes past its start:
// displacement at 202 and target 250 give 250 - 206 = 44.
void X64Assembler::patchJump(uint64_t displacementAt, uint64_t target) {
    out_.putU32(displacementAt, uint32_t(int32_t(int64_t(target) - int64_t(displacementAt + 4))));
}

void X64Assembler::ret() { out_.u8(0xC3); }

} // namespace korvalith::linker::dyncl
