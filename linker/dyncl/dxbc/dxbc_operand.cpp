/*
 * Builds source, destination and declaration operands as plain values and derives changed copies
 * of them. Register operands get their shape from one shared helper, while immediates, samplers
 * and the null operand start from the struct's defaults. The lane, sign and absolute-value
 * functions leave their argument untouched; they rewrite an immediate's words directly and record
 * the change in the swizzle or modifier otherwise.
 */
#include "linker/dyncl/dxbc/dxbc_operand.h"

#include <algorithm>

namespace korvalith::linker::dyncl {

namespace {

constexpr uint32_t kSignBit = 0x80000000;

DxbcOperand registerOperand(uint32_t type, uint32_t r, uint32_t selection, uint32_t maskOrSwizzle) {
    DxbcOperand operand;
    operand.type = type;
    operand.components = DxbcComponents_Four;
    operand.selection = selection;
    operand.maskOrSwizzle = maskOrSwizzle;
    operand.indexCount = 1;
    operand.index[0] = r;
    return operand;
}

} // namespace

bool DxbcOperand::sameAs(const DxbcOperand& other) const {
    return type == other.type && modifier == other.modifier && indexCount == other.indexCount &&
           std::equal(index, index + indexCount, other.index) && immediateCount == other.immediateCount &&
           std::equal(values, values + immediateCount, other.values);
}

DxbcOperand dxbcTempDestination(uint32_t r, uint32_t mask) {
    return registerOperand(DxbcOperandType_Temp, r, DxbcSelection_Mask, mask);
}

DxbcOperand dxbcTempSource(uint32_t r, uint32_t swizzle) {
    return registerOperand(DxbcOperandType_Temp, r, DxbcSelection_Swizzle, swizzle);
}

DxbcOperand dxbcInputSource(uint32_t v, uint32_t swizzle) {
    return registerOperand(DxbcOperandType_Input, v, DxbcSelection_Swizzle, swizzle);
}

DxbcOperand dxbcInputDeclaration(uint32_t v, uint32_t mask) {
    return registerOperand(DxbcOperandType_Input, v, DxbcSelection_Mask, mask);
}

DxbcOperand dxbcOutputDestination(uint32_t o, uint32_t mask) {
    return registerOperand(DxbcOperandType_Output, o, DxbcSelection_Mask, mask);
}

DxbcOperand dxbcConstantRow(uint32_t row, uint32_t swizzle) {
    DxbcOperand operand = registerOperand(DxbcOperandType_ConstantBuffer, 0, DxbcSelection_Swizzle, swizzle);
    // The second index must be counted, or sameAs would compare only the buffer number and take
    // all rows for the same operand.
    operand.indexCount = 2;
    operand.index[1] = row;
    return operand;
}

DxbcOperand dxbcImmediate(const uint32_t values[4]) {
    DxbcOperand operand;
    operand.type = DxbcOperandType_Immediate;
    operand.components = DxbcComponents_Four;
    operand.immediateCount = 4;
    std::copy(values, values + 4, operand.values);
    return operand;
}

DxbcOperand dxbcResource(uint32_t t, uint32_t swizzle) {
    return registerOperand(DxbcOperandType_Resource, t, DxbcSelection_Swizzle, swizzle);
}

DxbcOperand dxbcSampler(uint32_t s) {
    DxbcOperand operand;
    operand.type = DxbcOperandType_Sampler;
    operand.indexCount = 1;
    operand.index[0] = s;
    return operand;
}

DxbcOperand dxbcNull() { return DxbcOperand{}; }

DxbcOperand selectLanes(const DxbcOperand& operand, uint32_t select) {
    DxbcOperand result = operand;
    if (operand.isImmediate()) {
        // Reads from the untouched argument, since a swap such as yxzw would otherwise reread a
        // lane already overwritten.
        for (uint32_t lane = 0; lane < 4; ++lane) result.values[lane] = operand.values[swizzleLane(select, lane)];
    } else {
        // The operand must carry a swizzle, as a write mask would be composed as if it held
        // selectors. Example: yzww (0xF9) with select xxxx (0x00) gives yyyy (0x55).
        result.maskOrSwizzle = composeSwizzle(operand.maskOrSwizzle, select);
    }
    return result;
}

DxbcOperand negated(const DxbcOperand& operand) {
    DxbcOperand result = operand;
    if (operand.isImmediate()) {
        // This is floating-point negation: 0x3F800000 (1.0) becomes 0xBF800000 (-1.0), but integer
        // 1 becomes 0x80000001.
        for (uint32_t& value : result.values) value ^= kSignBit;
    } else {
        // Toggling keeps an absolute bit, so |x| (2) becomes -|x| (3), and a second negation
        // restores it.
        result.modifier ^= DxbcModifier_Negate;
    }
    return result;
}

DxbcOperand absolute(const DxbcOperand& operand) {
    DxbcOperand result = operand;
    if (operand.isImmediate()) {
        for (uint32_t& value : result.values) value &= ~kSignBit;
    } else {
        // |-x| = |x|: the absolute value drops a negation applied before it.
        result.modifier = DxbcModifier_Abs;
    }
    return result;
}

} // namespace korvalith::linker::dyncl
