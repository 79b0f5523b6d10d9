// Temporaries of the GPU backends (Direct3D 10/11 and GLSL): one pass over
// a function's instructions in order numbers every value that needs one.
// Nothing is spilled and nothing is moved: a temporary is free again once
// every value named by it has been read for the last time, so a result
// may take the temporary of an operand that dies at the same instruction.
//
// Folded values produce no statement of their own: constant and input
// loads (IrFlag_MemoryOperand), Zero, AllOnes and whatever the backend's
// traits fold (BackendOpTraits_Folded: swizzles, and on Direct3D operand
// modifiers). Their readers name them in place; a folded instruction that
// reads an operand names that operand's temporary, which therefore counts
// one reference per live name.
//
// Loops: a shader runs a loop's body again from its start, so a value
// defined before a loop and read inside it stays in its temporary until
// the loop's end, and a value defined inside a loop and read after it
// takes its temporary when the outermost such loop begins. No temporary is
// then shared by two values on any pass. Such a temporary is set to zero
// each time its loop is entered (a move from nowhere placed before the
// LoopBegin, as the SSE allocator zeroes a loop home), so an exit taken
// before the value is computed reads zero on every backend.
#pragma once

#include "linker/dyncl/ir/compile_state.h"
#include "linker/dyncl/ir/ir_instruction.h"
#include "linker/dyncl/ir/slot_table.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace korvalith::linker::dyncl {

// Bit 12 + k of an instruction's flags: source k is folded into this use.
inline constexpr uint32_t IrFlag_FoldedSource0 = 0x1000;

class GpuTemporaryAllocator {
public:
    // `traits`: the backend's BackendOpTraits table; `owners`: the location
    // table's storage, emptied here.
    // `moves`: emptied, then the zeroing moves (value, from kNoValue, to its
    // temporary) in instruction order.
    GpuTemporaryAllocator(std::vector<IrInstruction>& code, const uint32_t* traits, std::vector<uint32_t>& owners,
                          std::vector<RegisterMove>& moves);

    // Numbers the whole function; returns the number of temporaries used.
    uint32_t run();

    // The live names of a temporary (after run(): the values never released).
    uint32_t referenceCount(uint32_t temporary) const {
        return temporary < references_.size() ? references_[temporary] : 0;
    }

private:
    bool folded(const IrInstruction& instruction) const;
    bool reads(const IrInstruction& instruction, uint32_t k) const;
    // Loop analysis and the death and reservation points of every value.
    void findLoops();
    void planLiveRanges();
    void noteRead(uint32_t value, uint32_t reader);
    uint32_t outermostLoopWithout(uint32_t inside, uint32_t outside) const;

    // One instruction.
    void reserve(uint32_t value, uint32_t loopBegin);
    void fold(IrInstruction& instruction, uint32_t position);
    void readOperands(IrInstruction& instruction);
    void retire(uint32_t position);
    void takeResult(IrInstruction& instruction, uint32_t position);
    uint32_t take(uint32_t value);
    void dropReference(uint32_t value);

    std::vector<IrInstruction>& code_;
    const uint32_t* traits_;
    SlotTable table_;
    std::vector<RegisterMove>& moves_;
    std::vector<uint32_t> references_; // per temporary
    struct Loop {
        uint32_t begin, end, parent; // parent: the enclosing loop, kNoValue when none
    };
    std::vector<Loop> loops_;
    std::vector<uint32_t> loopOf_; // per instruction: the innermost loop it lies in, kNoValue outside
    std::vector<uint32_t> root_; // per value: the value whose temporary names it (itself, or under folds)
    std::vector<uint32_t> releaseAt_; // per value: the instruction whose reads are its last; kNoValue: no reader
    std::vector<uint32_t> takeAt_; // per value: the LoopBegin at which it takes its temporary; kNoValue: its own
    std::vector<uint32_t> location_; // per value: the temporary that names it now, kNoValue
    // (position, value) in position order: deaths, and early takes.
    std::vector<std::pair<uint32_t, uint32_t>> deaths_, reservations_;
};

} // namespace korvalith::linker::dyncl
