// The helper operations the node compiler expresses everything through that
// is not one instruction. Each asks the backend's capability table whether
// the opcode it wants is native, and emits the expansion when it is not, so
// a backend always takes the same path.
#include "linker/dyncl/ir/graph_compiler.h"

#include "korvalith/native_contract.h"

namespace korvalith::linker::dyncl {

namespace {

// Bit position of the exponent field in a 32-bit IEEE float. Shifting right by it brings the
// exponent down to an integer, and shifting left puts an integer into the field; the logarithm and
// both exponentials depend on this.
constexpr uint32_t kExponentShift = 23;

} // namespace

// An opcode marked as expanded is refused whatever the processor; one that needs SSE4.1 counts as
// native only when the target reports it. The helpers below branch on this answer while compiling,
// so the emitted program holds one form and no run-time test.
bool GraphCompiler::native(uint32_t opcode) const {
    const uint32_t traits = traits_[opcode];
    if (traits & BackendOpTraits_Expanded) return false;
    return !(traits & BackendOpTraits_NeedsSse41) || target_.sse41 == 1;
}

// The fourth argument here is the immediate, while in op2 it is the lane count and the fifth is
// the flags. Callers that pass a value class must therefore fill in the lanes and immediate first.
uint32_t GraphCompiler::op1(uint32_t opcode, uint32_t a, uint32_t lanes, uint32_t immediate, uint32_t flags) {
    return emitInstruction(opcode, lanes, a, kNoValue, kNoValue, immediate, flags);
}

uint32_t GraphCompiler::op2(uint32_t opcode, uint32_t a, uint32_t b, uint32_t lanes, uint32_t flags) {
    return emitInstruction(opcode, lanes, a, b, kNoValue, 0, flags);
}

// Takes a where the mask is set and b elsewhere. The expansion computes (mask & a) | (~mask & b)
// on raw bits, so each lane of the mask must be all ones or all zeros; a plain 1 would mix the
// bits of both values. AndNot inverts its first operand. valueClass reaches only the native
// instruction.
uint32_t GraphCompiler::emitSelect(uint32_t mask, uint32_t a, uint32_t b, uint32_t valueClass, uint32_t lanes) {
    if (native(IrOp_Select)) return emitInstruction(IrOp_Select, lanes, mask, a, b, 0, valueClass);
    return op2(IrOp_Or, op2(IrOp_And, mask, a, lanes), op2(IrOp_AndNot, mask, b, lanes), lanes);
}

// Without a native floor, truncation rounds towards zero, which is one too high for negative
// fractions. The comparison mask ANDed with the bits of 1.0 gives exactly 1.0 or 0.0 to subtract:
// -1.5 truncates to -1, -1.5 < -1 holds, and the result is -2; 1.5 truncates to 1 and stays.
uint32_t GraphCompiler::emitFloor(uint32_t x, uint32_t lanes) {
    if (native(IrOp_Floor)) return op1(IrOp_Floor, x, lanes);
    const uint32_t truncated = op1(IrOp_IntToFloat, op1(IrOp_FloatToInt, x, lanes), lanes);
    const uint32_t above = op2(IrOp_And, op2(IrOp_Less, x, truncated, lanes),
                               loadEngineConstant(EngineConstant_One, lanes), lanes);
    return op2(IrOp_Subtract, truncated, above, lanes);
}

uint32_t GraphCompiler::emitTrunc(uint32_t x, uint32_t lanes) {
    if (native(IrOp_Trunc)) return op1(IrOp_Trunc, x, lanes);
    return op1(IrOp_IntToFloat, op1(IrOp_FloatToInt, x, lanes), lanes);
}

// The mirror of emitFloor: truncation is one too low for positive fractions, so 1.0 is added where
// the truncated value lies below x. 1.2 gives 1 + 1 = 2, while -1.2 gives -1 and stays.
uint32_t GraphCompiler::emitCeil(uint32_t x) {
    if (native(IrOp_Ceil)) return op1(IrOp_Ceil, x);
    const uint32_t truncated = op1(IrOp_IntToFloat, op1(IrOp_FloatToInt, x));
    return op2(IrOp_Add, truncated, op2(IrOp_And, op2(IrOp_Less, truncated, x), k(EngineConstant_One)));
}

// The expansion flips the sign bit instead of subtracting from zero, so 0 becomes -0 and no
// rounding takes place.
uint32_t GraphCompiler::emitNegate(uint32_t x) {
    if (native(IrOp_Negate)) return op1(IrOp_Negate, x);
    return op2(IrOp_Xor, x, k(EngineConstant_SignMask));
}

// Inverts a mask, not a number: XOR with all ones turns a full mask into zero and zero into a full
// mask.
uint32_t GraphCompiler::emitNot(uint32_t x) {
    if (native(IrOp_Not)) return op1(IrOp_Not, x, lanes_, 0, IrValueClass_Boolean);
    return op2(IrOp_Xor, x, allOnesValue(), lanes_, IrValueClass_Boolean);
}

uint32_t GraphCompiler::emitAbs(uint32_t x) {
    if (native(IrOp_Abs)) return op1(IrOp_Abs, x);
    return op2(IrOp_AndNot, k(EngineConstant_SignMask), x);
}

// Computes ~a & b on masks. The expansion selects zero where a is set and b elsewhere, which is
// the same result without a bitwise AndNot.
uint32_t GraphCompiler::emitAndNotMask(uint32_t a, uint32_t b) {
    if (native(IrOp_AndNot)) return op2(IrOp_AndNot, a, b, lanes_, IrValueClass_Boolean);
    return emitSelect(a, zeroValue(), b, IrValueClass_Boolean);
}

// Tries ln itself, then log2 scaled by ln 2, then the polynomial. emitLog2 calls this only when
// Log2 is not native, so the two cannot call each other in a circle.
uint32_t GraphCompiler::emitLog(uint32_t x) {
    if (native(IrOp_Log)) return op1(IrOp_Log, x);
    if (native(IrOp_Log2)) return op2(IrOp_Multiply, op1(IrOp_Log2, x), k(EngineConstant_Ln2));
    return emitLogExpansion(x);
}

// ln x for x > 0 from the exponent and a polynomial of the mantissa in
// [0.5, 1); 0 for x <= 0.
uint32_t GraphCompiler::emitLogExpansion(uint32_t x) {
    // The test uses the original x because the steps below discard its sign. The mask is kept
    // until the end, where it clears whatever they produced for zero and negative input.
    const uint32_t positive = op2(IrOp_Less, zeroValue(), x);
    const uint32_t mantissa =
        op2(IrOp_Or, op2(IrOp_And, x, k(EngineConstant_SignAndMantissa)), k(EngineConstant_HalfExponent));
    // Replacing the exponent field with that of 0.5 puts the mantissa in [0.5, 1), so the matching
    // power of two is the stored exponent minus 126, not 127. For x = 8 the field holds 130,
    // giving exponent 4 and mantissa 0.5, and 0.5 * 2^4 = 8.
    const uint32_t exponent = op2(IrOp_Subtract, op1(IrOp_IntToFloat, op1(IrOp_ShiftRightLogical, x, lanes_, kExponentShift)),
                                  k(EngineConstant_126));
    // With t = 1 - mantissa, in (0, 0.5], ln(mantissa) is ln(1 - t), which is -t times a
    // polynomial in t whose constant term is 1.
    const uint32_t t = op2(IrOp_Subtract, k(EngineConstant_One), mantissa);
    uint32_t p = k(EngineConstant_LogCoefficient9 + 8);
    // Horner's scheme from the last table entry, which ends up on the highest power, down to the
    // first. The condition compares c + 1 so that the unsigned counter would still stop if the
    // table began at index 0.
    for (uint32_t c = EngineConstant_LogCoefficient9 + 7; c + 1 > EngineConstant_LogCoefficient9; --c)
        p = op2(IrOp_Add, op2(IrOp_Multiply, t, p), k(c));
    p = op2(IrOp_Add, op2(IrOp_Multiply, t, p), k(EngineConstant_One));
    // For x = 8, t is 0.5 and this term approximates ln 0.5 = -0.693; adding 4 * 0.693 gives
    // 2.079, which is ln 8.
    const uint32_t logMantissa = op2(IrOp_Multiply, p, emitNegate(t));
    const uint32_t sum = op2(IrOp_Add, logMantissa, op2(IrOp_Multiply, exponent, k(EngineConstant_Ln2)));
    return op2(IrOp_And, sum, positive);
}

uint32_t GraphCompiler::emitLog2(uint32_t x) {
    if (native(IrOp_Log2)) return op1(IrOp_Log2, x);
    return op2(IrOp_Divide, emitLog(x), k(EngineConstant_Ln2));
}

// e^x = 2^n e^r with n = floor(x log2 e) and r reduced by ln 2 in two
// parts; 0 below the smallest exponent, infinity above the largest.
uint32_t GraphCompiler::emitExp(uint32_t x, uint32_t valueClass) {
    // Rounding down keeps r between 0 and about ln 2, the range the polynomial has to cover. For x
    // = 1, n = floor(1.443) = 1 and r = 0.307.
    const uint32_t n = emitFloor(op2(IrOp_Multiply, x, k(EngineConstant_Log2E)));
    // The larger part of n ln 2 is subtracted first and the small remainder after it. Merging the
    // two into one product would lose low bits of r when n is large.
    const uint32_t r = op2(IrOp_Subtract, op2(IrOp_Subtract, x, op2(IrOp_Multiply, n, k(EngineConstant_Ln2High))),
                           op2(IrOp_Multiply, n, k(EngineConstant_Ln2Low)));
    uint32_t q = k(EngineConstant_ExpCoefficient1 + 5);
    for (uint32_t c = EngineConstant_ExpCoefficient1 + 4; c + 1 > EngineConstant_ExpCoefficient1; --c)
        q = op2(IrOp_Add, op2(IrOp_Multiply, r, q), k(c));
    // The last two steps supply the linear and constant terms of the series for e^r, both 1; the
    // table holds the terms from r squared upwards.
    q = op2(IrOp_Add, op2(IrOp_Multiply, r, q), k(EngineConstant_One));
    q = op2(IrOp_Add, op2(IrOp_Multiply, r, q), k(EngineConstant_One));
    // Builds 2^n by writing n + 127 into the exponent field. For x = 1 that is 128 << 23, the bits
    // of 2.0, and 2 * e^0.307 = 2.718.
    const uint32_t biased = op2(IrOp_Add, n, k(EngineConstant_127));
    uint32_t scale = op1(IrOp_ShiftLeft, op1(IrOp_FloatToInt, biased), lanes_, kExponentShift);
    // GLSL values are typed, so the integer pattern must be reinterpreted as a float before the
    // multiplication; a conversion would change the bits.
    if (backend_ == BackendKind::Glsl) scale = op1(IrOp_UintBitsToFloat, scale, lanes_, 0, IrValueClass_Float);
    uint32_t value = op2(IrOp_Multiply, scale, q);
    // A biased exponent of 0 or less does not describe a normal power of two, so the product is
    // replaced by zero. x = -88 gives n = -127 and biased 0, hence 0.
    value = emitSelect(op2(IrOp_Less, zeroValue(), biased), value, zeroValue(), valueClass);
    // n = 128 would fill the exponent field with 255, which is not a finite number. x = 89 gives n
    // = 128 and so infinity.
    return emitSelect(op2(IrOp_Less, k(EngineConstant_127), n), k(EngineConstant_Infinity), value, valueClass);
}

// 2^x from the exponent field of floor(x) and a polynomial of the
// fraction; x is clamped to [-126, 126].
uint32_t GraphCompiler::emitExp2(uint32_t x) {
    if (native(IrOp_Exp2)) return op1(IrOp_Exp2, x);
    // The clamp keeps the biased exponent between 1 and 253, so the scale built below is a normal
    // float and needs no selects like those in emitExp.
    const uint32_t clamped =
        op2(IrOp_Min, op2(IrOp_Max, x, emitNegate(k(EngineConstant_126))), k(EngineConstant_126));
    const uint32_t whole = emitFloor(clamped);
    const uint32_t fraction = op2(IrOp_Subtract, clamped, whole);
    const uint32_t exponent = op1(IrOp_ShiftLeft, op1(IrOp_FloatToInt, whole), lanes_, kExponentShift);
    // Adding the bits of 1.0 as an integer adds the bias of 127 to the shifted exponent, and the
    // AND with infinity's bits keeps only the exponent field. For x = -1.5, floor is -2, the field
    // becomes 125, and the scale is 0.25.
    const uint32_t scale = op2(IrOp_And, k(EngineConstant_Infinity), op2(IrOp_IntAdd, exponent, k(EngineConstant_One)),
                               lanes_, IrValueClass_Boolean);
    // 2^fraction is e^(fraction ln 2), so the polynomial is the series for e^y. For x = -1.5 the
    // fraction is 0.5, and 0.25 * 1.414 = 0.354.
    const uint32_t y = op2(IrOp_Multiply, fraction, k(EngineConstant_Ln2));
    uint32_t q = k(EngineConstant_Exp2Coefficient5 + 4);
    for (uint32_t c = EngineConstant_Exp2Coefficient5 + 3; c + 1 > EngineConstant_Exp2Coefficient5; --c)
        q = op2(IrOp_Add, op2(IrOp_Multiply, y, q), k(c));
    q = op2(IrOp_Add, op2(IrOp_Multiply, y, q), k(EngineConstant_Half));
    q = op2(IrOp_Add, op2(IrOp_Multiply, y, q), k(EngineConstant_One));
    q = op2(IrOp_Add, op2(IrOp_Multiply, y, q), k(EngineConstant_One));
    return op2(IrOp_Multiply, scale, q);
}

// |a|^b as e^(b ln |a|); a negative base gives -|a|^b for odd integral b,
// |a|^b for even integral b and 0 otherwise. A zero base gives 0 for
// b > 0, infinity for b < 0 and 1 for b = 0, whatever the logarithm
// returns for zero.
uint32_t GraphCompiler::emitPow(uint32_t a, uint32_t b, uint32_t valueClass) {
    const uint32_t magnitude = emitAbs(a);
    uint32_t power = emitExp(op2(IrOp_Multiply, emitLog(magnitude), b), valueClass);
    // A base differs from its magnitude only when it is negative; -0 compares equal to 0 and is
    // left to the zero-base case.
    const uint32_t negative = op2(IrOp_NotEqual, a, magnitude);
    const uint32_t whole = op1(IrOp_FloatToInt, b);
    const uint32_t integral = op2(IrOp_Equal, b, op1(IrOp_IntToFloat, whole));
    // b is odd when twice the truncated half does not give it back: 3 gives 1 + 1 = 2, and -3
    // gives -1 + -1 = -2, both odd, while 4 gives 2 + 2 = 4. This means something only together
    // with the integral test, since 3.5 also looks odd.
    const uint32_t half = op1(IrOp_FloatToInt, op2(IrOp_Divide, b, k(EngineConstant_Two)));
    const uint32_t odd = emitNot(op2(IrOp_IntEqual, whole, op2(IrOp_IntAdd, half, half)));
    const uint32_t negated = op2(IrOp_And, negative, op2(IrOp_And, integral, odd, lanes_, IrValueClass_Boolean), lanes_,
                                 IrValueClass_Boolean);
    power = emitSelect(negated, emitNegate(power), power, valueClass);
    const uint32_t undefined = op2(IrOp_And, negative, emitNot(integral), lanes_, IrValueClass_Boolean);
    power = emitSelect(undefined, zeroValue(), power, valueClass);
    // Selected last so that it overrides the steps above. The expanded logarithm returns 0 for 0,
    // which would make 0^2 come out as e^0 = 1 without this.
    const uint32_t zeroBase = op2(IrOp_Equal, magnitude, zeroValue());
    const uint32_t ofZero = emitSelect(op2(IrOp_Less, zeroValue(), b), zeroValue(),
                                       emitSelect(op2(IrOp_Less, b, zeroValue()), k(EngineConstant_Infinity),
                                                  k(EngineConstant_One), valueClass),
                                       valueClass);
    return emitSelect(zeroBase, ofZero, power, valueClass);
}

namespace {

// The class a shader record lists for a variable, whatever the backend's
// instructions carry: integers are computed as floats on the GPU.
uint32_t shaderValueClassCode(uint32_t valueType) {
    return valueClassCode(valueClassOf(valueType) == kValueClassBoolean ? IrValueClass_Boolean : IrValueClass_Float);
}

} // namespace

// Only GLSL instructions carry a value class; the other backends get 0, so the flags stay empty.
// Integers are classed as floats.
uint32_t GraphCompiler::resultValueClass(uint32_t valueType) const {
    if (backend_ != BackendKind::Glsl) return 0;
    return valueClassOf(valueType) == kValueClassBoolean ? IrValueClass_Boolean : IrValueClass_Float;
}

// True where every IfElse branch around the record is taken; the mask of
// an enclosing branch is computed once per IfElse group.
uint32_t GraphCompiler::branchConditionMask(NodeCompileRecord& record) {
    NodeCompileRecord& scope = *record.scope;
    const uint32_t condition = input(scope, 0);
    const bool elseBranch = (record.flags & LaneFlag_ElseBranch) != 0;
    if (scope.scope == nullptr) return elseBranch ? emitNot(condition) : condition;
    NodeRecordGroup& group = *scope.group;
    if (group.cachedValue0 == kNoValue) group.cachedValue0 = branchConditionMask(scope);
    const uint32_t outer = group.cachedValue0;
    return elseBranch ? emitAndNotMask(condition, outer)
                      : op2(IrOp_And, condition, outer, lanes_, IrValueClass_Boolean);
}

// Tells whether branchConditionMask can find the condition of each enclosing IfElse already
// compiled. A condition input without a source lane has nothing to wait for and counts as ready.
bool GraphCompiler::branchConditionReady(const NodeCompileRecord& record) const {
    for (const NodeCompileRecord* s = record.scope; s != nullptr; s = s->scope) {
        const NodeCompileRecord* condition = s->inputSource(0);
        if (condition != nullptr && condition->value == kNoValue) return false;
    }
    return true;
}

uint32_t GraphCompiler::variableOf(const FunctionNode& node, uint32_t lane, uint32_t kind, VariableAccess access) {
    const uint32_t id = node.identifier();
    switch (kind) {
    case SlotKind_Global:
        // Global identifiers are moved up past the internal slots so that the two do not collide.
        return id + internalSlotCount_;
    case SlotKind_Local:
        // Locals are mapped one component at a time. Subtracting the lane cancels the component
        // that makeSlot carries: if component 2 maps to slot 9, this returns 7, and 7 + 2 is 9
        // again when the slot is used.
        return context_.localSlot(access, id + lane) - lane;
    default:
        return id;
    }
}

uint32_t GraphCompiler::emitGetVariable(const FunctionNode& node, NodeCompileRecord& record, uint32_t kind) {
    info_.featureFlags |= FeatureFlag_ValueBlock;
    const NodeRecordGroup& group = *record.group;
    const uint32_t lane = record.lane();
    // The lanes of a vector variable node forward its hidden group's.
    if (group.laneCount > 1 && group.cachedValue0 != 0) return input(record, lane);
    const uint32_t variable = variableOf(node, lane, kind, VariableAccess_Read);
    const uint32_t valueClass = resultValueClass(node.valueType);
    if (gpuBackend())
        state_.resources.markSlot(kind, variable, group.laneCount, shaderValueClassCode(node.valueType), SlotUsage_Read);
    return loadSlotKind(kind, makeSlot(variable, lane), valueClass);
}

uint32_t GraphCompiler::emitSetVariable(const FunctionNode& node, NodeCompileRecord& record, uint32_t kind) {
    info_.featureFlags |= FeatureFlag_ValueBlock;
    const NodeRecordGroup& group = *record.group;
    const uint32_t lane = record.lane();
    // As in emitGetVariable, a vector node with a hidden group only passes on that lane's input;
    // no store is emitted here.
    if (group.laneCount > 1 && group.cachedValue0 != 0) return input(record, lane);
    const uint32_t variable = variableOf(node, lane, kind, VariableAccess_Write);
    const uint32_t slot = makeSlot(variable, lane);
    const uint32_t valueClass = resultValueClass(node.valueType);
    uint32_t value = input(record, 0);
    // Inside a branch the store keeps the old value where the branch is not taken.
    if (record.scope != nullptr)
        value = emitSelect(branchConditionMask(record), value, loadSlotKind(kind, slot, valueClass), valueClass);
    if (gpuBackend())
        state_.resources.markSlot(kind, variable, group.laneCount, shaderValueClassCode(node.valueType),
                                  SlotUsage_Written);
    // The node's own value is what was stored, so after a masked store its users see the old value
    // where the branch was not taken.
    return storeSlotKind(kind, value, slot);
}

uint32_t GraphCompiler::loadSlotKind(uint32_t kind, uint32_t slot, uint32_t flags) {
    // Variable plus component is the flat slot number, which undoes the lane subtraction in
    // variableOf. Parameters are not tracked as slots.
    if (kind != SlotKind_Parameter) context_.noteSlotUse(SlotClass(kind), slotVariable(slot) + slotComponent(slot));
    return loadSlot(lanes_, slotKindClass(kind), slot, flags);
}

uint32_t GraphCompiler::storeSlotKind(uint32_t kind, uint32_t value, uint32_t slot) {
    if (kind != SlotKind_Parameter) context_.noteSlotUse(SlotClass(kind), slotVariable(slot) + slotComponent(slot));
    storeSlot(lanes_, slotKindClass(kind), value, slot);
    return value;
}

// The random state starts as the seed; per-pixel programs hash the pixel
// position into it so neighbouring pixels draw different numbers.
void GraphCompiler::seedRandomState(uint32_t variable) {
    info_.featureFlags |= FeatureFlag_Seed | FeatureFlag_ValueBlock;
    if (gpuBackend()) {
        state_.resources.markSlot(SlotKind_Global, variable, 1, 2, SlotUsage_Written);
        state_.resources.markSlot(SlotKind_Global, variable, 1, 2, SlotUsage_Read);
    }
    uint32_t state = loadSlot(lanes_, IrOperandClass_Seed, 0, IrFlag_MemoryOperand | IrValueClass_Integer);
    if (state_.resultMode == 1) {
        info_.featureFlags |= FeatureFlag_ValueBlock;
        // One round of the well-known one-at-a-time hash, fed whole words instead of bytes: h += h
        // << 10, then h ^= h >> 6. h = 1 becomes 1025, and 1025 ^ 16 = 1041.
        auto mix = [&](uint32_t h) {
            const uint32_t h2 = op2(IrOp_IntAdd, h, op1(IrOp_ShiftLeft, h, lanes_, 10));
            return op2(IrOp_Xor, h2, op1(IrOp_ShiftRightLogical, h2, lanes_, 6));
        };
        auto pixel = [&](uint32_t component) {
            uint32_t word = loadSlot(lanes_, IrOperandClass_Parameter,
                                     makeSlot(native::DynamicValueWord_PixelX, component), IrFlag_MemoryOperand);
            // Parameter words load as floats in GLSL, so the pixel word's bits are taken unchanged
            // to match the integer arithmetic of the hash.
            if (backend_ == BackendKind::Glsl) word = op1(IrOp_FloatBitsToUint, word, lanes_, 0, IrValueClass_Integer);
            return word;
        };
        state = mix(state);
        // Each coordinate gets its own round, so the order matters and pixels (x, y) and (y, x)
        // hash differently. The shifts by 3, 11 and 15 after them are the hash's closing steps.
        state = mix(op2(IrOp_IntAdd, state, pixel(0)));
        state = mix(op2(IrOp_IntAdd, state, pixel(1)));
        const uint32_t t = op2(IrOp_IntAdd, state, op1(IrOp_ShiftLeft, state, lanes_, 3));
        state = op2(IrOp_Xor, t, op1(IrOp_ShiftRightLogical, t, lanes_, 11));
        state = op2(IrOp_IntAdd, state, op1(IrOp_ShiftLeft, state, lanes_, 15));
    }
    storeSlotKind(SlotKind_Global, state, makeSlot(variable, 0));
}

// Integers are converted to float unless the state keeps them native. For booleans outside GLSL
// the word is compared with zero twice: 1 gives 0, then all ones; 0 gives all ones, then 0.
uint32_t GraphCompiler::emitInputFetch(const FunctionNode& node, uint32_t component) {
    const uint32_t assemblyUid = node.type == FunctionNodeType_GetParameter ? kParameterZeroInputUid : node.payload[0];
    const uint32_t uid = context_.translateInputUid(assemblyUid);
    // A known constant returns before the read is noted, so such an input appears neither among
    // the inputs read nor in the shader's resources.
    if (const auto constant = context_.constantInput(uid)) return nodeConstant((*constant)[component], node.valueType, lanes_);
    context_.noteInputRead(uid);
    const uint32_t valueClass = valueClassOf(node.valueType);
    // Runs for each component fetched, so one input can be appended several times; the entry
    // describes the whole input, not the component.
    if (gpuBackend())
        state_.resources.inputs.push_back(
            {uid, uint16_t(valueTypeComponents(node.valueType)), uint16_t(valueClassCode(valueClass))});
    const uint32_t value = loadSlot(lanes_, IrOperandClass_Input, uid,
                                    component << kIrInputComponentShift | valueClass | IrFlag_MemoryOperand);
    info_.featureFlags |= FeatureFlag_ValueBlock;
    if (valueClass == kValueClassInteger) return state_.integersNative ? value : op1(IrOp_IntToFloat, value);
    // Any non-zero boolean word becomes a full mask.
    if (valueClass == kValueClassBoolean && backend_ != BackendKind::Glsl)
        return op2(IrOp_IntEqual, op2(IrOp_IntEqual, value, zeroValue()), zeroValue());
    return value;
}

} // namespace korvalith::linker::dyncl
