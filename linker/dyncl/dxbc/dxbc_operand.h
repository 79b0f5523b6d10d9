// Operands of Direct3D 10 shader tokens (shader model 4.0), as the emitter
// builds them per instruction and the assembler encodes them: a register
// file and index, how its components are selected (a write mask or a
// swizzle), an optional negate or absolute modifier, or up to four
// immediate words.
//
// A swizzle is four 2-bit component selectors, lane 0 in bits 0-1.
#pragma once

#include <cstdint>

namespace korvalith::linker::dyncl {

enum DxbcOperandType : uint32_t {
    DxbcOperandType_Temp = 0,
    DxbcOperandType_Input = 1,
    DxbcOperandType_Output = 2,
    DxbcOperandType_Immediate = 4,
    DxbcOperandType_Sampler = 6,
    DxbcOperandType_Resource = 7,
    DxbcOperandType_ConstantBuffer = 8,
    DxbcOperandType_Null = 13,
};

enum DxbcComponents : uint32_t { DxbcComponents_None = 0, DxbcComponents_One = 1, DxbcComponents_Four = 2 };
enum DxbcSelection : uint32_t { DxbcSelection_Mask = 0, DxbcSelection_Swizzle = 1 };

// Bit 0 negate, bit 1 absolute value (the extended operand token's
// modifier field).
enum DxbcModifier : uint32_t { DxbcModifier_None = 0, DxbcModifier_Negate = 1, DxbcModifier_Abs = 2 };

inline constexpr uint32_t kSwizzleIdentity = 0xE4; // xyzw

// The swizzle that reads a value of `lanes` lanes, its last lane repeated:
// xxxx, xyyy, xyzz, xyzw.
constexpr uint32_t laneSwizzle(uint32_t lanes) {
    constexpr uint32_t kByLanes[4] = {0x00, 0x54, 0xA4, 0xE4};
    return kByLanes[(lanes - 1) & 3];
}

// The swizzle that reads from component c on: xyzw, yzww, zwww, wwww.
constexpr uint32_t offsetSwizzle(uint32_t component) {
    constexpr uint32_t kByComponent[4] = {0xE4, 0xF9, 0xFE, 0xFF};
    return kByComponent[component & 3];
}

constexpr uint32_t swizzleLane(uint32_t swizzle, uint32_t lane) { return (swizzle >> (2 * lane)) & 3; }

// Lane i reads `through` at selector i of `select`: the swizzle of a value
// read through `through`, whose lanes are then picked by `select`.
constexpr uint32_t composeSwizzle(uint32_t through, uint32_t select) {
    uint32_t result = 0;
    for (uint32_t lane = 0; lane < 4; ++lane) result |= swizzleLane(through, swizzleLane(select, lane)) << (2 * lane);
    return result;
}

struct DxbcOperand {
    uint32_t type = DxbcOperandType_Null;
    uint32_t components = DxbcComponents_None;
    uint32_t selection = DxbcSelection_Mask;
    uint32_t maskOrSwizzle = 0;
    uint32_t modifier = DxbcModifier_None;
    uint32_t indexCount = 0; // 0, 1 (a register) or 2 (cb0 and its row)
    uint32_t index[2] = {};
    uint32_t immediateCount = 0; // 1 or 4 for an immediate
    uint32_t values[4] = {};

    bool sameAs(const DxbcOperand& other) const;
    bool isImmediate() const { return type == DxbcOperandType_Immediate; }
};

DxbcOperand dxbcTempDestination(uint32_t r, uint32_t mask);
DxbcOperand dxbcTempSource(uint32_t r, uint32_t swizzle);
DxbcOperand dxbcInputSource(uint32_t v, uint32_t swizzle);
DxbcOperand dxbcInputDeclaration(uint32_t v, uint32_t mask);
DxbcOperand dxbcOutputDestination(uint32_t o, uint32_t mask);
DxbcOperand dxbcConstantRow(uint32_t row, uint32_t swizzle); // cb0[row]
DxbcOperand dxbcImmediate(const uint32_t values[4]);
DxbcOperand dxbcResource(uint32_t t, uint32_t swizzle);
DxbcOperand dxbcSampler(uint32_t s);
DxbcOperand dxbcNull();

// The operand's lanes reordered by `select` (lane i reads what selector i
// names): a swizzle composed, or an immediate's values reordered.
DxbcOperand selectLanes(const DxbcOperand& operand, uint32_t select);
// Negation toggled, or an immediate's sign bits flipped.
DxbcOperand negated(const DxbcOperand& operand);
// Absolute value, or an immediate's sign bits cleared.
DxbcOperand absolute(const DxbcOperand& operand);

} // namespace korvalith::linker::dyncl
