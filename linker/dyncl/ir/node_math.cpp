// The transcendental lowerings the CPU backends compute with polynomials:
// sine and cosine from one core over a quarter period (also as a cosine,
// sine pair in two lanes), tangent, atan2, polar to cartesian; and the
// random number generator.
#include "linker/dyncl/ir/graph_compiler.h"

namespace korvalith::linker::dyncl {

namespace {

// The three phases index kPhaseConstants in sinCosCore, so both lists must keep the same order.
constexpr uint32_t kPhaseCosine = 0;
constexpr uint32_t kPhaseSine = 1;
constexpr uint32_t kPhasePair = 2; // (cos x, sin x) from (x, x)

// Swizzle selectors.
constexpr uint32_t kLane0 = 0x00;
// A selector holds two bits per result lane, lowest lane first; 0x55 is 1 in all four fields.
constexpr uint32_t kLane1 = 0x55;
constexpr uint32_t kPairs01 = 0x50; // (0, 0, 1, 1)
constexpr uint32_t kPairs23 = 0xFA; // (2, 2, 3, 3)

} // namespace

// sin(2 pi w) on w in [-0.25, 0.25], where w is x / (2 pi) shifted by the
// phase and folded into a triangle wave.
uint32_t GraphCompiler::sinCosCore(uint32_t phase, uint32_t x, uint32_t lanes) {
    // Sine adds a quarter period and cosine a half. For sine at x = pi / 2 the sum is 0.25 + 0.25
    // = 0.5, the triangle stays 0.5, w is 0.25 and the result is 1. Cosine at x = 0 also starts
    // from 0.5 and gives 1. In the pair phase the added constant alternates between lanes, so one
    // run yields both.
    auto c = [&](uint32_t constant) { return loadEngineConstant(constant, lanes); };
    auto mul = [&](uint32_t a, uint32_t b) { return op2(IrOp_Multiply, a, b, lanes); };
    static constexpr uint32_t kPhaseConstants[3] = {EngineConstant_Half, EngineConstant_Quarter,
                                                    EngineConstant_HalfQuarterPairs};
    const uint32_t periods = op2(IrOp_Add, mul(x, c(EngineConstant_InverseTwoPi)), c(kPhaseConstants[phase]), lanes);
    // The sign can be dropped because the folded wave is the same for p and -p. It also has to go
    // before the truncation below, so that the fraction lies in [0, 1). On SSE the two shifts push
    // the sign bit out and bring back a zero.
    const uint32_t magnitude =
        backend_ == BackendKind::Sse
            ? op1(IrOp_ShiftRightLogical, op1(IrOp_ShiftLeft, periods, lanes, 1), lanes, 1)
            : op1(IrOp_Abs, periods, lanes);
    const uint32_t fraction = op2(IrOp_Subtract, magnitude, emitTrunc(magnitude, lanes), lanes);
    // Folds the second half of the period onto the first: 0.75 becomes 0.25, and the result stays
    // within 0 to 0.5. Subtracting a quarter then gives the range the polynomial needs.
    const uint32_t triangle =
        op2(IrOp_Min, fraction, op2(IrOp_Subtract, c(EngineConstant_One), fraction, lanes), lanes);
    const uint32_t w = op2(IrOp_Subtract, triangle, c(EngineConstant_Quarter), lanes);
    const uint32_t w2 = mul(w, w);
    const uint32_t w3 = mul(w2, w);
    const uint32_t w5 = mul(w3, w2);
    const uint32_t w7 = mul(w5, w2);
    // Only odd powers appear, so the result is odd in w like the sine itself. The alternating
    // signs of the series come from the Subtract and Add steps.
    uint32_t result = op2(IrOp_Subtract, mul(w, c(EngineConstant_TwoPi)), mul(w3, c(EngineConstant_SinCube)), lanes);
    result = op2(IrOp_Add, result, mul(w5, c(EngineConstant_SinFifth)), lanes);
    return op2(IrOp_Subtract, result, mul(w7, c(EngineConstant_SinSeventh)), lanes);
}

uint32_t GraphCompiler::emitSin(uint32_t x) {
    if (native(IrOp_Sin)) return op1(IrOp_Sin, x);
    return sinCosCore(kPhaseSine, x, lanes_);
}

uint32_t GraphCompiler::emitCos(uint32_t x) {
    if (native(IrOp_Cos)) return op1(IrOp_Cos, x);
    return sinCosCore(kPhaseCosine, x, lanes_);
}

uint32_t GraphCompiler::emitTan(uint32_t x) {
    // Native sine is taken to imply native cosine; only the former is checked.
    if (native(IrOp_Sin)) return op2(IrOp_Divide, op1(IrOp_Sin, x), op1(IrOp_Cos, x));
    if (lanes_ == 1) {
        // Both lanes get x, so the pair is (cos x, sin x). Moving lane 1 down puts the sine above
        // the cosine in lane 0, where the division takes place.
        const uint32_t pair = sinCosCore(kPhasePair, op1(IrOp_Swizzle, x, 2, kLane0), 2);
        return op2(IrOp_Divide, op1(IrOp_Swizzle, pair, 1, kLane1), pair, 1);
    }
    // Each half holds cosine and sine for two inputs, low as (cos x0, sin x0, cos x1, sin x1). The
    // odd lanes of both halves are then the four sines and the even lanes the four cosines, back
    // in input order.
    const uint32_t low = sinCosCore(kPhasePair, op1(IrOp_Swizzle, x, 4, kPairs01), 4);
    const uint32_t high = sinCosCore(kPhasePair, op1(IrOp_Swizzle, x, 4, kPairs23), 4);
    return op2(IrOp_Divide, op2(IrOp_OddLanes, low, high), op2(IrOp_EvenLanes, low, high));
}

// atan2(y, x) over the whole plane: the ratio of the smaller to the larger
// coordinate through a polynomial, plus the quadrant's offset.
uint32_t GraphCompiler::emitAtan2Polynomial(uint32_t x, uint32_t y) {
    const uint32_t sign = k(EngineConstant_SignMask);
    const uint32_t halfPi = k(EngineConstant_HalfPi);
    // From here on this mask takes the place of a branch: it is set in lanes where |y| exceeds
    // |x|, and there the ratio is inverted to keep its size at most 1.
    const uint32_t steep = op2(IrOp_Less, emitAbs(x), emitAbs(y));
    // Gives pi / 2 in steep lanes and pi in the others. The next two steps copy the sign of y onto
    // it and clear it where x is positive and the lane is not steep, since the ratio's angle needs
    // no offset there.
    uint32_t offset = op2(IrOp_Add, emitAndNotMask(steep, halfPi), halfPi);
    offset = op2(IrOp_Or, offset, op2(IrOp_And, sign, y));
    offset = op2(IrOp_And, offset, op2(IrOp_Or, op1(IrOp_ShiftRightArithmetic, x, lanes_, 31), steep));
    // Swaps the coordinates without a branch: steep lanes divide x by -y, the others y by x. For x
    // = 1 and y = 2, d is -1, the denominator -2 and the numerator 1, so t is -0.5. Its
    // arctangent, about -0.464, plus pi / 2 gives 1.107, the angle of (1, 2).
    const uint32_t d = op2(IrOp_And, op2(IrOp_Subtract, x, y), steep);
    const uint32_t denominator =
        op2(IrOp_Xor, op2(IrOp_Subtract, x, d), op1(IrOp_ShiftLeft, steep, lanes_, 31));
    const uint32_t numerator = op2(IrOp_Add, y, d);
    const uint32_t t = op2(IrOp_Divide, numerator, denominator);
    // The polynomial has even powers as well, so it is evaluated on the magnitude only. The sign
    // is put back with an Or at the end, which needs the sign bit of p to be clear.
    const uint32_t tSign = op2(IrOp_And, sign, t);
    const uint32_t a = op2(IrOp_Xor, t, tSign);
    const uint32_t a2 = op2(IrOp_Multiply, a, a);
    uint32_t p = op2(IrOp_Add, op2(IrOp_Multiply, a, k(EngineConstant_Atan1)),
                     op2(IrOp_Multiply, a2, k(EngineConstant_Atan2)));
    p = op2(IrOp_Add, p, op2(IrOp_Multiply, op2(IrOp_Multiply, a, a2), k(EngineConstant_Atan3)));
    p = op2(IrOp_Add, p, op2(IrOp_Multiply, op2(IrOp_Multiply, a2, a2), k(EngineConstant_Atan4)));
    return op2(IrOp_Add, op2(IrOp_Or, p, tSign), offset);
}

// (r cos theta, r sin theta). On the CPU backends both lanes come from one
// cosine, sine pair when both are compiled.
uint32_t GraphCompiler::lowerPolarToCartesian(NodeCompileRecord& record) {
    // Both components read radius and angle from the first lane's record. The group's cached
    // values carry the shared result from lane 0 to lane 1, so lane 0 has to be compiled first for
    // the sharing to work; otherwise lane 1 computes its own sine.
    NodeRecordGroup& group = *record.group;
    NodeCompileRecord& first = group.lanes[0];
    const uint32_t radius = input(first, 0);
    const uint32_t angle = input(first, 1);
    if (record.lane() == 0) {
        const NodeCompileRecord& second = group.lanes[1];
        const bool bothCompiled = second.group != nullptr && (second.flags & LaneFlag_Compile) &&
                                  (first.flags & LaneFlag_Compile);
        if (group.cachedValue0 == kNoValue && bothCompiled && !native(IrOp_Sin)) {
            if (lanes_ == 1) {
                // With two result lanes the selector yields (angle, angle). The cached product is
                // (r cos, r sin) and is returned as it is, since lane 0 already holds the cosine
                // part; lane 1 of the node later moves the other part down.
                const uint32_t pair = sinCosCore(kPhasePair, op1(IrOp_Swizzle, angle, 2, kPairs01), 2);
                group.cachedValue0 = op2(IrOp_Multiply, pair, op1(IrOp_Swizzle, radius, 2, kPairs01), 2);
                return group.cachedValue0;
            }
            const uint32_t low = sinCosCore(kPhasePair, op1(IrOp_Swizzle, angle, 4, kPairs01), 4);
            const uint32_t high = sinCosCore(kPhasePair, op1(IrOp_Swizzle, angle, 4, kPairs23), 4);
            group.cachedValue0 = op2(IrOp_Multiply, low, op1(IrOp_Swizzle, radius, 4, kPairs01), 4);
            group.cachedValue1 = op2(IrOp_Multiply, high, op1(IrOp_Swizzle, radius, 4, kPairs23), 4);
            return op2(IrOp_EvenLanes, group.cachedValue0, group.cachedValue1);
        }
        return op2(IrOp_Multiply, emitCos(angle), radius);
    }
    if (group.cachedValue0 != kNoValue) {
        if (lanes_ == 1) return op1(IrOp_Swizzle, group.cachedValue0, lanes_, kLane1);
        return op2(IrOp_OddLanes, group.cachedValue0, group.cachedValue1);
    }
    return op2(IrOp_Multiply, emitSin(angle), radius);
}

// The state advances by one linear congruential step per draw (state *
// multiplier + increment, modulo 2^32); inside a branch only where the
// branch is taken. The draw is the state's high bits as a unit value.
uint32_t GraphCompiler::lowerRandom(NodeCompileRecord& record, uint32_t max) {
    // Each result mode has two neighbouring entries, the multiplier and then the increment: mode 1
    // uses 2 and 3.
    const uint32_t pair = 2 * state_.resultMode;
    const uint32_t integerLoad = IrValueClass_Integer | IrFlag_MemoryOperand;
    uint32_t multiplier = loadSlot(lanes_, IrOperandClass_RandomMultiplier, pair, integerLoad);
    uint32_t mask = kNoValue;
    if (record.scope != nullptr) {
        mask = branchConditionMask(record);
        // Adding all ones subtracts 1 modulo 2^32. The step then computes only the change of the
        // state, which can be masked and added back. With state 3, multiplier 5 and increment 1,
        // the change is 3 * 4 + 1 = 13: a taken lane reaches 16, the same as 3 * 5 + 1, and any
        // other lane keeps 3.
        multiplier = op2(IrOp_IntAdd, multiplier, allOnesValue());
    }
    const uint32_t slot = makeSlot(uint32_t(state_.randomStateVariable), 0);
    const uint32_t state = loadSlotKind(SlotKind_Global, slot, IrValueClass_Integer);
    uint32_t product;
    if (native(IrOp_IntMultiply)) {
        product = op2(IrOp_IntMultiply, state, multiplier);
    } else if (lanes_ == 4) {
        // Without a 32-bit multiply, the wide one forms 64-bit products from the even lanes only.
        // Interleaving each operand with itself brings lanes 0 and 1, then 2 and 3, into those
        // positions. Picking the even lanes of the results keeps the low 32 bits of each product,
        // which is the reduction modulo 2^32.
        const uint32_t low = op2(IrOp_MultiplyWide, op2(IrOp_InterleaveLow32, multiplier, multiplier),
                                 op2(IrOp_InterleaveLow32, state, state));
        const uint32_t high = op2(IrOp_MultiplyWide, op2(IrOp_InterleaveHigh32, multiplier, multiplier),
                                  op2(IrOp_InterleaveHigh32, state, state));
        product = op2(IrOp_EvenLanes, low, high);
    } else {
        product = op2(IrOp_MultiplyWide, state, multiplier);
    }
    uint32_t next = op2(IrOp_IntAdd, product, loadSlot(lanes_, IrOperandClass_RandomMultiplier, pair + 1, integerLoad));
    if (mask != kNoValue) {
        const uint32_t step = backend_ == BackendKind::Glsl ? emitSelect(mask, next, zeroValue(), IrValueClass_Integer)
                                                            : op2(IrOp_And, next, mask);
        next = op2(IrOp_IntAdd, state, step);
    }
    // Stored before the draw is derived, so the next draw continues from here; the value returned
    // comes from the new state.
    storeSlotKind(SlotKind_Global, next, slot);
    // Drops the top 8 bits of the state, so the draw uses bits 23 to 1 in the mantissa form and 23
    // to 0 in the other.
    const uint32_t shifted = op1(IrOp_ShiftLeft, next, lanes_, 8);
    uint32_t unit;
    if (state_.resultMode != 0) {
        // 23 random bits as the mantissa of a float in [1, 2), minus 1.
        const uint32_t one = k(EngineConstant_One);
        // The shift leaves the sign and exponent fields clear, so the Or with 1.0 only fills the
        // mantissa: 0x400000 gives 1.5 and, after the subtraction, 0.5.
        const uint32_t mantissa = op1(IrOp_ShiftRightLogical, shifted, lanes_, 9);
        uint32_t inOneToTwo;
        if (backend_ == BackendKind::Glsl) {
            // GLSL keeps integers and floats as separate types, so the bits must be converted
            // explicitly both ways.
            inOneToTwo = op1(IrOp_UintBitsToFloat,
                             op2(IrOp_Or, mantissa, op1(IrOp_FloatBitsToUint, one, lanes_, 0, IrValueClass_Integer)),
                             lanes_, 0, IrValueClass_Float);
        } else {
            inOneToTwo = op2(IrOp_Or, mantissa, one);
        }
        unit = op2(IrOp_Subtract, inOneToTwo, one);
    } else {
        // 24 random bits times 2^-24.
        unit = op2(IrOp_Multiply, op1(IrOp_IntToFloat, op1(IrOp_ShiftRightLogical, shifted, lanes_, 8)),
                   k(EngineConstant_Inverse2Pow24));
    }
    // The unit value is at least 0 and below 1 in both forms, so a draw of 0.5 with a maximum of
    // 10 returns 5.
    return op2(IrOp_Multiply, unit, max);
}

} // namespace korvalith::linker::dyncl
