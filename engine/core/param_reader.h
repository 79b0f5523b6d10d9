// The operations every node parameter decoder is built from: a cursor over
// one node record that never leaves the binary, the reads of parameters by
// ValueMode and ComputedFlag, and the common decoding of the node's size and
// region. Internal to the decoders.
#pragma once

#include "engine/core/node_params.h"

#include <cstdint>
#include <type_traits>

namespace korvalith::engine {

// Sequential reads of a node record inside the binary, bound to the state
// that runs the record's functions. A read that would leave the binary, and
// any reference to something outside it, sets the sticky failure flag and
// yields zero.
class ParamCursor {
public:
    ParamCursor(NativeStateBlock& state, uint64_t recordOffset)
        : state_(state), cursor_(state.view.bytes(), recordOffset) {}

    NativeStateBlock& state() { return state_; }
    bool failed() const { return failed_ || cursor_.failed(); }
    void fail() { failed_ = true; }

    // The record's fixed part; the cursor continues after it.
    template <typename Record>
    bool readFixed(Record& record) {
        static_assert(std::is_trivially_copyable_v<Record>);
        return cursor_.next(record);
    }
    template <typename T>
    T next() {
        T value{};
        cursor_.next(value);
        return value;
    }
    uint32_t u32() { return next<uint32_t>(); }
    uint16_t u16() { return next<uint16_t>(); }
    int16_t i16() { return next<int16_t>(); }
    float f32() { return next<float>(); }
    void skip(uint64_t bytes);
    // The address of the next length bytes, which the cursor steps over.
    const uint8_t* take(uint64_t length);

    // Checked references: a node index below the node count; the address of
    // length bytes at a binary offset; a value-slot pair inside the value block.
    uint64_t nodeIndex(uint32_t node);
    const uint8_t* binaryBytes(uint64_t offset, uint64_t length);
    uint64_t valueSlot(uint32_t slot); // the slot itself, once its pair is known to be in the block
    uint64_t slotPair(uint32_t slot); // the pair's 64-bit value
    // The pointer a host pushed into an input slot of one of the given kinds
    // (a mask of 1 << SlotKind); 0 for a slot that holds no such pointer,
    // and failure for a slot outside the value block.
    uint64_t hostPointer(uint32_t slot, uint32_t kinds);

    // Reads a u32 function offset and runs it; the result slots, or null
    // (and failure) when the offset lies outside the native code.
    const float* runFunction();
    const float* runFunction(uint32_t functionOffset);

private:
    NativeStateBlock& state_;
    ByteCursor cursor_;
    bool failed_ = false;
};

// Defaults shared by several kinds.
inline constexpr float kZeroVector[4] = {0.0f, 0.0f, 0.0f, 0.0f};
inline constexpr float kOpaqueBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};
inline constexpr float kIdentityMatrix[4] = {1.0f, 0.0f, 0.0f, 1.0f};

// ValueMode 1: one inline f32; 2: result slot 0 of the function; 0 and 3:
// the default.
float readScalarParam(ParamCursor& cursor, uint32_t mode, float fallback);
// ValueMode 1: count inline f32; 2: result slots 0 to count - 1; 0 and 3:
// the defaults.
void readVectorParam(ParamCursor& cursor, uint32_t mode, uint32_t count, const float* defaults, float* out);
// ValueMode 3: four bytes / 255; otherwise as readVectorParam with four.
void readColorParam(ParamCursor& cursor, uint32_t mode, const float* defaults, float* out);
// Two f32 with defaults 1, 1.
void readAxisScale(ParamCursor& cursor, uint32_t mode, float* axisScale);
// A scalar copied into all four components.
void readScalarToColor(ParamCursor& cursor, uint32_t mode, float fallback, float* out);
// ComputedFlag: code 2 runs the function and yields 1 when result slot 0,
// read as a u32, is nonzero; any other code is the value itself.
uint32_t readComputedFlag(ParamCursor& cursor, uint32_t code);

// Adds 0.5 and truncates; values below 0 (and NaN) give 0, values whose
// rounding exceeds max give max.
uint32_t roundClamped(float value, uint32_t max);

// Runs the size function: result slots 0 and 1 are the log2 width and
// height, each rounded and limited to 0..15. False when the offset lies
// outside the native code.
bool computeNodeSize(NativeStateBlock& state, uint32_t functionOffset, NodeParams& params);

// The common tail of every decoder's fixed part: the size function when
// sizeComputed, the region when the params have FormatFlag_WithRegion,
// clamping to the state's maximum node size, and the node's size into value
// block words 1-4 for functions run after this point.
void decodeNodeSize(ParamCursor& cursor, bool sizeComputed, NodeParams& params);

// The common head of a record with the kind's header fields: kind, size,
// channel mode, bitDepth, kindBits (placed from formatFlags bit 4 on) and
// withRegion, where the record type declares them.
template <typename Record>
void decodeRecordHead(const Record& record, NodeParams& params) {
    decodeNodeHeader(record.header, params);
    params.formatFlags |= static_cast<uint16_t>(Record::bitDepth.get(record));
    if constexpr (requires { Record::kindBits; }) {
        params.formatFlags |= static_cast<uint16_t>(Record::kindBits.get(record) << FormatFlag_KindBitsShift);
    }
    if constexpr (requires { Record::withRegion; }) {
        if (Record::withRegion.get(record) != 0) params.formatFlags |= FormatFlag_WithRegion;
    }
}

// Reads the record's fixed part and common head, then lets body read the
// kind's fields and items; false when any read failed.
template <typename Record, typename Body>
bool decodeRecord(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params, Body body) {
    ParamCursor cursor(state, recordOffset);
    Record record;
    if (!cursor.readFixed(record)) return false;
    decodeRecordHead(record, params);
    body(cursor, record);
    return !cursor.failed();
}

} // namespace korvalith::engine
