// Decoding of generated AArch64 code by two independent decoders, for
// tests: binutils' objdump and LLVM's llvm-mc. Each call runs its decoder
// once over all the code it is given, so callers batch many functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::testing {

// One entry per 32-bit word of `code`: the decoded text ("mnemonic
// operands", blanks for tabs), or empty where the decoder finds no defined
// instruction (objdump's ".inst" and "udf", llvm-mc's invalid encoding).
// `tool` is the decoder's path; throws std::runtime_error when it cannot
// be run.
std::vector<std::string> decodeWithObjdump(const std::vector<uint8_t>& code, const std::string& tool);
std::vector<std::string> decodeWithLlvmMc(const std::vector<uint8_t>& code, const std::string& tool);

} // namespace korvalith::testing
