/*
 * Numbers the temporaries of one function by planning live ranges first and then walking the
 * instructions once in order. Planning finds the loops, the position where each value that is read
 * dies, and the values that must take a temporary early. The walk then uses location_ (which
 * temporary names a value now) and references_ (how many live names a temporary has) to decide
 * when a temporary goes back to the table. Sources must come before their readers, because both
 * phases look up what was recorded for a source earlier in the same pass.
 */
#include "linker/dyncl/gpu/gpu_temporary_allocator.h"

#include "linker/dyncl/ir/backend_traits.h"

#include <algorithm>

namespace korvalith::linker::dyncl {

namespace {

// The flags of the three sources are adjacent bits, so multiplying the first by 7 gives 0x7000,
// which covers them together.
constexpr uint32_t kFoldedSourceBits = IrFlag_FoldedSource0 * 7;

} // namespace

GpuTemporaryAllocator::GpuTemporaryAllocator(std::vector<IrInstruction>& code, const uint32_t* traits,
                                             std::vector<uint32_t>& owners, std::vector<RegisterMove>& moves)
    : code_(code), traits_(traits), table_(owners, kNoValue), moves_(moves) {}

// Callers test this before using src[k] as an index, since an unused or unlinked source has no
// value to look up.
bool GpuTemporaryAllocator::reads(const IrInstruction& instruction, uint32_t k) const {
    return (traits_[instruction.opcode] & (BackendOpTraits_ReadsSrc0 << k)) != 0 && instruction.src[k] != kNoValue;
}

// Loads read again from their source at every use, loads nobody reads, and
// what the traits fold into their readers.
bool GpuTemporaryAllocator::folded(const IrInstruction& instruction) const {
    if (instruction.opcode == IrOp_Load)
        return (instruction.flags & IrFlag_MemoryOperand) != 0 || instruction.lastUse == kNoValue;
    return (traits_[instruction.opcode] & BackendOpTraits_Folded) != 0;
}

uint32_t GpuTemporaryAllocator::run() {
    table_.clear();
    references_.clear();
    moves_.clear();
    findLoops();
    planLiveRanges();
    size_t nextDeath = 0, nextReservation = 0;
    for (uint32_t i = 0; i < code_.size(); ++i) {
        IrInstruction& instruction = code_[i];
        // Both event lists are sorted by position and i only rises, so one cursor per list is
        // enough. Reservations due at a LoopBegin are made before that instruction is handled.
        for (; nextReservation < reservations_.size() && reservations_[nextReservation].first == i; ++nextReservation)
            reserve(reservations_[nextReservation].second, i);
        // Flags left by an earlier run would otherwise be taken for this run's decisions.
        instruction.flags &= ~(IrFlag_NoCode | kFoldedSourceBits);
        if (folded(instruction)) fold(instruction, i);
        // Operands are looked up before the deaths at this position, because dropping a reference
        // erases the value's location. The result comes last, so it can reuse a temporary that was
        // freed here.
        readOperands(instruction);
        for (; nextDeath < deaths_.size() && deaths_[nextDeath].first == i; ++nextDeath)
            dropReference(deaths_[nextDeath].second);
        takeResult(instruction, i);
    }
    return table_.highWater();
}

// --- Planning ---------------------------------------------------------------------

void GpuTemporaryAllocator::findLoops() {
    loops_.clear();
    loopOf_.assign(code_.size(), kNoValue);
    uint32_t open = kNoValue;
    for (uint32_t i = 0; i < code_.size(); ++i) {
        const uint32_t opcode = code_[i].opcode;
        if (opcode == IrOp_LoopBegin) {
            // The end is provisionally the last instruction, so a loop with no LoopEnd reaches to
            // the end of the code.
            loops_.push_back({i, uint32_t(code_.size() - 1), open});
            open = uint32_t(loops_.size() - 1);
        }
        // Recorded after a LoopBegin opens its loop and before a LoopEnd closes it, so both
        // markers count as inside.
        loopOf_[i] = open;
        if (opcode == IrOp_LoopEnd && open != kNoValue) {
            loops_[open].end = i;
            open = loops_[open].parent;
        }
    }
}

// The outermost loop that holds instruction `inside` but not `outside`;
// kNoValue when every loop around `inside` holds `outside` too.
uint32_t GpuTemporaryAllocator::outermostLoopWithout(uint32_t inside, uint32_t outside) const {
    uint32_t found = kNoValue;
    // Climbing can stop at the first loop that holds `outside`, since its parents hold it as well.
    // With loops 2..20 and 5..10, inside 7 and outside 3 give the inner loop, while outside 1
    // gives the outer one.
    for (uint32_t loop = loopOf_[inside]; loop != kNoValue; loop = loops_[loop].parent) {
        const Loop& l = loops_[loop];
        if (outside >= l.begin && outside <= l.end) break;
        found = loop;
    }
    return found;
}

// A read inside a loop that does not hold the value keeps the value to the
// loop's end; a read after a loop that holds the value's temporary's owner
// makes that owner take it where the loop begins.
void GpuTemporaryAllocator::noteRead(uint32_t value, uint32_t reader) {
    // A value computed at 1 and read at 7 inside a loop spanning 5..10 is kept until 10, as the
    // next pass reads it again.
    const uint32_t around = outermostLoopWithout(reader, value);
    const uint32_t last = around == kNoValue ? reader : loops_[around].end;
    if (releaseAt_[value] == kNoValue || releaseAt_[value] < last) releaseAt_[value] = last;
    const uint32_t owner = root_[value];
    const uint32_t holding = outermostLoopWithout(owner, reader);
    // The owner is moved rather than the value read, since a folded value has no temporary of its
    // own. The minimum needs kNoValue, the starting entry, to compare above any position.
    if (holding != kNoValue) takeAt_[owner] = std::min(takeAt_[owner], loops_[holding].begin);
}

void GpuTemporaryAllocator::planLiveRanges() {
    const size_t n = code_.size();
    root_.resize(n);
    releaseAt_.assign(n, kNoValue);
    takeAt_.assign(n, kNoValue);
    location_.assign(n, kNoValue);
    for (uint32_t i = 0; i < n; ++i) {
        const IrInstruction& instruction = code_[i];
        // The source's root is already settled, so a chain of folds resolves in one step: a fold
        // of a fold of value 4 has root 4.
        root_[i] = folded(instruction) && reads(instruction, 0) ? root_[instruction.src[0]] : i;
        for (uint32_t k = 0; k < 3; ++k) {
            if (!reads(instruction, k)) continue;
            const uint32_t value = instruction.src[k];
            if (k > 0 && value == instruction.src[0]) continue;
            if (k > 1 && value == instruction.src[1]) continue;
            noteRead(value, i);
        }
    }
    deaths_.clear();
    reservations_.clear();
    for (uint32_t v = 0; v < n; ++v) {
        if (releaseAt_[v] != kNoValue) deaths_.emplace_back(releaseAt_[v], v);
        const IrInstruction& value = code_[v];
        // Values without a temporary lose their early take here, because takeResult reads takeAt_
        // as a promise that location_ is already filled.
        const bool ownsTemporary = !folded(value) && (traits_[value.opcode] & BackendOpTraits_Result) != 0;
        if (!ownsTemporary) takeAt_[v] = kNoValue;
        if (takeAt_[v] != kNoValue) reservations_.emplace_back(takeAt_[v], v);
    }
    // Stable sorting keeps events at the same position in value order, so the numbering is
    // repeatable.
    std::stable_sort(deaths_.begin(), deaths_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::stable_sort(reservations_.begin(), reservations_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

// --- One instruction --------------------------------------------------------------

uint32_t GpuTemporaryAllocator::take(uint32_t value) {
    const uint32_t temporary = table_.takeFreeSlot();
    table_.setOwner(temporary, value);
    if (references_.size() <= temporary) references_.resize(size_t(temporary) + 1, 0);
    references_[temporary] = 1;
    location_[value] = temporary;
    return temporary;
}

// A value read after the loop it is computed in holds its temporary from
// the loop's start, so no pass of the loop lends it to another value.
void GpuTemporaryAllocator::reserve(uint32_t value, uint32_t loopBegin) {
    moves_.push_back({loopBegin, value, kNoValue, take(value)});
}

// A folded instruction names its operand's temporary (one more reference
// while it has readers of its own), or nothing.
void GpuTemporaryAllocator::fold(IrInstruction& instruction, uint32_t position) {
    instruction.flags |= IrFlag_NoCode;
    instruction.resultRegister = kNoValue;
    location_[position] = kNoValue;
    if (!reads(instruction, 0)) return;
    const uint32_t temporary = location_[instruction.src[0]];
    location_[position] = temporary;
    // A name without readers has no entry in deaths_, so a reference counted for it would never be
    // given back. If value 4 and a fold of it are both read later, their temporary counts 2 and is
    // freed at the second death.
    if (temporary != kNoValue && releaseAt_[position] != kNoValue) ++references_[temporary];
}

void GpuTemporaryAllocator::readOperands(IrInstruction& instruction) {
    for (uint32_t k = 0; k < 3; ++k) {
        if (!reads(instruction, k)) {
            instruction.sourceRegister[k] = kNoValue;
            continue;
        }
        const IrInstruction& value = code_[instruction.src[k]];
        // The source was visited earlier in this walk, so its NoCode flag is already the current
        // one.
        if (value.flags & IrFlag_NoCode) instruction.flags |= IrFlag_FoldedSource0 << k;
        instruction.sourceRegister[k] = location_[instruction.src[k]];
    }
}

void GpuTemporaryAllocator::dropReference(uint32_t value) {
    const uint32_t temporary = location_[value];
    if (temporary == kNoValue) return;
    location_[value] = kNoValue;
    if (--references_[temporary] == 0) table_.release(temporary);
}

void GpuTemporaryAllocator::takeResult(IrInstruction& instruction, uint32_t position) {
    const bool defines = (traits_[instruction.opcode] & BackendOpTraits_Result) != 0;
    if ((instruction.flags & IrFlag_NoCode) || !defines) {
        instruction.resultRegister = kNoValue;
        // For a folded instruction the location was set by fold() and its readers still need it,
        // so it is left alone.
        if (!(instruction.flags & IrFlag_NoCode)) location_[position] = kNoValue;
        return;
    }
    // A reserved value already holds its temporary from the LoopBegin; taking another would
    // separate it from the one zeroed there.
    const uint32_t temporary = takeAt_[position] != kNoValue ? location_[position] : take(position);
    instruction.resultRegister = temporary;
    // A result nobody reads is written and forgotten.
    if (releaseAt_[position] == kNoValue) {
        // Without a reader no death is scheduled, so the reference has to be returned here.
        location_[position] = kNoValue;
        if (--references_[temporary] == 0) table_.release(temporary);
    }
}

} // namespace korvalith::linker::dyncl
