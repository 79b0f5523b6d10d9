/*
 * Encodes a compiled instruction list as a Direct3D pixel shader record. Constructing a
 * DxbcEmitter numbers the resources and lays out the constant rows; emitDxbcShaderRecord then
 * checks the limits and has it write the head, the register moves and instructions in list order,
 * and the closing tables. Temporaries form two ranges: the first info.slotCount hold instruction
 * results, the ones above hold variables. Other run-time values come from rows of cb0, whose order
 * the row entries after the container must repeat. What cannot be encoded ends in malformed(),
 * which throws.
 */
#include "linker/dyncl/dxbc/dxbc_emitter.h"

#include "korvalith/engine_binary.h"
#include "korvalith/native_contract.h"
#include "linker/dyncl/dxbc/dxbc_container.h"
#include "linker/dyncl/ir/backend_traits.h"
#include "linker/layout/binary_writer.h"
#include "linker/layout/fixup_kind.h"
#include "linker/link_error.h"
#include "linker/link_message.h"
#include "linker/link_state.h"

#include <algorithm>
#include <span>

namespace korvalith::linker::dyncl {

namespace {

using korvalith::binary::DxbcSamplingVariant_Seed;
using korvalith::binary::makeDxbcRowEntry;

constexpr uint32_t kFoldedSourceShift = 12; // flags bit 12 + j: source j is folded
constexpr uint32_t kPixelPositionWord = native::DynamicValueWord_PixelX;
constexpr uint32_t kTexcoordRegister = 0;
constexpr uint32_t kColourOutput = 0;
// v0 holds x and y only: xyyy, and never a component beyond y.
constexpr uint32_t kPixelPositionSwizzle = 0x54;

// The lowest `lanes` bits, capped at four: 3 gives 0b0111, while 6 gives 0b1111 and not a mask
// that spills out of the register.
uint32_t laneMask(uint32_t lanes) { return (1u << std::min(lanes, 4u)) - 1; }

// The swizzle whose selector at lane c + i is the selector at lane i.
uint32_t shiftSwizzle(uint32_t swizzle, uint32_t component) {
    // A mov feeds lane i of its destination from lane i of its source, so a value stored from y on
    // needs its selectors moved up. With component 1, xyzw (0xE4) becomes xxyz (0x90); the lanes
    // below the component just repeat lane 0, and the write mask hides them.
    uint32_t result = 0;
    for (uint32_t lane = 0; lane < 4; ++lane)
        result |= swizzleLane(swizzle, lane < component ? 0 : lane - component) << (2 * lane);
    return result;
}

// No component of v0 beyond y.
uint32_t clampToXy(uint32_t swizzle) {
    // Selectors z and w become y, so xyzw (0xE4) turns into xyyy (0x54).
    uint32_t result = 0;
    for (uint32_t lane = 0; lane < 4; ++lane) result |= std::min(swizzleLane(swizzle, lane), 1u) << (2 * lane);
    return result;
}

DxbcOperand splat(uint32_t word) {
    // Repeats the word in all four lanes, so that any lane an instruction reads sees it.
    const uint32_t words[4] = {word, word, word, word};
    return dxbcImmediate(words);
}

// Null both for an index past the table and for an entry without usage bits, so callers need one
// test before they use its number.
const SlotUsageEntry* markedEntry(const SlotUsageTable& table, uint32_t index) {
    if (index >= table.entries.size() || table.entries[index].usage == 0) return nullptr;
    return &table.entries[index];
}

// Lane moves: lanes of mask0 from source 0 through swizzle0, lanes of
// mask1 from source 1 through swizzle1.
struct LaneMoveForm {
    uint32_t mask0, swizzle0, mask1, swizzle1;
};
// Selectors take two bits per lane from the lowest up: 0x50 reads x, x, y, y. Lanes 0 and 2 come
// from source a and lanes 1 and 3 from b, which gives a.x, b.x, a.y, b.y.
constexpr LaneMoveForm kInterleaveLow32{0b0101, 0x50, 0b1010, 0x50}; // xxyy, xxyy
constexpr LaneMoveForm kInterleaveHigh32{0b0101, 0xFA, 0b1010, 0xFA}; // zzww, zzww
// Gives a.x, a.z, b.x, b.z; kOddLanes gives a.y, a.w, b.y, b.w in the same way.
constexpr LaneMoveForm kEvenLanes{0b0011, 0x08, 0b1100, 0x80}; // xzxx, xxxz
constexpr LaneMoveForm kOddLanes{0b0011, 0x5D, 0b1100, 0xD5}; // ywyy, yyyw

} // namespace

DxbcEmitter::DxbcEmitter(CompileState& state, const FunctionInfo& info, BinaryWriter& out)
    : state_(state), info_(info), out_(out), assembler_(out), resources_(state.resources) {
    ShaderResourceCollector& resources = state.resources;
    // The globals' count is where finalizeNumbering starts, and the written locals draw from the
    // same counter after it, so these steps must keep their order. All of it has to be settled
    // before the head is written, which declares the totals.
    variableTemporaries_ = resources.slotTables[SlotKind_Global].count;
    resources.finalizeNumbering(variableTemporaries_);
    const SlotUsageTable& locals = resources.slotTables[SlotKind_Local];
    // A local that is only read keeps kNoValue and stays in its constant row. A written one needs
    // a temporary, because a shader cannot store to a constant buffer.
    localTemporaries_.assign(locals.entries.size(), kNoValue);
    for (uint32_t i = 0; i < locals.entries.size(); ++i)
        if (locals.entries[i].usage & SlotUsage_Written) localTemporaries_[i] = variableTemporaries_++;

    // The rows follow one another as seed, parameters, inputs, locals and node variables. With a
    // seed, 2 parameters, 3 inputs, 1 local and 4 node variables, inputBase is 3, localBase 6,
    // nodeBase 7 and the count 11.
    rows_.seed = (info.featureFlags & FeatureFlag_Seed) ? 1 : 0;
    rows_.inputBase = rows_.seed + resources.slotTables[SlotKind_Parameter].count;
    rows_.localBase = rows_.inputBase + uint32_t(resources.inputs.size());
    rows_.nodeBase = rows_.localBase + locals.count;
    rows_.count = rows_.nodeBase + resources.slotTables[SlotKind_Node].count;

    // The division moves the sampling flags down so that bit v stands for sampling variant v.
    const uint32_t sampling = (info.featureFlags & kFeatureFlagsSampling) / FeatureFlag_SampleNearestWrap;
    samplingVariants_ = sampling | (rows_.seed ? DxbcSamplingVariant_Seed : 0u);
    // Sampler registers are handed out without gaps to the variants in use: 0b1010 gives variant 1
    // register s0 and variant 3 register s1.
    uint32_t next = 0;
    for (uint32_t variant = 0; variant < 4; ++variant)
        if (sampling & (1u << variant)) samplers_[variant] = next++;
}

// Returns the problem as text instead of throwing, which leaves the caller to choose the error;
// GraphCompiler::emitDxbc raises ShaderLimitExceeded from it.
std::optional<std::string> DxbcEmitter::limitProblem() const {
    // Added in 64 bits so that a very large slotCount cannot wrap around to a sum below the limit.
    if (uint64_t(info_.slotCount) + variableTemporaries_ > kDxbcMaxTemporaries)
        return "its program needs more than " + std::to_string(kDxbcMaxTemporaries) + " Direct3D temporaries";
    if (rows_.count > kDxbcMaxConstantRows)
        return "its program reads more than " + std::to_string(kDxbcMaxConstantRows) + " constant-buffer rows";
    return std::nullopt;
}

// Throws on every call, so the checks that use it need no else branch and no value to return
// afterwards.
void DxbcEmitter::malformed(const char* what) {
    throw LinkError(MessageCode_InternalLimit, std::string("a Direct3D shader cannot encode ") + what);
}

// --- Head and tables ----------------------------------------------------------

void DxbcEmitter::writeHead() {
    // Kept for finish(), which patches the record relative to this position; the writer need not
    // be at zero here.
    recordStart_ = out_.position();
    beginDxbcRecord(out_, samplingVariants_, rows_.count);
    assembler_.dclInputPsLinear(dxbcInputDeclaration(kTexcoordRegister, 0x3));
    assembler_.dclOutput(dxbcOutputDestination(kColourOutput, 0xF));
    // A function that reads no rows declares no buffer at all, and likewise for temporaries,
    // instead of declaring a size of zero.
    if (rows_.count != 0) assembler_.dclConstantBuffer(rows_.count);
    const uint32_t temporaries = info_.slotCount + variableTemporaries_;
    if (temporaries != 0) assembler_.dclTemps(temporaries);
    // Textures take registers t0 to imageCount - 1, the range sample() checks against.
    for (uint32_t t = 0; t < info_.imageCount; ++t) assembler_.dclResourceTexture2dFloat(t);
    for (uint32_t variant = 0; variant < 4; ++variant)
        if (samplers_[variant] != kNoValue) assembler_.dclSampler(samplers_[variant]);
    // These are the shader's first instructions, so they must follow the last declaration.
    initializeWrittenLocals();
}

// A temporary holds nothing defined when the shader starts, so each written local is first loaded
// from its constant row. Without this, a read ahead of the first store, or of a component no store
// touches, would not see the variable's incoming value.
void DxbcEmitter::initializeWrittenLocals() {
    const SlotUsageTable& locals = resources_.slotTables[SlotKind_Local];
    for (uint32_t i = 0; i < locals.entries.size(); ++i) {
        if (localTemporaries_[i] == kNoValue) continue;
        const SlotUsageEntry& entry = locals.entries[i];
        const uint32_t lanes = std::clamp<uint32_t>(entry.components, 1, 4);
        assembler_.mov(dxbcTempDestination(info_.slotCount + localTemporaries_[i], laneMask(lanes)),
                       dxbcConstantRow(rows_.localBase + entry.number, laneSwizzle(lanes)));
    }
}

// The order is fixed: ret belongs to the token stream, finishDxbcContainer takes the writer's
// position as the stream's end, and the row entries lie behind the container.
void DxbcEmitter::finish() {
    assembler_.ret();
    finishDxbcContainer(out_, recordStart_);
    writeRowEntries();
    std::vector<ConstantEntry>& constants = state_.constants();
    // Cuts the constant list back to where this compile began, since its constants now stand in
    // the shader as immediates. The min keeps resize from growing a list that is already shorter.
    const size_t first = std::min<size_t>(state_.firstConstantOfCompile, constants.size());
    constants.resize(first);
    if (state_.constantInstructions.size() > first) state_.constantInstructions.resize(first);
}

// Writes the entries in the order of the row bases set in the constructor. An entry missing or out
// of place would shift the later ones onto the wrong rows.
void DxbcEmitter::writeRowEntries() {
    if (rows_.seed) out_.u32(korvalith::binary::kDxbcSeedRowEntry);
    const SlotUsageTable& parameters = resources_.slotTables[SlotKind_Parameter];
    // The table is indexed by parameter word but the rows by entry number, so the entries are
    // gathered by number first and then written in row order.
    std::vector<uint32_t> parameterRows(parameters.count, 0);
    for (uint32_t word = 0; word < parameters.entries.size(); ++word) {
        const SlotUsageEntry& entry = parameters.entries[word];
        if (entry.usage == 0 || entry.number >= parameterRows.size()) continue;
        parameterRows[entry.number] = makeDxbcRowEntry(word, entry.components, entry.valueClass);
    }
    for (uint32_t row : parameterRows) out_.u32(row);
    for (const InputUse& input : resources_.inputs) {
        // The fix-up comes with a four-byte word of its own. Stepping back over it puts the row
        // entry in its place, with 0 as the slot, which is left to the fix-up.
        out_.fixup(FixupKind_InputSlot, input.input);
        out_.seek(out_.position() - 4);
        out_.u32(makeDxbcRowEntry(0, input.components, input.valueClass));
    }
    // Converts one usage table to the form writeFixupTable takes, with the components in the low
    // byte and the value class above: 3 components of class 1 give 0x0103. Entries without a row
    // stay all zero.
    auto fixupTable = [&](uint32_t kind, bool readOnly) {
        const SlotUsageTable& table = resources_.slotTables[kind];
        std::vector<korvalith::linker::SlotUsage> usage(table.entries.size(), {0, 0, 0});
        for (uint32_t i = 0; i < table.entries.size(); ++i) {
            const SlotUsageEntry& entry = table.entries[i];
            if (entry.usage == 0 || (readOnly && (entry.usage & SlotUsage_Written))) continue;
            usage[i] = {entry.usage, uint16_t(entry.components | entry.valueClass << 8), entry.number};
        }
        writeFixupTable(out_, usage, kind == SlotKind_Local ? FixupKind_Class1Slot : FixupKind_Class2Slot);
    };
    // A written local is still listed, as its starting value is read from its row. A written node
    // variable lives only in a temporary and is left out.
    fixupTable(SlotKind_Local, false);
    fixupTable(SlotKind_Node, true);
}

// --- Operands -------------------------------------------------------------------

DxbcOperand DxbcEmitter::variableTemporary(uint32_t number, uint32_t swizzle) const {
    return dxbcTempSource(info_.slotCount + number, swizzle);
}

// The result goes to the register the temporary allocator chose, and only the instruction's own
// lanes are written.
DxbcOperand DxbcEmitter::destination(const IrInstruction& instruction) const {
    if (instruction.resultRegister >= info_.slotCount) malformed("a result without a temporary");
    return dxbcTempDestination(instruction.resultRegister, laneMask(instruction.lanes));
}

// Builds source j as an operand. A folded source is rebuilt from its producing instruction; any
// other is read from sourceRegister[j], the register recorded for this use, and not from the
// producer's resultRegister.
DxbcOperand DxbcEmitter::source(const IrInstruction& instruction, uint32_t j) const {
    const uint32_t index = instruction.src[j];
    if (index >= state_.instructions.size()) malformed("a source that is no instruction");
    const IrInstruction& value = state_.instructions[index];
    if (instruction.flags & (1u << (kFoldedSourceShift + j))) return folded(value);
    if (instruction.sourceRegister[j] >= info_.slotCount) malformed("a source without a temporary");
    return dxbcTempSource(instruction.sourceRegister[j], laneSwizzle(std::min(value.lanes, 4u)));
}

// Works recursively with source(): a swizzle, absolute value or negation wraps the operand of its
// own source, which may be folded as well. A negated swizzle of a load thus ends up as one
// operand.
DxbcOperand DxbcEmitter::folded(const IrInstruction& value) const {
    switch (value.opcode) {
    case IrOp_Zero:
        return splat(0);
    case IrOp_AllOnes:
        return splat(0xFFFFFFFF);
    case IrOp_Load:
        return loadOperand(value);
    case IrOp_Swizzle:
        return selectLanes(source(value, 0), value.immediate);
    case IrOp_Abs:
        return absolute(source(value, 0));
    // Any opcode not named above is taken for a negation, so a further foldable opcode needs a
    // case of its own.
    default:
        return negated(source(value, 0));
    }
}

// Emits nothing itself, so it serves both the mov of a separate load and a load folded into its
// user. Constants become immediates; the rest become cb0 rows, variable temporaries or v0.
DxbcOperand DxbcEmitter::loadOperand(const IrInstruction& load) const {
    const uint32_t lanes = std::clamp(load.lanes, 1u, 4u);
    switch (load.operandClass()) {
    case IrOperandClass_EngineConstant:
        if (load.immediate >= native::kCompilerConstantCount) malformed("an engine constant outside the table");
        return selectLanes(dxbcImmediate(native::kCompilerConstants[load.immediate].lane), laneSwizzle(lanes));
    case IrOperandClass_BinaryConstant:
        if (load.immediate >= state_.constants().size()) malformed("a constant outside the compile's list");
        return selectLanes(dxbcImmediate(state_.constants()[load.immediate].value), laneSwizzle(lanes));
    case IrOperandClass_RandomMultiplier:
        if (load.immediate >= native::kRandomConstantCount) malformed("a random constant outside the table");
        return splat(native::kRandomConstants[load.immediate]);
    case IrOperandClass_Seed:
        // Row 0 is the seed's only when the function announced one; otherwise it belongs to the
        // first value that follows in the layout.
        if (!rows_.seed) malformed("a seed read the function did not announce");
        return dxbcConstantRow(0, laneSwizzle(lanes));
    case IrOperandClass_Input: {
        const uint32_t position = resources_.findInput(load.immediate);
        if (position == kNoValue) malformed("an input the function did not list");
        // Two flag bits hold the first component to read: a one-lane load with component 2 reads
        // z.
        const uint32_t component = (load.flags >> kIrInputComponentShift) & 3;
        return dxbcConstantRow(rows_.inputBase + position, composeSwizzle(offsetSwizzle(component), laneSwizzle(lanes)));
    }
    case IrOperandClass_Parameter:
        return slotOperand(SlotKind_Parameter, load.immediate, lanes);
    case IrOperandClass_LocalVariable:
        return slotOperand(SlotKind_Local, load.immediate, lanes);
    case IrOperandClass_NodeVariable:
        return slotOperand(SlotKind_Node, load.immediate, lanes);
    case IrOperandClass_GlobalVariable:
        return slotOperand(SlotKind_Global, load.immediate, lanes);
    default:
        malformed("a load of this operand class");
    }
}

// A parameter or variable slot (variable x 4 + component): its lanes read
// from the slot's component on.
DxbcOperand DxbcEmitter::slotOperand(uint32_t kind, uint32_t slot, uint32_t lanes) const {
    const uint32_t variable = slotVariable(slot);
    const uint32_t swizzle = composeSwizzle(offsetSwizzle(slotComponent(slot)), laneSwizzle(lanes));
    // The pixel position is interpolated and arrives in v0, so it is handled before the table
    // lookup and needs no constant row.
    if (kind == SlotKind_Parameter && variable == kPixelPositionWord)
        return dxbcInputSource(kTexcoordRegister,
                               clampToXy(composeSwizzle(offsetSwizzle(slotComponent(slot)), kPixelPositionSwizzle)));
    const SlotUsageEntry* entry = markedEntry(resources_.slotTables[kind], variable);
    if (entry == nullptr) malformed("a variable the function did not list");
    switch (kind) {
    case SlotKind_Parameter:
        return dxbcConstantRow(rows_.seed + entry->number, swizzle);
    case SlotKind_Local:
        // The temporary is right even before the first store, since initializeWrittenLocals has
        // filled it.
        if (localTemporaries_[variable] != kNoValue) return variableTemporary(localTemporaries_[variable], swizzle);
        return dxbcConstantRow(rows_.localBase + entry->number, swizzle);
    case SlotKind_Node:
        // The entry's number has two meanings: for a written node variable it counts variable
        // temporaries, for one that is only read it counts rows from nodeBase.
        if (entry->usage & SlotUsage_Written) return variableTemporary(entry->number, swizzle);
        return dxbcConstantRow(rows_.nodeBase + entry->number, swizzle);
    default:
        // Globals live in temporaries whether the function writes them or not.
        return variableTemporary(entry->number, swizzle);
    }
}

uint32_t DxbcEmitter::samplerOf(uint32_t samplingFlags) const {
    // The two lowest flag bits name the variant, 0 to 3, and the check below rejects one for which
    // writeHead declared no sampler.
    const uint32_t sampler = samplers_[samplingFlags & 3];
    if (sampler == kNoValue) malformed("a sample in a mode the function did not announce");
    return sampler;
}

// --- Instructions ---------------------------------------------------------------

void DxbcEmitter::emitInstruction(const IrInstruction& instruction) {
    switch (instruction.opcode) {
    case IrOp_Load:
        assembler_.mov(destination(instruction), loadOperand(instruction));
        return;
    case IrOp_Store:
        store(instruction);
        return;
    case IrOp_Move:
        assembler_.mov(destination(instruction), source(instruction, 0));
        return;
    case IrOp_InterleaveLow32:
    case IrOp_InterleaveHigh32:
    case IrOp_EvenLanes:
    case IrOp_OddLanes: {
        // The four forms differ only in masks and swizzles, so laneMove handles them all, in two
        // movs or fewer.
        const LaneMoveForm form = instruction.opcode == IrOp_InterleaveLow32    ? kInterleaveLow32
                                  : instruction.opcode == IrOp_InterleaveHigh32 ? kInterleaveHigh32
                                  : instruction.opcode == IrOp_EvenLanes        ? kEvenLanes
                                                                                : kOddLanes;
        laneMove(instruction, form.mask0, form.swizzle0, form.mask1, form.swizzle1);
        return;
    }
    case IrOp_ShiftLeft:
        return shift(DxbcOpcode_IShl, instruction);
    case IrOp_ShiftRightArithmetic:
        return shift(DxbcOpcode_IShr, instruction);
    case IrOp_ShiftRightLogical:
        return shift(DxbcOpcode_UShr, instruction);
    case IrOp_And:
        return binary(DxbcOpcode_And, instruction);
    case IrOp_Or:
        return binary(DxbcOpcode_Or, instruction);
    case IrOp_Xor:
        return binary(DxbcOpcode_Xor, instruction);
    case IrOp_Not:
        return unary(DxbcOpcode_Not, instruction);
    case IrOp_Select:
        // movc works lane by lane: source 1 where the condition has any bit set, source 2 where it
        // is zero.
        assembler_.movc(destination(instruction), source(instruction, 0), source(instruction, 1),
                        source(instruction, 2));
        return;
    case IrOp_IntToFloat:
        return unary(DxbcOpcode_Itof, instruction);
    case IrOp_FloatToInt:
        return unary(DxbcOpcode_Ftoi, instruction);
    case IrOp_Add:
        return binary(DxbcOpcode_Add, instruction);
    case IrOp_Subtract:
        // Written as a + (-b), with the negation carried by the second operand, as the instruction
        // set has no float subtraction.
        assembler_.binary(DxbcOpcode_Add, destination(instruction), source(instruction, 0),
                          negated(source(instruction, 1)));
        return;
    case IrOp_Multiply:
        return binary(DxbcOpcode_Mul, instruction);
    case IrOp_Divide:
        return binary(DxbcOpcode_Div, instruction);
    case IrOp_Log2:
        return unary(DxbcOpcode_Log, instruction);
    case IrOp_Exp2:
        return unary(DxbcOpcode_Exp, instruction);
    case IrOp_Sin:
        // sincos has two destinations, sine first; the one not wanted is null.
        assembler_.sincos(destination(instruction), dxbcNull(), source(instruction, 0));
        return;
    case IrOp_Cos:
        assembler_.sincos(dxbcNull(), destination(instruction), source(instruction, 0));
        return;
    case IrOp_IntAdd:
        return binary(DxbcOpcode_IAdd, instruction);
    case IrOp_IntMultiply:
        // The low 32 bits of a product are the same for signed and unsigned factors, so umul
        // serves both, and its high half goes to null.
        assembler_.umul(dxbcNull(), destination(instruction), source(instruction, 0), source(instruction, 1));
        return;
    case IrOp_Equal:
        return binary(DxbcOpcode_Eq, instruction);
    case IrOp_NotEqual:
        return binary(DxbcOpcode_Ne, instruction);
    case IrOp_Less:
        return binary(DxbcOpcode_Lt, instruction);
    case IrOp_GreaterEqual:
        return binary(DxbcOpcode_Ge, instruction);
    case IrOp_IntEqual:
        return binary(DxbcOpcode_IEq, instruction);
    // There is no less-or-equal or greater instruction: a <= b is written as b >= a, and a > b as
    // b < a. Exchanging the operands, unlike inverting the opposite comparison, keeps the result
    // false when one of them is NaN.
    case IrOp_LessEqual:
        return binary(DxbcOpcode_Ge, instruction, true);
    case IrOp_Greater:
        return binary(DxbcOpcode_Lt, instruction, true);
    case IrOp_Ceil:
        return unary(DxbcOpcode_RoundPi, instruction);
    case IrOp_Floor:
        return unary(DxbcOpcode_RoundNi, instruction);
    // Halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
    case IrOp_Round:
        return unary(DxbcOpcode_RoundNe, instruction);
    case IrOp_Trunc:
        return unary(DxbcOpcode_RoundZ, instruction);
    case IrOp_ReciprocalSqrt:
        return unary(DxbcOpcode_Rsq, instruction);
    case IrOp_Sqrt:
        return unary(DxbcOpcode_Sqrt, instruction);
    case IrOp_Min:
        return binary(DxbcOpcode_Min, instruction);
    case IrOp_Max:
        return binary(DxbcOpcode_Max, instruction);
    case IrOp_TextureSample:
        return sample(instruction);
    case IrOp_LoopBegin:
        assembler_.loop();
        return;
    case IrOp_LoopEnd:
        assembler_.endloop();
        return;
    case IrOp_BreakIf:
        // Leaves the innermost loop when the condition has any bit set.
        assembler_.breakcNz(source(instruction, 0));
        return;
    default:
        malformed("this intermediate opcode");
    }
}

// A temporary set before an instruction: zero (a value a loop's early exit
// may leave uncomputed), or a copy of another temporary.
void DxbcEmitter::emitMove(const RegisterMove& move) {
    // kNoValue is a valid source here, meaning zero, so it is exempt from the range test.
    if (move.to >= info_.slotCount || (move.from != kNoValue && move.from >= info_.slotCount))
        malformed("a move outside the temporaries");
    // All four lanes are written, because a RegisterMove does not say how many of them hold a
    // value.
    const DxbcOperand destination = dxbcTempDestination(move.to, laneMask(4));
    if (move.from == kNoValue) {
        assembler_.mov(destination, splat(0));
    } else {
        assembler_.mov(destination, dxbcTempSource(move.from, kSwizzleIdentity));
    }
}

void DxbcEmitter::unary(DxbcOpcode opcode, const IrInstruction& instruction) {
    assembler_.unary(opcode, destination(instruction), source(instruction, 0));
}

void DxbcEmitter::binary(DxbcOpcode opcode, const IrInstruction& instruction, bool exchanged) {
    const DxbcOperand a = source(instruction, 0);
    const DxbcOperand b = source(instruction, 1);
    assembler_.binary(opcode, destination(instruction), exchanged ? b : a, exchanged ? a : b);
}

void DxbcEmitter::shift(DxbcOpcode opcode, const IrInstruction& instruction) {
    // The count is part of the instruction and is reduced to 0 to 31, so 33 shifts by 1.
    assembler_.binary(opcode, destination(instruction), source(instruction, 0), splat(instruction.immediate & 31));
}

void DxbcEmitter::sample(const IrInstruction& instruction) {
    const uint32_t t = instruction.immediate;
    if (t >= info_.imageCount) malformed("a sample of an undeclared texture");
    // The coordinates are read as xyyy, since a 2D texture uses two of them. The result's lanes
    // are chosen by the swizzle on the resource, not on the destination.
    assembler_.sample(destination(instruction), selectLanes(source(instruction, 0), kPixelPositionSwizzle),
                      dxbcResource(t, laneSwizzle(instruction.lanes)),
                      dxbcSampler(samplerOf(instruction.flags >> kIrSampleFlagsShift)));
}

// Writes the value's lanes to a variable or to the colour output, starting at a component. The
// immediate is variable x 4 + component: 9 with two lanes means variable 2 from y on, with mask
// 0b0011 << 1 = 0b0110, and the source is shifted up by one lane to match.
void DxbcEmitter::store(const IrInstruction& instruction) {
    const uint32_t component = instruction.immediate & 3;
    // Lanes pushed past w are cut off: three lanes from component 2 give 0b11100, of which 0b1100
    // remains.
    const uint32_t mask = (laneMask(instruction.lanes) << component) & 0xF;
    const DxbcOperand value = source(instruction, 0);
    DxbcOperand shifted = value;
    // An immediate is read without a swizzle, so its values themselves are rearranged; for a
    // register it is enough to move the selectors.
    if (value.isImmediate()) {
        shifted = selectLanes(value, shiftSwizzle(kSwizzleIdentity, component));
    } else {
        shifted.maskOrSwizzle = shiftSwizzle(value.maskOrSwizzle, component);
    }
    const uint32_t variable = slotVariable(instruction.immediate);
    auto variableEntry = [&](uint32_t kind) {
        const SlotUsageEntry* entry = markedEntry(resources_.slotTables[kind], variable);
        if (entry == nullptr) malformed("a store to a variable the function did not list");
        return entry;
    };
    switch (instruction.operandClass()) {
    // There is one colour register, so only the component part of the immediate counts here.
    case IrOperandClass_CallSlot:
        assembler_.mov(dxbcOutputDestination(kColourOutput, mask), shifted);
        return;
    case IrOperandClass_NodeVariable:
        assembler_.mov(dxbcTempDestination(info_.slotCount + variableEntry(SlotKind_Node)->number, mask), shifted);
        return;
    case IrOperandClass_GlobalVariable:
        assembler_.mov(dxbcTempDestination(info_.slotCount + variableEntry(SlotKind_Global)->number, mask), shifted);
        return;
    case IrOperandClass_LocalVariable:
        // Called for its check alone, which also keeps the index into localTemporaries_ in range.
        // The entry's number is the local's row, not its temporary.
        variableEntry(SlotKind_Local);
        assembler_.mov(dxbcTempDestination(info_.slotCount + localTemporaries_[variable], mask), shifted);
        return;
    default:
        malformed("a store of this operand class");
    }
}

// The lanes of mask0 from source 0 through swizzle0 and those of mask1 from
// source 1 through swizzle1, in as few movs as the operands allow.
void DxbcEmitter::laneMove(const IrInstruction& instruction, uint32_t mask0, uint32_t swizzle0, uint32_t mask1,
                           uint32_t swizzle1) {
    // Lanes the result does not have are dropped first, so a two-lane low interleave writes just
    // a.x and b.x.
    const uint32_t lanes = laneMask(instruction.lanes);
    mask0 &= lanes;
    mask1 &= lanes;
    const DxbcOperand a = selectLanes(source(instruction, 0), swizzle0);
    const DxbcOperand b = selectLanes(source(instruction, 1), swizzle1);
    const uint32_t r = instruction.resultRegister;
    auto pick = [&](uint32_t lane) { return (mask0 >> lane) & 1; };
    // Two immediates merge into one mov. Lanes in neither mask get b's value, which the write mask
    // hides.
    if (a.isImmediate() && b.isImmediate()) {
        uint32_t merged[4];
        for (uint32_t lane = 0; lane < 4; ++lane) merged[lane] = pick(lane) ? a.values[lane] : b.values[lane];
        assembler_.mov(dxbcTempDestination(r, mask0 | mask1), dxbcImmediate(merged));
        return;
    }
    // The result may share its register with a source, in which case the first of two movs could
    // overwrite lanes the second still reads. The cases below are arranged around this.
    auto isDestination = [&](const DxbcOperand& operand) {
        return operand.type == DxbcOperandType_Temp && operand.index[0] == r;
    };
    // A mov onto the destination's own lanes, unchanged, is no work.
    auto copiesItself = [&](const DxbcOperand& operand, uint32_t mask) {
        // With a modifier the value changes, so a negated copy onto itself is still work to do.
        if (!isDestination(operand) || operand.modifier != DxbcModifier_None) return false;
        for (uint32_t lane = 0; lane < 4; ++lane)
            if (((mask >> lane) & 1) && swizzleLane(operand.maskOrSwizzle, lane) != lane) return false;
        return true;
    };
    // One mov is enough when both sides read the same register, with each lane's selector taken
    // from the side that owns it. The even lanes of a register paired with itself become xzxz,
    // 0x88.
    if (a.sameAs(b)) {
        DxbcOperand merged = a;
        merged.maskOrSwizzle = 0;
        for (uint32_t lane = 0; lane < 4; ++lane)
            merged.maskOrSwizzle |= swizzleLane(pick(lane) ? a.maskOrSwizzle : b.maskOrSwizzle, lane) << (2 * lane);
        if (!copiesItself(merged, mask0 | mask1)) assembler_.mov(dxbcTempDestination(r, mask0 | mask1), merged);
        return;
    }
    // Here either order of two movs could destroy lanes the other needs. A single movc reads both
    // operands before it writes, with a constant condition of all ones in a's lanes and zero in
    // b's.
    if (isDestination(a) && isDestination(b)) {
        uint32_t selector[4];
        for (uint32_t lane = 0; lane < 4; ++lane) selector[lane] = pick(lane) ? 0xFFFFFFFF : 0;
        assembler_.movc(dxbcTempDestination(r, mask0 | mask1), dxbcImmediate(selector), a, b);
        return;
    }
    auto move = [&](const DxbcOperand& operand, uint32_t mask) {
        // A mask can be empty after the cut to the result's lanes: a one-lane interleave takes
        // nothing from b.
        if (mask != 0 && !copiesItself(operand, mask)) assembler_.mov(dxbcTempDestination(r, mask), operand);
    };
    // The operand that lies in the result's register goes first, before the other mov can
    // overwrite it. At this point at most one of the two does.
    if (isDestination(b)) {
        move(b, mask1);
        move(a, mask0);
    } else {
        move(a, mask0);
        move(b, mask1);
    }
}

// --- Entry ------------------------------------------------------------------------

std::optional<std::string> emitDxbcShaderRecord(CompileState& state, const FunctionInfo& info, BinaryWriter& out) {
    DxbcEmitter emitter(state, info, out);
    // Checked before the first write, so a function over a limit leaves `out` as it was, although
    // the constructor has already numbered state.resources.
    if (auto problem = emitter.limitProblem()) return problem;
    emitter.writeHead();
    const std::vector<IrInstruction>& code = state.instructions;
    size_t next = 0;
    for (uint32_t i = 0; i < code.size(); ++i) {
        // Walks the moves alongside the instructions, which requires them sorted by
        // beforeInstruction; those with the same index keep their order. A move out of order would
        // match no later i and hold back all behind it, which the check after the loop reports.
        for (; next < state.moves.size() && state.moves[next].beforeInstruction == i; ++next)
            emitter.emitMove(state.moves[next]);
        // An instruction marked as having no code is skipped, but the moves placed before it have
        // already been written.
        if (!(code[i].flags & IrFlag_NoCode)) emitter.emitInstruction(code[i]);
    }
    if (next != state.moves.size()) DxbcEmitter::malformed("a move after the function's last instruction");
    emitter.finish();
    return std::nullopt;
}

} // namespace korvalith::linker::dyncl
