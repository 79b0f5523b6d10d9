/*
 * Walks an instruction list once and returns a message for a fault it finds, or nullopt when there
 * is none. Each instruction passes through two checks: a stateless one of its opcode, operand area
 * and immediate against the backend, target and counts, and a stateful one that follows which
 * loops are open. The instructions are only read, never changed.
 */
#include "linker/dyncl/x86/native_operand_check.h"

#include "korvalith/native_contract.h"
#include "linker/dyncl/function_graph.h"
#include "linker/dyncl/ir/backend_traits.h"

#include <algorithm>

namespace korvalith::linker::dyncl {

namespace {

constexpr uint32_t kImageRecordBytes = native::kSampledImageRecordBytes;

// The lane orders the compiler produces, each with its NEON sequence.
bool neonSwizzle(uint32_t immediate) {
    // Consulted for the NEON backend only. An order added here needs a sequence in the emitter as
    // well, since this list is what lets it through.
    constexpr uint32_t kOrders[] = {0, 1, 2, 3, 40, 57, 64, 80, 85, 198, 245, 250};
    return std::find(std::begin(kOrders), std::end(kOrders), immediate) != std::end(kOrders);
}

bool validTexelSize(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8 || size == 16; }

// Whether a load or store of `lanes` words of the instruction's class and
// immediate stays inside its area.
std::optional<std::string> checkSlot(const IrInstruction& instruction, uint64_t constantCount) {
    const uint32_t lanes = instruction.lanes;
    const uint32_t immediate = instruction.immediate;
    // Used by the Parameter case alone, where the first word accessed is the variable's start plus
    // the component.
    const uint32_t word = slotVariable(immediate) + slotComponent(immediate);
    const bool store = instruction.opcode == IrOp_Store;
    // Bounding the lanes first keeps the sums below small.
    if (lanes == 0 || lanes > 4) return "an operand of " + std::to_string(lanes) + " lanes";
    switch (instruction.operandClass()) {
    case IrOperandClass_CallSlot:
        // The sum is taken in 64 bits, because an immediate of 0xFFFFFFFF plus one lane would wrap
        // to 0 in 32 bits and pass. With 16 slots, four lanes may start at slot 12 but not at 13.
        if (uint64_t(immediate) + lanes > native::kResultSlots) return "a result slot beyond the call's 16";
        break;
    case IrOperandClass_EngineConstant:
        if (store || immediate >= native::kCompilerConstantCount) return "an engine constant outside the table";
        break;
    case IrOperandClass_RandomMultiplier:
        if (store || immediate >= native::kRandomConstantCount) return "a random-number constant outside the table";
        break;
    case IrOperandClass_BinaryConstant:
        // With an empty pool the count is 0 and every index is refused.
        if (store || immediate >= constantCount) return "a constant outside the link's constant pool";
        break;
    case IrOperandClass_Parameter:
        if (store || uint64_t(word) + lanes > kParameterWordCount) return "a parameter beyond the value block's header";
        break;
    case IrOperandClass_Input:
        // The first component sits in two flag bits: component 2 with two lanes ends at 4 and
        // passes, component 3 with two lanes reaches 5 and is refused.
        if (store || ((instruction.flags >> kIrInputComponentShift) & 3) + lanes > 4)
            return "an input component beyond the input's four words";
        break;
    case IrOperandClass_LocalVariable:
    case IrOperandClass_NodeVariable:
    case IrOperandClass_GlobalVariable:
        // The slot's mark covers exactly the word it was noted with.
        if (lanes != 1) return "a variable read or written wider than its word";
        break;
    case IrOperandClass_Seed:
        // Only stores are held to one lane; a seed load may be wider.
        if (store && lanes != 1) return "a seed store wider than the seed";
        break;
    case IrOperandClass_ImageDescriptor:
        // The immediate is a byte offset here and each lane takes 4 bytes, so two lanes at offset
        // 8 need a record of at least 16 bytes.
        if (store || uint64_t(immediate) + 4 * uint64_t(lanes) > kImageRecordBytes)
            return "a read beyond a sampled-image record";
        break;
    default:
        return "an operand class generated code does not address";
    }
    // Three lanes move as lane 0 outside stack slots: refused rather than cut.
    if (lanes == 3) return "a three-lane load or store";
    return std::nullopt;
}

// Loops must nest: each ends after every loop that began inside it, and a
// BreakIf leaves a loop it is in. Fed one instruction at a time, so that the
// check reads a large function once.
class LoopNesting {
public:
    // Once a problem is found the remaining instructions are ignored, so the first loop fault is
    // the one reported.
    void take(const IrInstruction& instruction) {
        if (problem_) return;
        switch (instruction.opcode) {
        case IrOp_LoopBegin:
            open_.push_back(instruction.immediate);
            break;
        case IrOp_LoopEnd:
            // An end must name the innermost open loop: begin 1, begin 2, end 1 is refused. An end
            // with no loop open gets the same message, and the empty test comes first because
            // back() needs an element.
            if (open_.empty() || open_.back() != instruction.immediate) problem_ = "loops that cross one another";
            if (!open_.empty()) open_.pop_back();
            break;
        case IrOp_BreakIf:
            // The whole stack is searched, so a break may leave an outer loop as well as the
            // innermost.
            if (std::find(open_.begin(), open_.end(), instruction.immediate) == open_.end())
                problem_ = "a loop exit outside its loop";
            break;
        default:
            break;
        }
    }
    // Call after the last instruction; only then does a loop still open count as unclosed.
    std::optional<std::string> finish() const {
        if (problem_) return problem_;
        if (!open_.empty()) return "a loop without its end";
        return std::nullopt;
    }

private:
    // Immediates of the loops now open, innermost last.
    std::vector<uint32_t> open_;
    std::optional<std::string> problem_;
};

// What is wrong with one instruction on its own.
std::optional<std::string> checkInstruction(const IrInstruction& instruction, BackendKind backend,
                                            const uint32_t* traits, const CompileTarget& target,
                                            uint64_t constantCount, uint64_t imageCount) {
    // The range test must come first, because the opcode indexes the traits table.
    if (instruction.opcode >= IrOp_Count || (traits[instruction.opcode] & BackendOpTraits_Expanded))
        return backend == BackendKind::Neon ? "an operation without a NEON form" : "an operation without an SSE form";
    if ((traits[instruction.opcode] & BackendOpTraits_NeedsSse41) && target.sse41 != 1)
        return "an SSE4.1 operation for a target without SSE4.1";
    switch (instruction.opcode) {
    case IrOp_Load:
    case IrOp_Store:
        return checkSlot(instruction, constantCount);
    case IrOp_SelectImage:
        if (instruction.immediate >= imageCount) return "a sampled image the node does not bind";
        break;
    case IrOp_LoadTexel:
        // The size is the low byte of the immediate; the higher bits are not looked at here.
        if (!validTexelSize(instruction.immediate & 0xFF)) return "a texel of an unknown size";
        break;
    case IrOp_Swizzle:
        if (backend == BackendKind::Neon && !neonSwizzle(instruction.immediate))
            return "a lane order without a NEON sequence";
        break;
    default:
        break;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> checkNativeOperands(const std::vector<IrInstruction>& code, const CompileTarget& target,
                                               uint64_t constantCount, uint64_t imageCount, BackendKind backend) {
    // A fault in the loop structure is reported before any single
    // instruction's.
    const uint32_t* traits = backendOpTraits(backend);
    LoopNesting loops;
    std::optional<std::string> firstProblem;
    for (const IrInstruction& instruction : code) {
        loops.take(instruction);
        // Later instructions still go through the loop check after a first problem, because a loop
        // fault found further on takes precedence over it.
        if (!firstProblem) firstProblem = checkInstruction(instruction, backend, traits, target, constantCount, imageCount);
    }
    if (auto problem = loops.finish()) return problem;
    return firstProblem;
}

} // namespace korvalith::linker::dyncl
