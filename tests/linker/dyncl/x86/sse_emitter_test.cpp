// The SSE emitter's byte examples: frames of each ABI (none, spill area
// with the saved scratch register, the saved xmm6 upward of the Windows
// convention, the self-aligned 32-bit frame), the base loads, load and
// store forms by lanes and displacement, placeholders of input and
// variable slots, scalar twins of folded one-lane constants, image
// selection and loop exits.
#include "linker/layout/binary_writer.h"
#include "linker/dyncl/x86/sse_emitter.h"
#include "linker/layout/fixup_kind.h"
#include "tests/support/disassembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;
using korvalith::linker::BinaryBlock;
using korvalith::linker::BinaryBuffer;
using korvalith::linker::BinaryWriter;
using korvalith::linker::BlockPool;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAbiSystemV = 1, kAbiWindows = 3, kAbi32 = 0;

IrInstruction instruction(uint32_t opcode, uint32_t lanes = 1) {
    IrInstruction ins{};
    ins.opcode = opcode;
    ins.lanes = lanes;
    for (uint32_t& s : ins.src) s = kNoValue;
    for (uint32_t& r : ins.sourceRegister) r = kNoValue;
    ins.resultRegister = kNoValue;
    return ins;
}

IrInstruction load(uint32_t operandClass, uint32_t immediate, uint32_t lanes, uint32_t result, uint32_t flags = 0) {
    IrInstruction ins = instruction(IrOp_Load, lanes);
    ins.flags = operandClass | flags;
    ins.immediate = immediate;
    ins.resultRegister = result;
    return ins;
}

IrInstruction store(uint32_t operandClass, uint32_t immediate, uint32_t lanes, uint32_t source) {
    IrInstruction ins = instruction(IrOp_Store, lanes);
    ins.flags = operandClass;
    ins.immediate = immediate;
    ins.sourceRegister[0] = source;
    return ins;
}

IrInstruction labelled(uint32_t opcode, uint32_t immediate, uint32_t source = kNoValue) {
    IrInstruction ins = instruction(opcode);
    ins.immediate = immediate;
    ins.sourceRegister[0] = source;
    return ins;
}

struct Emitted {
    Bytes bytes;
    korvalith::linker::FixupList fixups;
};

// Emits the function: `code` are the instructions the emitter may consult
// for folded sources, `emitted` the ones it writes, in order.
Emitted emit(uint32_t abi, uint32_t slotCount, uint32_t featureFlags, const std::vector<IrInstruction>& emitted,
             const std::vector<IrInstruction>& code = {}) {
    BinaryBuffer buffer;
    BlockPool pool;
    BinaryBlock& block = pool.newBlock(16);
    BinaryWriter out(block, buffer);
    CompileTarget target;
    target.abi = abi;
    target.sse41 = 1;
    FunctionInfo info;
    info.slotCount = slotCount;
    info.featureFlags = featureFlags;
    SseEmitter emitter(target, out, code, info, 4);
    for (const IrInstruction& ins : emitted) emitter.emitInstruction(ins);
    emitter.finish();
    out.finish();
    const auto bytes = block.bytes();
    return {Bytes(bytes.begin(), bytes.end()), block.fixups};
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const Bytes kRet = {0xC3};

TEST(SseEmitterTest, AFunctionWithoutFrameNeedIsItsBodyAndRet) {
    IrInstruction zero = instruction(IrOp_Zero, 4);
    zero.resultRegister = 3;
    EXPECT_EQ(emit(kAbiSystemV, 16, 0, {zero, store(IrOperandClass_CallSlot, 0, 4, 3)}).bytes,
              join({{0x66, 0x0F, 0xEF, 0xDB}, {0x66, 0x0F, 0x7F, 0x5E, 0x20}, kRet}));
}

TEST(SseEmitterTest, SpillSlotsLoopsAndConstantsMakeTheSystemVFrame) {
    // 20 locations: 4 stack slots (64 bytes), the scratch register saved above them.
    const Emitted f = emit(kAbiSystemV, 20, FeatureFlag_Loop | FeatureFlag_BinaryConstants, {});
    EXPECT_EQ(f.bytes, join({{0x48, 0x83, 0xC4, 0xA8},             // add rsp, -88
                             {0x48, 0x89, 0x6C, 0x24, 0x40},       // mov [rsp + 64], rbp
                             {0x48, 0x8B, 0x06},                   // mov rax, [rsi]
                             {0x48, 0x8B, 0x6C, 0x24, 0x40},       // mov rbp, [rsp + 64]
                             {0x48, 0x83, 0xC4, 0x58}, kRet}));    // add rsp, 88
    // 8 stack slots: the scratch register's place needs four displacement bytes.
    EXPECT_EQ(emit(kAbiSystemV, 24, FeatureFlag_Loop, {}).bytes,
              join({{0x48, 0x81, 0xC4, 0x68, 0xFF, 0xFF, 0xFF}, {0x48, 0x89, 0xAC, 0x24, 0x80, 0x00, 0x00, 0x00},
                    {0x48, 0x8B, 0xAC, 0x24, 0x80, 0x00, 0x00, 0x00}, {0x48, 0x81, 0xC4, 0x98, 0x00, 0x00, 0x00}, kRet}));
}

TEST(SseEmitterTest, TheWindowsFrameKeepsXmm6Upward) {
    // Ten registers used: xmm6 to xmm9 saved below the stack slots' end.
    const Bytes saves = {0x66, 0x0F, 0x7F, 0x34, 0x24,       0x66, 0x0F, 0x7F, 0x7C, 0x24, 0x10,
                         0x66, 0x44, 0x0F, 0x7F, 0x44, 0x24, 0x20, 0x66, 0x44, 0x0F, 0x7F, 0x4C, 0x24, 0x30};
    const Bytes restores = {0x66, 0x0F, 0x6F, 0x34, 0x24,       0x66, 0x0F, 0x6F, 0x7C, 0x24, 0x10,
                            0x66, 0x44, 0x0F, 0x6F, 0x44, 0x24, 0x20, 0x66, 0x44, 0x0F, 0x6F, 0x4C, 0x24, 0x30};
    EXPECT_EQ(emit(kAbiWindows, 10, 0, {}).bytes,
              join({{0x48, 0x83, 0xC4, 0xB8}, saves, restores, {0x48, 0x83, 0xC4, 0x48}, kRet}));
    // Its value base is r8.
    EXPECT_EQ(emit(kAbiWindows, 4, FeatureFlag_ValueBlock, {}).bytes, join({{0x4C, 0x8B, 0x42, 0x08}, kRet}));
}

TEST(SseEmitterTest, The32BitFrameAlignsItselfAndRestoresTheEntryStack) {
    // 10 locations of 8 registers: two stack slots; the value base (ebx) saved.
    EXPECT_EQ(emit(kAbi32, 10, FeatureFlag_ValueBlock, {}).bytes,
              join({{0x8B, 0xC4},                   // mov eax, esp
                    {0x83, 0xC4, 0xC1},             // add esp, -(32 + 16 + 15)
                    {0x83, 0xE4, 0xF0},             // and esp, -16
                    {0x89, 0x44, 0x24, 0x20},       // mov [esp + 32], eax
                    {0x89, 0x5C, 0x24, 0x24},       // mov [esp + 36], ebx
                    {0x8B, 0x5A, 0x04},             // mov ebx, [edx + 4]
                    {0x8B, 0x5C, 0x24, 0x24},       // mov ebx, [esp + 36]
                    {0x8B, 0x64, 0x24, 0x20}, kRet})); // mov esp, [esp + 32]
}

TEST(SseEmitterTest, LoadsAndStoresTakeTheFormOfTheirLanesAndDisplacement) {
    struct Case {
        const char* name;
        uint32_t abi, lanes, immediate;
        Bytes loadBytes;
    };
    const Case cases[] = {
        {"two lanes at 36", kAbiSystemV, 2, 1, {0xF2, 0x0F, 0x10, 0x46, 0x24}},
        {"two lanes at 40", kAbiSystemV, 2, 2, {0x66, 0x48, 0x0F, 0x6E, 0x46, 0x28}},
        {"two lanes at 40, 32-bit", kAbi32, 2, 2, {0xF2, 0x0F, 0x10, 0x42, 0x28}},
        {"four lanes at 48", kAbiSystemV, 4, 4, {0x66, 0x0F, 0x6F, 0x46, 0x30}},
        {"four lanes at 52", kAbiSystemV, 4, 5, {0xF3, 0x0F, 0x6F, 0x46, 0x34}},
        {"one lane at 32", kAbiSystemV, 1, 0, {0x66, 0x0F, 0x6E, 0x46, 0x20}},
    };
    for (const Case& c : cases) {
        const Emitted f = emit(c.abi, 4, 0, {load(IrOperandClass_CallSlot, c.immediate, c.lanes, 0)});
        const Bytes& bytes = f.bytes;
        // 32-bit frames come first: find the load in the body.
        const auto at = std::search(bytes.begin(), bytes.end(), c.loadBytes.begin(), c.loadBytes.end());
        EXPECT_NE(at, bytes.end()) << c.name;
    }
    // A three-lane value moves whole in its stack slot.
    EXPECT_EQ(emit(kAbiSystemV, 17, 0, {store(IrOperandClass_Spill, 0, 3, 2), load(IrOperandClass_Spill, 0, 3, 4)}).bytes,
              join({{0x48, 0x83, 0xC4, 0xE8}, {0x66, 0x0F, 0x7F, 0x14, 0x24}, {0x66, 0x0F, 0x6F, 0x24, 0x24},
                    {0x48, 0x83, 0xC4, 0x18}, kRet}));
}

TEST(SseEmitterTest, SlotsTheLayoutPlacesArePlaceholdersWithFixUps) {
    const Emitted f = emit(kAbiSystemV, 4, FeatureFlag_ValueBlock,
                           {load(IrOperandClass_Input, 77, 1, 0, 2 << kIrInputComponentShift),
                            store(IrOperandClass_GlobalVariable, makeSlot(3, 1), 1, 0),
                            load(IrOperandClass_Parameter, 33, 1, 1)});
    EXPECT_EQ(f.bytes, join({{0x48, 0x8B, 0x4E, 0x08},
                             {0x66, 0x0F, 0x6E, 0x81, 0x02, 0x00, 0x00, 0x40},
                             {0x66, 0x0F, 0x7E, 0x81, 0x00, 0x00, 0x00, 0x40},
                             {0x66, 0x0F, 0x6E, 0x49, 0x24}, kRet}));
    ASSERT_EQ(f.fixups.size(), 2u);
    EXPECT_EQ(f.fixups[0].position, 8u);
    EXPECT_EQ(f.fixups[0].kind, uint32_t(korvalith::linker::FixupKind_InputSlotBytes));
    EXPECT_EQ(f.fixups[0].target, 77u);
    EXPECT_EQ(f.fixups[1].position, 16u);
    EXPECT_EQ(f.fixups[1].kind, uint32_t(korvalith::linker::FixupKind_Class3Bytes));
    EXPECT_EQ(f.fixups[1].target, 4u); // word 3 + component 1
}

TEST(SseEmitterTest, AFoldedOneLaneConstantIsAddedWithTheScalarTwin) {
    for (const uint32_t lanes : {1u, 4u}) {
        std::vector<IrInstruction> code = {load(IrOperandClass_BinaryConstant, 5, lanes, kNoValue, IrFlag_MemoryOperand),
                                           instruction(IrOp_Add, lanes)};
        IrInstruction& add = code[1];
        add.src[0] = 0; // the register operand's value does not matter here
        add.src[1] = 0;
        add.sourceRegister[0] = add.resultRegister = 2;
        const Emitted f = emit(kAbiSystemV, 4, FeatureFlag_BinaryConstants, {add}, code);
        const Bytes expected = lanes == 1 ? Bytes{0xF3, 0x0F, 0x58, 0x90, 0x00, 0x00, 0x00, 0x40}
                                          : Bytes{0x0F, 0x58, 0x90, 0x00, 0x00, 0x00, 0x40};
        EXPECT_EQ(f.bytes, join({{0x48, 0x8B, 0x06}, expected, kRet})) << lanes;
        ASSERT_EQ(f.fixups.size(), 1u);
        EXPECT_EQ(f.fixups[0].kind, uint32_t(korvalith::linker::FixupKind_ConstantBytes));
        EXPECT_EQ(f.fixups[0].target, 5u);
    }
}

TEST(SseEmitterTest, ImageSelectionWalksTheRecordsFromWhereItIs) {
    const uint32_t images = FeatureFlag_SampleNearestWrap;
    const Bytes prologue = {0x48, 0x83, 0xC4, 0xE8, 0x48, 0x89, 0x2C, 0x24, // add rsp, -24; mov [rsp], rbp
                            0x48, 0x8B, 0x4E, 0x08, 0x4C, 0x8B, 0x49, 0x38}; // value base, records
    const Bytes epilogue = {0x48, 0x8B, 0x2C, 0x24, 0x48, 0x83, 0xC4, 0x18, 0xC3};
    const Bytes elementBase = {0x4D, 0x8B, 0x11};
    EXPECT_EQ(emit(kAbiSystemV, 4, images | FeatureFlag_ValueBlock, {labelled(IrOp_SelectImage, 0)}).bytes,
              join({prologue, elementBase, epilogue}));
    EXPECT_EQ(emit(kAbiSystemV, 4, images | FeatureFlag_ValueBlock,
                   {labelled(IrOp_SelectImage, 3), labelled(IrOp_SelectImage, 1), labelled(IrOp_SelectImage, 1)})
                  .bytes,
              join({prologue, {0x49, 0x81, 0xC1, 0xC0, 0x00, 0x00, 0x00}, elementBase, {0x49, 0x83, 0xC1, 0x80},
                    elementBase, epilogue}));
}

TEST(SseEmitterTest, EveryExitOfALoopLandsAfterItsClosingJump) {
    const uint32_t flags = FeatureFlag_Loop | FeatureFlag_SampleNearestWrap | FeatureFlag_ValueBlock;
    const Emitted f = emit(kAbiSystemV, 4, flags,
                           {labelled(IrOp_LoopBegin, 7), labelled(IrOp_BreakIf, 7, 1), labelled(IrOp_BreakIf, 7, 2),
                            labelled(IrOp_LoopEnd, 7)});
    // Prologue 16 bytes; the loop's first instruction is the record reload
    // (16-19); exits from 20 and 32; the closing jump at 44; the reload
    // after it at 49, where both exits land.
    const Bytes reload = {0x4C, 0x8B, 0x49, 0x38};
    const Bytes body = join({reload,
                             {0x66, 0x0F, 0x7E, 0xCD, 0x85, 0xED, 0x0F, 0x85, 0x11, 0x00, 0x00, 0x00},  // to 49
                             {0x66, 0x0F, 0x7E, 0xD5, 0x85, 0xED, 0x0F, 0x85, 0x05, 0x00, 0x00, 0x00},  // to 49
                             {0xE9, 0xDF, 0xFF, 0xFF, 0xFF},                                             // to 16
                             reload});
    ASSERT_GE(f.bytes.size(), 16 + body.size());
    EXPECT_EQ(Bytes(f.bytes.begin() + 16, f.bytes.begin() + 16 + long(body.size())), body);
    EXPECT_EQ(checkDisassembly(disassemble(f.bytes), {0}, f.bytes.size()), "");
}

} // namespace
} // namespace korvalith::testing
