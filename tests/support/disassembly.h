// Disassembly of generated x86 code by objdump (binutils), for tests:
// one line per instruction, and the checks every generated function must
// pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::testing {

// The disassembly of code by objdump, one instruction a line as
// "offset:size: mnemonic operands" (Intel syntax); 64-bit unless is64Bit
// is false. Throws std::runtime_error when objdump cannot be run.
std::vector<std::string> disassemble(const std::vector<uint8_t>& code, bool is64Bit = true);

// What is wrong with the disassembly of functions concatenated at the given
// offsets: an instruction objdump cannot decode, a function start that is
// not an instruction boundary, an instruction that runs into the next
// function, a function without RET. Empty when clean.
std::string checkDisassembly(const std::vector<std::string>& lines, const std::vector<uint64_t>& starts,
                             uint64_t codeSize);

// The SSE4.1 instructions of a disassembly, one line each.
std::vector<std::string> sse41Instructions(const std::vector<std::string>& lines);

} // namespace korvalith::testing
