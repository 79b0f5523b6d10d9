#include "linker/dyncl/x86/sse_register_allocator.h"

#include "linker/dyncl/ir/backend_traits.h"

#include <algorithm>
#include <stdexcept>

namespace korvalith::linker::dyncl {

namespace {

// What allocation knows of an operand at one instruction.
enum OperandState : uint32_t {
    OperandState_Used = 0x1,
    OperandState_Dies = 0x2, // no later read
    OperandState_MemoryHome = 0x4, // can be read from memory where it is (stack slot or source)
    OperandState_NotInRegister = 0x8,
    OperandState_FromMemory = 0x10, // read from memory by this instruction, not loaded
    OperandState_TakesResult = 0x20, // the result is formed in its register
};

constexpr uint32_t kReadyForMemory = OperandState_Dies | OperandState_MemoryHome | OperandState_NotInRegister;
constexpr uint32_t kMemoryOnly = OperandState_MemoryHome | OperandState_NotInRegister;

bool has(uint32_t state, uint32_t bits) { return (state & bits) == bits; }

} // namespace

bool sseHasScalarTwin(uint32_t opcode) {
    switch (opcode) {
    case IrOp_Add:
    case IrOp_Subtract:
    case IrOp_Multiply:
    case IrOp_Divide:
    case IrOp_Reciprocal:
    case IrOp_ReciprocalSqrt:
    case IrOp_Sqrt:
    case IrOp_Min:
    case IrOp_Max:
    case IrOp_Equal:
    case IrOp_NotEqual:
    case IrOp_Less:
    case IrOp_LessEqual:
    case IrOp_GreaterEqual:
    case IrOp_Greater:
    case IrOp_Ceil:
    case IrOp_Floor:
    case IrOp_Round:
    case IrOp_Trunc:
        return true;
    default:
        return false;
    }
}

SseRegisterAllocator::SseRegisterAllocator(std::vector<IrInstruction>& code, std::vector<ConstantEntry>& constants,
                                           uint32_t registerCount, std::vector<uint32_t>& owners,
                                           std::vector<RegisterMove>& moves, RegisterAllocationTables& tables)
    : code_(code), constants_(constants), traits_(backendOpTraits(BackendKind::Sse)), registerCount_(registerCount),
      table_(owners, registerCount), moves_(moves),
      homes_(code, table_, moves, tables, registerCount, LoopHomes::Spill::LowestFreeLocation),
      values_(tables.values) {}

uint32_t SseRegisterAllocator::run() {
    return homes_.allocateAll([this](uint32_t position) { allocate(position); });
}

bool SseRegisterAllocator::dies(const IrInstruction& instruction, uint32_t k, uint32_t position) const {
    return instruction.nextUse[k] == kNoValue && values_[instruction.src[k]].liveEnd <= position;
}

// --- One instruction ---------------------------------------------------------------

void SseRegisterAllocator::allocate(uint32_t position) {
    IrInstruction& instruction = code_[position];
    const uint32_t traits = traits_[instruction.opcode];
    if (instruction.opcode == IrOp_Load && foldLoad(instruction)) return;
    Operand operands[2];
    for (uint32_t k = 0; k < 2; ++k)
        if (traits & (BackendOpTraits_ReadsSrc0 << k)) operands[k] = describe(instruction, k, position, traits);
    const bool readsBoth = (traits & BackendOpTraits_ReadsSrc0) && (traits & BackendOpTraits_ReadsSrc1);
    const bool same = readsBoth && instruction.src[0] == instruction.src[1];
    bool swappable = (traits & BackendOpTraits_Commutative) && readsBoth && !same;
    chooseOperandOrder(instruction, operands, traits, same, swappable);
    uint32_t need = countNeed(operands, traits, same);
    const uint32_t free = table_.freeRegisters();
    need = need > free ? need - free : 0;
    chooseVictims(need, operands);
    tradeForMemory(instruction, operands, traits, same, swappable, need);
    shareResult(instruction, operands, traits, same, swappable, need);
    placeOperands(instruction, operands, position, same);
    placeResult(instruction, operands, position, traits);
    retireOperands(instruction, operands, position, same);
    if ((traits & BackendOpTraits_TwoAddress) && instruction.resultRegister != instruction.sourceRegister[0]) {
        moves_.push_back({position, instruction.src[0], instruction.sourceRegister[0], instruction.resultRegister});
        instruction.sourceRegister[0] = instruction.resultRegister;
    }
}

// A load nothing reads emits nothing; one whose every read is by one
// instruction and that can be read again at any time is read there.
bool SseRegisterAllocator::foldLoad(IrInstruction& instruction) {
    if (instruction.lastUse == kNoValue) {
        instruction.flags |= IrFlag_NoCode;
        return true;
    }
    if ((instruction.flags & IrFlag_MemoryOperand) && instruction.firstUse == instruction.lastUse) {
        instruction.flags |= IrFlag_NoCode;
        return true;
    }
    return false;
}

SseRegisterAllocator::Operand SseRegisterAllocator::describe(const IrInstruction& instruction, uint32_t k,
                                                             uint32_t position, uint32_t traits) const {
    Operand operand;
    operand.value = instruction.src[k];
    if (operand.value == kNoValue || operand.value >= position)
        throw std::logic_error("an instruction reads a value that is not an earlier instruction");
    operand.nextUse = instruction.nextUse[k];
    operand.state = OperandState_Used;
    const uint32_t location = values_[operand.value].location;
    if (location == kNoValue || location >= registerCount_) {
        operand.state |= OperandState_NotInRegister;
        if (location != kNoValue || memoryHome(code_[operand.value], instruction.opcode))
            operand.state |= OperandState_MemoryHome;
    }
    if (dies(instruction, k, position)) operand.state |= OperandState_Dies;
    return operand;
}

// A load read from its source by a vector instruction: 16 bytes are read
// unless the instruction has a scalar twin and the load one lane, and a
// 16-byte read must be aligned and stay inside what the contract gives.
// Pool entries, the seed, engine constants and 16-aligned descriptor words
// are; value and call slots, whose alignment the layout decides, are read
// only by scalar forms.
bool SseRegisterAllocator::memoryHome(const IrInstruction& value, uint32_t opcode) const {
    if (value.opcode != IrOp_Load || !(value.flags & IrFlag_MemoryOperand)) return false;
    switch (value.operandClass()) {
    case IrOperandClass_Spill:
    case IrOperandClass_EngineConstant:
    case IrOperandClass_BinaryConstant:
    case IrOperandClass_Seed:
    case IrOperandClass_RandomMultiplier:
        return true;
    case IrOperandClass_ImageDescriptor:
        return value.immediate % 16 == 0 && value.immediate <= 48;
    case IrOperandClass_Absolute:
        return false;
    default:
        return value.lanes == 1 && sseHasScalarTwin(opcode);
    }
}

void SseRegisterAllocator::swapOperands(IrInstruction& instruction, Operand (&operands)[2]) {
    std::swap(instruction.src[0], instruction.src[1]);
    std::swap(instruction.nextUse[0], instruction.nextUse[1]);
    std::swap(operands[0], operands[1]);
}

void SseRegisterAllocator::chooseOperandOrder(IrInstruction& instruction, Operand (&operands)[2], uint32_t traits,
                                              bool same, bool& swappable) {
    if (swappable && (traits & BackendOpTraits_TwoAddress)) {
        if (operands[0].state & OperandState_Dies) {
            swappable = false;
        } else if (operands[1].state & OperandState_Dies) {
            swapOperands(instruction, operands);
            swappable = false;
        }
    }
    if (same) return;
    if ((traits & BackendOpTraits_Src0Memory) && has(operands[0].state, kReadyForMemory)) {
        operands[0].state |= OperandState_FromMemory;
        if ((traits & BackendOpTraits_Src1Memory) && has(operands[1].state, kReadyForMemory))
            operands[1].state |= OperandState_FromMemory;
        swappable = false;
    } else if ((traits & BackendOpTraits_Src1Memory) && has(operands[1].state, kReadyForMemory)) {
        operands[1].state |= OperandState_FromMemory;
        swappable = false;
    } else if (swappable && has(operands[0].state, kReadyForMemory) && (traits & BackendOpTraits_Src1Memory)) {
        swapOperands(instruction, operands);
        operands[1].state |= OperandState_FromMemory;
        swappable = false;
    }
}

// Registers the instruction needs: its operands not in one, and its
// result unless that is formed in a dying operand's register.
uint32_t SseRegisterAllocator::countNeed(Operand (&operands)[2], uint32_t traits, bool same) {
    uint32_t need = 0;
    for (uint32_t k = 0; k < (same ? 1u : 2u); ++k) {
        const uint32_t state = operands[k].state;
        if ((state & OperandState_Used) && (state & OperandState_NotInRegister) && !(state & OperandState_FromMemory))
            ++need;
    }
    if (!(traits & BackendOpTraits_Result)) return need;
    auto dyingInRegisterOrLoaded = [](uint32_t state) {
        return (state & OperandState_Used) && (state & OperandState_Dies) && !(state & OperandState_FromMemory);
    };
    if (dyingInRegisterOrLoaded(operands[0].state)) {
        operands[0].state |= OperandState_TakesResult;
    } else if (!(traits & BackendOpTraits_TwoAddress) && !same && dyingInRegisterOrLoaded(operands[1].state)) {
        operands[1].state |= OperandState_TakesResult;
    } else {
        ++need;
    }
    return need;
}

// The registers to free, the values read furthest in the future first
// (a value nothing reads again first of all); never an operand of the
// instruction itself.
void SseRegisterAllocator::chooseVictims(uint32_t need, const Operand (&operands)[2]) {
    victims_.clear();
    victimCursor_ = 0;
    if (need == 0) return;
    // Each candidate's next use is read once, not at every comparison: the
    // values lie anywhere in the function.
    candidates_.clear();
    const uint32_t end = std::min(registerCount_, table_.size());
    for (uint32_t r = 0; r < end; ++r) {
        const uint32_t value = table_.owner(r);
        if (value != kNoValue && value != operands[0].value && value != operands[1].value)
            candidates_.push_back({values_[value].nextUse, r});
    }
    if (candidates_.size() < need) throw std::logic_error("an instruction needs more registers than there are");
    auto furthest = [](const auto& a, const auto& b) { return a.first > b.first; };
    std::partial_sort(candidates_.begin(), candidates_.begin() + need, candidates_.end(), furthest);
    for (uint32_t i = 0; i < need; ++i) victims_.push_back(candidates_[i].second);
}

// The victims keep their order in candidates_; no next use changes before
// the instruction's registers are placed.
uint32_t SseRegisterAllocator::nearestVictimUse() const {
    return victims_.empty() ? 0 : candidates_[victims_.size() - 1].first;
}

void SseRegisterAllocator::dropNearestVictim() {
    if (!victims_.empty()) victims_.pop_back();
}

// Under pressure an operand that can stay in memory and is read again no
// later than the nearest victim is read from memory instead of costing
// that victim its register.
void SseRegisterAllocator::tradeForMemory(IrInstruction& instruction, Operand (&operands)[2], uint32_t traits,
                                          bool same, bool& swappable, uint32_t& need) {
    if (same) return;
    auto tradable = [&](const Operand& operand) {
        return has(operand.state, kMemoryOnly) &&
               !(operand.state & (OperandState_FromMemory | OperandState_TakesResult)) &&
               operand.nextUse <= nearestVictimUse();
    };
    for (uint32_t k = 0; k < 2 && need > 0; ++k) {
        if (!(traits & (BackendOpTraits_Src0Memory << k)) || !tradable(operands[k])) continue;
        operands[k].state |= OperandState_FromMemory;
        dropNearestVictim();
        --need;
        swappable = false;
    }
    if ((traits & BackendOpTraits_Src1Memory) && swappable && need > 0 && tradable(operands[0])) {
        swapOperands(instruction, operands);
        operands[1].state |= OperandState_FromMemory;
        dropNearestVictim();
        --need;
        swappable = false;
    }
}

// Under pressure the result may take the register of an operand read again
// no later than the nearest victim; that operand goes to memory instead.
void SseRegisterAllocator::shareResult(IrInstruction& instruction, Operand (&operands)[2], uint32_t traits, bool same,
                                       bool swappable, uint32_t need) {
    if (!(traits & BackendOpTraits_Result) || need == 0) return;
    if ((operands[0].state | operands[1].state) & OperandState_TakesResult) return;
    auto sharable = [&](const Operand& operand) {
        return (operand.state & OperandState_Used) && !(operand.state & OperandState_FromMemory) &&
               operand.nextUse <= nearestVictimUse();
    };
    if (sharable(operands[0])) {
        operands[0].state |= OperandState_TakesResult;
        return;
    }
    if (!same && sharable(operands[1]) && (!(traits & BackendOpTraits_TwoAddress) || swappable)) {
        operands[1].state |= OperandState_TakesResult;
        if (traits & BackendOpTraits_TwoAddress) swapOperands(instruction, operands);
    }
}

void SseRegisterAllocator::placeOperands(IrInstruction& instruction, Operand (&operands)[2], uint32_t position,
                                         bool same) {
    for (uint32_t k = 0; k < (same ? 1u : 2u); ++k) {
        const Operand& operand = operands[k];
        if (!(operand.state & OperandState_Used)) continue;
        RegisterAllocationTables::Value& value = values_[operand.value];
        if ((operand.state & OperandState_NotInRegister) && !(operand.state & OperandState_FromMemory)) {
            const uint32_t r = allocateRegister(position);
            table_.setOwner(r, operand.value);
            moves_.push_back({position, operand.value, value.location, r});
            instruction.sourceRegister[k] = r;
            if (operand.state & OperandState_TakesResult) continue; // its memory copy stays its home
            const uint32_t old = value.location;
            value.location = r;
            if (old != kNoValue && old >= registerCount_ && old != value.home) table_.release(old);
        } else {
            instruction.sourceRegister[k] = value.location;
            if (value.location == kNoValue) markPackedConstant(code_[operand.value], instruction.opcode);
        }
    }
    if (same) instruction.sourceRegister[1] = instruction.sourceRegister[0];
}

void SseRegisterAllocator::placeResult(IrInstruction& instruction, Operand (&operands)[2], uint32_t position,
                                       uint32_t traits) {
    if (!(traits & BackendOpTraits_Result)) return;
    uint32_t r = kNoValue;
    for (uint32_t k = 0; k < 2 && r == kNoValue; ++k) {
        const uint32_t state = operands[k].state;
        if (!(state & OperandState_TakesResult)) continue;
        r = instruction.sourceRegister[k];
        // A value still read later leaves the register unless it was loaded
        // for this instruction, in which case its memory copy stays.
        if (!(state & OperandState_Dies) && !(state & OperandState_NotInRegister)) homes_.evictValue(position, operands[k].value);
    }
    if (r == kNoValue) r = allocateRegister(position);
    table_.setOwner(r, position);
    instruction.resultRegister = values_[position].location = r;
}

void SseRegisterAllocator::retireOperands(IrInstruction& instruction, Operand (&operands)[2], uint32_t position,
                                          bool same) {
    for (uint32_t k = 0; k < (same ? 1u : 2u); ++k) {
        const Operand& operand = operands[k];
        if (!(operand.state & OperandState_Used)) continue;
        values_[operand.value].nextUse = instruction.nextUse[k];
        if (operand.state & OperandState_Dies) homes_.releaseValue(operand.value, instruction.resultRegister);
    }
}

uint32_t SseRegisterAllocator::allocateRegister(uint32_t position) {
    if (table_.registerFree()) return table_.takeFreeSlot();
    if (victimCursor_ >= victims_.size()) throw std::logic_error("register allocation ran out of victims");
    const uint32_t r = victims_[victimCursor_++];
    homes_.evictValue(position, table_.owner(r));
    return r;
}

// A binary constant read whole by a packed instruction is stored as a full
// 16-byte vector, so the read is aligned and stays inside the pool.
void SseRegisterAllocator::markPackedConstant(const IrInstruction& load, uint32_t opcode) {
    if (load.opcode != IrOp_Load || load.operandClass() != IrOperandClass_BinaryConstant || load.lanes >= 4) return;
    if (load.lanes == 1 && sseHasScalarTwin(opcode)) return;
    constants_.at(load.immediate).lanes = 4;
}

} // namespace korvalith::linker::dyncl
