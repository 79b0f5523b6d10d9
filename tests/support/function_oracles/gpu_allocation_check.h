// An independent check of the GPU backends' temporaries: the function is
// followed as the shader would run it, with every temporary holding the
// name of the value last written to it (and which computation of it, so a
// value left over from an earlier pass of a loop does not count). Each
// read must find its value in the temporary the allocation names, on
// every path through the loops: each loop's body runs twice and every
// exit is taken on each pass. Folded values are followed to the values
// they name. A temporary zeroed at a loop's entry (a move from nowhere)
// holds the zero of its value, which a read after an early exit may find.
// A found fault is two live values sharing one temporary.
#pragma once

#include "linker/dyncl/ir/backend_traits.h"
#include "linker/dyncl/ir/compile_state.h"
#include "linker/dyncl/ir/ir_instruction.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::testing {

// Empty when every read finds its value; else the first one that does not.
std::string checkGpuTemporaries(const std::vector<linker::dyncl::IrInstruction>& code,
                                const std::vector<linker::dyncl::RegisterMove>& moves,
                                linker::dyncl::BackendKind backend);

} // namespace korvalith::testing
