/*
 * Decodes node parameters by walking a record front to back, where each mode decides how many
 * bytes are consumed, so reads must follow the record's field order. Failures are not returned at
 * each step: they stick in the cursor while the readers still hand back zeros, defaults or the
 * rejected value, and the caller checks failed() before trusting any of it. Computed values take a
 * function offset from the record and run it against the shared state block. The size decoding
 * also writes its result back into that block, which makes it order-dependent with respect to
 * later functions.
 */
#include "engine/core/param_reader.h"

#include <algorithm>
#include <bit>

namespace korvalith::engine {

using namespace korvalith::binary;

void ParamCursor::skip(uint64_t bytes) { cursor_.skip(bytes); }

const uint8_t* ParamCursor::take(uint64_t length) {
    const auto bytes = cursor_.take(length);
    return bytes ? bytes->data() : nullptr;
}

// An out-of-range index is still returned unchanged, so it must not be used until failed() has
// been checked.
uint64_t ParamCursor::nodeIndex(uint32_t node) {
    if (node >= state_.view.nodeCount) fail();
    return node;
}

const uint8_t* ParamCursor::binaryBytes(uint64_t offset, uint64_t length) {
    if (!state_.view.bytes().contains(offset, length)) {
        fail();
        return nullptr;
    }
    return state_.view.base + offset;
}

uint64_t ParamCursor::valueSlot(uint32_t slot) {
    if (!readValueSlotPair(state_, slot)) fail();
    return slot;
}

uint64_t ParamCursor::slotPair(uint32_t slot) {
    const auto value = readValueSlotPair(state_, slot);
    if (!value) fail();
    return value.value_or(0);
}

uint64_t ParamCursor::hostPointer(uint32_t slot, uint32_t kinds) {
    const uint64_t pair = slotPair(slot);
    // The failure check comes before the lookup because a slot outside the value block must not
    // index slotKinds.
    if (failed() || state_.slotKinds == nullptr) return 0;
    // With kinds 0b0100, a slot of kind 2 shifts down to 1 and yields its pair, while kind 1
    // shifts to 0b10 and yields 0.
    return (kinds >> state_.slotKinds[slot]) & 1 ? pair : 0;
}

const float* ParamCursor::runFunction() {
    const uint32_t offset = u32();
    // A failed read yields offset 0, which must not be run as if the record had named it.
    if (failed()) return nullptr;
    return runFunction(offset);
}

const float* ParamCursor::runFunction(uint32_t functionOffset) {
    const float* results = evalNativeFunction(state_, functionOffset);
    if (results == nullptr) fail();
    return results;
}

float readScalarParam(ParamCursor& cursor, uint32_t mode, float fallback) {
    if (mode == ValueMode_Inline) return cursor.f32();
    if (mode == ValueMode_Computed) {
        const float* results = cursor.runFunction();
        return results != nullptr ? results[0] : fallback;
    }
    return fallback;
}

void readVectorParam(ParamCursor& cursor, uint32_t mode, uint32_t count, const float* defaults, float* out) {
    if (mode == ValueMode_Inline) {
        for (uint32_t i = 0; i < count; ++i) out[i] = cursor.f32();
        return;
    }
    const float* results = mode == ValueMode_Computed ? cursor.runFunction() : nullptr;
    std::copy_n(results != nullptr ? results : defaults, count, out);
}

void readColorParam(ParamCursor& cursor, uint32_t mode, const float* defaults, float* out) {
    if (mode != ValueMode_Bytes) {
        readVectorParam(cursor, mode, 4, defaults, out);
        return;
    }
    const uint32_t bytes = cursor.u32();
    // The lowest byte is the first component: 0xFF000080 gives 128/255, 0, 0, 1.
    for (uint32_t i = 0; i < 4; ++i) out[i] = static_cast<float>((bytes >> (8 * i)) & 0xFF) / 255.0f;
}

void readAxisScale(ParamCursor& cursor, uint32_t mode, float* axisScale) {
    static constexpr float kUnitScale[2] = {1.0f, 1.0f};
    readVectorParam(cursor, mode, 2, kUnitScale, axisScale);
}

void readScalarToColor(ParamCursor& cursor, uint32_t mode, float fallback, float* out) {
    std::fill_n(out, 4, readScalarParam(cursor, mode, fallback));
}

uint32_t readComputedFlag(ParamCursor& cursor, uint32_t code) {
    if (code != kComputedFlag_Computed) return code;
    const float* results = cursor.runFunction();
    // The test is on raw bits, so -0.0f (0x80000000) counts as set.
    return results != nullptr && std::bit_cast<uint32_t>(results[0]) != 0 ? 1 : 0;
}

uint32_t roundClamped(float value, uint32_t max) {
    const float rounded = value + 0.5f;
    // The negated comparison also catches NaN, which fails every ordered comparison.
    if (!(rounded >= 0.0f)) return 0;
    // Keeps the cast below in range. With max 15, 15.4 becomes 15.9 and truncates to 15, while
    // 15.5 becomes 16 and returns here.
    if (rounded >= static_cast<float>(max) + 1.0f) return max;
    return static_cast<uint32_t>(rounded);
}

bool computeNodeSize(NativeStateBlock& state, uint32_t functionOffset, NodeParams& params) {
    const float* results = evalNativeFunction(state, functionOffset);
    if (results == nullptr) return false;
    params.sizeLog2 =
        makeSizeLog2(roundClamped(results[0], kMaxNodeSizeLog2), roundClamped(results[1], kMaxNodeSizeLog2));
    return true;
}

void decodeNodeSize(ParamCursor& cursor, bool sizeComputed, NodeParams& params) {
    NativeStateBlock& state = cursor.state();
    if (sizeComputed) {
        const uint32_t offset = cursor.u32();
        if (!cursor.failed() && !computeNodeSize(state, offset, params)) cursor.fail();
    }
    if ((params.formatFlags & 0xF000) != 0) {
        for (uint32_t& bound : params.region) bound = cursor.u16();
    }
    // The limits apply to sizes from the record head as well as computed ones.
    const uint32_t log2Width = std::min<uint32_t>(log2WidthOf(params), state.maxWidthLog2);
    const uint32_t log2Height = std::min<uint32_t>(log2HeightOf(params), state.maxHeightLog2);
    params.sizeLog2 = makeSizeLog2(log2Width, log2Height);
    uint32_t* words = state.call.valueBlock;
    if (words == nullptr) return;
    // Stored as float bits: a log2 width of 3 writes 8.0f here and 3.0f in the log2 word.
    words[native::DynamicValueWord_NodeWidth] = std::bit_cast<uint32_t>(static_cast<float>(1u << log2Width));
    words[native::DynamicValueWord_NodeHeight] = std::bit_cast<uint32_t>(static_cast<float>(1u << log2Height));
    words[native::DynamicValueWord_NodeLog2Width] = std::bit_cast<uint32_t>(static_cast<float>(log2Width));
    words[native::DynamicValueWord_NodeLog2Height] = std::bit_cast<uint32_t>(static_cast<float>(log2Height));
}

} // namespace korvalith::engine
