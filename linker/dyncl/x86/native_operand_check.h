// The link-time check of a function compiled for the SSE (or NEON) backend, before
// its machine code is written: every operand it will read or write lies
// inside what the native contract gives generated code (the header words
// and result slots, the engine's constants, the link's constant pool, the
// bound images and their 64-byte records), every opcode has an SSE form,
// SSE4.1 forms appear only for a target that allows them, and loops nest. Value and
// variable slots are placed by the layout inside the value block.
#pragma once

#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/ir/ir_instruction.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalith::linker::dyncl {

// Nothing when the instructions may be emitted; else what is wrong.
std::optional<std::string> checkNativeOperands(const std::vector<IrInstruction>& code, const CompileTarget& target,
                                               uint64_t constantCount, uint64_t imageCount,
                                               BackendKind backend = BackendKind::Sse);

} // namespace korvalith::linker::dyncl
