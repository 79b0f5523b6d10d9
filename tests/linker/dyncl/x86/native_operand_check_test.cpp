// The link-time check of compiled functions: operands inside what the
// native contract gives generated code pass; parameter words, result slots,
// constants, image records and bound images beyond it, wider variable
// accesses, three-lane moves, expanded opcodes and SSE4.1 forms for an
// SSE2-only target are refused.
#include "linker/dyncl/x86/native_operand_check.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

// Builds one instruction by hand. The operand class shares the flags word with the other flags, so
// a caller can pass an input's component there, already shifted into place.
IrInstruction slotAccess(uint32_t opcode, uint32_t operandClass, uint32_t immediate, uint32_t lanes, uint32_t flags = 0) {
    IrInstruction ins{};
    ins.opcode = opcode;
    ins.lanes = lanes;
    ins.immediate = immediate;
    ins.flags = operandClass | flags;
    // Sources are instruction indices, so a zeroed entry would name instruction 0 instead of no
    // source.
    for (uint32_t& s : ins.src) s = kNoValue;
    return ins;
}

IrInstruction load(uint32_t operandClass, uint32_t immediate, uint32_t lanes = 1, uint32_t flags = 0) {
    return slotAccess(IrOp_Load, operandClass, immediate, lanes, flags);
}

// cpuTarget comes last and defaults to the SSE4.1 target, so just the rows about SSE2-only code
// (0x001) need to give it.
struct Case {
    const char* name;
    IrInstruction instruction;
    bool accepted;
    uint32_t cpuTarget = 0x101;
};

// Each row goes to the check as a function of a single instruction, so a refusal can come from
// that instruction alone. Most limits are tested in pairs, with the last operand that passes next
// to one that goes too far.
TEST(NativeOperandCheckTest, OperandsOutsideTheContractAreRefused) {
    // With three constants and two images the last valid indices are 2 and 1, which the pool and
    // image rows below step over by one.
    constexpr uint64_t kConstants = 3, kImages = 2;
    // Lanes count towards the range: four result slots from 14 would reach 17, past the last slot,
    // 15. A parameter's word and component add up, so 13 + 3 is word 16 and fails too. Image
    // descriptor immediates are byte offsets: two lanes at 48 end at 56, while four lanes at 56
    // would end at 72.
    const Case cases[] = {
        {"result slot 15", slotAccess(IrOp_Store, IrOperandClass_CallSlot, 15, 1), true},
        {"result slots 14 to 17", slotAccess(IrOp_Store, IrOperandClass_CallSlot, 14, 4), false},
        {"parameter word 15", load(IrOperandClass_Parameter, makeSlot(15, 0)), true},
        {"parameter words 15 and 16", load(IrOperandClass_Parameter, makeSlot(15, 0), 2), false},
        {"parameter word 13 + 3", load(IrOperandClass_Parameter, makeSlot(13, 3)), false},
        {"engine constant 56", load(IrOperandClass_EngineConstant, 56, 4), true},
        {"engine constant 57", load(IrOperandClass_EngineConstant, 57), false},
        {"random constant 23", load(IrOperandClass_RandomMultiplier, 23), true},
        {"random constant 24", load(IrOperandClass_RandomMultiplier, 24), false},
        {"the last pool constant", load(IrOperandClass_BinaryConstant, 2), true},
        {"a constant beyond the pool", load(IrOperandClass_BinaryConstant, 3), false},
        {"input component 3", load(IrOperandClass_Input, 9, 1, 3 << kIrInputComponentShift), true},
        {"input components 3 and 4", load(IrOperandClass_Input, 9, 2, 3 << kIrInputComponentShift), false},
        {"a variable word", load(IrOperandClass_GlobalVariable, makeSlot(40, 2)), true},
        {"two variable words", load(IrOperandClass_LocalVariable, makeSlot(1, 0), 2), false},
        {"a record's row shift", load(IrOperandClass_ImageDescriptor, 48, 2), true},
        {"beyond a record", load(IrOperandClass_ImageDescriptor, 56, 4), false},
        {"a store to the pool", slotAccess(IrOp_Store, IrOperandClass_BinaryConstant, 0, 1), false},
        {"the seed", slotAccess(IrOp_Store, IrOperandClass_Seed, 0, 1), true},
        {"a spill slot in the intermediate form", load(IrOperandClass_Spill, 0, 4), false},
        {"three lanes", load(IrOperandClass_EngineConstant, 4, 3), false},
        {"a bound image", slotAccess(IrOp_SelectImage, 0, 1, 1), true},
        {"an image not bound", slotAccess(IrOp_SelectImage, 0, 2, 1), false},
        {"a texel of 16 bytes", slotAccess(IrOp_LoadTexel, 0, 16, 4), true},
        {"a texel of 3 bytes", slotAccess(IrOp_LoadTexel, 0, 3, 1), false},
        {"an expanded opcode", slotAccess(IrOp_Select, 0, 0, 1), false},
        {"floor with SSE4.1", slotAccess(IrOp_Floor, 0, 0, 1), true},
        {"floor without SSE4.1", slotAccess(IrOp_Floor, 0, 0, 1), false, 0x001},
        {"integer minimum without SSE4.1", slotAccess(IrOp_IntMin, 0, 0, 4), false, 0x001},
    };
    for (const Case& c : cases) {
        // The check returns an empty optional when it accepts, and otherwise the text of the
        // problem.
        const auto problem = checkNativeOperands({c.instruction}, makeNativeTarget(c.cpuTarget), kConstants, kImages);
        // The message shows the reason for an unexpected refusal, or "accepted" when a bad operand
        // got through.
        EXPECT_EQ(!problem.has_value(), c.accepted) << c.name << ": " << problem.value_or("accepted");
    }
}

TEST(NativeOperandCheckTest, LoopsMustNest) {
    // A loop instruction carries its loop's id in the immediate, which ties begin, break and end
    // together.
    auto loop = [](uint32_t opcode, uint32_t id) { return slotAccess(opcode, 0, id, 1); };
    const CompileTarget target = makeNativeTarget(0x101);
    // A break may leave an outer loop from inside an inner one: loop 1 is still open while 2 is
    // the innermost. EXPECT_FALSE here means that no problem was reported.
    EXPECT_FALSE(checkNativeOperands({loop(IrOp_LoopBegin, 1), loop(IrOp_LoopBegin, 2), loop(IrOp_BreakIf, 1),
                                      loop(IrOp_LoopEnd, 2), loop(IrOp_LoopEnd, 1)},
                                     target, 0, 0));
    // The ends cross: loop 1 is closed while loop 2, begun after it, is still open.
    EXPECT_TRUE(checkNativeOperands({loop(IrOp_LoopBegin, 1), loop(IrOp_LoopBegin, 2), loop(IrOp_LoopEnd, 1),
                                     loop(IrOp_LoopEnd, 2)},
                                    target, 0, 0));
    // The break names a loop that has already ended, so there is no open loop for it to leave.
    EXPECT_TRUE(checkNativeOperands({loop(IrOp_LoopBegin, 1), loop(IrOp_LoopEnd, 1), loop(IrOp_BreakIf, 1)}, target, 0, 0));
    // A loop still open when the instructions run out is refused as well.
    EXPECT_TRUE(checkNativeOperands({loop(IrOp_LoopBegin, 1)}, target, 0, 0));
}

} // namespace
} // namespace korvalith::testing
