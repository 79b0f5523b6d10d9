// An independent check of SSE and NEON register allocation, for any register count:
// the function is followed as its emitted code would run, with every
// register and stack slot holding the name of the value in it (and which
// computation of it, so a value left over from an earlier pass of a loop
// does not count). Every instruction must find each operand where the
// allocation says it is, on every path through the loops: each loop's
// body runs twice and every exit is taken on each pass. Loops that nest
// deep multiply the paths; the walk stops after a bounded number of them.
#pragma once

#include "linker/dyncl/ir/backend_traits.h"
#include "linker/dyncl/ir/compile_state.h"
#include "linker/dyncl/ir/ir_instruction.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::testing {

using korvalith::linker::dyncl::IrInstruction;
using korvalith::linker::dyncl::RegisterMove;

// Empty when every read finds its value; else the first one that does not.
// NEON: three operands are read, and a result the encoding forms before it
// has read an operand (Select's b and c, the broadcast-then-insert
// Swizzles' a, ShiftLeftVariable's a) must not share its register.
std::string checkAllocation(const std::vector<IrInstruction>& code, const std::vector<RegisterMove>& moves,
                            uint32_t registerCount,
                            korvalith::linker::dyncl::BackendKind backend = korvalith::linker::dyncl::BackendKind::Sse);

} // namespace korvalith::testing
