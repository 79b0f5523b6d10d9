/*
 * Encodes AArch64 instructions by OR-ing operand fields into fixed base words and appending each
 * result to the writer. Register forms pass through two shared helpers, while memory, immediate
 * and branch forms build their fields themselves. Immediates that would spill into neighbouring
 * bits are mostly rejected with a logic_error, whereas lane numbers, register numbers and
 * left-shift counts are masked to their width. A forward CBNZ is written with an empty offset and
 * completed later by patching the word already in the writer.
 */
#include "linker/dyncl/neon/a64_assembler.h"

#include "linker/layout/binary_writer.h"

#include <stdexcept>

namespace korvalith::linker::dyncl {

namespace {

// Base words, register fields zero.
namespace Op {
constexpr uint32_t MoviZero2D = 0x6F00E400, MoviOnes2D = 0x6F07E7E0;
constexpr uint32_t Dup4S = 0x4E000400, Ins = 0x6E000400, Ext = 0x6E000000, Rev64_4S = 0x4EA00800;
constexpr uint32_t Zip1_2D = 0x4EC03800, Zip2_2D = 0x4EC07800, Zip1_4S = 0x4E803800, Zip2_4S = 0x4E807800;
constexpr uint32_t Zip1_8H = 0x4E403800, Zip2_8H = 0x4E407800, Zip1_16B = 0x4E003800, Zip2_16B = 0x4E007800;
constexpr uint32_t Uzp1_4S = 0x4E801800, Uzp2_4S = 0x4E805800, Trn1_4S = 0x4E802800;
constexpr uint32_t And = 0x4E201C00, Orr = 0x4EA01C00, Eor = 0x6E201C00, Bic = 0x4E601C00, Bsl = 0x6E601C00;
constexpr uint32_t Mvn = 0x6E205800;
constexpr uint32_t Shl4S = 0x4F205400, Sshr4S = 0x4F000400, Ushr4S = 0x6F000400, Ushl4S = 0x6EA04400;
constexpr uint32_t Add4S = 0x4EA08400, Sub4S = 0x6EA08400, Mul4S = 0x4EA09C00, Umull2S = 0x2EA0C000;
constexpr uint32_t Cmeq4S = 0x6EA08C00, Smin4S = 0x4EA06C00, Smax4S = 0x4EA06400;
constexpr uint32_t Fadd4S = 0x4E20D400, Fsub4S = 0x4EA0D400, Fmul4S = 0x6E20DC00, Fdiv4S = 0x6E20FC00;
constexpr uint32_t Fminnm4S = 0x4EA0C400, Fmaxnm4S = 0x4E20C400;
constexpr uint32_t Fcmeq4S = 0x4E20E400, Fcmge4S = 0x6E20E400, Fcmgt4S = 0x6EA0E400;
constexpr uint32_t Scvtf4S = 0x4E21D800, Fcvtzs4S = 0x4EA1B800, Frecpe4S = 0x4EA1D800, Frsqrte4S = 0x6EA1D800;
constexpr uint32_t Fsqrt4S = 0x6EA1F800, Fabs4S = 0x4EA0F800, Fneg4S = 0x6EA0F800;
constexpr uint32_t Frintp4S = 0x4EA18800, Frintm4S = 0x4E219800, Frintn4S = 0x4E218800, Frintz4S = 0x4EA19800;
constexpr uint32_t LdrX = 0xF9400000, UmovS = 0x0E003C00;
constexpr uint32_t AddX = 0x91000000, SubX = 0xD1000000;
constexpr uint32_t Cbnz32 = 0x35000000, B = 0x14000000, Ret = 0xD65F03C0;
} // namespace Op

// Per access size: LDR and STR (unsigned offset), LDUR and STUR, and LDR
// (register offset) with the index shifted by the size (UXTW for bytes).
struct AccessForm {
    uint32_t bytes;
    uint32_t load, store, loadUnscaled, storeUnscaled, loadIndexed;
};

// Indexed directly by the VectorAccess value, so the rows must stay in the order B, H, S, D, Q.
constexpr AccessForm kAccessForms[] = {
    {1, 0x3D400000, 0x3D000000, 0x3C400000, 0x3C000000, 0x3C604800},
    {2, 0x7D400000, 0x7D000000, 0x7C400000, 0x7C000000, 0x7C607800},
    {4, 0xBD400000, 0xBD000000, 0xBC400000, 0xBC000000, 0xBC607800},
    {8, 0xFD400000, 0xFD000000, 0xFC400000, 0xFC000000, 0xFC607800},
    {16, 0x3DC00000, 0x3D800000, 0x3CC00000, 0x3C800000, 0x3CE07800},
};

const AccessForm& formOf(VectorAccess access) { return kAccessForms[uint32_t(access)]; }

constexpr uint32_t kImm12Limit = 4096;

// The field occupies bits 10-21. A value of 4096 would set bit 22, which belongs to the opcode or,
// in ADD and SUB, selects the shift by 12, so it is refused instead of masked.
uint32_t checkedImm12(uint32_t value) {
    if (value >= kImm12Limit) throw std::logic_error("an AArch64 12-bit immediate out of range");
    return value << 10;
}

// Two's complement in 9 bits at bit 12: -16 becomes 0x1F0 and then 0x1F0000. Without the mask the
// sign bits of a negative offset would overwrite the opcode.
uint32_t unscaled(int32_t offset) {
    if (offset < -256 || offset > 255) throw std::logic_error("an AArch64 9-bit offset out of range");
    return (uint32_t(offset) & 0x1FF) << 12;
}

// The imm5 field naming lane `lane` of a 32-bit element.
uint32_t lane32(uint32_t lane) { return ((lane & 3) << 3 | 0x4) << 16; }

// Register fields are five bits wide. The masks keep a larger index out of the next field but do
// not report it.
uint32_t rd(uint8_t r) { return r & 31u; }
uint32_t rn(uint8_t r) { return (r & 31u) << 5; }
uint32_t rm(uint8_t r) { return (r & 31u) << 16; }

} // namespace

uint32_t accessBytes(VectorAccess access) { return formOf(access).bytes; }

uint64_t A64Assembler::position() const { return out_.position(); }

// Each instruction ends here as one 32-bit word, so the position advances by 4 per instruction.
void A64Assembler::word(uint32_t value) { out_.u32(value); }

void A64Assembler::vector3(uint32_t base, VReg d, VReg n, VReg m) {
    word(base | rm(m.index) | rn(n.index) | rd(d.index));
}

void A64Assembler::vector2(uint32_t base, VReg d, VReg n) { word(base | rn(n.index) | rd(d.index)); }

void A64Assembler::moviZero(VReg d) { word(Op::MoviZero2D | rd(d.index)); }
void A64Assembler::moviOnes(VReg d) { word(Op::MoviOnes2D | rd(d.index)); }
// The lane goes into imm5 above the bit that marks a 32-bit element: lane 1 gives 0xC0000 and the
// word 0x4E0C0400 before the registers.
void A64Assembler::dup4s(VReg d, VReg n, uint32_t lane) { vector2(Op::Dup4S | lane32(lane), d, n); }
// The destination lane uses imm5 and the source lane bits 13-14. INS leaves the other three lanes
// of d unchanged, so d is an input as well as the result.
void A64Assembler::ins(VReg d, uint32_t dLane, VReg n, uint32_t nLane) {
    vector2(Op::Ins | lane32(dLane) | (nLane & 3) << 13, d, n);
}
// The result is the 16 bytes starting at byte `bytes` of n followed by m. With n and m the same
// register this rotates the lanes: 4 bytes moves lane 1 into lane 0.
void A64Assembler::ext(VReg d, VReg n, VReg m, uint32_t bytes) { vector3(Op::Ext | (bytes & 15) << 11, d, n, m); }
void A64Assembler::rev64_4s(VReg d, VReg n) { vector2(Op::Rev64_4S, d, n); }

void A64Assembler::zip1_2d(VReg d, VReg n, VReg m) { vector3(Op::Zip1_2D, d, n, m); }
void A64Assembler::zip2_2d(VReg d, VReg n, VReg m) { vector3(Op::Zip2_2D, d, n, m); }
void A64Assembler::zip1_4s(VReg d, VReg n, VReg m) { vector3(Op::Zip1_4S, d, n, m); }
void A64Assembler::zip2_4s(VReg d, VReg n, VReg m) { vector3(Op::Zip2_4S, d, n, m); }
void A64Assembler::zip1_8h(VReg d, VReg n, VReg m) { vector3(Op::Zip1_8H, d, n, m); }
void A64Assembler::zip2_8h(VReg d, VReg n, VReg m) { vector3(Op::Zip2_8H, d, n, m); }
void A64Assembler::zip1_16b(VReg d, VReg n, VReg m) { vector3(Op::Zip1_16B, d, n, m); }
void A64Assembler::zip2_16b(VReg d, VReg n, VReg m) { vector3(Op::Zip2_16B, d, n, m); }
void A64Assembler::uzp1_4s(VReg d, VReg n, VReg m) { vector3(Op::Uzp1_4S, d, n, m); }
void A64Assembler::uzp2_4s(VReg d, VReg n, VReg m) { vector3(Op::Uzp2_4S, d, n, m); }
void A64Assembler::trn1_4s(VReg d, VReg n, VReg m) { vector3(Op::Trn1_4S, d, n, m); }

void A64Assembler::and_(VReg d, VReg n, VReg m) { vector3(Op::And, d, n, m); }
void A64Assembler::orr(VReg d, VReg n, VReg m) { vector3(Op::Orr, d, n, m); }
void A64Assembler::eor(VReg d, VReg n, VReg m) { vector3(Op::Eor, d, n, m); }
void A64Assembler::bic(VReg d, VReg n, VReg m) { vector3(Op::Bic, d, n, m); }
// Bits set in d choose n and clear bits choose m. The mask in d is overwritten by the result, so
// it must be placed there beforehand.
void A64Assembler::bsl(VReg d, VReg n, VReg m) { vector3(Op::Bsl, d, n, m); }
void A64Assembler::mvn(VReg d, VReg n) { vector2(Op::Mvn, d, n); }

// The shift field holds 32 + count, and the base word already contains the 32. The count is
// masked, so 32 would encode a shift by 0; callers must handle larger counts themselves.
void A64Assembler::shl4s(VReg d, VReg n, uint32_t count) { vector2(Op::Shl4S | (count & 31) << 16, d, n); }
// Right shifts are stored as 64 - count: 1 gives 63 and 32 gives 32. A count of 0 would give 64,
// which runs out of the field into bit 22, hence the check.
void A64Assembler::sshr4s(VReg d, VReg n, uint32_t count) {
    if (count < 1 || count > 32) throw std::logic_error("an SSHR count out of range");
    vector2(Op::Sshr4S | (64 - count) << 16, d, n);
}
void A64Assembler::ushr4s(VReg d, VReg n, uint32_t count) {
    if (count < 1 || count > 32) throw std::logic_error("a USHR count out of range");
    vector2(Op::Ushr4S | (64 - count) << 16, d, n);
}
// Each lane of m supplies its own count, read as a signed low byte; a negative count shifts right.
void A64Assembler::ushl4s(VReg d, VReg n, VReg m) { vector3(Op::Ushl4S, d, n, m); }
void A64Assembler::add4s(VReg d, VReg n, VReg m) { vector3(Op::Add4S, d, n, m); }
void A64Assembler::sub4s(VReg d, VReg n, VReg m) { vector3(Op::Sub4S, d, n, m); }
void A64Assembler::mul4s(VReg d, VReg n, VReg m) { vector3(Op::Mul4S, d, n, m); }
// Multiplies only the two low 32-bit lanes and yields two full 64-bit products.
void A64Assembler::umull2s(VReg d, VReg n, VReg m) { vector3(Op::Umull2S, d, n, m); }
void A64Assembler::cmeq4s(VReg d, VReg n, VReg m) { vector3(Op::Cmeq4S, d, n, m); }
void A64Assembler::smin4s(VReg d, VReg n, VReg m) { vector3(Op::Smin4S, d, n, m); }
void A64Assembler::smax4s(VReg d, VReg n, VReg m) { vector3(Op::Smax4S, d, n, m); }

void A64Assembler::fadd4s(VReg d, VReg n, VReg m) { vector3(Op::Fadd4S, d, n, m); }
void A64Assembler::fsub4s(VReg d, VReg n, VReg m) { vector3(Op::Fsub4S, d, n, m); }
void A64Assembler::fmul4s(VReg d, VReg n, VReg m) { vector3(Op::Fmul4S, d, n, m); }
void A64Assembler::fdiv4s(VReg d, VReg n, VReg m) { vector3(Op::Fdiv4S, d, n, m); }
// The NM forms return the numeric operand when the other is a quiet NaN, unlike plain FMIN and
// FMAX.
void A64Assembler::fminnm4s(VReg d, VReg n, VReg m) { vector3(Op::Fminnm4S, d, n, m); }
void A64Assembler::fmaxnm4s(VReg d, VReg n, VReg m) { vector3(Op::Fmaxnm4S, d, n, m); }
void A64Assembler::fcmeq4s(VReg d, VReg n, VReg m) { vector3(Op::Fcmeq4S, d, n, m); }
void A64Assembler::fcmge4s(VReg d, VReg n, VReg m) { vector3(Op::Fcmge4S, d, n, m); }
void A64Assembler::fcmgt4s(VReg d, VReg n, VReg m) { vector3(Op::Fcmgt4S, d, n, m); }
void A64Assembler::scvtf4s(VReg d, VReg n) { vector2(Op::Scvtf4S, d, n); }
// Rounds toward zero and saturates values out of range; NaN becomes 0.
void A64Assembler::fcvtzs4s(VReg d, VReg n) { vector2(Op::Fcvtzs4S, d, n); }
// This and FRSQRTE give only a coarse estimate, good to about 8 bits, not the exact quotient or
// root.
void A64Assembler::frecpe4s(VReg d, VReg n) { vector2(Op::Frecpe4S, d, n); }
void A64Assembler::frsqrte4s(VReg d, VReg n) { vector2(Op::Frsqrte4S, d, n); }
void A64Assembler::fsqrt4s(VReg d, VReg n) { vector2(Op::Fsqrt4S, d, n); }
void A64Assembler::fabs4s(VReg d, VReg n) { vector2(Op::Fabs4S, d, n); }
void A64Assembler::fneg4s(VReg d, VReg n) { vector2(Op::Fneg4S, d, n); }
// The four rounding forms differ only in direction: P up, M down, N to nearest with ties to even,
// Z toward zero.
void A64Assembler::frintp4s(VReg d, VReg n) { vector2(Op::Frintp4S, d, n); }
void A64Assembler::frintm4s(VReg d, VReg n) { vector2(Op::Frintm4S, d, n); }
void A64Assembler::frintn4s(VReg d, VReg n) { vector2(Op::Frintn4S, d, n); }
void A64Assembler::frintz4s(VReg d, VReg n) { vector2(Op::Frintz4S, d, n); }

uint64_t A64Assembler::ldr(VectorAccess access, VReg t, XReg base, uint32_t scaled) {
    // Taken before the word is appended, so it names this instruction and not the one after it.
    const uint64_t at = position();
    word(formOf(access).load | checkedImm12(scaled) | rn(base.index) | rd(t.index));
    return at;
}

uint64_t A64Assembler::str(VectorAccess access, VReg t, XReg base, uint32_t scaled) {
    const uint64_t at = position();
    word(formOf(access).store | checkedImm12(scaled) | rn(base.index) | rd(t.index));
    return at;
}

void A64Assembler::ldur(VectorAccess access, VReg t, XReg base, int32_t offset) {
    word(formOf(access).loadUnscaled | unscaled(offset) | rn(base.index) | rd(t.index));
}

void A64Assembler::stur(VectorAccess access, VReg t, XReg base, int32_t offset) {
    word(formOf(access).storeUnscaled | unscaled(offset) | rn(base.index) | rd(t.index));
}

// The index register is used at full 64-bit width except for bytes, so its upper half must be
// clear.
void A64Assembler::ldrIndexed(VectorAccess access, VReg t, XReg base, XReg index) {
    word(formOf(access).loadIndexed | rm(index.index) | rn(base.index) | rd(t.index));
}

void A64Assembler::ldrX(XReg t, XReg base, uint32_t scaled) {
    word(Op::LdrX | checkedImm12(scaled) | rn(base.index) | rd(t.index));
}

// Writing a W register clears the upper half of the X register, which makes the lane usable as a
// 64-bit index in ldrIndexed.
void A64Assembler::umovW(XReg t, VReg n, uint32_t lane) { word(Op::UmovS | lane32(lane) | rn(n.index) | rd(t.index)); }

// Bit 22 shifts the immediate left by 12, so imm12 = 3 with `high` adds 12288.
void A64Assembler::addImmediate(XReg d, XReg n, uint32_t imm12, bool high) {
    word(Op::AddX | (high ? 1u << 22 : 0) | checkedImm12(imm12) | rn(n.index) | rd(d.index));
}

void A64Assembler::subImmediate(XReg d, XReg n, uint32_t imm12, bool high) {
    word(Op::SubX | (high ? 1u << 22 : 0) | checkedImm12(imm12) | rn(n.index) | rd(d.index));
}

// Tests only the low 32 bits of the register. The offset stays zero until patchCbnz fills it in.
uint64_t A64Assembler::cbnz(XReg t) {
    const uint64_t at = position();
    word(Op::Cbnz32 | rd(t.index));
    return at;
}

// The offset counts words from the branch itself, so the position is read before the word is
// written. From 0x120 back to 0x100 is -8 words, stored as 0x3FFFFF8. The 26-bit field allows 2^25
// words either way.
void A64Assembler::b(uint64_t target) {
    const int64_t words = (int64_t(target) - int64_t(position())) / 4;
    if (words < -(int64_t(1) << 25) || words >= (int64_t(1) << 25))
        throw std::logic_error("an AArch64 branch beyond 128 MiB");
    word(Op::B | (uint32_t(words) & 0x3FFFFFF));
}

// The distance runs from the CBNZ: 0x40 to 0x60 is 8 words, OR-ed in as 0x100. Because the offset
// is OR-ed and not replaced, it must still be zero, so each CBNZ can be patched only once. The
// reach is 2^18 words, or 1 MiB, either way; beyond it the word is left untouched and the caller
// decides what to do.
bool A64Assembler::patchCbnz(uint64_t at, uint64_t target) {
    const int64_t words = (int64_t(target) - int64_t(at)) / 4;
    if (words < -(int64_t(1) << 18) || words >= (int64_t(1) << 18)) return false;
    out_.putU32(at, out_.readU32(at) | (uint32_t(words) & 0x7FFFF) << 5);
    return true;
}

// The base word already names x30 as the return register.
void A64Assembler::ret() { word(Op::Ret); }

} // namespace korvalith::linker::dyncl
