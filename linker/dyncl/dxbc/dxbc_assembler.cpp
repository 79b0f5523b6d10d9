/*
 * Turns operands and instruction forms into Direct3D 10 tokens appended to one BinaryWriter. Most
 * forms go through instruction(), which adds up the operand lengths first, because the total
 * belongs in the opcode word that precedes them, and then writes the operands in order.
 * dxbcOperandLength and operand() must therefore agree on the tokens an operand takes. dclTemps
 * and dclResourceTexture2dFloat build their opcode word by hand, since each also carries a bare
 * word that is no operand.
 */
#include "linker/dyncl/dxbc/dxbc_assembler.h"

#include "linker/layout/binary_writer.h"

namespace korvalith::linker::dyncl {

namespace {

constexpr uint32_t kLengthShift = 24;
constexpr uint32_t kTestNonZero = 1u << 18;
constexpr uint32_t kInterpolationLinear = 2u << 11;
constexpr uint32_t kResourceTexture2d = 3u << 11;
constexpr uint32_t kReturnTypesFloat = 0x5555; // four 4-bit codes of float

constexpr uint32_t kExtended = 1u << 31;
constexpr uint32_t kExtendedModifier = 1; // extended token type
constexpr uint32_t kModifierShift = 6;

// Index dimension of the operand token: cb0 carries two indices, registers
// one, immediates and null none.
uint32_t indexDimension(const DxbcOperand& operand) { return operand.indexCount; }

} // namespace

// Packs the component code into the lowest bits, the selection mode from bit 2, the mask or
// swizzle from bit 4, the type from bit 12 and the index count from bit 20. A single immediate
// value counts as one component whatever the operand says, and only four-component operands carry
// a selection.
uint32_t dxbcOperandToken(const DxbcOperand& operand) {
    const uint32_t components = operand.isImmediate() && operand.immediateCount == 1 ? DxbcComponents_One
                                                                                     : operand.components;
    uint32_t token = operand.type << 12 | components | indexDimension(operand) << 20;
    if (components == DxbcComponents_Four) token |= operand.selection << 2 | (operand.maskOrSwizzle & 0xFF) << 4;
    if (operand.modifier != DxbcModifier_None) token |= kExtended;
    return token;
}

// Has to match operand() token for token: a negated constant row takes 1 + 1 + 2 = 4, for its
// token, modifier and two indices.
uint32_t dxbcOperandLength(const DxbcOperand& operand) {
    return 1 + (operand.modifier != DxbcModifier_None ? 1 : 0) + operand.indexCount + operand.immediateCount;
}

void DxbcAssembler::operand(const DxbcOperand& operand) {
    out_.u32(dxbcOperandToken(operand));
    // Bit 31 of the operand token announces this one, so it must come next, ahead of the indices.
    if (operand.modifier != DxbcModifier_None) out_.u32(kExtendedModifier | operand.modifier << kModifierShift);
    for (uint32_t i = 0; i < operand.indexCount; ++i) out_.u32(operand.index[i]);
    for (uint32_t i = 0; i < operand.immediateCount; ++i) out_.u32(operand.values[i]);
}

void DxbcAssembler::instruction(uint32_t opcodeWord, std::initializer_list<const DxbcOperand*> operands) {
    uint32_t length = 1;
    for (const DxbcOperand* each : operands) length += dxbcOperandLength(*each);
    // The length includes the opcode word itself: a mov between two plain temporaries is 1 + 2 + 2
    // = 5 tokens, a ret is 1.
    out_.u32(opcodeWord | length << kLengthShift);
    for (const DxbcOperand* each : operands) operand(*each);
}

void DxbcAssembler::dclInputPsLinear(const DxbcOperand& input) {
    instruction(DxbcOpcode_DclInputPs | kInterpolationLinear, {&input});
}

void DxbcAssembler::dclOutput(const DxbcOperand& output) { instruction(DxbcOpcode_DclOutput, {&output}); }

void DxbcAssembler::dclConstantBuffer(uint32_t rows) {
    // The row index here is the declared size, not a row being read: 7 declares rows 0 to 6.
    const DxbcOperand buffer = dxbcConstantRow(rows, kSwizzleIdentity);
    instruction(DxbcOpcode_DclConstantBuffer, {&buffer});
}

void DxbcAssembler::dclTemps(uint32_t count) {
    out_.u32(DxbcOpcode_DclTemps | 2u << kLengthShift);
    out_.u32(count);
}

void DxbcAssembler::dclResourceTexture2dFloat(uint32_t t) {
    DxbcOperand resource = dxbcResource(t, 0);
    // Without components the token leaves out its selection and swizzle bits. The + 2 below counts
    // the opcode word and the return-type word.
    resource.components = DxbcComponents_None;
    out_.u32(DxbcOpcode_DclResource | kResourceTexture2d | (dxbcOperandLength(resource) + 2) << kLengthShift);
    operand(resource);
    out_.u32(kReturnTypesFloat);
}

void DxbcAssembler::dclSampler(uint32_t s) {
    const DxbcOperand sampler = dxbcSampler(s);
    instruction(DxbcOpcode_DclSampler, {&sampler});
}

void DxbcAssembler::mov(const DxbcOperand& d, const DxbcOperand& s) { instruction(DxbcOpcode_Mov, {&d, &s}); }

void DxbcAssembler::movc(const DxbcOperand& d, const DxbcOperand& condition, const DxbcOperand& a,
                         const DxbcOperand& b) {
    instruction(DxbcOpcode_Movc, {&d, &condition, &a, &b});
}

void DxbcAssembler::unary(DxbcOpcode opcode, const DxbcOperand& d, const DxbcOperand& a) {
    instruction(opcode, {&d, &a});
}

void DxbcAssembler::binary(DxbcOpcode opcode, const DxbcOperand& d, const DxbcOperand& a, const DxbcOperand& b) {
    instruction(opcode, {&d, &a, &b});
}

void DxbcAssembler::sincos(const DxbcOperand& sine, const DxbcOperand& cosine, const DxbcOperand& a) {
    instruction(DxbcOpcode_SinCos, {&sine, &cosine, &a});
}

void DxbcAssembler::umul(const DxbcOperand& high, const DxbcOperand& low, const DxbcOperand& a,
                         const DxbcOperand& b) {
    instruction(DxbcOpcode_UMul, {&high, &low, &a, &b});
}

void DxbcAssembler::sample(const DxbcOperand& d, const DxbcOperand& uv, const DxbcOperand& resource,
                           const DxbcOperand& sampler) {
    instruction(DxbcOpcode_Sample, {&d, &uv, &resource, &sampler});
}

void DxbcAssembler::loop() { instruction(DxbcOpcode_Loop, {}); }

void DxbcAssembler::endloop() { instruction(DxbcOpcode_EndLoop, {}); }

void DxbcAssembler::breakcNz(const DxbcOperand& condition) {
    instruction(DxbcOpcode_BreakC | kTestNonZero, {&condition});
}

void DxbcAssembler::ret() { instruction(DxbcOpcode_Ret, {}); }

} // namespace korvalith::linker::dyncl
