// The NEON compiler's emit step: register allocation over the finished
// instruction list, then the emitter, which receives before each
// instruction the moves allocation placed there (as synthetic
// instructions) and then the instruction itself unless it produces no
// code.
#include "linker/dyncl/ir/emit_sequence.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/neon/neon_emitter.h"
#include "linker/dyncl/neon/neon_register_allocator.h"
#include "linker/layout/binary_writer.h"

#include <algorithm>

namespace korvalith::linker::dyncl {

void GraphCompiler::emitNeon(korvalith::linker::BinaryWriter& out) {
    std::vector<IrInstruction>& code = state_.instructions;
    NeonRegisterAllocator allocator(code, state_.registerOwners, state_.moves, state_.allocationTables);
    info_.slotCount = std::max(info_.slotCount, allocator.run());
    info_.featureFlags |= state_.allocationTables.featureFlags;
    NeonEmitter emitter(out, info_, 4 * lanes_);
    emitInOrder(code, state_.moves, kNeonRegisterCount,
                [&](const IrInstruction& instruction) { emitter.emitInstruction(instruction); });
    emitter.finish();
}

} // namespace korvalith::linker::dyncl
