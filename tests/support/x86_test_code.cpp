/*
 * Appends fixed opcode bytes plus little-endian operands to one growing buffer, so instructions
 * run in the order their emitters are called. Each emitter returns the object for chaining, and
 * the free functions build whole routines from such chains. Nothing checks register contents: rcx
 * or eax must be loaded by an earlier call before one that uses it.
 */
#include "tests/support/x86_test_code.h"

#include <bit>

namespace korvalith::testing {

// Low byte first, as x86 immediates and disp32 need: 0x3F800000 becomes 00 00 80 3F.
void X86TestCode::emit32(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The processor sign-extends disp8, so a displacement must stay below 128 to address forward from
// rsi. Result slot 23, at 32 + 92 = 124, is the last within that range.
X86TestCode& X86TestCode::movStateImm(uint8_t displacement, uint32_t bits) {
    emit({0xC7, 0x46, displacement}); // ModRM 01 000 110: [rsi + disp8]
    emit32(bits);
    return *this;
}

X86TestCode& X86TestCode::movEaxState(uint8_t displacement) {
    emit({0x8B, 0x46, displacement});
    return *this;
}

X86TestCode& X86TestCode::movStateEax(uint8_t displacement) {
    emit({0x89, 0x46, displacement});
    return *this;
}

X86TestCode& X86TestCode::movRcxState(uint8_t displacement) {
    emit({0x48, 0x8B, 0x4E, displacement}); // REX.W, ModRM 01 001 110
    return *this;
}

X86TestCode& X86TestCode::movEaxRcx(uint32_t displacement) {
    emit({0x8B, 0x81}); // ModRM 10 000 001: [rcx + disp32]
    emit32(displacement);
    return *this;
}

// movaps faults unless the address, here rdi plus displacement, is a multiple of 16.
X86TestCode& X86TestCode::movapsXmm0Pool(uint32_t displacement) {
    emit({0x0F, 0x28, 0x87}); // ModRM 10 000 111: [rdi + disp32]
    emit32(displacement);
    return *this;
}

// The same 16-byte alignment applies to rsi plus displacement; the store fills four consecutive
// result slots when it starts at one.
X86TestCode& X86TestCode::movapsStateXmm0(uint8_t displacement) {
    emit({0x0F, 0x29, 0x46, displacement});
    return *this;
}

X86TestCode& X86TestCode::movRcxImm(uint8_t displacement, uint32_t bits) {
    emit({0xC7, 0x41, displacement}); // ModRM 01 000 001: [rcx + disp8]
    emit32(bits);
    return *this;
}

// For a 32-bit operand the processor uses only the low five bits of the count, so 32 shifts by 0.
X86TestCode& X86TestCode::shrEax(uint8_t count) {
    emit({0xC1, 0xE8, count}); // ModRM 11 101 000
    return *this;
}

X86TestCode& X86TestCode::orEax(uint32_t bits) {
    emit({0x0D});
    emit32(bits);
    return *this;
}

X86TestCode& X86TestCode::imulEax(uint32_t factor) {
    emit({0x69, 0xC0}); // ModRM 11 000 000
    emit32(factor);
    return *this;
}

X86TestCode& X86TestCode::addEax(uint32_t addend) {
    emit({0x05});
    emit32(addend);
    return *this;
}

X86TestCode& X86TestCode::ret() {
    emit({0xC3});
    return *this;
}

std::vector<uint8_t> functionReturningBits(std::initializer_list<uint32_t> results) {
    X86TestCode code;
    uint32_t slot = 0;
    for (uint32_t bits : results) code.movStateImm(stateResult(slot++), bits);
    return code.ret().bytes();
}

// Stores each float's bit pattern through an integer move, so 1.0f is written as 0x3F800000 with
// no rounding or conversion.
std::vector<uint8_t> functionReturning(std::initializer_list<float> results) {
    X86TestCode code;
    uint32_t slot = 0;
    for (float value : results) code.movStateImm(stateResult(slot++), std::bit_cast<uint32_t>(value));
    return code.ret().bytes();
}

std::vector<uint8_t> functionSettingSeed(uint32_t seed) {
    // bytes() refers into the temporary builder; returning by value copies the buffer before that
    // temporary is destroyed.
    return X86TestCode().movStateImm(kStateSeed, seed).movStateImm(stateResult(0), 0).ret().bytes();
}

std::vector<uint8_t> functionReadingValueWord(uint32_t word) { return functionReadingValueWords(word, 1); }

// Word 3 with count 2 loads from offsets 12 and 16 and stores at 32 and 36. The block pointer is
// loaded once, since the copies change only eax.
std::vector<uint8_t> functionReadingValueWords(uint32_t word, uint32_t count) {
    X86TestCode code;
    code.movRcxState(kStateValueBlock);
    for (uint32_t i = 0; i < count; ++i) code.movEaxRcx(4 * (word + i)).movStateEax(stateResult(i));
    return code.ret().bytes();
}

} // namespace korvalith::testing
