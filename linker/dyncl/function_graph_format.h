// The stored form of a function graph inside an assembly's unpacked data,
// shared by the reader and the test-side writer: a u16 node count, then the
// node records back to back, each a u16 header followed by its payload of
// u16 words. 4-byte boundaries inside payloads are counted from the start
// of the unpacked data block, not from the graph.
#pragma once

#include <cstdint>

namespace korvalith::linker::dyncl {

// Header bits 0-5 node type, 6-9 value type, 10-15 payload length in u16
// words.
struct FunctionNodeHeader {
    uint16_t word = 0;

    static constexpr uint32_t kMaxPayloadWords = 63;

    static constexpr FunctionNodeHeader make(uint32_t type, uint32_t valueType, uint32_t payloadWords) {
        return {uint16_t((type & 0x3F) | (valueType & 0xF) << 6 | (payloadWords & 0x3F) << 10)};
    }
    constexpr uint32_t type() const { return word & 0x3Fu; }
    constexpr uint32_t valueType() const { return (word >> 6) & 0xFu; }
    constexpr uint32_t payloadWords() const { return word >> 10; }
};

// A u16 input node index that names no node.
inline constexpr uint16_t kStoredNoInput = 0xFFFF;

// Payload word positions of the fixed forms.
inline constexpr uint32_t kLoopInputWords = 3; // init, condition, body; the pass count follows aligned
inline constexpr uint32_t kSampleFlagsWord = 2; // types 51 and 52: present when the payload has 3 words

// Bytes of padding a u32 field needs at byte offset `at` of the unpacked data.
constexpr uint64_t paddingToWord(uint64_t at) { return (4 - (at & 3)) & 3; }

} // namespace korvalith::linker::dyncl
