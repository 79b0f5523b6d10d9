// The engine's reader of an engine binary. A binary is opened once, when a
// render handle is created, into an EngineBinaryView: the positions and
// counts of its tables inside the caller's bytes, which the handle never
// copies and the host keeps alive and unchanged while the handle lives.
//
// Opening validates every table position, count and offset against the
// binary's size, so later readers (descriptor functions, the input index,
// node decoding, pieces, native code) can follow them without leaving the
// binary. All reads go through ByteReader: no table needs to be aligned.
#pragma once

#include "korvalith/byte_reader.h"
#include "korvalith/engine_api.h"
#include "korvalith/engine_binary.h"

#include <cstdint>
#include <optional>
#include <span>

namespace korvalith::engine {

struct EngineBinaryView {
    const uint8_t* base = nullptr; // byte 0 of the header word
    const uint8_t* end = nullptr; // one past the last byte

    uint8_t platformId = 0; // header word bits 10-14
    uint16_t formatVersion = 0;
    uint64_t outputCount = 0;
    uint64_t nodeCount = 0; // N1
    uint64_t nodeInputCount = 0; // N2
    uint64_t inputCount = 0;
    uint64_t pieceCount = 0;
    uint64_t valueSlotCount = 0; // 2^L

    // Byte offsets from base of the tables.
    uint64_t outputsOffset = 0; // first BinaryOutputRecord
    uint64_t nodeOffsetsOffset = 0; // first node record offset, after the count word
    uint64_t nodeInputsOffset = 0; // node input list
    uint64_t nodeInputCountsOffset = 0; // N1 count words, then the value count word
    uint64_t inputRecordsOffset = 0; // first BinaryInputRecord

    binary::BinaryDirectory directory{};

    // After buildInputIndex: inputCount offsets from base, one per input
    // record in table order. Owned by the caller (the handle's allocation).
    const uint64_t* inputIndex = nullptr;

    uint64_t size() const { return static_cast<uint64_t>(end - base); }
    ByteReader bytes() const { return ByteReader(base, static_cast<size_t>(size())); }

    // Table entries by index. Indices at or above their count read as zero
    // records; opening has checked that every in-range entry lies inside
    // the binary.
    binary::BinaryOutputRecord outputRecord(uint64_t index) const;
    uint32_t nodeRecordOffset(uint64_t node) const;
    binary::NodeRecordHeader nodeRecordHeader(uint64_t node) const;
    uint32_t nodeInputCountWord(uint64_t node) const;
    uint32_t nodeInput(uint64_t entry) const; // entry of the node input list
    binary::BinaryInputRecord inputRecord(uint64_t index) const; // needs the input index
    uint32_t inputRecordUser(uint64_t index, uint32_t user) const; // user < listed users

    // The bytes of piece j: from its start to the next piece's start, or to
    // the end of the binary for the last piece. Empty for a bad index.
    std::span<const uint8_t> piece(uint64_t index) const;
    std::span<const uint8_t> initialValues() const;
    std::span<const uint8_t> nativeCode() const;
    std::span<const uint8_t> constantPool() const;
};

// Fills the view from the binary at data with the given size. 0 on
// success; KorvalithErrorCode_BadBinaryHeader (2) when the header word
// cannot be read, has bit 15 set or bit 7 clear; KorvalithErrorCode_
// WrongFormatVersion (4) when the format version is not 14;
// KorvalithErrorCode_MalformedBinary (36) when a table, count or offset
// does not fit the binary. The view is unusable after a failure.
KorvalithErrorCode openEngineBinaryView(const void* data, uint64_t size, EngineBinaryView& view);

// The checks a context with a render device makes on an opened binary, in
// order: platform id other than the engine's gives 3; byte 0 of the target
// word other than 1 gives 32; the upper half of the target word other than
// 1, or a CPU level the processor lacks (SSE4.1 when byte 1 is 1, else
// SSE2; cpuFeatures is the CpuFeatureBit word), gives 33.
KorvalithErrorCode checkBinaryTarget(const EngineBinaryView& view, uint32_t enginePlatformId, uint32_t cpuFeatures);

// What the engine demands of a binary when its context has a render device.
struct BinaryAcceptance {
    uint32_t platformId;
    uint32_t cpuFeatures;
};

struct OpenedBinary {
    KorvalithErrorCode code;
    EngineBinaryView view;
};

// The one validating entry point of handle creation: null data gives 16, an
// address that is not a multiple of 16 gives 6, then openEngineBinaryView,
// then, when acceptance is given (the context has a device),
// checkBinaryTarget.
OpenedBinary openEngineBinary(const void* data, uint64_t size, const BinaryAcceptance* acceptance);

// Bytes the handle reserves for the input index: 8 per input.
inline uint64_t inputIndexSize(const EngineBinaryView& view) { return 8 * view.inputCount; }

// Stores the offset of each input record into index (inputCount entries)
// and points the view's inputIndex at it.
void buildInputIndex(EngineBinaryView& view, uint64_t* index);

// Index of the output record with the given UID (binary search over the
// output table, sorted by ascending unsigned UID); nullopt when absent.
std::optional<uint64_t> findOutputRecord(const EngineBinaryView& view, uint32_t uid);

// Byte size of a dynamic value block: 64 header and reserved words plus the
// binary's value slots.
inline uint64_t dynamicStateSize(const EngineBinaryView& view) {
    return 4 * (binary::kValueBlockFixedWords + view.valueSlotCount);
}

} // namespace korvalith::engine
