#include "linker/dyncl/neon/neon_register_allocator.h"

#include "linker/dyncl/ir/backend_traits.h"

#include <algorithm>
#include <stdexcept>

namespace korvalith::linker::dyncl {

namespace {

constexpr uint32_t kSourceCount = 3;

bool reads(uint32_t traits, uint32_t k) { return (traits & (BackendOpTraits_ReadsSrc0 << k)) != 0; }

// Swizzles encoded as a broadcast of lane 0 followed by an insert from the
// source: the insert reads the source after the broadcast wrote d.
bool broadcastThenInsert(uint32_t immediate) {
    return immediate == 1 || immediate == 2 || immediate == 3 || immediate == 64;
}

} // namespace

bool neonResultAvoidsOperand(const IrInstruction& instruction, uint32_t k) {
    switch (instruction.opcode) {
    case IrOp_Select:
        return k != 0;
    case IrOp_Swizzle:
        return k == 0 && broadcastThenInsert(instruction.immediate);
    case IrOp_ShiftLeftVariable:
        return k == 0;
    default:
        return false;
    }
}

NeonRegisterAllocator::NeonRegisterAllocator(std::vector<IrInstruction>& code, std::vector<uint32_t>& owners,
                                             std::vector<RegisterMove>& moves, RegisterAllocationTables& tables,
                                             uint32_t registerCount)
    : code_(code), traits_(backendOpTraits(BackendKind::Neon)),
      registerCount_(std::min(registerCount, kNeonRegisterCount)), table_(owners, registerCount_), moves_(moves),
      tables_(tables), homes_(code, table_, moves, tables, registerCount_, LoopHomes::Spill::StackSlot) {}

uint32_t NeonRegisterAllocator::run() {
    return homes_.allocateAll([this](uint32_t position) { allocate(position); });
}

bool NeonRegisterAllocator::dies(const IrInstruction& instruction, uint32_t k, uint32_t position) const {
    return instruction.nextUse[k] == kNoValue && tables_.values[instruction.src[k]].liveEnd <= position;
}

bool NeonRegisterAllocator::isOperand(const IrInstruction& instruction, uint32_t value) const {
    const uint32_t traits = traits_[instruction.opcode];
    for (uint32_t k = 0; k < kSourceCount; ++k)
        if (reads(traits, k) && instruction.src[k] == value) return true;
    return false;
}

void NeonRegisterAllocator::allocate(uint32_t position) {
    IrInstruction& instruction = code_[position];
    if (instruction.opcode == IrOp_Load && instruction.lastUse == kNoValue) {
        instruction.flags |= IrFlag_NoCode;
        return;
    }
    const uint32_t traits = traits_[instruction.opcode];
    for (uint32_t k = 0; k < kSourceCount; ++k) {
        if (!reads(traits, k)) continue;
        const uint32_t value = instruction.src[k];
        if (value == kNoValue || value >= position)
            throw std::logic_error("an instruction reads a value that is not an earlier instruction");
    }
    loadOperands(instruction, position);
    placeResult(instruction, position);
    for (uint32_t k = 0; k < kSourceCount; ++k)
        if (reads(traits, k)) tables_.values[instruction.src[k]].nextUse = instruction.nextUse[k];
}

// Every operand not in a register is brought into one: from its stack slot
// or home, or from its source again.
void NeonRegisterAllocator::loadOperands(IrInstruction& instruction, uint32_t position) {
    const uint32_t traits = traits_[instruction.opcode];
    for (uint32_t k = 0; k < kSourceCount; ++k) {
        if (!reads(traits, k)) continue;
        const uint32_t v = instruction.src[k];
        const IrInstruction& value = code_[v];
        RegisterAllocationTables::Value& state = tables_.values[v];
        const uint32_t location = state.location;
        if (location < registerCount_) {
            instruction.sourceRegister[k] = location;
            continue;
        }
        if (location == kNoValue && value.opcode != IrOp_Load && value.opcode != IrOp_Zero &&
            value.opcode != IrOp_AllOnes)
            throw std::logic_error("a value without a location is read that cannot be computed again");
        const uint32_t r = takeRegister(instruction, position, 0);
        table_.setOwner(r, v);
        moves_.push_back({position, v, location, r});
        if (location != kNoValue && location != state.home) table_.release(location);
        state.location = r;
        instruction.sourceRegister[k] = r;
    }
}

// The result takes the register of the first operand that dies here and
// may share it; the other dying operands are released; otherwise the
// lowest free register it may use, or the register of the value read
// furthest in the future.
void NeonRegisterAllocator::placeResult(IrInstruction& instruction, uint32_t position) {
    const uint32_t traits = traits_[instruction.opcode];
    const bool result = (traits & BackendOpTraits_Result) != 0;
    uint32_t shared = kNoValue;
    uint32_t avoid = 0;
    for (uint32_t k = 0; k < kSourceCount && result; ++k) {
        if (!reads(traits, k)) continue;
        if (neonResultAvoidsOperand(instruction, k)) {
            avoid |= 1u << instruction.sourceRegister[k];
        } else if (shared == kNoValue && dies(instruction, k, position)) {
            shared = instruction.sourceRegister[k];
        }
    }
    // A register an avoided operand shares with another operand (the same
    // value twice) stays avoided.
    if (shared != kNoValue && (avoid >> shared & 1)) shared = kNoValue;
    for (uint32_t k = 0; k < kSourceCount; ++k)
        if (reads(traits, k) && dies(instruction, k, position)) homes_.releaseValue(instruction.src[k], shared);
    if (!result) return;
    const uint32_t r = shared != kNoValue ? shared : takeRegister(instruction, position, avoid);
    table_.setOwner(r, position);
    instruction.resultRegister = tables_.values[position].location = r;
}

// The lowest free register outside `avoid`; when there is none, the one
// whose value is read furthest in the future (lowest first among equals),
// never an operand of the instruction nor an avoided register. The caller
// writes the register's entry.
uint32_t NeonRegisterAllocator::takeRegister(const IrInstruction& instruction, uint32_t position, uint32_t avoid) {
    uint32_t parked[kSourceCount];
    uint32_t parkedCount = 0;
    uint32_t r = kNoValue;
    while (table_.registerFree()) {
        const uint32_t candidate = table_.takeFreeSlot();
        table_.setOwner(candidate, position);
        if (!(avoid >> candidate & 1)) {
            r = candidate;
            break;
        }
        if (parkedCount == kSourceCount) throw std::logic_error("more registers avoided than an instruction reads");
        parked[parkedCount++] = candidate;
    }
    for (uint32_t p = 0; p < parkedCount; ++p) table_.release(parked[p]);
    if (r != kNoValue) return r;
    const uint32_t end = std::min(registerCount_, table_.size());
    for (uint32_t candidate = 0; candidate < end; ++candidate) {
        const uint32_t v = table_.owner(candidate);
        if (v == kNoValue || (avoid >> candidate & 1) || isOperand(instruction, v)) continue;
        if (r == kNoValue || tables_.values[v].nextUse > tables_.values[table_.owner(r)].nextUse) r = candidate;
    }
    if (r == kNoValue) throw std::logic_error("an instruction needs more registers than there are");
    homes_.evictValue(position, table_.owner(r));
    table_.setOwner(r, position);
    return r;
}

} // namespace korvalith::linker::dyncl
