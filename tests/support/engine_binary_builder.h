// Writes engine binaries for tests from a readable description: node records
// (built from the shared record types, as the linker writes them), their
// input lists, outputs, inputs with default values, sub-blocks, native
// functions, a constant pool and pieces. The layout follows the engine
// binary format: fixed part, node records each followed by the blocks it
// refers to first, InitialValues, native code, constant pool, piece offset
// table, 64-byte padding and the piece area.
//
//   EngineBinaryBuilder builder;
//   BlurRecord blur{};
//   blur.header = nodeHeader(FilterKind_Blur, 8, 8);
//   BlurRecord::intensityMode.set(blur, ValueMode_Inline);
//   uint32_t node = builder.addNode(RecordWriter(blur).f32(4.0f), {source});
//   builder.addImageOutput(1, node, KorvalithPixelFormat_L8);
//   BuiltBinary binary = builder.build();
#pragma once

#include "korvalith/engine_api.h"
#include "korvalith/engine_binary.h"
#include "tests/support/aligned_bytes.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvalith::testing {

using BlockId = uint32_t;

binary::NodeRecordHeader nodeHeader(uint32_t kind, uint32_t log2Width, uint32_t log2Height);

// The bytes of one node record: its fixed part, then items appended in
// order. Offsets of blocks are filled in when the binary is laid out.
class RecordWriter {
public:
    template <typename Record>
    explicit RecordWriter(const Record& fixed) {
        static_assert(std::is_trivially_copyable_v<Record>);
        append(&fixed, sizeof(Record));
    }

    RecordWriter& u8(uint8_t value) { return put(value); }
    RecordWriter& u16(uint16_t value) { return put(value); }
    RecordWriter& i16(int16_t value) { return put(value); }
    RecordWriter& u32(uint32_t value) { return put(value); }
    RecordWriter& f32(float value) { return put(value); }
    RecordWriter& floats(std::initializer_list<float> values);
    RecordWriter& bytes(std::initializer_list<uint8_t> values);
    RecordWriter& region(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1);
    // The u32 absolute offset of a block, plus a byte delta.
    RecordWriter& blockOffset(BlockId block, uint32_t delta = 0);
    // The same for a u32 already written at a byte of the record, such as an
    // offset field of the fixed part.
    RecordWriter& blockOffsetAt(size_t position, BlockId block, uint32_t delta = 0);

    const std::vector<uint8_t>& data() const { return bytes_; }

    struct BlockReference {
        size_t position;
        BlockId block;
        uint32_t delta;
    };
    const std::vector<BlockReference>& references() const { return references_; }

private:
    template <typename T>
    RecordWriter& put(T value) {
        append(&value, sizeof(T));
        return *this;
    }
    void append(const void* data, size_t size);
    std::vector<uint8_t> bytes_;
    std::vector<BlockReference> references_;
};

// Where the builder put things, for tests that patch or inspect fields.
struct BinaryLayout {
    uint64_t nodeTableOffset = 0; // the node count word
    uint64_t directoryOffset = 0;
    uint64_t nodeInputsOffset = 0;
    uint64_t nodeInputCountsOffset = 0;
    uint64_t valueCountWordOffset = 0;
    uint64_t inputRecordsOffset = 0;
    std::vector<uint64_t> inputRecordOffsets; // ascending UID order
    std::vector<uint64_t> nodeRecordOffsets;
    std::vector<uint64_t> blockOffsets; // by BlockId
    binary::BinaryDirectory directory{};
};

struct BuiltBinary {
    AlignedBytes bytes;
    BinaryLayout layout;
};

class EngineBinaryBuilder {
public:
    explicit EngineBinaryBuilder(uint32_t engineId = KorvalithEngineID_sse2);

    // Target word of the directory; by default native System V code for SSE2.
    void setTargetWord(uint32_t targetWord) { targetWord_ = targetWord; }

    // Appends a node record; inputs are node indices of earlier nodes;
    // countFlags are kNodeInputFlag_* bits. Returns the node's index.
    uint32_t addNode(const RecordWriter& record, std::vector<uint32_t> inputs = {}, uint32_t countFlags = 0);
    // The index the next addNode will return (for inputs that list it).
    uint32_t nextNodeIndex() const { return static_cast<uint32_t>(nodes_.size()); }

    void addOutput(const binary::BinaryOutputRecord& record) { outputs_.push_back(record); }
    void addImageOutput(uint32_t uid, uint32_t node, uint32_t pixelFormat, uint32_t mipCount = 1,
                        bool dynamicSize = false);
    void addValueOutput(uint32_t uid, uint32_t node, uint32_t valueType);

    // An input with its default value words and the nodes that use it
    // (unlisted: 4095 or more users, no list). Slots are given in call
    // order, each aligned to its word count (4 for three words); the
    // reserved UID takes slot 0. Returns the slot.
    uint16_t addInput(uint32_t uid, uint32_t valueType, std::vector<uint32_t> defaultWords, std::vector<uint32_t> users,
                      bool unlisted = false);
    // Further value slots with initial value 0; returns the first.
    uint16_t reserveValueSlots(uint32_t count);
    // Overrides the log2 value slot count the builder would choose.
    void setValueSlotLog2(uint32_t log2) { valueLog2Override_ = static_cast<int>(log2); }

    // A sub-block placed after the first record that refers to it (or after
    // all records when none does).
    BlockId addBlock(std::vector<uint8_t> bytes, uint32_t alignment = 4);
    // The id the next addBlock will return (for blocks that name it).
    BlockId nextBlockId() const { return static_cast<BlockId>(blocks_.size()); }
    // A sub-block whose offset fields name other blocks (pattern trees).
    BlockId addBlock(const RecordWriter& bytes, uint32_t alignment = 4);
    // Appends a function to the native code block (16-byte aligned, zero
    // padded); returns its offset in the block.
    uint32_t addNativeFunction(std::span<const uint8_t> code);
    void setConstantPool(std::vector<uint8_t> bytes) { constantPool_ = std::move(bytes); }
    // Appends words to the constant pool (kept a multiple of 64 bytes);
    // returns the word offset where they start.
    uint32_t appendConstants(std::span<const uint32_t> words);
    // Returns the piece's index.
    uint32_t addPiece(std::vector<uint8_t> bytes);

    BuiltBinary build() const;

private:
    struct Node {
        RecordWriter record;
        std::vector<uint32_t> inputs;
        uint32_t countFlags;
    };
    struct Input {
        uint32_t uid;
        uint32_t valueType;
        uint16_t slot;
        std::vector<uint32_t> users;
        bool unlisted;
    };
    struct Block {
        std::vector<uint8_t> bytes;
        uint32_t alignment;
        std::vector<RecordWriter::BlockReference> references;
    };
    uint32_t allocateWords(uint32_t count, uint32_t alignment);

    uint32_t engineId_;
    uint32_t targetWord_;
    std::vector<Node> nodes_;
    std::vector<binary::BinaryOutputRecord> outputs_;
    std::vector<Input> inputs_;
    std::vector<uint32_t> initialWords_; // from slot 16 on
    std::vector<Block> blocks_;
    std::vector<uint8_t> nativeCode_;
    std::vector<uint8_t> constantPool_;
    std::vector<std::vector<uint8_t>> pieces_;
    int valueLog2Override_ = -1;
};

} // namespace korvalith::testing
