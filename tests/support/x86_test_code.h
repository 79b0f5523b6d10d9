// Hand-assembled x86-64 functions for tests of the native function contract
// (System V: rdi = pool, rsi = NativeCallState, rdx = pattern entry, rcx =
// destination of a placement function). One function per instruction form;
// the encodings are written out byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace korvalith::testing {

class X86TestCode {
public:
    // mov dword [rsi + disp8], imm32
    X86TestCode& movStateImm(uint8_t displacement, uint32_t bits);
    // mov eax, dword [rsi + disp8]
    X86TestCode& movEaxState(uint8_t displacement);
    // mov dword [rsi + disp8], eax
    X86TestCode& movStateEax(uint8_t displacement);
    // mov rcx, qword [rsi + disp8]
    X86TestCode& movRcxState(uint8_t displacement);
    // mov eax, dword [rcx + disp32]
    X86TestCode& movEaxRcx(uint32_t displacement);
    // movaps xmm0, [rdi + disp32]
    X86TestCode& movapsXmm0Pool(uint32_t displacement);
    // movaps [rsi + disp8], xmm0
    X86TestCode& movapsStateXmm0(uint8_t displacement);
    // mov dword [rcx + disp8], imm32
    X86TestCode& movRcxImm(uint8_t displacement, uint32_t bits);
    // shr eax, imm8
    X86TestCode& shrEax(uint8_t count);
    // or eax, imm32
    X86TestCode& orEax(uint32_t bits);
    // imul eax, eax, imm32
    X86TestCode& imulEax(uint32_t factor);
    // add eax, imm32
    X86TestCode& addEax(uint32_t addend);
    // ret
    X86TestCode& ret();

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void emit(std::initializer_list<uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes); }
    void emit32(uint32_t value);
    std::vector<uint8_t> bytes_;
};

// Byte offsets of NativeCallState fields, as the generated code uses them.
inline constexpr uint8_t kStateValueBlock = 8;
inline constexpr uint8_t kStateSeed = 16;
constexpr uint8_t stateResult(uint32_t slot) { return static_cast<uint8_t>(32 + 4 * slot); }

// Complete functions the decoder tests use.
std::vector<uint8_t> functionReturning(std::initializer_list<float> results);
std::vector<uint8_t> functionReturningBits(std::initializer_list<uint32_t> results);
// Writes the seed and leaves result slot 0 at 0.
std::vector<uint8_t> functionSettingSeed(uint32_t seed);
// Copies value-block word w into result slot 0.
std::vector<uint8_t> functionReadingValueWord(uint32_t word);
// Copies value-block words w to w + count - 1 into result slots 0 to count - 1.
std::vector<uint8_t> functionReadingValueWords(uint32_t word, uint32_t count);

} // namespace korvalith::testing
