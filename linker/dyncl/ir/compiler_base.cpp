/*
 * Builds one function's instruction list, in which a value is named by the index of the
 * instruction that makes it. Every append goes through emitInstruction, which also threads the
 * uses of each source into a chain. Constants are looked up among the engine constants first, then
 * among the pool entries this function made, and only then added to the pool. reset and
 * enterConstantScope bound how far back such reuse may reach.
 */
#include "linker/dyncl/ir/compiler_base.h"

#include <algorithm>
#include <cstring>

namespace korvalith::linker::dyncl {

namespace {

constexpr uint32_t kMantissaBits = 0x7FFFFF;
constexpr uint32_t kFirstPowerExponent = 125; // 0.25
constexpr uint32_t kLastPowerExponent = 128; // 2.0
// 0.25 has exponent 125 and gives constant 3; 2.0 has exponent 128 and gives constant 6.
constexpr uint32_t kPowerConstantOffset = 122; // exponent 125 is engine constant 3

} // namespace

CompilerBase::CompilerBase(CompileState& state, FunctionContext& context, uint32_t lanes)
    : state_(state), context_(context), lanes_(lanes) {
    // Keeps the list parallel to the pool, so that the push_back in constantValue lands at the
    // index of its new entry.
    state_.constantInstructions.resize(state_.constants().size(), kNoValue);
    reset();
}

void CompilerBase::reset() {
    std::fill(std::begin(valueCache_), std::end(valueCache_), kNoValue);
    state_.laneInputs.clear();
    state_.worklist.clear();
    state_.instructions.clear();
    state_.textureUsage.clear();
    state_.resources.clear();
    // The pool outlives the function, but the loads recorded for older entries index an
    // instruction list that is now gone. Starting the search here keeps constantValue from
    // returning them.
    state_.firstConstantOfCompile = state_.constants().size();
    constantScopeStart_ = 0;
}

void CompilerBase::enterConstantScope() {
    std::fill(std::begin(valueCache_), std::end(valueCache_), kNoValue);
    // Stored relative to the function's first entry: if the function began at 10 and the pool now
    // holds 13, this is 3 and later searches begin at 13.
    constantScopeStart_ = uint32_t(state_.constants().size() - state_.firstConstantOfCompile);
}

// Sources must be kNoValue or indices of earlier instructions. The uses of a value form a forward
// list: if 5 and 9 read value 3, its firstUse is 5, instruction 5 has nextUse 9 in the matching
// operand, and lastUse is 9.
uint32_t CompilerBase::emitInstruction(uint32_t opcode, uint32_t lanes, uint32_t src0, uint32_t src1, uint32_t src2,
                                       uint32_t immediate, uint32_t flags) {
    std::vector<IrInstruction>& list = state_.instructions;
    const uint32_t n = uint32_t(list.size());
    list.push_back({opcode, lanes, {src0, src1, src2}, immediate, flags, kNoValue, kNoValue,
                    {kNoValue, kNoValue, kNoValue}, 0, {0, 0, 0}});
    for (uint32_t source : {src0, src1, src2}) {
        if (source == kNoValue) continue;
        IrInstruction& value = list[source];
        const uint32_t previous = value.lastUse;
        // Without this check, an instruction reading a value twice would be linked as its own next
        // reader.
        if (previous == n) continue; // read twice by this instruction: linked once
        if (previous == kNoValue) {
            value.firstUse = n;
        } else {
            IrInstruction& reader = list[previous];
            for (uint32_t j = 0; j < 3; ++j)
                if (reader.src[j] == source) reader.nextUse[j] = n;
        }
        value.lastUse = n;
    }
    return n;
}

uint32_t CompilerBase::zeroValue() {
    if (valueCache_[EngineConstant_Zero] == kNoValue)
        valueCache_[EngineConstant_Zero] = emitInstruction(IrOp_Zero, 4, kNoValue, kNoValue, kNoValue, 0, IrFlag_MemoryOperand);
    return valueCache_[EngineConstant_Zero];
}

uint32_t CompilerBase::allOnesValue() {
    if (valueCache_[EngineConstant_AllOnes] == kNoValue)
        valueCache_[EngineConstant_AllOnes] =
            emitInstruction(IrOp_AllOnes, 4, kNoValue, kNoValue, kNoValue, 0, IrFlag_MemoryOperand);
    return valueCache_[EngineConstant_AllOnes];
}

uint32_t CompilerBase::loadSlot(uint32_t lanes, uint32_t operandClass, uint32_t immediate, uint32_t extraFlags) {
    return emitInstruction(IrOp_Load, lanes, kNoValue, kNoValue, kNoValue, immediate, operandClass | extraFlags);
}

uint32_t CompilerBase::loadEngineConstant(uint32_t k, uint32_t lanes) {
    uint32_t& cached = valueCache_[k];
    if (cached != kNoValue) {
        IrInstruction& load = state_.instructions[cached];
        // Widening the existing load in place keeps its index, so earlier readers are unaffected.
        // `k` must be below kEngineConstantCacheSize, as nothing checks it.
        load.lanes = std::max(load.lanes, lanes);
        return cached;
    }
    cached = loadSlot(lanes, IrOperandClass_EngineConstant, k, IrFlag_MemoryOperand);
    return cached;
}

uint32_t CompilerBase::storeSlot(uint32_t lanes, uint32_t operandClass, uint32_t value, uint32_t immediate) {
    return emitInstruction(IrOp_Store, lanes, value, kNoValue, kNoValue, immediate, operandClass);
}

// `lanes` must be 1 to 4; only that many words of `value` are read.
uint32_t CompilerBase::constantValue(const uint32_t value[4], uint32_t lanes) {
    const bool uniform = std::all_of(value, value + lanes, [&](uint32_t word) { return word == value[0]; });
    if (lanes == 1 || uniform) {
        const uint32_t x = value[0];
        if (x == 0) return loadEngineConstant(EngineConstant_Zero, lanes);
        // The shift keeps the sign bit above the exponent, so negative values fall outside the
        // range: 1.0 gives 127 and constant 5, while -1.0 gives 383. Negative zero gives 256 and
        // goes to the pool.
        const uint32_t exponent = x >> 23;
        if ((x & kMantissaBits) == 0 && exponent >= kFirstPowerExponent && exponent <= kLastPowerExponent)
            return loadEngineConstant(exponent - kPowerConstantOffset, lanes);
    }
    std::vector<ConstantEntry>& constants = state_.constants();
    // Inside a loop nothing is searched, so each request that reaches this point adds its own
    // entry.
    if (loopDepth_ == 0) {
        for (size_t i = state_.firstConstantOfCompile + constantScopeStart_; i < constants.size(); ++i) {
            ConstantEntry& entry = constants[i];
            if (!std::equal(value, value + lanes, entry.value)) continue;
            entry.maxLanes = std::max(entry.maxLanes, lanes);
            entry.lanes = std::max(entry.lanes, lanes);
            const uint32_t load = state_.constantInstructions[i];
            // The earlier load now has to deliver the widest form any caller asked for.
            state_.instructions[load].lanes = entry.maxLanes;
            return load;
        }
    }
    ConstantEntry entry{};
    // Repeating the words fills all four lanes, so a two-lane (a, b) is kept as (a, b, a, b) and
    // can later serve a four-lane request for exactly that.
    for (uint32_t i = 0; i < 4; ++i) entry.value[i] = value[i % lanes];
    entry.maxLanes = lanes;
    entry.lanes = lanes;
    const uint32_t index = uint32_t(constants.size());
    constants.push_back(entry);
    const uint32_t load = loadSlot(lanes, IrOperandClass_BinaryConstant, index, IrFlag_MemoryOperand);
    state_.constantInstructions.push_back(load);
    info_.featureFlags |= FeatureFlag_BinaryConstants;
    return load;
}

uint32_t CompilerBase::nodeConstant(uint32_t word, uint32_t valueType, uint32_t lanes) {
    uint32_t x = word;
    if (valueType <= FunctionValueType_Boolean) {
        // Booleans become full lane masks, whatever nonzero word they came from.
        x = word != 0 ? 0xFFFFFFFF : 0;
    } else if (valueClassOf(valueType) == kValueClassInteger && !state_.integersNative) {
        // Integers are computed as floats here, so the word 2 becomes the bits of 2.0 and then
        // engine constant 6. Magnitudes above 2^24 may be rounded.
        const float converted = float(int32_t(word));
        std::memcpy(&x, &converted, 4);
    }
    const uint32_t value[4] = {x, x, x, x};
    return constantValue(value, lanes);
}

} // namespace korvalith::linker::dyncl
