// A structural reader of engine binaries for the linker tests, built only
// on the shared records of korvalith/engine_binary.h and the bounds-checked
// ByteReader: it takes the fixed part apart into tables, gives access to
// the node records and value blocks, and lists every rule of the format's
// writer that the binary breaks (empty for a well-formed binary).
#pragma once

#include "korvalith/engine_binary.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvalith::testing {

struct LinkedInputRecord {
    binary::BinaryInputRecord head;
    std::vector<uint32_t> users;

    uint32_t type() const { return binary::inputRecordType(head.head); }
    uint32_t userField() const { return binary::inputRecordUserField(head.head); }
};

struct LinkedBinary {
    std::vector<uint8_t> bytes;
    uint16_t headerWord = 0;
    std::vector<binary::BinaryOutputRecord> outputs;
    std::vector<uint32_t> nodeOffsets;
    binary::BinaryDirectory directory{};
    std::vector<uint32_t> nodeInputList; // N2 entries, node after node
    std::vector<uint32_t> countWords; // one per node
    binary::ValueCountWord valueCount{};
    std::vector<LinkedInputRecord> inputs;
    uint64_t fixedPartEnd = 0; // first byte after the last input record
    std::vector<std::string> problems;

    size_t nodeCount() const { return nodeOffsets.size(); }
    // The node input list entries of one node.
    std::vector<uint32_t> inputsOf(size_t node) const;
    uint8_t recordByte(size_t node, uint32_t at) const;
    uint32_t recordWord(size_t node, uint32_t at) const;
    // `length` bytes of node's record from its start (fewer at the binary's end).
    std::vector<uint8_t> record(size_t node, uint32_t length) const;
    uint32_t kind(size_t node) const { return recordByte(node, 0) & binary::kNodeKindMask; }
    uint32_t u32(uint64_t offset) const;
    std::vector<uint8_t> slice(uint64_t offset, uint64_t length) const;
    // `length` bytes of piece j from its start in the piece area.
    std::vector<uint8_t> piece(uint32_t j, uint64_t length) const;
    // The InitialValues block as words; empty without the block.
    std::vector<uint32_t> initialValues() const;
    const LinkedInputRecord* input(uint32_t uid) const;
    const binary::BinaryOutputRecord* output(uint32_t uid) const;
};

LinkedBinary readLinkedBinary(std::span<const uint8_t> bytes);

} // namespace korvalith::testing
